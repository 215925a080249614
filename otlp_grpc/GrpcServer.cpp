#include "otlp_grpc/detail/GrpcServer.h"

#include <grpc/grpc.h>
#include <grpcpp/alarm.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>

#include <utility>

#include "collector/decode/OtlpDecoder.h"

namespace OtlpGrpc {

namespace {

void AppendVarint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void AppendField(std::string& out, int field, std::string_view bytes) {
  AppendVarint(out, static_cast<std::uint64_t>(field) << 3 | 2);
  AppendVarint(out, bytes.size());
  out.append(bytes);
}

grpc::Status Refused(Result result, const std::string& message,
                     std::chrono::seconds retryDelay = std::chrono::seconds(0)) {
  const auto code = static_cast<grpc::StatusCode>(kResultCodes[static_cast<std::size_t>(result)]);
  return grpc::Status(code, message, StatusDetails(code, message, retryDelay));
}

}  // namespace

std::string StatusDetails(int code, std::string_view message, std::chrono::seconds retryDelay) {
  std::string status;
  AppendVarint(status, 1 << 3);
  AppendVarint(status, static_cast<std::uint64_t>(code));
  if (!message.empty()) AppendField(status, 2, message);
  if (retryDelay.count() > 0) {
    std::string duration;  // google.protobuf.Duration: seconds
    AppendVarint(duration, 1 << 3);
    AppendVarint(duration, static_cast<std::uint64_t>(retryDelay.count()));
    std::string retryInfo;  // google.rpc.RetryInfo: retry_delay
    AppendField(retryInfo, 1, duration);
    std::string any;  // google.protobuf.Any: type_url, value
    AppendField(any, 1, "type.googleapis.com/google.rpc.RetryInfo");
    AppendField(any, 2, retryInfo);
    AppendField(status, 3, any);
  }
  return status;
}

// The library's generic service: every call reaches CreateReactor, which
// answers the export method and refuses any other.
class GrpcServer::Service final : public grpc::CallbackGenericService {
 public:
  Service(std::shared_ptr<Otlp::BodyIntake> intake, std::shared_ptr<Counters> counters,
          std::chrono::milliseconds exchangeDeadline)
      : intake_(std::move(intake)),
        counters_(std::move(counters)),
        exchangeDeadline_(exchangeDeadline) {}

  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override {
    auto call = std::make_shared<ExportCall>(intake_, counters_, *context);
    // The call owns itself until the library is done with it (OnDone);
    // the decoder's answer holds it too, for as long as it decodes.
    call->self = call;
    if (context->method() != kExportMethod) {
      counters_->Count(Result::kUnimplemented);
      call->Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                                "This door serves " + std::string(kExportMethod) + " only."));
    } else {
      // A call not done by the deadline is cancelled: a peer cannot hold
      // streams open for nothing, nor leave its answer unread. The alarm
      // does not hold the call (it is the call's): a call gone cancels it.
      call->deadline.Set(std::chrono::system_clock::now() + exchangeDeadline_,
                         [weak = std::weak_ptr<ExportCall>(call)](bool fired) {
                           const auto held = weak.lock();
                           if (fired && held) held->context.TryCancel();
                         });
      call->StartRead(&call->request);
    }
    return call.get();
  }

 private:
  struct ExportCall final : grpc::ServerGenericBidiReactor {
    ExportCall(std::shared_ptr<Otlp::BodyIntake> intake, std::shared_ptr<Counters> counters,
               grpc::GenericCallbackServerContext& context)
        : intake(std::move(intake)), counters(std::move(counters)), context(context) {}

    // The request's one message, or none: the client closed its side
    // before sending one, or the call ended (the library refused the
    // message as too large, inflated or not; the client cancelled), and
    // then the library's status is the one the client gets. Neither is
    // counted: the library cannot tell which it was.
    void OnReadDone(bool ok) override {
      if (!ok) {
        Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                            "The call carried no request message."));
        return;
      }
      // The decoder reads the message where it lies: its slices, one after
      // the other, in one string.
      std::vector<grpc::Slice> slices;
      if (!request.Dump(&slices).ok()) slices.clear();
      std::string message;
      message.reserve(request.Length());
      for (const grpc::Slice& slice : slices) {
        message.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
      }
      slices.clear();
      request.Clear();
      const Otlp::BodyIntake::Refusal refusal = intake->Hand(
          Scap::Format::kOtlpProtobuf, std::move(message),
          [call = self](SpanProcessorService::OtlpOutcome& outcome) { call->Answer(outcome); });
      if (refusal == Otlp::BodyIntake::Refusal::kTooLarge) {
        counters->Count(Result::kTooLarge);
        Finish(Refused(Result::kTooLarge,
                       "The request message is larger than this intake's share of the receive "
                       "buffers (/bufferPool/size)."));
      } else if (refusal == Otlp::BodyIntake::Refusal::kFull) {
        // Not a datagram lost: the exporter is asked to send it again.
        counters->Count(Result::kIntakeFull);
        Finish(Refused(Result::kIntakeFull, "The intake is full; retry later.", kRetryDelay));
      }
    }

    // On the decoder's thread (or the caller's, without a decoder).
    void Answer(const SpanProcessorService::OtlpOutcome& outcome) {
      if (!outcome.ok) {
        if (outcome.stopping) {
          counters->Count(Result::kStopping);
          Finish(Refused(Result::kStopping, outcome.error, kRetryDelay));
        } else {
          counters->Count(Result::kInvalidArgument);
          Finish(Refused(Result::kInvalidArgument, outcome.error));
        }
        return;
      }
      counters->Count(Result::kAccepted);
      counters->spansAccepted.fetch_add(outcome.spans, std::memory_order_relaxed);
      counters->spansRefused.fetch_add(outcome.rejected, std::memory_order_relaxed);
      const std::string encoded =
          Otlp::EncodeResponse(Otlp::Encoding::kProtobuf, outcome.rejected, outcome.rejectMessage);
      grpc::Slice slice(encoded);
      response = grpc::ByteBuffer(&slice, 1);
      StartWriteAndFinish(&response, grpc::WriteOptions(), grpc::Status::OK);
    }

    void OnDone() override {
      deadline.Cancel();
      self.reset();
    }

    std::shared_ptr<Otlp::BodyIntake> intake;
    std::shared_ptr<Counters> counters;
    // The library's; valid until OnDone.
    grpc::GenericCallbackServerContext& context;
    grpc::Alarm deadline;
    grpc::ByteBuffer request;
    grpc::ByteBuffer response;
    std::shared_ptr<ExportCall> self;
  };

  std::shared_ptr<Otlp::BodyIntake> intake_;
  std::shared_ptr<Counters> counters_;
  std::chrono::milliseconds exchangeDeadline_;
};

