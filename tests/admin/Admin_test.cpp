#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/AdminServer.h"
#include "admin/Metrics.h"
#include "auth/ProviderMetrics.h"
#include "collector/runtime/LoopThread.h"
#include "collector/runtime/Version.h"
#include "collector/stats/StatsMetrics.h"
#include "otlp/OtlpCounters.h"
#include "sorn/http/ListenAddress.h"
#include "sorn/http/ServerMetrics.h"
#include "tests/collector/stats/StatsTestSupport.h"
#include "tests/sorn/http/HttpTestSupport.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace StatsTest;

std::string Scrape(const std::shared_ptr<const Admin::Sources>& sources) {
  Admin::MetricsWriter writer(sources);
  std::string text;
  while (writer.Next(text)) {
  }
  return text;
}

// Sample lines of a family (any labels), in order.
std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) lines.push_back(line);
  }
  return lines;
}

class AdminMetrics : public ::testing::Test {
 protected:
  void SetUp() override { RunMainServiceJobs(); }
  void TearDown() override { RunMainServiceJobs(); }

  std::shared_ptr<const Admin::Sources> SourcesOf(
      bool perOperation, std::uint64_t maxSeries = Admin::kDefaultMaxOperationSeries) {
    auto sources = std::make_shared<Admin::Sources>();
    sources->stats = store_;
    sources->perOperation = perOperation;
    sources->maxOperationSeries = maxSeries;
    return sources;
  }

  std::shared_ptr<StatsService> store_ = std::make_shared<StatsService>(MainLoop());
};

TEST_F(AdminMetrics, EveryPairOnceInEachFamilyAcrossSlices) {
  // More pairs than two slices hold, so a pair at a slice's edge is seen.
  const std::size_t pairs = 2 * Admin::MetricsWriter::kSlice + 3;
  for (std::size_t i = 0; i < pairs; ++i) {
    store_->ProcessBatch(Batch("svc", {Span("op" + std::to_string(i), 1000)}));
  }
  const std::string text = Scrape(SourcesOf(true, 2 * pairs));
  for (const char* family :
       {"pylo_spans_total{", "pylo_span_errors_total{", "pylo_span_duration_seconds_count{"}) {
    const auto lines = Lines(text, family);
    ASSERT_EQ(lines.size(), pairs) << family;
    std::set<std::string> distinct(lines.begin(), lines.end());
    EXPECT_EQ(distinct.size(), pairs) << family;
  }
  // Every family has its HELP and TYPE once, before its samples.
  std::map<std::string, int> heads;
  std::istringstream in(text);
  std::string seen;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("# TYPE ")) ++heads[line.substr(7, line.find(' ', 7) - 7)];
  }
  for (const auto& [name, count] : heads) EXPECT_EQ(count, 1) << name;
  EXPECT_EQ(heads.count("pylo_span_duration_seconds"), 1u);

  EXPECT_TRUE(Lines(Scrape(SourcesOf(false)), "pylo_spans_total").empty());
}

// The label text of each sample line of a family, in order.
std::vector<std::string> SeriesOf(const std::string& text, const std::string& prefix) {
  std::vector<std::string> series;
  for (const auto& line : Lines(text, prefix)) {
    series.push_back(line.substr(prefix.size(), line.rfind('}') - prefix.size()));
  }
  return series;
}

// The pairs a scrape writes are those the registry held when its first
// per-pair family began: pairs that come while it is sent (here once the
// second family has begun) wait for the next scrape, so that every family
// has the same series, each once.
TEST_F(AdminMetrics, PairsAddedDuringAScrapeWaitForTheNextOne) {
  const auto add = [this](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      store_->ProcessBatch(
          Batch("svc" + std::to_string(i / 100), {Span("op" + std::to_string(i), 1000)}));
    }
  };
  add(0, 600);
  const auto sources = SourcesOf(true, 2000);
  Admin::MetricsWriter writer(sources);
  std::string text;
  while (writer.Next(text) && text.find("# HELP pylo_span_errors_total ") == std::string::npos) {
  }
  add(600, 700);
  while (writer.Next(text)) {
  }
  const auto spans = SeriesOf(text, "pylo_spans_total{");
  EXPECT_EQ(spans.size(), 600u);
  EXPECT_EQ(std::set<std::string>(spans.begin(), spans.end()).size(), spans.size());
  EXPECT_EQ(SeriesOf(text, "pylo_span_errors_total{"), spans);
  EXPECT_EQ(SeriesOf(text, "pylo_span_duration_seconds_count{"), spans);
  EXPECT_EQ(SeriesOf(Scrape(sources), "pylo_spans_total{").size(), 700u);
}

