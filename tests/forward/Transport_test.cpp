#include "forward/Transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collector/otlp/trace.pb.h"
#include "forward/detail/Answer.h"
#include "tests/support/Shell.h"

namespace {

using Forward::Protocol;
using Forward::SendResult;
using Forward::Transport;
using Forward::TransportSettings;
using Kind = Forward::SendResult::Kind;
using std::chrono::milliseconds;
namespace v1 = pylo::otlp::v1;

constexpr std::string_view kSecret = "Bearer s3cr3t-t0ken";

std::string ExportRequest() {
  v1::ExportTraceServiceRequest request;
  auto* span = request.add_resource_spans()->add_scope_spans()->add_spans();
  span->set_trace_id(std::string(16, '\x11'));
  span->set_span_id(std::string(8, '\x22'));
  span->set_name("checkout");
  return request.SerializeAsString();
}

std::string PartialSuccess(std::int64_t rejected, const std::string& message) {
  v1::ExportTraceServiceResponse response;
  response.mutable_partial_success()->set_rejected_spans(rejected);
  response.mutable_partial_success()->set_error_message(message);
  return response.SerializeAsString();
}

// A google.rpc.Status, with a RetryInfo when delay is given.
std::string RpcStatus(int code, const std::string& message, std::optional<std::int64_t> delay) {
  v1::RpcStatus status;
  status.set_code(code);
  status.set_message(message);
  if (delay) {
    v1::RpcRetryInfo retry;
    retry.mutable_retry_delay()->set_seconds(*delay);
    auto* detail = status.add_details();
    detail->set_type_url("type.googleapis.com/google.rpc.RetryInfo");
    detail->set_value(retry.SerializeAsString());
  }
  return status.SerializeAsString();
}

std::string Gunzip(const std::string& packed) {
  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> inflater(
      libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
  std::string out(1 << 20, '\0');
  std::size_t size = 0;
  if (libdeflate_gzip_decompress(inflater.get(), packed.data(), packed.size(), out.data(),
                                 out.size(), &size) != LIBDEFLATE_SUCCESS) {
    return "(not gzip)";
  }
  out.resize(size);
  return out;
}

// A port nothing listens on: bound, never listened on, kept for the test.
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// A one-connection-at-a-time HTTP/1.1 backend answering every request with
// one scripted reply (or none, when it hangs), recording what came.
class HttpBackend {
 public:
  struct Reply {
    int status = 200;
    std::string headers;  // extra lines, each ending in \r\n
    std::string body;
    bool hang = false;
  };
  struct Request {
    std::string head;  // lowercased
    std::string body;
  };

  explicit HttpBackend(Reply reply) : reply_(std::move(reply)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(listen_, 8);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    ::pipe(stop_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HttpBackend() {
    ::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string endpoint(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }

 private:
  // Waits for fd to be readable; false when the backend stops.
  bool Wait(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    ::poll(fds, 2, -1);
    return (fds[1].revents & POLLIN) == 0;
  }

  void Serve() {
    while (Wait(listen_)) {
      const int fd = ::accept(listen_, nullptr, nullptr);
      {
        std::lock_guard lock(mutex_);
        ++connections_;
      }
      std::string buffer;
      while (ServeOne(fd, buffer)) {
      }
      ::close(fd);
    }
  }

  bool ServeOne(int fd, std::string& buffer) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!Read(fd, buffer)) {
        return false;
      }
    }
    Request request;
    request.head = buffer.substr(0, end + 2);
    for (char& c : request.head) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const std::size_t at = request.head.find("content-length:");
    const std::size_t length =
        at == std::string::npos ? 0 : std::stoul(request.head.substr(at + 15));
    while (buffer.size() < end + 4 + length) {
      if (!Read(fd, buffer)) {
        return false;
      }
    }
    request.body = buffer.substr(end + 4, length);
    buffer.erase(0, end + 4 + length);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    if (reply_.hang) {
      Wait(stop_[0]);
      return false;
    }
    const std::string answer =
        "HTTP/1.1 " + std::to_string(reply_.status) + " X\r\n" + reply_.headers +
        "content-length: " + std::to_string(reply_.body.size()) + "\r\n\r\n" + reply_.body;
    return ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(answer.size());
  }

  bool Read(int fd, std::string& buffer) {
    if (!Wait(fd)) {
      return false;
    }
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) {
      return false;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  Reply reply_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<Request> requests_;  // guarded by mutex_
  int connections_ = 0;            // guarded by mutex_
  std::thread thread_;
};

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
  struct Call {
    std::string method;
    std::string request;
    std::multimap<std::string, std::string> metadata;
  };

  explicit GrpcBackend(Reply reply, std::shared_ptr<grpc::ServerCredentials> credentials =
                                        grpc::InsecureServerCredentials())
      : service_(this), reply_(std::move(reply)) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", credentials, &port_);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
  }
  ~GrpcBackend() { server_->Shutdown(std::chrono::system_clock::now()); }

  std::string endpoint(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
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
      out_ = grpc::ByteBuffer(&slice, 1);
      std::lock_guard lock(mutex_);
      if (!finished_) {
        finished_ = true;
        StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
      }
    }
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
  std::unique_ptr<grpc::Server> server_;
};

TransportSettings Plain(const std::string& endpoint, Protocol protocol) {
  TransportSettings settings;
  settings.endpoint = endpoint;
  settings.protocol = protocol;
  settings.insecure = true;
  settings.headers = {{"authorization", std::string(kSecret)}, {"x-tenant", "blue"}};
  settings.timeout = std::chrono::seconds(20);
  return settings;
}

struct Expected {
  Kind kind;
  std::uint64_t rejected = 0;
  std::optional<milliseconds> retryAfter;
  std::string reason;  // a part of it
};

void ExpectResult(const SendResult& result, const Expected& expected) {
  EXPECT_EQ(result.kind, expected.kind) << result.reason;
  EXPECT_EQ(result.rejectedSpans, expected.rejected);
  EXPECT_EQ(result.retryAfter, expected.retryAfter);
  EXPECT_NE(result.reason.find(expected.reason), std::string::npos) << result.reason;
  EXPECT_EQ(result.reason.find(kSecret), std::string::npos) << result.reason;
}

TEST(ForwardTransportHttp, AnswersSortedAsOtlpSays) {
  const std::string statusBody = RpcStatus(3, "span name too long", std::nullopt);
  const struct {
    const char* name;
    HttpBackend::Reply reply;
    Expected expected;
  } rows[] = {
      {"ok", {}, {Kind::kSent, 0, std::nullopt, ""}},
      {"ok with an empty partial success",
       {.status = 200, .headers = "", .body = PartialSuccess(0, ""), .hang = false},
       {Kind::kSent, 0, std::nullopt, ""}},
      {"partial success",
       {.status = 200, .headers = "", .body = PartialSuccess(3, "3 spans too old"), .hang = false},
       {Kind::kPartial, 3, std::nullopt, "3 spans too old"}},
      {"503 with Retry-After",
       {.status = 503, .headers = "retry-after: 7\r\n", .body = "", .hang = false},
       {Kind::kRetryable, 0, milliseconds(7000), "HTTP 503"}},
      {"429",
       {.status = 429, .headers = "", .body = "", .hang = false},
       {Kind::kRetryable, 0, std::nullopt, "HTTP 429"}},
      {"400 with a status",
       {.status = 400,
        .headers = "content-type: application/x-protobuf\r\n",
        .body = statusBody,
        .hang = false},
       {Kind::kRejected, 0, std::nullopt, "HTTP 400: span name too long"}},
      {"413",
       {.status = 413, .headers = "", .body = "", .hang = false},
       {Kind::kRejected, 0, std::nullopt, "HTTP 413"}},
      // A backend that echoes the token: the reason holds the header's name.
      {"401 echoing the header",
       {.status = 401,
        .headers = "content-type: text/plain\r\n",
        .body = "bad token " + std::string(kSecret),
        .hang = false},
       {Kind::kRejected, 0, std::nullopt, "HTTP 401: bad token (authorization)"}},
  };
  const std::string request = ExportRequest();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HttpBackend backend(row.reply);
    Transport transport(Plain(backend.endpoint(), Protocol::kHttpProtobuf));
    ExpectResult(transport.Send(request), row.expected);
  }
}

