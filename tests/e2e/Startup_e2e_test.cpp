/*
 * Starts the service as a separate process, each time with a fresh Harness and its own
 * configuration, and judges it by the lines it writes and its exit status. A test builds a JSON
 * configuration, starts the service, waits until it is ready, sends a signal, waits for the exit
 * and then searches the output. Waiting for readiness has to come before the signal, and counts of
 * lines are mostly taken after the exit, when no further line can arrive. Broken configurations
 * skip the signal, since the service must end by itself. For the system log, a local datagram
 * socket is mounted in place before the start and read message by message.
 */
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <string>

#include "tests/e2e/Harness.h"

namespace {

using nlohmann::json;
using PyloE2e::Harness;
using namespace std::chrono_literals;

using PyloE2e::kRunning;

// Each row gets its own process. A second signal must change neither the status nor the number of
// shutdown lines.
TEST(Startup, SignalsStopWithStatusZero) {
  struct Case {
    int first;
    int second;  // 0: none; otherwise sent right after the first and absorbed
  } cases[] = {{SIGTERM, 0}, {SIGINT, 0}, {SIGHUP, 0}, {SIGTERM, SIGINT}, {SIGINT, SIGINT}};
  for (const auto& c : cases) {
    Harness pylo;
    pylo.Start(pylo.BaseConfig());
    // Signals go out only after this line: before its handler is installed, a SIGTERM would take
    // the default action and kill the process instead of giving status 0.
    ASSERT_TRUE(pylo.WaitForLine(kRunning)) << c.first;
    // A broken pipe is never fatal.
    pylo.Signal(SIGPIPE);
    pylo.Signal(c.first);
    if (c.second != 0) {
      pylo.Signal(c.second);
    }
    EXPECT_EQ(pylo.WaitExit(), 0) << c.first << "," << c.second;
    // Counted after the exit, so a second shutdown line caused by the absorbed signal would show
    // up here as 2.
    EXPECT_EQ(pylo.CountLines("sub=Default] Received a shutdown request."), 1u) << c.first;
  }
}

TEST(Startup, ShippedDefaultConfigStarts) {
  std::ifstream in(std::string(PYLO_SOURCE_DIR) + "/config/config.json");
  // A missing or malformed file makes parse throw, which fails the test before any process is
  // started.
  json config = json::parse(in);
  Harness pylo;
  // Only the two directories are redirected into the harness; every other value is tested as it
  // ships.
  config["spanCapture"]["directory"] = pylo.CaptureDir().string();
  config["fileLog"]["directory"] = pylo.LogDir().string();
  pylo.Start(config);
  // The console cannot tell when the service is ready, because this configuration logs to a file,
  // so the installed handler is the sign.
  ASSERT_TRUE(pylo.WaitForSignalHandler(SIGTERM));
  // The forwarder's HTTP client and the some 28 libraries it brings are
  // loaded only when forwarding is configured: mapped at every start, they
  // were about a sixth of the time to ready.
  std::ifstream maps("/proc/" + std::to_string(pylo.Pid()) + "/maps");
  // Has to be read while the process lives, hence before the SIGTERM below.
  const std::string mapped((std::istreambuf_iterator<char>(maps)),
                           std::istreambuf_iterator<char>());
  // Proves that the map was really read. On an empty string the search for libcurl would find
  // nothing and pass without having checked anything.
  ASSERT_NE(mapped.find("[stack]"), std::string::npos);
  EXPECT_EQ(mapped.find("libcurl"), std::string::npos);
  pylo.Signal(SIGTERM);
  EXPECT_EQ(pylo.WaitExit(), 0);
  // It logs to its log directory, not to the console.
  std::ifstream log(pylo.LogDir() / "pylo.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(kRunning), std::string::npos) << text;
  EXPECT_EQ(pylo.CountLines(kRunning), 0u);
}

// TZ uses the POSIX sign, which counts hours west of Greenwich, so the printed offset has the
// opposite sign: IST-5:30 gives +05:30 and EST5 gives -05:00. A zero offset is written as Z.
TEST(Startup, LineFormatAndZoneFromTz) {
  struct Case {
    const char* tz;
    // A piece of a regular expression, which is why the plus sign is escaped.
    const char* zone;
  } cases[] = {{"UTC0", "Z"}, {"IST-5:30", "\\+05:30"}, {"EST5", "-05:00"}};
  for (const auto& c : cases) {
    Harness pylo;
    pylo.Start(pylo.BaseConfig(), {std::string("TZ=") + c.tz});
    const std::regex line(std::string(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})") + c.zone +
                          R"( info pylo\[\d+\] \[Originator@4092 sub=Default\] )"
                          R"(Successfully registered handler for signal 2\.$)");
    EXPECT_TRUE(pylo.WaitForLineMatching(line)) << c.tz;
  }
}

// Every broken configuration ends with its own line, then the terminate
// handler's, and status 1; the service never reports itself running.
struct BrokenConfig {
  // Serves as the test's name suffix as well as its printed form, so it must be unique and hold
  // only letters, digits or underscores.
  const char* name;
  std::string text;  // config.json; empty: no file at all
  const char* level;
  // Looked for right after a closing bracket and a space. It may be just the start of the text, as
  // in the parse errors, whose details are left out.
  std::string message;
};

// Builds a new document on every call, so one case's edit cannot leak into another. Indexing a key
// that is absent creates it, which lets an edit set sornServices/enabled although the document
// below has no such object.
std::string Edit(const std::function<void(json&)>& edit) {
  json config = {
      {"bufferPool", {{"size", 8}}},
      {"logStats", {{"intervalInSeconds", 60}}},
      {"spanCapture", {{"directory", "/tmp"}, {"maxFileNum", 3}, {"maxFileSize", 100000}}},
  };
  edit(config);
  return config.dump();
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BrokenConfig. Without it a failing case would be shown as raw bytes.
void PrintTo(const BrokenConfig& c, std::ostream* out) { *out << c.name; }

class StartupBrokenConfig : public ::testing::TestWithParam<BrokenConfig> {};

TEST_P(StartupBrokenConfig, EndsWithStatusOne) {
  const BrokenConfig& c = GetParam();
  Harness pylo;
  // When the text is empty nothing is written, which is how the missing file case comes about.
  if (!c.text.empty()) {
    pylo.WriteConfigText(c.text);
  }
  pylo.Start();
  ASSERT_EQ(pylo.WaitExit(), 1);
  const auto lines = pylo.Lines();
  // Guards the index below: with fewer than two lines, size() - 2 would wrap around to a huge
  // unsigned value.
  ASSERT_GE(lines.size(), 2u);
  // The fault is expected next to last and the terminate handler's line last, so anything logged
  // between or after them fails the test.
  const std::string& reason = lines[lines.size() - 2];
  EXPECT_NE(reason.find(std::string(" ") + c.level + " pylo["), std::string::npos) << reason;
  EXPECT_NE(reason.find("] " + c.message), std::string::npos) << reason;
  EXPECT_NE(lines.back().find(" info pylo["), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find(" [Originator@4092 sub=Default] Terminating application."),
            std::string::npos)
      << lines.back();
  EXPECT_EQ(pylo.CountLines(kRunning), 0u);
}

const std::string kFile = "`/etc/morvex-pylo/config.json`";

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupBrokenConfig,
    ::testing::Values(
        BrokenConfig{"MissingFile", "", "warning",
                     "No json configuration file present on " + kFile + "."},
        BrokenConfig{
            "NotJson", "{\"bufferPool\": {\"size\": 8},}", "error",
            "Json format in file " + kFile + " is wrong. Error: [json.exception.parse_error.101] "},
        BrokenConfig{"TextAfterDocument", "{} {}", "error",
                     "Json format in file " + kFile + " is wrong. Error: "},
        BrokenConfig{"MissingRequiredKey", Edit([](json& c) { c.erase("bufferPool"); }), "error",
                     "Key `/bufferPool/size` is not present in the config file."},
        BrokenConfig{"NullRequiredKey",
                     Edit([](json& c) { c["spanCapture"]["directory"] = nullptr; }), "error",
                     "Key `/spanCapture/directory` is not present in the config file."},
        BrokenConfig{"EmptyArray", "[]", "error",
                     "Configuration file " + kFile +
                         " must hold a JSON object of keys, not an "
                         "array."},
        BrokenConfig{"WrongTypeOnDefaultedKey",
                     Edit([](json& c) { c["sornServices"]["enabled"] = 1; }), "error",
                     "Key `/sornServices/enabled`: Error: [json.exception.type_error.302] type "
                     "must be boolean, but is number"},
        BrokenConfig{"PortAsNumber", Edit([](json& c) { c["edgerelay"]["httpPort"] = 8080; }),
                     "error",
                     "Key `/edgerelay/httpPort`: Error: [json.exception.type_error.302] type must "
                     "be string, but is number"},
        BrokenConfig{"LevelAsNumber", Edit([](json& c) { c["fileLog"]["level"] = 7; }), "error",
                     "Key `/fileLog/level`: Error: [json.exception.type_error.302] type must be "
                     "string, but is number"},
        BrokenConfig{"PoolSizeAsString", Edit([](json& c) { c["bufferPool"]["size"] = "8"; }),
                     "error",
                     "Key `/bufferPool/size`: Error: [json.exception.type_error.302] type must be "
                     "number, but is string"},
        BrokenConfig{"CaptureSizeAsBoolean",
                     Edit([](json& c) { c["spanCapture"]["maxFileSize"] = true; }), "error",
                     "Key `/spanCapture/maxFileSize`: Error: [json.exception.type_error.302] type "
                     "must be number, but is boolean"},
        BrokenConfig{"FileLogWithoutMaxFileNum", Edit([](json& c) {
                       // Edit's document has no fileLog, so this creates the whole object, with
                       // maxFileNum as the key left out.
                       c["fileLog"] = {{"directory", "/tmp"}, {"maxFileSize", 65535}};
                     }),
                     "error", "Key `/fileLog/maxFileNum` is not present in the config file."},
        BrokenConfig{"ZeroStatsInterval",
                     Edit([](json& c) { c["logStats"]["intervalInSeconds"] = 0; }), "error",
                     "Key `/logStats/intervalInSeconds` must be between 1 and 9223372036854 "
                     "seconds, not 0."},
        BrokenConfig{
            "OverflowingStatsInterval",
            Edit([](json& c) { c["logStats"]["intervalInSeconds"] = 9223372036855ull; }), "error",
            "Key `/logStats/intervalInSeconds` must be between 1 and 9223372036854 seconds, "
            "not 9223372036855."}),
    [](const ::testing::TestParamInfo<BrokenConfig>& info) {
      // Gives names such as Cases/StartupBrokenConfig.EndsWithStatusOne/MissingFile instead of
      // numbered ones.
      return std::string(info.param.name);
    });

// Level names are case-sensitive: "warning" hides info lines, while "Warning" lets them through,
// just as the empty string and "debug" do.
TEST(Startup, LevelFilter) {
  struct Case {
    const char* level;
    bool info;
    bool warning;
  } cases[] = {{"warning", false, true},
               {"error", false, false},
               {"Warning", true, true},
               {"", true, true},
               {"debug", true, true}};
  for (const auto& c : cases) {
    Harness pylo;
    json config = pylo.BaseConfig();
    config["fileLog"]["level"] = c.level;
    config.erase("edgerelay");  // gives one warning line
    pylo.Start(config);
    // No log line can serve as the sign of readiness here, since at "error" neither info nor
    // warning lines are expected.
    ASSERT_TRUE(pylo.WaitForSignalHandler(SIGTERM)) << c.level;
    pylo.Signal(SIGTERM);
    ASSERT_EQ(pylo.WaitExit(), 0) << c.level;
    // The count is turned into a bool and compared with the row: one line where info is shown, and
    // not one where it is filtered.
    EXPECT_EQ(pylo.CountLines("Successfully registered handler for signal 15.") == 1, c.info)
        << c.level;
    EXPECT_EQ(pylo.CountLines("Received a shutdown request.") == 1, c.info) << c.level;
    EXPECT_EQ(pylo.CountLines(" warning pylo[") > 0, c.warning) << c.level;
    EXPECT_EQ(pylo.CountLines("not set, using default port value: 80") == 1, c.warning) << c.level;
  }
}

TEST(Startup, ReverseProxyPort) {
  const std::string notSet = "Config key /edgerelay/httpPort not set, using default port value: 80";
  struct Case {
    // An absent value leaves the key out altogether, while an empty string writes it with no
    // content; both must give the same "not set" warning.
    std::optional<std::string> port;
    bool api;
    std::string warning;  // empty: none
  } cases[] = {
      {std::nullopt, true, notSet},
      {"", true, notSet},
      {"abc", true, "Could not convert `abc` to int, using default port value: 80"},
      {"80a", true, "Could not convert `80a` to int, using default port value: 80"},
      {" 8080", true, "Could not convert ` 8080` to int, using default port value: 80"},
      {"8443", true, ""},
      {"1023", true, ""},
      {std::nullopt, false, ""},  // without the API the port is never read
  };
  // Only the start of the line. Port 8443 must give it, while 1023, the last of the ports that
  // Linux reserves for privileged processes by default, must not.
  const std::string unprivileged =
      "Config key /edgerelay/httpPort is 8443: any local user may bind";
  for (const auto& c : cases) {
    Harness pylo;
    json config = pylo.BaseConfig();
    // Removes the base value first, so that the key exists only when the row supplies one.
    config.erase("edgerelay");
    if (c.port) {
      config["edgerelay"]["httpPort"] = *c.port;
    }
    config["sornServices"]["enabled"] = c.api;
    pylo.Start(config);
    ASSERT_TRUE(pylo.WaitForLine(kRunning));
    pylo.Signal(SIGTERM);
    ASSERT_EQ(pylo.WaitExit(), 0);
    // An empty optional compares unequal to a string, so the rows without a port expect 0.
    EXPECT_EQ(pylo.CountLines(unprivileged), c.port == "8443" ? 1u : 0u)
        << c.port.value_or("(absent)");
    if (c.warning.empty()) {
      EXPECT_EQ(pylo.CountLines("using default port value"), 0u) << c.port.value_or("(absent)");
    } else {
      // The process has ended, so the line is either there already or will never come; hence no
      // waiting time.
      const auto line = pylo.WaitForLine(c.warning, 0s);
      ASSERT_TRUE(line) << c.warning;
      EXPECT_NE(line->find(" warning pylo["), std::string::npos) << *line;
      // No final full stop.
      EXPECT_EQ(line->substr(line->size() - c.warning.size()), c.warning);
    }
  }
}

// A unix datagram socket standing in for the system log at /dev/log.
class FakeSyslog {
 public:
  // Create it after the Harness but before Start, so that the socket is already bound and mounted
  // when the service looks for /dev/log.
  explicit FakeSyslog(Harness& pylo) {
    const std::string path = (pylo.Dir() / "devlog").string();
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; as addr was zeroed, the path stays
    // null-terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot bind " + path);
    }
    // Ten seconds for each recv, not for a whole Receive: every message that does not match starts
    // the wait anew.
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    pylo.MountOver(path, "/dev/log");
  }
  ~FakeSyslog() { ::close(fd_); }

