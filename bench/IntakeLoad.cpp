// Load driver for the UDP intake. It sends paced, pre-encoded "emitBatch"
// datagrams to 127.0.0.1 and compares, in one run, five receivers:
//
//   pylo disk  the daemon as shipped (started through the end-to-end
//              harness, shipped pool, capture and API settings), its capture
//              files in a fresh directory under /var/tmp (a real disk);
//   pylo shm   the same daemon and configuration, its capture files in a
//              fresh directory under /dev/shm (tmpfs). Capture cannot be
//              switched off by configuration, so "capture on versus off" is
//              measured as capture to disk versus capture to memory: what
//              differs is the cost of the file system and the device, not
//              the capture writer's own work (compression, framing);
//   recv       an in-process thread in a bare recv() loop;
//   recvmmsg   an in-process thread in a recvmmsg() loop (64 per call);
//   pylo fwd   "pylo disk" with forwarding on ("/forward/*", OTLP/HTTP
//              protobuf in plaintext, gzip as shipped) to a backend in this
//              process that answers 200 at once (OkBackend, on this
//              process's CPUs), so that the forwarder reads the capture
//              files as the intake writes them and sends all of it.
// The bare receivers get the daemon's socket options (SO_REUSEADDR and the
// receive buffer, requested the same way the daemon requests it; see
// kDaemonReceiveBufferRequest); they read every byte of what they receive
// (a word sum) and count it.
//
// Method. Each repetition runs every receiver in turn, the order rotating by
// one per repetition. After an untimed warm-up (half a second at the lowest
// rate, so lazily made buffers and a cold thread are not charged to the first
// step), a receiver goes up a ladder of rates (datagrams per
// second, --seconds each); a rate passes when the sender kept pace and under
// 0.1% of what was sent was lost, and it counts only when every lower rate
// passed too (the ladder stops at the first failure once past --cpu-rate).
// Then, per repetition, each receiver gets --overload datagrams/s (default 4x
// the median highest rate of the recv() loop, and at least 4x --cpu-rate, so
// that a loop held back by its receive buffer is still offered more than it
// can take) and its saturation throughput is what it delivered per second of
// sending (the achieved offered rate is printed: the sender may fall short).
//
// Datagrams: --datagrams distinct batches of 1 to 8 KB, many services and
// operations, encoded once before any timing, sent round robin.
//
// Accounting, per step: delivered is what the receiver counted (the daemon:
// the pool's "processed", from its LogStats line, logged every second; the
// driver waits for a line written after the step's datagrams are all
// accounted for, or for two lines without progress). Lost is the pool's
// "dropped" (read, but no buffer free) plus the kernel's UDP RcvbufErrors
// (receive buffer full; /proc/net/snmp, private to this network namespace)
// plus the per-CPU input backlog drops (/proc/net/softnet_stat, host-wide)
// plus failed sends. Whatever is still missing is "unexplained" and reported.
// InDatagrams (datagrams read by any socket) is reported as a cross-check.
//
// CPU per datagram: the daemon's own utime+stime (/proc/<pid>/stat, every
// thread) over the step, including the time it needs to drain; the bare
// loops' thread CPU clock. Divided by delivered datagrams, except the
// compression threads' share, divided by the datagrams compressed during the
// step (delivered, plus the open file's records at its start, less those at
// its end): records still in the open file are charged once they are
// compressed. The kernel work of
// loopback delivery is charged to the sender, alike for every receiver. The
// daemon's figure is also split by thread (/proc/<pid>/task/*/schedstat, in
// nanoseconds rather than clock ticks, summed by thread name: pylo-udp
// receives, pylo-capture writes the capture, pylo-decode decodes, pylo-stats
// counts, pylo-compress compresses), and given without its compression
// threads.
//
// Forwarding's cost to the intake (--receivers disk,fwd): the CPU of the
// intake's threads (pylo-udp receives, pylo-capture writes the capture,
// pylo-decode decodes; pylo-stats, pylo-store and pylo-compress apart) per
// datagram with forwarding on over the same with it off, within one
// repetition, then min / median / max; pylo-forward's own CPU apart, and
// how far it is behind at the step's end (its backlog and oldest unsent
// record, from /metrics).
//
// Stages against floors. At the start of every repetition this process
// measures, over the same datagrams and by thread CPU time, the floors of the
// capture stages (bench/CaptureFloors.h: a 64 KiB buffered write(); libdeflate
// at level 9) and the daemon's own capture writer and compression beside
// them. The receive floor is the bare recv() loop of the same repetition.
// The decode and count floors (bench/DecodeFloors.h: a minimal compact-protocol
// walker; a flat hash map of the three counters of a pair, filled from the
// tallies the decoder packs, which is what the statistics thread reads) are
// measured there too, unless given
// (--decode-floor, --count-floor, us per datagram). Each stage's ratio
// and the whole daemon's CPU per datagram against the sum of the floors are
// taken within a repetition, then min / median / max.
//
// It starts pylo through the end-to-end harness, so run it in private
// namespaces, as root, from a Release tree built with -DPYLO_BENCH=ON
// -DPYLO_TESTS=ON:
//   tests/e2e/netns-run.sh <build>/bench/intake_load [--seconds S]
//     [--repetitions N] [--rates R1,R2,...] [--cpu-rate R] [--overload R]
//     [--datagrams N] [--disk-dir DIR] [--shm-dir DIR]
//     [--decode-floor US] [--count-floor US] [--capture-file-mb N (8)]
//     [--bytes MIN,MAX (1024,8192)] [--receivers disk,shm,recv,recvmmsg,fwd]
//     [--receiver-cpus LIST] [--compress-cpus LIST] [--intake-nice N]
//     [--compress-policy idle|other] [--intake-slice-us US] [--timeline MS]
//     [--forward-compression gzip|none] [--backend-delay-ms MS]
//     [--timer-slack-ns NS]
//     (--overload -1: no saturation runs)
// --bytes sizes the datagrams; --receivers runs only the receivers named;
// --receiver-cpus (e.g. 0,1 or 0-1) puts the receiving side (every thread
// of the daemon, or the bare loop's thread) on those CPUs, the sender
// staying where this process runs; the daemon is started on them, so its
// allowed CPUs are those. --compress-cpus then puts the daemon's
// compressing threads on the CPUs given, --compress-policy idle|other
// under SCHED_IDLE or SCHED_OTHER at nice 19, and --intake-slice-us gives
// the threads datagrams pass through that slice (sched_setattr; a kernel
// from 6.12 on), to weigh the daemon's scheduling against what it sets.
// --forward-compression sets "pylo fwd"'s "/forward/compression" (gzip when
// absent), to weigh the request's gzip in the forwarder's own CPU;
// --backend-delay-ms holds each of its backend's answers that long, as a
// backend across a network answers, to weigh what waiting for each answer
// costs the forwarder's rate.
// --timer-slack-ns starts the daemon with that timer slack (prctl before
// exec; its threads inherit it, so each timed wait may wake that late), as
// a busy host's late timers, made repeatable.
// --intake-nice sets the daemon's "/intake/nice" (its default when absent),
// for runs with and without the intake's priority, alternated. --timeline
// samples every step every MS milliseconds and prints the samples of the
// first step of each receiver (per repetition) that lost datagrams (see
// Timeline).
//
// The daemon's receiving thread, per step: its drains from /metrics (the
// admin listener), wall and processor time summed, the slow ones (5 ms or
// more) and the longest so far; its time waiting on a run queue and its
// minor faults (/proc/<pid>/task/<tid>/schedstat and stat); the host's steal
// time (/proc/stat): a slow drain with as much processor as wall time, no
// run-queue wait and no steal is the thread's own cost. Also the daemon's
// peak resident memory (VmHWM) after the step; the summary gives it at the
// highest rate that passed.
// It is a measurement, never a test: nothing in it fails on a figure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/CaptureFloors.h"
#include "bench/DecodeFloors.h"
#include "bench/JaegerBatches.h"
#include "tests/e2e/Harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kAgentPort = 6831;
constexpr std::uint16_t kBarePort = 16831;
constexpr std::uint16_t kAdminPort = 14271;    // the admin listener's default
constexpr std::uint16_t kBackendPort = 14318;  // OkBackend's, for "pylo fwd"
constexpr double kLossLimit = 0.001;
// The sender must reach this share of the asked rate for a step to count.
constexpr double kPaceLimit = 0.97;
constexpr double kWarmUpSeconds = 0.5;

// A daemon that does not log "Receive buffer size: N bytes" sets SO_RCVBUF
// to kLegacyReceiveBuffer, and so do the bare receivers then; one that logs
// it asked for N (see g_daemonAskedBuffer).
constexpr int kLegacyReceiveBuffer = 65100;

struct Options {
  double seconds = 2.0;
  int repetitions = 3;
  std::vector<double> rates = {1000, 2000, 3000, 5000, 10000, 15000, 20000, 30000, 50000, 80000};
  double cpuRate = 10000;
  // The daemon's capture file size: small enough that files rotate, and are
  // compressed, within every step, so the compression's CPU is the step's.
  std::uint64_t captureFileBytes = 8u << 20;
  double overload = 0;  // 0: 4x the recv() loop's median highest rate, at least 4x cpuRate
  int datagrams = 512;
  fs::path diskDir = "/var/tmp";
  fs::path shmDir = "/dev/shm";
  // Given decode and count floors (us per datagram) replace the ones
  // measured in every repetition; 0: measured.
  double decodeFloor = 0;
  double countFloor = 0;
  std::size_t minBytes = 1024;
  std::size_t maxBytes = 8192;
  // disk, shm, recv, recvmmsg, fwd: which receivers run.
  bool enabled[5] = {true, true, true, true, true};
  std::vector<int> receiverCpus;  // empty: wherever the scheduler puts them
  std::vector<int> compressCpus;  // empty: as the daemon placed them
};

