#include "collector/intake/UdpServer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/prctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/ip/udp.hpp>

#include "collector/runtime/Service.h"
#include "tests/support/LogCapture.h"

namespace {

using boost::asio::ip::udp;
using namespace std::chrono_literals;

// Datagrams handed on by the server; the test decides how long buffers are held.
class Delivered {
 public:
  void Add(BufferPool::SharedBuffer buffer, std::uint16_t length) {
    std::lock_guard lock(mutex_);
    items_.push_back({std::string(buffer->data(), length), std::move(buffer)});
    changed_.notify_all();
  }
  bool WaitCount(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return items_.size() >= n; });
  }
  std::vector<std::string> Payloads() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& item : items_) {
      out.push_back(item.payload);
    }
    return out;
  }
  void ReleaseBuffers() {
    std::lock_guard lock(mutex_);
    for (auto& item : items_) {
      item.buffer.reset();
    }
  }

 private:
  struct Item {
    std::string payload;
    BufferPool::SharedBuffer buffer;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Item> items_;
};

// Whether the pool's whole ring has been made, within 20 s.
bool WaitRingMade(const BufferPool& pool) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (pool.GetPopulatedBytes() < pool.GetCapacityBytes()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);  // polls a condition; nothing waits on the time
  }
  return true;
}

// A server on ephemeral ports of the loopback addresses, run on its own thread.
class UdpServerTest : public ::testing::Test {
 protected:
  // beforeRun: called once the sockets are bound, before the server runs.
  void Start(std::uint16_t poolSize, const std::function<void()>& beforeRun = {}) {
    InitProcessObjects();
    pool_ = std::make_shared<BufferPool>(poolSize);
    server_ = std::make_unique<UdpServer>(
        0, pool_,
        [this](BufferPool::SharedBuffer b, std::uint16_t n) { delivered_.Add(std::move(b), n); });
    endpoints_ = server_->GetLocalEndpoints();
    ASSERT_FALSE(endpoints_.empty());
    if (beforeRun) beforeRun();
    thread_ = std::thread([this] { server_->Run(); });
  }
  void TearDown() override {
    if (server_) {
      server_->Stop();
      thread_.join();
    }
  }
  void Send(const std::string& payload, std::size_t endpoint = 0) {
    udp::socket socket(io_, endpoints_[endpoint].protocol());
    socket.send_to(boost::asio::buffer(payload), endpoints_[endpoint]);
  }
  bool WaitDropped(std::uint64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pool_->GetStats().dropped < n) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::yield();
    }
    return true;
  }

  boost::asio::io_context io_;
  std::shared_ptr<BufferPool> pool_;
  std::unique_ptr<UdpServer> server_;
  std::vector<udp::endpoint> endpoints_;
  Delivered delivered_;
  std::thread thread_;
};

TEST_F(UdpServerTest, DeliversEveryDatagramWithItsLength) {
  LogCapture log;
  Start(8);
  const std::vector<std::string> payloads = {"first", "", std::string(60000, 'z'),
                                             std::string("\0\1\2", 3)};
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    Send(payloads[i]);
    ASSERT_TRUE(delivered_.WaitCount(i + 1)) << payloads[i].size();
  }
  EXPECT_EQ(delivered_.Payloads(), payloads);
  for (std::size_t i = 1; i < endpoints_.size(); ++i) {
    Send("other family", i);
    ASSERT_TRUE(delivered_.WaitCount(payloads.size() + i));
  }
  // Each socket counts its own datagrams and bytes before handing them on.
  const auto counters = server_->GetSocketCounters();
  ASSERT_EQ(counters.size(), endpoints_.size());
  EXPECT_EQ(counters[0]->datagrams.load(), payloads.size());
  EXPECT_EQ(counters[0]->bytes.load(), 60008u);
  EXPECT_EQ(counters[0]->kernelDrops.load(), 0u);
  for (std::size_t i = 1; i < counters.size(); ++i) {
    EXPECT_EQ(counters[i]->datagrams.load(), 1u);
    EXPECT_EQ(counters[i]->bytes.load(), 12u);
  }
  std::ostringstream first;
  first << endpoints_[0];
  EXPECT_EQ(counters[0]->endpoint, first.str());
  // Each socket says where it listens and the receive buffer it was granted;
  // root is granted the whole size asked for (the kernel reports it doubled).
  std::size_t sizes = 0;
  for (const auto& line : log.Lines("UdpServer")) {
    if (line.severity != kInfo || line.message.rfind("Listening on: ", 0) == 0) {
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line.message, m, std::regex("Receive buffer size: (\\d+) bytes")))
        << line.message;
    ++sizes;
    if (::geteuid() == 0) {
      EXPECT_GE(std::stoll(m[1]), UdpServer::kReceiveBufferSize) << line.message;
    }
  }
  EXPECT_EQ(sizes, endpoints_.size());
}