// Where each pair counts is kept from one scrape to the next over the same
// sources: after pairs of new services, of services already summed and of
// services past the sums came, a scrape writes what one over new sources
// writes.
TEST_F(AdminMetrics, ALaterScrapeSumsAsAFirstOne) {
  const auto add = [this](const std::string& service, int from, int to) {
    for (int i = from; i < to; ++i) {
      store_->ProcessBatch(Batch(service, {Span("op" + std::to_string(i), 1000 * (i + 1),
                                                {BoolTag("error", i % 3 == 0)})}));
    }
  };
  const auto pairFamilies = [](const std::string& text) {
    return text.substr(text.find("# HELP pylo_spans_total "));
  };
  add("a", 0, 5);
  add("b", 0, 2);
  const auto sources = SourcesOf(true, 10);  // 5 of their own, sums for 4 services and the rest
  const std::string first = pairFamilies(Scrape(sources));
  EXPECT_EQ(first, pairFamilies(Scrape(SourcesOf(true, 10))));
  add("c", 0, 3);
  add("a", 5, 7);
  add("d", 0, 1);
  add("e", 0, 2);
  add("f", 0, 1);
  add("b", 2, 3);
  const std::string later = pairFamilies(Scrape(sources));
  EXPECT_NE(later, first);
  EXPECT_EQ(later, pairFamilies(Scrape(SourcesOf(true, 10))));
  EXPECT_EQ(Lines(later, "pylo_spans_total{").size(), 10u);
  EXPECT_EQ(Lines(later, "pylo_spans_total{service=\"(other services)\"").size(), 1u);
}

// A writer leaves its memory (the label texts kept for the later families,
// the sums) to the thread's next one: what it held never shows in a later
// scrape's text, over other names or fewer pairs, and a writer made while
// another is sending (two scrapes at once) writes its own.
TEST_F(AdminMetrics, AWriterWritesItsOwnWhateverTheThreadsLastOneHeld) {
  const auto pairFamilies = [](const std::string& text) {
    return text.substr(text.find("# HELP pylo_spans_total "));
  };
  for (int i = 0; i < 40; ++i) {
    store_->ProcessBatch(
        Batch("first-" + std::to_string(i % 7), {Span("op" + std::to_string(i), 10)}));
  }
  auto other = std::make_shared<StatsService>(MainLoop());
  for (int i = 0; i < 9; ++i) {
    other->ProcessBatch(
        Batch("second-" + std::to_string(i % 4), {Span("x" + std::to_string(i), 20)}));
  }
  auto otherSources = std::make_shared<Admin::Sources>();
  otherSources->stats = other;
  otherSources->maxOperationSeries = 8;
  // Written by a thread that never wrote before.
  const std::string fresh =
      std::async(std::launch::async, [&] { return pairFamilies(Scrape(otherSources)); }).get();
  ASSERT_NE(fresh.find("second-"), std::string::npos);

  const std::string first = pairFamilies(Scrape(SourcesOf(true, 30)));
  const std::string second = pairFamilies(Scrape(otherSources));
  EXPECT_EQ(second, fresh);
  EXPECT_EQ(second.find("first-"), std::string::npos);

  Admin::MetricsWriter sending(SourcesOf(true, 30));
  std::string part;
  while (sending.Next(part) && part.find("# HELP pylo_span_errors_total ") == std::string::npos) {
  }
  EXPECT_EQ(pairFamilies(Scrape(otherSources)), fresh);
  while (sending.Next(part)) {
  }
  EXPECT_EQ(pairFamilies(part), first);
  EXPECT_EQ(pairFamilies(Scrape(otherSources)), fresh);
}