std::vector<int> g_receiverCpus;
std::vector<int> g_compressCpus;

void PinTo(pid_t tid, const std::vector<int>& cpus) {
  if (cpus.empty()) {
    return;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) {
    CPU_SET(cpu, &set);
  }
  if (::sched_setaffinity(tid, sizeof set, &set) != 0) {
    std::perror("sched_setaffinity");
  }
}

// Puts one thread (a tid, or 0 for the caller) on g_receiverCpus.
void PinToReceiverCpus(pid_t tid) { PinTo(tid, g_receiverCpus); }

// ---- kernel counters --------------------------------------------------------

struct KernelCounters {
  std::uint64_t inDatagrams = 0;
  std::uint64_t rcvbufErrors = 0;
  std::uint64_t backlogDrops = 0;
};

KernelCounters ReadKernelCounters() {
  KernelCounters counters;
  std::ifstream snmp("/proc/net/snmp");
  std::string header, values;
  for (std::string line; std::getline(snmp, line);) {
    if (line.rfind("Udp: ", 0) == 0) {
      (header.empty() ? header : values) = line;
    }
  }
  std::istringstream names(header), numbers(values);
  for (std::string name, number; names >> name && numbers >> number;) {
    if (name == "InDatagrams") {
      counters.inDatagrams = std::stoull(number);
    } else if (name == "RcvbufErrors") {
      counters.rcvbufErrors = std::stoull(number);
    }
  }
  // Second column, per CPU: packets dropped for a full input backlog.
  std::ifstream softnet("/proc/net/softnet_stat");
  for (std::string line; std::getline(softnet, line);) {
    std::istringstream fields(line);
    std::string processed, dropped;
    if (fields >> processed >> dropped) {
      counters.backlogDrops += std::stoull(dropped, nullptr, 16);
    }
  }
  return counters;
}

// ---- one step's figures -----------------------------------------------------

struct Step {
  double rate = 0;
  double achieved = 0;
  double sendSeconds = 0;
  std::uint64_t sent = 0;
  std::uint64_t sendErrors = 0;
  std::uint64_t delivered = 0;
  std::uint64_t poolDrops = 0;
  std::uint64_t kernelDrops = 0;
  std::uint64_t backlogDrops = 0;
  std::uint64_t inDatagrams = 0;
  double cpuSeconds = 0;
  double compressSeconds = 0;  // the daemon's compression threads, part of cpuSeconds
  // Datagrams in the capture files compressed during the step: the open
  // file's records are not charged to compression until they are compressed.
  std::uint64_t compressed = 0;
  std::map<std::string, double> threadSeconds;  // the daemon's CPU by thread name
  // The daemon's receiving thread (see the header).
  double drains = 0, drainSeconds = 0, drainCpuSeconds = 0, slowDrains = 0, longestDrain = 0;
  double latePauses = 0;
  double udpWaitSeconds = 0, udpMinorFaults = 0, stealSeconds = 0;
  std::uint64_t peakRssKiB = 0;
  // With forwarding on: what the backend took during the step, and how far
  // the forwarder was behind at its end.
  bool forwarding = false;
  std::uint64_t backendRequests = 0, backendBytes = 0;
  double forwardBacklogBytes = 0, forwardOldestSeconds = 0;
  double forwardSpansSent = 0, forwardSpansLost = 0;

  std::int64_t Unexplained() const {
    return static_cast<std::int64_t>(sent) -
           static_cast<std::int64_t>(delivered + poolDrops + kernelDrops + backlogDrops +
                                     sendErrors);
  }
  double Loss() const { return sent == 0 ? 0 : double(sent - std::min(sent, delivered)) / sent; }
  bool Passed() const { return achieved >= kPaceLimit * rate && Loss() < kLossLimit; }
  // Compression per compressed datagram, everything else per delivered one.
  double CpuMicrosPerDatagram() const {
    return delivered == 0
               ? 0
               : 1e6 * (cpuSeconds - compressSeconds) / delivered + CompressMicrosPerDatagram();
  }
  double CompressMicrosPerDatagram() const {
    return compressed == 0 ? 0 : 1e6 * compressSeconds / compressed;
  }
  double ThreadMicrosPerDatagram(const std::string& name) const {
    if (name == "pylo-compress") {
      return CompressMicrosPerDatagram();
    }
    const auto it = threadSeconds.find(name);
    return delivered == 0 || it == threadSeconds.end() ? 0 : 1e6 * it->second / delivered;
  }
  // The intake's own threads: receiving, capture, decode.
  double IntakeMicrosPerDatagram() const {
    return ThreadMicrosPerDatagram("pylo-udp") + ThreadMicrosPerDatagram("pylo-capture") +
           ThreadMicrosPerDatagram("pylo-decode");
  }
  // The forwarder's threads: reading, translating and compressing, sending.
  double ForwarderMicrosPerDatagram() const {
    return ThreadMicrosPerDatagram("pylo-forward") + ThreadMicrosPerDatagram("pylo-fwd-work") +
           ThreadMicrosPerDatagram("pylo-fwd-send");
  }
  double DeliveredPerSecond() const { return sendSeconds <= 0 ? 0 : delivered / sendSeconds; }
};

// How far the running SendPaced has come, for the timeline.
std::atomic<std::uint64_t> g_sentSoFar{0};

struct Sent {
  std::uint64_t count = 0;
  std::uint64_t errors = 0;
  double seconds = 0;
};

// Sends for `seconds` at `rate`, round robin over the datagrams. Behind
// schedule it sends without pause, so short stalls are caught up.
Sent SendPaced(const std::vector<std::string>& datagrams, std::uint16_t port, double rate,
               double seconds) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  const auto count = static_cast<std::uint64_t>(rate * seconds);
  Sent sent;
  g_sentSoFar.store(0, std::memory_order_relaxed);
  const auto start = Clock::now();
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(i / rate));
    for (auto now = Clock::now(); now < due; now = Clock::now()) {
      if (due - now > 200us) {
        std::this_thread::sleep_for(100us);
      }
    }
    const std::string& d = datagrams[i % datagrams.size()];
    if (::send(fd, d.data(), d.size(), 0) != static_cast<ssize_t>(d.size())) {
      ++sent.errors;
    }
    g_sentSoFar.store(i + 1, std::memory_order_relaxed);
  }
  sent.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sent.count = count;
  ::close(fd);
  return sent;
}

Step Begin(double rate, const Sent& sent) {
  Step step;
  step.rate = rate;
  step.sent = sent.count;
  step.sendErrors = sent.errors;
  step.sendSeconds = sent.seconds;
  step.achieved = sent.seconds > 0 ? sent.count / sent.seconds : 0;
  return step;
}

void AddKernel(Step& step, const KernelCounters& before, const KernelCounters& after) {
  step.kernelDrops = after.rcvbufErrors - before.rcvbufErrors;
  step.backlogDrops = after.backlogDrops - before.backlogDrops;
  step.inDatagrams = after.inDatagrams - before.inDatagrams;
}

// ---- receivers --------------------------------------------------------------

class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual const char* Name() const = 0;
  virtual void Start() = 0;
  virtual Step Run(const std::vector<std::string>& datagrams, double rate, double seconds) = 0;
  virtual void Stop() = 0;
};

// The granted size the daemon logged, once a daemon ran (0: none yet or it
// logs no such line).
int g_daemonGrantedBuffer = 0;
std::uint64_t g_captureFileBytes = 8u << 20;
std::optional<int> g_intakeNice;
std::string g_forwardCompression = "gzip";
int g_backendDelayMs = 0;
// Experiments on the daemon's scheduling, applied from outside once it runs:
// its compressing threads' policy (SCHED_IDLE, what the daemon sets, or
// SCHED_OTHER at nice 19, what it set before); its intake threads' slice.
std::optional<bool> g_compressIdle;
long g_intakeSliceUs = 0;
unsigned long g_timerSlackNs = 0;  // 0: the daemon inherits this process's

struct SchedAttr {
  std::uint32_t size = sizeof(SchedAttr);
  std::uint32_t policy = 0;
  std::uint64_t flags = 0;
  std::int32_t nice = 0;
  std::uint32_t priority = 0;
  std::uint64_t runtime = 0, deadline = 0, period = 0;
};

void SetSchedAttr(pid_t tid, const SchedAttr& attr) {
  if (::syscall(SYS_sched_setattr, tid, &attr, 0) != 0) {
    std::perror("sched_setattr");
  }
}
bool g_daemonLogsBuffer = false;
// What the last daemon asked for (SO_RCVBUFFORCE as root, else SO_RCVBUF),
// read from its line: a floor with the same buffer whichever daemon binary
// ran, so that builds asking for different sizes can be alternated.
int g_daemonAskedBuffer = 0;

// Requests the receive buffer the way the daemon does; returns the granted
// size (the kernel doubles the request for its bookkeeping).
int SetReceiveBuffer(int fd) {
  int size = g_daemonLogsBuffer ? g_daemonAskedBuffer : kLegacyReceiveBuffer;
  if (!g_daemonLogsBuffer ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  int granted = 0;
  socklen_t length = sizeof granted;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length);
  return granted;
}

double ThreadCpuSeconds(std::thread& thread) {
  clockid_t clock;
  timespec ts{};
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 ||
      ::clock_gettime(clock, &ts) != 0) {
    return 0;
  }
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

using IntakeBench::StatCpuSeconds;
using IntakeBench::ThreadCpuSecondsByName;

