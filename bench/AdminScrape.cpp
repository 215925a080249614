// Measures the admin listener: a /metrics scrape at 65,536 (service,
// operation) pairs, and what a scrape every second costs the intake.
//
// Part 1, in this process (with the daemon's allocator setting), twice: a
// statistics store holding 65,536 pairs, first with names of 20 to 30
// bytes (256 operations a service), then with
// the worst case for the scrape (names of 256 bytes, every pair a service
// of its own, so the per-service sums are as many as they can be); and an
// AdminServer on a loopback port with the default bound of series. Each
// repetition, interleaved (the order swapping): the floor, a plain loop
// doing the scrape's work from the same inputs (every pair's counters, copied
// beforehand into arrays laid out as the store's, summed into the series the
// text sums them in, each pair's series read from the text itself; then the
// same bytes, the text of one scrape taken apart beforehand and checked to
// come out the same: memcpy and std::to_chars into one reused piece of
// 256 KiB, sent chunked into a loopback socket with the server's kernel send
// buffer, drained by another thread; that loop's thread CPU), and one
// GET /metrics as the server does it
// (the pylo-admin thread's schedstat CPU over the whole exchange: the
// writer, the pieces, the socket); their ratio per repetition. Then the
// metrics writer alone in pieces of 256 KiB (wall time), sampling the heap
// in use after every piece (mallinfo2: transient memory is the highest rise
// over the heap before the scrape).
//
// Part 2, through the end-to-end harness (private namespaces, as root): the
// daemon as shipped, 65,536 pairs sent first, then paced datagrams of one
// batch each for --seconds per step, alternately without scrapes and with a
// GET /metrics every second (the order swapping each repetition). The
// intake's CPU is the schedstat time of its threads (pylo-udp, pylo-capture,
// pylo-decode, pylo-stats; not pylo-admin, whose work the scrape is) over the
// step and a short drain, per datagram the daemon received; datagrams sent
// and not received are printed per step.
//
//   tests/e2e/netns-run.sh <build>/bench/admin_scrape [--repetitions N]
//     [--seconds S] [--rate R]            (--seconds 0: the scrape alone)
//     [--names short|long|both]           (part 1's cases)
// A measurement, never a test: nothing in it fails on a figure.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "admin/AdminServer.h"
#include "admin/Metrics.h"
#include "collector/runtime/Logger.h"
#include "collector/runtime/LoopThread.h"
#include "collector/stats/StatsMetrics.h"
#include "farwind/ExportCounters.h"
#include "tests/e2e/Harness.h"
#include "tests/sorn/http/HttpTestSupport.h"
#include "tests/support/AgentDatagram.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
constexpr std::size_t kPairs = 65536;

struct Spread {
  double min, median, max;
};
Spread SpreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

std::string ServiceName(std::size_t i) { return "checkout-service-" + std::to_string(i / 256); }
std::string OperationName(std::size_t i) { return "GET /api/v2/orders/" + std::to_string(i % 256); }

// GET path on a new connection; the bytes of the answer (head included),
// kept in *text when asked (else counted only: growing a 120 MB string would
// be the client's cost, not the server's).
std::size_t Fetch(std::uint16_t port, const char* path, std::string* text = nullptr) {
  const int fd = HttpTest::Connect(port);
  if (fd < 0) return 0;
  HttpTest::SendAll(fd, std::string("GET ") + path + " HTTP/1.1\r\nConnection: close\r\n\r\n");
  std::size_t bytes = 0;
  char buffer[1 << 16];
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    bytes += static_cast<std::size_t>(got);
    if (text) text->append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

double ThreadCpuMs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// This process's thread of that name: its schedstat file (CPU nanoseconds first).
std::string SchedstatOf(const std::string& name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream commFile(task.path() / "comm");
    std::string comm;
    std::getline(commFile, comm);
    if (comm == name) return (task.path() / "schedstat").string();
  }
  return {};
}
double SchedstatMs(const std::string& path) {
  std::ifstream in(path);
  unsigned long long ns = 0;
  in >> ns;
  return static_cast<double>(ns) / 1e6;
}

