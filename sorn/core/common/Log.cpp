/*
 * Keeps one process-wide channel factory behind a mutex: SetChannelFactory replaces it,
 * MakeChannel calls it.
 */
#include "sorn/core/common/Log.h"

#include "sorn/core/common/Mutex.h"

namespace Sorn::Log {

namespace {

struct ChannelFactorySlot {
  Sorn::Mutex mutex;
  ChannelFactory factory GUARDED_BY(mutex);
};

ChannelFactorySlot& FactorySlot() {
  // Built on first use, so static initialisers elsewhere can already call in.
  static ChannelFactorySlot slot;
  return slot;
}

}  // namespace

void SetChannelFactory(ChannelFactory factory) {
  ChannelFactorySlot& slot = FactorySlot();
  Sorn::MutexLock lock(slot.mutex);
  slot.factory = std::move(factory);
}

std::unique_ptr<Logger> MakeChannel(const std::string& channel) {
  ChannelFactorySlot& slot = FactorySlot();
  Sorn::MutexLock lock(slot.mutex);
  // Runs under the lock, which serialises factory calls.
  return slot.factory ? slot.factory(channel) : nullptr;
}

}  // namespace Sorn::Log
