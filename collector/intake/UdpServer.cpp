#include "collector/intake/UdpServer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <sstream>
#include <string>

#include <linux/sock_diag.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>

#include "collector/intake/IntakeSettings.h"
#include "sorn/core/common/Mutex.h"

namespace {

using boost::asio::ip::udp;

std::string ToText(const udp::endpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;  // a.b.c.d:port, [v6]:port
  return out.str();
}

std::chrono::nanoseconds UdpThreadCpuTime() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

static_assert(UdpServer::kReceiveBatch <= static_cast<int>(BufferPool::kMaxBatch));

// The UDP thread is the only writer: no read-modify-write needed.
void AddOnUdpThread(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

}  // namespace

// One bound socket. UDP thread only, once constructed.
class UdpServer::Receiver {
 public:
  Receiver(boost::asio::io_context& io, const udp::endpoint& endpoint, Scap::Format format,
           UdpServer& server)
      : format_(format),
        server_(server),
        pool_(*server.pool_),
        socket_(io),
        local_(endpoint),
        logger_(server.logger_),
        counters_(std::make_shared<SocketCounters>()) {
    batch_.reserve(kMaxDrain);
  }

  std::shared_ptr<const SocketCounters> GetCounters() const { return counters_; }

  udp::endpoint GetLocalEndpoint() const {
    boost::system::error_code ec;
    const auto bound = socket_.local_endpoint(ec);
    return ec ? local_ : bound;
  }

  Scap::Format GetFormat() const { return format_; }

  const std::string& GetEndpointText() const { return counters_->endpoint; }

  // After a failed SetUp: why, and whether the host lacks the address or its family.
  const std::string& GetFailure() const { return failure_; }
  bool FamilyMissing() const { return familyMissing_; }

