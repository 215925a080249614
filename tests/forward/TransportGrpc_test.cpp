/*
 * Runs the forwarder's transport against a real gRPC server inside the test process and compares
 * what Send reports with what the server was told to answer. Each backend takes a scripted reply,
 * listens on a loopback port and records a call before answering it, so a test can read the
 * recorded calls once Send has returned. The cases cover the sorting of gRPC statuses into result
 * kinds, the bytes and headers sent, cancelling a call in flight, and TLS with and without client
 * certificates. Library callbacks run on other threads than the test, so the records and each
 * call's finished state sit behind mutexes.
 */
#include "forward/Transport.h"

#include <gtest/gtest.h>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/forward/Backends.h"
#include "tests/forward/Certificates.h"

namespace {

using namespace ForwardTesting;

// The small OTLP/gRPC receiver: a generic service on the gRPC library
// answering every call with one scripted status (or none, when it hangs).
class GrpcBackend {
 public:
  struct Reply {
    grpc::StatusCode code = grpc::StatusCode::OK;
    std::string message;
    std::string details;   // grpc-status-details-bin
    std::string response;  // the ExportTraceServiceResponse of an OK
    bool hang = false;
  };
  // What arrived for one call, copied out of the library's objects because those end with the
  // call. Metadata is a multimap since a gRPC key may occur more than once.
  struct Call {
    std::string method;
    std::string request;
    std::multimap<std::string, std::string> metadata;
  };

  // The service gets this before the other members exist, which works because it only stores the
  // pointer; no call can arrive until BuildAndStart in the body. The reply is not changed
  // afterwards, so reactors read it without the lock.
  explicit GrpcBackend(Reply reply, std::shared_ptr<grpc::ServerCredentials> credentials =
                                        grpc::InsecureServerCredentials())
      : service_(this), reply_(std::move(reply)) {
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port, so backends do not collide. The number is written
    // to port_ by BuildAndStart, and endpoint() is meaningful only after that.
    builder.AddListeningPort("127.0.0.1:0", credentials, &port_);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
  }
  // The deadline is already reached, so calls still open are cancelled instead of waited for. A
  // hanging call has no other end on the server side: the cancellation reaches OnCancel, which
  // finishes it.
  ~GrpcBackend() { server_->Shutdown(std::chrono::system_clock::now()); }

  std::string endpoint(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }
  // Returns a copy taken under the lock, so a test can poll or inspect it while calls are still
  // being recorded.
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // Serves one call: reads a single message, records it, then answers or hangs. It is allocated
  // per call and frees itself in OnDone, which the library runs only after the call was finished,
  // so every path has to lead to Finish or StartWriteAndFinish exactly once.
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(GrpcBackend* backend, grpc::GenericCallbackServerContext* context)
        : backend_(backend), context_(context) {
      StartRead(&in_);
    }
    void OnReadDone(bool ok) override {
      if (!ok) {
        End(grpc::Status(grpc::StatusCode::INTERNAL, "no message"));
        return;
      }
      Call call{.method = context_->method(), .request = {}, .metadata = {}};
      std::vector<grpc::Slice> slices;
      (void)in_.Dump(&slices);
      // A message may arrive in several slices, so they are joined. The library has already undone
      // any gzip compression, which is why the tests can compare these bytes with the uncompressed
      // request.
      for (const grpc::Slice& slice : slices) {
        call.request.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
      }
      for (const auto& [name, value] : context_->client_metadata()) {
        call.metadata.emplace(std::string(name.data(), name.size()),
                              std::string(value.data(), value.size()));
      }
      const Reply& reply = backend_->reply_;
      {
        std::lock_guard lock(backend_->mutex_);
        // Recorded before any answer is given: a client that has its result finds the call in
        // calls(), and the cancel test can see a hanging call that is never answered.
        backend_->calls_.push_back(std::move(call));
      }
      if (reply.hang) {
        return;  // until the client goes (OnCancel)
      }
      if (reply.code != grpc::StatusCode::OK) {
        End(grpc::Status(reply.code, reply.message, reply.details));
        return;
      }
      grpc::Slice slice(reply.response);
      // Kept in a member because the write goes on after this function returns and the buffer has
      // to live until it is done.
      out_ = grpc::ByteBuffer(&slice, 1);
      std::lock_guard lock(mutex_);
      // A cancellation may have finished the call on another thread in the meantime; a second
      // finish would break the library's contract. Checking and setting the flag under one lock
      // lets only the first of the two through.
      if (!finished_) {
        finished_ = true;
        StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
      }
    }
    // Ends a hanging call when the client leaves or the server shuts down. If an answer is already
    // under way, End finds finished_ set and does nothing.
    void OnCancel() override { End(grpc::Status::CANCELLED); }
    void OnDone() override { delete this; }

