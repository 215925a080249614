// The running service's threads, as ps -L and /proc/<pid>/task/*/comm show
// them: each named by its role, with every optional part of the service on
// (the log files' collector, the API with its certificate cache and streams,
// an export with its two senders), the gRPC library's apart. The main
// thread keeps the process's own name, which ps, pgrep and the service
// manager go by.

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/Harness.h"
#include "tests/e2e/TokenE2e.h"
#include "tests/stats_api/StreamClient.h"
#include "tests/support/WaitUntil.h"

namespace {

using nlohmann::json;
using PyloE2e::kApiPort;
using StreamTest::Input;
using StreamTest::Opt;
using StreamTest::Struct;

const std::string kExport = "com.morvex.pylo.farwind";

// Thread name -> how many threads have it, the main thread apart.
using Names = std::map<std::string, int>;

Names ThreadNames(pid_t pid, std::string& mainName) {
  Names names;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (task.path().filename() == std::to_string(pid)) {
      mainName = name;
    } else {
      ++names[name];
    }
  }
  return names;
}

std::string Show(const Names& names) {
  std::ostringstream out;
  for (const auto& [name, count] : names) out << name << " x" << count << "\n";
  return out.str();
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ThreadsE2e : public PyloE2e::TokenE2e {
 protected:
  // As the token tests start, but with the lines in log files (so that the
  // log collector's thread runs), waited for there.
  void SetUp() override {
    json config = Config();
    config["fileLog"]["directory"] = pylo_.LogDir().string();
    config["fileLog"]["maxFileNum"] = 3;
    config["fileLog"]["maxFileSize"] = 1 << 20;
    proxy_ = std::make_unique<JwksServer>(
        true, std::vector<std::string>{"--cert", fixture_->Path("idp.pem"), "--port",
                                       std::to_string(PyloE2e::kProxyPort)});
    pylo_.Start(config);
    const auto log = pylo_.LogDir() / "pylo.log";
    ASSERT_TRUE(::Testing::WaitUntil([&] {
      const std::string text = ReadFile(log);
      return text.find("Cached 1 certificates") != std::string::npos &&
             text.find("Listening on: [::]:" + std::to_string(kApiPort)) != std::string::npos;
    })) << ReadFile(log);
  }
};

TEST_F(ThreadsE2e, EveryThreadIsNamedByItsRole) {
  const json spec = Struct(kExport + ".create_spec", {{"hostname", "127.0.0.1"},
                                                      {"source", Opt()},
                                                      {"application", "app"},
                                                      {"cluster", Opt()},
                                                      {"shard", Opt()},
                                                      {"metrics", Opt()}});
  const auto created = StreamTest::Send(
      kApiPort, ::Testing::Request(kExport, "create", Input({{"spec", spec}}), Admin()));
  ASSERT_EQ(created.error, "") << created.raw.dump();

  // One thread per role; the compression threads are as many as the
  // machine's cores and the capture bound allow (at least one).
  const Names once = {{"pylo-admin", 1},      {"pylo-api", 1},        {"pylo-api-read", 1},
                      {"pylo-capture", 1},    {"pylo-certs", 1},      {"pylo-decode", 1},
                      {"pylo-exp-metric", 1}, {"pylo-exp-trace", 1},  {"pylo-logs", 1},
                      {"pylo-otlp", 1},       {"pylo-otlp-grpc", 1},  {"pylo-sampling", 1},
                      {"pylo-stats", 1},      {"pylo-store", 1},      {"pylo-stream", 1},
                      {"pylo-udp", 1},        {"pylo-jaegerhttp", 1}, {"pylo-zipkin", 1}};
  std::string mainName;
  Names names;
  const bool named = ::Testing::WaitUntil([&] {
    names = ThreadNames(pylo_.Pid(), mainName);
    Names rest = names;
    const int compressors = rest["pylo-compress"];
    rest.erase("pylo-compress");
    return rest == once && compressors >= 1 && compressors <= 4;
  });
  EXPECT_TRUE(named) << Show(names);
  EXPECT_EQ(mainName, "pylo");
  std::cout << "threads besides the main one (" << mainName << "):\n" << Show(names);
}

// Nice values by thread name (field 19 of /proc/<pid>/task/<tid>/stat,
// counted after the command name, which may hold blanks).
std::map<std::string, std::set<int>> NiceByName(pid_t pid) {
  std::map<std::string, std::set<int>> nice;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    const std::string stat = ReadFile(task.path() / "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 19 && rest >> field; ++i) {
    }
    nice[stat.substr(open + 1, close - open - 1)].insert(std::stoi(field));
  }
  return nice;
}

