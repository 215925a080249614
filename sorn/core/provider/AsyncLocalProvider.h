#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sorn/core/call/AsyncApiProvider.h"
#include "sorn/core/common/BaseMessage.h"
#include "sorn/core/common/DummyMutex.h"
#include "sorn/core/provider/AsyncApiInterfaceConcurrentContainer.h"
#include "sorn/core/provider/Enqueuer.h"

namespace Sorn::Provider {

// The end of the provider chain: finds the interface and the method of a call
// and invokes it. Every invocation is posted through the enqueuer onto the API
// loop, so a method never runs inside the stack of whoever called Invoke and a
// filter or transport may finish its own work first. Invoke may be called
// from any thread; the work runs on the enqueuer's loop. The posts have no
// bound of their own: each belongs to one request in progress, and the
// transport bounds the requests it reads at a time.
template <typename Mutex = DummyMutex>
class AsyncLocalProvider final : public Core::AsyncApiProvider,
                                 public std::enable_shared_from_this<AsyncLocalProvider<Mutex>> {
 public:
  AsyncLocalProvider(Asio::Enqueuer enqueuer, std::shared_ptr<AsyncApiInterfaceContainer> container)
      : enqueuer_(std::move(enqueuer)), container_(std::move(container)) {}

  // A provider whose registry holds the interfaces of the list (a later
  // interface with the identifier of an earlier one is dropped).
  static std::shared_ptr<AsyncLocalProvider> Create(
      Asio::Enqueuer enqueuer, const std::vector<AsyncApiInterfacePtr>& interfaces);

  // Registers one more interface; an identifier already present is ignored.
  // On the API thread while the service is assembled.
  void AddInterface(AsyncApiInterfacePtr iface);

  const std::shared_ptr<AsyncApiInterfaceContainer>& GetContainer() const { return container_; }

  std::string GetName() const override { return "AsyncLocalProvider"; }
  void Invoke(Core::MethodIdentifierPtr methodId, std::shared_ptr<const Data::DataValue> input,
              Core::AsyncActivationPtr activation, Core::ResultCallback cb) override;

  // Answers cb with "com.morvex.sorn.std.errors.operation_not_found" carrying messages.
  static void OperationNotFound(const BaseMessageList& messages, Core::ResultCallback& cb);

 private:
  // One deferred invocation; owns the result callback until it runs.
  struct InvokeOp {
    std::shared_ptr<AsyncLocalProvider> provider;
    Core::MethodIdentifierPtr methodId;
    std::shared_ptr<const Data::DataValue> input;
    Core::AsyncActivationPtr activation;
    Core::ResultCallback cb;

    void operator()();
  };

  Asio::Enqueuer enqueuer_;
  std::shared_ptr<AsyncApiInterfaceContainer> container_;
};

extern template class AsyncLocalProvider<DummyMutex>;

}  // namespace Sorn::Provider
