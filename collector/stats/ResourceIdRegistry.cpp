/*
 * Builds resource ids for service and operation names and stores them as pairs in a bounded,
 * append-only table. Add allocates chunks on demand and hands out consecutive indexes under the
 * lock. A reader that obtains the count through Size also sees the entries below it, which is what
 * permits later lock-free reads.
 */
#include "collector/stats/ResourceIdRegistry.h"

#include <algorithm>

#include "sorn/core/common/Mutex.h"

using Com::Morvex::Stats::Provider::ResourceId;

namespace {

struct ResourceIdTexts {
  std::string serviceKey = "service";
  std::string serviceType = "SERVICE";
  std::string operationKey = "operation";
  std::string operationType = "OPERATION";
  std::string scheme = "name";
};

const ResourceIdTexts& Texts() {
  static const ResourceIdTexts texts;
  return texts;
}

std::shared_ptr<const ResourceId> MakeResourceId(const std::string& key, const std::string& type,
                                                 const std::string& name) {
  auto id = std::make_shared<ResourceId>();
  id->key = key;
  id->type = type;
  id->scheme = Texts().scheme;
  id->id_value = name;
  return id;
}

}  // namespace

std::shared_ptr<const ResourceId> MakeServiceResourceId(const std::string& name) {
  return MakeResourceId(Texts().serviceKey, Texts().serviceType, name);
}

std::shared_ptr<const ResourceId> MakeOperationResourceId(const std::string& name) {
  return MakeResourceId(Texts().operationKey, Texts().operationType, name);
}

ResourceIdRegistry::ResourceIdRegistry(std::uint64_t capacity)
    : capacity_(std::min(capacity, kCapacity)) {}

std::optional<std::uint32_t> ResourceIdRegistry::Add(const std::string& service,
                                                     const std::string& operation) {
  Sorn::MutexLock lock(mutex_);
  const std::uint64_t n = count_;
  if (n >= capacity_) {
    return std::nullopt;
  }
  // Index 2050 lands in chunk 2, slot 2; a chunk is created when its first slot is needed.
  auto& chunk = chunks_[n / kChunkSize];
  if (!chunk) {
    chunk = std::make_unique<Chunk>();
  }
  (*chunk)[n % kChunkSize] =
      Entry{MakeServiceResourceId(service), MakeOperationResourceId(operation)};
  // Raised only after the entry is stored, so an allocation that throws leaves the count unchanged
  // and the slot is reused.
  count_ = n + 1;
  return static_cast<std::uint32_t>(n);
}

std::uint64_t ResourceIdRegistry::Size() const {
  Sorn::MutexLock lock(mutex_);
  return count_;
}
