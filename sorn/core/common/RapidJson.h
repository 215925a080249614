#pragma once

// RapidJSON's reader, document and writer as this project uses them.
//
// RapidJSON 1.1.0 (Debian 12's) makes the block of its internal stack on the
// first push and tests for room by adding to the top pointer, which is null
// until then: undefined behaviour on the first push of every reader, document
// and writer (clang's UndefinedBehaviorSanitizer stops on it; GCC's does not
// see it). The stack below, chosen by the allocator type JsonStackAllocator,
// makes its block when it is made and tests the room that is left instead.
//
// BodyStream is a MemoryStream whose runs of string bytes without quote,
// backslash or control byte the reader copies a word at a time (RapidJSON's
// own loop goes byte by byte: the larger part of reading a body of strings).
// It does not check UTF-8: whoever reads texts with it checks them.
// Everything else is RapidJSON's own.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <rapidjson/allocators.h>
#include <rapidjson/internal/stack.h>
#include <rapidjson/internal/swap.h>

namespace Sorn::Json {

// RapidJSON's allocator of plain heap blocks; a type of its own so that the
// stack below serves it.
class JsonStackAllocator : public rapidjson::CrtAllocator {};

}  // namespace Sorn::Json

namespace rapidjson::internal {

template <>
class Stack<Sorn::Json::JsonStackAllocator> {
 public:
  using Allocator = Sorn::Json::JsonStackAllocator;

  Stack(Allocator* allocator, std::size_t capacity)
      : allocator_(allocator), initialCapacity_(capacity > 0 ? capacity : 1) {
    if (!allocator_) ownAllocator_ = allocator_ = RAPIDJSON_NEW(Allocator());
    Resize(initialCapacity_);
  }
  ~Stack() { Destroy(); }
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  void Swap(Stack& other) noexcept {
    internal::Swap(allocator_, other.allocator_);
    internal::Swap(ownAllocator_, other.ownAllocator_);
    internal::Swap(stack_, other.stack_);
    internal::Swap(stackTop_, other.stackTop_);
    internal::Swap(stackEnd_, other.stackEnd_);
    internal::Swap(initialCapacity_, other.initialCapacity_);
  }

  void Clear() { stackTop_ = stack_; }
  // Keeps the block: a stack that has one never needs the null test again.
  void ShrinkToFit() { Resize(GetSize() > 0 ? GetSize() : initialCapacity_); }

  template <typename T>
  void Reserve(std::size_t count = 1) {
    if (sizeof(T) * count > static_cast<std::size_t>(stackEnd_ - stackTop_)) Expand<T>(count);
  }
  template <typename T>
  T* Push(std::size_t count = 1) {
    Reserve<T>(count);
    return PushUnsafe<T>(count);
  }
  template <typename T>
  T* PushUnsafe(std::size_t count = 1) {
    RAPIDJSON_ASSERT(sizeof(T) * count <= static_cast<std::size_t>(stackEnd_ - stackTop_));
    T* pushed = reinterpret_cast<T*>(stackTop_);
    stackTop_ += sizeof(T) * count;
    return pushed;
  }
  template <typename T>
  T* Pop(std::size_t count) {
    RAPIDJSON_ASSERT(GetSize() >= count * sizeof(T));
    stackTop_ -= count * sizeof(T);
    return reinterpret_cast<T*>(stackTop_);
  }
  template <typename T>
  T* Top() {
    RAPIDJSON_ASSERT(GetSize() >= sizeof(T));
    return reinterpret_cast<T*>(stackTop_ - sizeof(T));
  }
  template <typename T>
  const T* Top() const {
    RAPIDJSON_ASSERT(GetSize() >= sizeof(T));
    return reinterpret_cast<T*>(stackTop_ - sizeof(T));
  }
  template <typename T>
  T* End() {
    return reinterpret_cast<T*>(stackTop_);
  }
  template <typename T>
  const T* End() const {
    return reinterpret_cast<T*>(stackTop_);
  }
  template <typename T>
  T* Bottom() {
    return reinterpret_cast<T*>(stack_);
  }
  template <typename T>
  const T* Bottom() const {
    return reinterpret_cast<T*>(stack_);
  }

