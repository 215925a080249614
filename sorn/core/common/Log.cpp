#include "sorn/core/common/Log.h"

#include <mutex>

namespace Sorn::Log {

namespace {

std::mutex& FactoryMutex() {
  static std::mutex mutex;
  return mutex;
}

ChannelFactory& Factory() {
  static ChannelFactory factory;
  return factory;
}

}  // namespace

void SetChannelFactory(ChannelFactory factory) {
  std::lock_guard lock(FactoryMutex());
  Factory() = std::move(factory);
}

std::unique_ptr<Logger> MakeChannel(const std::string& channel) {
  std::lock_guard lock(FactoryMutex());
  return Factory() ? Factory()(channel) : nullptr;
}

}  // namespace Sorn::Log