// The histogram reads the spans' own microseconds (13 us is not a whole
// millisecond), while the engine's time counter keeps whole milliseconds, at
// least one. Bounds are inclusive; a negative duration counts as 0; 10.000001 s
// lies past the last bound.
TEST_F(AdminMetrics, HistogramCountsTheSpansOwnMicroseconds) {
  store_->ProcessBatch(Batch("svc", {Span("op", 13), Span("op", 250), Span("op", 700),
                                     Span("op", 3000), Span("op", 2'000'000), Span("op", -5),
                                     Span("op", 10'000'001, {BoolTag("error", true)})}));
  const std::string text = Scrape(SourcesOf(true));
  const std::string labels = "{service=\"svc\",operation=\"op\"";
  std::string expected =
      "# HELP pylo_span_duration_seconds Span durations per service and operation, from the "
      "spans' own microseconds.\n"
      "# TYPE pylo_span_duration_seconds histogram\n";
  const std::pair<const char*, int> buckets[] = {
      {"0.0001", 2}, {"0.00025", 3}, {"0.0005", 3}, {"0.001", 4}, {"0.005", 5}, {"0.01", 5},
      {"0.025", 5},  {"0.05", 5},    {"0.1", 5},    {"0.25", 5},  {"0.5", 5},   {"1", 5},
      {"2.5", 6},    {"5", 6},       {"10", 6},     {"+Inf", 7},
  };
  for (const auto& [le, count] : buckets) {
    expected += "pylo_span_duration_seconds_bucket" + labels + ",le=\"" + le + "\"} " +
                std::to_string(count) + "\n";
  }
  expected += "pylo_span_duration_seconds_sum" + labels + "} 12.003964\n";
  expected += "pylo_span_duration_seconds_count" + labels + "} 7\n";
  const auto at = text.find("# HELP pylo_span_duration_seconds ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.substr(at), expected);
  EXPECT_EQ(Lines(text, "pylo_span_errors_total"),
            std::vector<std::string>{"pylo_span_errors_total" + labels + "} 1"});
  // The engine's counters as they always were: 1 + 1 + 1 + 3 + 2000 + 1 + 10000 ms.
  const auto stats = store_->GetStats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].second.at(0).second, (Stats{7, 1, 12007}));
}

