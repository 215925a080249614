#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "sorn/core/common/ExecutionContext.h"

namespace Sorn::Data {
class DataValue;
}
namespace Sorn::L10n {
class Localizer;
class LocaleSpec;
}  // namespace Sorn::L10n

namespace Sorn::Core {

// The process at the other end of a local (Unix) connection, as the kernel
// saw it when the connection was made.
struct PeerCredentials {
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t pid = 0;
};

// Everything one call carries through the provider chain besides its input:
// the execution context, the authentication result stored by the
// authentication filter, request values ("request_id"), and the localizer and
// locale the transport chose. Created per call by the transport; used on the
// API thread only (the state word is atomic for callers that need more).
class AsyncActivation {
 public:
  using RequestValues = std::map<std::string, std::string>;

  explicit AsyncActivation(std::shared_ptr<ExecutionContext> context)
      : context_(std::move(context)) {}

  static std::shared_ptr<AsyncActivation> Create(std::shared_ptr<ExecutionContext> context) {
    return std::make_shared<AsyncActivation>(std::move(context));
  }

  const std::shared_ptr<ExecutionContext>& GetExecutionContext() const { return context_; }

  // Null until an authentication handler accepted the call.
  const std::shared_ptr<const Data::DataValue>& GetAuthnResult() const { return authnResult_; }
  void SetAuthnResult(std::shared_ptr<const Data::DataValue> result) {
    authnResult_ = std::move(result);
  }

  // Set only by a transport, from the kernel's view of a local connection;
  // nothing in the request can set it, and TCP calls never carry it.
  const std::optional<PeerCredentials>& GetPeerCredentials() const { return peer_; }
  void SetPeerCredentials(const PeerCredentials& peer) { peer_ = peer; }

  RequestValues& GetRequestValues() { return requestValues_; }
  const RequestValues& GetRequestValues() const { return requestValues_; }

  const std::shared_ptr<const L10n::Localizer>& GetLocalizer() const { return localizer_; }
  void SetLocalizer(std::shared_ptr<const L10n::Localizer> localizer) {
    localizer_ = std::move(localizer);
  }

  const std::shared_ptr<const L10n::LocaleSpec>& GetLocaleSpec() const { return localeSpec_; }
  void SetLocaleSpec(std::shared_ptr<const L10n::LocaleSpec> spec) {
    localeSpec_ = std::move(spec);
  }

  // Spare hooks for transports that need to be told about the call's end or
  // cancellation; empty unless a transport sets them.
  std::function<void()>& GetCompletionHook() { return completionHook_; }
  std::function<void()>& GetCancelHook() { return cancelHook_; }
  std::atomic<int>& GetState() { return state_; }

 private:
  std::shared_ptr<ExecutionContext> context_;
  std::shared_ptr<const Data::DataValue> authnResult_;
  std::optional<PeerCredentials> peer_;
  RequestValues requestValues_;
  std::shared_ptr<const L10n::Localizer> localizer_;
  std::shared_ptr<const L10n::LocaleSpec> localeSpec_;
  std::function<void()> completionHook_;
  std::function<void()> cancelHook_;
  std::atomic<int> state_{0};
};

using AsyncActivationPtr = std::shared_ptr<AsyncActivation>;

}  // namespace Sorn::Core
