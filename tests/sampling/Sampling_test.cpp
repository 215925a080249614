// The sampling endpoint: what a request's target asks for, the strategies a
// file gives and the answers Jaeger clients read from them (exact bytes),
// the strategies the configuration check refuses, and the endpoint itself
// on a socket with its bounds.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "collector/runtime/JsonConfig.h"
#include "sampling/detail/SamplingDoor.h"
#include "tests/sorn/http/HttpTestSupport.h"

namespace {

using Sampling::Query;
using Sampling::Result;
using Sampling::Strategies;

// Answers are compared byte for byte, so member order, the missing spaces and "1.0" instead of "1"
// are all part of what is expected.
constexpr const char* kEverything =
    R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":1.0}})";

// Shared by the strategy, settings and endpoint tests, which expect its exact numbers: shop is
// limited by rate, cart has its own operations, and other names fall to the default of 0.5. A
// change here must be carried into those expectations.
constexpr const char* kFile = R"({
  "default_strategy": {"type": "probabilistic", "param": 0.5,
    "operation_strategies": [{"operation": "GET /", "type": "probabilistic", "param": 0.25}]},
  "service_strategies": [
    {"service": "shop", "type": "ratelimiting", "param": 10},
    {"service": "cart", "type": "probabilistic", "param": 0.2,
     "operation_strategies": [{"operation": "add", "type": "probabilistic", "param": 0.01},
                              {"operation": "remove", "type": "probabilistic", "param": 1}]}]})";

TEST(SamplingQuery, TargetsAskForAServiceOrAreRefused) {
  struct Case {
    const char* target;
    Query::Kind kind;
    const char* service;
  };
  // The accepted targets fix the decoding: in a%20b+c%2B both %20 and + become spaces, while %2B
  // becomes a plus that is not decoded again, giving "a b c+". Other parameters are skipped, even
  // one without "=". The path has to match exactly, so a trailing slash is not found, and it is
  // judged before the query: /samplingx with a good service is still kNotFound.
  const Case cases[] = {
      {"/sampling?service=shop", Query::Kind::kStrategy, "shop"},
      {"/?service=shop", Query::Kind::kStrategy, "shop"},  // the older path
      {"/sampling?x=1&service=a%20b+c%2B&y", Query::Kind::kStrategy, "a b c+"},
      {"/sampling?service=%e2%82%ac", Query::Kind::kStrategy, "\xe2\x82\xac"},
      {"/sampling", Query::Kind::kBadQuery, ""},
      {"/sampling?", Query::Kind::kBadQuery, ""},
      {"/sampling?service=", Query::Kind::kBadQuery, ""},
      {"/sampling?service", Query::Kind::kBadQuery, ""},
      {"/sampling?services=a", Query::Kind::kBadQuery, ""},
      {"/sampling?service=a&service=b", Query::Kind::kBadQuery, ""},
      {"/sampling?service=a%2", Query::Kind::kBadQuery, ""},
      {"/sampling?service=a%", Query::Kind::kBadQuery, ""},
      {"/sampling?service=%zz", Query::Kind::kBadQuery, ""},
      {"/sampling?ser%7vice=a", Query::Kind::kBadQuery, ""},
      {"/sampling/?service=a", Query::Kind::kNotFound, ""},
      {"/samplingx?service=a", Query::Kind::kNotFound, ""},
      {"/health", Query::Kind::kNotFound, ""},
      {"", Query::Kind::kNotFound, ""},
  };
  for (const Case& c : cases) {
    const Query query = Sampling::ParseQuery(c.target);
    EXPECT_EQ(query.kind, c.kind) << c.target;
    // A refused target leaves the service empty, even where a value was there to read, as in
    // service=a&service=b.
    EXPECT_EQ(query.service, c.service) << c.target;
    // Only a bad query carries an error text; an unknown path is reported by its kind alone.
    EXPECT_EQ(query.error.empty(), c.kind != Query::Kind::kBadQuery) << c.target;
  }
}

TEST(SamplingStrategies, NothingConfiguredSamplesEverything) {
  const Strategies strategies;
  // Starts as the opposite of the expected value, so the check below proves that AnswerFor writes
  // it.
  bool own = true;
  EXPECT_EQ(strategies.AnswerFor("any", own), kEverything);
  EXPECT_FALSE(own);
}