  bool SetUp() {
    boost::system::error_code ec;
    if (socket_.open(local_.protocol(), ec)) {
      return Fail("Cannot open socket: " + ToText(local_), ec);
    }
    if (socket_.set_option(boost::asio::socket_base::reuse_address(true), ec)) {
      return Fail("Cannot set reuse_address option to socket: " + ToText(local_), ec);
    }
    if (local_.address().is_v6() && socket_.set_option(boost::asio::ip::v6_only(true), ec)) {
      return Fail("Cannot set v6_only option to socket: " + ToText(local_), ec);
    }
    // SO_RCVBUFFORCE passes the system's limit and needs CAP_NET_ADMIN; without
    // it, SO_RCVBUF gives as much of the size as the limit allows.
    const int size = kReceiveBufferSize;
    if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) !=
            0 &&
        socket_.set_option(boost::asio::socket_base::receive_buffer_size(size), ec)) {
      return Fail("Cannot set max receive UDP packet size to " + std::to_string(size), ec);
    }
    if (socket_.non_blocking(true, ec)) {
      return Fail("Cannot make socket non-blocking: " + ToText(local_), ec);
    }
    if (socket_.bind(local_, ec)) {
      return Fail("Cannot bind socket to: " + ToText(local_), ec);
    }
    // Without the kernel's count the socket still works; its drops are
    // just not counted.
    if (!ReadKernelDrops(lastDrops_)) {
      PYLO_LOG(logger_, kWarning) << "Cannot count the receive queue's drops on " << ToText(local_)
                                  << ": " << std::strerror(errno);
    }
    counters_->endpoint = ToText(GetLocalEndpoint());
    StartReceive();
    // The compact sockets' line stays as it always was.
    PYLO_LOG(logger_, kInfo) << "Listening on: " << ToText(GetLocalEndpoint())
                             << (format_ == Scap::Format::kJaegerAgentBinary
                                     ? " (Thrift binary protocol)"
                                     : "");
    boost::asio::socket_base::receive_buffer_size granted;
    if (!socket_.get_option(granted, ec)) {
      PYLO_LOG(logger_, kInfo) << "Receive buffer size: " << granted.value() << " bytes";
      // Without CAP_NET_ADMIN the size is capped by net.core.rmem_max, and a
      // thread held up for a moment then loses datagrams sooner. The kernel
      // reports up to twice the size it took (its bookkeeping share), but
      // not on every path: only a figure below the size asked for is short.
      if (granted.value() < size) {
        PYLO_LOG(logger_, kWarning)
            << "The kernel gave " << ToText(GetLocalEndpoint()) << " a receive buffer of "
            << granted.value() << " bytes, not the " << size
            << " asked for: set net.core.rmem_max to at least " << size
            << " (sysctl), or run with CAP_NET_ADMIN";
      }
    }
    return true;
  }

 private:
  bool Fail(const std::string& what, const boost::system::error_code& ec) {
    PYLO_LOG(logger_, kError) << what << ": " << ec.message();
    failure_ = what + ": " + ec.message();
    // A loopback address the host does not have (IPv6 switched off) is
    // nothing to offer, not a door that failed.
    familyMissing_ = ec == boost::asio::error::address_family_not_supported ||
                     ec == boost::system::errc::address_not_available;
    return false;
  }

  void StartReceive() {
    socket_.async_wait(udp::socket::wait_read,
                       [this](const boost::system::error_code& ec) { OnReadable(ec); });
  }

  void OnReadable(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) {
      return;  // the socket is closing
    }
    if (ec) {
      Failed(ec);
    }
    const auto start = std::chrono::steady_clock::now();
    const auto startCpu = UdpThreadCpuTime();
    if (server_.lateWake_) {
      // What the late pause let gather says whether lateness costs at this
      // rate: a quarter of the buffer is a late wake or two from its end.
      if (QueueOverQuarter()) {
        server_.pauselessUntil_ = *server_.lateWake_ + kPauselessAfterLate;
      }
      server_.lateWake_.reset();
    }
    int received = 0;
    std::uint64_t bytesReceived = 0;
    while (received < kMaxDrain) {
      boost::system::error_code receiveError;
      const int got = ReceiveMany(std::min(kReceiveBatch, kMaxDrain - received), receiveError);
      if (receiveError == boost::asio::error::would_block ||
          receiveError == boost::asio::error::try_again) {
        break;
      }
      if (receiveError) {
        Failed(receiveError);
        break;
      }
      for (int i = 0; i < got; ++i) {
        const std::size_t bytes = messages_[i].msg_len;
        bytesReceived += bytes;
        if (messages_[i].msg_hdr.msg_flags & MSG_TRUNC) {
          Failed(boost::asio::error::message_size);
          continue;
        }
        if (received_[i]) {
          batch_.push_back({std::move(received_[i]), static_cast<std::uint16_t>(bytes)});
        }
        // Without room in the pool the datagram is lost; the pool counted it.
      }
      received += got;
    }
    if (received > 0) {
      auto& c = *counters_;
      AddOnUdpThread(c.datagrams, received);
      AddOnUdpThread(c.bytes, bytesReceived);
      std::uint32_t drops = 0;
      if (ReadKernelDrops(drops)) {
        // A 32-bit count that wraps: taken as the rise since the last one.
        kernelDrops_ += static_cast<std::uint32_t>(drops - lastDrops_);
        lastDrops_ = drops;
        c.kernelDrops.store(kernelDrops_, std::memory_order_relaxed);
      }
    }
    if (!batch_.empty()) {
      server_.batchHandler_(format_, batch_);
      batch_.clear();
    }
    server_.Drained(*this, received, std::chrono::steady_clock::now() - start,
                    UdpThreadCpuTime() - startCpu);
    if (received < kMaxDrain) {
      server_.Pause();  // the socket is empty: let the next datagrams gather
    }
    StartReceive();
  }

  // Up to `count` datagrams straight into the pool (received_[i], empty
  // for one the pool had no room for), with the socket's drop count;
  // returns how many came (0 with ec set when none). The pool may lend
  // fewer places than asked; the drain then simply goes on.
  int ReceiveMany(int count, boost::system::error_code& ec) {
    int error = 0;
    const auto fill = [&](std::span<const BufferPool::Place> places,
                          std::span<std::size_t> lengths) -> std::size_t {
      for (std::size_t i = 0; i < places.size(); ++i) {
        iovecs_[i] = places[i].parts;
        msghdr& message = messages_[i].msg_hdr;
        message = msghdr{};
        message.msg_iov = iovecs_[i].data();
        message.msg_iovlen = places[i].parts[1].iov_len > 0 ? 2 : 1;
      }
      int n = 0;
      do {
        n = ::recvmmsg(socket_.native_handle(), messages_.data(),
                       static_cast<unsigned>(places.size()), 0, nullptr);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        error = errno;
        return 0;
      }
      for (int i = 0; i < n; ++i) {
        const bool truncated = (messages_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        lengths[i] = truncated ? BufferPool::kSkip : messages_[i].msg_len;
      }
      return static_cast<std::size_t>(n);
    };
    const auto n = static_cast<int>(
        pool_.ReceiveBatch(static_cast<std::size_t>(count), fill, std::span(received_)));
    if (error != 0) {
      ec.assign(error, boost::asio::error::get_system_category());
      return 0;
    }
    return n;
  }

  // Whether the socket's queue holds more than a quarter of its buffer, as
  // the kernel counts both (each datagram with its bookkeeping).
  bool QueueOverQuarter() {
    std::array<std::uint32_t, SK_MEMINFO_VARS> meminfo{};
    socklen_t length = sizeof meminfo;
    if (::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_MEMINFO, meminfo.data(), &length) !=
            0 ||
        length <= SK_MEMINFO_RCVBUF * sizeof(std::uint32_t)) {
      return true;  // unknown: as if it did
    }
    return std::uint64_t{meminfo[SK_MEMINFO_RMEM_ALLOC]} * 4 > meminfo[SK_MEMINFO_RCVBUF];
  }

  // The socket's drops so far, read once a drain: the kernel's count
  // (SO_MEMINFO), where asking for it with every datagram (SO_RXQ_OVFL)
  // cost the receiving thread a control message each, at the rates that
  // leave it the least time.
  bool ReadKernelDrops(std::uint32_t& drops) {
    std::array<std::uint32_t, SK_MEMINFO_VARS> meminfo{};
    socklen_t length = sizeof meminfo;
    if (::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_MEMINFO, meminfo.data(), &length) !=
            0 ||
        length <= SK_MEMINFO_DROPS * sizeof(std::uint32_t)) {
      return false;
    }
    drops = meminfo[SK_MEMINFO_DROPS];
    return true;
  }

  // Only an oversized datagram is survivable; it was counted nowhere and
  // the socket goes on.
  void Failed(const boost::system::error_code& ec) {
    PYLO_LOG(logger_, kError) << "Receive error: " << ec.message();
    if (ec != boost::asio::error::message_size) {
      std::terminate();
    }
  }

  const Scap::Format format_;
  UdpServer& server_;
  BufferPool& pool_;
  std::vector<ReceivedDatagram> batch_;  // the drain in progress
  udp::socket socket_;
  udp::endpoint local_;
  Logger& logger_;
  std::shared_ptr<SocketCounters> counters_;
  std::string failure_;
  bool familyMissing_ = false;
  std::uint32_t lastDrops_ = 0;
  std::uint64_t kernelDrops_ = 0;
  // One recvmmsg call's messages, each received into the pool.
  std::array<mmsghdr, kReceiveBatch> messages_{};
  std::array<std::array<iovec, 2>, kReceiveBatch> iovecs_{};
  std::array<BufferPool::MutableBuffer, kReceiveBatch> received_{};
};

