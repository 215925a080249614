// The admin listener as its clients use it: curl, promtool, and a real
// Prometheus server scraping the daemon in the test's namespace.
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/Harness.h"
#include "tests/sorn/http/HttpTestSupport.h"
#include "tests/support/AgentDatagram.h"
#include "tests/support/Documentation.h"
#include "tests/support/Shell.h"
#include "tests/support/WaitUntil.h"

namespace {

using PyloE2e::Prometheus;
using PyloE2e::ReadText;

constexpr std::uint16_t kAdminPort = 14271;

// GET with curl into file; the status code ("000" when nothing answered).
std::string Fetch(const std::string& path, const std::filesystem::path& file,
                  std::uint16_t port = kAdminPort) {
  return Testing::Shell("curl -s -m 10 -o " + file.string() +
                        " -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) + path);
}

// promtool's verdict on a scrape: empty when it passes.
std::string Promtool(const std::filesystem::path& file) {
  return Testing::Shell("promtool check metrics < " + file.string() + " 2>&1; echo \"exit=$?\"");
}

// The value of one sample line (the exact series text), or -1.
double Sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

// The fenced block after a marker comment in the documentation.
std::string ReadmeBlock(const std::string& marker) {
  const std::string readme = Testing::DocumentationText(PYLO_SOURCE_DIR);
  const auto at = readme.find("<!-- " + marker + " -->");
  if (at == std::string::npos) return {};
  const auto start = readme.find('\n', readme.find("```", at)) + 1;
  return readme.substr(start, readme.find("```", start) - start);
}

// The Udp RcvbufErrors of this network namespace.
long RcvbufErrors() {
  std::istringstream in(ReadText("/proc/net/snmp"));
  std::string names;
  std::string values;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Udp: ")) continue;
    if (names.empty()) {
      names = line;
    } else {
      values = line;
      break;
    }
  }
  std::istringstream n(names);
  std::istringstream v(values);
  std::string name;
  std::string value;
  while (n >> name && v >> value) {
    if (name == "RcvbufErrors") return std::stol(value);
  }
  return -1;
}

class AdminE2e : public ::testing::Test {
 protected:
  void StartPylo(nlohmann::json config) {
    pylo_.Start(config);
    ASSERT_TRUE(pylo_.WaitForLine(PyloE2e::kRunning));
  }
  void StartPylo() { StartPylo(pylo_.BaseConfig()); }

  std::string Scrape() {
    const auto file = pylo_.Dir() / "scrape.txt";
    if (Fetch("/metrics", file) != "200") return {};
    return ReadText(file);
  }

