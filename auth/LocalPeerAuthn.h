#pragma once

#include <memory>
#include <string>

#include "collector/runtime/Logger.h"
#include "sorn/core/call/AsyncApiProvider.h"

// The authentication of the local API socket: the caller is the process the
// kernel names for the connection (its uid, gid and pid), which the socket
// file's mode has already let in. Such a call is authenticated as an
// administrator named after the uid ("local:root", "local:uid-1000"); a call
// without the kernel's account (never the case on that socket) goes on
// unauthenticated. Tokens are not read. Only the local listener's chain
// holds this link, so no TCP call can reach it. Invoke runs on the API
// thread; immutable after construction.
class LocalPeerAuthnFilter final : public Sorn::Core::AsyncApiProvider {
 public:
  static constexpr const char* kResultStruct = "LocalPeer";

  explicit LocalPeerAuthnFilter(Sorn::Core::AsyncApiProviderPtr next);

  // "local:root" for uid 0, else "local:uid-" and the number.
  static std::string UserName(uint32_t uid);

  std::string GetName() const override { return "LocalPeerAuthnFilter"; }
  void Invoke(Sorn::Core::MethodIdentifierPtr methodId,
              std::shared_ptr<const Sorn::Data::DataValue> input,
              Sorn::Core::AsyncActivationPtr activation, Sorn::Core::ResultCallback cb) override;

 private:
  Sorn::Core::AsyncApiProviderPtr next_;
  std::shared_ptr<Logger> logger_;
};
