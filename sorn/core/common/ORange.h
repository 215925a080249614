#pragma once

// Sorn::ORange: the output range the JSON-RPC writers write into. It shares
// the stream buffer it writes to (a growable response buffer of the
// transport, or a buffer that feeds a signature verifier), so a writer can be
// handed the range by value while the caller keeps the bytes. One writer uses
// a range at a time; the buffer is not synchronised.

#include <memory>
#include <streambuf>

namespace Sorn {

class ORange {
 public:
  explicit ORange(std::shared_ptr<std::streambuf> buffer) : buffer_(std::move(buffer)) {}

  // Appends one byte to the buffer.
  void Put(char c) const { buffer_->sputc(c); }

  std::streambuf& Buffer() const { return *buffer_; }
  const std::shared_ptr<std::streambuf>& SharedBuffer() const { return buffer_; }

 private:
  std::shared_ptr<std::streambuf> buffer_;
};

}  // namespace Sorn
