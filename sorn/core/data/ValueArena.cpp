#include "sorn/core/data/detail/ValueArena.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "sorn/core/common/Mutex.h"

namespace Sorn::Data {
namespace {

// Chunks of dead arenas, kept for the next ones. Full-size chunks: a large
// request would otherwise have the heap grown and its pages faulted in
// afresh each time, which costs more than building its values; bounded at
// 32 MB, about what a request at the transport's body limit builds. The
// smaller ones every arena starts with: a small request (the usual one)
// would otherwise take one or two chunks from the heap per call, each past
// its small bins, where every such request first merges the small chunks
// freed since (some hundred a call); a few hundred kilobytes of them serve
// every call in flight. Beyond the bounds chunks go back to the heap.
constexpr std::size_t kCachedChunks = 512;
constexpr std::size_t kCachedSmallChunks = 64;

class ChunkCache {
 public:
  explicit ChunkCache(std::size_t bound) : bound_(bound) {}
  void* Take() {
    Sorn::MutexLock lock(mutex_);
    if (chunks_.empty()) return nullptr;
    void* chunk = chunks_.back();
    chunks_.pop_back();
    return chunk;
  }
  bool Give(void* chunk) {
    Sorn::MutexLock lock(mutex_);
    if (chunks_.size() >= bound_) return false;
    chunks_.push_back(chunk);
    return true;
  }

 private:
  const std::size_t bound_;
  Sorn::Mutex mutex_;
  std::vector<void*> chunks_ GUARDED_BY(mutex_) = std::vector<void*>();
};

// The cache of chunks of one size (the sizes arenas grow through, from
// kFirstChunk doubling to kMaxChunk), or null for any other size.
ChunkCache* Cache(std::size_t size, std::size_t first, std::size_t max) {
  // Never destroyed: arenas may die during exit, on any thread.
  static auto* caches = [first, max] {
    auto* made = new std::vector<ChunkCache*>();
    for (std::size_t size = first; size <= max; size *= 2) {
      made->push_back(new ChunkCache(size == max ? kCachedChunks : kCachedSmallChunks));
    }
    return made;
  }();
  std::size_t index = 0;
  for (std::size_t each = first; each <= max; each *= 2, ++index) {
    if (each == size) return (*caches)[index];
  }
  return nullptr;
}

}  // namespace

ValueArena::~ValueArena() {
  // The last count was given back with release order after every KeepText
  // of its thread, and taken here with acquire: the list is complete.
  for (KeptText* kept = keptTexts_.load(std::memory_order_acquire); kept != nullptr;) {
    KeptText* next = kept->next;
    delete kept;
    kept = next;
  }
  while (last_ != nullptr) {
    Chunk* previous = last_->previous;
    ChunkCache* cache = Cache(last_->size, kFirstChunk, kMaxChunk);
    if (cache == nullptr || !cache->Give(last_)) std::free(last_);
    last_ = previous;
  }
}

void ValueArena::Grow(std::size_t atLeast) {
  const std::size_t size = std::max(chunkSize_, atLeast + sizeof(Chunk));
  ChunkCache* cache = Cache(size, kFirstChunk, kMaxChunk);
  void* memory = cache != nullptr ? cache->Take() : nullptr;
  if (memory == nullptr) memory = std::malloc(size);
  if (memory == nullptr) throw std::bad_alloc();
  auto* chunk = static_cast<Chunk*>(memory);
  chunk->previous = last_;
  chunk->size = size;
  last_ = chunk;
  reserved_ += size;
  next_ = reinterpret_cast<std::uintptr_t>(chunk + 1);
  end_ = reinterpret_cast<std::uintptr_t>(memory) + size;
  chunkSize_ = std::min(chunkSize_ * 2, kMaxChunk);
}

}  // namespace Sorn::Data
