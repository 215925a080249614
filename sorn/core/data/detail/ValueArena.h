#pragma once

// Sorn::Data::ValueArena: the memory of the values that one builder (the
// JSON-RPC request reader) makes in one go, so that building and releasing
// a large tree costs a pointer bump per value instead of a malloc and a free.
//
// Lifetime rule: the arena lives as long as the last value made in it. Every
// value block (a value with its reference count, made by ValueFactory::Make)
// counts once, and so does the one count that all plain values
// (ValueFactory::Plain) share; the builder holds the arena until EndBuild. Each block's last
// release, on whichever thread, gives its count back; the arena's memory is
// freed when the builder has ended and no block is left. A value kept after
// its request is gone therefore stays valid, and keeps the arena (all of the
// request's value memory) alive with it.
//
// Memory given back inside the arena is not reused: a builder makes each
// value once, so an arena is bounded by what its input can build.
//
// Allocate may be called only by the builder's thread before EndBuild; a
// block's release is safe on any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace Sorn::Data {

class ValueArena {
 public:
  // A new arena held by its builder.
  static ValueArena* Begin() { return new ValueArena(); }

  ValueArena(const ValueArena&) = delete;
  ValueArena& operator=(const ValueArena&) = delete;

  // Builder's thread only, before EndBuild.
  void* Allocate(std::size_t bytes, std::size_t align) {
    std::uintptr_t at = (next_ + (align - 1)) & ~(std::uintptr_t{align} - 1);
    if (at + bytes > end_) {
      Grow(bytes + align);
      at = (next_ + (align - 1)) & ~(std::uintptr_t{align} - 1);
    }
    next_ = at + bytes;
    return reinterpret_cast<void*>(at);
  }

  // One more value block lives in the arena (builder's thread).
  void CountBlock() { ++blocks_; }
  // A value block's last release (any thread).
  void ReleaseBlock() noexcept {
    if (live_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // The one reference count that the arena's plain values share (counted as
  // one block while any of them is held). Builder's thread only.
  const std::shared_ptr<const void>& PlainValues() {
    if (!plainValues_) {
      CountBlock();
      plainValues_ = std::shared_ptr<const void>(this, [](const void* arena) {
        const_cast<ValueArena*>(static_cast<const ValueArena*>(arena))->ReleaseBlock();
      });
      plainWatch_ = plainValues_;
    }
    return plainValues_;
  }
  // A share of that count, for a plain value that is being held (any
  // thread).
  std::shared_ptr<const void> LockPlainValues() const { return plainWatch_.lock(); }
  // A copy of `text` that lives as long as the arena (any thread, also
  // after EndBuild): the std::string form of a text kept in the arena,
  // made when a user first asks for it.
  const std::string* KeepText(std::string_view text) {
    auto* kept = new KeptText{std::string(text), keptTexts_.load(std::memory_order_relaxed)};
    while (!keptTexts_.compare_exchange_weak(kept->next, kept, std::memory_order_release,
                                             std::memory_order_relaxed)) {
    }
    return &kept->text;
  }

  // The builder lets go; the arena goes when its blocks have gone too.
  void EndBuild() noexcept {
    plainValues_.reset();
    const std::int64_t drop = kBuilderHold - blocks_;
    if (live_.fetch_sub(drop, std::memory_order_acq_rel) == drop) delete this;
  }

  // Bytes taken from the system so far (tests and measurements).
  std::size_t Reserved() const { return reserved_; }

 private:
  // Larger than any number of blocks, so releases during the build never
  // reach zero while the builder holds the arena.
  static constexpr std::int64_t kBuilderHold = std::int64_t{1} << 62;
  static constexpr std::size_t kFirstChunk = 4096;
  // Below malloc's mmap threshold, so chunks are recycled by the heap
  // rather than mapped and faulted in afresh for every request.
  static constexpr std::size_t kMaxChunk = std::size_t{64} << 10;

  struct alignas(16) Chunk {
    Chunk* previous;
    std::size_t size;
  };

  ValueArena() = default;
  ~ValueArena();
  void Grow(std::size_t atLeast);

  std::atomic<std::int64_t> live_{kBuilderHold};
  std::shared_ptr<const void> plainValues_;
  std::weak_ptr<const void> plainWatch_;
  struct KeptText {
    std::string text;
    KeptText* next;
  };
  std::atomic<KeptText*> keptTexts_{nullptr};
  std::int64_t blocks_ = 0;
  std::uintptr_t next_ = 0;
  std::uintptr_t end_ = 0;
  Chunk* last_ = nullptr;
  std::size_t chunkSize_ = kFirstChunk;
  std::size_t reserved_ = 0;
};

// An allocator from an arena, or from the heap when it has none. Counted:
// every allocation is a value block that keeps the arena alive (the
// allocator that allocate_shared gets). Uncounted: storage inside a value
// (list and map nodes), released before its value's block, so the value
// keeps the arena alive for it; freeing it is a no-op. A copied container
// goes to the heap, so no copy outlives the arena.
template <typename T, bool Counted>
class ArenaAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::false_type;
  using propagate_on_container_move_assignment = std::false_type;
  using propagate_on_container_swap = std::false_type;
  using is_always_equal = std::false_type;
  template <typename U>
  struct rebind {
    using other = ArenaAllocator<U, Counted>;
  };

  ArenaAllocator() noexcept = default;
  explicit ArenaAllocator(ValueArena* arena) noexcept : arena_(arena) {}
  template <typename U>
  ArenaAllocator(const ArenaAllocator<U, Counted>& other) noexcept : arena_(other.arena()) {}

  T* allocate(std::size_t n) {
    if (arena_ == nullptr) return std::allocator<T>().allocate(n);
    void* p = arena_->Allocate(n * sizeof(T), alignof(T));
    if constexpr (Counted) arena_->CountBlock();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (arena_ == nullptr) {
      std::allocator<T>().deallocate(p, n);
      return;
    }
    if constexpr (Counted) arena_->ReleaseBlock();
  }

  ArenaAllocator select_on_container_copy_construction() const { return ArenaAllocator(); }

  ValueArena* arena() const noexcept { return arena_; }

  template <typename U>
  bool operator==(const ArenaAllocator<U, Counted>& other) const noexcept {
    return arena_ == other.arena();
  }
  template <typename U>
  bool operator!=(const ArenaAllocator<U, Counted>& other) const noexcept {
    return arena_ != other.arena();
  }

 private:
  ValueArena* arena_ = nullptr;
};

// The storage allocator of list elements and structure fields.
template <typename T>
using ValueAllocator = ArenaAllocator<T, false>;

}  // namespace Sorn::Data