GrpcServer::GrpcServer(std::vector<std::string> endpoints, std::shared_ptr<Otlp::BodyIntake> intake,
                       std::shared_ptr<Counters> counters,
                       std::chrono::milliseconds exchangeDeadline)
    : endpoints_(std::move(endpoints)),
      intake_(std::move(intake)),
      counters_(counters ? std::move(counters) : std::make_shared<Counters>()),
      exchangeDeadline_(exchangeDeadline) {}

GrpcServer::~GrpcServer() { Stop(); }

bool GrpcServer::Start() {
  // The library's own reference, never given back: when the last server or
  // channel lets the library go, its teardown joins its worker threads, one
  // of which may sit in a poll of up to 10 s (after a refused oversized
  // message, say), and a stop would wait for it. The process's end takes
  // the library with it.
  static const bool kLibraryHeld = (grpc_init(), true);
  static_cast<void>(kLibraryHeld);
  service_ = std::make_unique<Service>(intake_, counters_, exchangeDeadline_);
  grpc::ServerBuilder builder;
  ports_.assign(endpoints_.size(), 0);
  for (std::size_t i = 0; i < endpoints_.size(); ++i) {
    builder.AddListeningPort(endpoints_[i], grpc::InsecureServerCredentials(), &ports_[i]);
  }
  builder.RegisterCallbackGenericService(service_.get());
  builder.SetMaxReceiveMessageSize(kMaxMessage);
  builder.SetMaxSendMessageSize(64 << 10);
  grpc::ResourceQuota quota("pylo-otlp-grpc");
  quota.Resize(kMemoryBudget);
  builder.SetResourceQuota(quota);
  // A second process on the same port would otherwise share it silently.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxStreams);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             static_cast<int>(kMinPingInterval.count()));
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 2);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, static_cast<int>(kIdleLimit.count()));
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_MS, static_cast<int>(kAgeLimit.count()));
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_GRACE_MS,
                             static_cast<int>(kAgeGrace.count()));
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                             static_cast<int>(kHandshakeDeadline.count()));
  server_ = builder.BuildAndStart();
  if (!server_) {
    service_.reset();
    return false;
  }
  for (const int port : ports_) {
    if (port == 0) {
      Stop();
      return false;
    }
  }
  return true;
}

void GrpcServer::Stop() {
  if (!server_) return;
  // Calls the decoder holds are answered by it: a second is far more than a
  // decode takes; past it they are cancelled.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server_->Wait();
  server_.reset();
  service_.reset();
}

}  // namespace OtlpGrpc
