// The forwarder's faults against the running service, a row each: the
// backend asking to wait (RESOURCE_EXHAUSTED with RetryInfo, 503 with
// Retry-After; for a few seconds, or for years past the cap), refusing the
// requests that hold a marked span (INVALID_ARGUMENT, 400), refusing the
// credentials until the headers file holds a new token (UNAUTHENTICATED,
// 401), taking part of a request, hanging, away during a flood, and a
// capture file a crash cut short. Each row checks by span id that what the
// backend took is every span the service accepted less those counted as not
// delivered, that what came twice is no more than the retries sent again,
// and what /health's "forward" part and the log said meanwhile.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/ForwardE2e.h"
#include "tests/e2e/OtlpReceiver.h"
#include "tests/forward/Backends.h"
#include "tests/forward/CaptureFiles.h"

namespace {

using namespace ForwardE2e;
using PyloE2e::OtlpReceiver;
using Clock = std::chrono::steady_clock;

// The deadline of the rows whose backend hangs; the others keep the
// default, which a slow (sanitised, loaded) receiver's answer never misses.
constexpr int kHangTimeoutSeconds = 2;
// The most spans one request holds, what a retry may send twice: a request
// closes at 512 spans, never splitting a record (25 spans at most here).
constexpr std::uint64_t kMaxRequestSpans = 511 + 25;
constexpr int kRetryDelaySeconds = 3;
// What a backend asks for by mistake: ten years.
constexpr std::int64_t kYearsSeconds = 10 * 365 * 24 * 3600;
constexpr std::uint64_t kPartlyRejected = 5;
// The token the backends of the credentials rows take, and the one the
// service starts with.
constexpr const char* kNewToken = "Bearer e2e-renewed-t0ken";
constexpr const char* kOldToken = "Bearer e2e-expired-t0ken";

// One answer of the backend, as each protocol says it.
enum class Answer { kRetry, kRetryYears, kPartial, kHang };

struct Took {
  std::multiset<std::uint64_t> ids;  // accepted, each time
  std::set<std::uint64_t> refused;   // refused: rejected, or a partial success's rejected part
  std::vector<Clock::time_point> calls;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual json Forward() const = 0;  // the "/forward" keys that reach it
  // The next `calls` calls get `answer`; the rest OK.
  virtual void Script(Answer answer, int calls) = 0;
  // Before any script: calls without kNewToken are refused as
  // unauthenticated; calls holding one of `marked` refused whole as
  // invalid.
  virtual void RequireToken() = 0;
  virtual void RefuseHolding(const std::set<std::uint64_t>& marked) = 0;
  virtual Took Taken() = 0;
  virtual void Down() = 0;
  virtual void Up() = 0;
};

// The gRPC library's receiver: RESOURCE_EXHAUSTED with RetryInfo,
// INVALID_ARGUMENT.
class Grpc final : public Backend {
 public:
  Grpc() : receiver_(std::make_unique<OtlpReceiver>()) {}
  json Forward() const override {
    return {{"endpoint", "http://127.0.0.1:" + std::to_string(kOtlpReceiverPort)},
            {"protocol", "grpc"}};
  }
  void Script(Answer answer, int calls) override {
    using A = OtlpReceiver::Answer;
    switch (answer) {
      case Answer::kRetry:
        return receiver_->AnswerNext(calls,
                                     A::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "slow down",
                                               std::chrono::seconds(kRetryDelaySeconds)));
      case Answer::kRetryYears:
        return receiver_->AnswerNext(calls,
                                     A::Status(grpc::StatusCode::UNAVAILABLE, "come back later",
                                               std::chrono::seconds(kYearsSeconds)));
      case Answer::kPartial:
        return receiver_->AnswerNext(calls, A::Partial(kPartlyRejected, "spans without a name"));
      case Answer::kHang:
        return receiver_->AnswerNext(calls, A::Hang());
    }
  }
  void RequireToken() override { receiver_->RequireToken(kNewToken); }
  void RefuseHolding(const std::set<std::uint64_t>& marked) override {
    receiver_->RefuseHolding(marked);
  }
  Took Taken() override {
    Took took = before_;
    if (receiver_) Add(took, *receiver_);
    return took;
  }
  // What it took so far is kept.
  void Down() override {
    receiver_->Shutdown();
    Add(before_, *receiver_);
    receiver_.reset();
  }
  void Up() override { receiver_ = std::make_unique<OtlpReceiver>(); }

