#pragma once

namespace Sorn {

// Lock policy for structures that are only touched on one thread (or only
// written before other threads read them): lock and unlock do nothing.
struct DummyMutex {
  void lock() {}
  void unlock() {}
  bool try_lock() { return true; }
};

}  // namespace Sorn
