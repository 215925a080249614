#pragma once

// A small OTLP/gRPC backend made with the gRPC library, for the forwarder's
// end-to-end tests: it records the span ids of every Export call it takes
// and answers as the test scripts it: OK, a gRPC status (with or without a
// RetryInfo), a partial success, or no answer until released; or, before
// any script, UNAUTHENTICATED to a call without the token it requires and
// INVALID_ARGUMENT to a call holding a span it refuses.

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "collector/otlp/trace.pb.h"

namespace PyloE2e {

using namespace std::chrono_literals;

inline constexpr int kOtlpReceiverPort = 24317;

class OtlpReceiver {
 public:
  // How one Export call is answered.
  struct Answer {
    enum class Kind { kOk, kStatus, kPartial, kHang };
    Kind kind = Kind::kOk;
    grpc::StatusCode code = grpc::StatusCode::OK;    // kStatus
    std::string message;                             // kStatus, kPartial
    std::optional<std::chrono::seconds> retryDelay;  // kStatus: a RetryInfo in the details
    std::uint64_t rejected = 0;                      // kPartial: the request's last spans

    static Answer Ok() { return {}; }
    static Answer Status(grpc::StatusCode code, std::string message,
                         std::optional<std::chrono::seconds> retryDelay = std::nullopt) {
      return {.kind = Kind::kStatus,
              .code = code,
              .message = std::move(message),
              .retryDelay = retryDelay,
              .rejected = 0};
    }
    static Answer Partial(std::uint64_t rejected, std::string message) {
      return {.kind = Kind::kPartial,
              .code = grpc::StatusCode::OK,
              .message = std::move(message),
              .retryDelay = std::nullopt,
              .rejected = rejected};
    }
    // Held until Release() (then answered OK) or until the client goes.
    static Answer Hang() {
      return {.kind = Kind::kHang,
              .code = grpc::StatusCode::OK,
              .message = {},
              .retryDelay = std::nullopt,
              .rejected = 0};
    }
  };