TEST(ForwardTransportHttp, SendsGzipOrPlainWithTheHeadersOnOneConnection) {
  const std::string request = ExportRequest();
  for (const bool gzip : {true, false}) {
    SCOPED_TRACE(gzip ? "gzip" : "none");
    HttpBackend backend({});
    TransportSettings settings = Plain(backend.endpoint(), Protocol::kHttpProtobuf);
    settings.gzip = gzip;
    Transport transport(settings);
    ASSERT_EQ(transport.Send(request).kind, Kind::kSent);
    ASSERT_EQ(transport.Send(request).kind, Kind::kSent);
    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(backend.connections(), 1);
    const std::string& head = requests[0].head;
    EXPECT_EQ(head.rfind("post /v1/traces http/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("content-type: application/x-protobuf\r\n"), std::string::npos);
    EXPECT_NE(head.find("authorization: bearer s3cr3t-t0ken\r\n"), std::string::npos);
    EXPECT_NE(head.find("x-tenant: blue\r\n"), std::string::npos);
    EXPECT_EQ(head.find("content-encoding: gzip") != std::string::npos, gzip);
    EXPECT_EQ(gzip ? Gunzip(requests[0].body) : requests[0].body, request);
  }
}

TEST(ForwardTransportHttp, FailuresToReachTheBackendAreRetryable) {
  const std::string request = ExportRequest();
  {
    ClosedPort closed;
    const std::string where = "127.0.0.1:" + std::to_string(closed.port());
    Transport transport(Plain("http://" + where, Protocol::kHttpProtobuf));
    ExpectResult(transport.Send(request),
                 {Kind::kRetryable, 0, std::nullopt, "connection refused to " + where});
  }
  {
    // The bound holds for the whole exchange: the backend reads the request
    // and never answers.
    HttpBackend backend({.status = 200, .headers = "", .body = "", .hang = true});
    TransportSettings settings = Plain(backend.endpoint(), Protocol::kHttpProtobuf);
    settings.timeout = milliseconds(300);
    Transport transport(settings);
    const auto start = std::chrono::steady_clock::now();
    ExpectResult(transport.Send(request), {Kind::kRetryable, 0, std::nullopt, "within 300 ms"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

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
       {Kind::kRejected, 0, std::nullopt, "gRPC RESOURCE_EXHAUSTED: quota gone"}},
      {"invalid argument",
       {.code = grpc::StatusCode::INVALID_ARGUMENT,
        .message = "bad span, 100% sure",
        .details = "",
        .response = "",
        .hang = false},
       {Kind::kRejected, 0, std::nullopt, "gRPC INVALID_ARGUMENT: bad span, 100% sure"}},
  };
  const std::string request = ExportRequest();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GrpcBackend backend(row.reply);
    Transport transport(Plain(backend.endpoint(), Protocol::kGrpc));
    ExpectResult(transport.Send(request), row.expected);
  }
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
    ASSERT_EQ(transport.Send(request).kind, Kind::kSent);
    const auto calls = backend.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "/opentelemetry.proto.collector.trace.v1.TraceService/Export");
    EXPECT_EQ(calls[0].request, request);
    EXPECT_EQ(calls[1].request, request);
    const auto token = calls[0].metadata.find("authorization");
    ASSERT_NE(token, calls[0].metadata.end());
    EXPECT_EQ(token->second, kSecret);
  }
}

