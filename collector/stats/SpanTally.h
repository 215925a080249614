#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace jaegertracing::thrift {
class Batch;
class Span;
}  // namespace jaegertracing::thrift

// A span is an error when the first of its tags keyed "error" holds the
// boolean true; a later "error" tag, or one without a boolean, does not count.
bool IsErrorSpan(const jaegertracing::thrift::Span& span);

// What counting needs of a batch, packed: the span count and the service
// name, then per span its duration, error flag and operation name, one after
// the other. Written where the batch is decoded, while its bytes are still in
// that thread's cache; the statistics thread then reads a few contiguous
// bytes per span instead of every span's tags, and never holds the batch.
namespace SpanTally {

// Longer service or operation names are not counted: with the pair bound,
// they bound the bytes the names take.
inline constexpr std::size_t kMaxNameBytes = 256;
// A name too long to count stands in the tally as this size, without bytes.
inline constexpr std::uint16_t kUncountedName = 0xFFFF;

// The tallies of a run of batches, in decoding order, each batch's bytes
// told apart so that a full queue can leave one out. One thread at a time.
class Run {
 public:
  struct Entry {
    std::uint32_t end;    // offset past the batch's bytes
    std::uint32_t spans;  // the batch's span count
  };

  // A batch whose spans follow through AddSpan; EndBatch closes it.
  void BeginBatch(std::string_view service);
  void AddSpan(std::int64_t durationUs, bool isError, std::string_view operation);
  void EndBatch();
  // Takes back the open batch's bytes (an allocation failed half-way).
  void AbandonBatch() noexcept { bytes_.resize(open_); }
  // A decoded batch's tally, as BeginBatch, AddSpan and EndBatch would write it.
  void Append(const jaegertracing::thrift::Batch& batch);

  std::span<const char> Bytes() const { return bytes_; }
  const std::vector<Entry>& Batches() const { return batches_; }
  bool Empty() const { return batches_.empty(); }
  // Empties the run and lets go of memory a burst grew far beyond a steady
  // flow's needs.
  void Clear();

 private:
  template <typename T>
  void Put(T value) {
    const auto at = bytes_.size();
    bytes_.resize(at + sizeof value);
    std::memcpy(bytes_.data() + at, &value, sizeof value);
  }

  std::vector<char> bytes_;
  std::vector<Entry> batches_;
  std::size_t open_ = 0;  // the open batch's first byte
  std::uint32_t openSpans_ = 0;
  bool serviceCounted_ = false;
};

// Reading a tally: each value in the order Run writes it.
template <typename T>
T Take(const char*& at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  at += sizeof value;
  return value;
}

// A name of `size` bytes at `at` (empty for kUncountedName), moved past.
inline std::string_view TakeName(const char*& at, std::uint16_t size) {
  if (size == kUncountedName) {
    return {};
  }
  const std::string_view name(at, size);
  at += size;
  return name;
}

}  // namespace SpanTally