// Datagrams sent before the server runs overflow the socket's queue: what
// the kernel dropped is counted, exactly, once a drain has received the rest.
TEST_F(UdpServerTest, CountsTheKernelsDropsOnceADrainReceived) {
  // More than the buffer holds even granted whole (the kernel counts each
  // datagram as at least its bytes, and grants twice the size asked for).
  constexpr std::uint64_t kSent = 2 * UdpServer::kReceiveBufferSize / 60000 + 100;
  const std::string payload(60000, 'q');
  Start(512, [&] {
    for (std::uint64_t i = 0; i < kSent; ++i) Send(payload);
  });
  const auto counters = server_->GetSocketCounters();
  const auto accounted = [&] {
    return counters[0]->datagrams.load() + counters[0]->kernelDrops.load() == kSent;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!accounted() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(accounted()) << counters[0]->datagrams.load() << " received, "
                           << counters[0]->kernelDrops.load() << " dropped";
  EXPECT_GT(counters[0]->kernelDrops.load(), 0u);
}

TEST_F(UdpServerTest, DropsWhileThePoolHasNoRoomAndRecoversAfterwards) {
  // Room for one datagram of the largest size: once a small one is held,
  // the next finds too little.
  Start(1);
  Send("kept");
  ASSERT_TRUE(delivered_.WaitCount(1));
  EXPECT_EQ(pool_->GetStats().available, 0u);
  Send("lost");
  ASSERT_TRUE(WaitDropped(1));
  delivered_.ReleaseBuffers();
  Send("after");
  ASSERT_TRUE(delivered_.WaitCount(2));
  EXPECT_EQ(delivered_.Payloads(), (std::vector<std::string>{"kept", "after"}));
  const auto s = pool_->GetStats();
  EXPECT_EQ(s.dropped, 1u);
  EXPECT_EQ(s.processed, 1u);
}

// The receivers hold no space between datagrams: an idle socket never
// keeps the pool's ring from moving on.
TEST_F(UdpServerTest, ReceiversHoldNoSpaceBetweenDatagrams) {
  Start(4);
  EXPECT_EQ(pool_->GetStats().available, 4u);
  Send("one");
  ASSERT_TRUE(delivered_.WaitCount(1));
  delivered_.ReleaseBuffers();
  server_->Stop();
  thread_.join();
  server_.reset();
  const auto s = pool_->GetStats();
  EXPECT_EQ(s.available, 4u);
  EXPECT_EQ(s.processed, 1u);
  EXPECT_EQ(pool_->GetDatagramsInUse(), 0u);
}

// A fresh server makes its whole ring before any datagram comes, so that a
// first burst spends nothing on the pages; the pool's page count is the
// capacity, never more.
TEST_F(UdpServerTest, AnIdleServerMakesTheWholeRingBeforeTheFirstBurst) {
  Start(64);
  ASSERT_TRUE(WaitRingMade(*pool_));
  EXPECT_EQ(pool_->GetPopulatedBytes(), pool_->GetCapacityBytes());
  EXPECT_EQ(pool_->GetStats().processed, 0u);
  EXPECT_TRUE(delivered_.Payloads().empty());
}

// A drain held up (here by the hand-off) is timed on the clock and on the
// processor, counted, and logged once per interval however often it happens.
TEST(UdpServerDrains, ASlowDrainIsTimedCountedAndLoggedRateLimited) {
  InitProcessObjects();
  LogCapture log;
  auto pool = std::make_shared<BufferPool>(8);
  std::atomic<int> handed{0};
  UdpServer server(0, pool, [&](BufferPool::SharedBuffer buffer, std::uint16_t length) {
    if (std::string(buffer->data(), length) == "slow") {
      // The fault under test: the receiving thread is held up, not busy.
      std::this_thread::sleep_for(UdpServer::kSlowDrain + 2ms);
    }
    ++handed;
  });
  std::thread thread([&] { server.Run(); });
  boost::asio::io_context io;
  const auto endpoint = server.GetLocalEndpoints().at(0);
  udp::socket socket(io, endpoint.protocol());
  const auto waitHanded = [&](int n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (handed.load() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    return handed.load() >= n;
  };
  int sent = 0;
  for (const char* payload : {"fast", "slow", "slow"}) {
    socket.send_to(boost::asio::buffer(std::string(payload)), endpoint);
    ASSERT_TRUE(waitHanded(++sent));
  }
  server.Stop();
  thread.join();

  const auto& d = *server.GetDrainCounters();
  EXPECT_GE(d.drains.load(), 3u);
  EXPECT_GE(d.slowDrains.load(), 2u);
  EXPECT_GE(d.longestNanoseconds.load(),
            static_cast<std::uint64_t>(std::chrono::nanoseconds(UdpServer::kSlowDrain).count()));
  EXPECT_LT(d.cpuNanoseconds.load(), d.nanoseconds.load());  // asleep, not busy
  std::vector<std::string> slow;
  for (const auto& line : log.Lines("UdpServer")) {
    if (line.message.rfind("Slow receive drain", 0) == 0) {
      EXPECT_EQ(line.severity, kWarning);
      slow.push_back(line.message);
    }
  }
  ASSERT_EQ(slow.size(), 1u);
  std::ostringstream where;
  where << endpoint;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      slow[0], m,
      std::regex("Slow receive drain on (.+): 1 datagrams in (\\d+) us, (\\d+) us of it on the "
                 "processor \\(0 more slow drains since the last line\\)")))
      << slow[0];
  EXPECT_EQ(m[1], where.str());
  EXPECT_GE(std::stoll(m[2]), 5000);
  EXPECT_LT(std::stoll(m[3]), std::stoll(m[2]));
}

