#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sorn/core/common/Mutex.h"
#include "stats_types/Types.h"

// The statistics engine's append-only table of (service, operation) pairs
// with their two resource ids. A pair's index is also the index of its
// counters. Entries live in fixed chunks that never move, so an entry below a
// Size() already read may be read afterwards from any thread without the lock.
class ResourceIdRegistry {
 public:
  struct Entry {
    std::shared_ptr<const Com::Morvex::Stats::Provider::ResourceId> service;
    std::shared_ptr<const Com::Morvex::Stats::Provider::ResourceId> operation;
  };

  static constexpr std::uint64_t kChunkSize = 1024;
  static constexpr std::uint64_t kChunkCount = 1024;
  static constexpr std::uint64_t kCapacity = kChunkSize * kChunkCount;

  // At most `capacity` entries, never more than kCapacity.
  explicit ResourceIdRegistry(std::uint64_t capacity = kCapacity);
  ResourceIdRegistry(const ResourceIdRegistry&) = delete;
  ResourceIdRegistry& operator=(const ResourceIdRegistry&) = delete;

  // Any thread. Appends the pair and returns its index; nullopt once the
  // table is full (nothing is added then).
  std::optional<std::uint32_t> Add(const std::string& service, const std::string& operation);
  // Any thread.
  std::uint64_t Size() const;
  std::uint64_t Capacity() const { return capacity_; }
  // Any thread, for an index below a Size() the caller has read: its chunk
  // and entry no longer change, so they are read without the lock.
  const Entry& Get(std::uint64_t index) const NO_THREAD_SAFETY_ANALYSIS {
    return (*chunks_[index / kChunkSize])[index % kChunkSize];
  }

 private:
  using Chunk = std::array<Entry, kChunkSize>;

  const std::uint64_t capacity_;
  mutable Sorn::Mutex mutex_;
  // Which chunks exist and the count. Entries below the count are immutable
  // and read without the lock (Get).
  std::array<std::unique_ptr<Chunk>, kChunkCount> chunks_ GUARDED_BY(mutex_);
  std::uint64_t count_ GUARDED_BY(mutex_) = 0;
};

// New shared resource ids {"service", "SERVICE", "name", name} and
// {"operation", "OPERATION", "name", name}. Any thread.
std::shared_ptr<const Com::Morvex::Stats::Provider::ResourceId> MakeServiceResourceId(
    const std::string& name);
std::shared_ptr<const Com::Morvex::Stats::Provider::ResourceId> MakeOperationResourceId(
    const std::string& name);
