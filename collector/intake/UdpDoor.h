#pragma once

// The UDP intake as a door: Jaeger agent datagrams on every loopback
// address, the compact protocol on 6831 and the binary one on its own port
// (none with 0), each socket's state on /health. Every drain goes to the
// handler on the door's thread ("pylo-udp", at the intake's nice value).

#include <cstddef>
#include <memory>
#include <string>

#include "collector/intake/BufferPool.h"
#include "collector/intake/IntakeSettings.h"
#include "collector/intake/UdpServer.h"
#include "collector/runtime/Door.h"
#include "collector/runtime/LoopThread.h"

// The fault of a pool smaller than the receiving sockets plus one (room
// for a datagram of the largest size on each, and one more); empty when it
// is large enough.
std::string BufferPoolTooSmall(std::uint16_t size, std::size_t receivers);

// Called first by each thread every datagram passes (receiving, capturing,
// decoding, counting). A refusal (no CAP_SYS_NICE nor a RLIMIT_NICE that
// allows it) leaves the thread at the process's priority with one warning
// for all of them; the first success is logged once.
void RaiseIntakeThread(int nice);

class UdpDoor final : public Door {
 public:
  UdpDoor(const IntakeSettings& settings, std::shared_ptr<BufferPool> pool,
          UdpServer::FormatBatchHandler handler);

  // Binds every socket; a socket that cannot be bound is down on /health.
  // A pool too small for the sockets bound is fatal ("/bufferPool/size").
  void Open() override;
  void Start() override;
  // After it no datagram reaches the handler.
  void Stop() override;
  States GetStates() const override;
  // The sockets' counters and the drains'.
  PlacedSources GetSources() const override;

  // Whether a socket is bound (false before Open): /health's "udp".
  bool AnySocketBound() const { return server_ && !server_->GetSocketCounters().empty(); }

 private:
  IntakeSettings settings_;
  std::shared_ptr<BufferPool> pool_;
  UdpServer::FormatBatchHandler handler_;
  std::unique_ptr<UdpServer> server_;
  LoopEnd end_;
};