// The OTLP listener's families, every result named even at zero.
TEST_F(AdminMetrics, OtlpFamiliesNameEveryResult) {
  auto counters = std::make_shared<Otlp::Counters>();
  counters->Count(Otlp::Result::kAccepted);
  counters->Count(Otlp::Result::kAccepted);
  counters->Count(Otlp::Result::kIntakeFull);
  counters->Count(Otlp::Result::kUnsupportedMediaType);
  counters->spansAccepted = 1024;
  counters->spansRefused = 3;
  auto sources = std::make_shared<Admin::Sources>();
  EXPECT_EQ(Scrape(sources).find("pylo_otlp_requests_total"), std::string::npos);
  sources->metrics.push_back(
      Metrics::MakeByResultSource<Otlp::Counters, Otlp::kMetricRows, Otlp::kMetricReader>(
          counters));
  const std::string text = Scrape(sources);
  const std::string expected =
      "# HELP pylo_otlp_requests_total OTLP/HTTP trace requests answered by the listener, by "
      "result.\n"
      "# TYPE pylo_otlp_requests_total counter\n"
      "pylo_otlp_requests_total{result=\"accepted\"} 2\n"
      "pylo_otlp_requests_total{result=\"bad_request\"} 0\n"
      "pylo_otlp_requests_total{result=\"not_found\"} 0\n"
      "pylo_otlp_requests_total{result=\"method_not_allowed\"} 0\n"
      "pylo_otlp_requests_total{result=\"too_large\"} 0\n"
      "pylo_otlp_requests_total{result=\"unsupported_media_type\"} 1\n"
      "pylo_otlp_requests_total{result=\"intake_full\"} 1\n"
      "pylo_otlp_requests_total{result=\"stopping\"} 0\n"
      "# HELP pylo_otlp_spans_total Spans of the OTLP/HTTP trace requests taken and decoded: "
      "accepted, or refused one by one.\n"
      "# TYPE pylo_otlp_spans_total counter\n"
      "pylo_otlp_spans_total{result=\"accepted\"} 1024\n"
      "pylo_otlp_spans_total{result=\"refused\"} 3\n";
  const auto at = text.find("# HELP pylo_otlp_requests_total ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.substr(at, expected.size()), expected);
}

TEST_F(AdminMetrics, LabelValuesOfHostileNamesAreEscaped) {
  store_->ProcessBatch(Batch("a\"b\\c", {Span("line\nbreak} x=\"1\"", 1000)}));
  store_->ProcessBatch(Batch("bad\xff", {Span("\xed\xb0\x80", 1000)}));
  const std::string text = Scrape(SourcesOf(true));
  EXPECT_EQ(Lines(text, "pylo_spans_total{"),
            (std::vector<std::string>{
                "pylo_spans_total{service=\"a\\\"b\\\\c\",operation=\"line\\nbreak} "
                "x=\\\"1\\\"\"} 1",
                "pylo_spans_total{service=\"bad\xef\xbf\xbd\",operation="
                "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"} "
                "1"}));
}

// M series a family: the first M / 2 pairs on their own, then sums per
// service for M - M / 2 - 1 services, then one for all others. The store's
// own overflow pair (a's third pair here) is summed even among the first,
// so no series is written twice, and every span counts once.
TEST_F(AdminMetrics, PerOperationFamiliesAreBoundedAndSumTheRest) {
  store_ = std::make_shared<StatsService>(MainLoop(), StatsService::kDefaultMaxPairs,
                                          StatsService::kMaxQueuedWeight, 2);
  store_->ProcessBatch(Batch("a", {Span("a0", 1000), Span("a1", 1000), Span("a2", 1000),
                                   Span("a3", 2'000'000, {BoolTag("error", true)})}));
  store_->ProcessBatch(Batch("b", {Span("b0", 1000), Span("b1", 1000)}));
  store_->ProcessBatch(Batch("c", {Span("c0", 1000)}));
  store_->ProcessBatch(Batch("d", {Span("d0", 1000)}));
  const std::string text = Scrape(SourcesOf(true, 6));
  const std::string other = "operation=\"(other operations)\"";
  EXPECT_EQ(
      Lines(text, "pylo_spans_total{"),
      (std::vector<std::string>{"pylo_spans_total{service=\"a\",operation=\"a0\"} 1",
                                "pylo_spans_total{service=\"a\",operation=\"a1\"} 1",
                                "pylo_spans_total{service=\"a\"," + other + "} 2",
                                "pylo_spans_total{service=\"b\"," + other + "} 2",
                                "pylo_spans_total{service=\"(other services)\"," + other + "} 2"}));
  EXPECT_EQ(Lines(text, "pylo_span_errors_total{service=\"a\"," + other),
            std::vector<std::string>{"pylo_span_errors_total{service=\"a\"," + other + "} 1"});
  EXPECT_EQ(Lines(text, "pylo_span_duration_seconds_sum{service=\"a\"," + other),
            std::vector<std::string>{"pylo_span_duration_seconds_sum{service=\"a\"," + other +
                                     "} 2.001"});
  EXPECT_EQ(Lines(text, "pylo_span_duration_seconds_count{").size(), 5u);
  EXPECT_EQ(Lines(text, "pylo_span_duration_seconds_bucket{").size(), 5u * 16);
}