 private:
  static void Add(Took& took, OtlpReceiver& receiver) {
    const auto ids = receiver.Ids();
    const auto refused = receiver.Refused();
    const auto calls = receiver.CallTimes();
    took.ids.insert(ids.begin(), ids.end());
    took.refused.insert(refused.begin(), refused.end());
    took.calls.insert(took.calls.end(), calls.begin(), calls.end());
  }
  std::unique_ptr<OtlpReceiver> receiver_;
  Took before_;
};

// The transport tests' HTTP/1.1 backend: 503 with Retry-After, 400 with a
// google.rpc.Status, 401.
class Http final : public Backend {
 public:
  json Forward() const override {
    return {{"endpoint", backend_.endpoint("/v1/traces")}, {"protocol", "http/protobuf"}};
  }
  void Script(Answer answer, int calls) override {
    using Reply = ForwardTesting::HttpBackend::Reply;
    const std::string protobuf = "content-type: application/x-protobuf\r\n";
    Reply reply;
    switch (answer) {
      case Answer::kRetry:
        reply = {.status = 503,
                 .headers = "retry-after: " + std::to_string(kRetryDelaySeconds) + "\r\n",
                 .body = "",
                 .hang = false};
        break;
      case Answer::kRetryYears:
        reply = {.status = 503,
                 .headers = "retry-after: " + std::to_string(kYearsSeconds) + "\r\n",
                 .body = "",
                 .hang = false};
        break;
      case Answer::kPartial:
        reply = {.status = 200,
                 .headers = protobuf,
                 .body = ForwardTesting::PartialSuccess(kPartlyRejected, "spans without a name"),
                 .hang = false};
        break;
      case Answer::kHang:
        reply = {.status = 200, .headers = "", .body = "", .hang = true};
        break;
    }
    backend_.AnswerNext(calls, reply);
  }
  void RequireToken() override {
    judges_.emplace_back(&Http::Unauthorized);
    Judge();
  }
  void RefuseHolding(const std::set<std::uint64_t>& marked) override {
    judges_.emplace_back([marked](const Request& request) -> std::optional<Reply> {
      for (const auto id : Ids(request)) {
        if (marked.contains(id)) {
          return Reply{.status = 400,
                       .headers = "content-type: application/x-protobuf\r\n",
                       .body = ForwardTesting::RpcStatus(3, "span without a name", std::nullopt),
                       .hang = false};
        }
      }
      return std::nullopt;
    });
    Judge();
  }
  Took Taken() override {
    Took took;
    for (const auto& request : backend_.requests()) {
      took.calls.push_back(request.at);
      const auto ids = Ids(request);
      const Reply& reply = request.reply;
      if (reply.hang || (reply.status != 200 && reply.status != 400)) continue;
      const std::size_t refused = reply.status == 400   ? ids.size()
                                  : !reply.body.empty() ? kPartlyRejected
                                                        : 0;
      for (std::size_t s = 0; s < ids.size(); ++s) {
        if (s + refused < ids.size()) {
          took.ids.insert(ids[s]);
        } else {
          took.refused.insert(ids[s]);
        }
      }
    }
    return took;
  }
  void Down() override { ADD_FAILURE() << "not for the HTTP backend"; }
  void Up() override {}

 private:
  using Reply = ForwardTesting::HttpBackend::Reply;
  using Request = ForwardTesting::HttpBackend::Request;

  static std::vector<std::uint64_t> Ids(const Request& request) {
    const bool gzip = request.head.find("content-encoding: gzip") != std::string::npos;
    return ForwardTest::SpanIds(gzip ? ForwardTesting::Gunzip(request.body) : request.body);
  }
  static std::optional<Reply> Unauthorized(const Request& request) {
    if (request.head.find("authorization: " + Lower(kNewToken) + "\r\n") != std::string::npos) {
      return std::nullopt;
    }
    return Reply{.status = 401,
                 .headers = "content-type: text/plain\r\n",
                 .body = "token expired",
                 .hang = false};
  }
  static std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
  // The judges in turn: the first that answers does.
  void Judge() {
    backend_.AnswerWhen([judges = judges_](const Request& request) -> std::optional<Reply> {
      for (const auto& judge : judges) {
        if (auto reply = judge(request)) return reply;
      }
      return std::nullopt;
    });
  }