std::vector<std::shared_ptr<const UdpServer::SocketCounters>> UdpServer::GetSocketCounters() const {
  std::vector<std::shared_ptr<const SocketCounters>> counters;
  for (const auto& receiver : receivers_) {
    counters.push_back(receiver->GetCounters());
  }
  return counters;
}

UdpServer::UdpServer(std::uint16_t port, std::shared_ptr<BufferPool> pool,
                     DatagramHandler datagramHandler)
    : UdpServer(port, std::move(pool),
                [handler = std::move(datagramHandler)](std::vector<ReceivedDatagram>& datagrams) {
                  for (auto& datagram : datagrams) {
                    handler(std::move(datagram.buffer), datagram.length);
                  }
                }) {}

UdpServer::UdpServer(std::uint16_t port, std::shared_ptr<BufferPool> pool,
                     BatchHandler batchHandler, std::chrono::microseconds receivePause,
                     PauseWait pauseWait)
    : UdpServer(
          {Intake{port, Scap::Format::kJaegerAgent}}, std::move(pool),
          [handler = std::move(batchHandler)](
              Scap::Format, std::vector<ReceivedDatagram>& datagrams) { handler(datagrams); },
          receivePause, std::move(pauseWait)) {}

UdpServer::UdpServer(const std::vector<Intake>& intakes, std::shared_ptr<BufferPool> pool,
                     FormatBatchHandler batchHandler, std::chrono::microseconds receivePause,
                     PauseWait pauseWait)
    : pool_(std::move(pool)),
      batchHandler_(std::move(batchHandler)),
      receivePause_(receivePause),
      pauseWait_(std::move(pauseWait)) {
  for (const Intake& intake : intakes) {
    Listen(intake);
  }
  if (receivers_.empty()) {
    if (doors_.empty()) {
      // Nothing was even tried: the name gave no address at all (a host
      // without /etc/hosts, or one that names localhost nowhere).
      std::string why;
      for (const auto& text : unresolved_) why += (why.empty() ? "" : "; ") + text;
      PYLO_LOG(logger_, kError)
          << "The host name \"localhost\" resolves to no address (" << why
          << "): the UDP intake listens on the addresses it names, so it has none; "
             "/etc/hosts should name 127.0.0.1 and ::1 localhost.";
    }
    PYLO_LOG(logger_, kError) << "Cannot receive datagrams: No receivers";
    std::terminate();
  }
}