// At the registry's bound, with names of the longest counted and every
// pair a service of its own (the most series the sums can make), a default
// scrape stays within 20 MB and still counts every span.
TEST_F(AdminMetrics, ScrapeAtTheRegistrysBoundIsAtMostTwentyMegabytes) {
  const auto name = [](char kind, std::uint64_t i) {
    std::string text = std::to_string(i);
    return std::string(StatsService::kMaxNameBytes - text.size(), kind) + text;
  };
  const std::uint64_t pairs = StatsService::kDefaultMaxPairs;
  for (std::uint64_t i = 0; i < pairs + 10; ++i) {
    store_->ProcessBatch(Batch(name('s', i), {Span(name('o', i), 1000)}));
  }
  ASSERT_EQ(store_->GetRegistry().Size(), pairs);
  const std::string text = Scrape(SourcesOf(true));
  EXPECT_LE(text.size(), 20'000'000u);
  const auto spans = Lines(text, "pylo_spans_total{");
  EXPECT_EQ(spans.size(), Admin::kDefaultMaxOperationSeries);
  std::uint64_t total = 0;
  for (const auto& line : spans) total += std::stoull(line.substr(line.rfind(' ') + 1));
  EXPECT_EQ(total, pairs + 10);
}

// ---------------------------------------------------------------------------

struct Answer {
  std::string head;
  std::string body;
  bool closed = false;
};

// One request on a new connection; the answer read to the close.
Answer Exchange(std::uint16_t port, const std::string& request) {
  Answer answer;
  const int fd = HttpTest::Connect(port);
  if (fd < 0) return answer;
  HttpTest::SendAll(fd, request);
  const auto received = HttpTest::ReadToClose(fd);
  ::close(fd);
  answer.closed = received.closed;
  const auto end = received.bytes.find("\r\n\r\n");
  answer.head = received.bytes.substr(0, end);
  if (end != std::string::npos) answer.body = received.bytes.substr(end + 4);
  return answer;
}

std::string Dechunk(std::string body) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t line = body.find("\r\n", at);
    if (line == std::string::npos) return "<bad chunking>";
    const std::size_t size = std::stoul(body.substr(at, line - at), nullptr, 16);
    if (size == 0) return out;
    out += body.substr(line + 2, size);
    at = line + 2 + size + 2;
  }
}

class AdminServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RunMainServiceJobs();
    captureDir_ =
        std::filesystem::temp_directory_path() / ("pylo-admin-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(captureDir_);
    store_ = std::make_shared<SpanFileStoreService>(captureDir_.string(), 4);
    stats_ = std::make_shared<StatsService>(MainLoop());
    statsEnd_ = StartLoopThread("test-stats", [stats = stats_] { stats->Run(); });
    // The statistics part is "ok" only once the thread's loop has turned.
    ASSERT_TRUE(Testing::WaitUntil([&] { return stats_->GetLastBeat().has_value(); }));
    MakeServer(Admin::AdminServer::kStallAfter);
  }
  void TearDown() override {
    server_.reset();
    stats_->Stop();
    statsEnd_.Wait();
    std::filesystem::remove_all(captureDir_);
    RunMainServiceJobs();
  }

  // A server (in place of the one before) listening on a port of its own.
  void MakeServer(std::chrono::steady_clock::duration stallAfter,
                  const std::string& address = "127.0.0.1", std::uint16_t port = 0) {
    server_.reset();
    Admin::Sources sources;
    sources.captureStore = store_;
    sources.stats = stats_;
    sources.api = api_;
    sources.apiEnabled = true;
    sources.udpBound = true;
    door_->Set(Sorn::DoorState::Status::kUp);
    sources.doors = {door_, provider_};
    sources.metrics = {MakeStatsMetrics(stats_), Sorn::Transport::PicoHttp::MakeServerMetrics(api_),
                       MakeIdentityProviderMetrics(provider_)};
    server_ = std::make_unique<Admin::AdminServer>(address, port, std::move(sources), stallAfter);
    ASSERT_TRUE(server_->Listen());
    server_->Start();
    port_ = server_->GetPort();
  }

  nlohmann::json Health(int& status) {
    const Answer a = Exchange(port_, "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n");
    status = a.head.starts_with("HTTP/1.1 200 ")   ? 200
             : a.head.starts_with("HTTP/1.1 503 ") ? 503
                                                   : 0;
    return nlohmann::json::parse(a.body, nullptr, false);
  }

  std::filesystem::path captureDir_;
  std::shared_ptr<SpanFileStoreService> store_;
  std::shared_ptr<StatsService> stats_;
  LoopEnd statsEnd_;
  std::shared_ptr<Sorn::Transport::PicoHttp::ServerCounters> api_ =
      std::make_shared<Sorn::Transport::PicoHttp::ServerCounters>();
  std::shared_ptr<Sorn::DoorState> door_ = std::make_shared<Sorn::DoorState>("otlp");
  std::shared_ptr<Sorn::DoorState> provider_ =
      std::make_shared<Sorn::DoorState>("identity provider", false);
  std::unique_ptr<Admin::AdminServer> server_;
  std::uint16_t port_ = 0;
};