TEST(SamplingStrategies, AServiceGetsItsOwnStrategyAndOthersTheDefault) {
  std::string error;
  const auto strategies = Strategies::Parse(kFile, error);
  ASSERT_TRUE(strategies) << error;
  bool own = false;
  // A rate limit is written as the integer 10, unlike the sampling rates, which keep a decimal
  // point.
  EXPECT_EQ(strategies->AnswerFor("shop", own),
            R"({"strategyType":"RATE_LIMITING","rateLimitingSampling":{"maxTracesPerSecond":10}})");
  EXPECT_TRUE(own);
  // With operations present, the service's own rate is given twice: as samplingRate and again as
  // defaultSamplingProbability for operations not listed. Operations keep the order of the file, a
  // param of 1 is written as 1.0, and the "GET /" operation of the default strategy is not merged
  // in.
  EXPECT_EQ(strategies->AnswerFor("cart", own),
            R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0.2},)"
            R"("operationSampling":{"defaultSamplingProbability":0.2,)"
            R"("defaultLowerBoundTracesPerSecond":0.0,"perOperationStrategies":[)"
            R"({"operation":"add","probabilisticSampling":{"samplingRate":0.01}},)"
            R"({"operation":"remove","probabilisticSampling":{"samplingRate":1.0}}]}})");
  EXPECT_TRUE(own);
  // Names are matched whole and as they are written.
  EXPECT_EQ(strategies->AnswerFor("Shop", own),
            R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0.5},)"
            R"("operationSampling":{"defaultSamplingProbability":0.5,)"
            R"("defaultLowerBoundTracesPerSecond":0.0,"perOperationStrategies":[)"
            R"({"operation":"GET /","probabilisticSampling":{"samplingRate":0.25}}]}})");
  EXPECT_FALSE(own);
  // Without a default strategy the default is everything.
  const auto servicesOnly =
      Strategies::Parse(R"({"service_strategies": [{"service": "a", "type": "probabilistic",
                                                    "param": 0}]})",
                        error);
  // The param of 0 also shows that the lower end of the range is accepted.
  ASSERT_TRUE(servicesOnly) << error;
  EXPECT_EQ(servicesOnly->AnswerFor("b", own), kEverything);
}

TEST(SamplingStrategies, ABadStrategyIsRefusedWithWhy) {
  struct Case {
    const char* json;
    const char* why;
  };
  // Most entries break a single rule, and why is a fragment that the message must contain.
  // Messages name the service where there is one and otherwise its position counted from 1, as in
  // "service strategy 1". The last entry is an array as well, but it is refused for its nesting
  // and not as "not a JSON object", so depth is checked before shape.
  const Case cases[] = {
      {"", "not a JSON object"},
      {"[]", "not a JSON object"},
      {R"({"default": {}})", "unknown member \"default\""},
      {R"({"default_strategy": {"type": "const", "param": 1}})", "needs \"type\""},
      {R"({"default_strategy": {"type": "probabilistic"}})", "needs a number \"param\""},
      {R"({"default_strategy": {"type": "probabilistic", "param": "1"}})", "needs a number"},
      {R"({"default_strategy": {"type": "probabilistic", "param": 1.5}})", "from 0 to 1"},
      {R"({"default_strategy": {"type": "probabilistic", "param": -0.1}})", "from 0 to 1"},
      {R"({"default_strategy": {"type": "ratelimiting", "param": 2.5}})", "whole number"},
      {R"({"default_strategy": {"type": "ratelimiting", "param": 40000}})", "0 to 32767"},
      {R"({"default_strategy": {"type": "probabilistic", "param": 1, "service": "a"}})",
       "unknown member \"service\""},
      {R"({"service_strategies": {}})", "must be an array"},
      {R"({"service_strategies": [{"type": "probabilistic", "param": 1}]})",
       "service strategy 1 needs a non-empty \"service\""},
      {R"({"service_strategies": [{"service": "a", "type": "probabilistic", "param": 1},
                                  {"service": "a", "type": "probabilistic", "param": 1}]})",
       "service \"a\" has two strategies"},
      {R"({"service_strategies": [{"service": "a", "type": "probabilistic", "param": 1,
                                   "parm": 1}]})",
       "service \"a\" has an unknown member \"parm\""},
      {R"({"service_strategies": [{"service": "a", "type": "ratelimiting", "param": 1,
           "operation_strategies": [{"operation": "x", "type": "probabilistic", "param": 1}]}]})",
       "only a \"probabilistic\" strategy can have"},
      {R"({"default_strategy": {"type": "probabilistic", "param": 1,
           "operation_strategies": [{"operation": "x", "type": "ratelimiting", "param": 1}]}})",
       "operations can only be \"probabilistic\""},
      {R"({"default_strategy": {"type": "probabilistic", "param": 1,
           "operation_strategies": [{"operation": "x", "type": "probabilistic", "param": 1},
                                    {"operation": "x", "type": "probabilistic", "param": 1}]}})",
       "names operation \"x\" twice"},
      {R"({"default_strategy": {"type": "probabilistic", "param": 1,
           "operation_strategies": [{"type": "probabilistic", "param": 1}]}})",
       "needs a non-empty \"operation\""},
      {"[[[[[[[[[[]]]]]]]]]]", "nests deeper"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that a message left by one case cannot satisfy the next.
    std::string error;
    EXPECT_FALSE(Strategies::Parse(c.json, error)) << c.json;
    EXPECT_NE(error.find(c.why), std::string::npos) << c.json << "\n" << error;
  }
}