double ProcessCpuSeconds(pid_t pid) {
  return StatCpuSeconds("/proc/" + std::to_string(pid) + "/stat");
}

// GET /metrics from the daemon's admin listener: the value of every
// sample, by name with its labels as written (`a_total{result="sent"}`).
std::map<std::string, double> ScrapeMetrics(std::uint16_t port) {
  std::map<std::string, double> values;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return values;
  }
  const std::string request = "GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return values;
  }
  std::string text;
  char buffer[1 << 16];
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    const auto close = line.find('}');
    const auto space = line.find(' ', close == std::string::npos ? 0 : close);
    if (space != std::string::npos) {
      values[line.substr(0, space)] = std::atof(line.c_str() + space + 1);
    }
  }
  return values;
}

// The host's steal time, all CPUs, in seconds (/proc/stat, eighth value).
double StealSeconds() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  unsigned long long v[8] = {};
  in >> cpu >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5] >> v[6] >> v[7];
  return static_cast<double>(v[7]) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One named thread of the process: seconds waiting on a run queue (second
// field of schedstat) and minor faults (stat field 10).
struct TaskWaits {
  double waitSeconds = 0;
  double minorFaults = 0;
};
TaskWaits ThreadWaits(pid_t pid, const std::string& name) {
  TaskWaits waits;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string threadName;
    if (!std::getline(comm, threadName) || threadName != name) {
      continue;
    }
    std::ifstream sched(task.path() / "schedstat");
    unsigned long long run = 0, wait = 0;
    if (sched >> run >> wait) {
      waits.waitSeconds += static_cast<double>(wait) / 1e9;
    }
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 10 && fields >> field; ++i) {
      if (i == 10) {
        waits.minorFaults += std::atof(field.c_str());
      }
    }
  }
  return waits;
}

std::uint64_t PeakRssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::strtoull(line.c_str() + 6, nullptr, 10);
    }
  }
  return 0;
}

// ---- timeline of one step (--timeline MS) -----------------------------------
//
// Where in a step the datagrams are lost: every MS milliseconds, from the
// first datagram sent, what was sent, what the kernel dropped (RcvbufErrors),
// how full the receiving socket's queue is (/proc/net/udp rx_queue), the
// receiving thread's time on a processor and waiting on a run queue
// (schedstat) and its minor faults, the host's steal, and for the daemon its
// pool (/metrics: bytes and datagrams held, drops) and the processor and
// run-queue time of the pool's consumers (pylo-capture, pylo-decode), which
// hold the ring's oldest slices, and of the store's loop (pylo-store), which
// the capture writer waits for when it hands a finished file over, with
// where the writer sleeps in the kernel (wchan). Printed for the first
// step of each receiver in a repetition that lost datagrams. The scrape
// costs the daemon's admin thread a little; the bare loops are sampled the
// same way otherwise.

struct TimelineSample {
  double seconds = 0;
  std::uint64_t sent = 0;
  std::uint64_t rcvbufErrors = 0;
  std::uint64_t queueBytes = 0;
  double runSeconds = 0, waitSeconds = 0, minorFaults = 0, stealSeconds = 0;
  // The daemon's pool; negative for a bare loop.
  double poolBytes = -1, poolDatagrams = -1, poolDrops = -1;
  // Receive calls whose datagrams landed in the ring against those copied in.
  double inPlaceBatches = 0, copiedBatches = 0;
  // Every compressing thread together.
  double compressRun = 0, compressWait = 0;
  // The daemon's consumers of the pool: the capture writer and the decoder.
  double captureRun = 0, captureWait = 0, decodeRun = 0, decodeWait = 0;
  // The store's loop, which counts each finished capture file the writer
  // hands over (the writer waits for it).
  double storeRun = 0, storeWait = 0;
  std::string captureIn;  // where the capture writer sleeps in the kernel (wchan)
};

// The receive queue of the IPv4 sockets bound to `port`, in bytes.
std::uint64_t SocketQueueBytes(std::uint16_t port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // the header
  std::uint64_t bytes = 0;
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (fields >> slot >> local >> remote >> state >> queues && local.size() >= 5 &&
        local.compare(local.size() - 5, 5, wanted) == 0) {
      const auto colon = queues.find(':');
      if (colon != std::string::npos) {
        bytes += std::stoull(queues.substr(colon + 1), nullptr, 16);
      }
    }
  }
  return bytes;
}

// A thread's time on a processor and on a run queue (schedstat) and its
// minor faults (stat field 10).
void ReadTask(const fs::path& task, TimelineSample& sample) {
  std::ifstream sched(task / "schedstat");
  unsigned long long run = 0, wait = 0;
  if (sched >> run >> wait) {
    sample.runSeconds = static_cast<double>(run) / 1e9;
    sample.waitSeconds = static_cast<double>(wait) / 1e9;
  }
  std::ifstream stat(task / "stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.rfind(')') == std::string::npos) {
    return;
  }
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 10 && fields >> field; ++i) {
    if (i == 10) {
      sample.minorFaults = std::atof(field.c_str());
    }
  }
}

// Every thread called `name` in process `pid`.
std::vector<fs::path> FindTasks(pid_t pid, const std::string& name) {
  std::vector<fs::path> tasks;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string threadName;
    if (std::getline(comm, threadName) && threadName == name) {
      tasks.push_back(task.path());
    }
  }
  return tasks;
}

// The task directory of the (first) thread called `name` in process `pid`.
fs::path FindTask(pid_t pid, const std::string& name) {
  auto tasks = FindTasks(pid, name);
  return tasks.empty() ? fs::path() : tasks.front();
}

double g_timelineMillis = 0;  // 0: no timeline

class Timeline {
 public:
  // Samples `task` (the receiving thread) and the socket on `port`, and the
  // daemon's /metrics when `scrape`, until Stop or `limit` has passed.
  // The consumers are looked for beside `task` when `scrape`.
  void Start(fs::path task, std::uint16_t port, bool scrape, double limit) {
    samples_.clear();
    if (g_timelineMillis <= 0) {
      return;
    }
    stop_ = false;
    fs::path capture, decode, store;
    std::vector<fs::path> compressors;
    if (scrape) {
      const pid_t pid = std::atoi(task.parent_path().parent_path().filename().c_str());
      capture = FindTask(pid, "pylo-capture");
      decode = FindTask(pid, "pylo-decode");
      store = FindTask(pid, "pylo-store");
      compressors = FindTasks(pid, "pylo-compress");
    }
    thread_ = std::thread(
        [this, task = std::move(task), capture, decode, store, compressors, port, scrape, limit] {
          // On a busy machine a sampler at nice 0 is held up as long as the
          // threads it watches, and its gaps hide the moments that matter; it
          // sleeps nearly all the time, so a real-time priority costs the
          // others little (as root; without it, the gaps show in the times).
          sched_param param{};
          param.sched_priority = 1;
          ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param);
          const auto start = Clock::now();
          const auto interval = std::chrono::duration<double, std::milli>(g_timelineMillis);
          for (int i = 0; !stop_.load(std::memory_order_relaxed); ++i) {
            TimelineSample sample;
            sample.seconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (sample.seconds > limit) {
              break;
            }
            sample.sent = g_sentSoFar.load(std::memory_order_relaxed);
            sample.rcvbufErrors = ReadKernelCounters().rcvbufErrors;
            sample.queueBytes = SocketQueueBytes(port);
            ReadTask(task, sample);
            sample.stealSeconds = StealSeconds();
            if (scrape) {
              auto metrics = ScrapeMetrics(kAdminPort);
              sample.poolBytes = metrics["pylo_buffer_pool_used_bytes"];
              sample.poolDatagrams = metrics["pylo_buffer_pool_datagrams"];
              sample.poolDrops = metrics["pylo_buffer_pool_drops_total"];
              sample.inPlaceBatches = metrics["pylo_buffer_pool_in_place_batches_total"];
              sample.copiedBatches = metrics["pylo_buffer_pool_copied_batches_total"];
              TimelineSample consumer;
              ReadTask(capture, consumer);
              sample.captureRun = consumer.runSeconds;
              std::ifstream wchan(capture / "wchan");
              std::getline(wchan, sample.captureIn);
              sample.captureWait = consumer.waitSeconds;
              ReadTask(decode, consumer);
              sample.decodeRun = consumer.runSeconds;
              sample.decodeWait = consumer.waitSeconds;
              ReadTask(store, consumer);
              sample.storeRun = consumer.runSeconds;
              sample.storeWait = consumer.waitSeconds;
              for (const fs::path& compressor : compressors) {
                TimelineSample one;
                ReadTask(compressor, one);
                sample.compressRun += one.runSeconds;
                sample.compressWait += one.waitSeconds;
              }
            }
            samples_.push_back(sample);
            std::this_thread::sleep_until(
                start + std::chrono::duration_cast<Clock::duration>(interval * (i + 1)));
          }
        });
  }

  void Stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
  }

  // Each interval's rise (sent, drops, processor, wait, faults, steal) and
  // the levels at its end (queue, pool).
  void Print(const char* name, double rate) const {
    if (samples_.size() < 2) {
      return;
    }
    std::printf(
        "    timeline of %s at %.0f/s, every %.0f ms (rises over the interval; queue and pool as "
        "at its end)\n",
        name, rate, g_timelineMillis);
    std::printf("    %7s %6s %6s %8s %7s %7s %6s %6s %9s %6s %6s %11s %15s %15s %15s %15s %s\n",
                "ms", "sent", "kdrop", "queueKiB", "run ms", "wait ms", "minflt", "steal",
                "poolKiB", "poolN", "pdrop", "inplace/copy", "capture run/wait", "decode run/wait",
                "compress run/wait", "store run/wait", "capture in");
    // Up to the first sample with nothing left to do.
    std::size_t end = samples_.size();
    while (end > 2 && samples_[end - 1].sent == samples_[end - 2].sent &&
           samples_[end - 2].queueBytes == 0 &&
           samples_[end - 1].runSeconds == samples_[end - 2].runSeconds &&
           samples_[end - 1].captureRun == samples_[end - 2].captureRun &&
           samples_[end - 1].decodeRun == samples_[end - 2].decodeRun) {
      --end;
    }
    for (std::size_t i = 1; i < end; ++i) {
      const TimelineSample& a = samples_[i - 1];
      const TimelineSample& b = samples_[i];
      std::printf("    %7.0f %6llu %6llu %8.0f %7.1f %7.1f %6.0f %6.1f", 1e3 * b.seconds,
                  static_cast<unsigned long long>(b.sent - std::min(a.sent, b.sent)),
                  static_cast<unsigned long long>(b.rcvbufErrors - a.rcvbufErrors),
                  static_cast<double>(b.queueBytes) / 1024, 1e3 * (b.runSeconds - a.runSeconds),
                  1e3 * (b.waitSeconds - a.waitSeconds), b.minorFaults - a.minorFaults,
                  1e3 * (b.stealSeconds - a.stealSeconds));
      if (b.poolBytes >= 0) {
        std::printf(" %9.0f %6.0f %6.0f %5.0f/%5.0f %7.1f/%7.1f %7.1f/%7.1f %7.1f/%7.1f",
                    b.poolBytes / 1024, b.poolDatagrams, b.poolDrops - a.poolDrops,
                    b.inPlaceBatches - a.inPlaceBatches, b.copiedBatches - a.copiedBatches,
                    1e3 * (b.captureRun - a.captureRun), 1e3 * (b.captureWait - a.captureWait),
                    1e3 * (b.decodeRun - a.decodeRun), 1e3 * (b.decodeWait - a.decodeWait),
                    1e3 * (b.compressRun - a.compressRun), 1e3 * (b.compressWait - a.compressWait));
        std::printf(" %7.1f/%7.1f %s", 1e3 * (b.storeRun - a.storeRun),
                    1e3 * (b.storeWait - a.storeWait), b.captureIn.c_str());
      }
      std::printf("\n");
    }
    std::fflush(stdout);
  }

 private:
  std::vector<TimelineSample> samples_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Timeline g_timeline;  // of the step running