TEST(ForwardTransportGrpc, CancelEndsASendAtOnce) {
  GrpcBackend backend(
      {.code = grpc::StatusCode::OK, .message = "", .details = "", .response = "", .hang = true});
  Transport transport(Plain(backend.endpoint(), Protocol::kGrpc));
  auto sent = std::async(std::launch::async, [&] { return transport.Send(ExportRequest()); });
  // Cancelled once the backend holds the call, so that the send is mid-way.
  while (backend.calls().empty()) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  const auto start = std::chrono::steady_clock::now();
  transport.Cancel();
  const SendResult result = sent.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(result.kind, Kind::kRetryable);
  EXPECT_EQ(result.reason, "the forwarder is stopping");
  // And every later send too: the stop has begun.
  EXPECT_EQ(transport.Send(ExportRequest()).reason, "the forwarder is stopping");
}

// A CA, a server certificate for 127.0.0.1 and a client certificate signed
// by it, and a second CA that signed nothing the backend shows.
class ForwardTransportTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("pylo-forward-tls-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string out = Testing::Shell(
        "cd " + dir_->string() + " && " +
        "printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > server.ext && " +
        "printf 'extendedKeyUsage=clientAuth\\n' > client.ext && " + "openssl req -x509 " + key +
        " -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca && " + "openssl req -x509 " + key +
        " -keyout other.key -out other.pem -days 2 -subj /CN=other && " +
        "for who in server client; do openssl req " + key +
        " -keyout $who.key -out $who.csr -subj /CN=$who && " +
        "openssl x509 -req -in $who.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 " +
        "-extfile $who.ext -out $who.pem || exit 1; done 2>&1 && echo made");
    ASSERT_NE(out.find("made"), std::string::npos) << out;
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  static std::string File(const std::string& name) { return (*dir_ / name).string(); }
  static std::string Read(const std::string& name) {
    std::ifstream in(File(name));
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static std::shared_ptr<grpc::ServerCredentials> Credentials(bool requireClient) {
    grpc::SslServerCredentialsOptions options(
        requireClient ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
                      : GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    options.pem_root_certs = Read("ca.pem");
    options.pem_key_cert_pairs.push_back({Read("server.key"), Read("server.pem")});
    return grpc::SslServerCredentials(options);
  }
  static std::filesystem::path* dir_;
};
std::filesystem::path* ForwardTransportTls::dir_ = nullptr;

TEST_F(ForwardTransportTls, VerifiesTheBackendAndShowsTheClientCertificate) {
  const std::string request = ExportRequest();
  const struct {
    const char* name;
    bool requireClient;
    std::string ca;
    bool clientCertificate;
    Expected expected;
  } rows[] = {
      {"verified with the CA file", false, "ca.pem", false, {Kind::kSent, 0, std::nullopt, ""}},
      {"a wrong CA",
       false,
       "other.pem",
       false,
       {Kind::kRetryable, 0, std::nullopt, "certificate verify failed"}},
      {"mTLS required and given", true, "ca.pem", true, {Kind::kSent, 0, std::nullopt, ""}},
      {"mTLS required, not given",
       true,
       "ca.pem",
       false,
       {Kind::kRetryable, 0, std::nullopt, "127.0.0.1:"}},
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
    EXPECT_TRUE(Forward::TransportFaults(settings).empty());
    Transport transport(settings);
    const SendResult result = transport.Send(request);
    ExpectResult(result, row.expected);
    if (row.ca == "other.pem") {
      // The reason names the CA file that refused the backend.
      EXPECT_NE(result.reason.find(File("other.pem")), std::string::npos) << result.reason;
    }
    if (row.expected.kind == Kind::kSent) {
      // The kept TLS connection serves the next request too.
      EXPECT_EQ(transport.Send(request).kind, Kind::kSent);
    }
    EXPECT_EQ(backend.calls().size(), row.expected.kind == Kind::kSent ? 2u : 0u);
  }
}

}  // namespace
