// The whole product as a user runs it: a Ruby service traced by the
// jaeger-client gem (tests/e2e/jaeger_client_spans.rb) sends its spans over
// UDP; an administrator, with a token from the identity-provider fixture of
// tests/e2e/TokenE2e.h, watches them arrive on a stream, reads them through a
// query and exports them to a collector; another user is refused; anyone may
// look the API up. After SIGTERM the capture files hold every datagram the
// kernel handed to the service, as tests/e2e/read_capture.py (Python's gzip
// and Thrift, none of the service's code) reads them back.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/e2e/Harness.h"
#include "tests/e2e/TokenE2e.h"
#include "tests/farwind/LineListener.h"
#include "tests/stats_api/StreamClient.h"
#include "tests/support/Shell.h"
#include "tests/support/TaggedJson.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace StreamTest;
using namespace std::chrono_literals;
using PyloE2e::kApiPort;
using PyloE2e::kUnauthenticated;
using ::Testing::CounterValues;
using ::Testing::kErrorCounts;
using ::Testing::Shell;

const std::string kExport = "com.morvex.pylo.farwind";
const std::string kUnauthorized = "com.morvex.sorn.std.errors.unauthorized";
const std::string kIntrospection = "com.morvex.sorn.std.introspection.service";
const std::string kMetamodel = "com.morvex.sorn.metadata.metamodel.component";
constexpr std::uint16_t kTracePort = 30000;  // where an export sends its span lines

using Counts = std::map<std::string, double>;  // "service/operation" -> value

// What the Ruby script sends (its header lists the same).
const Counts kInvocationsSent = {{"storefront/GET /products", 3},
                                 {"storefront/render-page", 3},
                                 {"storefront/POST /checkout", 2},
                                 {"orders/create-order", 2},
                                 {"inventory/reserve-item", 5}};
const Counts kErrorsSent = {{"storefront/GET /products", 1},
                            {"storefront/render-page", 0},
                            {"storefront/POST /checkout", 1},
                            {"orders/create-order", 1},
                            {"inventory/reserve-item", 1}};

// Datagrams the kernel has handed to UDP sockets of this network namespace,
// IPv4 and IPv6. The kernel counts one as its reader takes it.
std::uint64_t UdpInDatagrams() {
  std::uint64_t total = 0;
  std::ifstream snmp("/proc/net/snmp");
  for (std::string names, values; std::getline(snmp, names);) {
    if (!names.starts_with("Udp: ") || !std::getline(snmp, values)) continue;
    std::istringstream n(names), v(values);
    for (std::string name, value; n >> name && v >> value;) {
      if (name == "InDatagrams") total += std::stoull(value);
    }
    break;
  }
  std::ifstream snmp6("/proc/net/snmp6");
  std::string name;
  std::uint64_t value = 0;
  while (snmp6 >> name >> value) {
    if (name == "Udp6InDatagrams") total += value;
  }
  return total;
}

// "service/operation" -> span lines among what an export's trace connection
// received (a span-log line, JSON, is no span line).
Counts SpanLines(const std::string& received) {
  static const std::regex span("^\"([^\"]*)\" .* \"service\"=\"([^\"]*)\" ");
  Counts out;
  std::istringstream lines(received);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, span)) ++out[m[2].str() + "/" + m[1].str()];
  }
  return out;
}

double Total(const Counts& counts) {
  double total = 0;
  for (const auto& [pair, value] : counts) total += value;
  return total;
}

class ScenarioE2e : public PyloE2e::TokenE2e {
 protected:
  // Capture files of a few datagrams each, so that the run leaves
  // compressed ones too, and room for every one of them.
  void SetUp() override {
    nlohmann::json config = Config();
    config["spanCapture"]["maxFileSize"] = 256;
    config["spanCapture"]["maxFileNum"] = 1000;
    // The API's metadata files as the build makes them, where a package puts them.
    for (const char* file : {"pylo_api_metadata.json", "pylo_stats_api_metadata.json"}) {
      std::filesystem::copy_file(std::filesystem::path(PYLO_METADATA_BUILD_DIR) / file,
                                 pylo_.MetadataDir() / file);
    }
    Start(config);
  }
};