   private:
    void End(const grpc::Status& status) {
      std::lock_guard lock(mutex_);
      if (!finished_) {
        finished_ = true;
        Finish(status);
      }
    }
    GrpcBackend* backend_;
    grpc::GenericCallbackServerContext* context_;
    grpc::ByteBuffer in_;
    grpc::ByteBuffer out_;
    std::mutex mutex_;
    bool finished_ = false;  // guarded by mutex_
  };
  class Service : public grpc::CallbackGenericService {
   public:
    explicit Service(GrpcBackend* backend) : backend_(backend) {}
    grpc::ServerGenericBidiReactor* CreateReactor(
        grpc::GenericCallbackServerContext* context) override {
      return new Reactor(backend_, context);
    }

   private:
    GrpcBackend* backend_;
  };

  Service service_;
  Reply reply_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<Call> calls_;  // guarded by mutex_
  // Declared last and so destroyed first, while the service, the reply and the call list that
  // running reactors use still exist.
  std::unique_ptr<grpc::Server> server_;
};

// The same status can land in different kinds: RESOURCE_EXHAUSTED is retryable with a RetryInfo,
// whose 4 seconds become a delay of 4000 ms, and refuses the whole request without one. An empty
// message leaves just "gRPC UNIMPLEMENTED", with no colon. The percent sign in "100% sure" checks
// the decoding of grpc-message, which travels percent-encoded.
TEST(ForwardTransportGrpc, AnswersSortedAsOtlpSays) {
  const struct {
    const char* name;
    GrpcBackend::Reply reply;
    Expected expected;
  } rows[] = {
      {"ok", {}, {Kind::kSent, 0, std::nullopt, ""}},
      {"partial success",
       {.code = grpc::StatusCode::OK,
        .message = "",
        .details = "",
        .response = PartialSuccess(2, "2 spans without a trace id"),
        .hang = false},
       {Kind::kPartial, 2, std::nullopt, "2 spans without a trace id"}},
      {"unavailable",
       {.code = grpc::StatusCode::UNAVAILABLE,
        .message = "draining",
        .details = "",
        .response = "",
        .hang = false},
       {Kind::kRetryable, 0, std::nullopt, "gRPC UNAVAILABLE: draining"}},
      {"resource exhausted with RetryInfo",
       {.code = grpc::StatusCode::RESOURCE_EXHAUSTED,
        .message = "slow down",
        .details = RpcStatus(8, "slow down", 4),
        .response = "",
        .hang = false},
       {Kind::kRetryable, 0, milliseconds(4000), "gRPC RESOURCE_EXHAUSTED: slow down"}},
      {"resource exhausted without RetryInfo",
       {.code = grpc::StatusCode::RESOURCE_EXHAUSTED,
        .message = "quota gone",
        .details = "",
        .response = "",
        .hang = false},
       {Kind::kRefusedWhole, 0, std::nullopt, "gRPC RESOURCE_EXHAUSTED: quota gone"}},
      {"invalid argument",
       {.code = grpc::StatusCode::INVALID_ARGUMENT,
        .message = "bad span, 100% sure",
        .details = "",
        .response = "",
        .hang = false},
       {Kind::kRefusedWhole, 0, std::nullopt, "gRPC INVALID_ARGUMENT: bad span, 100% sure"}},
      {"unauthenticated",
       {.code = grpc::StatusCode::UNAUTHENTICATED,
        .message = "token expired",
        .details = "",
        .response = "",
        .hang = false},
       {Kind::kUnauthorized, 0, std::nullopt, "gRPC UNAUTHENTICATED: token expired"}},
      {"permission denied",
       {.code = grpc::StatusCode::PERMISSION_DENIED,
        .message = "not this tenant",
        .details = "",
        .response = "",
        .hang = false},
       {Kind::kUnauthorized, 0, std::nullopt, "gRPC PERMISSION_DENIED: not this tenant"}},
      {"not implemented",
       {.code = grpc::StatusCode::UNIMPLEMENTED,
        .message = "",
        .details = "",
        .response = "",
        .hang = false},
       {Kind::kRejected, 0, std::nullopt, "gRPC UNIMPLEMENTED"}},
  };
  ExpectAnswers<GrpcBackend>(rows, Protocol::kGrpc);
}

TEST(ForwardTransportGrpc, CallsExportWithTheHeadersGzipOrNot) {
  const std::string request = ExportRequest();
  for (const bool gzip : {true, false}) {
    SCOPED_TRACE(gzip ? "gzip" : "none");
    GrpcBackend backend({});
    TransportSettings settings = Plain(backend.endpoint(), Protocol::kGrpc);
    settings.gzip = gzip;
    Transport transport(settings);
    ASSERT_EQ(transport.Send(request).kind, Kind::kSent);
    // The second send shows that the transport stays usable after a finished call and sends the
    // same bytes again.
    ASSERT_EQ(transport.Send(request).kind, Kind::kSent);
    const auto calls = backend.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "/opentelemetry.proto.collector.trace.v1.TraceService/Export");
    EXPECT_EQ(calls[0].request, request);
    EXPECT_EQ(calls[1].request, request);
    const auto token = calls[0].metadata.find("authorization");
    // Stops the test here when the header is missing, since the next line dereferences the
    // iterator.
    ASSERT_NE(token, calls[0].metadata.end());
    EXPECT_EQ(token->second, kSecret);
  }
}