// A thread that reads from a socket with the daemon's options and counts.
class BareReceiver : public Receiver {
 public:
  explicit BareReceiver(bool batched) : batched_(batched) {}
  const char* Name() const override { return batched_ ? "recvmmsg" : "recv"; }

  void Start() override {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const int granted = SetReceiveBuffer(fd_);
    if (g_daemonGrantedBuffer != 0 && granted != g_daemonGrantedBuffer) {
      std::printf("  note: %s got a %d-byte receive buffer, the daemon %d\n", Name(), granted,
                  g_daemonGrantedBuffer);
    }
    granted_ = granted;
    // Lets the loop see the stop flag while no datagram comes.
    timeval timeout{0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kBarePort);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      std::perror("bind");
      std::exit(1);
    }
    stop_ = false;
    received_ = 0;
    tid_ = 0;
    thread_ = std::thread([this] {
      tid_ = static_cast<pid_t>(::gettid());
      PinToReceiverCpus(0);
      batched_ ? LoopBatched() : Loop();
    });
  }

  Step Run(const std::vector<std::string>& datagrams, double rate, double seconds) override {
    const KernelCounters before = ReadKernelCounters();
    const std::uint64_t receivedBefore = received_;
    const double cpuBefore = ThreadCpuSeconds(thread_);
    g_timeline.Start("/proc/self/task/" + std::to_string(tid_.load()), kBarePort, false,
                     seconds + 1);
    Step step = Begin(rate, SendPaced(datagrams, kBarePort, rate, seconds));
    // Done when everything is accounted for, or nothing moved for 200 ms.
    std::uint64_t last = ~0ull;
    for (auto quiet = Clock::now(); Clock::now() - quiet < 200ms;) {
      const KernelCounters now = ReadKernelCounters();
      AddKernel(step, before, now);
      step.delivered = received_ - receivedBefore;
      if (step.Unexplained() <= 0) {
        break;
      }
      if (step.delivered + step.kernelDrops != last) {
        last = step.delivered + step.kernelDrops;
        quiet = Clock::now();
      }
      std::this_thread::sleep_for(2ms);
    }
    g_timeline.Stop();
    step.cpuSeconds = ThreadCpuSeconds(thread_) - cpuBefore;
    return step;
  }

  void Stop() override {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  int Granted() const { return granted_; }

 private:
  void Loop() {
    std::vector<char> buffer(65536);
    std::uint64_t sum = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
      const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (got >= 0) {
        sum += Touch(buffer.data(), static_cast<std::size_t>(got));
        received_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    sink_ = sum;
  }

  // Reads every byte of a datagram, as the least a consumer does, so that
  // the loop is not charged less than the daemon for bytes nobody reads.
  static std::uint64_t Touch(const char* data, std::size_t length) {
    std::uint64_t sum = 0;
    std::size_t i = 0;
    for (; i + sizeof sum <= length; i += sizeof sum) {
      std::uint64_t word;
      std::memcpy(&word, data + i, sizeof word);
      sum += word;
    }
    for (; i < length; ++i) {
      sum += static_cast<unsigned char>(data[i]);
    }
    return sum;
  }

  void LoopBatched() {
    constexpr unsigned kBatch = 64;
    std::vector<char> buffers(kBatch * 65536);
    std::vector<iovec> iov(kBatch);
    std::vector<mmsghdr> messages(kBatch);
    std::uint64_t sum = 0;
    for (unsigned i = 0; i < kBatch; ++i) {
      iov[i] = {buffers.data() + i * 65536, 65536};
      messages[i].msg_hdr = {};
      messages[i].msg_hdr.msg_iov = &iov[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    while (!stop_.load(std::memory_order_relaxed)) {
      const int n = ::recvmmsg(fd_, messages.data(), kBatch, MSG_WAITFORONE, nullptr);
      for (int i = 0; i < n; ++i) {
        sum += Touch(buffers.data() + std::size_t(i) * 65536, messages[i].msg_len);
      }
      if (n > 0) {
        received_.fetch_add(static_cast<unsigned>(n), std::memory_order_relaxed);
      }
    }
    sink_ = sum;
  }

  const bool batched_;
  int fd_ = -1;
  int granted_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
  volatile std::uint64_t sink_ = 0;
};

// The capture stages' floors and the daemon's own capture code over these
// datagrams, measured in this process by thread CPU time (bench/CaptureFloors.h).
struct Floors {
  IntakeBench::StageFigure writeFloor, writer, zlibNine, libdeflateWhole, compressFile;
  double decode = 0;  // us per datagram
  double count = 0;

  // libdeflate at level 9 over the whole file in one buffer; the daemon's
  // own CompressFile is measured beside it, never taken as the floor.
  double CompressionFloor() const { return libdeflateWhole.MicrosPerRecord(); }
};

Floors MeasureFloors(const std::vector<std::string>& datagrams,
                     const std::vector<IntakeBench::SharedBuffer>& buffers, const fs::path& root,
                     const Options& options) {
  Floors floors;
  const auto decodeCount = IntakeBench::MeasureDecodeCountFloors(datagrams);
  floors.decode = options.decodeFloor > 0 ? options.decodeFloor : decodeCount.walkerMicros;
  floors.count = options.countFloor > 0 ? options.countFloor : decodeCount.packedMicros;
  std::printf(
      "  floors, us/dgram: decode walker %.2f, count flat map of packed tallies %.2f (over the "
      "decoded batches %.2f)%s\n",
      decodeCount.walkerMicros, decodeCount.packedMicros, decodeCount.flatMapMicros,
      options.decodeFloor > 0 || options.countFloor > 0 ? " (given ones used)" : "");
  std::string tmpl = (root / "pylo-intake-floors-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror(tmpl.c_str());
    return floors;
  }
  const fs::path dir = tmpl;
  constexpr std::uint64_t kRecords = 5000;
  floors.writeFloor = IntakeBench::BufferedWriteFloor(datagrams, kRecords, dir / "floor.scap");
  floors.writer = IntakeBench::CaptureWriter(buffers, datagrams, kRecords, dir);
  const std::string capture = (dir / "capture.scap").string();
  const std::uint64_t records = IntakeBench::MakeCaptureFile(datagrams, 24u << 20, capture);
  floors.zlibNine = IntakeBench::ZlibNine(capture, records, capture + ".zlib.gz");
  floors.libdeflateWhole = IntakeBench::LibdeflateMembers(capture, records, capture + ".ld.gz");
  floors.compressFile = IntakeBench::CompressFileStage(capture, records);
  std::printf(
      "  floors, us/dgram: buffered write %.2f, capture writer %.2f; compression: zlib-9 %.1f "
      "(ratio %.3f), libdeflate-9 whole %.1f (%.3f), CompressFile %.1f (%.3f)\n",
      floors.writeFloor.MicrosPerRecord(), floors.writer.MicrosPerRecord(),
      floors.zlibNine.MicrosPerRecord(), floors.zlibNine.Ratio(),
      floors.libdeflateWhole.MicrosPerRecord(), floors.libdeflateWhole.Ratio(),
      floors.compressFile.MicrosPerRecord(), floors.compressFile.Ratio());
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return floors;
}

// The forwarding daemon's backend: OTLP/HTTP on 127.0.0.1:kBackendPort,
// one connection at a time (the forwarder keeps one), each request read
// whole by its Content-Length and answered 200 with an empty body at once
// (or after --backend-delay-ms): what the forwarder then costs is its own
// reading and sending, not a wait.
class OkBackend {
 public:
  void Start() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kBackendPort);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(listener_, 4) != 0) {
      std::perror("backend");
      std::exit(1);
    }
    stop_ = false;
    thread_ = std::thread([this] { Serve(); });
  }

  void Stop() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::uint64_t Requests() const { return requests_.load(std::memory_order_relaxed); }
  std::uint64_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  // Waits up to 50 ms for fd to be readable, so that the stop is seen.
  static bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 50) > 0;
  }

  void Serve() {
    while (!stop_) {
      if (!Readable(listener_)) {
        continue;
      }
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      Connection(fd);
      ::close(fd);
    }
  }

  void Connection(int fd) {
    std::string in;
    char buffer[1 << 16];
    while (!stop_) {
      const std::size_t headEnd = in.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        std::string head = in.substr(0, headEnd);
        std::transform(head.begin(), head.end(), head.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const std::size_t at = head.find("\r\ncontent-length:");
        const std::size_t length =
            at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 17, nullptr, 10);
        if (head.find("\r\nexpect: 100-continue") != std::string::npos && !continued_) {
          constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          ::send(fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
          continued_ = true;
        }
        if (in.size() >= headEnd + 4 + length) {
          in.erase(0, headEnd + 4 + length);
          continued_ = false;
          requests_.fetch_add(1, std::memory_order_relaxed);
          bytes_.fetch_add(length, std::memory_order_relaxed);
          if (g_backendDelayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(g_backendDelayMs));
          }
          constexpr std::string_view kOk =
              "HTTP/1.1 200 OK\r\ncontent-type: application/x-protobuf\r\ncontent-length: "
              "0\r\n\r\n";
          if (::send(fd, kOk.data(), kOk.size(), MSG_NOSIGNAL) < 0) {
            return;
          }
          continue;
        }
      }
      if (!Readable(fd)) {
        continue;
      }
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        return;
      }
      in.append(buffer, static_cast<std::size_t>(got));
    }
  }

  int listener_ = -1;
  bool continued_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> requests_{0}, bytes_{0};
  std::thread thread_;
};

