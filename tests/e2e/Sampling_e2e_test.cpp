// The sampling endpoint as Jaeger clients meet it. jaeger-client from the
// npm registry (tests/e2e/jaeger-node, installed into the build folder by
// the jaeger_node_clients_install set-up), given nothing but a service
// name, polls port 5778 for its strategy: with the endpoint's default
// answer every span it makes is sampled, sent and counted by the API. Then
// curl on both loopback addresses against a strategies file: a service's
// own strategy, the default, a bad query and another path, as /metrics
// counts them.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/e2e/Harness.h"
#include "tests/e2e/TokenE2e.h"
#include "tests/stats_api/StreamClient.h"
#include "tests/support/Shell.h"
#include "tests/support/TaggedJson.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace StreamTest;
using namespace std::chrono_literals;
using PyloE2e::kApiPort;
using ::Testing::CounterValues;
using ::Testing::Shell;

// The samples of the admin port's /metrics whose series start with prefix.
std::string Metrics(const std::string& prefix) {
  return Shell("curl -s http://127.0.0.1:14271/metrics | grep -v '^#' | grep -F '" + prefix + "'");
}

// curl's answer: "<body> <status>".
std::string Curl(const std::string& url) {
  return Shell("curl -s -S -g -o - -w ' %{http_code}' '" + url + "' 2>&1");
}

class SamplingE2e : public PyloE2e::TokenE2e {};

TEST_F(SamplingE2e, AJaegerClientLeftAtItsDefaultsHasEverySpanCounted) {
  const Answer created =
      Send(kApiPort, Request(kQueries, "create", QueryCreate({{kInvocations}}), Admin()));
  ASSERT_EQ(created.error, "") << created.raw.dump();
  const std::string query = created.output.value("query", "");
  ASSERT_TRUE(pylo_.WaitForLine("Sampling endpoint on localhost port 5778"));

  // The client's first poll comes a minute after a random delay of up to
  // another; V8's seed makes that delay half a second (for the Node.js of
  // this build's tests; any other stays within the script's wait), so the
  // case takes a minute, not up to two. The client itself is left as it is.
  const auto out = pylo_.Dir() / "sampled.json";
  EXPECT_EQ(Shell("NODE_PATH='" + std::string(PYLO_NODE_CLIENTS_DIR) +
                  "/node_modules' timeout 200 node --random-seed=1 " + PYLO_SOURCE_DIR +
                  "/tests/e2e/jaeger-node/sampled.js left-at-defaults '" + out.string() +
                  "' 2>&1 && echo sent"),
            "sent\n");
  std::ifstream in(out);
  const auto report = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(report.is_object());
  // The client sampled every span: it took the endpoint's probability of 1.
  EXPECT_EQ(report["rate"], 1.0);
  EXPECT_EQ(report["spans"]["left-at-defaults/work"], nlohmann::json::array({100, 0}));
  const std::map<std::string, double> expected{{"left-at-defaults/work", 100}};

  std::map<std::string, double> invocations;
  EXPECT_TRUE(::Testing::WaitUntil(
      [&] {
        const Answer executed = Send(kApiPort, Request(kQueries, "execute", ById(query), Admin()));
        invocations = CounterValues(executed.output, kInvocations);
        return invocations == expected;
      },
      60s, 100ms));
  EXPECT_EQ(invocations, expected);
  EXPECT_EQ(Metrics("pylo_sampling_requests_total{result=\"default\"} "),
            "pylo_sampling_requests_total{result=\"default\"} 1\n");
  EXPECT_EQ(pylo_.CountLines("error pylo"), 0u);
}

TEST(SamplingEndpoint, AnswersFromItsStrategiesFileOnBothLoopbacks) {
  PyloE2e::Harness pylo;
  const auto strategies = pylo.ConfigDir() / "strategies.json";
  std::ofstream(strategies) << R"({
    "default_strategy": {"type": "probabilistic", "param": 0.5},
    "service_strategies": [{"service": "shop", "type": "ratelimiting", "param": 7}]})";
  auto config = pylo.BaseConfig();
  config["sampling"]["strategiesFile"] = strategies.string();
  pylo.Start(config);
  ASSERT_TRUE(pylo.WaitForLine(PyloE2e::kRunning));
  ASSERT_TRUE(pylo.WaitForLine("Sampling endpoint on localhost port 5778"));

  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(host);
    const std::string base = "http://" + host + ":5778";
    EXPECT_EQ(
        Curl(base + "/sampling?service=shop"),
        R"({"strategyType":"RATE_LIMITING","rateLimitingSampling":{"maxTracesPerSecond":7}} 200)");
    EXPECT_EQ(
        Curl(base + "/?service=cart"),
        R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0.5}} 200)");
    EXPECT_EQ(Curl(base + "/sampling"), "The query needs the service: ?service=NAME.\n 400");
    EXPECT_EQ(Curl(base + "/v1/traces?service=shop"),
              "Not found. Sampling strategies are at /sampling?service=NAME.\n 404");
  }
  EXPECT_EQ(Metrics("pylo_sampling_requests_total{"),
            "pylo_sampling_requests_total{result=\"own\"} 2\n"
            "pylo_sampling_requests_total{result=\"default\"} 2\n"
            "pylo_sampling_requests_total{result=\"bad_query\"} 2\n"
            "pylo_sampling_requests_total{result=\"not_found\"} 2\n");
  const auto health =
      nlohmann::json::parse(Shell("curl -s http://127.0.0.1:14271/health"), nullptr, false);
  ASSERT_TRUE(health.is_object());
  EXPECT_EQ(health["parts"]["sampling"], "ok") << health.dump();
  pylo.Signal(SIGTERM);
  EXPECT_EQ(pylo.WaitExit(), 0);
}

}  // namespace
