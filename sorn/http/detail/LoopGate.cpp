#include "sorn/http/detail/LoopGate.h"

#include <vector>

#include <boost/asio/post.hpp>

namespace Sorn::Asio {

// The gate's place in its io_context. The io_context shuts its services down
// before it destroys any of them; this one closes the gate there, so that no
// post reaches an io_context on its way out and the objects held for tickets
// go while every service they use still exists.
class LoopGate::Keeper : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit Keeper(boost::asio::io_context& io)
      : service(io), gate(std::make_shared<LoopGate>(io)) {}

  void shutdown() override { gate->Close(); }

  const std::shared_ptr<LoopGate> gate;
};

std::shared_ptr<LoopGate> LoopGate::Of(boost::asio::io_context& io) {
  return boost::asio::use_service<Keeper>(io).gate;
}

bool LoopGate::Post(std::function<void()> fn) {
  {
    Sorn::MutexLock lock(mutex_);
    if (io_) {
      boost::asio::post(*io_, std::move(fn));
      return true;
    }
  }
  fn = nullptr;  // outside the lock: it may hold tickets, whose end comes here
  return false;
}

bool LoopGate::OnLoop() {
  Sorn::MutexLock lock(mutex_);
  return io_ && io_->get_executor().running_in_this_thread();
}

std::size_t LoopGate::Lent() {
  Sorn::MutexLock lock(mutex_);
  std::size_t held = 0;
  for (const Claim* claim : claims_) held += claim->object ? 1 : 0;
  return held;
}

std::shared_ptr<LoopGate::Claim> LoopGate::Hold(std::shared_ptr<void> object) {
  auto claim = std::make_shared<Claim>(shared_from_this(), nullptr);
  Sorn::MutexLock lock(mutex_);
  // Closed: nothing may keep the object past its io_context; it goes with
  // the caller's own reference.
  if (io_) {
    claim->object = std::move(object);
    claims_.insert(claim.get());
  }
  return claim;
}

std::shared_ptr<void> LoopGate::ObjectOf(Claim& claim) {
  Sorn::MutexLock lock(mutex_);
  return claim.object;
}

void LoopGate::Drop(Claim& claim) {
  std::shared_ptr<void> object;
  {
    Sorn::MutexLock lock(mutex_);
    claims_.erase(&claim);
    object = std::move(claim.object);
    if (object && io_ && !io_->get_executor().running_in_this_thread()) {
      // Another thread's last reference: the object's own goes on its loop.
      boost::asio::post(*io_, [object = std::move(object)] {});
    }
  }
  // On the loop (or nothing left): it goes here, outside the lock.
}

void LoopGate::Close() {
  std::vector<std::shared_ptr<void>> held;
  {
    Sorn::MutexLock lock(mutex_);
    io_ = nullptr;
    held.reserve(claims_.size());
    for (Claim* claim : claims_) held.push_back(std::move(claim->object));
    claims_.clear();
  }
  // Released here, outside the lock: an object's end may end tickets too.
}

}  // namespace Sorn::Asio