OkBackend g_backend;

// pylo with the shipped configuration, its capture files under `root`.
class DaemonReceiver : public Receiver {
 public:
  // forward: forwarding on, to g_backend.
  DaemonReceiver(const char* name, fs::path root, bool forward = false)
      : name_(name), root_(std::move(root)), forward_(forward) {}
  const char* Name() const override { return name_; }

  void Start() override {
    std::string tmpl = (root_ / "pylo-intake-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      std::perror(tmpl.c_str());
      std::exit(1);
    }
    captureDir_ = tmpl;
    pylo_ = std::make_unique<PyloE2e::Harness>();
    nlohmann::json config = pylo_->BaseConfig();
    config["bufferPool"]["size"] = 512;
    config["spanCapture"] = {{"directory", captureDir_.string()},
                             {"maxFileNum", 10},
                             {"maxFileSize", g_captureFileBytes}};
    config["logStats"]["intervalInSeconds"] = 1;
    if (g_intakeNice) config["intake"]["nice"] = *g_intakeNice;
    if (forward_) {
      g_backend.Start();
      config["forward"] = {{"endpoint", "http://127.0.0.1:" + std::to_string(kBackendPort)},
                           {"protocol", "http/protobuf"},
                           {"insecure", true},
                           {"compression", g_forwardCompression}};
    }
    // Started on the receiving CPUs, as a unit's CPUAffinity= would start
    // it, so that what the daemon sizes by its allowed CPUs sees them; this
    // thread (the sender's) then goes back where it was.
    cpu_set_t own;
    const bool saved = ::sched_getaffinity(0, sizeof own, &own) == 0;
    PinToReceiverCpus(0);
    const auto ownSlack = static_cast<unsigned long>(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
    if (g_timerSlackNs > 0) ::prctl(PR_SET_TIMERSLACK, g_timerSlackNs, 0, 0, 0);
    pylo_->Start(config);
    if (g_timerSlackNs > 0) ::prctl(PR_SET_TIMERSLACK, ownSlack, 0, 0, 0);
    if (saved && !g_receiverCpus.empty()) {
      ::sched_setaffinity(0, sizeof own, &own);
    }
    if (!pylo_->WaitForLine("Pylo Service is running in", 30s)) {
      std::fprintf(stderr, "pylo did not start\n");
      std::exit(1);
    }
    static const std::regex buffer(R"(Receive buffer size: (\d+) bytes)");
    std::smatch m;
    for (const auto& line : pylo_->Lines()) {
      if (std::regex_search(line, m, buffer)) {
        g_daemonLogsBuffer = true;
        // Logged through asio, which on Linux reports half of what the
        // kernel reports (the size asked for, before the kernel doubles it
        // for its bookkeeping); the bare receivers read the kernel's figure.
        g_daemonAskedBuffer = std::stoi(m[1]);
        g_daemonGrantedBuffer = 2 * g_daemonAskedBuffer;
      }
    }
    if (!g_daemonLogsBuffer) {
      g_daemonGrantedBuffer = 2 * kLegacyReceiveBuffer;  // what SO_RCVBUF 65100 is granted
    }
    from_ = 0;
    if (!NextStats(10s)) {
      std::fprintf(stderr, "pylo logged no buffer statistics\n");
      std::exit(1);
    }
    // Every thread the daemon has by now; threads made later inherit the
    // CPUs of the thread that makes them.
    std::error_code ec;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(pylo_->Pid()) + "/task", ec)) {
      PinToReceiverCpus(static_cast<pid_t>(std::stoi(task.path().filename().string())));
    }
    for (const fs::path& task : FindTasks(pylo_->Pid(), "pylo-compress")) {
      const auto tid = static_cast<pid_t>(std::stoi(task.filename().string()));
      PinTo(tid, g_compressCpus);
      if (g_compressIdle) {
        SchedAttr attr;
        attr.policy = *g_compressIdle ? SCHED_IDLE : SCHED_OTHER;
        attr.nice = 19;
        SetSchedAttr(tid, attr);
      }
    }
    if (g_intakeSliceUs > 0) {
      for (const char* name :
           {"pylo-udp", "pylo-capture", "pylo-decode", "pylo-store", "pylo-stats"}) {
        for (const fs::path& task : FindTasks(pylo_->Pid(), name)) {
          SchedAttr attr;
          attr.nice = g_intakeNice.value_or(-10);
          attr.runtime = static_cast<std::uint64_t>(g_intakeSliceUs) * 1000;
          SetSchedAttr(static_cast<pid_t>(std::stoi(task.filename().string())), attr);
        }
      }
    }
    std::printf("  %-10s started; receive buffer %d bytes%s\n", name_, g_daemonGrantedBuffer,
                g_daemonLogsBuffer ? "" : " (assumed)");
  }

  Step Run(const std::vector<std::string>& datagrams, double rate, double seconds) override {
    const KernelCounters before = ReadKernelCounters();
    const std::uint64_t processedBefore = processed_, droppedBefore = dropped_;
    const double cpuBefore = ProcessCpuSeconds(pylo_->Pid());
    const auto threadsBefore = ThreadCpuSecondsByName(pylo_->Pid());
    const std::uint64_t openBefore = OpenRecords();
    const auto metricsBefore = ScrapeMetrics(kAdminPort);
    const TaskWaits waitsBefore = ThreadWaits(pylo_->Pid(), "pylo-udp");
    const double stealBefore = StealSeconds();
    const std::uint64_t requestsBefore = g_backend.Requests(), bytesBefore = g_backend.Bytes();
    g_timeline.Start(FindTask(pylo_->Pid(), "pylo-udp"), kAgentPort, true, seconds + 1);
    Step step = Begin(rate, SendPaced(datagrams, kAgentPort, rate, seconds));
    step.stealSeconds = StealSeconds() - stealBefore;
    // Lines logged after the send; done when all is accounted for or two
    // lines in a row show no progress.
    from_ = pylo_->LineCount();
    int still = 0;
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline && still < 2) {
      const std::uint64_t seen = processed_ + dropped_;
      if (!NextStats(5s)) {
        break;
      }
      AddKernel(step, before, ReadKernelCounters());
      step.delivered = processed_ - processedBefore;
      step.poolDrops = dropped_ - droppedBefore;
      if (step.Unexplained() <= 0) {
        break;
      }
      still = processed_ + dropped_ == seen ? still + 1 : 0;
    }
    g_timeline.Stop();
    // Finished capture files are compressed after the step's datagrams are
    // counted: wait until only the current file is left uncompressed.
    for (const auto until = Clock::now() + 30s; Clock::now() < until;) {
      int uncompressed = 0;
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(captureDir_, ec)) {
        uncompressed += entry.path().extension() == ".scap";
      }
      if (uncompressed <= 1) {
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    step.cpuSeconds = ProcessCpuSeconds(pylo_->Pid()) - cpuBefore;
    for (const auto& [name, seconds] : ThreadCpuSecondsByName(pylo_->Pid())) {
      const auto before = threadsBefore.find(name);
      step.threadSeconds[name] = seconds - (before == threadsBefore.end() ? 0 : before->second);
    }
    step.compressSeconds = step.threadSeconds["pylo-compress"];
    auto metrics = ScrapeMetrics(kAdminPort);
    auto rise = [&](const char* name) {
      const auto before = metricsBefore.find(name);
      return metrics[name] - (before == metricsBefore.end() ? 0 : before->second);
    };
    step.drains = rise("pylo_udp_drains_total");
    step.drainSeconds = rise("pylo_udp_drain_seconds_total");
    step.drainCpuSeconds = rise("pylo_udp_drain_cpu_seconds_total");
    step.slowDrains = rise("pylo_udp_slow_drains_total");
    step.latePauses = rise("pylo_udp_late_pauses_total");
    step.longestDrain = metrics["pylo_udp_drain_longest_seconds"];
    const TaskWaits waitsAfter = ThreadWaits(pylo_->Pid(), "pylo-udp");
    step.udpWaitSeconds = waitsAfter.waitSeconds - waitsBefore.waitSeconds;
    step.udpMinorFaults = waitsAfter.minorFaults - waitsBefore.minorFaults;
    step.peakRssKiB = PeakRssKiB(pylo_->Pid());
    if (forward_) {
      step.forwarding = true;
      step.backendRequests = g_backend.Requests() - requestsBefore;
      step.backendBytes = g_backend.Bytes() - bytesBefore;
      step.forwardBacklogBytes = metrics["pylo_forward_backlog_bytes"];
      step.forwardOldestSeconds = metrics["pylo_forward_oldest_unsent_seconds"];
      step.forwardSpansSent = rise("pylo_forward_spans_total{result=\"sent\"}");
      step.forwardSpansLost = rise("pylo_forward_spans_total{result=\"lost\"}");
    }
    const std::uint64_t openAfter = OpenRecords();
    step.compressed =
        step.delivered + openBefore > openAfter ? step.delivered + openBefore - openAfter : 0;
    return step;
  }

  void Stop() override {
    pylo_->Signal(SIGTERM);
    if (!pylo_->WaitExit(60s)) {
      std::fprintf(stderr, "pylo did not stop in time\n");
    }
    pylo_.reset();
    if (forward_) {
      g_backend.Stop();
    }
    std::error_code ec;
    fs::remove_all(captureDir_, ec);
  }

 private:
  // Whole records on disk in the capture files not yet compressed (the
  // writer's last block may still be in its buffer: at most 64 KiB).
  std::uint64_t OpenRecords() const {
    std::uint64_t records = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(captureDir_, ec)) {
      if (entry.path().extension() != ".scap") {
        continue;
      }
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in), {}};
      // The 20-byte header, then records of a 4-byte head (length, format,
      // reserved) and the datagram.
      for (std::size_t at = 20; at + 4 <= bytes.size();) {
        const std::size_t length =
            static_cast<unsigned char>(bytes[at]) |
            static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
        if (at + 4 + length > bytes.size()) {
          break;
        }
        ++records;
        at += 4 + length;
      }
    }
    return records;
  }

  // Waits for the next "Buffers allocated" line at or after from_.
  bool NextStats(std::chrono::milliseconds timeout) {
    static const std::regex stats(
        R"(Buffers allocated: (\d+), available: (\d+), processed: (\d+), dropped: (\d+)\.)");
    const auto line = pylo_->WaitForLineMatching(stats, timeout, from_);
    if (!line) {
      return false;
    }
    // Resume after the line just read.
    const auto lines = pylo_->Lines();
    for (std::size_t i = from_; i < lines.size(); ++i) {
      if (lines[i] == *line) {
        from_ = i + 1;
        break;
      }
    }
    std::smatch m;
    std::regex_search(*line, m, stats);
    processed_ = std::stoull(m[3]);
    dropped_ = std::stoull(m[4]);
    return true;
  }

  const char* name_;
  fs::path root_;
  bool forward_;
  fs::path captureDir_;
  std::unique_ptr<PyloE2e::Harness> pylo_;
  std::size_t from_ = 0;
  std::uint64_t processed_ = 0, dropped_ = 0;
};

