// The npm Zipkin client as its users run it: zipkin with
// zipkin-transport-http's HttpLogger in JSON v2 (tests/e2e/zipkin-node,
// installed into the build folder by the zipkin_node_clients_install
// set-up) posts to its usual endpoint, the Zipkin door at its defaults
// (localhost:9411). What the API counts per (service, operation) is what the
// client saw answered 202, and the capture holds each post as a record of
// format 5 (read back by read_capture.py).

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "tests/e2e/NodeScript.h"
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

class ZipkinClientsE2e : public PyloE2e::TokenE2e {
 protected:
  void SetUp() override { Start(Config()); }
};

TEST_F(ZipkinClientsE2e, ZipkinJsHttpLoggerIsCountedAndCaptured) {
  const Answer created =
      Send(kApiPort,
           Request(kQueries, "create", QueryCreate({{kInvocations}, {kErrorCounts}}), Admin()));
  ASSERT_EQ(created.error, "") << created.raw.dump();
  const std::string query = created.output.value("query", "");
  ASSERT_TRUE(pylo_.WaitForLine("Zipkin v2 listener on localhost port 9411"));
  const PyloE2e::NodeReport sent =
      PyloE2e::RunNodeScript("", PYLO_ZIPKIN_NODE_DIR, "tests/e2e/zipkin-node/spans.js", "",
                             pylo_.Dir() / "zipkin.json", "requests");
  EXPECT_EQ(sent.invocations.size(), 3u);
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
  double spans = 0;
  for (const auto& [pair, count] : sent.invocations) spans += count;
  EXPECT_EQ(Shell("curl -s http://127.0.0.1:14271/metrics | grep '^pylo_zipkin_.*accepted'"),
            "pylo_zipkin_requests_total{result=\"accepted\"} " + std::to_string(sent.carriers) +
                "\npylo_zipkin_spans_total{result=\"accepted\"} " +
                std::to_string(static_cast<std::uint64_t>(spans)) + "\n");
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

}  // namespace