  // Every call answered OK after `delay` unless scripted otherwise; in
  // plaintext unless credentials (TLS) are given.
  explicit OtlpReceiver(
      std::chrono::milliseconds delay = 0ms, int port = kOtlpReceiverPort,
      std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials())
      : service_(this), delay_(delay) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), std::move(credentials));
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
  }
  ~OtlpReceiver() { Shutdown(); }
  OtlpReceiver(const OtlpReceiver&) = delete;
  OtlpReceiver& operator=(const OtlpReceiver&) = delete;

  // The next `calls` calls (after those scripted before) get `answer`.
  void AnswerNext(int calls, const Answer& answer) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < calls; ++i) script_.push_back(answer);
  }
  // Every call from now on, once the scripted ones are answered.
  void AnswerAll(const Answer& answer) {
    std::lock_guard lock(mutex_);
    default_ = answer;
  }
  // Calls whose "authorization" is not `token` get UNAUTHENTICATED (and
  // count no span either way); empty: none required.
  void RequireToken(std::string token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
  }
  // Calls holding one of these span ids get INVALID_ARGUMENT, their spans
  // refused.
  void RefuseHolding(std::set<std::uint64_t> ids) {
    std::lock_guard lock(mutex_);
    marked_ = std::move(ids);
  }
  // Goes away as a backend does: calls in progress end (held ones answered
  // OK), new ones are refused. What it took stays readable.
  void Shutdown() {
    Release();
    server_->Shutdown(std::chrono::system_clock::now());
  }
  // Answers the held calls OK (their client may be gone already).
  void Release() {
    std::lock_guard lock(mutex_);
    for (Reactor* reactor : held_) {
      Record(reactor->request(), 0);
      reactor->Reply(grpc::Status::OK);
    }
    held_.clear();
  }

  std::vector<pylo::otlp::v1::ResourceSpans> Resources() {
    std::lock_guard lock(mutex_);
    return resources_;
  }
  // The ids of the spans it accepted (answered OK), each time it did.
  std::multiset<std::uint64_t> Ids() {
    std::lock_guard lock(mutex_);
    return ids_;
  }
  // The ids of the spans it refused: by a status that OTLP says is not to
  // be retried, or a partial success's rejected part.
  std::multiset<std::uint64_t> Refused() {
    std::lock_guard lock(mutex_);
    return refused_;
  }
  // Export calls taken, whatever the answer.
  int Calls() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(times_.size());
  }
  // When each call was taken.
  std::vector<std::chrono::steady_clock::time_point> CallTimes() {
    std::lock_guard lock(mutex_);
    return times_;
  }
  // Calls held now (Answer::Hang).
  int Held() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(held_.size());
  }
  // Whether every id of `expected` has arrived.
  bool HasAll(const std::set<std::uint64_t>& expected) {
    std::lock_guard lock(mutex_);
    for (const auto id : expected) {
      if (!ids_.contains(id)) return false;
    }
    return true;
  }

  static std::uint64_t SpanId(const std::string& bytes) {
    std::uint64_t id = 0;
    for (const char c : bytes) id = id << 8 | static_cast<unsigned char>(c);
    return id;
  }

 private:
  // Each call's reactor; deleted by the library once it is finished. Every
  // Reply is made under the receiver's mutex, once.
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(OtlpReceiver* receiver, grpc::GenericCallbackServerContext* context)
        : receiver_(receiver), context_(context) {
      StartRead(&in_);
    }
    const pylo::otlp::v1::ExportTraceServiceRequest& request() const { return request_; }

    void OnReadDone(bool ok) override {
      std::vector<grpc::Slice> slices;
      std::string bytes;
      if (ok) {
        (void)in_.Dump(&slices);
        for (const auto& slice : slices) {
          bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
        }
      }
      if (!ok || !request_.ParseFromString(bytes)) {
        std::lock_guard lock(receiver_->mutex_);
        Reply(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "not a request"));
        return;
      }
      std::this_thread::sleep_for(receiver_->delay_);
      std::lock_guard lock(receiver_->mutex_);
      if (finished_) return;  // cancelled meanwhile
      receiver_->times_.push_back(std::chrono::steady_clock::now());
      if (!receiver_->token_.empty() && Token() != receiver_->token_) {
        Reply(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "token expired"));
        return;
      }
      if (receiver_->Holds(request_)) {
        receiver_->Record(request_, std::numeric_limits<std::size_t>::max());
        Reply(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "span without a name"));
        return;
      }
      Answer answer = receiver_->default_;
      if (!receiver_->script_.empty()) {
        answer = receiver_->script_.front();
        receiver_->script_.pop_front();
      }
      switch (answer.kind) {
        case Answer::Kind::kOk:
          receiver_->Record(request_, 0);
          Reply(grpc::Status::OK);
          return;
        case Answer::Kind::kPartial: {
          receiver_->Record(request_, answer.rejected);
          pylo::otlp::v1::ExportTraceServiceResponse response;
          response.mutable_partial_success()->set_rejected_spans(
              static_cast<std::int64_t>(answer.rejected));
          response.mutable_partial_success()->set_error_message(answer.message);
          Reply(grpc::Status::OK, response.SerializeAsString());
          return;
        }
        case Answer::Kind::kStatus:
          if (!Retryable(answer)) {
            receiver_->Record(request_, std::numeric_limits<std::size_t>::max());
          }
          Reply(grpc::Status(answer.code, answer.message, Details(answer)));
          return;
        case Answer::Kind::kHang:
          receiver_->held_.insert(this);
          return;
      }
    }
    void OnCancel() override {
      std::lock_guard lock(receiver_->mutex_);
      receiver_->held_.erase(this);
      Reply(grpc::Status::CANCELLED);
    }
    void OnDone() override { delete this; }

    // Under the receiver's mutex.
    void Reply(const grpc::Status& status, const std::string& response = {}) {
      if (finished_) return;
      finished_ = true;
      if (!status.ok()) {
        Finish(status);
        return;
      }
      slice_ = grpc::Slice(response);
      out_ = grpc::ByteBuffer(&slice_, 1);
      StartWriteAndFinish(&out_, grpc::WriteOptions(), status);
    }

   private:
    std::string Token() const {
      const auto& metadata = context_->client_metadata();
      const auto found = metadata.find("authorization");
      return found == metadata.end() ? std::string()
                                     : std::string(found->second.data(), found->second.size());
    }
    // Retryable or not, as OTLP exporters sort gRPC statuses.
    static bool Retryable(const Answer& answer) {
      switch (answer.code) {
        case grpc::StatusCode::CANCELLED:
        case grpc::StatusCode::DEADLINE_EXCEEDED:
        case grpc::StatusCode::ABORTED:
        case grpc::StatusCode::OUT_OF_RANGE:
        case grpc::StatusCode::UNAVAILABLE:
        case grpc::StatusCode::DATA_LOSS:
          return true;
        case grpc::StatusCode::RESOURCE_EXHAUSTED:
          return answer.retryDelay.has_value();
        default:
          return false;
      }
    }
    static std::string Details(const Answer& answer) {
      if (!answer.retryDelay) return {};
      pylo::otlp::v1::RpcStatus status;
      status.set_code(static_cast<int>(answer.code));
      status.set_message(answer.message);
      pylo::otlp::v1::RpcRetryInfo retry;
      retry.mutable_retry_delay()->set_seconds(answer.retryDelay->count());
      auto* detail = status.add_details();
      detail->set_type_url("type.googleapis.com/google.rpc.RetryInfo");
      detail->set_value(retry.SerializeAsString());
      return status.SerializeAsString();
    }

    OtlpReceiver* receiver_;
    grpc::GenericCallbackServerContext* context_;
    grpc::ByteBuffer in_;
    grpc::ByteBuffer out_;
    grpc::Slice slice_;
    pylo::otlp::v1::ExportTraceServiceRequest request_;
    bool finished_ = false;  // guarded by the receiver's mutex_
  };
  class Service : public grpc::CallbackGenericService {
   public:
    explicit Service(OtlpReceiver* receiver) : receiver_(receiver) {}
    grpc::ServerGenericBidiReactor* CreateReactor(
        grpc::GenericCallbackServerContext* context) override {
      return new Reactor(receiver_, context);
    }

   private:
    OtlpReceiver* receiver_;
  };

  // Under mutex_: whether the request holds a span RefuseHolding named.
  bool Holds(const pylo::otlp::v1::ExportTraceServiceRequest& request) const {
    for (const auto& resource : request.resource_spans()) {
      for (const auto& scope : resource.scope_spans()) {
        for (const auto& span : scope.spans()) {
          if (marked_.contains(SpanId(span.span_id()))) return true;
        }
      }
    }
    return false;
  }

  // Under mutex_: the request's spans, its last `rejected` refused.
  void Record(const pylo::otlp::v1::ExportTraceServiceRequest& request, std::size_t rejected) {
    std::vector<std::uint64_t> ids;
    for (const auto& resource : request.resource_spans()) {
      if (rejected == 0) resources_.push_back(resource);
      for (const auto& scope : resource.scope_spans()) {
        for (const auto& span : scope.spans()) ids.push_back(SpanId(span.span_id()));
      }
    }
    const std::size_t kept = ids.size() - std::min(rejected, ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) (i < kept ? ids_ : refused_).insert(ids[i]);
  }

  Service service_;
  std::chrono::milliseconds delay_;
  std::mutex mutex_;
  std::deque<Answer> script_;                                 // guarded by mutex_
  Answer default_;                                            // guarded by mutex_
  std::string token_;                                         // guarded by mutex_
  std::set<std::uint64_t> marked_;                            // guarded by mutex_
  std::set<Reactor*> held_;                                   // guarded by mutex_
  std::vector<std::chrono::steady_clock::time_point> times_;  // guarded by mutex_
  std::multiset<std::uint64_t> ids_;                          // guarded by mutex_
  std::multiset<std::uint64_t> refused_;                      // guarded by mutex_
  std::vector<pylo::otlp::v1::ResourceSpans> resources_;      // guarded by mutex_
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace PyloE2e