// Gives each test a scratch directory for real files, since the settings name the strategies by
// path.
class SamplingSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    // Tests within one process reuse the name, which works because TearDown removes the directory.
    dir_ = std::filesystem::temp_directory_path() / ("pylo-sampling-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    const auto path = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete when the path is returned. Writing to an existing name replaces its
    // content, which the loop below relies on for config.json.
    std::ofstream(path) << text;
    return path.string();
  }
  std::filesystem::path dir_;
};

// What `pylo --check-config` reads (a configuration collecting its faults)
// is what the start reads: the strategies file is read and checked there.
TEST_F(SamplingSettingsTest, TheStrategiesFileIsReadAndCheckedWithTheConfiguration) {
  const std::string good = Write("good.json", kFile);
  const std::string bad = Write("bad.json", R"({"default_strategy": {"type": "x", "param": 1}})");
  struct Case {
    std::string file;
    const char* fault;  // empty: none
  };
  // The large file is one byte over kMaxFileBytes and holds only spaces, so the expected "larger
  // than" shows that its size is refused before its content is judged.
  const Case cases[] = {
      {"", ""},
      {good, ""},
      {bad, "needs \"type\""},
      {(dir_ / "absent.json").string(), "cannot open"},
      {Write("large.json", std::string(Strategies::kMaxFileBytes + 1, ' ')), "larger than"},
  };
  for (const Case& c : cases) {
    // Building the configuration with the JSON library escapes the path properly, whatever
    // characters the temporary directory has in its name.
    const std::string config =
        Write("config.json", nlohmann::json{{"sampling", {{"strategiesFile", c.file}}}}.dump());
    const JsonConfig json(config, JsonConfig::OnFault::kCollect);
    const Sampling::Settings settings = Sampling::ReadSettings(json);
    // The configuration gives no listen address, so these are the defaults, and they hold even
    // when the strategies file is at fault.
    EXPECT_EQ(settings.listen.address, "localhost");
    EXPECT_EQ(settings.listen.port, 5778);
    // Strategies are present even after a fault, so code using the settings need not test for
    // null.
    ASSERT_NE(settings.strategies, nullptr);
    bool own = false;
    if (*c.fault == '\0') {
      // The streamed message is evaluated only when the check fails, so front() is never called on
      // an empty list here.
      EXPECT_TRUE(json.Faults().empty()) << c.file << ": " << json.Faults().front();
      settings.strategies->AnswerFor("shop", own);
      // Only the file lists shop. With an empty path nothing is configured, so the answer is the
      // built-in one and own is false.
      EXPECT_EQ(own, !c.file.empty()) << c.file;
    } else {
      // This has to be an ASSERT: the lines below call front(), which is undefined on an empty
      // list.
      ASSERT_EQ(json.Faults().size(), 1u) << c.file;
      // The fault points to the setting in the configuration, not just to the file it names.
      EXPECT_NE(json.Faults().front().find("/sampling/strategiesFile"), std::string::npos);
      EXPECT_NE(json.Faults().front().find(c.fault), std::string::npos) << json.Faults().front();
    }
  }
}

