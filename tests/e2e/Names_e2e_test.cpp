// Service and operation names from outside, as an attacker or a careless
// application sends them, through every door (compact and binary UDP, OTLP
// JSON and protobuf): the scrape stays valid for promtool and for a real
// Prometheus, and a flood of operation names shows in its service's
// overflow pair on /metrics and in the statistics API while a new service
// is still counted.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/Harness.h"
#include "tests/e2e/TokenE2e.h"
#include "tests/stats_api/StreamClient.h"
#include "tests/support/AgentDatagram.h"
#include "tests/support/Shell.h"
#include "tests/support/TaggedJson.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using namespace StreamTest;
using PyloE2e::Harness;
using PyloE2e::kApiPort;
using PyloE2e::Prometheus;
using PyloE2e::ReadText;
using ::Testing::Shell;

// The value of one sample line (the exact series text), or -1.
double Sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

// Protobuf by hand: a length-delimited field, and the smallest
// ExportTraceServiceRequest with one span.
std::string Field(int number, const std::string& bytes) {
  std::string out(1, static_cast<char>(number << 3 | 2));
  for (std::size_t n = bytes.size();; n >>= 7) {
    out += static_cast<char>((n & 0x7f) | (n >= 0x80 ? 0x80 : 0));
    if (n < 0x80) break;
  }
  return out + bytes;
}
std::string OtlpProtobuf(const std::string& service, const std::vector<std::string>& names) {
  std::string spans;
  char id = 1;
  for (const auto& name : names) {
    std::string span =
        Field(1, std::string(16, id)) + Field(2, std::string(8, id)) + Field(5, name);
    span += '\x39' + std::string("\x01\0\0\0\0\0\0\0", 8);  // start, fixed64
    span += '\x41' + std::string("\x02\0\0\0\0\0\0\0", 8);  // end
    spans += Field(2, span);
    ++id;
  }
  const std::string attribute =
      Field(1, "service.name") + Field(2, Field(1, service));  // AnyValue.string_value
  return Field(1, Field(1, Field(1, attribute)) + Field(2, spans));
}
// The same in OTLP JSON; names are JSON string contents (escapes allowed).
std::string OtlpJson(const std::string& service, const std::vector<std::string>& names) {
  std::string spans;
  int id = 1;
  for (const auto& name : names) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(id++));
    std::string trace, span;
    for (int i = 0; i < 16; ++i) trace += hex;
    for (int i = 0; i < 8; ++i) span += hex;
    spans += std::string(spans.empty() ? "" : ",") + "{\"traceId\":\"" + trace +
             "\",\"spanId\":\"" + span + "\",\"name\":\"" + name +
             "\",\"startTimeUnixNano\":\"1\",\"endTimeUnixNano\":\"2\"}";
  }
  return "{\"resourceSpans\":[{\"resource\":{\"attributes\":[{\"key\":\"service.name\","
         "\"value\":{\"stringValue\":\"" +
         service + "\"}}]},\"scopeSpans\":[{\"spans\":[" + spans + "]}]}]}";
}

class NamesE2e : public PyloE2e::TokenE2e {
 protected:
  void SetUp() override {}

  void StartWith(const nlohmann::json& config) {
    Start(config);
    ASSERT_TRUE(pylo_.WaitForLine("OTLP/HTTP listener on localhost port 4318"));
  }

  std::string Scrape(const std::string& name = "scrape.txt") {
    const auto file = pylo_.Dir() / name;
    const std::string code = Shell("curl -s -m 10 -o " + file.string() +
                                   " -w '%{http_code}' http://127.0.0.1:14271/metrics");
    return code == "200" ? ReadText(file) : std::string();
  }

  // POST a body to the OTLP listener; the status code.
  std::string PostOtlp(const std::string& type, const std::string& body, const std::string& name) {
    const auto file = pylo_.Dir() / name;
    std::ofstream(file, std::ios::binary) << body;
    return Shell("curl -s -m 10 -o /dev/null -w '%{http_code}' -H 'Content-Type: " + type +
                 "' --data-binary @" + file.string() + " http://127.0.0.1:4318/v1/traces");
  }
};