// A server with the batch handler and the given pause, run on its own
// thread; every batch is kept as it came, with its buffers. The thread
// starts with timerSlack (nanoseconds) when given, as a process launched
// with one would.
class BatchingServer {
 public:
  BatchingServer(std::uint16_t poolSize, std::chrono::microseconds pause,
                 UdpServer::PauseWait pauseWait = {}, unsigned long timerSlack = 0)
      : pool_(std::make_shared<BufferPool>(poolSize)),
        server_(
            0, pool_,
            [this](std::vector<ReceivedDatagram>& datagrams) {
              udpThread_ = ::syscall(SYS_gettid);
              std::lock_guard lock(mutex_);
              count_ += datagrams.size();
              batches_.push_back(std::move(datagrams));
              changed_.notify_all();
            },
            pause, std::move(pauseWait)),
        endpoints_(server_.GetLocalEndpoints()),
        socket_(io_, endpoints_.front().protocol()),
        thread_([this, timerSlack] {
          if (timerSlack > 0) ::prctl(PR_SET_TIMERSLACK, timerSlack, 0, 0, 0);
          server_.Run();
        }) {}
  ~BatchingServer() { Stop(); }

  void Send(const std::string& payload) {
    socket_.send_to(boost::asio::buffer(payload), endpoints_.front());
  }
  bool WaitCount(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return count_ >= n; });
  }
  std::size_t BatchCount() {
    std::lock_guard lock(mutex_);
    return batches_.size();
  }
  // The UDP thread, once a batch came.
  long UdpThread() const { return udpThread_; }
  void Stop() {
    if (thread_.joinable()) {
      server_.Stop();
      thread_.join();
    }
  }
  // After Stop.
  std::vector<std::vector<ReceivedDatagram>>& Batches() { return batches_; }
  BufferPool& Pool() { return *pool_; }
  const UdpServer::DrainCounters& Drains() const { return *server_.GetDrainCounters(); }

 private:
  std::shared_ptr<BufferPool> pool_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<ReceivedDatagram>> batches_;  // mutex_
  std::size_t count_ = 0;                               // mutex_
  std::atomic<long> udpThread_{0};
  UdpServer server_;
  std::vector<udp::endpoint> endpoints_;
  boost::asio::io_context io_;
  udp::socket socket_;
  std::thread thread_;
};

