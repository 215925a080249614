#pragma once

#include <cstddef>
#include <memory>

// The growing body buffer of one HTTP response: 4096 bytes at first, doubled
// as needed. Running out of memory ends the process ("Insufficient memory").
class ReceiveBuffer {
 public:
  static constexpr std::size_t kInitialCapacity = 4096;

  ReceiveBuffer();

  // Makes used + extra fit with at least one byte to spare.
  void Reserve(std::size_t extra);

  char* Data() { return bytes_.get(); }
  char* Free() { return bytes_.get() + used_; }
  std::size_t FreeSize() const { return capacity_ - used_; }
  std::size_t Used() const { return used_; }
  std::size_t Capacity() const { return capacity_; }
  void SetUsed(std::size_t used) { used_ = used; }

 private:
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
  std::unique_ptr<char[]> bytes_;
};