// The body of a chunked answer (head and framing removed).
std::string Dechunk(const std::string& answer) {
  std::string body;
  std::size_t at = answer.find("\r\n\r\n") + 4;
  for (;;) {
    const std::size_t size = std::stoul(answer.substr(at, 16), nullptr, 16);
    at = answer.find("\r\n", at) + 2;
    if (size == 0) break;
    body.append(answer, at, size);
    at += size + 2;
  }
  return body;
}

// The floor: the scrape's bytes from their parts (the text before the
// per-pair families as one block, then per series its label text and
// values, read out of one scrape beforehand) written by a plain loop,
// memcpy and std::to_chars into one reused buffer of the server's piece
// size, each piece sent chunked into a loopback socket that another thread
// drains. Its CPU is the writing thread's.
class Floor {
 public:
  explicit Floor(const std::string& body) {
    const std::size_t families = body.find("# HELP pylo_spans_total ");
    own_ = body.substr(0, families);
    std::size_t at = families;
    auto line = [&] {
      const std::size_t end = body.find('\n', at);
      std::string_view l(body.data() + at, end - at);
      at = end + 1;
      return l;
    };
    auto head = [&] {
      std::string h(line());
      h += '\n';
      h += line();
      h += '\n';
      return h;
    };
    // Label text: between "{" and "}" (bucket lines: before ",le=").
    auto labels = [](std::string_view l) {
      const std::size_t open = l.find('{');
      return std::string(l.substr(open + 1, l.rfind("} ") - open - 1));
    };
    auto value = [](std::string_view l) {
      std::uint64_t v = 0;
      const auto text = l.substr(l.rfind(' ') + 1);
      std::from_chars(text.data(), text.data() + text.size(), v);
      return v;
    };
    heads_[0] = head();
    while (at < body.size() && body[at] != '#') {
      const auto l = line();
      series_.push_back({labels(l), value(l), 0, {}, 0});
    }
    heads_[1] = head();
    for (auto& s : series_) s.errors = value(line());
    heads_[2] = head();
    for (auto& s : series_) {
      for (auto& b : s.buckets) b = value(line());
      line();  // +Inf: the spans
      const auto l = line();
      const auto text = l.substr(l.rfind(' ') + 1);
      std::from_chars(text.data(), text.data() + text.size(), s.sum);
      line();  // _count: the spans
    }
    buffer_.resize(kPiece + 64 * 1024);
  }

  // The body as the loop writes it, to compare with the server's.
  std::string Text() {
    std::string text;
    Write([&text](std::string_view piece) { text += piece; });
    return text;
  }

  // Every pair's counters, as the store holds them, and the series each is
  // summed in: the text's own series of the pair if it has one, else its
  // service's "(other operations)" series, else "(other services)"'s. True
  // when the sums come out as the text's values.
  bool TakeInputs(const StatsService& stats) {
    std::unordered_map<std::string_view, std::uint32_t> seriesOf;
    for (std::uint32_t i = 0; i < series_.size(); ++i) seriesOf.emplace(series_[i].labels, i);
    const auto labels = [](std::string_view service, std::string_view operation) {
      std::string text = "service=\"";
      text += service;
      text += "\",operation=\"";
      text += operation;
      text += '"';
      return text;
    };
    const auto& registry = stats.GetRegistry();
    // Absent when every summed pair's service has a series of its own.
    const auto othersAt =
        seriesOf.find(labels(StatsService::kOtherServices, StatsService::kOtherOperations));
    const std::uint32_t others = othersAt == seriesOf.end() ? kOwn : othersAt->second;
    std::vector<StatsService::PairReading> slice(4096);
    for (std::uint64_t first = 0;;) {
      slice.resize(stats.ReadPairs(first, slice));
      if (slice.empty()) break;
      for (const auto& pair : slice) {
        const auto& entry = registry.Get(pair.index);
        const std::string_view service = entry.service->id_value;
        const std::string_view operation = entry.operation->id_value;
        auto it = operation == StatsService::kOtherOperations
                      ? seriesOf.end()
                      : seriesOf.find(labels(service, operation));
        const bool own = it != seriesOf.end();
        if (!own) it = seriesOf.find(labels(service, StatsService::kOtherOperations));
        const std::uint32_t place = own ? kOwn : it != seriesOf.end() ? it->second : others;
        if (!own && place == kOwn) return false;  // a pair the text does not count
        places_.push_back(place);
        counters_.push_back(pair.stats);
        histograms_.push_back(pair.durations);
      }
      first += slice.size();
      slice.resize(4096);
    }
    Sum();
    for (std::uint32_t i = 0; i < series_.size(); ++i) {
      if (sums_[i].invocations == 0 && sums_[i].errors == 0) continue;
      if (sums_[i].invocations != series_[i].spans || sums_[i].errors != series_[i].errors) {
        return false;
      }
    }
    return true;
  }