// A long pause after each drain: every batch is kept as it came.
TEST(UdpServerBatches, ADrainIsHandedOnAsOneBatchAfterThePause) {
  InitProcessObjects();
  constexpr std::uint16_t kPoolSize = 256;
  BatchingServer server(kPoolSize, std::chrono::seconds(2));
  server.Send("0");
  ASSERT_TRUE(server.WaitCount(1));
  // The receiver now pauses: what comes meanwhile waits in the socket and is
  // taken in drains of at most kMaxDrain.
  constexpr int kBurst = UdpServer::kMaxDrain + 36;
  for (int i = 1; i <= kBurst; ++i) {
    server.Send(std::to_string(i));
  }
  ASSERT_TRUE(server.WaitCount(1 + kBurst));
  // Paused again: datagrams that trickle in meanwhile make one batch, not
  // one wake-up each.
  constexpr int kTrickle = 10;
  for (int i = kBurst + 1; i <= kBurst + kTrickle; ++i) {
    server.Send(std::to_string(i));
    std::this_thread::sleep_for(10ms);  // paces the sender only
  }
  ASSERT_TRUE(server.WaitCount(1 + kBurst + kTrickle));
  server.Stop();

  std::vector<std::size_t> sizes;
  std::vector<std::string> payloads;
  for (const auto& batch : server.Batches()) {
    sizes.push_back(batch.size());
    for (const auto& datagram : batch) {
      payloads.emplace_back(datagram.buffer->data(), datagram.length);
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, UdpServer::kMaxDrain, 36, kTrickle}));
  ASSERT_EQ(payloads.size(), 1u + kBurst + kTrickle);
  for (int i = 0; i <= kBurst + kTrickle; ++i) {
    EXPECT_EQ(payloads[i], std::to_string(i));
  }
  // Every delivered datagram is still held, each in 128 bytes of the
  // pool; nothing was dropped.
  auto stats = server.Pool().GetStats();
  EXPECT_EQ(server.Pool().GetDatagramsInUse(), 1u + kBurst + kTrickle);
  EXPECT_EQ(server.Pool().GetBytesInUse(), (1u + kBurst + kTrickle) * 128);
  EXPECT_EQ(stats.available, kPoolSize - 1);
  EXPECT_EQ(stats.dropped, 0u);

  server.Batches().clear();
  stats = server.Pool().GetStats();
  EXPECT_EQ(stats.available, kPoolSize);
  EXPECT_EQ(stats.processed, 1u + kBurst + kTrickle);
}