// Runs the real endpoint on a loopback socket, with the strategies of kFile, for each test.
class SamplingEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    auto strategies = Strategies::Parse(kFile, error);
    ASSERT_TRUE(strategies) << error;
    Sampling::Settings settings;
    // Port 0 lets the system choose a free port, so tests do not collide with each other or with a
    // running service. The real number exists only after Listen, which is why GetPort is called
    // after it.
    settings.listen = {"127.0.0.1", 0};
    settings.strategies = std::make_shared<const Strategies>(std::move(*strategies));
    endpoint_ = Sampling::MakeEndpoint(settings, counters_, nullptr, nullptr);
    ASSERT_TRUE(endpoint_->Listen());
    port_ = endpoint_->GetPort();
    endpoint_->Start();
  }
  void TearDown() override { endpoint_->Stop(); }

  // One request on a fresh connection; the whole answer, until the close.
  std::string Send(const std::string& request) {
    const int fd = HttpTest::Connect(port_);
    // This text is no HTTP answer, so the caller's starts_with check fails and prints it.
    if (fd < 0) return "no connection";
    HttpTest::SendAll(fd, request);
    // Returns only when the server closes the connection, so a request must be one after which it
    // does.
    std::string answer = HttpTest::ReadToClose(fd).bytes;
    ::close(fd);
    return answer;
  }
  std::string Get(const std::string& target) {
    // HTTP/1.1 keeps connections open by default; without "Connection: close" the read in Send
    // could wait for a close that does not come.
    return Send("GET " + target + " HTTP/1.1\r\nHost: localhost:5778\r\nConnection: close\r\n\r\n");
  }
  static std::string Body(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    // Skips the four bytes of the blank line that ends the headers. An answer without one gives an
    // empty body.
    return end == std::string::npos ? "" : answer.substr(end + 4);
  }

  // Shared with the endpoint, so the test reads the same counts that the requests raise. Each test
  // gets a new fixture object and so starts from zero.
  std::shared_ptr<Sampling::Counters> counters_ = std::make_shared<Sampling::Counters>();
  std::unique_ptr<HttpDoor> endpoint_;
  std::uint16_t port_ = 0;
};

TEST_F(SamplingEndpointTest, AnswersStrategiesAndRefusesWhatItCannotAnswer) {
  const std::string shop = Get("/sampling?service=shop");
  EXPECT_TRUE(shop.starts_with("HTTP/1.1 200 OK")) << shop;
  EXPECT_NE(shop.find("Content-Type: application/json"), std::string::npos) << shop;
  EXPECT_EQ(nlohmann::json::parse(Body(shop))["rateLimitingSampling"]["maxTracesPerSecond"], 10);
  // The name is in no service strategy, so the default's 0.5 is expected and the request counts as
  // kDefault.
  const std::string other = Get("/?service=someone%20else");
  EXPECT_TRUE(other.starts_with("HTTP/1.1 200 OK")) << other;
  EXPECT_EQ(nlohmann::json::parse(Body(other))["probabilisticSampling"]["samplingRate"], 0.5);
  const std::string bad = Get("/sampling?service=");
  EXPECT_TRUE(bad.starts_with("HTTP/1.1 400 Bad Request")) << bad;
  EXPECT_EQ(Body(bad), "The query needs the service: ?service=NAME.\n");
  const std::string missing = Get("/metrics");
  EXPECT_TRUE(missing.starts_with("HTTP/1.1 404 Not Found")) << missing;
  // Four requests with four different outcomes: each raises its own counter once and no other.
  EXPECT_EQ(counters_->Counted(Result::kOwn), 1u);
  EXPECT_EQ(counters_->Counted(Result::kDefault), 1u);
  EXPECT_EQ(counters_->Counted(Result::kBadQuery), 1u);
  EXPECT_EQ(counters_->Counted(Result::kNotFound), 1u);
}

// No request bodies: a POST is refused before its body is read, and many
// idle connections never lock out a client's poll.
TEST_F(SamplingEndpointTest, BoundedLikeTheAdminPort) {
  // The header announces 100,000,000 bytes but only two are sent, so an endpoint that waited for
  // the body would not answer. The request has no "Connection: close", so Send also relies on the
  // server closing after the refusal.
  const std::string post = Send(
      "POST /sampling?service=shop HTTP/1.1\r\nHost: a\r\nContent-Length: 100000000\r\n\r\nxx");
  EXPECT_TRUE(post.starts_with("HTTP/1.1 405")) << post;
  std::vector<int> idle;
  // Three times the limit are opened and send nothing. They stay open until the poll below has
  // been answered, since closing them earlier would free the places the test wants taken.
  for (std::size_t i = 0; i < 3 * Sampling::kMaxConnections; ++i) {
    idle.push_back(HttpTest::Connect(port_));
    ASSERT_GE(idle.back(), 0);
  }
  const std::string shop = Get("/sampling?service=shop");
  EXPECT_TRUE(shop.starts_with("HTTP/1.1 200 OK")) << shop;
  for (const int fd : idle) ::close(fd);
  // Only the GET counts: the refused POST named shop as well but did not raise kOwn.
  EXPECT_EQ(counters_->Counted(Result::kOwn), 1u);
}

}  // namespace