TEST(ForwardTransportGrpc, CancelEndsACallAtOnce) {
  GrpcBackend backend(
      {.code = grpc::StatusCode::OK, .message = "", .details = "", .response = "", .hang = true});
  Transport transport(Plain(backend.endpoint(), Protocol::kGrpc));
  // Send blocks until it has a result, so it runs on its own thread while the test thread cancels
  // it.
  auto sent = std::async(std::launch::async, [&] { return transport.Send(ExportRequest()); });
  // Cancelled once the backend holds the call, so that the send is mid-way.
  while (backend.calls().empty()) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  const auto start = std::chrono::steady_clock::now();
  transport.Cancel();
  const SendResult result = sent.get();
  // The backend never answers, so the result has to come from the client side. The bound is
  // generous for slow machines; the reason checked below shows that the cancel, not some timeout,
  // ended the call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(result.kind, Kind::kRetryable);
  EXPECT_EQ(result.reason, "the forwarder is stopping");
  // And every later send too: the stop has begun.
  EXPECT_EQ(transport.Send(ExportRequest()).reason, "the forwarder is stopping");
}

// Shares one set of generated certificates among the tests of the suite. A failed generation is
// reported in SetUp, where a fatal assertion keeps the test body from running.
class ForwardTransportTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certificates_ = new Certificates("tls"); }
  static void TearDownTestSuite() { delete certificates_; }
  void SetUp() override { ASSERT_TRUE(certificates_->made()) << certificates_->error(); }
  static std::string File(const std::string& name) { return certificates_->File(name); }
  static std::shared_ptr<grpc::ServerCredentials> Credentials(bool requireClient) {
    grpc::SslServerCredentialsOptions options(
        requireClient ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
                      : GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    // The CA that client certificates are checked against; it matters only when requireClient is
    // true.
    options.pem_root_certs = certificates_->Read("ca.pem");
    options.pem_key_cert_pairs.push_back(
        {certificates_->Read("server.key"), certificates_->Read("server.pem")});
    return grpc::SslServerCredentials(options);
  }
  static Certificates* certificates_;
};
Certificates* ForwardTransportTls::certificates_ = nullptr;

TEST_F(ForwardTransportTls, VerifiesTheBackendAndShowsTheClientCertificate) {
  const std::string request = ExportRequest();
  const struct {
    const char* name;
    bool requireClient;
    std::string ca;
    bool clientCertificate;
    Kind probed;  // what a look at the backend before any request finds
    Expected expected;
  } rows[] = {
      {"verified with the CA file",
       false,
       "ca.pem",
       false,
       Kind::kSent,
       {Kind::kSent, 0, std::nullopt, ""}},
      {"a wrong CA",
       false,
       "other.pem",
       false,
       Kind::kRetryable,
       {Kind::kRetryable, 0, std::nullopt, "certificate verify failed"}},
      {"mTLS required and given",
       true,
       "ca.pem",
       true,
       Kind::kSent,
       {Kind::kSent, 0, std::nullopt, ""}},
      // TLS 1.3: the backend refuses after the client's handshake, and the
      // gRPC library closes without an alert; libcurl names a cut stream.
      // The handshake alone passes.
      {"mTLS required, not given",
       true,
       "ca.pem",
       false,
       Kind::kSent,
       {Kind::kRetryable, 0, std::nullopt,
        " asked for a client certificate and closed the connection (no client certificate is "
        "set): "}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GrpcBackend backend({}, Credentials(row.requireClient));
    TransportSettings settings = Plain(backend.endpoint("https"), Protocol::kGrpc);
    settings.insecure = false;
    settings.certificate = File(row.ca);
    if (row.clientCertificate) {
      settings.clientCertificate = File("client.pem");
      settings.clientKey = File("client.key");
    }
    // A missing client certificate is no fault of the settings: the row without one passes here
    // too and fails only when sending.
    EXPECT_TRUE(Forward::TransportFaults(settings).empty());
    Transport transport(settings);
    const SendResult probed = transport.Probe();
    EXPECT_EQ(probed.kind, row.probed) << probed.reason;
    if (row.probed != Kind::kSent) {
      // The reason a request meets, before any request.
      EXPECT_EQ(probed.reason, transport.Send(request).reason);
    }
    const SendResult result = transport.Send(request);
    // The expected reason is only a part of the real one in the failing rows: with the wrong CA
    // the same text also has to hold the path of the CA file.
    ExpectResult(result, row.expected);
    if (row.ca == "other.pem") {
      // The reason names the CA file that refused the backend.
      EXPECT_NE(result.reason.find(File("other.pem")), std::string::npos) << result.reason;
    }
    if (row.expected.kind == Kind::kSent) {
      // The kept TLS connection serves the next request too.
      EXPECT_EQ(transport.Send(request).kind, Kind::kSent);
    }
    // A passing row sends twice, hence 2; the probe adds no call. In the failing rows 0 shows that
    // no request got past the TLS refusal to the service.
    EXPECT_EQ(backend.calls().size(), row.expected.kind == Kind::kSent ? 2u : 0u);
  }
}

}  // namespace
