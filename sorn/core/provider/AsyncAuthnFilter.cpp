/*
 * Puts authentication in front of a provider. Each filter asks its handler, and the answer returns
 * through a shared ProviderInvoker, which either ends the call with an error or records the result
 * in the activation and invokes the next provider.
 */
#include "sorn/core/provider/AsyncAuthnFilter.h"

#include "sorn/core/data/DataValue.h"

namespace Sorn::Authn::Filter {

Core::AsyncApiProviderPtr AsyncAuthnFilter::CreateChain(
    Core::AsyncApiProviderPtr next, const std::vector<AuthnHandlerPtr>& handlers) {
  // Wrapped from the back: handlers [A, B] before P give B around P first, then A around that, so
  // A is asked first.
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
    next = Create(std::move(next), *it);
  }
  return next;
}

void AsyncAuthnFilter::Invoke(Core::MethodIdentifierPtr methodId,
                              std::shared_ptr<const Data::DataValue> input,
                              Core::AsyncActivationPtr activation, Core::ResultCallback cb) {
  // Within a chain, the first non-null result thus spares the later handlers, while a null one
  // lets the next be asked.
  if (activation->GetAuthnResult()) {
    next_->Invoke(std::move(methodId), std::move(input), std::move(activation), std::move(cb));
    return;
  }
  // Shared so that a handler that copies its callback still hands the call
  // on only once.
  auto invoker = std::make_shared<ProviderInvoker>(
      ProviderInvoker{next_, std::move(methodId), std::move(input), activation, std::move(cb)});
  handler_->Authenticate(
      std::move(activation),
      [invoker](std::shared_ptr<const Data::DataValue> result) { (*invoker)(std::move(result)); });
}

void AsyncAuthnFilter::ProviderInvoker::operator()(
    std::shared_ptr<const Data::DataValue> authnResult) {
  if (!next) {
    return;  // already answered
  }
  // Cleared before any callback or provider runs, so a repeated answer, even one arriving from
  // inside those calls, stops at the check above.
  Core::AsyncApiProviderPtr nextProvider = std::move(next);
  next = nullptr;
  if (authnResult && authnResult->GetType() == Data::kTypeError) {
    Core::InvokeResultCb(cb,
                         Core::MethodResult::CreateError(
                             std::static_pointer_cast<const Data::ErrorValue>(authnResult)),
                         Progress::Final());
    return;
  }
  activation->SetAuthnResult(std::move(authnResult));
  nextProvider->Invoke(std::move(methodId), std::move(input), std::move(activation), std::move(cb));
}

}  // namespace Sorn::Authn::Filter