TEST_F(ScenarioE2e, JaegerClientSpansThroughTheWholeProduct) {
  // Anyone may look the API up.
  const Answer services = Send(kApiPort, Request(kIntrospection, "list", Input()));
  ASSERT_EQ(services.error, "") << services.raw.dump();
  for (const auto& name : {kQueries, kStream, kExport}) {
    EXPECT_NE(std::find(services.output.begin(), services.output.end(), name),
              services.output.end())
        << name << " in " << services.output.dump();
  }
  const Answer components = Send(kApiPort, Request(kMetamodel, "list", Input()));
  ASSERT_EQ(components.error, "") << components.raw.dump();
  EXPECT_EQ(components.output, (json{"pylo", "pylo_stats"})) << components.raw.dump();

  // A valid token of someone who is no administrator is refused.
  const json user = Bearer(fixture_->Token("user-bearer"));
  for (const auto& [service, operation, input] :
       std::vector<std::tuple<std::string, std::string, json>>{
           {kQueries, "create", QueryCreate({{kInvocations}})},
           {kExport, "list", Input({{"filter", Opt()}})}}) {
    std::string header;
    const Answer refused = Send(kApiPort, Request(service, operation, input, user), &header);
    EXPECT_EQ(refused.error, kUnauthorized) << service << ": " << refused.raw.dump();
    EXPECT_EQ(header, kUnauthorized) << service;
  }
  const Answer anonymous = Send(kApiPort, Request(kQueries, "list", Input()));
  EXPECT_EQ(anonymous.error, kUnauthenticated) << anonymous.raw.dump();

  // The administrator: a query of invocations and errors, a stream of it
  // attached, an export to a collector on this host.
  const Answer created =
      Send(kApiPort,
           Request(kQueries, "create", QueryCreate({{kInvocations}, {kErrorCounts}}), Admin()));
  ASSERT_EQ(created.error, "") << created.raw.dump();
  const std::string query = created.output.value("query", "");
  ASSERT_FALSE(query.empty()) << created.raw.dump();
  const Answer stream = Send(kApiPort, Request(kStream, "create", StreamCreate(query, 1), Admin()));
  ASSERT_EQ(stream.error, "") << stream.raw.dump();
  const int fd = Connect(kApiPort);
  ASSERT_GE(fd, 0);
  HttpTest::SendAll(
      fd, HttpTest::Post(Request(kStream, "attach", Attach(query, "scenario"), Admin()).dump(),
                         kStreamAccept));
  ResponseReader reader(fd);
  ASSERT_TRUE(reader.ReadHead()) << reader.Raw();
  EXPECT_EQ(reader.Header("sorn-error"), "");

  LineListener collector(kTracePort);
  const json exportSpec = Struct(kExport + ".create_spec", {{"hostname", "127.0.0.1"},
                                                            {"source", Opt("scenario-host")},
                                                            {"application", "shop"},
                                                            {"cluster", Opt()},
                                                            {"shard", Opt()},
                                                            {"metrics", Opt()}});
  const Answer exported =
      Send(kApiPort, Request(kExport, "create", Input({{"spec", exportSpec}}), Admin()));
  ASSERT_EQ(exported.error, "") << exported.raw.dump();
  EXPECT_FALSE(exported.output.value("instance", "").empty()) << exported.raw.dump();

  // The traced service runs.
  const std::uint64_t udpBefore = UdpInDatagrams();
  const std::filesystem::path sent = pylo_.Dir() / "sent.txt";
  ASSERT_EQ(Shell("ruby " + std::string(PYLO_SOURCE_DIR) + "/tests/e2e/jaeger_client_spans.rb '" +
                  sent.string() + "' && echo sent"),
            "sent\n");

  // The stream's samples reach what was sent. Samples come every second
  // whatever they hold: the wait has a deadline of its own.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  Counts invocations, errors;
  while (invocations != kInvocationsSent || errors != kErrorsSent) {
    const auto frame = reader.NextFrame();
    ASSERT_TRUE(frame && std::chrono::steady_clock::now() < deadline)
        << "invocations " << ::testing::PrintToString(invocations) << ", errors "
        << ::testing::PrintToString(errors) << "\n"
        << reader.Raw().substr(0, 4000);
    const Answer sample = ParseAnswer(*frame);
    ASSERT_EQ(sample.error, "") << *frame;
    invocations = CounterValues(sample.output, kInvocations);
    errors = CounterValues(sample.output, kErrorCounts);
  }
  ::close(fd);

  // So does the query, executed.
  const Answer executed = Send(kApiPort, Request(kQueries, "execute", ById(query), Admin()));
  ASSERT_EQ(executed.error, "") << executed.raw.dump();
  EXPECT_EQ(CounterValues(executed.output, kInvocations), kInvocationsSent) << executed.raw.dump();
  EXPECT_EQ(CounterValues(executed.output, kErrorCounts), kErrorsSent) << executed.raw.dump();

  // The collector receives a span line for every span.
  const double spans = Total(kInvocationsSent);
  EXPECT_TRUE(collector.WaitFor([&](const std::string& received) {
    return Total(SpanLines(received)) >= spans;
  })) << collector.Received();
  EXPECT_EQ(SpanLines(collector.Received()), kInvocationsSent) << collector.Received();

  // Every span counted means every datagram was read: the kernel's count is
  // final.
  EXPECT_EQ(PyloE2e::UdpQueued(), 0u);
  const std::uint64_t delivered = UdpInDatagrams() - udpBefore;
  EXPECT_GT(delivered, 0u);

  // Compression runs at the lowest priority: the stop comes once it has
  // done one file (its original is gone), while it may still be at others.
  const auto compressedFiles = [this] {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(pylo_.CaptureDir())) {
      if (entry.path().extension() == ".gz") out.push_back(entry.path());
    }
    return out;
  };
  EXPECT_TRUE(::Testing::WaitUntil(
      [&] {
        for (auto path : compressedFiles()) {
          if (!std::filesystem::exists(path.replace_extension())) return true;
        }
        return false;
      },
      120s));

  pylo_.Signal(SIGTERM);
  ASSERT_EQ(pylo_.WaitExit(), 0);

  const auto compressed = compressedFiles();
  EXPECT_FALSE(compressed.empty());
  for (const auto& path : compressed) {
    EXPECT_EQ(Shell("gzip -t '" + path.string() + "' 2>&1 && echo whole"), "whole\n") << path;
  }
  const std::string read =
      Shell("/usr/bin/python3 " + std::string(PYLO_SOURCE_DIR) + "/tests/e2e/read_capture.py '" +
            pylo_.CaptureDir().string() + "' '" + sent.string() + "'");
  const json capture = json::parse(read, nullptr, false);
  ASSERT_TRUE(capture.is_object()) << read;
  std::cout << "capture files read back: " << capture["files"].dump() << "\n";
  EXPECT_EQ(capture["problems"], json::array()) << read;
  EXPECT_EQ(capture["records"], delivered) << read;
  EXPECT_EQ(capture["sent"], delivered) << read;
  EXPECT_EQ(capture["same_bytes"], true) << read;
  EXPECT_EQ(capture["services"], (json{"inventory", "orders", "storefront"})) << read;
  for (const auto& [pair, count] : kInvocationsSent) {
    EXPECT_EQ(capture["spans"][pair], (json{count, kErrorsSent.at(pair)})) << pair;
  }
}

}  // namespace