std::string Show(const std::map<std::string, std::set<int>>& nice) {
  std::ostringstream out;
  for (const auto& [name, values] : nice) {
    out << name << ":";
    for (const int v : values) out << " " << v;
    out << "\n";
  }
  return out.str();
}

// Whether the capability is in this process's effective set (CapEff in
// /proc/self/status, a hexadecimal mask).
bool HasEffectiveCapability(int capability) {
  std::istringstream status(ReadFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("CapEff:", 0) == 0) {
      return (std::stoull(line.substr(7), nullptr, 16) >> capability) & 1;
    }
  }
  return false;
}

// The threads every datagram passes run ahead of the host's ordinary work,
// compression behind it; the rest of the service at the process's own.
TEST(ThreadPriority, IntakeAheadCompressionBehind) {
  struct Case {
    const char* name;
    std::optional<int> key;  // "/intake/nice"
    bool withoutCapability;  // started without CAP_SYS_NICE (as the unit's user without LimitNICE)
    int intake;              // when started with the capability
    const char* line;
  };
  // Without the capability last: it is taken from this process for good.
  const Case cases[] = {
      {"default", std::nullopt, false, -10,
       "Receiving, capturing, decoding and counting threads run at nice -10."},
      {"key", 5, false, 5, "Receiving, capturing, decoding and counting threads run at nice 5."},
      {"refused", std::nullopt, true, 0,
       "Receiving, capturing, decoding and counting threads run at the process's priority: nice "
       "-10 was refused (Permission denied)."},
  };
  // Where this runs without the capability (a container that lacks it),
  // only the refusal can be shown.
  const bool capable = HasEffectiveCapability(CAP_SYS_NICE);
  // The process's own priority, which the rest of the service keeps.
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  for (const Case& c : cases) {
    if (!capable && !c.withoutCapability) {
      std::cout << "no CAP_SYS_NICE here: case " << c.name << " left out\n";
      continue;
    }
    if (c.withoutCapability && capable) {
      ASSERT_EQ(::prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0), 0) << std::strerror(errno);
    }
    const int intake = c.withoutCapability ? own : c.intake;
    PyloE2e::Harness pylo;
    json config = pylo.BaseConfig();
    if (c.key) config["intake"]["nice"] = *c.key;
    pylo.Start(config);
    ASSERT_TRUE(pylo.WaitForLine(PyloE2e::kRunning)) << c.name;
    EXPECT_TRUE(pylo.WaitForLine(c.line)) << c.name;
    const std::map<std::string, std::set<int>> want = {
        {"pylo-udp", {intake}},    {"pylo-capture", {intake}},
        {"pylo-decode", {intake}}, {"pylo-stats", {intake}},
        {"pylo-store", {intake}},  {"pylo-api", {own}},
        {"pylo-compress", {19}},   {"pylo", {own}}};
    std::map<std::string, std::set<int>> seen;
    const bool set = ::Testing::WaitUntil([&] {
      seen = NiceByName(pylo.Pid());
      for (const auto& [name, values] : want) {
        if (seen[name] != values) return false;
      }
      return true;
    });
    EXPECT_TRUE(set) << c.name << "\n" << Show(seen);
    pylo.Signal(SIGTERM);
    EXPECT_EQ(pylo.WaitExit(), 0) << c.name;
  }
}

// A value the scheduler has no place for is a fault of the configuration.
TEST(ThreadPriority, OutOfRangeIsRefused) {
  PyloE2e::Harness pylo;
  for (const int nice : {-21, 20}) {
    json config = pylo.BaseConfig();
    config["intake"]["nice"] = nice;
    pylo.WriteConfig(config);
    const auto ended = PyloE2e::Harness::RunToEnd({"--check-config"});
    EXPECT_EQ(ended.status, 1) << nice;
    EXPECT_NE(ended.err.find("Key `/intake/nice` must be between -20 and 19, not " +
                             std::to_string(nice) + "."),
              std::string::npos)
        << ended.err;
  }
}

}  // namespace
