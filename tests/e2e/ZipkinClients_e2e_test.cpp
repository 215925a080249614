// Zipkin clients nobody here wrote, as their users run them, each posting to
// the Zipkin door at its defaults (localhost:9411, JSON v2):
// - zipkin-js: zipkin with zipkin-transport-http's HttpLogger
//   (tests/e2e/zipkin-node);
// - the OpenTelemetry Node.js SDK's Zipkin exporter (tests/e2e/otel-node);
// - Debian's aiozipkin with its own transport (tests/e2e/zipkin-python).
// The npm clients are installed into the build folder by set-up tests. What
// the API counts per (service, operation) is what each client saw answered,
// the capture holds each post as a record of format 5 (read back by
// read_capture.py), and the backend gets every span once.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/e2e/NodeScript.h"
#include "tests/e2e/OtlpReceiver.h"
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
using ::Testing::kErrorCounts;
using ::Testing::Shell;
using Counts = std::map<std::string, double>;

struct Client {
  const char* name;
  // Runs the client, its report written to `out`.
  std::function<PyloE2e::NodeReport(const std::filesystem::path& out)> run;
};

// Named in the test's line by its name, not its bytes.
void PrintTo(const Client& client, std::ostream* out) { *out << client.name; }

const Client kClients[] = {
    {"ZipkinJs",
     [](const std::filesystem::path& out) {
       return PyloE2e::RunNodeScript("", PYLO_ZIPKIN_NODE_DIR, "tests/e2e/zipkin-node/spans.js", "",
                                     out, "requests");
     }},
    {"OtelSdkZipkinExporter",
     [](const std::filesystem::path& out) {
       return PyloE2e::RunNodeScript("", PYLO_OTEL_NODE_DIR, "tests/e2e/otel-node/spans.js",
                                     "zipkin", out, "requests");
     }},
    {"Aiozipkin",
     [](const std::filesystem::path& out) {
       const std::string output =
           Shell("timeout 120 /usr/bin/python3 " + std::string(PYLO_SOURCE_DIR) +
                 "/tests/e2e/zipkin-python/spans.py http://localhost:9411/api/v2/spans '" +
                 out.string() + "' 2>&1 && echo sent");
       EXPECT_EQ(output, "sent\n");
       return PyloE2e::ReadClientReport(out, "requests", "aiozipkin");
     }},
};

class ZipkinClientsE2e : public PyloE2e::TokenE2e, public ::testing::WithParamInterface<Client> {
 protected:
  void SetUp() override {
    nlohmann::json config = Config();
    config["forward"] = {
        {"endpoint", "http://127.0.0.1:" + std::to_string(PyloE2e::kOtlpReceiverPort)},
        {"insecure", true}};
    Start(config);
  }
};

TEST_P(ZipkinClientsE2e, IsCountedCapturedAndForwarded) {
  PyloE2e::OtlpReceiver receiver;
  const Answer created =
      Send(kApiPort,
           Request(kQueries, "create", QueryCreate({{kInvocations}, {kErrorCounts}}), Admin()));
  ASSERT_EQ(created.error, "") << created.raw.dump();
  const std::string query = created.output.value("query", "");
  ASSERT_TRUE(pylo_.WaitForLine("Zipkin v2 listener on localhost port 9411"));
  const PyloE2e::NodeReport sent = GetParam().run(pylo_.Dir() / "zipkin.json");
  EXPECT_GE(sent.invocations.size(), 3u);
  EXPECT_GT(sent.carriers, 2u);  // several posts
  Counts invocations, errors;
  EXPECT_TRUE(::Testing::WaitUntil(
      [&] {
        const Answer executed = Send(kApiPort, Request(kQueries, "execute", ById(query), Admin()));
        invocations = CounterValues(executed.output, kInvocations);
        errors = CounterValues(executed.output, kErrorCounts);
        return invocations == sent.invocations && errors == sent.errors;
      },
      60s, 100ms));
  EXPECT_EQ(invocations, sent.invocations);
  EXPECT_EQ(errors, sent.errors);
  double total = 0;
  for (const auto& [pair, count] : sent.invocations) total += count;
  const auto spans = static_cast<std::uint64_t>(total);
  EXPECT_EQ(Shell("curl -s http://127.0.0.1:14271/metrics | grep '^pylo_zipkin_.*accepted'"),
            "pylo_zipkin_requests_total{result=\"accepted\"} " + std::to_string(sent.carriers) +
                "\npylo_zipkin_spans_total{result=\"accepted\"} " + std::to_string(spans) + "\n");
  // Forwarded: every span reaches the backend, none twice.
  EXPECT_TRUE(::Testing::WaitUntil([&] { return receiver.Count() >= spans; }, 60s, 100ms))
      << receiver.Count() << " of " << spans;
  const auto ids = receiver.Ids();
  EXPECT_EQ(std::set<std::uint64_t>(ids.begin(), ids.end()).size(), spans);
  EXPECT_EQ(pylo_.CountLines("error pylo"), 0u);

  pylo_.Signal(SIGTERM);
  ASSERT_EQ(pylo_.WaitExit(), 0);
  const std::string read =
      Shell("/usr/bin/python3 " + std::string(PYLO_SOURCE_DIR) + "/tests/e2e/read_capture.py '" +
            pylo_.CaptureDir().string() + "'");
  const nlohmann::json capture = nlohmann::json::parse(read, nullptr, false);
  ASSERT_TRUE(capture.is_object()) << read;
  EXPECT_EQ(capture["problems"], nlohmann::json::array()) << read;
  EXPECT_EQ(capture["formats"], (nlohmann::json{{"5", sent.carriers}})) << read;
  for (const auto& [pair, count] : sent.invocations) {
    EXPECT_EQ(capture["spans"][pair], (nlohmann::json{count, sent.errors.at(pair)})) << pair;
  }
}

INSTANTIATE_TEST_SUITE_P(Clients, ZipkinClientsE2e, ::testing::ValuesIn(kClients),
                         [](const ::testing::TestParamInfo<Client>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