  bool HasAllocator() const { return allocator_ != nullptr; }
  Allocator& GetAllocator() {
    RAPIDJSON_ASSERT(allocator_);
    return *allocator_;
  }
  bool Empty() const { return stackTop_ == stack_; }
  std::size_t GetSize() const { return static_cast<std::size_t>(stackTop_ - stack_); }
  std::size_t GetCapacity() const { return static_cast<std::size_t>(stackEnd_ - stack_); }

 private:
  template <typename T>
  void Expand(std::size_t count) {
    std::size_t capacity = GetCapacity() + (GetCapacity() + 1) / 2;
    const std::size_t size = GetSize() + sizeof(T) * count;
    if (capacity < size) capacity = size;
    Resize(capacity);
  }
  void Resize(std::size_t capacity) {
    const std::size_t size = GetSize();
    stack_ = static_cast<char*>(allocator_->Realloc(stack_, GetCapacity(), capacity));
    stackTop_ = stack_ + size;
    stackEnd_ = stack_ + capacity;
  }
  void Destroy() {
    Allocator::Free(stack_);
    RAPIDJSON_DELETE(ownAllocator_);
  }

  Allocator* allocator_ = nullptr;
  Allocator* ownAllocator_ = nullptr;
  char* stack_ = nullptr;
  char* stackTop_ = nullptr;
  char* stackEnd_ = nullptr;
  std::size_t initialCapacity_;
};

}  // namespace rapidjson::internal

#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace Sorn::Json {

using Reader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, JsonStackAllocator>;
using Document = rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>,
                                            JsonStackAllocator>;
using StringBuffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, JsonStackAllocator>;
template <typename OutputStream>
using Writer =
    rapidjson::Writer<OutputStream, rapidjson::UTF8<>, rapidjson::UTF8<>, JsonStackAllocator>;

struct BodyStream : rapidjson::MemoryStream {
  using MemoryStream::MemoryStream;
};

// The first '"', '\\' or byte below 0x20 in [from, end), or end.
inline const char* EndOfPlainRun(const char* from, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    while (end - from >= 8) {
      std::uint64_t word;
      std::memcpy(&word, from, sizeof word);
      // A byte's high bit marks a zero byte of quote ^ word, of backslash ^
      // word, or a byte below 0x20; a borrow can mark bytes after the first
      // hit, never before it.
      const std::uint64_t quote = word ^ (kOnes * '"');
      const std::uint64_t backslash = word ^ (kOnes * '\\');
      const std::uint64_t hits = (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                  ((word - kOnes * 0x20) & ~word)) &
                                 kHighs;
      if (hits != 0) return from + std::countr_zero(hits) / 8;
      from += 8;
    }
  }
  while (from != end && *from != '"' && *from != '\\' && static_cast<unsigned char>(*from) >= 0x20)
    ++from;
  return from;
}

}  // namespace Sorn::Json

namespace rapidjson {

// The reader's hook for copying a string's plain run at once (RapidJSON
// gives one only to its SIMD builds' string streams).
template <>
template <>
inline void GenericReader<UTF8<>, UTF8<>, Sorn::Json::JsonStackAllocator>::ScanCopyUnescapedString(
    Sorn::Json::BodyStream& is, StackStream<char>& os) {
  const char* const run = is.src_;
  const char* const stop = Sorn::Json::EndOfPlainRun(run, is.end_);
  const auto count = static_cast<std::size_t>(stop - run);
  if (count == 0) return;
  std::memcpy(os.Push(static_cast<SizeType>(count)), run, count);
  is.src_ = stop;
}

}  // namespace rapidjson