TEST_F(NamesE2e, HostileNamesThroughEveryDoorKeepTheScrapeValidForPrometheus) {
  StartWith(Config());
  // Not UTF-8, a lone surrogate as bytes, control bytes, what the format
  // escapes, the longest name counted (all invalid) and one too long.
  const std::vector<std::string> hostile = {"\xff\xfe",
                                            "\xed\xb0\x80",
                                            "ctl\x01\r\t\x7f",
                                            "q\"b\\s\nl} x=\"1\"",
                                            std::string(256, '\xff'),
                                            std::string(300, 'L')};
  using AgentDatagram::BatchOf;
  ASSERT_TRUE(Harness::SendUdp(AgentDatagram::EmitBatch(BatchOf("compact\xc3(", hostile))));
  ASSERT_TRUE(Harness::SendUdp(AgentDatagram::EmitBatchBinary(BatchOf("binary\xc3(", hostile)),
                               false, 6832));
  // OTLP refuses a protobuf string that is not UTF-8 (the request whole):
  // the rest of the names, and the longest counted of three-byte characters.
  std::string euros;
  while (euros.size() + 3 <= 256) euros += "\xe2\x82\xac";
  const std::vector<std::string> valid = {hostile[2], hostile[3], euros, hostile[5]};
  EXPECT_EQ(PostOtlp("application/x-protobuf", OtlpProtobuf("proto \xe2\x82\xac", valid), "p.bin"),
            "200");
  // JSON text is UTF-8: the hostile names come as escapes, a lone
  // surrogate among them.
  const std::vector<std::string> escaped = {"\\udc00", "ctl\\u0001\\r\\t", "q\\\"b\\\\s\\nl",
                                            std::string(300, 'L')};
  EXPECT_EQ(PostOtlp("application/json", OtlpJson("json\\udc00", escaped), "j.json"), "200");

  // Six pairs for each UDP door (five and the overflow of the name too
  // long), four for each OTLP one.
  constexpr double kPairs = 6 + 6 + 4 + 4;
  std::string text;
  ASSERT_TRUE(Testing::WaitUntil([&] {
    text = Scrape();
    return Sample(text, "pylo_stats_pairs") == kPairs;
  })) << text;
  EXPECT_EQ(Shell("promtool check metrics < " + (pylo_.Dir() / "scrape.txt").string() +
                  " 2>&1; echo \"exit=$?\""),
            "exit=0\n")
      << text;
  EXPECT_NE(text.find("pylo_spans_total{service=\"compact\xef\xbf\xbd(\",operation=\"\xef\xbf\xbd"
                      "\xef\xbf\xbd\"} 1"),
            std::string::npos)
      << text;
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  EXPECT_EQ(Sample(text, "pylo_spans_total{service=\"json" + r + r + r +
                             "\",operation=\"(other operations)\"}"),
            1);
  EXPECT_EQ(Sample(text, "pylo_spans_total{service=\"json" + r + r + r + "\",operation=\"" + r + r +
                             r + "\"}"),
            1);

  // A real Prometheus scrapes every two seconds and keeps the target up.
  Prometheus prometheus(pylo_.Dir(),
                        "scrape_configs:\n  - job_name: pylo\n    static_configs:\n"
                        "      - targets: ['127.0.0.1:14271']\n");
  ASSERT_TRUE(prometheus.Started());
  const auto query = [&](const std::string& promql) {
    const auto value = prometheus.Query(promql);
    return value ? std::stod(*value) : -1.0;
  };
  double scrapes = 0, up = 0, series = 0;
  const bool kept = Testing::WaitUntil(
      [&] {
        scrapes = query("count_over_time(up{job=\"pylo\"}[5m])");
        up = query("sum_over_time(up{job=\"pylo\"}[5m])");
        series = query("count(pylo_spans_total)");
        return scrapes >= 5;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(250));
  ASSERT_TRUE(kept);
  EXPECT_EQ(up, scrapes) << "scrapes that failed";
  EXPECT_EQ(series, kPairs);
}

// One service's runaway names fill its own bound (10 here); the rest count
// in its overflow pair, on /metrics and in the API, with a warning naming
// it, and a service that comes after still gets pairs of its own.
TEST_F(NamesE2e, AFloodOfOperationNamesOverflowsVisiblyAndANewServiceIsCounted) {
  nlohmann::json config = Config();
  config["stats"]["maxOperationsPerService"] = 10;
  StartWith(config);
  const Answer created =
      Send(kApiPort, Request(kQueries, "create", QueryCreate({{kInvocations}}), Admin()));
  ASSERT_EQ(created.error, "") << created.raw.dump();
  const std::string query = created.output.value("query", "");

  std::map<std::string, double> expected;
  for (int d = 0; d < 8; ++d) {
    std::vector<std::string> operations;
    for (int i = 0; i < 25; ++i) operations.push_back("GET /orders/" + std::to_string(d * 25 + i));
    ASSERT_TRUE(
        Harness::SendUdp(AgentDatagram::EmitBatch(AgentDatagram::BatchOf("runaway", operations))));
  }
  for (int i = 0; i < 10; ++i) expected["runaway/GET /orders/" + std::to_string(i)] = 1;
  expected["runaway/(other operations)"] = 190;
  ASSERT_TRUE(Harness::SendUdp(
      AgentDatagram::EmitBatch(AgentDatagram::BatchOf("newcomer", {"pay", "ship"}))));
  expected["newcomer/pay"] = 1;
  expected["newcomer/ship"] = 1;

  std::map<std::string, double> counted;
  EXPECT_TRUE(Testing::WaitUntil(
      [&] {
        const Answer executed = Send(kApiPort, Request(kQueries, "execute", ById(query), Admin()));
        counted = ::Testing::Invocations(executed.output);
        return counted == expected;
      },
      30s, 100ms));
  EXPECT_EQ(counted, expected);
  const std::string text = Scrape();
  EXPECT_EQ(Sample(text, "pylo_spans_total{service=\"runaway\",operation=\"(other operations)\"}"),
            190);
  EXPECT_EQ(Sample(text, "pylo_spans_total{service=\"newcomer\",operation=\"ship\"}"), 1);
  EXPECT_EQ(Sample(text, "pylo_stats_overflow_spans_total"), 190);
  EXPECT_EQ(Sample(text, "pylo_stats_operations_per_service_max"), 10);
  EXPECT_TRUE(pylo_.WaitForLine("Service \"runaway\": "));
}

}  // namespace
