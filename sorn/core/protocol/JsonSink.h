#pragma once

// The writer objects of the JSON-RPC texts: a byte sink over an output range
// and RapidJSON's compact writer over that sink, plus the policies that the
// JSON adapters and serializers are instantiated with. A writer lives for one
// call on the calling thread.

#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

#include "sorn/core/common/ORange.h"
#include "sorn/core/common/RapidJson.h"

namespace Sorn::Protocol::Json {

// Puts the bytes into the range's stream buffer through a buffer of its
// own, handed on in blocks: when it is full, whenever RapidJSON's writer
// completes a top-level value (Flush), and when the sink goes. A complete
// JSON text is therefore in the stream buffer as soon as its writer has
// written it. The buffer stays at kBlock bytes unless one string needs more
// room (RapidJSON reserves the worst case of its escaping first).
template <typename Range>
class StreamSink {
 public:
  using Ch = char;
  static constexpr std::size_t kBlock = 4096;

  explicit StreamSink(Range range) : range_(std::move(range)), buffer_(TakeBlock()) {}
  StreamSink(const StreamSink&) = delete;
  StreamSink& operator=(const StreamSink&) = delete;
  ~StreamSink() {
    Flush();
    if (size_ == kBlock && !Spare()) Spare() = std::move(buffer_);
  }

  void Put(Ch c) {
    if (used_ == size_) Flush();
    buffer_[used_++] = c;
  }
  // Room for count more bytes, which then go in with PutUnsafe.
  void Reserve(std::size_t count) {
    if (count <= size_ - used_) return;
    Flush();
    if (count > size_) {
      buffer_.reset(new Ch[count]);
      size_ = count;
    }
  }
  void PutUnsafe(Ch c) { buffer_[used_++] = c; }
  // Appends count bytes in one copy (a run longer than the buffer goes
  // straight to the range after what is buffered).
  void Write(const Ch* bytes, std::size_t count) {
    if (count > size_ - used_) {
      Flush();
      if (count > size_) {
        range_.Buffer().sputn(bytes, static_cast<std::streamsize>(count));
        flushed_ += count;
        return;
      }
    }
    std::memcpy(buffer_.get() + used_, bytes, count);
    used_ += count;
  }
  void Flush() {
    if (used_ == 0) return;
    range_.Buffer().sputn(buffer_.get(), static_cast<std::streamsize>(used_));
    flushed_ += used_;
    used_ = 0;
  }
  // Every byte put so far, handed on or not.
  std::size_t Written() const { return flushed_ + used_; }

 private:
  // One block per thread is kept for its next sink: a writer is made per
  // answer, and a block of this size is one the heap serves slowly (past
  // its small bins every such request first merges the small chunks freed
  // since, some hundred of them per call).
  static std::unique_ptr<Ch[]>& Spare() {
    thread_local std::unique_ptr<Ch[]> spare;
    return spare;
  }
  static std::unique_ptr<Ch[]> TakeBlock() {
    if (auto& spare = Spare()) return std::move(spare);
    return std::unique_ptr<Ch[]>(new Ch[kBlock]);
  }

  Range range_;
  std::unique_ptr<Ch[]> buffer_;
  std::size_t size_ = kBlock;
  std::size_t used_ = 0;
  std::size_t flushed_ = 0;
};

// RapidJSON's writer finds these by argument-dependent lookup: it reserves
// room for a whole string or number and then writes it unchecked.
template <typename Range>
inline void PutReserve(StreamSink<Range>& sink, std::size_t count) {
  sink.Reserve(count);
}
template <typename Range>
inline void PutUnsafe(StreamSink<Range>& sink, typename StreamSink<Range>::Ch c) {
  sink.PutUnsafe(c);
}

// Compact (no white space), UTF-8 in and out without validation: bytes of
// 0x80 and above pass unchanged.
using RapidjsonWriter = ::Sorn::Json::Writer<StreamSink<Sorn::ORange>>;

// The policy of every JSON text that leaves the service: secret values are
// written with their text.
struct Secure {
  static constexpr bool kMaskSecrets = false;
};

// For texts that only go into log lines: secret values are written as
// "<secret>", the same as their debug text.
struct Masked {
  static constexpr bool kMaskSecrets = true;
};

}  // namespace Sorn::Protocol::Json
