#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sorn/core/common/DummyMutex.h"
#include "sorn/core/common/Mutex.h"
#include "sorn/core/common/SharedSnapshot.h"
#include "sorn/core/provider/AsyncApiInterfaceContainer.h"

namespace Sorn::Provider {

// Copy-on-write interface registry. The interfaces and their checksum (made
// when first asked for) form one immutable snapshot; an addition builds a
// new snapshot and publishes it with one pointer swap, so a reader on any
// thread sees either the old or the new registry, never a half-built one,
// and blocks at most for a pointer copy (and the first reader of a snapshot's
// checksum for its digest). Mutex serialises additions only (DummyMutex:
// additions come from one thread, the API thread while the service is
// assembled); a lost race is retried anyway.
template <typename Mutex = DummyMutex>
class AsyncApiInterfaceConcurrentContainer final : public AsyncApiInterfaceContainer {
 public:
  AsyncApiInterfaceConcurrentContainer();

  // A container holding the interfaces of the list; a later interface with
  // the identifier of an earlier one is dropped.
  static std::shared_ptr<AsyncApiInterfaceConcurrentContainer> Create(
      const std::vector<AsyncApiInterfacePtr>& interfaces);

  bool AddInterface(AsyncApiInterfacePtr iface, BaseMessageList& messages) override;
  bool Find(const Core::InterfaceIdentifierPtr& id, AsyncApiInterfacePtr& iface,
            BaseMessageList& messages) const override;
  void ForEach(const std::function<void(const AsyncApiInterfacePtr&)>& fn) const override;
  std::string GetChecksum() const override;

 private:
  struct Registry {
    InterfaceMap interfaces;
    mutable std::once_flag checksumOnce;
    mutable std::string checksum;
  };

  SharedSnapshot<const Registry> current_;
  // Orders additions only: the registry itself is published through current_.
  Mutex writeMutex_;
};

extern template class AsyncApiInterfaceConcurrentContainer<DummyMutex>;
extern template class AsyncApiInterfaceConcurrentContainer<Sorn::Mutex>;

}  // namespace Sorn::Provider