// A burst of every size, several system calls' worth, the largest datagram
// among them: each reaches the pool whole and in order, and takes no more
// than its slot there (the longest recent datagram's size).
TEST(UdpServerBatches, ABurstOfMixedSizesArrivesWholeAndInOrder) {
  InitProcessObjects();
  BatchingServer server(64, std::chrono::milliseconds(500));
  server.Send("0");
  ASSERT_TRUE(server.WaitCount(1));
  const std::size_t cycle[] = {0, 1, 63, 64, 65, 1200, 4096, 777};
  std::vector<std::string> sent{"0"};
  for (int i = 1; i < UdpServer::kMaxDrain + 9; ++i) {
    // The largest ends the first call; the bytes say whose they are.
    const std::size_t size = i == UdpServer::kReceiveBatch ? 65507 : cycle[i % std::size(cycle)];
    std::string payload(size, '\0');
    for (std::size_t k = 0; k < size; ++k) {
      payload[k] = static_cast<char>((i * 7 + k) % 251);
    }
    sent.push_back(std::move(payload));
  }
  for (std::size_t i = 1; i < sent.size(); ++i) {
    server.Send(sent[i]);
  }
  ASSERT_TRUE(server.WaitCount(sent.size()));
  server.Stop();

  std::vector<std::string> received;
  for (const auto& batch : server.Batches()) {
    for (const auto& datagram : batch) {
      received.emplace_back(datagram.buffer->data(), datagram.length);
    }
  }
  ASSERT_EQ(received.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_TRUE(received[i] == sent[i]) << i << ": " << received[i].size() << " bytes";
  }
  // The largest held the first call's slots at its size only while they
  // were lent; the calls after it shrink theirs again.
  EXPECT_LT(server.Pool().GetBytesInUse(), sent.size() * BufferPool::kLargestSlice / 2);
  EXPECT_EQ(server.Pool().GetStats().dropped, 0u);
  server.Batches().clear();
  EXPECT_EQ(server.Pool().GetStats().processed, sent.size());
}

// While datagrams flow the ring's pages are made only as far as the ring
// reaches: a burst's receiving thread spends nothing on the rest. Once the
// flow stops, the quiet intervals make the whole ring.
TEST(UdpServerBatches, AFlowMakesOnlyThePagesItReaches) {
  InitProcessObjects();
  BatchingServer server(512, UdpServer::kReceivePause);
  const auto end = std::chrono::steady_clock::now() + 300ms;
  std::size_t sent = 0;
  while (std::chrono::steady_clock::now() < end) {
    server.Send(std::to_string(sent++));
    std::this_thread::sleep_for(1ms);  // paces the sender only
  }
  ASSERT_TRUE(server.WaitCount(sent));
  // The few bytes the flow took sit in the ring's first stretch; thirty
  // quiet intervals would have made 30 stretches (a stalled test host may
  // leave a few quiet ones).
  EXPECT_LT(server.Pool().GetPopulatedBytes(), 8 * BufferPool::kPopulateStep);
  EXPECT_TRUE(WaitRingMade(server.Pool()));
}

// How often a thread of this process gave up its processor of its own accord.
std::uint64_t VoluntarySwitches(long tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
      return std::stoull(line.substr(line.find(':') + 1));
    }
  }
  return 0;
}

// A paced flow must not wake the UDP thread once per datagram: while it
// pauses, arriving datagrams only gather in the socket. Counted as the
// thread's sleeps, so a slow machine only makes fewer of them.
TEST(UdpServerBatches, DatagramsArrivingDuringThePauseDoNotWakeTheThread) {
  InitProcessObjects();
  // Each pause sleeps its whole length but counts as punctual: a busy test
  // host that holds one back would turn the pauses off (see UdpServerPauses).
  BatchingServer server(64, 50ms, [](std::chrono::steady_clock::time_point until) {
    std::this_thread::sleep_until(until);
    return until;
  });
  server.Send("first");
  ASSERT_TRUE(server.WaitCount(1));
  // The ring's pages are made on timers of their own from the start: only
  // the flow's wake-ups are counted.
  ASSERT_TRUE(WaitRingMade(server.Pool()));

  constexpr int kTrickle = 200;
  const auto before = VoluntarySwitches(server.UdpThread());
  for (int i = 0; i < kTrickle; ++i) {
    server.Send(std::to_string(i));
    std::this_thread::sleep_for(2ms);  // paces the sender only
  }
  ASSERT_TRUE(server.WaitCount(1 + kTrickle));
  const auto sleeps = VoluntarySwitches(server.UdpThread()) - before;
  const std::size_t seen = server.BatchCount();
  server.Stop();
  // About two sleeps per batch (the pause, then the wait for the next
  // datagram); a wake-up per datagram would be over kTrickle.
  EXPECT_LT(sleeps, 4 * seen + 10) << seen << " batches";
  EXPECT_LT(sleeps, kTrickle / 2u) << seen << " batches";
}

