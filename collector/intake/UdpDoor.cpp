/*
 * Owns the UDP server and the thread that runs its loop. Open builds the server, which binds its
 * sockets, and ends the process if the buffer pool is too small for them. Start runs the loop on a
 * thread of its own, and Stop ends it and waits. Open must come first, since Start and Stop use
 * the server unchecked; the getters also work before it.
 */
#include "collector/intake/UdpDoor.h"

#include "collector/intake/IntakeMetrics.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"

// With 3 receivers a size of 4 passes and a size of 3 returns the message.
std::string BufferPoolTooSmall(std::uint16_t size, std::size_t receivers) {
  if (size >= receivers + 1) return {};
  return "Config key /bufferPool/size is too small: " + std::to_string(size) + " buffers for " +
         std::to_string(receivers) + " receivers, at least " + std::to_string(receivers + 1) +
         " are needed.";
}

void RaiseIntakeThread(int nice) {
  // Shared by all calling threads and by both outcomes: the atomic exchange lets only the first
  // one log.
  static std::atomic<bool> told{false};
  if (SetCallingThreadNice(nice)) {
    if (!told.exchange(true)) {
      PYLO_LOG(GetDefaultLogger(), kInfo)
          << "Receiving, capturing, decoding and counting threads run at nice " << nice << ".";
    }
    return;
  }
  // Saved at once, since logging may overwrite errno.
  const int err = errno;
  if (!told.exchange(true)) {
    PYLO_LOG(GetDefaultLogger(), kWarning)
        << "Receiving, capturing, decoding and counting threads run at the process's priority: "
        << "nice " << nice << " was refused (" << std::strerror(err)
        << "). On a busy host datagrams may then be lost; see \"/intake/nice\" in "
           "docs/configuration.md.";
  }
}

UdpDoor::UdpDoor(const IntakeSettings& settings, std::shared_ptr<BufferPool> pool,
                 UdpServer::FormatBatchHandler handler)
    : settings_(settings), pool_(std::move(pool)), handler_(std::move(handler)) {}

void UdpDoor::Open() {
  std::vector<UdpServer::Intake> intakes{
      {kAgentPort, Scap::Format::kJaegerAgent, settings_.address}};
  if (settings_.binaryPort != 0) {
    intakes.push_back(
        {settings_.binaryPort, Scap::Format::kJaegerAgentBinary, settings_.binaryAddress});
  }
  // The handler is moved out, so Open can run only once. The pool check has to follow, as the
  // receiver count comes from the server.
  server_ = std::make_unique<UdpServer>(intakes, pool_, std::move(handler_));
  // The bound keeps the floor it always had (room for a datagram of the
  // largest size per socket and one more), so that a configuration refused
  // before is refused still.
  if (const std::string small =
          BufferPoolTooSmall(settings_.bufferPoolSize, server_->GetReceiverCount());
      !small.empty()) {
    PYLO_LOG(GetDefaultLogger(), kError) << small;
    std::terminate();
  }
}

void UdpDoor::Start() {
  end_ = StartLoopThread("pylo-udp", [this, nice = settings_.nice] {
    RaiseIntakeThread(nice);
    server_->Run();
  });
}

void UdpDoor::Stop() {
  server_->Stop();
  // The server's Stop only asks the loop to end; after this wait no drain can still be calling the
  // handler.
  end_.Wait();
}

Door::States UdpDoor::GetStates() const { return server_ ? server_->GetDoors() : States{}; }

PlacedSources UdpDoor::GetSources() const {
  // Before Open: no socket, and drains that never ran.
  if (!server_) {
    return {
        {ScrapePlace::kReceive, MakeUdpSocketMetrics({})},
        {ScrapePlace::kDrain, MakeUdpDrainMetrics(std::make_shared<UdpServer::DrainCounters>())}};
  }
  return {{ScrapePlace::kReceive, MakeUdpSocketMetrics(server_->GetSocketCounters())},
          {ScrapePlace::kDrain, MakeUdpDrainMetrics(server_->GetDrainCounters())}};
}
