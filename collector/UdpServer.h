#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "collector/BufferPool.h"
#include "collector/ScapFormat.h"
#include "collector/runtime/Logger.h"

// Receives the agents' datagrams on the loopback addresses (one socket per
// port and address family, each port with the format of its datagrams) on a
// thread of its own, each into a buffer lent by the
// pool, and hands every filled buffer on. When the pool is empty the datagram
// is lost and the same buffer receives the next one. Each time a socket
// becomes readable it is drained (up to kMaxDrain datagrams) without going
// back to the loop in between, and what one drain received is handed on as
// one batch. After a drain that emptied the socket the receiver pauses
// (kReceivePause) before it waits again: the datagrams of that moment gather
// in the socket's receive buffer and are taken by the next drain, so that a
// steady flow wakes the UDP thread and its consumers about once per pause
// rather than once per datagram.
//
// The constructor (main thread) binds the sockets and ends the process when
// not one could be set up; Run belongs to the UDP thread; Stop may be called
// from any thread, also before Run.
class UdpServer {
 public:
  // Returns an empty pointer when the pool is empty.
  using BufferSource = std::function<BufferPool::MutableBuffer()>;
  // Called on the UDP thread before the next receive starts: it must only
  // hand the buffer on.
  using DatagramHandler = std::function<void(BufferPool::SharedBuffer, std::uint16_t)>;
  // The same for the datagrams of one drain, in arrival order; it may move
  // the buffers out. Called only with at least one datagram.
  using BatchHandler = std::function<void(std::vector<ReceivedDatagram>& datagrams)>;
  // The same, told what the socket's datagrams are: one drain comes from
  // one socket, so all its datagrams share the format.
  using FormatBatchHandler =
      std::function<void(Scap::Format format, std::vector<ReceivedDatagram>& datagrams)>;

  // One port to listen on (on every loopback address) and what arrives there.
  struct Intake {
    std::uint16_t port = 0;
    Scap::Format format = Scap::Format::kJaegerAgent;
  };

  // The socket receive buffer asked for: tens of milliseconds of datagrams at
  // the intake's top rate, so that a thread that is scheduled late loses
  // nothing. Root gets it whole (SO_RCVBUFFORCE); others get what the system
  // allows. The size granted is logged at start.
  static constexpr int kReceiveBufferSize = 4 * 1024 * 1024;
  // Datagrams taken from one socket per wake-up before the loop looks at the
  // other sockets again.
  static constexpr int kMaxDrain = 64;
  // Held well below what the receive buffer absorbs at the top rate (about
  // a thousand 4 KB datagrams), and too short for anyone to notice in spans.
  static constexpr std::chrono::microseconds kReceivePause{1000};

  // The intakes' sockets in the order given, each IPv6 before IPv4.
  UdpServer(const std::vector<Intake>& intakes, BufferSource bufferSource,
            FormatBatchHandler batchHandler,
            std::chrono::microseconds receivePause = kReceivePause);
  // One port of Jaeger agent datagrams in the compact protocol.
  UdpServer(std::uint16_t port, BufferSource bufferSource, BatchHandler batchHandler,
            std::chrono::microseconds receivePause = kReceivePause);
  // One call per datagram, in arrival order.
  UdpServer(std::uint16_t port, BufferSource bufferSource, DatagramHandler datagramHandler);
  ~UdpServer();
  UdpServer(const UdpServer&) = delete;
  UdpServer& operator=(const UdpServer&) = delete;

  // Runs the loop until Stop, then closes the sockets and gives their
  // buffers back. Throws boost::system::system_error when the loop fails.
  void Run();
  void Stop();

  // Main thread, before Run: each receiver holds one buffer at all times.
  std::size_t GetReceiverCount() const { return receivers_.size(); }
  // Main thread, before Run: the bound addresses, in creation order.
  std::vector<boost::asio::ip::udp::endpoint> GetLocalEndpoints() const;
  // Main thread, before Run: the format of each of those sockets.
  std::vector<Scap::Format> GetFormats() const;

  // One socket's intake: written by the UDP thread alone, read by any
  // thread without a lock (they outlive the server).
  struct SocketCounters {
    std::string endpoint;  // "127.0.0.1:6831", "[::1]:6831"
    std::atomic<std::uint64_t> datagrams{0};
    std::atomic<std::uint64_t> bytes{0};
    // Datagrams the kernel dropped at this socket (its receive queue full),
    // as the last datagram received reported them (SO_RXQ_OVFL).
    std::atomic<std::uint64_t> kernelDrops{0};
  };
  // Main thread, before Run: one per socket, in creation order.
  std::vector<std::shared_ptr<const SocketCounters>> GetSocketCounters() const;

 private:
  class Receiver;

  // Main thread, constructor: the intake's sockets, appended to receivers_.
  void Listen(const Intake& intake);
  // UDP thread: waits out the receive pause, or less once Stop is called.
  void Pause();

  boost::asio::io_context io_;
  Logger logger_{"UdpServer"};
  BufferSource bufferSource_;
  FormatBatchHandler batchHandler_;
  std::chrono::microseconds receivePause_;
  std::mutex stopMutex_;
  std::condition_variable stopWake_;
  bool stopping_ = false;                             // guarded by stopMutex_
  std::vector<std::unique_ptr<Receiver>> receivers_;  // creation order; destroyed before io_
};
