// Heap of the signature replay store when full: kCapacity entries, spread
// over kCapacity / kKeyQuota keys, each at its quota. Prints the heap in use
// (glibc's mallinfo2, mapped blocks included, so the allocator's overheads count) before and after,
// and the bytes per entry; a release build without sanitizers measures what
// the daemon pays.
//   replay_store_memory
#include <malloc.h>

#include <cstdio>
#include <cstring>

#include "auth/ReplayStore.h"

using Sorn::Security::Filters::ReplayStore;

namespace {

// Small blocks and the large ones glibc maps on their own.
std::size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace

int main() {
  const std::size_t before = HeapInUse();
  ReplayStore store;
  ReplayStore::Digest key{};
  ReplayStore::Digest digest{};
  for (std::size_t i = 0; i < ReplayStore::kCapacity; ++i) {
    const std::size_t owner = i / ReplayStore::kKeyQuota;
    std::memcpy(key.data(), &owner, sizeof owner);
    // Digests are uniform bytes: the hash reads the first eight.
    const std::size_t mixed = (i + 1) * 0x9e3779b97f4a7c15ULL;
    std::memcpy(digest.data(), &mixed, sizeof mixed);
    std::memcpy(digest.data() + 8, &i, sizeof i);
    if (store.Record(key, digest, 1'000'000 + static_cast<int64_t>(i % 1800), 0) !=
        ReplayStore::Outcome::kRecorded) {
      std::fprintf(stderr, "entry %zu not recorded\n", i);
      return 1;
    }
  }
  const std::size_t after = HeapInUse();
  std::printf("entries %zu keys %zu heap %zu bytes (%.1f MiB), %.1f bytes per entry\n",
              store.Size(), store.Keys(), after - before, (after - before) / 1048576.0,
              static_cast<double>(after - before) / static_cast<double>(store.Size()));
  return 0;
}
