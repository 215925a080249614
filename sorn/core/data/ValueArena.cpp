#include "sorn/core/data/detail/ValueArena.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "sorn/core/common/Mutex.h"

namespace Sorn::Data {
namespace {

// Full-size chunks of dead arenas, kept for the next ones: a large request
// would otherwise have the heap grown and its pages faulted in afresh each
// time, which costs more than building its values. Bounded at 32 MB, about
// what a request at the transport's body limit builds; small requests (the
// usual ones) never fill more than a few chunks. Beyond the bound chunks go
// back to the heap.
constexpr std::size_t kCachedChunks = 512;

class ChunkCache {
 public:
  void* Take() {
    Sorn::MutexLock lock(mutex_);
    if (chunks_.empty()) return nullptr;
    void* chunk = chunks_.back();
    chunks_.pop_back();
    return chunk;
  }
  bool Give(void* chunk) {
    Sorn::MutexLock lock(mutex_);
    if (chunks_.size() >= kCachedChunks) return false;
    chunks_.push_back(chunk);
    return true;
  }

 private:
  Sorn::Mutex mutex_;
  std::vector<void*> chunks_ GUARDED_BY(mutex_) = std::vector<void*>();
};

ChunkCache& Cache() {
  // Never destroyed: arenas may die during exit, on any thread.
  static auto* cache = new ChunkCache();
  return *cache;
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
    if (last_->size != kMaxChunk || !Cache().Give(last_)) std::free(last_);
    last_ = previous;
  }
}

void ValueArena::Grow(std::size_t atLeast) {
  const std::size_t size = std::max(chunkSize_, atLeast + sizeof(Chunk));
  void* memory = size == kMaxChunk ? Cache().Take() : nullptr;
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