// One socket per resolved address of "localhost".
void UdpServer::Listen(const Intake& intake) {
  struct Family {
    udp protocol;
    const char* name;
  };
  std::vector<udp::endpoint> seen;
  auto open = [&](const udp::endpoint& endpoint) {
    // With both loopbacks named "localhost" in the hosts file, glibc
    // ("multi on") can return 127.0.0.1 twice; a second socket on the
    // same endpoint would hold a buffer and never receive anything.
    if (std::find(seen.begin(), seen.end(), endpoint) != seen.end()) return;
    seen.push_back(endpoint);
    auto receiver = std::make_unique<Receiver>(io_, endpoint, intake.format, *this);
    auto door = std::make_shared<Sorn::DoorState>("udp " + ToText(endpoint));
    if (receiver->SetUp()) {
      door->Set(Sorn::DoorState::Status::kUp);
      receivers_.push_back(std::move(receiver));
      if (!endpoint.address().is_loopback()) {
        PYLO_LOG(logger_, kWarning)
            << "UDP port " << endpoint.port() << " listens on " << ToText(endpoint)
            << ", beyond the loopback: anyone who can reach that address may send spans.";
      }
    } else {
      door->Set(receiver->FamilyMissing() ? Sorn::DoorState::Status::kAbsent
                                          : Sorn::DoorState::Status::kDown,
                receiver->GetFailure());
    }
    doors_.push_back(std::move(door));
  };
  // "any" and a literal address need no look-up.
  boost::system::error_code literal;
  boost::asio::ip::make_address(intake.address, literal);
  if (intake.address == "any" || !literal) {
    for (const auto& address : UdpListenAddresses(intake.address)) {
      open(udp::endpoint(address, intake.port));
    }
    return;
  }
  const std::string service = std::to_string(intake.port);
  for (const Family& family : {Family{udp::v6(), "IPv6"}, Family{udp::v4(), "IPv4"}}) {
    udp::resolver resolver(io_);
    boost::system::error_code ec;
    const auto results =
        resolver.resolve(family.protocol, intake.address, service, udp::resolver::passive, ec);
    if (ec) {
      PYLO_LOG(logger_, kWarning) << "Cannot resolve " << intake.address << " (" << family.name
                                  << "): " << ec.message();
      std::string why = std::string(family.name) + ": " + ec.message();
      if (std::find(unresolved_.begin(), unresolved_.end(), why) == unresolved_.end()) {
        unresolved_.push_back(std::move(why));
      }
      continue;
    }
    for (const auto& entry : results) open(entry.endpoint());
  }
}

UdpServer::~UdpServer() = default;

void UdpServer::Run() {
  // Timer slack is a thread's own and inherited through fork and exec: a
  // coarse one set for the whole process would make every pause as late.
  ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(kPauseTimerSlack.count()), 0, 0, 0);
  PopulateAhead(0);
  io_.run();
  receivers_.clear();
}

std::vector<udp::endpoint> UdpServer::GetLocalEndpoints() const {
  std::vector<udp::endpoint> endpoints;
  for (const auto& receiver : receivers_) {
    endpoints.push_back(receiver->GetLocalEndpoint());
  }
  return endpoints;
}

