// The local API socket and pylo-cli against the real daemon: root over the
// default socket without a token, other users and the configured group
// (setpriv), what is found at the socket's path at start, the file's removal
// at a clean stop, and every command of the generated metadata called once
// in table and in json output.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/Harness.h"
#include "tests/support/Documentation.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using PyloE2e::Harness;

constexpr const char* kSocket = "/run/morvex-pylo/api.sock";
const std::string kSpec =
    R"({"time_to_live":600,"instances":[{"counter":"operation.invocations.SERVICE.OPERATION",)"
    R"("resource_ids":{"service":"*","operation":"*"}}]})";

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

// A child with its standard output and error on pipes.
class CliProcess {
 public:
  // prefix: e.g. setpriv and its options, before pylo-cli.
  CliProcess(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back(Harness::CliBinary());
    argv.insert(argv.end(), args.begin(), args.end());
    int out[2];
    int err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::vector<char*> list;
      for (auto& a : argv) list.push_back(a.data());
      list.push_back(nullptr);
      ::execvp(list[0], list.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~CliProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    ::close(out_);
    ::close(err_);
  }

  // Reads standard output until it holds text (or it ends).
  bool ReadUntil(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (run_.out.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      run_.out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  void SignalGroup(int sig) { ::kill(-pid_, sig); }

  CliRun Wait() {
    char buf[4096];
    for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;) {
      run_.out.append(buf, static_cast<std::size_t>(n));
    }
    for (ssize_t n; (n = ::read(err_, buf, sizeof buf)) > 0;) {
      run_.err.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    run_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  CliRun run_;
};

CliRun Cli(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
  CliProcess p(args, prefix);
  CliRun r = p.Wait();
  std::cerr << "[pylo-cli " << r.status << "] " << r.out << r.err;
  return r;
}

// "stats queries get": the words before the first option.
std::string Words(const std::vector<std::string>& args) {
  std::string words;
  for (const auto& a : args) {
    if (a.rfind("-", 0) == 0) break;
    words += (words.empty() ? "" : " ") + a;
  }
  return words;
}

std::vector<std::string> As(int uid, int gid) {
  return {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
          "--clear-groups"};
}

void CopyMetadata(const Harness& pylo) {
  for (const char* name : {"pylo_api_metadata.json", "pylo_stats_api_metadata.json"}) {
    fs::copy_file(fs::path(PYLO_METADATA_BUILD_DIR) / name, pylo.MetadataDir() / name);
  }
}

void StartWith(Harness& pylo, json config) {
  CopyMetadata(pylo);
  config["fileLog"]["level"] = "debug";
  pylo.Start(config);
  ASSERT_TRUE(pylo.WaitForLine(PyloE2e::kRunning));
  ASSERT_TRUE(pylo.WaitForLine("Listening on: [::]:6832"));
}

// A socket file at path that nobody listens on.
void StaleSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

std::string SendSpans() {
  const std::string sent = "/tmp/pylo-local-api-sent";
  const std::string command = std::string("ruby ") + PYLO_SOURCE_DIR +
                              "/tests/e2e/jaeger_client_spans.rb " + sent + " 6831";
  EXPECT_EQ(std::system(command.c_str()), 0);
  return sent;
}

// The cells of a table line: columns stand two or more spaces apart.
std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells;
  std::size_t at = line.find_first_not_of(' ');
  while (at != std::string::npos) {
    std::size_t end = line.find("  ", at);
    cells.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? end : line.find_first_not_of(' ', end);
  }
  return cells;
}

// The table of an execution of kSpec over the spans of SendSpans: a row per
// (service, operation) with the invocations that jaeger_client_spans.rb
// sends, under the columns service, operation and the counter (in the
// order the daemon lists the resources).
void ExpectInvocationRows(const CliRun& table) {
  EXPECT_EQ(table.status, 0) << table.err;
  std::istringstream lines(table.out);
  std::set<std::vector<std::string>> rows;
  std::vector<std::string> header;
  std::size_t rowCount = 0;
  for (std::string line; std::getline(lines, line);) {
    const std::vector<std::string> cells = Cells(line);
    if (line.rfind("  ", 0) != 0 || cells.size() != 3) continue;
    if (header.empty()) {
      header = cells;
      continue;
    }
    std::map<std::string, std::string> cell;
    for (std::size_t i = 0; i < 3; ++i) cell[header[i]] = cells[i];
    rows.insert(
        {cell["service"], cell["operation"], cell["operation.invocations.SERVICE.OPERATION"]});
    ++rowCount;
  }
  EXPECT_EQ(
      std::set<std::string>(header.begin(), header.end()),
      (std::set<std::string>{"service", "operation", "operation.invocations.SERVICE.OPERATION"}))
      << table.out;
  const std::set<std::vector<std::string>> expected = {{"storefront", "GET /products", "3.0"},
                                                       {"storefront", "render-page", "3.0"},
                                                       {"storefront", "POST /checkout", "2.0"},
                                                       {"orders", "create-order", "2.0"},
                                                       {"inventory", "reserve-item", "5.0"}};
  EXPECT_EQ(rows, expected) << table.out;
  EXPECT_EQ(rowCount, 5u);
}

// Root over the default socket, no token: a query over the spans of the
// jaeger-client gem is created, executed and deleted, a stream delivers
// frames until Ctrl-C, and the socket file is gone after SIGTERM.
TEST(LocalApiE2e, RootUsesTheDefaultSocketWithoutAToken) {
  Harness pylo;
  StartWith(pylo, pylo.BaseConfig());
  ASSERT_TRUE(pylo.WaitForLine(std::string("Local API listening on: ") + kSocket + " (mode 0600)"));
  struct stat st {};
  ASSERT_EQ(::lstat(kSocket, &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);

  SendSpans();
  const CliRun created = Cli({"-o", "json", "stats", "queries", "create", "--spec", kSpec});
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string query = json::parse(created.out).at("query");
  ASSERT_TRUE(pylo.WaitForLine("Local API call by local:root (uid 0, gid 0"));

  // The counts arrive a moment after the datagrams.
  json result;
  for (int i = 0; i < 100; ++i) {
    const CliRun executed = Cli({"-o", "json", "stats", "queries", "execute", "--query", query});
    ASSERT_EQ(executed.status, 0) << executed.err;
    result = json::parse(executed.out);
    if (result.at("snapshots").size() == 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(result.at("snapshots").size(), 5u) << result.dump();
  EXPECT_NE(result.dump().find("inventory"), std::string::npos);
  ExpectInvocationRows(Cli({"stats", "queries", "execute", "--query", query}));

  ASSERT_EQ(
      Cli({"stats", "stream", "create", "--query", query, "--spec", R"({"interval":1})"}).status,
      0);
  {
    CliProcess attach({"-o", "json", "stats", "stream", "attach", "--query", query, "--spec",
                       R"({"client_id":"e2e"})"});
    ASSERT_TRUE(attach.ReadUntil("\n")) << "no frame";
    ASSERT_TRUE(attach.ReadUntil("\n", std::chrono::seconds(5)));
    attach.Signal(SIGINT);
    const CliRun r = attach.Wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"snapshots\""), std::string::npos) << r.out;
  }
  EXPECT_EQ(Cli({"stats", "queries", "delete", "--query", query}).status, 0);
  const CliRun gone = Cli({"stats", "queries", "get", "--query", query});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("not_found"), std::string::npos) << gone.err;

  // A token over the socket is not read: the TCP road without one is refused.
  const CliRun tcp = Cli({"--host", "127.0.0.1", "stats", "queries", "list"});
  EXPECT_EQ(tcp.status, 1);
  EXPECT_NE(tcp.err.find("unauthenticated"), std::string::npos) << tcp.err;

  pylo.Signal(SIGTERM);
  EXPECT_EQ(pylo.WaitExit(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(kSocket)));
  const CliRun stopped = Cli({"stats", "queries", "list"});
  EXPECT_EQ(stopped.status, 3);
  EXPECT_NE(stopped.err.find(kSocket), std::string::npos) << stopped.err;
  EXPECT_EQ(Cli({"stats", "nosuch"}).status, 2);
}

TEST(LocalApiE2e, OnlyRootAndTheConfiguredGroupMayConnect) {
  {
    Harness pylo;
    StartWith(pylo, pylo.BaseConfig());
    ASSERT_TRUE(pylo.WaitForLine("Local API listening on: "));
    const CliRun other = Cli({"stats", "queries", "list"}, As(1000, 1000));
    EXPECT_EQ(other.status, 3);
    EXPECT_NE(other.err.find("Permission denied"), std::string::npos) << other.err;
  }
  Harness pylo;
  // The group must exist for the start to take it: one of this namespace.
  {
    std::ifstream hostGroups("/etc/group");
    std::ofstream groups(pylo.Dir() / "group");
    groups << hostGroups.rdbuf() << "pylo-e2e:x:4242:\n";
  }
  pylo.MountOver(pylo.Dir() / "group", "/etc/group");
  json config = pylo.BaseConfig();
  const std::string socket = (pylo.Dir() / "sockets" / "sub" / "api.sock").string();
  config["localApi"] = {{"socketPath", socket}, {"group", "4242"}};
  StartWith(pylo, config);
  ASSERT_TRUE(pylo.WaitForLine("Local API listening on: " + socket + " (mode 0660, group 4242)"));
  EXPECT_EQ(fs::status(pylo.Dir() / "sockets" / "sub").permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
  const CliRun member = Cli({"--socket", socket, "stats", "queries", "list"}, As(1000, 4242));
  EXPECT_EQ(member.status, 0) << member.err;
  EXPECT_TRUE(pylo.WaitForLine("Local API call by local:uid-1000 (uid 1000, gid 4242"));
  const CliRun stranger = Cli({"--socket", socket, "stats", "queries", "list"}, As(1001, 1001));
  EXPECT_EQ(stranger.status, 3);
}

// What start finds at the path: a stale socket is replaced; a live one
// (another instance) is left alone with an error line, the TCP API running
// on; any other file is left alone and ends the start, which names the key.
TEST(LocalApiE2e, StaleSocketsAreReplacedAndOtherFilesLeftAlone) {
  {
    Harness pylo;
    StaleSocket(kSocket);
    StartWith(pylo, pylo.BaseConfig());
    ASSERT_TRUE(pylo.WaitForLine(std::string("Local API listening on: ") + kSocket));
    EXPECT_EQ(Cli({"stats", "queries", "list"}).status, 0);
    // A second daemon's socket at the same path finds this one alive.
  }
  Harness pylo;
  const fs::path file = pylo.RunDir() / "api.sock";
  std::ofstream(file) << "not a socket";
  CopyMetadata(pylo);
  pylo.Start(pylo.BaseConfig());
  EXPECT_EQ(pylo.WaitExit(), 1);
  EXPECT_TRUE(pylo.WaitForLine(std::string("Key `/localApi/socketPath`: Local API socket ") +
                                   kSocket +
                                   " not offered: a file that is not a socket is at the path",
                               std::chrono::seconds(0)));
  EXPECT_FALSE(pylo.WaitForLine(PyloE2e::kRunning, std::chrono::seconds(0)));
  std::ifstream in(file);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "not a socket");
}

TEST(LocalApiE2e, ALiveSocketMeansAnotherInstance) {
  Harness pylo;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", kSocket);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  StartWith(pylo, pylo.BaseConfig());
  ASSERT_TRUE(pylo.WaitForLine(std::string("Local API socket ") + kSocket +
                               " not offered: another process answers on the socket"));
  pylo.Signal(SIGTERM);
  EXPECT_EQ(pylo.WaitExit(), 0);
  // The other instance's socket is still there.
  EXPECT_TRUE(fs::exists(fs::symlink_status(kSocket)));
  ::close(fd);
}

// The daemon stopped (SIGTERM) or killed (SIGKILL) under an attached
// stream: the client ends with status 1 and says so, in either output.
TEST(LocalApiE2e, AStreamCutByTheDaemonEndsWithStatus1AndSaysSo) {
  for (const int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    Harness pylo;
    StartWith(pylo, pylo.BaseConfig());
    ASSERT_TRUE(pylo.WaitForLine("Local API listening on: "));
    const CliRun created = Cli({"-o", "json", "stats", "queries", "create", "--spec", kSpec});
    ASSERT_EQ(created.status, 0) << created.err;
    const std::string q = json::parse(created.out).at("query");
    ASSERT_EQ(
        Cli({"stats", "stream", "create", "--query", q, "--spec", R"({"interval":1})"}).status, 0);
    CliProcess attach({"-o", sig == SIGTERM ? "table" : "json", "stats", "stream", "attach",
                       "--query", q, "--spec", R"({"client_id":"e2e"})"});
    ASSERT_TRUE(attach.ReadUntil("\n")) << "no frame";
    pylo.Signal(sig);
    const CliRun r = attach.Wait();
    std::cerr << "[pylo-cli " << r.status << "] " << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.find("pylo-cli: the daemon closed the stream") != std::string::npos ||
                r.err.find("pylo-cli: the daemon went away") != std::string::npos)
        << r.err;
    pylo.WaitExit();
  }
}

// Every command of the generated metadata, once per output form: none is a
// usage error; the ones this service does not support answer with an error.
TEST(LocalApiE2e, EveryCommandOfTheMetadataInTableAndJson) {
  Harness pylo;
  StartWith(pylo, pylo.BaseConfig());
  ASSERT_TRUE(pylo.WaitForLine("Local API listening on: "));
  SendSpans();

  std::set<std::string> called;
  for (const std::string output : {"table", "json"}) {
    auto run = [&](std::vector<std::string> args, bool supported = true) {
      called.insert(Words(args));
      args.insert(args.begin(), {"-o", output});
      const CliRun r = Cli(args);
      EXPECT_EQ(r.status, supported ? 0 : 1) << output << ": " << r.err;
      return r;
    };
    const CliRun created = Cli({"-o", "json", "stats", "queries", "create", "--spec", kSpec});
    ASSERT_EQ(created.status, 0);
    const std::string q = json::parse(created.out).at("query");
    run({"stats", "counters", "list"});
    run({"stats", "queries", "create", "--spec", kSpec});
    run({"stats", "queries", "list"});
    run({"stats", "queries", "get", "--query", q});
    run({"stats", "queries", "update", "--query", q, "--spec", "{}"}, false);
    run({"stats", "queries", "execute", "--query", q});
    // A client has a minute to come (a slow machine takes seconds per call).
    run({"stats", "stream", "create", "--query", q, "--spec", R"({"interval":1,"timeout":60})"});
    run({"stats", "stream", "get", "--query", q});
    run({"stats", "stream", "update", "--query", q, "--spec", R"({"interval":2})"}, false);
    {
      const std::vector<std::string> args = {
          "stats", "stream", "attach", "--query", q, "--spec", R"({"client_id":"e2e"})"};
      called.insert(Words(args));
      std::vector<std::string> full = {"-o", output};
      full.insert(full.end(), args.begin(), args.end());
      CliProcess attach(full);
      EXPECT_TRUE(attach.ReadUntil("\n"));
      attach.Signal(SIGINT);
      EXPECT_EQ(attach.Wait().status, 0);
    }
    run({"stats", "stream", "delete", "--query", q});
    run({"stats", "queries", "delete", "--query", q});
    const CliRun exported = Cli({"-o", "json", "export", "create", "--spec",
                                 R"({"hostname":"localhost","application":"e2e"})"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    const std::string instance = json::parse(exported.out).at("instance");
    run({"export", "list"});
    run({"export", "get", "--instance", instance});
    run({"export", "update", "--instance", instance, "--spec", R"({"cluster":"c"})"});
    run({"export", "delete", "--instance", instance});
    // One export at a time: the one made here goes before the next round.
    run({"export", "create", "--spec", R"({"hostname":"localhost","application":"e2e2"})"});
    const CliRun listed = Cli({"-o", "json", "export", "list"});
    ASSERT_EQ(listed.status, 0);
    const json summaries = json::parse(listed.out).at("summaries");
    ASSERT_EQ(summaries.size(), 1u) << listed.out;
    EXPECT_EQ(Cli({"export", "delete", "--instance", summaries[0].at("instance")}).status, 0);
  }
  // Every command that the metadata files declare.
  std::set<std::string> declared;
  for (const char* name : {"pylo_api_metadata.json", "pylo_stats_api_metadata.json"}) {
    std::ifstream in(fs::path(PYLO_METADATA_BUILD_DIR) / name);
    const json document = json::parse(in);
    for (const json& node : document.at("cli")) {
      if (node.at("type") != "command") continue;
      std::string words =
          node.at("path").get<std::string>().substr(5) + "." + node.at("name").get<std::string>();
      std::replace(words.begin(), words.end(), '.', ' ');
      declared.insert(words);
    }
  }
  EXPECT_EQ(called, declared);
}

// The documentation's example lines: the indented block that follows the
// line holding after, its four leading spaces removed.
std::string ReadmeBlock(const std::string& after) {
  std::istringstream in(Testing::DocumentationText(PYLO_SOURCE_DIR));
  std::string line;
  bool found = false;
  std::string block;
  while (std::getline(in, line)) {
    if (!found) {
      found = line.find(after) != std::string::npos;
      continue;
    }
    if (line.rfind("    ", 0) == 0) {
      block += line.substr(4) + "\n";
    } else if (!block.empty()) {
      break;
    }
  }
  EXPECT_FALSE(block.empty()) << after;
  return block;
}

// The quick start as written, from a folder whose build/release/pylo-cli is
// this build's, then the stream lines of docs/cli.md.
TEST(LocalApiE2e, ReadmeQuickStartAndStreamLines) {
  Harness pylo;
  StartWith(pylo, pylo.BaseConfig());
  ASSERT_TRUE(pylo.WaitForLine("Local API listening on: "));
  const fs::path checkout = pylo.Dir() / "checkout";
  fs::create_directories(checkout / "build" / "release");
  fs::create_symlink(Harness::CliBinary(), checkout / "build" / "release" / "pylo-cli");
  const fs::path script = pylo.Dir() / "quick-start.sh";
  std::ofstream(script) << "set -eo pipefail\ncd " << checkout << "\n"
                        << ReadmeBlock("then count it with `pylo-cli` over the local socket");
  const CliRun quick = Cli({}, {"bash", script.string()});
  // (Cli runs pylo-cli after the prefix: the script ignores that argument.)
  EXPECT_EQ(quick.status, 0) << quick.err;
  EXPECT_EQ(quick.out, "[\"add\",\"cart\",1]\n");

  const CliRun created = Cli({"-o", "json", "stats", "queries", "create", "--spec", kSpec});
  ASSERT_EQ(created.status, 0);
  const std::string q = json::parse(created.out).at("query");
  const fs::path bin = pylo.Dir() / "bin";
  fs::create_directories(bin);
  fs::create_symlink(Harness::CliBinary(), bin / "pylo-cli");
  const fs::path stream = pylo.Dir() / "stream.sh";
  std::ofstream(stream) << "set -e\nexport PATH=" << bin.string() << ":$PATH\nq=" << q << "\n"
                        << ReadmeBlock("prints each sample as it arrives until Ctrl-C");
  CliProcess attach({}, {"setsid", "bash", stream.string()});
  ASSERT_TRUE(attach.ReadUntil("\"snapshots\"")) << "no frame";
  // Ctrl-C reaches the whole foreground group (setsid made the script's
  // process the leader of its own).
  attach.SignalGroup(SIGINT);
  EXPECT_EQ(attach.Wait().status, 0);
}

}  // namespace
