/*
 * Ends a call's way through the providers by posting it to the enqueuer and, when the posted
 * operation runs, looking up first the interface and then the method. A failed lookup answers the
 * callback with an error built from the collected messages; otherwise the method takes over input,
 * activation and callback.
 */
#include "sorn/core/provider/AsyncLocalProvider.h"

#include "sorn/core/data/DataValue.h"
#include "sorn/core/provider/StdErrorNames.h"

namespace Sorn::Provider {

template <typename Mutex>
std::shared_ptr<AsyncLocalProvider<Mutex>> AsyncLocalProvider<Mutex>::Create(
    Asio::Enqueuer enqueuer, const std::vector<AsyncApiInterfacePtr>& interfaces) {
  return std::make_shared<AsyncLocalProvider>(
      std::move(enqueuer), AsyncApiInterfaceConcurrentContainer<Mutex>::Create(interfaces));
}

template <typename Mutex>
void AsyncLocalProvider<Mutex>::AddInterface(AsyncApiInterfacePtr iface) {
  // The caller gets no sign of a refused interface, because the messages are dropped here.
  BaseMessageList ignored;
  container_->AddInterface(std::move(iface), ignored);
}

template <typename Mutex>
void AsyncLocalProvider<Mutex>::Invoke(Core::MethodIdentifierPtr methodId,
                                       std::shared_ptr<const Data::DataValue> input,
                                       Core::AsyncActivationPtr activation,
                                       Core::ResultCallback cb) {
  // The shared pointer keeps the provider and its registry alive until the operation has run, so
  // the provider must itself be owned by a shared_ptr.
  enqueuer_(InvokeOp{this->shared_from_this(), std::move(methodId), std::move(input),
                     std::move(activation), std::move(cb)});
}

template <typename Mutex>
void AsyncLocalProvider<Mutex>::InvokeOp::operator()() {
  BaseMessageList messages;
  AsyncApiInterfacePtr iface;
  const Core::InterfaceIdentifierPtr interfaceId =
      methodId ? methodId->GetInterfaceIdentifier() : nullptr;
  if (!provider->container_->Find(interfaceId, iface, messages)) {
    OperationNotFound(messages, cb);
    return;
  }
  AsyncApiMethodPtr method;
  // The identifier is tested before it is dereferenced, and the last test also turns away a null
  // table entry reported as found.
  if (!methodId || !iface->GetMethod(methodId->GetName(), method, messages) || !method) {
    OperationNotFound(messages, cb);
    return;
  }
  // The callback is moved only here, so both error branches above still hold it.
  method->Invoke(std::move(input), std::move(activation), std::move(cb));
}

template <typename Mutex>
void AsyncLocalProvider<Mutex>::OperationNotFound(const BaseMessageList& messages,
                                                  Core::ResultCallback& cb) {
  Core::InvokeResultCb(
      cb,
      Core::MethodResult::CreateError(Data::MakeStdError(StdErrors::kOperationNotFound, messages)),
      Progress::Final());
}

template class AsyncLocalProvider<DummyMutex>;

}  // namespace Sorn::Provider