// ---- figures ----------------------------------------------------------------

struct Result {
  double highest = 0;            // datagrams/s, every rate up to it passed
  std::uint64_t peakRssKiB = 0;  // the daemon's, after the highest step that passed
  std::optional<Step> atCpu;     // the step at --cpu-rate
  std::optional<Step> saturation;
  std::optional<Step> warmUp;  // the fresh daemon's first half second
};

struct Spread {
  double min = 0, median = 0, max = 0;
  bool empty = true;
};

Spread SpreadOf(std::vector<double> values) {
  Spread s;
  if (values.empty()) {
    return s;
  }
  std::sort(values.begin(), values.end());
  s.empty = false;
  s.min = values.front();
  s.max = values.back();
  const std::size_t n = values.size();
  s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return s;
}

std::string Format(const Spread& s, const char* format) {
  if (s.empty) {
    return "-";
  }
  char text[128];
  std::string f = std::string(format) + " / " + format + " / " + format;
  std::snprintf(text, sizeof text, f.c_str(), s.min, s.median, s.max);
  return text;
}

void PrintStep(const char* name, const Step& s, const char* verdict) {
  std::printf(
      "  %-10s %8.0f %8.0f %8llu %8llu %6llu %7llu %5llu %5llu %6lld %8.3f %7.1f %s\n", name,
      s.rate, s.achieved, static_cast<unsigned long long>(s.sent),
      static_cast<unsigned long long>(s.delivered), static_cast<unsigned long long>(s.poolDrops),
      static_cast<unsigned long long>(s.kernelDrops),
      static_cast<unsigned long long>(s.backlogDrops),
      static_cast<unsigned long long>(s.sendErrors), static_cast<long long>(s.Unexplained()),
      100 * s.Loss(), s.CpuMicrosPerDatagram(), verdict);
  if (s.drains > 0) {
    std::printf(
        "    pylo-udp: %.0f drains (%.1f datagrams each), %.1f ms wall, %.1f ms on the "
        "processor; %.0f slow, longest so far %.1f ms; %.0f late pauses; run-queue wait %.1f ms; "
        "%.0f minor faults; host steal %.1f ms; peak RSS %.1f MiB\n",
        s.drains, static_cast<double>(s.delivered) / s.drains, 1e3 * s.drainSeconds,
        1e3 * s.drainCpuSeconds, s.slowDrains, 1e3 * s.longestDrain, s.latePauses,
        1e3 * s.udpWaitSeconds, s.udpMinorFaults, 1e3 * s.stealSeconds,
        static_cast<double>(s.peakRssKiB) / 1024);
  }
  if (s.forwarding) {
    std::printf(
        "    forwarding: %llu requests (%.1f MiB) taken by the backend, %.0f spans sent, %.0f "
        "lost; at the end a backlog of %.1f MiB, the oldest unsent record %.1f s old; intake "
        "threads %.2f us/dgram, the forwarder's threads %.2f\n",
        static_cast<unsigned long long>(s.backendRequests),
        static_cast<double>(s.backendBytes) / (1 << 20), s.forwardSpansSent, s.forwardSpansLost,
        s.forwardBacklogBytes / (1 << 20), s.forwardOldestSeconds, s.IntakeMicrosPerDatagram(),
        s.ForwarderMicrosPerDatagram());
  }
  std::fflush(stdout);
}

void PrintStepHeader() {
  std::printf("  %-10s %8s %8s %8s %8s %6s %7s %5s %5s %6s %8s %7s\n", "receiver", "rate/s",
              "achieved", "sent", "deliverd", "pool", "rcvbuf", "blog", "snderr", "unexpl",
              "loss %", "us/dgm");
}

