#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "collector/capture/ScapFormat.h"
#include "collector/intake/BufferPool.h"
#include "collector/runtime/Logger.h"
#include "sorn/core/common/DoorState.h"
#include "sorn/core/common/LineLimiter.h"
#include "sorn/core/common/Mutex.h"
#include "sorn/metrics/Family.h"

// Receives the agents' datagrams on the loopback addresses (one socket per
// port and address family, each port with the format of its datagrams) on a
// thread of its own, each straight into the pool's free space, and hands
// every datagram on. When the pool has no room the datagram is lost (the
// pool counts it). Each time a socket
// becomes readable it is drained (up to kMaxDrain datagrams) without going
// back to the loop in between, and what one drain received is handed on as
// one batch. After a drain that emptied the socket the receiver pauses
// (kReceivePause) before it waits again: the datagrams of that moment gather
// in the socket's receive buffer and are taken by the next drain, so that a
// steady flow wakes the UDP thread and its consumers about once per pause
// rather than once per datagram. The pause is only worth it while it ends
// on time: the receive buffer holds 10-20 ms at the intake's top rates, and
// on a busy host (or with a coarse timer slack) a timed wait can wake that
// late. So the UDP thread keeps its own fine timer slack, and a pause that
// woke kLateWake or more past its end, when the next drain finds its
// socket's queue over a quarter of the buffer, turns the pauses off for
// kPauselessAfterLate: the thread then sleeps only in the kernel's wait for
// the sockets, which the next datagram ends. At a low rate a late pause
// costs nothing and the pauses stay on. Every drain is timed, on the clock and on
// the processor (DrainCounters), and one that took longer than kSlowDrain is
// logged (rate-limited): a long drain with little processor time says the
// thread was held up from outside, one with as much says its own cost.
//
// The constructor (main thread) binds the sockets and ends the process when
// not one could be set up; Run belongs to the UDP thread; Stop may be called
// from any thread, also before Run.
class UdpServer {
 public:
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
  // The pause's wait: returns by `until`, or at once after Stop, with the
  // time it woke. Empty: the server's own wait on the steady clock.
  using PauseWait = std::function<std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::time_point until)>;

  // One port to listen on and what arrives there. The address: "localhost"
  // (every loopback address), "any", a literal address or a host name, as
  // UdpListenAddresses reads it.
  struct Intake {
    std::uint16_t port = 0;
    Scap::Format format = Scap::Format::kJaegerAgent;
    std::string address = "localhost";
  };

  // The socket receive buffer asked for: tens of milliseconds of datagrams at
  // the intake's top rate, so that a thread that is scheduled late loses
  // nothing. The kernel counts a 4.5 KB datagram as about 10 KB, so this
  // holds about 3,200 of them (40 ms at 80,000 a second): on a busy host the
  // receiving thread can wait that long for a processor, where 4 MiB held
  // 10 ms. Memory only while datagrams wait. Root gets it whole
  // (SO_RCVBUFFORCE); others get what net.core.rmem_max allows. The size
  // granted is logged at start.
  static constexpr int kReceiveBufferSize = 16 * 1024 * 1024;
  // Datagrams taken from one socket per wake-up before the loop looks at the
  // other sockets again.
  static constexpr int kMaxDrain = 64;
  // Datagrams taken per system call (recvmmsg). On a virtual machine a
  // call's entry and exit cost about as much as the kernel's work for a
  // small datagram; the kernel writes each one straight into the pool.
  static constexpr int kReceiveBatch = 16;
  // Held well below what the receive buffer absorbs at the top rate (about
  // a thousand 4 KB datagrams), and too short for anyone to notice in spans.
  static constexpr std::chrono::microseconds kReceivePause{1000};
  // A pause that woke this far past its end says the host holds timed waits
  // back: at 80,000 datagrams a second the socket's queue then grows by a
  // fifth of its room before the thread looks again. A pause longer than
  // this is late only past its own length.
  static constexpr std::chrono::milliseconds kLateWake{2};
  // How long the pauses stay off after a late one that let a socket's
  // queue pass a quarter of its buffer. Long enough that a burst
  // is taken without them; short enough that a steady low flow soon gets
  // its one wake-up per pause back when the host is punctual again.
  static constexpr std::chrono::seconds kPauselessAfterLate{1};
  // From the start, the pool's ring is made a stretch
  // (BufferPool::kPopulateStep) at each of these intervals in which no
  // datagram came, until it is whole: making a page costs the receiving
  // thread 6-20 us on a virtual machine, and a fresh daemon that made its
  // pages in its first burst spent most of that burst's first 300 ms on
  // them while the socket's queue ran over. 32 MiB (the default pool) take
  // about 1.3 s of quiet, a few percent of a processor meanwhile; the start
  // does not wait for them, and a burst is not slowed by them.
  static constexpr std::chrono::milliseconds kPopulateInterval{10};
  // The UDP thread's timer slack, whatever the process inherited (a unit's
  // TimerSlackNSec=, a launcher's prctl): the kernel's default, a twentieth
  // of the pause.
  static constexpr std::chrono::nanoseconds kPauseTimerSlack{50'000};
  // A drain this long is logged: far beyond the microseconds a drain takes,
  // and a tenth of what the receive buffer holds at 60,000 4.8 KB datagrams
  // a second, so it warns well before anything is lost.
  static constexpr std::chrono::milliseconds kSlowDrain{5};

  // The intakes' sockets in the order given, each IPv6 before IPv4.
  UdpServer(const std::vector<Intake>& intakes, std::shared_ptr<BufferPool> pool,
            FormatBatchHandler batchHandler, std::chrono::microseconds receivePause = kReceivePause,
            PauseWait pauseWait = {});
  // One port of Jaeger agent datagrams in the compact protocol.
  UdpServer(std::uint16_t port, std::shared_ptr<BufferPool> pool, BatchHandler batchHandler,
            std::chrono::microseconds receivePause = kReceivePause, PauseWait pauseWait = {});
  // One call per datagram, in arrival order.
  UdpServer(std::uint16_t port, std::shared_ptr<BufferPool> pool, DatagramHandler datagramHandler);
  ~UdpServer();
  UdpServer(const UdpServer&) = delete;
  UdpServer& operator=(const UdpServer&) = delete;

  // Runs the loop until Stop, then closes the sockets and gives their
  // buffers back. Throws boost::system::system_error when the loop fails.
  void Run();
  void Stop();

  // Main thread, before Run: the number of sockets.
  std::size_t GetReceiverCount() const { return receivers_.size(); }
  // Main thread, before Run: the bound addresses, in creation order.
  std::vector<boost::asio::ip::udp::endpoint> GetLocalEndpoints() const;
  // Main thread, before Run: the format of each of those sockets.
  std::vector<Scap::Format> GetFormats() const;
  // Main thread, before Run: one per address tried ("udp 127.0.0.1:6831"),
  // up or down with the reason, in the order tried.
  std::vector<std::shared_ptr<const Sorn::DoorState>> GetDoors() const;

  // One socket's intake: written by the UDP thread alone, read by any
  // thread without a lock (they outlive the server).
  // kernelDrops: datagrams the kernel dropped at this socket (its receive
  // queue full), as the kernel counted them at the end of the last drain
  // that received any (SO_MEMINFO).
#define PYLO_UDP_SOCKET_METRICS(FAMILY, SAMPLE)                                                   \
  FAMILY("pylo_udp_received_datagrams_total", kCounter, "socket",                                 \
         "Datagrams received per UDP socket.",                                                    \
         "socket: \"127.0.0.1:6831\", \"[::1]:6831\"; the binary protocol's \"127.0.0.1:6832\", " \
         "\"[::1]:6832\"")                                                                        \
  SAMPLE(datagrams, kCount, "")                                                                   \
  FAMILY("pylo_udp_received_bytes_total", kCounter, "socket",                                     \
         "Bytes of the datagrams received per UDP socket.")                                       \
  SAMPLE(bytes, kCount, "")                                                                       \
  FAMILY("pylo_udp_receive_queue_drops_total", kCounter, "socket",                                \
         "Datagrams the kernel dropped per UDP socket because its receive queue was full, as "    \
         "of the last drain that received any.",                                                  \
         "SO_MEMINFO: the count is read after each such drain")                                   \
  SAMPLE(kernelDrops, kCount, "")
  struct SocketCounters {
    std::string endpoint;  // "127.0.0.1:6831", "[::1]:6831"
    PYLO_METRIC_MEMBERS(PYLO_UDP_SOCKET_METRICS)
  };
  // Main thread, before Run: one per socket, in creation order.
  std::vector<std::shared_ptr<const SocketCounters>> GetSocketCounters() const;

  // The drains of every socket: written by the UDP thread alone, read by
  // any thread without a lock. A drain runs from the socket's wake-up to
  // the hand-off of what it received, the hand-off included.
  // nanoseconds on the clock, cpuNanoseconds on the processor; slowDrains
  // took kSlowDrain or longer.
#define PYLO_UDP_DRAIN_METRICS(FAMILY, SAMPLE)                                                  \
  FAMILY("pylo_udp_drains_total", kCounter, "",                                                 \
         "Drains of a readable UDP socket by the receiving thread.", "up to 64 datagrams each") \
  SAMPLE(drains, kCount, "")                                                                    \
  FAMILY("pylo_udp_drain_seconds_total", kCounter, "",                                          \
         "Time the receiving thread spent in drains, hand-off included.")                       \
  SAMPLE(nanoseconds, kNanoseconds, "")                                                         \
  FAMILY("pylo_udp_drain_cpu_seconds_total", kCounter, "",                                      \
         "Processor time the receiving thread spent in drains.")                                \
  SAMPLE(cpuNanoseconds, kNanoseconds, "")                                                      \
  FAMILY("pylo_udp_slow_drains_total", kCounter, "", "Drains that took 5 ms or longer.")        \
  SAMPLE(slowDrains, kCount, "")                                                                \
  FAMILY("pylo_udp_late_pauses_total", kCounter, "",                                            \
         "Receive pauses that woke 2 ms or more past their end.",                               \
         "when the next drain finds its socket's queue over a quarter of the buffer, the "      \
         "pauses are off for a second")                                                         \
  SAMPLE(latePauses, kCount, "")                                                                \
  FAMILY("pylo_udp_drain_longest_seconds", kGauge, "", "The longest drain since start.")        \
  SAMPLE(longestNanoseconds, kNanoseconds, "")
  struct DrainCounters {
    PYLO_METRIC_MEMBERS(PYLO_UDP_DRAIN_METRICS)
  };
  std::shared_ptr<const DrainCounters> GetDrainCounters() const { return drainCounters_; }

 private:
  class Receiver;

  // Main thread, constructor: the intake's sockets, appended to receivers_.
  void Listen(const Intake& intake);
  // UDP thread: waits out the receive pause, or less once Stop is called;
  // not at all while the pauses are off after a late one.
  void Pause();
  // UDP thread: makes the ring's next stretch after each kPopulateInterval
  // without a drain (`drains` as of the last look), until it is whole.
  void PopulateAhead(std::uint64_t drains);
  // UDP thread: counts one drain of `receiver` and logs it when slow.
  void Drained(const Receiver& receiver, int datagrams, std::chrono::nanoseconds took,
               std::chrono::nanoseconds cpu);

  boost::asio::io_context io_;
  boost::asio::steady_timer populateTimer_{io_};
  Logger logger_{"UdpServer"};
  std::shared_ptr<BufferPool> pool_;
  FormatBatchHandler batchHandler_;
  std::chrono::microseconds receivePause_;
  PauseWait pauseWait_;
  // UDP thread: no pause before this (a late pause's wake plus kPauselessAfterLate).
  std::chrono::steady_clock::time_point pauselessUntil_{};
  // UDP thread: when the last pause woke, if late; the next drain weighs its
  // socket's queue against it.
  std::optional<std::chrono::steady_clock::time_point> lateWake_;
  Sorn::Mutex stopMutex_;
  Sorn::CondVar stopWake_;
  bool stopping_ GUARDED_BY(stopMutex_) = false;
  std::shared_ptr<DrainCounters> drainCounters_ = std::make_shared<DrainCounters>();
  // A machine that stalls stalls every drain: one line per 10 seconds.
  Sorn::Log::LineLimiter slowDrainLines_{1, std::chrono::seconds(10)};
  std::vector<std::unique_ptr<Receiver>> receivers_;     // creation order; destroyed before io_
  std::vector<std::shared_ptr<Sorn::DoorState>> doors_;  // every address tried
  std::vector<std::string> unresolved_;  // "IPv6: <why>" per family localhost gave nothing for
};