  // One run of the loop over a loopback connection; its CPU in ms.
  double Run() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::thread drain([port = ntohs(address.sin_port)] {
      const int fd = HttpTest::Connect(port);
      char buffer[1 << 16];
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
      ::close(fd);
    });
    const int fd = ::accept(listener, nullptr, nullptr);
    // The kernel send buffer of the server's connections (its start line
    // "kernel send buffer per connection: 65536"): with the default,
    // autotuned to megabytes, a piece left in one call where the server's
    // connection takes it in several turns of its loop.
    const int sendBuffer = 64 << 10;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    const double cpu = ThreadCpuMs();
    Sum();
    Write([fd](std::string_view piece) {
      for (std::size_t sent = 0; sent < piece.size();) {
        const ssize_t n = ::send(fd, piece.data() + sent, piece.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
    });
    const double ms = ThreadCpuMs() - cpu;
    ::close(fd);
    ::close(listener);
    drain.join();
    return ms;
  }

 private:
  static constexpr std::size_t kPiece = 256 * 1024;
  // Room before each piece for its chunk size.
  static constexpr std::size_t kFront = 16;
  static constexpr std::array<std::string_view, 15> kLe = {
      "0.0001", "0.00025", "0.0005", "0.001", "0.005", "0.01", "0.025", "0.05",
      "0.1",    "0.25",    "0.5",    "1",     "2.5",   "5",    "10"};

  struct Series {
    std::string labels;
    std::uint64_t spans, errors;
    std::array<std::uint64_t, 15> buckets;
    double sum;
  };

  template <typename Send>
  void Write(Send&& send) {
    char* const base = buffer_.data();
    char* p = base + kFront;
    auto put = [&p](std::string_view s) {
      std::memcpy(p, s.data(), s.size());
      p += s.size();
    };
    auto number = [&p](auto v) { p = std::to_chars(p, p + 32, v).ptr; };
    auto flush = [&](bool last) {
      if (p - base >= static_cast<std::ptrdiff_t>(kPiece) || last) {
        const std::size_t size = static_cast<std::size_t>(p - base) - kFront;
        char head[kFront];
        const int n = std::snprintf(head, sizeof head, "%zx\r\n", size);
        char* start = base + kFront - n;
        std::memcpy(start, head, static_cast<std::size_t>(n));
        put("\r\n");
        if (last) put("0\r\n\r\n");
        send(std::string_view(start, static_cast<std::size_t>(p - start)));
        p = base + kFront;
      }
    };
    put(own_);
    put(heads_[0]);
    for (const auto& s : series_) {
      put("pylo_spans_total{");
      put(s.labels);
      put("} ");
      number(s.spans);
      *p++ = '\n';
      flush(false);
    }
    put(heads_[1]);
    for (const auto& s : series_) {
      put("pylo_span_errors_total{");
      put(s.labels);
      put("} ");
      number(s.errors);
      *p++ = '\n';
      flush(false);
    }
    put(heads_[2]);
    for (const auto& s : series_) {
      for (std::size_t b = 0; b < kLe.size(); ++b) {
        put("pylo_span_duration_seconds_bucket{");
        put(s.labels);
        put(",le=\"");
        put(kLe[b]);
        put("\"} ");
        number(s.buckets[b]);
        *p++ = '\n';
      }
      put("pylo_span_duration_seconds_bucket{");
      put(s.labels);
      put(",le=\"+Inf\"} ");
      number(s.spans);
      put("\npylo_span_duration_seconds_sum{");
      put(s.labels);
      put("} ");
      number(s.sum);
      put("\npylo_span_duration_seconds_count{");
      put(s.labels);
      put("} ");
      number(s.spans);
      *p++ = '\n';
      flush(false);
    }
    flush(true);
  }

  // The pairs' counters summed where the text sums them: a plain loop over
  // the arrays, the place of each pair beside it.
  void Sum() {
    sums_.assign(series_.size(), {});
    sumHistograms_.assign(series_.size(), {});
    for (std::size_t i = 0; i < places_.size(); ++i) {
      const std::uint32_t place = places_[i];
      if (place == kOwn) continue;
      Stats& sum = sums_[place];
      sum.invocations += counters_[i].invocations;
      sum.errors += counters_[i].errors;
      sum.timeMs += counters_[i].timeMs;
      auto& durations = sumHistograms_[place];
      durations.sumUs += histograms_[i].sumUs;
      for (std::size_t b = 0; b < durations.buckets.size(); ++b) {
        durations.buckets[b] += histograms_[i].buckets[b];
      }
    }
    // Kept from the optimiser: nothing reads the sums otherwise.
    std::uint64_t check = 0;
    for (const auto& sum : sums_) check += sum.invocations;
    sink_ = check;
  }

  static constexpr std::uint32_t kOwn = ~0u;
  std::string own_;
  std::array<std::string, 3> heads_;
  std::vector<Series> series_;
  std::vector<char> buffer_;
  std::vector<std::uint32_t> places_;
  std::vector<Stats> counters_;
  std::vector<StatsService::DurationHistogram> histograms_;
  std::vector<Stats> sums_;
  std::vector<StatsService::DurationHistogram> sumHistograms_;
  volatile std::uint64_t sink_ = 0;
};

std::string LongName(char kind, std::size_t i) {
  const std::string number = std::to_string(i);
  return std::string(StatsService::kMaxNameBytes - number.size(), kind) + number;
}

void PartOne(int repetitions, bool longNames) {
  static Service mainLoop;
  auto stats = std::make_shared<StatsService>(mainLoop);
  if (longNames) {
    for (std::size_t i = 0; i < kPairs; ++i) {
      auto batch = std::make_shared<jaegertracing::thrift::Batch>();
      batch->process.serviceName = LongName('s', i);
      jaegertracing::thrift::Span span;
      span.operationName = LongName('o', i);
      span.duration = static_cast<std::int64_t>(i % 3000) * 1000;
      batch->spans.push_back(span);
      stats->ProcessBatch(batch);
    }
  }
  for (std::size_t i = 0; !longNames && i < kPairs; i += 256) {
    auto batch = std::make_shared<jaegertracing::thrift::Batch>();
    batch->process.serviceName = ServiceName(i);
    for (std::size_t j = i; j < i + 256; ++j) {
      jaegertracing::thrift::Span span;
      span.operationName = OperationName(j);
      span.duration = static_cast<std::int64_t>(j % 3000) * 1000;
      batch->spans.push_back(span);
    }
    stats->ProcessBatch(batch);
  }
  auto sources = std::make_shared<Admin::Sources>();
  sources->stats = stats;
  // The parts a scrape always had beside the statistics.
  sources->metrics = {Admin::MakeCaptureProbeMetrics(sources->captureProbe),
                      MakeStatsMetrics(stats), MakeExportMetrics()};
  Admin::AdminServer server("127.0.0.1", 0, *sources);
  if (!server.Listen()) std::exit(1);
  server.Start();
  // The thread names itself once it runs.
  std::string admin;
  while ((admin = SchedstatOf("pylo-admin")).empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // The same bytes: the loop's text against a scrape's, once. The text before
  // the per-pair families holds the process's figures, which move between
  // scrapes; the loop's copy is that of this scrape.
  std::string answer;
  Fetch(server.GetPort(), "/metrics", &answer);
  const std::string body = Dechunk(answer);
  Floor floor(body);
  const bool same = Dechunk("\r\n\r\n" + floor.Text()) == body;
  const bool sums = floor.TakeInputs(*stats);
  std::vector<double> floorMs, scrapeMs, ratio, httpMs, writerMs, transientMb;
  std::size_t bytes = 0;
  for (int r = 0; r < repetitions; ++r) {
    double f = 0, s = 0;
    auto scrape = [&] {
      const double cpu = SchedstatMs(admin);
      const auto t0 = Clock::now();
      bytes = Fetch(server.GetPort(), "/metrics");
      httpMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      // The loop's CPU is counted when it has gone back to waiting.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      s = SchedstatMs(admin) - cpu;
    };
    if (r % 2 == 0) {
      f = floor.Run();
      scrape();
    } else {
      scrape();
      f = floor.Run();
    }
    floorMs.push_back(f);
    scrapeMs.push_back(s);
    ratio.push_back(s / f);

    malloc_trim(0);
    const std::size_t before = mallinfo2().uordblks;
    std::size_t peak = before;
    const auto t1 = Clock::now();
    {
      Admin::MetricsWriter writer(sources);
      bool more = true;
      std::string piece;
      while (more) {
        piece.clear();
        piece.reserve(256 * 1024 + 4096);
        while (more && piece.size() < 256 * 1024) more = writer.Next(piece);
        peak = std::max(peak, mallinfo2().uordblks);
      }
    }
    writerMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
    transientMb.push_back(static_cast<double>(peak - before) / (1 << 20));
  }
  const auto h = SpreadOf(httpMs);
  const auto w = SpreadOf(writerMs);
  const auto fl = SpreadOf(floorMs);
  const auto sc = SpreadOf(scrapeMs);
  const auto q = SpreadOf(ratio);
  const auto m = SpreadOf(transientMb);
  std::printf("scrape at %zu pairs (%s): %.2f MB of text; the loop's bytes %s, its sums %s\n",
              kPairs, longNames ? "256-byte names, a service each" : "names of 20-30 bytes",
              static_cast<double>(bytes) / 1e6, same ? "the same" : "DIFFER",
              sums ? "the same" : "DIFFER");
  std::printf("  plain loop, its CPU            ms min %.2f median %.2f max %.2f\n", fl.min,
              fl.median, fl.max);
  std::printf("  GET /metrics, the server's CPU ms min %.2f median %.2f max %.2f\n", sc.min,
              sc.median, sc.max);
  std::printf("  ratio (per repetition)            min %.1f median %.1f max %.1f\n", q.min,
              q.median, q.max);
  std::printf("  GET /metrics, wall             ms min %.1f median %.1f max %.1f\n", h.min,
              h.median, h.max);
  std::printf("  writer alone, wall             ms min %.1f median %.1f max %.1f\n", w.min,
              w.median, w.max);
  std::printf("  writer's transient heap        MB min %.2f median %.2f max %.2f\n", m.min,
              m.median, m.max);
}

// Summed schedstat seconds of the daemon's intake threads.
double IntakeCpuSeconds(pid_t pid) {
  double total = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream commFile(task.path() / "comm");
    std::string comm;
    std::getline(commFile, comm);
    if (comm != "pylo-udp" && comm != "pylo-capture" && comm != "pylo-decode" &&
        comm != "pylo-stats") {
      continue;
    }
    std::ifstream in(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (in >> ns) total += static_cast<double>(ns) / 1e9;
  }
  return total;
}

// pylo_udp_received_datagrams_total summed over the sockets.
double Received(std::uint16_t port) {
  const int fd = HttpTest::Connect(port);
  if (fd < 0) return -1;
  HttpTest::SendAll(fd, "GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n");
  const auto text = HttpTest::ReadToClose(fd).bytes;
  ::close(fd);
  double sum = 0;
  const std::string name = "\npylo_udp_received_datagrams_total{";
  for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    const auto space = text.find("} ", at);
    sum += std::stod(text.substr(space + 2, text.find('\n', space) - space - 2));
  }
  return sum;
}

void PartTwo(int repetitions, double seconds, double rate) {
  PyloE2e::Harness pylo;
  auto config = pylo.BaseConfig();
  config["bufferPool"]["size"] = 512;
  config["spanCapture"]["maxFileSize"] = 64 << 20;
  pylo.Start(config);
  if (!pylo.WaitForLine("Pylo Service is running in", std::chrono::seconds(30))) std::exit(1);
  const std::uint16_t admin = 14271;

  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(6831);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto send = [&](const std::string& d) {
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  // 65,536 pairs, 256 per datagram, paced so that none is lost.
  for (std::size_t i = 0; i < kPairs; i += 256) {
    std::vector<std::string> ops;
    for (std::size_t j = i; j < i + 256; ++j) ops.push_back(OperationName(j));
    send(AgentDatagram::EmitBatch(AgentDatagram::BatchOf(ServiceName(i), ops)));
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  const std::string datagram = AgentDatagram::EmitBatch(
      AgentDatagram::BatchOf("shop", {"checkout", "pay", "ship", "GET /cart"}));

  double lostNone = 0, lostScraped = 0;
  auto step = [&](bool scrape) {
    std::atomic<bool> done{false};
    std::thread scraper;
    if (scrape) {
      scraper = std::thread([&] {
        while (!done) {
          const auto next = Clock::now() + std::chrono::seconds(1);
          Fetch(admin, "/metrics");
          while (!done && Clock::now() < next)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
    }
    const double received0 = Received(admin);
    const double cpu0 = IntakeCpuSeconds(pylo.Pid());
    const auto start = Clock::now();
    const auto total = static_cast<std::size_t>(seconds * rate);
    for (std::size_t i = 0; i < total; ++i) {
      std::this_thread::sleep_until(start + std::chrono::duration<double>(i / rate));
      send(datagram);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // drain
    const double cpu = IntakeCpuSeconds(pylo.Pid()) - cpu0;
    done = true;
    if (scraper.joinable()) scraper.join();
    const double received = Received(admin) - received0;
    (scrape ? lostScraped : lostNone) = static_cast<double>(total) - received;
    return cpu / received * 1e9;
  };
  std::vector<double> none, scraped, ratio;
  for (int r = 0; r < repetitions; ++r) {
    double a = 0, b = 0;
    if (r % 2 == 0) {
      a = step(false);
      b = step(true);
    } else {
      b = step(true);
      a = step(false);
    }
    none.push_back(a);
    scraped.push_back(b);
    ratio.push_back(b / a);
    std::printf(
        "  repetition %d: none %.0f ns, scrape/s %.0f ns per datagram; not received %.0f, %.0f\n",
        r + 1, a, b, lostNone, lostScraped);
  }
  const auto n = SpreadOf(none);
  const auto s = SpreadOf(scraped);
  const auto q = SpreadOf(ratio);
  std::printf("intake CPU per datagram at %.0f/s, %zu pairs held:\n", rate, kPairs);
  std::printf("  no scrape      ns min %.0f median %.0f max %.0f\n", n.min, n.median, n.max);
  std::printf("  scrape every s ns min %.0f median %.0f max %.0f\n", s.min, s.median, s.max);
  std::printf("  ratio             min %.3f median %.3f max %.3f\n", q.min, q.median, q.max);
  ::close(fd);
  pylo.Signal(SIGTERM);
  pylo.WaitExit();
}

}  // namespace

int main(int argc, char** argv) {
  int repetitions = 5;
  double seconds = 5;
  double rate = 20000;
  std::string names = "both";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--repetitions") repetitions = std::stoi(argv[i + 1]);
    if (flag == "--seconds") seconds = std::stod(argv[i + 1]);
    if (flag == "--rate") rate = std::stod(argv[i + 1]);
    if (flag == "--names") names = argv[i + 1];
  }
  // The daemon's allocator setting (app/main.cpp): every block of 128 KiB
  // or more is mapped when made and unmapped when freed, so that a scrape's
  // larger blocks cost here the page faults they cost there. Without it the
  // threshold slides up after the first such free and they came from the
  // heap, already mapped.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  InitProcessObjects();
  InitConsoleLog(kError);
  if (names != "long") PartOne(repetitions, false);
  if (names != "short") PartOne(repetitions, true);
  if (seconds > 0) PartTwo(repetitions, seconds, rate);
  return 0;
}