  ForwardTesting::HttpBackend backend_{{}};
  std::vector<ForwardTesting::HttpBackend::Judge> judges_;
};

// What a row does to the service besides the backend's answers.
enum class Drive {
  kSpans,      // compact datagrams, captured
  kFlood,      // datagrams and OTLP bodies while the backend is away, the capture past its count
  kTornFiles,  // a capture file a crash cut short, found at the start
  // Compact datagrams to a backend that takes only kNewToken, the headers
  // file holding kOldToken until the test renews it.
  kRenewToken,
};

struct Row {
  const char* name;
  bool grpc;
  std::vector<std::pair<Answer, int>> script;
  Drive drive = Drive::kSpans;
  std::uint64_t batches = 100;  // of 10 spans
  std::uint64_t minRetries = 0;
  // The least time between the first two calls: the delay asked for, or
  // the request's deadline.
  int minGapSeconds = 0;
  const char* logged = nullptr;  // a line the service logs, rate-limited
  int timeoutSeconds = 10;
  // The most time between the first two calls (0: no bound).
  int maxGapSeconds = 0;
  int maxRetrySeconds = 0;  // "/forward/maxRetryIntervalSeconds"; 0: the default
  // Spans the backend refuses every request holding: their datagrams' spans
  // alone are rejected.
  std::set<std::uint64_t> marked{};
  // A value /health's "forward" part takes meanwhile (a regex), and the
  // line saying forwarding resumed.
  const char* health = nullptr;
  bool resumed = false;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class ForwardFaults : public ::testing::TestWithParam<Row> {};

std::uint64_t Spans(const char* result) {
  return Counter(std::string("pylo_forward_spans_total{result=\"") + result + "\"}");
}

// Capture files an earlier run left: spans-1 whole, spans-2 cut short in
// its last record by a crash. The torn record's ids are returned.
std::set<std::uint64_t> LeaveTornFiles(const fs::path& capture) {
  using ForwardTest::Records;
  const auto otlp = Scap::Format::kOtlpProtobuf;
  std::string first = ForwardTest::FileHeader();
  for (std::uint64_t r = 0; r < 3; ++r) {
    first += Records(otlp, ForwardTest::OtlpBody(100001 + r * 10, 10));
  }
  std::string second = ForwardTest::FileHeader();
  for (std::uint64_t r = 3; r < 5; ++r) {
    second += Records(otlp, ForwardTest::OtlpBody(100001 + r * 10, 10));
  }
  const std::string torn = Records(otlp, ForwardTest::OtlpBody(100051, 10));
  second += torn.substr(0, torn.size() / 2);
  ForwardTest::Append(capture / ForwardTest::CaptureName(1), first);
  ForwardTest::Append(capture / ForwardTest::CaptureName(2), second);
  return Range(100051, 10);
}

TEST_P(ForwardFaults, WhatArrivesIsWhatWasAcceptedLessWhatIsCounted) {
  const Row& row = GetParam();
  std::unique_ptr<Backend> backend =
      row.grpc ? std::unique_ptr<Backend>(std::make_unique<Grpc>()) : std::make_unique<Http>();
  for (const auto& [answer, calls] : row.script) backend->Script(answer, calls);
  if (!row.marked.empty()) backend->RefuseHolding(row.marked);
  Harness pylo;
  json config = ForwardingConfig(pylo);
  config["forward"].update(backend->Forward());
  config["forward"]["timeoutSeconds"] = row.timeoutSeconds;
  if (row.maxRetrySeconds > 0) config["forward"]["maxRetryIntervalSeconds"] = row.maxRetrySeconds;
  const fs::path headers = pylo.Dir() / "forward-headers";
  // As a tool that renews a token writes it: a new file renamed over.
  const auto writeToken = [&headers](const char* token) {
    const fs::path written = headers.string() + ".new";
    std::ofstream(written) << "authorization: " << token << "\n";
    fs::permissions(written, fs::perms::owner_read | fs::perms::owner_write);
    fs::rename(written, headers);
  };
  if (row.drive == Drive::kRenewToken) {
    backend->RequireToken();
    writeToken(kOldToken);
    config["forward"]["headersFile"] = headers.string();
    // Found again within two seconds of the renewal.
    config["forward"]["maxRetryIntervalSeconds"] = 2;
  }

  std::set<std::uint64_t> accepted = Range(1, row.batches * 10);
  std::set<std::uint64_t> lostIds;  // the spans a torn record held
  if (row.drive == Drive::kTornFiles) {
    lostIds = LeaveTornFiles(pylo.CaptureDir());
    const auto earlier = Range(100001, 50);
    accepted.insert(earlier.begin(), earlier.end());
    accepted.insert(lostIds.begin(), lostIds.end());
  }
  if (row.drive == Drive::kFlood) {
    // Many small files, few of them kept by count: the backlog's hold keeps
    // the rest.
    config["spanCapture"]["maxFileNum"] = 2;
    config["spanCapture"]["maxFileSize"] = 20000;
    // Found back within a second or two of its return, however long it
    // was away.
    config["forward"]["maxRetryIntervalSeconds"] = 2;
  }
  pylo.Start(config);
  ASSERT_TRUE(pylo.WaitForLine(PyloE2e::kRunning));
  const ForwardWatch watch;

  if (row.drive == Drive::kFlood) {
    const std::uint64_t third = row.batches / 3;
    ASSERT_TRUE(SendBatches(0, third, 10));
    ASSERT_TRUE(WaitUntil([&] { return !backend->Taken().calls.empty(); }, 30s));
    backend->Down();
    ASSERT_TRUE(SendBatches(third, row.batches, 10));
    constexpr std::uint64_t kBodies = 40;
    const std::uint64_t first = row.batches * 10 + 1;
    for (std::uint64_t b = 0; b < kBodies; ++b) {
      ASSERT_TRUE(PostOtlp(pylo, OtlpProtobuf(first + b * 25, 25), "application/x-protobuf"));
    }
    const auto bodies = Range(first, kBodies * 25);
    accepted.insert(bodies.begin(), bodies.end());
    ASSERT_TRUE(WaitCaptured(row.batches + kBodies));
    // Files past "/spanCapture/maxFileNum" wait for the backend.
    ASSERT_TRUE(WaitUntil([] { return Counter("pylo_forward_backlog_files") > 4; }, 20s))
        << Scrape("pylo_forward_");
    backend->Up();
  } else {
    ASSERT_TRUE(SendCaptured(row.batches, 10));
  }
  if (row.drive == Drive::kRenewToken) {
    // Held: tried again, nothing taken, nothing rejected, until the token
    // is renewed, without a restart.
    ASSERT_TRUE(WaitUntil([&] { return watch.Seen(row.health); }, 30s)) << watch.Said();
    ASSERT_TRUE(WaitUntil([&] { return backend->Taken().calls.size() >= 2; }, 30s));
    EXPECT_TRUE(backend->Taken().ids.empty());
    EXPECT_EQ(Spans("rejected"), 0u);
    writeToken(kNewToken);
  }

  // Every accepted span accounted for: taken, refused, or torn.
  Took took;
  ASSERT_TRUE(WaitUntil(
      [&] {
        took = backend->Taken();
        return std::all_of(accepted.begin(), accepted.end(), [&](std::uint64_t id) {
          return took.ids.contains(id) || took.refused.contains(id) || lostIds.contains(id);
        });
      },
      90s))
      << took.ids.size() << " taken, " << took.refused.size() << " refused; "
      << Scrape("pylo_forward_");
  // And the forwarder done with them: nothing waits, every span counted.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Counter("pylo_forward_oldest_unsent_seconds") == 0 &&
               Spans("sent") + Spans("rejected") + lostIds.size() >= accepted.size();
      },
      30s))
      << Scrape("pylo_forward_");
  took = backend->Taken();

  const std::set<std::uint64_t> distinct(took.ids.begin(), took.ids.end());
  // Refused in the end: a request refused whole is sent again in parts,
  // most of which the backend takes.
  std::set<std::uint64_t> refused;
  std::set_difference(took.refused.begin(), took.refused.end(), distinct.begin(), distinct.end(),
                      std::inserter(refused, refused.end()));
  std::set<std::uint64_t> expected;
  std::set_difference(accepted.begin(), accepted.end(), refused.begin(), refused.end(),
                      std::inserter(expected, expected.end()));
  for (const auto id : lostIds) expected.erase(id);
  EXPECT_EQ(distinct, expected);
  EXPECT_EQ(Spans("rejected"), refused.size());
  if (!row.marked.empty()) {
    // The marked spans' datagrams (10 spans each), and nothing else.
    std::set<std::uint64_t> datagrams;
    for (const auto id : row.marked) {
      const auto ten = Range((id - 1) / 10 * 10 + 1, 10);
      datagrams.insert(ten.begin(), ten.end());
    }
    EXPECT_EQ(refused, datagrams);
  }
  // Every span sent was taken; a request taken whose answer did not come
  // back (the backend gone, the deadline past) was sent again.
  EXPECT_GE(Spans("sent"), distinct.size());
  EXPECT_LE(Spans("sent"), took.ids.size());
  // A cut record counts what can be read of it: at least one span.
  EXPECT_EQ(Spans("lost") > 0, !lostIds.empty());
  EXPECT_LE(Spans("lost"), lostIds.size());
  const std::uint64_t retries = Counter("pylo_forward_retries_total");
  EXPECT_GE(retries, row.minRetries);
  EXPECT_LE(took.ids.size() - distinct.size(), retries * kMaxRequestSpans);
  if (row.minGapSeconds > 0) {
    ASSERT_GE(took.calls.size(), 2u);
    EXPECT_GE(took.calls[1] - took.calls[0], std::chrono::seconds(row.minGapSeconds));
  }
  if (row.maxGapSeconds > 0) {
    ASSERT_GE(took.calls.size(), 2u);
    EXPECT_LE(took.calls[1] - took.calls[0], std::chrono::seconds(row.maxGapSeconds));
  }
  if (row.logged != nullptr) {
    EXPECT_TRUE(pylo.WaitForLine(row.logged, 5s)) << row.logged;
    EXPECT_LE(pylo.CountLines(row.logged), 5u);
  }
  if (row.health != nullptr) {
    EXPECT_TRUE(watch.Seen(row.health)) << watch.Said();
  }
  EXPECT_TRUE(WaitUntil([] { return ForwardPart() == "ok"; }, 10s)) << watch.Said();
  if (row.resumed) {
    EXPECT_TRUE(pylo.WaitForLineMatching(ResumedLine(config["forward"]["endpoint"])));
  }
  pylo.Signal(SIGTERM);
  EXPECT_EQ(pylo.WaitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ForwardFaults,
    ::testing::Values(
        Row{.name = "GrpcResourceExhaustedWithRetryInfo",
            .grpc = true,
            .script = {{Answer::kRetry, 2}},
            .minRetries = 2,
            .minGapSeconds = kRetryDelaySeconds,
            .logged = "gRPC RESOURCE_EXHAUSTED: slow down; tried again",
            .health = "waiting for a retry until [^ ]+: gRPC RESOURCE_EXHAUSTED: slow down",
            .resumed = true},
        Row{.name = "Http503WithRetryAfter",
            .grpc = false,
            .script = {{Answer::kRetry, 2}},
            .minRetries = 2,
            .minGapSeconds = kRetryDelaySeconds,
            .logged = ": HTTP 503; tried again",
            .health = "waiting for a retry until [^ ]+: HTTP 503",
            .resumed = true},
        // Years asked for, 3 seconds honoured: the cap.
        Row{.name = "GrpcRetryInfoOfYearsWithinTheCap",
            .grpc = true,
            .script = {{Answer::kRetryYears, 2}},
            .minRetries = 2,
            .minGapSeconds = 3,
            .logged = "gRPC UNAVAILABLE: come back later; tried again",
            .maxGapSeconds = 3 + 4,
            .maxRetrySeconds = 3,
            .health = "waiting for a retry until [^ ]+: gRPC UNAVAILABLE: come back later",
            .resumed = true},
        Row{.name = "HttpRetryAfterOfYearsWithinTheCap",
            .grpc = false,
            .script = {{Answer::kRetryYears, 2}},
            .minRetries = 2,
            .minGapSeconds = 3,
            .logged = ": HTTP 503; tried again",
            .maxGapSeconds = 3 + 4,
            .maxRetrySeconds = 3,
            .health = "waiting for a retry until [^ ]+: HTTP 503",
            .resumed = true},
        // Requests of 512 spans hold about 51 datagrams; those holding a
        // marked span are split down to its datagram. The marked ones'
        // line is the split's, or the rejection's of a request of that
        // datagram alone.
        Row{.name = "GrpcInvalidArgumentForMarkedSpans",
            .grpc = true,
            .script = {},
            .batches = 400,
            .logged = "gRPC INVALID_ARGUMENT: span without a name",
            .marked = {155, 1234, 3001}},
        Row{.name = "Http400ForMarkedSpans",
            .grpc = false,
            .script = {},
            .batches = 400,
            .logged = "HTTP 400: span without a name",
            .marked = {155, 1234, 3001}},
        Row{.name = "GrpcPartialSuccess",
            .grpc = true,
            .script = {{Answer::kPartial, 1}},
            .logged = "span(s) rejected: partial success: spans without a name"},
        Row{.name = "HttpPartialSuccess",
            .grpc = false,
            .script = {{Answer::kPartial, 1}},
            .logged = "span(s) rejected: partial success: spans without a name"},
        Row{.name = "GrpcHangs",
            .grpc = true,
            .script = {{Answer::kHang, 2}},
            .minRetries = 2,
            .minGapSeconds = kHangTimeoutSeconds,
            .logged = "within 2 s; tried again",
            .timeoutSeconds = kHangTimeoutSeconds,
            .health =
                "waiting for a retry until [^ ]+: no answer from 127[.]0[.]0[.]1:[0-9]+ within 2 s",
            .resumed = true},
        Row{.name = "HttpHangs",
            .grpc = false,
            .script = {{Answer::kHang, 2}},
            .minRetries = 2,
            .minGapSeconds = kHangTimeoutSeconds,
            .logged = "within 2 s; tried again",
            .timeoutSeconds = kHangTimeoutSeconds,
            .health =
                "waiting for a retry until [^ ]+: no answer from 127[.]0[.]0[.]1:[0-9]+ within 2 s",
            .resumed = true},
        Row{.name = "GrpcUnauthenticatedUntilTheTokenIsRenewed",
            .grpc = true,
            .script = {},
            .drive = Drive::kRenewToken,
            .minRetries = 1,
            .logged = "the backend refuses this service's credentials: gRPC UNAUTHENTICATED: token "
                      "expired; tried again",
            .health = "held: the backend refuses this service's credentials: gRPC "
                      "UNAUTHENTICATED: token expired; tried again at .+",
            .resumed = true},
        Row{.name = "Http401UntilTheTokenIsRenewed",
            .grpc = false,
            .script = {},
            .drive = Drive::kRenewToken,
            .minRetries = 1,
            .logged = "the backend refuses this service's credentials: HTTP 401: token expired; "
                      "tried again",
            .health = "held: the backend refuses this service's credentials: HTTP 401: token "
                      "expired; tried again at .+",
            .resumed = true},
        Row{.name = "BackendAwayDuringAFlood",
            .grpc = true,
            .script = {},
            .drive = Drive::kFlood,
            .batches = 2000,
            .minRetries = 1,
            .health = "waiting for a retry until [^ ]+: .+",
            .resumed = true},
        Row{.name = "CaptureFileCutShortByACrash",
            .grpc = true,
            .script = {},
            .drive = Drive::kTornFiles,
            .logged = "a torn last record, the service stopped while writing it; 1 "
                      "span(s) counted lost"}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