// Every door by its name, as its owner set it; a vital door that is down or
// not yet tried fails /health, a door switched off or absent from the host
// does not, and the identity provider is shown without ever failing it.
TEST_F(AdminServerTest, HealthNamesEveryDoorAndFailsOnlyForAVitalOneNotUp) {
  api_->listening = true;
  using Status = Sorn::DoorState::Status;
  struct Case {
    Status door;
    Status provider;
    std::string doorPart;
    std::string providerPart;
    bool failing;  // the door
  } cases[] = {
      {Status::kUp, Status::kStarting, "ok", "starting", false},
      {Status::kDown, Status::kDown, "IPv4 127.0.0.1:4318: Address already in use", "no answer",
       true},
      {Status::kStarting, Status::kUp, "starting", "ok", true},
      {Status::kDisabled, Status::kDisabled, "disabled", "disabled", false},
      {Status::kAbsent, Status::kDown, "absent: IPv6 [::1]:4318: Address family not supported",
       "no answer", false},
  };
  for (const auto& c : cases) {
    door_->Set(c.door, c.door == Status::kAbsent ? "IPv6 [::1]:4318: Address family not supported"
                                                 : "IPv4 127.0.0.1:4318: Address already in use");
    provider_->Set(c.provider, "no answer");
    int status = 0;
    const auto health = Health(status);
    SCOPED_TRACE(health.dump());
    EXPECT_EQ(health["parts"]["otlp"], c.doorPart);
    EXPECT_EQ(health["parts"]["identity provider"], c.providerPart);
    EXPECT_EQ(health["parts"]["admin"], "ok");
    EXPECT_EQ(health["parts"]["api"], "ok");
    EXPECT_EQ(status, c.failing ? 503 : 200);
    EXPECT_EQ(health["failing"],
              c.failing ? nlohmann::json::array({"otlp"}) : nlohmann::json::array());
  }
  // The provider's families.
  provider_->Set(Status::kDown, "no answer");
  provider_->failures = 3;
  const Answer scrape = Exchange(port_, "GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n");
  const std::string text = Dechunk(scrape.body);
  EXPECT_NE(text.find("# TYPE pylo_identity_provider_up gauge\npylo_identity_provider_up 0\n"),
            std::string::npos);
  EXPECT_NE(text.find("# TYPE pylo_identity_provider_failed_fetches_total counter\n"
                      "pylo_identity_provider_failed_fetches_total 3\n"),
            std::string::npos);
  provider_->Set(Status::kUp);
  EXPECT_NE(Dechunk(Exchange(port_, "GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n").body)
                .find("pylo_identity_provider_up 1\n"),
            std::string::npos);
}