// The pause's wait as a host's timers make it. The first call is held until
// WakeFirst and says it woke `firstLate` past its end; the calls after it
// up to `returningCalls` come back at once, on time, and those beyond wait,
// as a timer that has not fired yet, until Release. Records the timer
// slack of the thread that waits.
class ScriptedPauses {
 public:
  ScriptedPauses(std::chrono::milliseconds firstLate, int returningCalls)
      : firstLate_(firstLate), returningCalls_(returningCalls) {}

  UdpServer::PauseWait Wait() {
    return [this](std::chrono::steady_clock::time_point until) {
      std::unique_lock lock(mutex_);
      slack_ = static_cast<unsigned long>(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
      const int call = ++calls_;
      changed_.notify_all();
      if (call == 1) {
        changed_.wait(lock, [&] { return firstWoken_ || released_; });
        return until + firstLate_;
      }
      if (call > returningCalls_) {
        changed_.wait(lock, [&] { return released_; });
      }
      return until;
    };
  }
  bool WaitCalls(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return calls_ >= n; });
  }
  void WakeFirst() {
    std::lock_guard lock(mutex_);
    firstWoken_ = true;
    changed_.notify_all();
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  unsigned long Slack() {
    std::lock_guard lock(mutex_);
    return slack_;
  }

 private:
  const std::chrono::milliseconds firstLate_;
  const int returningCalls_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;            // mutex_
  unsigned long slack_ = 0;  // mutex_
  bool firstWoken_ = false;  // mutex_
  bool released_ = false;    // mutex_
};

// The receive buffer the server's sockets get here, as the kernel counts it
// (twice the size granted), asked for the way the server asks.
int GrantedReceiveBuffer() {
  boost::asio::io_context io;
  udp::socket socket(io, udp::v4());
  const int size = UdpServer::kReceiveBufferSize;
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    socket.set_option(boost::asio::socket_base::receive_buffer_size(size));
  }
  int granted = 0;
  socklen_t length = sizeof granted;
  ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &granted, &length);
  return granted;
}

// The pause must never sleep through datagrams the socket cannot hold: once
// a pause woke late while its socket's queue grew past a quarter of the
// buffer, the rounds that follow are each received while the next pause's
// timer has not come back at all. A late pause over a short queue (a low
// rate, where lateness costs nothing) and punctual ones keep pausing: one
// wake-up per pause, not per datagram. The UDP thread starts with a 10 ms
// timer slack, as a daemon launched with one: its pauses run with the
// kernel's default instead.
TEST(UdpServerPauses, ALateWakeOverADeepQueueTurnsThePausesOff) {
  InitProcessObjects();
  const int granted = GrantedReceiveBuffer();
  ASSERT_GT(granted, 0);
  struct Case {
    const char* name;
    std::chrono::milliseconds firstLate;
    int queued;  // bytes sent while the first pause is held
    bool pausesOff;
  };
  // Over a quarter of the buffer, and well within it with the kernel's
  // bookkeeping (about twice the bytes for datagrams of this size).
  const int deep = granted * 3 / 10;
  const Case cases[] = {
      {"punctual over a deep queue", 0ms, deep, false},
      {"a minute late over a short queue", 60'000ms, 100, false},
      {"a minute late over a deep queue", 60'000ms, deep, true},
  };
  constexpr int kRounds = 20, kPerRound = 16;
  constexpr int kDatagram = 8000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPauses pauses(c.firstLate, c.pausesOff ? 1 : 1'000'000);
    BatchingServer server(512, UdpServer::kReceivePause, pauses.Wait(), 10'000'000);
    // A failed round must not leave the UDP thread in a wait Stop cannot end.
    struct ReleaseOnExit {
      ScriptedPauses& pauses;
      ~ReleaseOnExit() { pauses.Release(); }
    } releaseOnExit{pauses};
    std::size_t sent = 0;
    server.Send(std::to_string(sent++));
    ASSERT_TRUE(server.WaitCount(sent));
    ASSERT_TRUE(pauses.WaitCalls(1));  // the thread is in its first pause
    for (int bytes = 0; bytes < c.queued; bytes += kDatagram) {
      server.Send(std::string(std::min(kDatagram, c.queued - bytes), 'q'));
      ++sent;
    }
    pauses.WakeFirst();
    ASSERT_TRUE(server.WaitCount(sent));
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kPerRound; ++i) {
        server.Send(std::to_string(sent++));
      }
      ASSERT_TRUE(server.WaitCount(sent)) << "round " << round;
    }
    const int calls = pauses.Calls();
    const auto latePauses = server.Drains().latePauses.load();
    const auto slack = pauses.Slack();
    pauses.Release();
    server.Stop();
    EXPECT_EQ(latePauses, c.firstLate > 0ms ? 1u : 0u);
    EXPECT_EQ(slack, static_cast<unsigned long>(UdpServer::kPauseTimerSlack.count()));
    if (c.pausesOff) {
      EXPECT_EQ(calls, 1);
    } else {
      // Each round's drain emptied the socket and paused (the last one's
      // pause may come after its datagrams were counted).
      EXPECT_GE(calls, kRounds);
    }
    EXPECT_EQ(server.Pool().GetStats().dropped, 0u);
  }
}

