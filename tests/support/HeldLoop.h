#pragma once

// A job that holds a Service's loop until the test lets it go: what the
// loop's owner would do next waits behind it, so a test can see what
// another thread does meanwhile.

#include <future>

#include "collector/runtime/Service.h"

namespace Testing {

class HeldLoop {
 public:
  explicit HeldLoop(Service& loop) {
    loop.Post([held = held_] { held.wait(); });
  }
  ~HeldLoop() { Release(); }
  HeldLoop(const HeldLoop&) = delete;
  HeldLoop& operator=(const HeldLoop&) = delete;

  void Release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> held_ = release_.get_future().share();
  bool released_ = false;
};

}  // namespace Testing