std::vector<double> ParseList(const char* text) {
  std::vector<double> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    out.push_back(std::atof(item.c_str()));
  }
  return out;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!value) {
      std::fprintf(stderr, "missing value after %s\n", arg.c_str());
      std::exit(2);
    }
    ++i;
    if (arg == "--seconds") {
      o.seconds = std::atof(value);
    } else if (arg == "--repetitions") {
      o.repetitions = std::max(1, std::atoi(value));
    } else if (arg == "--rates") {
      o.rates = ParseList(value);
      std::sort(o.rates.begin(), o.rates.end());
    } else if (arg == "--cpu-rate") {
      o.cpuRate = std::atof(value);
    } else if (arg == "--overload") {
      o.overload = std::atof(value);
    } else if (arg == "--datagrams") {
      o.datagrams = std::max(1, std::atoi(value));
    } else if (arg == "--timeline") {
      g_timelineMillis = std::atof(value);
    } else if (arg == "--compress-policy") {
      g_compressIdle = std::string(value) == "idle";
    } else if (arg == "--intake-slice-us") {
      g_intakeSliceUs = std::atol(value);
    } else if (arg == "--timer-slack-ns") {
      g_timerSlackNs = std::strtoul(value, nullptr, 10);
    } else if (arg == "--intake-nice") {
      g_intakeNice = std::atoi(value);
    } else if (arg == "--forward-compression") {
      g_forwardCompression = value;
    } else if (arg == "--backend-delay-ms") {
      g_backendDelayMs = std::atoi(value);
    } else if (arg == "--capture-file-mb") {
      o.captureFileBytes = std::strtoull(value, nullptr, 10) << 20;
    } else if (arg == "--decode-floor") {
      o.decodeFloor = std::atof(value);
    } else if (arg == "--count-floor") {
      o.countFloor = std::atof(value);
    } else if (arg == "--disk-dir") {
      o.diskDir = value;
    } else if (arg == "--shm-dir") {
      o.shmDir = value;
    } else if (arg == "--bytes") {
      const auto sizes = ParseList(value);
      if (sizes.size() != 2 || sizes[0] < 64 || sizes[1] > 65000 || sizes[0] >= sizes[1]) {
        std::fprintf(stderr, "--bytes MIN,MAX\n");
        std::exit(2);
      }
      o.minBytes = static_cast<std::size_t>(sizes[0]);
      o.maxBytes = static_cast<std::size_t>(sizes[1]);
    } else if (arg == "--receivers") {
      const char* const names[] = {"disk", "shm", "recv", "recvmmsg", "fwd"};
      for (bool& on : o.enabled) {
        on = false;
      }
      std::stringstream in(value);
      for (std::string item; std::getline(in, item, ',');) {
        const auto at = std::find(std::begin(names), std::end(names), item);
        if (at == std::end(names)) {
          std::fprintf(stderr, "unknown receiver %s\n", item.c_str());
          std::exit(2);
        }
        o.enabled[at - std::begin(names)] = true;
      }
    } else if (arg == "--receiver-cpus" || arg == "--compress-cpus") {
      std::vector<int>& cpus = arg == "--receiver-cpus" ? o.receiverCpus : o.compressCpus;
      std::stringstream in(value);
      for (std::string item; std::getline(in, item, ',');) {
        const auto dash = item.find('-');
        const int from = std::atoi(item.c_str());
        const int to = dash == std::string::npos ? from : std::atoi(item.c_str() + dash + 1);
        for (int cpu = from; cpu <= to; ++cpu) {
          cpus.push_back(cpu);
        }
      }
    } else {
      std::fprintf(stderr, "unknown option %s (see the header of bench/IntakeLoad.cpp)\n",
                   arg.c_str());
      std::exit(2);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  const auto started = Clock::now();
  const auto datagrams =
      IntakeBench::MakeDatagrams(options.datagrams, options.minBytes, options.maxBytes);
  g_receiverCpus = options.receiverCpus;
  g_compressCpus = options.compressCpus;
  std::size_t bytes = 0, smallest = ~std::size_t{0}, largest = 0;
  for (const auto& d : datagrams) {
    bytes += d.size();
    smallest = std::min(smallest, d.size());
    largest = std::max(largest, d.size());
  }
  std::printf(
      "%zu datagrams, %zu..%zu bytes (mean %zu), %d services x %d operations; %.1f s per "
      "step, %d repetitions\n",
      datagrams.size(), smallest, largest, bytes / datagrams.size(), IntakeBench::kServices,
      IntakeBench::kOperations, options.seconds, options.repetitions);
  const auto buffers = IntakeBench::ToBuffers(datagrams);
  std::vector<Floors> floors;
  g_captureFileBytes = options.captureFileBytes;

  // The daemon on disk first: the bare receivers then know its buffer.
  std::vector<std::unique_ptr<Receiver>> receivers;
  receivers.push_back(std::make_unique<DaemonReceiver>("pylo disk", options.diskDir));
  receivers.push_back(std::make_unique<DaemonReceiver>("pylo shm", options.shmDir));
  receivers.push_back(std::make_unique<BareReceiver>(false));
  receivers.push_back(std::make_unique<BareReceiver>(true));
  receivers.push_back(std::make_unique<DaemonReceiver>("pylo fwd", options.diskDir, true));
  const std::size_t n = receivers.size();
  // results[receiver][repetition]
  std::vector<std::vector<Result>> results(n, std::vector<Result>(options.repetitions));

  for (int rep = 0; rep < options.repetitions; ++rep) {
    std::printf("\nrepetition %d: ladder\n", rep + 1);
    floors.push_back(MeasureFloors(datagrams, buffers, options.diskDir, options));
    PrintStepHeader();
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t r = (k + rep) % n;
      if (!options.enabled[r]) {
        continue;
      }
      Receiver& receiver = *receivers[r];
      Result& result = results[r][rep];
      receiver.Start();
      // Not a step of the ladder: first datagrams pay for lazily made pool
      // buffers, caches and a thread that has not run yet. Printed all the
      // same, since it is the fresh daemon's first burst at the lowest rate.
      result.warmUp = receiver.Run(datagrams, options.rates.front(), kWarmUpSeconds);
      const Step& warm = *result.warmUp;
      const bool warmLost = warm.kernelDrops + warm.poolDrops + warm.backlogDrops > 0;
      PrintStep(receiver.Name(), warm, warmLost ? "warm-up: LOST" : "warm-up");
      if (warmLost) {
        g_timeline.Print(receiver.Name(), options.rates.front());
      }
      bool passing = true;
      bool timelinePrinted = false;
      for (const double rate : options.rates) {
        const Step step = receiver.Run(datagrams, rate, options.seconds);
        const bool passed = step.Passed();
        passing = passing && passed;
        if (passing) {
          result.highest = rate;
          result.peakRssKiB = step.peakRssKiB;
        }
        if (rate == options.cpuRate) {
          result.atCpu = step;
        }
        PrintStep(receiver.Name(), step,
                  passed ? (passing ? "pass" : "pass (not counted)")
                         : (step.achieved < kPaceLimit * rate ? "FAIL (sender short)" : "FAIL"));
        if (!timelinePrinted && step.kernelDrops + step.poolDrops + step.backlogDrops > 0) {
          g_timeline.Print(receiver.Name(), rate);
          timelinePrinted = true;
        }
        if (!passing && rate >= options.cpuRate) {
          break;
        }
      }
      receiver.Stop();
    }
  }

  double overload = options.overload;
  if (overload <= 0) {
    std::vector<double> bare;
    for (const auto& r : results[2]) {
      bare.push_back(r.highest > 0 ? r.highest : options.rates.front());
    }
    overload = std::max(4 * SpreadOf(bare).median, 4 * options.cpuRate);
  }
  // --overload below 0: no saturation runs.
  for (int rep = 0; rep < options.repetitions && options.overload >= 0; ++rep) {
    std::printf("\nrepetition %d: saturation at %.0f datagrams/s offered\n", rep + 1, overload);
    PrintStepHeader();
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t r = (k + rep) % n;
      if (!options.enabled[r]) {
        continue;
      }
      receivers[r]->Start();
      receivers[r]->Run(datagrams, options.rates.front(), kWarmUpSeconds);
      const Step step = receivers[r]->Run(datagrams, overload, options.seconds);
      receivers[r]->Stop();
      results[r][rep].saturation = step;
      PrintStep(receivers[r]->Name(), step,
                step.Unexplained() == 0 ? "all accounted for" : "UNEXPLAINED LOSS");
    }
  }

  // ---- summary ----
  using Pick = std::function<std::optional<double>(const Result&)>;
  const Pick highest = [](const Result& r) { return std::optional<double>(r.highest); };
  const Pick cpu = [](const Result& r) {
    return r.atCpu ? std::optional<double>(r.atCpu->CpuMicrosPerDatagram()) : std::nullopt;
  };
  // The same without the capture compression (level-9 gzip of every byte
  // received, on threads of its own): what the road of a datagram costs.
  const Pick cpuNoCompression = [](const Result& r) {
    return r.atCpu ? std::optional<double>(r.atCpu->CpuMicrosPerDatagram() -
                                           r.atCpu->CompressMicrosPerDatagram())
                   : std::nullopt;
  };
  const Pick lossAtCpu = [](const Result& r) {
    return r.atCpu ? std::optional<double>(100 * r.atCpu->Loss()) : std::nullopt;
  };
  const Pick saturation = [](const Result& r) {
    return r.saturation ? std::optional<double>(r.saturation->DeliveredPerSecond()) : std::nullopt;
  };
  const Pick unexplained = [](const Result& r) {
    return r.saturation ? std::optional<double>(double(r.saturation->Unexplained())) : std::nullopt;
  };
  auto spread = [&](std::size_t receiver, const Pick& pick) {
    std::vector<double> values;
    for (const auto& r : results[receiver]) {
      if (auto v = pick(r)) {
        values.push_back(*v);
      }
    }
    return SpreadOf(values);
  };
  std::printf(
      "\nsummary (min / median / max over %d repetitions; daemon receive buffer %d bytes "
      "granted%s)\n",
      options.repetitions, g_daemonGrantedBuffer,
      g_daemonLogsBuffer ? ", twice the logged figure, as the kernel counts it"
                         : ", not logged: SO_RCVBUF 65100 assumed");
  const Pick peakRss = [](const Result& r) {
    return r.peakRssKiB > 0 ? std::optional<double>(static_cast<double>(r.peakRssKiB) / 1024)
                            : std::nullopt;
  };
  std::printf("  %-10s %-28s %-24s %-24s %-24s %-30s %-14s %s\n", "receiver",
              "highest rate <0.1% loss", "CPU us/dgram @cpu-rate", "same w/o compression",
              "loss % @cpu-rate", "saturation delivered/s", "unexplained", "peak RSS MiB @highest");
  for (std::size_t r = 0; r < n; ++r) {
    if (!options.enabled[r]) {
      continue;
    }
    std::printf(
        "  %-10s %-28s %-24s %-24s %-24s %-30s %-14s %s\n", receivers[r]->Name(),
        Format(spread(r, highest), "%.0f").c_str(), Format(spread(r, cpu), "%.1f").c_str(),
        Format(spread(r, cpuNoCompression), "%.1f").c_str(),
        Format(spread(r, lossAtCpu), "%.3f").c_str(), Format(spread(r, saturation), "%.0f").c_str(),
        Format(spread(r, unexplained), "%.0f").c_str(), Format(spread(r, peakRss), "%.1f").c_str());
  }

  // The fresh starts: each repetition's warm-up, the first half second of
  // a daemon (or loop) just started, at the ladder's lowest rate.
  for (std::size_t r = 0; r < n; ++r) {
    if (!options.enabled[r]) {
      continue;
    }
    int clean = 0, counted = 0;
    std::string losses;
    for (const auto& result : results[r]) {
      if (!result.warmUp) {
        continue;
      }
      ++counted;
      const Step& warm = *result.warmUp;
      clean += warm.kernelDrops + warm.poolDrops + warm.backlogDrops == 0;
      char loss[32];
      std::snprintf(loss, sizeof loss, "%s%.3f", losses.empty() ? "" : ", ", 100 * warm.Loss());
      losses += loss;
    }
    std::printf("  %-10s fresh start at %.0f/s for %.1f s: no loss in %d of %d (loss %%: %s)\n",
                receivers[r]->Name(), options.rates.front(), kWarmUpSeconds, clean, counted,
                losses.c_str());
  }

  // Ratios within a repetition, then their spread: both sides of a ratio
  // ran minutes apart at most, under the same host load.
  auto ratio = [&](std::size_t a, std::size_t b, const Pick& pick) {
    std::vector<double> values;
    for (int rep = 0; rep < options.repetitions; ++rep) {
      const auto x = pick(results[a][rep]), y = pick(results[b][rep]);
      if (x && y && *y > 0) {
        values.push_back(*x / *y);
      }
    }
    std::string text = Format(SpreadOf(values), "%.2f");
    if (values.size() < static_cast<std::size_t>(options.repetitions)) {
      // A repetition whose reference figure is 0 gives no ratio.
      text +=
          " (" + std::to_string(values.size()) + " of " + std::to_string(options.repetitions) + ")";
    }
    return text;
  };
  std::printf("\nratios (min / median / max over repetitions; cpu-rate %.0f/s, overload %.0f/s)\n",
              options.cpuRate, overload);
  std::printf("  each a/b of the figure within one repetition: for CPU lower is better\n");
  std::printf("  %-26s %-30s %-30s %-30s %s\n", "", "highest rate", "CPU per datagram",
              "CPU w/o compression", "saturation");
  const struct {
    const char* label;
    std::size_t a, b;
  } pairs[] = {{"pylo disk / recv", 0, 2},
               {"pylo disk / recvmmsg", 0, 3},
               {"pylo shm / recv", 1, 2},
               {"capture disk / shm", 0, 1},
               {"recv / recvmmsg", 2, 3}};
  for (const auto& p : pairs) {
    std::printf("  %-26s %-30s %-30s %-30s %s\n", p.label, ratio(p.a, p.b, highest).c_str(),
                ratio(p.a, p.b, cpu).c_str(), ratio(p.a, p.b, cpuNoCompression).c_str(),
                ratio(p.a, p.b, saturation).c_str());
  }
  // The daemon on disk at --cpu-rate, stage by stage: the CPU of each of its
  // threads per datagram, beside the floor of that stage in the same
  // repetition.
  const char* const kThreads[] = {"pylo-udp",      "pylo-capture", "pylo-decode", "pylo-stats",
                                  "pylo-compress", "pylo-store",   "pylo-api",    "pylo"};
  std::printf("\npylo disk at %.0f/s: CPU us per datagram by thread (min / median / max)\n",
              options.cpuRate);
  for (const char* name : kThreads) {
    std::printf("  %-14s %s\n", name,
                Format(spread(0,
                              [name](const Result& r) {
                                return r.atCpu ? std::optional<double>(
                                                     r.atCpu->ThreadMicrosPerDatagram(name))
                                               : std::nullopt;
                              }),
                       "%.2f")
                    .c_str());
  }
  auto stageRatio = [&](const std::function<std::optional<double>(int)>& pick) {
    std::vector<double> values;
    for (int rep = 0; rep < options.repetitions; ++rep) {
      if (auto v = pick(rep)) {
        values.push_back(*v);
      }
    }
    return Format(SpreadOf(values), "%.2f");
  };
  auto daemonThread = [&](int rep, const char* name) -> std::optional<double> {
    const auto& step = results[0][rep].atCpu;
    return step ? std::optional<double>(step->ThreadMicrosPerDatagram(name)) : std::nullopt;
  };
  auto recvFloor = [&](int rep) -> std::optional<double> {
    const auto& step = results[2][rep].atCpu;
    return step ? std::optional<double>(step->CpuMicrosPerDatagram()) : std::nullopt;
  };
  auto per = [](std::optional<double> a, double b) -> std::optional<double> {
    return a && b > 0 ? std::optional<double>(*a / b) : std::nullopt;
  };
  auto sumOfFloors = [&](int rep) -> std::optional<double> {
    const auto recv = recvFloor(rep);
    if (!recv) {
      return std::nullopt;
    }
    return *recv + floors[rep].writeFloor.MicrosPerRecord() + floors[rep].CompressionFloor() +
           floors[rep].decode + floors[rep].count;
  };
  std::printf(
      "\nstage ratios, pylo disk at %.0f/s against the floors of the same repetition (min / "
      "median / max)\n",
      options.cpuRate);
  std::printf("  %-52s %s\n", "receive: pylo-udp / bare recv() loop",
              stageRatio([&](int rep) {
                const auto f = recvFloor(rep);
                return f ? per(daemonThread(rep, "pylo-udp"), *f) : std::nullopt;
              }).c_str());
  std::printf("  %-52s %s\n", "capture write: pylo-capture / 64 KiB write() (goal <= 2)",
              stageRatio([&](int rep) {
                return per(daemonThread(rep, "pylo-capture"),
                           floors[rep].writeFloor.MicrosPerRecord());
              }).c_str());
  std::printf("  %-52s %s\n", "capture writer code alone / 64 KiB write()",
              stageRatio([&](int rep) {
                return per(std::optional<double>(floors[rep].writer.MicrosPerRecord()),
                           floors[rep].writeFloor.MicrosPerRecord());
              }).c_str());
  std::printf("  %-52s %s\n", "compression: pylo-compress / libdeflate-9 floor",
              stageRatio([&](int rep) {
                return per(daemonThread(rep, "pylo-compress"), floors[rep].CompressionFloor());
              }).c_str());
  std::printf("  %-52s %s\n", "CompressFile / zlib-9 stream (same bytes)",
              stageRatio([&](int rep) {
                return per(std::optional<double>(floors[rep].compressFile.MicrosPerRecord()),
                           floors[rep].zlibNine.MicrosPerRecord());
              }).c_str());
  std::printf("  %-52s %s\n", "decode: pylo-decode / walker floor (goal <= 3)",
              stageRatio([&](int rep) {
                return per(daemonThread(rep, "pylo-decode"), floors[rep].decode);
              }).c_str());
  std::printf("  %-52s %s\n", "count: pylo-stats / packed flat-map floor (goal <= 2)",
              stageRatio([&](int rep) {
                return per(daemonThread(rep, "pylo-stats"), floors[rep].count);
              }).c_str());
  std::printf("  %-52s %s us\n", "sum of the floors", stageRatio(sumOfFloors).c_str());
  std::printf("  %-52s %s\n", "whole daemon / sum of the floors (goal <= 1.3)",
              stageRatio([&](int rep) {
                const auto sum = sumOfFloors(rep);
                const auto& step = results[0][rep].atCpu;
                return sum && step ? per(step->CpuMicrosPerDatagram(), *sum) : std::nullopt;
              }).c_str());
  if (options.decodeFloor > 0 || options.countFloor > 0) {
    std::printf("  (given floors: decode %.2f us, count %.2f us; 0 = measured here)\n",
                options.decodeFloor, options.countFloor);
  }

  if (options.enabled[0] && options.enabled[4]) {
    // Forwarding on against off, within each repetition, by the intake's
    // own threads: the goal is at most 1.1.
    auto fwdRatio = [&](const std::function<double(const Step&)>& figure) {
      return stageRatio([&](int rep) -> std::optional<double> {
        const auto& on = results[4][rep].atCpu;
        const auto& off = results[0][rep].atCpu;
        if (!on || !off || figure(*off) <= 0) {
          return std::nullopt;
        }
        return figure(*on) / figure(*off);
      });
    };
    auto perThread = [](const char* name) {
      return [name](const Step& s) { return s.ThreadMicrosPerDatagram(name); };
    };
    std::printf(
        "\nforwarding on / off at %.0f/s, CPU per datagram within a repetition (min / median / "
        "max)\n",
        options.cpuRate);
    std::printf("  %-52s %s\n", "intake threads: udp + capture + decode (goal <= 1.1)",
                fwdRatio([](const Step& s) { return s.IntakeMicrosPerDatagram(); }).c_str());
    for (const char* name :
         {"pylo-udp", "pylo-capture", "pylo-decode", "pylo-stats", "pylo-store", "pylo-compress"}) {
      std::printf("  %-52s %s\n", name, fwdRatio(perThread(name)).c_str());
    }
    std::printf("  %-52s %s\n", "whole daemon without the forwarder's threads",
                fwdRatio([](const Step& s) {
                  return s.CpuMicrosPerDatagram() - s.ForwarderMicrosPerDatagram();
                }).c_str());
    auto micros = [&](std::size_t receiver, const std::function<double(const Step&)>& figure) {
      return Format(spread(receiver,
                           [&](const Result& r) {
                             return r.atCpu ? std::optional<double>(figure(*r.atCpu))
                                            : std::nullopt;
                           }),
                    "%.2f");
    };
    std::printf("  %-52s %s (off) %s (on)\n", "intake threads, us per datagram",
                micros(0, [](const Step& s) { return s.IntakeMicrosPerDatagram(); }).c_str(),
                micros(4, [](const Step& s) { return s.IntakeMicrosPerDatagram(); }).c_str());
    std::printf("  %-52s %s\n", "forwarder (pylo-forward, -fwd-work, -fwd-send), us/dgram",
                micros(4, [](const Step& s) { return s.ForwarderMicrosPerDatagram(); }).c_str());
  }

  std::printf("\nrun took %.0f s\n", std::chrono::duration<double>(Clock::now() - started).count());
  return 0;
}