// Two intakes on ephemeral ports: every datagram is handed on with the format
// of the socket it came in on, and each socket says what it takes.
TEST(UdpServerIntakes, EachSocketHandsOnItsOwnFormat) {
  InitProcessObjects();
  LogCapture log;
  auto pool = std::make_shared<BufferPool>(16);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<Scap::Format, std::string>> received;  // mutex
  UdpServer server({{0, Scap::Format::kJaegerAgent}, {0, Scap::Format::kJaegerAgentBinary}}, pool,
                   [&](Scap::Format format, std::vector<ReceivedDatagram>& datagrams) {
                     std::lock_guard lock(mutex);
                     for (const auto& d : datagrams) {
                       received.emplace_back(format, std::string(d.buffer->data(), d.length));
                     }
                     changed.notify_all();
                   });
  const auto endpoints = server.GetLocalEndpoints();
  const auto formats = server.GetFormats();
  ASSERT_EQ(endpoints.size(), formats.size());
  // Each intake on every loopback address, in the order given.
  ASSERT_EQ(endpoints.size() % 2, 0u);
  const std::size_t perIntake = endpoints.size() / 2;
  for (std::size_t i = 0; i < formats.size(); ++i) {
    EXPECT_EQ(formats[i],
              i < perIntake ? Scap::Format::kJaegerAgent : Scap::Format::kJaegerAgentBinary)
        << i;
  }
  std::thread thread([&] { server.Run(); });
  boost::asio::io_context io;
  std::vector<std::pair<Scap::Format, std::string>> sent;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const std::string payload =
        "to " + endpoints[i].address().to_string() + " " + std::to_string(endpoints[i].port());
    udp::socket socket(io, endpoints[i].protocol());
    socket.send_to(boost::asio::buffer(payload), endpoints[i]);
    sent.emplace_back(formats[i], payload);
  }
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return received.size() >= sent.size(); }));
  }
  server.Stop();
  thread.join();
  std::sort(sent.begin(), sent.end());
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, sent);

  // The compact sockets' lines as ever; the binary ones name their protocol.
  std::vector<std::string> listening;
  for (const auto& line : log.Lines("UdpServer")) {
    if (line.message.rfind("Listening on: ", 0) == 0) {
      listening.push_back(line.message);
    }
  }
  ASSERT_EQ(listening.size(), endpoints.size());
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    std::ostringstream expected;
    expected << "Listening on: " << endpoints[i]
             << (i < perIntake ? "" : " (Thrift binary protocol)");
    EXPECT_EQ(listening[i], expected.str());
  }
}

}  // namespace