// "localhost" is a listener on 127.0.0.1 and one on ::1: with ::1's port
// held, the admin port answers on 127.0.0.1 and says it serves in part, as
// the other doors do.
TEST_F(AdminServerTest, HealthNamesTheAdminAddressThatCannotBind) {
  if (Sorn::Transport::PicoHttp::ResolveListenAddress("localhost").addresses.size() != 2) {
    GTEST_SKIP() << "the hosts file here does not name both loopbacks localhost";
  }
  const int held = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_addr = in6addr_loopback;
  if (::bind(held, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(held, 1) != 0) {
    ::close(held);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  socklen_t length = sizeof at;
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&at), &length), 0);
  const std::uint16_t port = ntohs(at.sin6_port);
  MakeServer(Admin::AdminServer::kStallAfter, "localhost", port);
  api_->listening = true;
  int status = 0;
  const auto health = Health(status);
  EXPECT_EQ(status, 503);
  EXPECT_EQ(health["parts"]["admin"],
            "IPv6 [::1]:" + std::to_string(port) + ": Address already in use");
  EXPECT_EQ(health["failing"], nlohmann::json::array({"admin"}));
  ::close(held);
}

TEST_F(AdminServerTest, HealthNamesEachFailingPartAndRecovers) {
  int status = 0;
  // The API has not listened yet.
  auto health = Health(status);
  EXPECT_EQ(status, 503);
  EXPECT_EQ(health["failing"], nlohmann::json::array({"api"}));
  EXPECT_EQ(health["version"], PYLO_VERSION);
  api_->listening = true;
  ASSERT_TRUE(Testing::WaitUntil([&] { return Health(status)["status"] == "ok"; }));
  EXPECT_EQ(status, 200);

  // No capture file can be made once the directory is gone; back when it returns.
  std::filesystem::remove_all(captureDir_);
  ASSERT_TRUE(Testing::WaitUntil(
      [&] { return Health(status)["failing"] == nlohmann::json::array({"capture"}); }));
  EXPECT_EQ(status, 503);
  std::filesystem::create_directory(captureDir_);
  ASSERT_TRUE(Testing::WaitUntil([&] { return Health(status)["status"] == "ok"; }));
  EXPECT_EQ(status, 200);
  const Answer root = Exchange(port_, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(root.head.starts_with("HTTP/1.1 200 OK")) << root.head;
}

TEST_F(AdminServerTest, HealthSeesAStalledStatisticsThreadAndItsRecovery) {
  api_->listening = true;
  int status = 0;
  // The bound given is the one applied: under a bound of zero every beat is late.
  MakeServer(std::chrono::seconds(0));
  ASSERT_TRUE(Testing::WaitUntil(
      [&] { return Health(status)["failing"] == nlohmann::json::array({"statistics"}); }));
  // Twice the beat interval: a turning loop stays well inside it.
  MakeServer(2 * StatsService::kBeatInterval);
  ASSERT_TRUE(Testing::WaitUntil([&] { return Health(status)["status"] == "ok"; }));
  // The statistics loop stops turning until the test lets it go (on every
  // way out, so that TearDown's stop is not stuck behind it).
  struct Hold {
    std::promise<void> promise;
    std::shared_future<void> released = promise.get_future().share();
    bool done = false;
    void Release() {
      if (!std::exchange(done, true)) promise.set_value();
    }
    ~Hold() { Release(); }
  } hold;
  stats_->Post([released = hold.released] { released.wait(); });
  ASSERT_TRUE(Testing::WaitUntil(
      [&] { return Health(status)["failing"] == nlohmann::json::array({"statistics"}); }));
  EXPECT_EQ(status, 503);
  EXPECT_EQ(Health(status)["parts"]["statistics"], "the statistics thread is stalled");
  hold.Release();
  ASSERT_TRUE(Testing::WaitUntil([&] { return Health(status)["status"] == "ok"; }));
  EXPECT_EQ(status, 200);
}

TEST_F(AdminServerTest, MethodsPathsAndHostileHeads) {
  const struct {
    std::string request;
    std::string statusLine;  // empty: closed without an answer
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /metrics?x=1 HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
      {"HEAD /health HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 "},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 405 Method Not Allowed"},
      {"DELETE /health HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"GET /../../etc/passwd HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /metrics/../health HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /nothing HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /health HTTP/1.1\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", ""},
      {"GET /health HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 400 Bad Request"},
      {"not http at all\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    const Answer a = Exchange(port_, c.request);
    EXPECT_TRUE(a.closed) << c.request.substr(0, 60);
    if (c.statusLine.empty()) {
      EXPECT_EQ(a.head, "") << c.request.substr(0, 60);
    } else {
      EXPECT_TRUE(a.head.starts_with(c.statusLine)) << c.request.substr(0, 60) << "\n" << a.head;
    }
  }
  const Answer head = Exchange(port_, "HEAD /metrics HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(head.head.starts_with("HTTP/1.1 200 OK")) << head.head;
  EXPECT_EQ(head.body, "");
  const Answer post = Exchange(port_, "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_NE(post.head.find("Allow: GET, HEAD"), std::string::npos) << post.head;
}

TEST_F(AdminServerTest, KeptAliveAndPipelinedRequestsAreAnsweredInOrder) {
  api_->listening = true;
  const Answer a = Exchange(port_,
                            "GET /metrics HTTP/1.1\r\n\r\n"
                            "GET /nothing HTTP/1.1\r\n\r\n"
                            "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n");
  const auto first = a.head;
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK")) << first;
  EXPECT_NE(first.find("Content-Type: text/plain; version=0.0.4; charset=utf-8"),
            std::string::npos);
  EXPECT_NE(first.find("Transfer-Encoding: chunked"), std::string::npos);
  const std::string metrics = Dechunk(a.body);
  EXPECT_NE(metrics.find("# TYPE pylo_stats_pairs gauge\npylo_stats_pairs 0\n"), std::string::npos);
  EXPECT_NE(metrics.find("process_open_fds "), std::string::npos);
  const auto notFound = a.body.find("HTTP/1.1 404 Not Found");
  const auto health = a.body.find("HTTP/1.1 200 OK", notFound);
  EXPECT_NE(notFound, std::string::npos);
  EXPECT_NE(health, std::string::npos);
}

TEST_F(AdminServerTest, ManyConnectionsNeverLockOutAHealthCheck) {
  api_->listening = true;
  std::vector<int> idle;
  for (int i = 0; i < 3 * static_cast<int>(Admin::AdminServer::kMaxConnections); ++i) {
    idle.push_back(HttpTest::Connect(port_));
    ASSERT_GE(idle.back(), 0);
  }
  int status = 0;
  EXPECT_TRUE(Testing::WaitUntil([&] { return Health(status)["status"] == "ok"; }));
  for (const int fd : idle) ::close(fd);
}

// The listener's end closes its connections in every state, each with its
// deadlines and pending work, and touches nothing of its loop after it.
TEST_F(AdminServerTest, ItsEndClosesEveryConnectionWhateverItsState) {
  api_->listening = true;
  const int idle = HttpTest::Connect(port_, false, 10);
  const int partHead = HttpTest::Connect(port_, false, 10);
  const int keptAlive = HttpTest::Connect(port_, false, 10);
  // A scrape whose peer takes nothing of its answer.
  const int scraping = HttpTest::Connect(port_, true, 10);
  for (const int fd : {idle, partHead, keptAlive, scraping}) ASSERT_GE(fd, 0);
  ASSERT_TRUE(HttpTest::SendAll(partHead, "GET /health HTTP/1.1\r\nHo"));
  ASSERT_TRUE(HttpTest::SendAll(keptAlive, "GET /health HTTP/1.1\r\n\r\n"));
  EXPECT_NE(HttpTest::ReadUntil(keptAlive, "\"status\""), "");
  ASSERT_TRUE(HttpTest::SendAll(scraping, "GET /metrics HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(Testing::WaitUntil([&] { return HttpTest::ServerSendQueues(port_) > 0; }));
  server_.reset();
  for (const int fd : {idle, partHead, keptAlive, scraping}) {
    const auto received = HttpTest::ReadToClose(fd);
    ::close(fd);
    EXPECT_TRUE(received.closed) << fd;
  }
}

}  // namespace