  // The next message containing the text; empty after the receive timeout.
  std::string Receive(const std::string& text) {
    char buf[8192];
    for (;;) {
      // On a datagram socket one call returns one whole message, so no reassembly is needed.
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) {
        return "";
      }
      std::string message(buf, static_cast<std::size_t>(n));
      // Messages that do not match are dropped for good. Callers must therefore ask for texts in
      // the order in which the service sends them.
      if (message.find(text) != std::string::npos) {
        return message;
      }
    }
  }

 private:
  int fd_ = -1;
};

TEST(Startup, SyslogSinkSendsFormattedLineWithPriority) {
  Harness pylo;
  FakeSyslog syslog(pylo);
  json config = pylo.BaseConfig();
  config["syslogLog"]["enabled"] = true;
  config["fileLog"] = {{"level", "info"}, {"directory", "/nonexistent"}};  // ignored with syslog
  config.erase("edgerelay");
  // Fixes the zone, so the expression below can expect a literal Z.
  pylo.Start(config, {"TZ=UTC0"});

  // facility daemon (3 << 3) + info (6) = 30, + warning (4) = 28
  const std::regex info(
      R"(^<30>.*pylo: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z info pylo\[\d+\] )"
      R"(\[Originator@4092 sub=Default\] Successfully registered handler for signal 2\.$)");
  const std::string infoMessage = syslog.Receive("Successfully registered handler for signal 2.");
  // After a timeout the message is empty and does not match, so a missing line fails here too.
  EXPECT_TRUE(std::regex_match(infoMessage, info)) << infoMessage;
  const std::string warning = syslog.Receive("not set, using default port value: 80");
  // rfind with position 0 looks only at the start, so a result of 0 means that the message begins
  // with this priority.
  EXPECT_EQ(warning.rfind("<28>", 0), 0u) << warning;
  EXPECT_NE(syslog.Receive(kRunning), "");

  pylo.Signal(SIGTERM);
  EXPECT_EQ(pylo.WaitExit(), 0);
  // Works after the exit because datagrams already sent stay queued in the receiving socket.
  EXPECT_NE(syslog.Receive("Received a shutdown request."), "");
  // The console sink is gone once syslog takes over.
  EXPECT_EQ(pylo.CountLines("Successfully registered handler"), 0u);
}

TEST(Startup, FatalLinesAfterSyslogSetUpGoToSyslog) {
  Harness pylo;
  FakeSyslog syslog(pylo);
  json config = pylo.BaseConfig();
  config["syslogLog"]["enabled"] = true;
  // Removes a required key while syslog is enabled, so the start fails only once the system log is
  // in use.
  config.erase("bufferPool");
  pylo.Start(config);
  EXPECT_EQ(pylo.WaitExit(), 1);
  // error (3) and info (6) in facility daemon
  EXPECT_EQ(
      syslog.Receive("Key `/bufferPool/size` is not present in the config file.").rfind("<27>", 0),
      0u);
  // Asked for after the error, the order in which the two are sent; the other way round, the error
  // would be dropped while searching.
  EXPECT_EQ(syslog.Receive("Terminating application.").rfind("<30>", 0), 0u);
  // Standard error keeps the fault and the end, for whoever started it.
  EXPECT_EQ(pylo.CountLines("Key `/bufferPool/size` is not present in the config file."), 1u);
  EXPECT_EQ(pylo.CountLines("Terminating application."), 1u);
  // Exactly the fault and the end: any other line on the console would make this 3 or more.
  EXPECT_EQ(pylo.LineCount(), 2u);
}

}  // namespace
