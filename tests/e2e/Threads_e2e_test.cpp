// The running service's threads, as ps -L and /proc/<pid>/task/*/comm show
// them: each named by its role, with every optional part of the service on
// (the log files' collector, the API with its certificate cache and streams,
// an export with its two senders). The main thread keeps the process's own
// name, which ps, pgrep and the service manager go by.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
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
  const Names once = {{"pylo-admin", 1},      {"pylo-api", 1},       {"pylo-api-read", 1},
                      {"pylo-capture", 1},    {"pylo-certs", 1},     {"pylo-decode", 1},
                      {"pylo-exp-metric", 1}, {"pylo-exp-trace", 1}, {"pylo-logs", 1},
                      {"pylo-otlp", 1},       {"pylo-stats", 1},     {"pylo-store", 1},
                      {"pylo-stream", 1},     {"pylo-udp", 1}};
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

}  // namespace
