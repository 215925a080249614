#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sorn/core/call/AsyncApiProvider.h"
#include "sorn/core/provider/AuthnHandler.h"

namespace Sorn::Authn::Filter {

// A provider decorator around one authentication handler. A call that already
// carries an authentication result passes unchanged; otherwise the handler's
// answer decides: an error value ends the call with that error, anything else
// (null included) is stored as the call's authentication result and the call
// goes on to the next provider. Called on the API thread.
class AsyncAuthnFilter final : public Core::AsyncApiProvider,
                               public std::enable_shared_from_this<AsyncAuthnFilter> {
 public:
  AsyncAuthnFilter(Core::AsyncApiProviderPtr next, AuthnHandlerPtr handler)
      : next_(std::move(next)), handler_(std::move(handler)) {}

  static std::shared_ptr<AsyncAuthnFilter> Create(Core::AsyncApiProviderPtr next,
                                                  AuthnHandlerPtr handler) {
    return std::make_shared<AsyncAuthnFilter>(std::move(next), std::move(handler));
  }

  // One filter per handler, the first handler's filter outermost and the last
  // one forwarding to next. An empty list returns next itself.
  static Core::AsyncApiProviderPtr CreateChain(Core::AsyncApiProviderPtr next,
                                               const std::vector<AuthnHandlerPtr>& handlers);

  std::string GetName() const override { return "AsyncAuthnFilter"; }
  void Invoke(Core::MethodIdentifierPtr methodId, std::shared_ptr<const Data::DataValue> input,
              Core::AsyncActivationPtr activation, Core::ResultCallback cb) override;

 private:
  // The call waiting for the handler's answer; owns the result callback
  // until it delivers an error or hands the call on, whichever comes first.
  struct ProviderInvoker {
    Core::AsyncApiProviderPtr next;
    Core::MethodIdentifierPtr methodId;
    std::shared_ptr<const Data::DataValue> input;
    Core::AsyncActivationPtr activation;
    Core::ResultCallback cb;

    void operator()(std::shared_ptr<const Data::DataValue> authnResult);
  };

  Core::AsyncApiProviderPtr next_;
  AuthnHandlerPtr handler_;
};

}  // namespace Sorn::Authn::Filter