std::vector<std::shared_ptr<const Sorn::DoorState>> UdpServer::GetDoors() const {
  return {doors_.begin(), doors_.end()};
}

std::vector<Scap::Format> UdpServer::GetFormats() const {
  std::vector<Scap::Format> formats;
  for (const auto& receiver : receivers_) {
    formats.push_back(receiver->GetFormat());
  }
  return formats;
}

// The pause is a plain wait, not a timer on the loop: while the loop waits
// in epoll, every datagram that arrives wakes it (the sockets are watched
// edge-triggered), which would cost a wake-up per datagram instead of one
// per pause. Asleep here, the thread is woken by nothing but the end of the
// pause or Stop.
//
// A late wake is what loses datagrams: the socket's queue fills while the
// thread sleeps past its pause, though it has the processor to spare. After
// one that let the queue grow deep, the thread waits for the sockets alone
// for a while; at the rates where a late wake costs, each drain still finds
// several datagrams, so the wake-ups saved by the pause were few.
void UdpServer::Pause() {
  if (receivePause_.count() <= 0) {
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now < pauselessUntil_) {
    return;
  }
  const auto until = now + receivePause_;
  std::chrono::steady_clock::time_point woke;
  if (pauseWait_) {
    woke = pauseWait_(until);
  } else {
    Sorn::MutexLock lock(stopMutex_);
    while (!stopping_ && stopWake_.WaitUntil(stopMutex_, until)) {
    }
    woke = std::chrono::steady_clock::now();
  }
  // A pause made longer than the default (the tests' seconds) is late
  // only past its own length again.
  if (woke - until >= std::max<std::chrono::nanoseconds>(kLateWake, receivePause_)) {
    AddOnUdpThread(drainCounters_->latePauses, 1);
    lateWake_ = woke;
  }
}

// A timer of the loop (a timerfd, which no timer slack delays and which a
// datagram does not end): the drains go on between the stretches. Only
// quiet intervals make pages: the pauses made them before, a stretch each,
// and so spent the start of a fresh daemon's first burst on them, just
// when the socket's queue had the least room. While datagrams flow, the
// ring makes what it reaches (BufferPool::PlaceLocked).
void UdpServer::PopulateAhead(std::uint64_t drains) {
  populateTimer_.expires_after(kPopulateInterval);
  populateTimer_.async_wait([this, drains](const boost::system::error_code& ec) {
    if (ec) {
      return;
    }
    const std::uint64_t now = drainCounters_->drains.load(std::memory_order_relaxed);
    if (now == drains && !pool_->PopulateAhead()) {
      return;  // the whole ring is made
    }
    PopulateAhead(now);
  });
}

void UdpServer::Drained(const Receiver& receiver, int datagrams, std::chrono::nanoseconds took,
                        std::chrono::nanoseconds cpu) {
  auto& c = *drainCounters_;
  const auto nanoseconds = static_cast<std::uint64_t>(took.count());
  AddOnUdpThread(c.drains, 1);
  AddOnUdpThread(c.nanoseconds, nanoseconds);
  AddOnUdpThread(c.cpuNanoseconds,
                 static_cast<std::uint64_t>(std::max<std::int64_t>(cpu.count(), 0)));
  if (nanoseconds > c.longestNanoseconds.load(std::memory_order_relaxed)) {
    c.longestNanoseconds.store(nanoseconds, std::memory_order_relaxed);
  }
  if (took < kSlowDrain) {
    return;
  }
  AddOnUdpThread(c.slowDrains, 1);
  std::uint64_t suppressed = 0;
  if (!slowDrainLines_.Admit(suppressed)) {
    return;
  }
  using Micros = std::chrono::microseconds;
  PYLO_LOG(logger_, kWarning) << "Slow receive drain on " << receiver.GetEndpointText() << ": "
                              << datagrams << " datagrams in "
                              << std::chrono::duration_cast<Micros>(took).count() << " us, "
                              << std::chrono::duration_cast<Micros>(cpu).count()
                              << " us of it on the processor (" << suppressed
                              << " more slow drains since the last line)";
}

void UdpServer::Stop() {
  {
    Sorn::MutexLock lock(stopMutex_);
    stopping_ = true;
  }
  stopWake_.NotifyAll();
  io_.stop();
}
