/*
 * Keeps the registered interfaces in a snapshot that is replaced as a whole. Additions copy the
 * current map, extend the copy and publish it by compare-and-exchange; lookups, iteration and the
 * checksum load the snapshot once and work on it without the write mutex. Holding that pointer
 * keeps the data alive while newer registries are published.
 */
#include "sorn/core/provider/AsyncApiInterfaceConcurrentContainer.h"

#include "sorn/core/provider/detail/DefinitionDigest.h"

namespace Sorn::Provider {

template <typename Mutex>
AsyncApiInterfaceConcurrentContainer<Mutex>::AsyncApiInterfaceConcurrentContainer() {
  // An empty registry from the start means that a load finds a snapshot to dereference, as the
  // readers do so without a null check.
  current_.store(std::make_shared<Registry>());
}

template <typename Mutex>
std::shared_ptr<AsyncApiInterfaceConcurrentContainer<Mutex>>
AsyncApiInterfaceConcurrentContainer<Mutex>::Create(
    const std::vector<AsyncApiInterfacePtr>& interfaces) {
  auto container = std::make_shared<AsyncApiInterfaceConcurrentContainer>();
  // Filled before it is published, so the whole list costs one registry rather than one map copy
  // per interface. Null entries and those without an identifier are skipped silently.
  auto registry = std::make_shared<Registry>();
  for (const AsyncApiInterfacePtr& iface : interfaces) {
    if (iface && iface->GetIdentifier()) {
      registry->interfaces.emplace(iface->GetIdentifier(), iface);
    }
  }
  container->current_.store(std::move(registry));
  return container;
}

template <typename Mutex>
bool AsyncApiInterfaceConcurrentContainer<Mutex>::AddInterface(AsyncApiInterfacePtr iface,
                                                               BaseMessageList& messages) {
  if (!iface || !iface->GetIdentifier()) {
    messages.push_back(MakeMessage("sorn.provider.interface.unknown", std::string()));
    return false;
  }
  std::lock_guard<Mutex> lock(writeMutex_);
  for (;;) {
    std::shared_ptr<const Registry> snapshot = current_.load();
    auto next = std::make_shared<Registry>();
    // Only the map is copied, and with it just pointers. The fresh once_flag makes the new
    // snapshot compute its own checksum instead of inheriting one that lacks the new interface.
    next->interfaces = snapshot->interfaces;
    // Checked again on each retry: if two threads add the same identifier, the loser of the
    // exchange copies the winner's map and reports the duplicate here.
    if (!next->interfaces.emplace(iface->GetIdentifier(), iface).second) {
      messages.push_back(MakeMessage("sorn.provider.interface.already.registered",
                                     iface->GetIdentifier()->GetName()));
      return false;
    }
    std::shared_ptr<const Registry> published = std::move(next);
    // Succeeds only if the snapshot copied above is still current; otherwise an addition made in
    // between would be lost.
    if (current_.compare_exchange_strong(snapshot, published)) {
      return true;
    }
  }
}

template <typename Mutex>
bool AsyncApiInterfaceConcurrentContainer<Mutex>::Find(const Core::InterfaceIdentifierPtr& id,
                                                       AsyncApiInterfacePtr& iface,
                                                       BaseMessageList& messages) const {
  const std::shared_ptr<const Registry> snapshot = current_.load();
  const auto it = snapshot->interfaces.find(id);
  if (it != snapshot->interfaces.end()) {
    iface = it->second;
    return true;
  }
  messages.push_back(
      MakeMessage("sorn.provider.interface.unknown", id ? id->GetName() : std::string()));
  return false;
}

template <typename Mutex>
void AsyncApiInterfaceConcurrentContainer<Mutex>::ForEach(
    const std::function<void(const AsyncApiInterfacePtr&)>& fn) const {
  // No lock is held while fn runs, so fn may add an interface; this loop still walks the old
  // snapshot.
  const std::shared_ptr<const Registry> snapshot = current_.load();
  for (const auto& entry : snapshot->interfaces) {
    fn(entry.second);
  }
}

template <typename Mutex>
std::string AsyncApiInterfaceConcurrentContainer<Mutex>::GetChecksum() const {
  // The checksum belongs to its snapshot, so readers never see interfaces
  // and checksum out of step; it is computed when first asked for rather
  // than at every addition: the service's assembly adds interfaces one by
  // one, and digesting every definition again each time was a good part of
  // the start's time to listening.
  const std::shared_ptr<const Registry> snapshot = current_.load();
  // If the digest throws, the flag stays unset and the next caller tries again.
  std::call_once(snapshot->checksumOnce,
                 [&] { snapshot->checksum = ComputeInterfacesChecksum(snapshot->interfaces); });
  return snapshot->checksum;
}

template class AsyncApiInterfaceConcurrentContainer<DummyMutex>;
template class AsyncApiInterfaceConcurrentContainer<Sorn::Mutex>;

}  // namespace Sorn::Provider
