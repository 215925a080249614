#include "auth/detail/ReceiveBuffer.h"

#include <cstring>
#include <exception>
#include <new>

#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"

namespace {

std::unique_ptr<char[]> Allocate(std::size_t size) {
  std::unique_ptr<char[]> block(new (std::nothrow) char[size]);
  if (!block) {
    PYLO_LOG(GetDefaultLogger(), kError) << "Insufficient memory";
    std::terminate();
  }
  return block;
}

}  // namespace

ReceiveBuffer::ReceiveBuffer() : capacity_(kInitialCapacity), bytes_(Allocate(kInitialCapacity)) {}

void ReceiveBuffer::Reserve(std::size_t extra) {
  if (used_ + extra < capacity_) {
    return;
  }
  std::size_t capacity = capacity_;
  while (used_ + extra >= capacity) {
    capacity *= 2;
  }
  auto bytes = Allocate(capacity);
  std::memcpy(bytes.get(), bytes_.get(), used_);
  bytes_ = std::move(bytes);
  capacity_ = capacity;
}