  PyloE2e::Harness pylo_;
};

// Spans of 12 operations of one service with a name that needs escaping;
// returns how many spans of "checkout" were sent.
int SendSpans(int datagrams) {
  std::vector<std::string> operations = {"checkout"};
  for (int i = 0; i < 11; ++i) operations.push_back("op-" + std::to_string(i));
  const std::string payload =
      AgentDatagram::EmitBatch(AgentDatagram::BatchOf("web \"shop\"\\", operations));
  for (int i = 0; i < datagrams; ++i) {
    if (!PyloE2e::Harness::SendUdp(payload)) return -1;
  }
  return datagrams;
}

// The daemon's sources stand in main in the order docs/metrics.md lists
// their families (the reference is written from the unit tests' sources):
// every family scraped is there, in that order.
TEST_F(AdminE2e, TheScrapeFollowsTheReferenceInOrder) {
  StartPylo();
  SendSpans(1);
  ASSERT_TRUE(
      Testing::WaitUntil([&] { return Scrape().find("pylo_spans_total{") != std::string::npos; }));
  std::vector<std::string> scraped;
  std::istringstream scrape(Scrape());
  for (std::string line; std::getline(scrape, line);) {
    if (line.starts_with("# TYPE ")) scraped.push_back(line.substr(7, line.find(' ', 7) - 7));
  }
  std::vector<std::string> listed;
  std::istringstream reference(
      ReadText(std::filesystem::path(PYLO_SOURCE_DIR) / "docs" / "metrics.md"));
  for (std::string line; std::getline(reference, line);) {
    if (line.starts_with("| pylo_") || line.starts_with("| process_")) {
      listed.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
  }
  ASSERT_GT(scraped.size(), 40u);
  std::size_t at = 0;
  for (const auto& name : scraped) {
    while (at < listed.size() && listed[at] != name) ++at;
    ASSERT_LT(at, listed.size()) << name << " is not listed, or not in the reference's order";
  }
}

TEST_F(AdminE2e, PromtoolPassesAndPrometheusCountsWhatWasSent) {
  StartPylo();
  const auto file = pylo_.Dir() / "idle.txt";
  ASSERT_EQ(Fetch("/metrics", file), "200");
  EXPECT_EQ(Promtool(file), "exit=0\n") << ReadText(file);

  const int sent = SendSpans(50);
  const std::string series =
      "pylo_spans_total{service=\"web \\\"shop\\\"\\\\\",operation=\"checkout\"}";
  ASSERT_TRUE(Testing::WaitUntil([&] { return Sample(Scrape(), series) == sent; }));
  const auto busy = pylo_.Dir() / "busy.txt";
  ASSERT_EQ(Fetch("/metrics", busy), "200");
  EXPECT_EQ(Promtool(busy), "exit=0\n") << ReadText(busy);
  // The receive pool's and the drains' figures.
  const std::string scraped = ReadText(busy);
  // 64 KiB and a 64-byte header per datagram of the largest size.
  EXPECT_EQ(Sample(scraped, "pylo_buffer_pool_capacity_bytes") / 65600.0,
            pylo_.BaseConfig()["bufferPool"]["size"].get<double>());
  EXPECT_GE(Sample(scraped, "pylo_udp_drains_total"), 1.0);
  EXPECT_GT(Sample(scraped, "pylo_udp_drain_seconds_total"), 0.0);
  EXPECT_EQ(Sample(scraped, "pylo_buffer_pool_drops_total"), 0.0);

  // A real Prometheus scrapes the admin port, with the
  // documentation's scrape job.
  const std::string job = ReadmeBlock("admin-scrape-config");
  ASSERT_NE(job, "");
  Prometheus prometheus(pylo_.Dir(), job);
  ASSERT_TRUE(prometheus.Started());
  // PromQL takes the label value as a Go string: the same escapes.
  const std::string query =
      "pylo_spans_total{service=\"web \\\"shop\\\"\\\\\",operation=\"checkout\"}";
  std::string value;
  const bool counted = Testing::WaitUntil(
      [&] {
        value = prometheus.Query(query).value_or("");
        return !value.empty();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(250));
  ASSERT_TRUE(counted);
  EXPECT_EQ(value, std::to_string(sent));
}

TEST(AdminReadme, AlertRulesAndFleetConfigurationPassPromtool) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto rules = dir / "pylo-admin-rules.yml";
  const auto fleet = dir / "pylo-admin-fleet.yml";
  std::ofstream(rules) << ReadmeBlock("admin-alert-rules");
  std::ofstream(fleet) << ReadmeBlock("admin-fleet-config");
  const std::string checkedRules =
      Testing::Shell("promtool check rules " + rules.string() + " 2>&1; echo \"exit=$?\"");
  EXPECT_NE(checkedRules.find("SUCCESS: 2 rules found"), std::string::npos) << checkedRules;
  const std::string checkedFleet =
      Testing::Shell("promtool check config " + fleet.string() + " 2>&1; echo \"exit=$?\"");
  EXPECT_NE(checkedFleet.find("exit=0"), std::string::npos) << checkedFleet;
  std::filesystem::remove(rules);
  std::filesystem::remove(fleet);
}

// The documentation's alert rules under `promtool test rules`, on series named and
// labelled as this daemon's scrape gives them (the sockets it listens on,
// the pool's unlabelled family) with the documented scrape job's name, over
// four hosts: a kernel drop on one socket, pool drops, a quiet one, and a
// target that goes down. Each alert fires where it should and nowhere else.
TEST_F(AdminE2e, ReadmeAlertsFireOnSeriesShapedAsTheScrape) {
  StartPylo();
  const std::string scraped = Scrape();
  std::vector<std::string> sockets;  // the kernel-drop series, as scraped
  std::string pool;
  std::istringstream lines(scraped);
  for (std::string line; std::getline(lines, line);) {
    const std::string series = line.substr(0, line.find(' '));
    if (series.starts_with("pylo_udp_receive_queue_drops_total{")) sockets.push_back(series);
    if (series == "pylo_buffer_pool_drops_total") pool = series;
  }
  ASSERT_GE(sockets.size(), 1u) << scraped;
  ASSERT_EQ(pool, "pylo_buffer_pool_drops_total") << scraped;

  std::smatch match;
  const std::string job = ReadmeBlock("admin-scrape-config");
  ASSERT_TRUE(std::regex_search(job, match, std::regex(R"(job_name:\s*(\S+))")));
  const std::string jobName = match[1];
  const std::string rules = ReadmeBlock("admin-alert-rules");
  ASSERT_TRUE(std::regex_search(rules, match, std::regex(R"(summary:\s*"([^"]*)\")")));
  const std::string summary = match[1];
  const auto summaryOf = [&summary](const std::string& instance) {
    return std::regex_replace(summary, std::regex(R"(\{\{\s*\$labels\.instance\s*\}\})"), instance);
  };

  // The scraped series as Prometheus stores it: with the target's labels.
  const auto stored = [&jobName](const std::string& series, const std::string& instance) {
    const std::string target = "instance=\"" + instance + "\",job=\"" + jobName + "\"";
    const auto brace = series.find('{');
    if (brace == std::string::npos) return series + "{" + target + "}";
    return series.substr(0, brace + 1) + target + "," + series.substr(brace + 1);
  };
  std::string input;
  const auto add = [&input](const std::string& series, const std::string& values) {
    input += "      - series: '" + series + "'\n        values: '" + values + "'\n";
  };
  // Minutes 0-10 quiet everywhere; then drops rise, or the target is gone.
  const std::string quiet = "0x21";
  for (const std::string host : {"kernel:14271", "pool:14271", "quiet:14271"}) {
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      add(stored(sockets[i], host), host == "kernel:14271" && i == 0 ? "0x10 10+10x10" : quiet);
    }
    add(stored(pool, host), host == "pool:14271" ? "0x10 3+3x10" : quiet);
    add("up{instance=\"" + host + "\",job=\"" + jobName + "\"}", "1x21");
  }
  for (const auto& series : sockets) add(stored(series, "down:14271"), "0x10");
  add(stored(pool, "down:14271"), "0x10");
  add("up{instance=\"down:14271\",job=\"" + jobName + "\"}", "1x10 0x11");

  const auto alert = [](const std::string& name, int minute, const std::string& expected) {
    return "      - eval_time: " + std::to_string(minute) + "m\n        alertname: " + name +
           "\n        exp_alerts:" + (expected.empty() ? " []\n" : "\n" + expected);
  };
  const auto drops = [&summaryOf](const std::string& instance) {
    return "          - exp_labels:\n              instance: " + instance +
           "\n            exp_annotations:\n              summary: \"" + summaryOf(instance) +
           "\"\n";
  };
  const std::string down =
      "          - exp_labels:\n              instance: down:14271\n"
      "              job: " +
      jobName + "\n";
  const auto dir = pylo_.Dir();
  std::ofstream(dir / "rules.yml") << rules;
  std::ofstream(dir / "rules-test.yml")
      << "rule_files:\n  - rules.yml\nevaluation_interval: 1m\ntests:\n  - interval: 1m\n"
      << "    input_series:\n"
      << input << "    alert_rule_test:\n"
      << alert("PyloIntakeDrops", 9, "")
      << alert("PyloDown", 9, "")
      // Dropping since minute 11, but not yet for 5 minutes.
      << alert("PyloIntakeDrops", 14, "") << alert("PyloDown", 14, down)
      << alert("PyloIntakeDrops", 20, drops("kernel:14271") + drops("pool:14271"))
      << alert("PyloDown", 20, down);
  const std::string tested = Testing::Shell("cd " + dir.string() +
                                            " && promtool test rules rules-test.yml 2>&1; echo "
                                            "\"exit=$?\"");
  EXPECT_NE(tested.find("SUCCESS"), std::string::npos) << tested << input;
  EXPECT_NE(tested.find("exit=0"), std::string::npos) << tested;
}

TEST_F(AdminE2e, KernelDropsEqualTheRiseOfRcvbufErrors) {
  StartPylo();
  const long before = RcvbufErrors();
  ASSERT_GE(before, 0);
  // The daemon cannot take anything while stopped: the socket's queue
  // fills and the kernel drops the rest.
  const std::string payload = AgentDatagram::EmitBatch(AgentDatagram::BatchOf("flood", {"op"}));
  // Sent until the kernel drops, whatever the socket's buffer holds (16 MiB
  // as root).
  pylo_.Signal(SIGSTOP);
  for (int i = 0; i < 400000 && RcvbufErrors() == before; i += 1000) {
    for (int j = 0; j < 1000; ++j) PyloE2e::Harness::SendUdp(payload);
  }
  pylo_.Signal(SIGCONT);
  ASSERT_GT(RcvbufErrors() - before, 0);
  // The count arrives with the next datagram received after the drops (one
  // sent while the queue still drains may be dropped too: both are read again).
  const std::string series = "pylo_udp_receive_queue_drops_total{socket=\"127.0.0.1:6831\"}";
  double seen = -1;
  long rise = 0;
  EXPECT_TRUE(Testing::WaitUntil(
      [&] {
        PyloE2e::Harness::SendUdp(payload);
        seen = Sample(Scrape(), series);
        rise = RcvbufErrors() - before;
        return seen == static_cast<double>(rise);
      },
      std::chrono::seconds(30), std::chrono::milliseconds(100)))
      << seen << " != " << rise;
}

TEST_F(AdminE2e, HealthFollowsTheCaptureDirectory) {
  StartPylo();
  const auto body = pylo_.Dir() / "health.json";
  ASSERT_TRUE(Testing::WaitUntil([&] { return Fetch("/health", body) == "200"; }));
  // The documentation's two commands, as written.
  const std::string readme = Testing::DocumentationText(PYLO_SOURCE_DIR);
  const std::string health = "    curl -s http://127.0.0.1:14271/health\n";
  const std::string metrics = "    curl -s http://127.0.0.1:14271/metrics\n";
  ASSERT_NE(readme.find(health + metrics), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(Testing::Shell(health.substr(4)))["status"], "ok");
  EXPECT_NE(
      Testing::Shell(metrics.substr(4)).find("# TYPE pylo_udp_received_datagrams_total counter"),
      std::string::npos);
  const auto ok = nlohmann::json::parse(ReadText(body));
  EXPECT_EQ(ok["status"], "ok");
  EXPECT_EQ(ok["parts"]["udp"], "ok");
  // A read-only file system over the capture directory: no capture file
  // can be made there any more.
  const std::string dir = pylo_.CaptureDir().string();
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", MS_RDONLY, nullptr), 0);
  const bool failing = Testing::WaitUntil([&] { return Fetch("/health", body) == "503"; });
  const auto failed = nlohmann::json::parse(ReadText(body), nullptr, false);
  ASSERT_EQ(::umount2(dir.c_str(), 0), 0);
  ASSERT_TRUE(failing);
  EXPECT_EQ(failed["failing"], nlohmann::json::array({"capture"}));
  EXPECT_TRUE(Testing::WaitUntil([&] { return Fetch("/health", body) == "200"; }));
  EXPECT_GT(Sample(Scrape(), "pylo_capture_write_failures_total"), 0);
  EXPECT_TRUE(pylo_.WaitForLine("A capture file cannot be created in the capture directory"));
}

TEST_F(AdminE2e, SlowHeadIsClosedWhileOthersAreAnswered) {
  StartPylo();
  const int slow = HttpTest::Connect(kAdminPort);
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(HttpTest::SendAll(slow, "GET /health HTTP/1.1\r\nX-Slow: "));
  const auto file = pylo_.Dir() / "h.json";
  EXPECT_NE(Fetch("/health", file), "000");
  const auto start = std::chrono::steady_clock::now();
  const auto received = HttpTest::ReadToClose(slow);
  ::close(slow);
  EXPECT_TRUE(received.closed);
  EXPECT_EQ(received.bytes, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST_F(AdminE2e, PortAndPerOperationSwitches) {
  auto config = pylo_.BaseConfig();
  config["admin"]["port"] = 14999;
  config["admin"]["perOperationMetrics"] = false;
  StartPylo(config);
  SendSpans(1);
  const auto file = pylo_.Dir() / "m.txt";
  ASSERT_TRUE(Testing::WaitUntil([&] {
    return Fetch("/metrics", file, 14999) == "200" &&
           Sample(ReadText(file), "pylo_decoded_spans_total") == 12;
  }));
  EXPECT_EQ(ReadText(file).find("pylo_spans_total"), std::string::npos);
  EXPECT_EQ(Fetch("/metrics", file), "000");  // nothing on the default port
}

TEST_F(AdminE2e, PortZeroListensNowhere) {
  auto config = pylo_.BaseConfig();
  config["admin"]["port"] = 0;
  StartPylo(config);
  EXPECT_EQ(HttpTest::Connect(kAdminPort), -1);
  EXPECT_EQ(pylo_.CountLines("Admin listener"), 0u);
}

}  // namespace
