// pylo-cli without a daemon: the grammar and its usage errors, help from the
// metadata (the generated files, and small broken or hostile ones), values
// turned into the API's tagged form, escaping, the status when nothing
// answers, and hostile peers (a small server in a thread of the test) and
// files, each ended by its bound. The calls to the daemon itself are the
// end-to-end tests' part.

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/Cli.h"
#include "cli/Convert.h"
#include "cli/Metadata.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome Cli(std::vector<std::string> args, const std::string& metadata = PYLO_METADATA_DIR,
            const std::atomic<bool>* stop = nullptr) {
  args.insert(args.begin(), {"--metadata", metadata});
  std::ostringstream out;
  std::ostringstream err;
  const std::atomic<bool> never{false};
  const int status = PyloCli::Run(args, out, err, stop ? *stop : never);
  return {status, out.str(), err.str()};
}

struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "pylo-cli-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(path + "/" + name) << text;
  }
  std::string path;
};

// A run of pylo-cli in a child of its own, so that the peak memory it added
// (maximum resident size, KiB) is its alone; a peer may serve it from this
// process.
struct Measured {
  int status = -1;
  long grownKb = -1;
  std::size_t printed = 0;  // bytes on standard output
  std::string err;
};
// The child runs the client in the forked copy of this process, so no other
// thread may run at the fork (one holding the allocator's lock leaves the
// child waiting for it for ever): a peer starts serving in afterFork.
Measured InChild(const std::vector<std::string>& args,
                 const std::string& metadata = PYLO_METADATA_DIR,
                 const std::function<void()>& afterFork = {}) {
  Measured measured;
  int report[2];
  if (::pipe(report) != 0) return measured;
  const pid_t child = ::fork();
  if (child > 0 && afterFork) afterFork();
  if (child == 0) {
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const Outcome o = Cli(args, metadata);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    const std::string line = std::to_string(o.status) + " " +
                             std::to_string(after.ru_maxrss - before.ru_maxrss) + " " +
                             std::to_string(o.out.size()) + " " + o.err;
    (void)!::write(report[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string line;
  char buffer[4096];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) line.append(buffer, n);
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  std::istringstream in(line);
  in >> measured.status >> measured.grownKb >> measured.printed;
  std::getline(in, measured.err);
  return measured;
}

TEST(PyloCli, EscapeLeavesNoControlCharacter) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\u009b2J"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(PyloCli::Escape(in), expected) << in;
}

// The generated metadata: help at every level, and every command known.
TEST(PyloCli, HelpAtEveryLevelFromTheGeneratedMetadata) {
  const Outcome root = Cli({"--help"});
  EXPECT_EQ(root.status, 0) << root.err;
  EXPECT_NE(root.out.find("stats"), std::string::npos) << root.out;
  EXPECT_NE(root.out.find("--socket PATH"), std::string::npos);

  const Outcome ns = Cli({"stats", "queries", "--help"});
  EXPECT_EQ(ns.status, 0);
  EXPECT_NE(ns.out.find("execute"), std::string::npos) << ns.out;

  const PyloCli::Metadata metadata = PyloCli::Metadata::LoadDir(PYLO_METADATA_DIR);
  ASSERT_FALSE(metadata.AllCommands().empty());
  for (const PyloCli::Command& c : metadata.AllCommands()) {
    // The metamodel describes every command's operation.
    EXPECT_TRUE(metadata.Params(c.serviceId, c.operationId)) << c.serviceId << " " << c.operationId;
  }
  const Outcome help = Cli({"stats", "stream", "attach", "--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_NE(help.out.find("com.morvex.stats.provider.stream.attach"), std::string::npos);
  EXPECT_NE(help.out.find("--spec (com.morvex.stats.provider.stream.attach_spec)"),
            std::string::npos)
      << help.out;
  EXPECT_EQ(Cli({"--version"}).out, "pylo-cli 1.0.0\n");
}

TEST(PyloCli, UsageErrorsGiveStatus2AndSayWhy) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"stats", "nosuch"}, "unknown command \"nosuch\" in \"stats\""},
      {{"stats"}, "a command is missing"},
      {{"--bogus"}, "unknown option --bogus"},
      {{"-o", "yaml", "stats", "queries", "list"}, "-o takes table or json"},
      {{"stats", "queries", "get", "--nosuch", "x"}, "has no option --nosuch"},
      {{"stats", "queries", "get"}, "--query is required"},
      {{"stats", "queries", "get", "--query"}, "needs a value"},
      {{"stats", "queries", "create", "--spec", "{not json"}, "not valid JSON"},
      {{"stats", "queries", "create", "--spec", "{\"nosuchfield\":1}"}, "nosuchfield"},
      {{"--port", "70000", "stats", "queries", "list"}, "--port needs a port number"},
      {{"--timeout", "0", "stats", "queries", "list"}, "--timeout needs a number of seconds"},
      {{"--idle", "soon", "stats", "queries", "list"}, "--idle needs a number of seconds"},
      {{"--max-answer", "999999999999G", "stats", "queries", "list"}, "--max-answer needs"},
      {{"--max-answer", "5T", "stats", "queries", "list"}, "--max-answer needs"},
  };
  for (const Case& c : cases) {
    const Outcome o = Cli(c.args);
    EXPECT_EQ(o.status, 2) << c.says;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
  }
}

TEST(PyloCli, MissingOrBrokenMetadataIsAUsageErrorNeverACrash) {
  TempDir empty;
  EXPECT_EQ(Cli({"stats", "queries", "list"}, empty.path).status, 2);
  EXPECT_EQ(Cli({"stats"}, empty.path + "/missing").status, 2);

  const std::vector<std::pair<std::string, std::string>> broken = {
      {"{\"cli\": [", "not well-formed JSON"},
      {"[1, 2]", "not a JSON object"},
      {"{\"cli\": {}}", "\"cli\" is not a list"},
      {"{\"cli\": [{\"type\": \"command\", \"path\": \"pylo\", \"name\": 5}]}",
       "\"name\" is not a text"},
      {"{\"cli\": [{\"type\": \"command\", \"path\": \"pylo\", \"name\": \"x\", \"description\": "
       "\"\"}]}",
       "\"node_metadata\" is missing"},
      {"{\"cli\": [{\"type\": \"Namespace\"}]}", "unknown node type"},
      {"{\"cli\": [\"text\"]}", "not an object"},
      {"{\"metamodel\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
       "nested deeper than 128 levels"},
  };
  for (const auto& [text, says] : broken) {
    TempDir dir;
    dir.Write("x_metadata.json", text);
    const Outcome o = Cli({"--help"}, dir.path);
    EXPECT_EQ(o.status, 2) << text;
    EXPECT_NE(o.err.find(says), std::string::npos) << o.err;
  }
}

// Metadata is data: its texts reach the terminal escaped.
TEST(PyloCli, HelpEscapesTheMetadatasTexts) {
  TempDir dir;
  dir.Write("x_metadata.json", R"({"cli": [
    {"type": "namespace", "path": "", "name": "pylo", "description": "root\u001b[2J"},
    {"type": "command", "path": "pylo", "name": "go", "description": "go\u001b]0;title\u0007",
     "node_metadata": {"service_id": "s", "operation_id": "o",
       "options": [{"long_option": "x", "field_name": "x", "description": "an\nx",
                    "type": "string", "generic": ""}]}}]})");
  const Outcome ns = Cli({"--help"}, dir.path);
  EXPECT_EQ(ns.status, 0);
  EXPECT_EQ(ns.out.find('\x1b'), std::string::npos);
  EXPECT_NE(ns.out.find("root\\x1b[2J"), std::string::npos) << ns.out;
  const Outcome command = Cli({"go", "--help"}, dir.path);
  EXPECT_EQ(command.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(command.out.find('\x07'), std::string::npos);
  EXPECT_NE(command.out.find("an\\nx"), std::string::npos) << command.out;
  // No metamodel for the operation: said, not crashed on.
  const Outcome call = Cli({"go", "--x", "1"}, dir.path);
  EXPECT_EQ(call.status, 2);
  EXPECT_NE(call.err.find("does not describe the operation"), std::string::npos);
}

TEST(PyloCli, PlainValuesBecomeTheTaggedForm) {
  PyloCli::Metadata metadata;
  metadata.AddDocument(R"({"metamodel": {"name": "m", "structures": [
    {"name": "demo.spec", "fields": [
      {"name": "name", "type": {"category": "BUILTIN", "primitive_type": "STRING"}},
      {"name": "limit", "type": {"category": "GENERIC", "generic_type": "OPTIONAL",
                                 "element_type": {"category": "BUILTIN", "primitive_type": "LONG"}}},
      {"name": "tags", "type": {"category": "GENERIC", "generic_type": "MAP",
                                "map_key_type": {"category": "BUILTIN", "primitive_type": "STRING"},
                                "map_value_type": {"category": "BUILTIN", "primitive_type": "DOUBLE"}}},
      {"name": "kinds", "type": {"category": "GENERIC", "generic_type": "LIST",
                                 "element_type": {"category": "USER_DEFINED",
                                   "user_defined_type": "Enumeration",
                                   "user_defined_type_name": "demo.kind"}}}]}],
    "enumerations": [{"name": "demo.kind", "values": []}]}})",
                       "demo");
  const json type = {{"category", "USER_DEFINED"},
                     {"user_defined_type", "Structure"},
                     {"user_defined_type_name", "demo.spec"}};
  const json tagged = PyloCli::ToTagged(json::parse(R"({"name":"n","tags":{"a":1},"kinds":["A"]})"),
                                        type, metadata, "--spec");
  EXPECT_EQ(tagged, json::parse(R"({"STRUCTURE":{"demo.spec":{
      "name":"n","limit":{"OPTIONAL":null},
      "tags":[{"STRUCTURE":{"map-entry":{"key":"a","value":1.0}}}],
      "kinds":["A"]}}})"));

  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"limit":1})", "\"name\" (string) is missing"},
      {R"({"name":1})", "--spec.name: a text expected"},
      {R"({"name":"n","limit":"x"})", "--spec.limit: an integer expected"},
      {R"({"name":"n","tags":{},"kinds":"A"})", "a JSON list expected"},
      {R"({"name":"n","tags":{},"kinds":[],"other":1})", "demo.spec has no field \"other\""},
      {R"([1])", "a JSON object (demo.spec) expected"},
  };
  for (const auto& [value, says] : refused) {
    try {
      PyloCli::ToTagged(json::parse(value), type, metadata, "--spec");
      ADD_FAILURE() << value;
    } catch (const PyloCli::ConversionError& e) {
      EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
    }
  }
  // An enumeration's or a string's option text is taken as it is.
  EXPECT_EQ(PyloCli::ParseOptionText("{x", {{"category", "BUILTIN"}, {"primitive_type", "STRING"}},
                                     metadata, "--x"),
            "{x");
}

using Clock = std::chrono::steady_clock;

// A peer in a thread of the test that takes one connection, on a local
// socket or on loopback TCP, reads the request and runs its script. It
// stops writing when the client has gone, and after 20 s in any case, so
// that a client whose bound is broken fails its test instead of hanging it.
class Peer {
 public:
  using Script = std::function<void(Peer&, int fd)>;
  enum Kind { kLocal, kTcp, kLocalNoAccept, kTcpNoAccept };

  // A peer made with start false listens but serves only once Start runs.
  Peer(const std::string& dir, Kind kind, Script script, bool start = true)
      : until_(Clock::now() + kCap), kind_(kind), script_(std::move(script)) {
    const bool tcp = kind == kTcp || kind == kTcpNoAccept;
    listener_ = ::socket(tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (tcp) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      socklen_t length = sizeof address;
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
      args_ = {"--host", "127.0.0.1", "--port", std::to_string(ntohs(address.sin_port))};
    } else {
      const std::string path = dir + "/peer.sock";
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
      EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      args_ = {"--socket", path};
    }
    EXPECT_EQ(::listen(listener_, 4), 0);
    if (start) Start();
  }
  void Start() {
    if (kind_ == kLocal || kind_ == kTcp) {
      thread_ = std::thread([this] { Serve(script_); });
    } else {
      // Nobody accepts, until the cap: then the waiting connection is
      // taken and closed, which ends a client that has no deadline.
      thread_ = std::thread([this] {
        while (Waiting()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) ::close(fd);
      });
    }
  }
  ~Peer() {
    closing_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  // The global options that lead pylo-cli here.
  const std::vector<std::string>& Args() const { return args_; }
  std::size_t Sent() const { return sent_; }

  // False once the client has gone (or time is up).
  bool Send(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      if (closing_ || Clock::now() > until_) return false;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      sent_ += static_cast<std::size_t>(n);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Sends nothing until the client has gone (or time is up).
  void WaitGone(int fd) {
    while (!closing_ && Clock::now() < until_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
  }
  bool Waiting() const { return !closing_ && Clock::now() < until_; }

 private:
  static constexpr auto kCap = std::chrono::seconds(20);

  void Serve(const Script& script) {
    int fd = -1;
    while (fd < 0 && Waiting()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (fd < 0) return;
    // The request: its head, then as many bytes as it says.
    std::string request;
    std::size_t end = std::string::npos;
    while (Waiting()) {
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
      end = request.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      const auto at = request.find("Content-Length: ");
      if (at != std::string::npos &&
          request.size() >= end + 4 + std::stoul(request.substr(at + 16))) {
        break;
      }
    }
    script(*this, fd);
    ::close(fd);
  }

  int listener_ = -1;
  std::vector<std::string> args_;
  std::thread thread_;
  std::atomic<bool> closing_{false};
  std::atomic<std::size_t> sent_{0};
  const Clock::time_point until_;
  const Kind kind_;
  const Script script_;
};

std::string Hex(std::size_t n) {
  char text[24];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}
// A chunk of the HTTP body, and a frame of the streamed form inside it.
std::string Chunk(const std::string& data) { return Hex(data.size()) + "\r\n" + data + "\r\n"; }
std::string Frame(const std::string& document) {
  return Chunk(Hex(document.size()) + "\r\n" + document + "\r\n");
}

const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.morvex.sorn.clean.stream.json\r\n"
    "Transfer-Encoding: chunked\r\n\r\n";
const std::string kLastChunk = "0\r\n\r\n";
const std::string kResult =
    R"({"jsonrpc":"2.0","id":"1","result":{"output":{"query":"q","timestamp":"t","snapshots":[],"messages":[]}}})";
const std::vector<std::string> kList = {"stats", "queries", "list"};
const std::vector<std::string> kAttach = {
    "stats", "stream", "attach", "--query", "q", "--spec", R"({"client_id":"c"})"};

// Sends what endless() gives until the client goes.
Peer::Script Endless(std::string first, std::function<std::string()> endless) {
  return [first, endless](Peer& peer, int fd) {
    if (!peer.Send(fd, first)) return;
    const std::string more = endless();
    while (peer.Send(fd, more)) {
    }
  };
}

// Every hostile peer is ended by its own bound (small ones given as options,
// so that none is waited out at its default), within a time of the order of
// that bound, having made the client read no more than a bound allows.
TEST(PyloCli, HostilePeersAreEndedByTheirBounds) {
  struct Case {
    std::string name;
    Peer::Kind kind;
    std::vector<std::string> args;
    Peer::Script script;
    int status;
    std::string says;
  };
  const std::vector<std::string> fast = {"--timeout", "0.5",          "--idle",
                                         "0.5",       "--max-answer", "64K"};
  auto silent = [](Peer& peer, int fd) { peer.WaitGone(fd); };
  // One byte of the head at a time: the answer as a whole has a deadline.
  auto trickle = [](const std::string& text) {
    return [text](Peer& peer, int fd) {
      for (char c : text + std::string(100000, ' ')) {
        if (!peer.Send(fd, std::string(1, c))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    };
  };
  // An error whose message repeats "{1}" and whose arguments hold marks of
  // their own: read as a template again, each would multiply the text.
  std::string marks;
  for (int i = 0; i < 100000; ++i) marks += "{1}";
  const json templated = {
      {"jsonrpc", "2.0"},
      {"id", "1"},
      {"result",
       {{"error",
         {{"error_type", "INVALID_ARGUMENT"},
          {"messages",
           {{{"id", "x"},
             {"default_message", marks},
             {"args", {std::string(300, '{') + "2}", "{3}{3}{3}", "{1}{2}"}}}}}}}}}};
  const std::vector<Case> cases = {
      {"a local socket nobody accepts on", Peer::kLocalNoAccept, kList, nullptr, 3,
       "accepted the connection but sent no answer within 0.5 s"},
      {"a TCP port nobody accepts on", Peer::kTcpNoAccept, kList, nullptr, 3,
       "sent no answer within 0.5 s"},
      {"a peer that reads and says nothing", Peer::kLocal, kList, silent, 3,
       "sent no answer within 0.5 s"},
      {"a stream that never starts", Peer::kLocal, kAttach, silent, 3,
       "sent no answer within 0.5 s"},
      {"a head a byte at a time", Peer::kTcp, kList, trickle(kStreamHead), 1,
       "did not arrive whole within 0.5 s"},
      {"a stream whose next frame trickles", Peer::kLocal, kAttach,
       [](Peer& peer, int fd) {
         if (!peer.Send(fd, kStreamHead + Frame(kResult) + Chunk("100\r\n"))) return;
         for (std::size_t i = 0; i < 255 && peer.Send(fd, Chunk(" ")); ++i) {
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
         }
       },
       1, "the stream stalled: nothing from the daemon for 0.5 s"},
      {"a stream that falls silent", Peer::kLocal, kAttach,
       [](Peer& peer, int fd) {
         if (peer.Send(fd, kStreamHead + Frame(kResult))) peer.WaitGone(fd);
       },
       1, "the stream stalled"},
      {"an endless chunk extension", Peer::kLocal, kList,
       Endless(kStreamHead + "5;", [] { return std::string(65536, 'x'); }), 1,
       "an answer larger than 65536 bytes"},
      {"an endless frame length", Peer::kLocal, kAttach,
       Endless(kStreamHead + "ffffffff\r\n", [] { return std::string(65536, '1'); }), 1,
       "a malformed answer frame"},
      {"a frame announced huge", Peer::kLocal, kAttach,
       Endless(kStreamHead + Chunk("fffffffff\r\n"), [] { return Chunk(std::string(65536, ' ')); }),
       1, "an answer larger than 65536 bytes"},
      {"endless results to a single call", Peer::kLocal, kList,
       Endless(kStreamHead, [] { return Frame(kResult); }), 1,
       "more than one result to a single call"},
      {"a huge plain body", Peer::kTcp, kList,
       Endless("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
               "100000000000\r\n\r\n[",
               [] { return std::string(65536, ' '); }),
       1, "an answer larger than 65536 bytes"},
      {"a message of marks with marks in its arguments",
       Peer::kLocal,
       {"--max-answer", "1M", "stats", "queries", "list"},
       [&](Peer& peer, int fd) {
         peer.Send(fd, kStreamHead + Frame(templated.dump()) + kLastChunk);
       },
       1,
       "INVALID_ARGUMENT: {{{"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Peer peer(dir.path, c.kind, c.script);
    std::vector<std::string> args = fast;
    args.insert(args.end(), peer.Args().begin(), peer.Args().end());
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto start = Clock::now();
    const Outcome o = Cli(args);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err.substr(0, 500);
    // What was read is bounded by the answer bound and the sockets' buffers.
    EXPECT_LT(peer.Sent(), std::size_t{8} << 20);
    // The message is cut at 64 KiB beyond its template.
    EXPECT_LT(o.err.size() + o.out.size(), marks.size() + 70000);
    if (c.status == 3 && c.kind != Peer::kTcpNoAccept && c.kind != Peer::kTcp) {
      EXPECT_NE(o.err.find(dir.path + "/peer.sock"), std::string::npos) << o.err;
    }
  }
}

// A stream that the daemon's side ends says so with status 1; the user's
// stop (Ctrl-C) ends it with 0 and nothing on standard error.
TEST(PyloCli, AStreamCutByThePeerSaysSoAndCtrlCIsAnAnswer) {
  struct Case {
    std::string name;
    std::string then;  // after the head and one frame
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"the connection closed mid-stream", "", 1,
       "the daemon went away: the connection closed mid-stream"},
      {"the body ended", kLastChunk, 1, "the daemon closed the stream"},
      {"half a frame, then closed", Chunk("40\r\n{\"jsonrpc\""), 1, "the daemon went away"},
      {"an error after a sample",
       Frame(R"({"jsonrpc":"2.0","id":"1","result":{"error":{"error_type":"NOT_FOUND"}}})") +
           kLastChunk,
       1, "pylo-cli: NOT_FOUND\npylo-cli: the daemon closed the stream\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Peer peer(dir.path, Peer::kLocal,
              [&](Peer& p, int fd) { p.Send(fd, kStreamHead + Frame(kResult) + c.then); });
    std::vector<std::string> args = peer.Args();
    args.insert(args.end(), kAttach.begin(), kAttach.end());
    const Outcome o = Cli(args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    EXPECT_NE(o.out.find("query"), std::string::npos) << o.out;
  }
  TempDir dir;
  std::atomic<bool> stop{false};
  Peer peer(dir.path, Peer::kLocal, [&](Peer& p, int fd) {
    if (!p.Send(fd, kStreamHead + Frame(kResult))) return;
    stop = true;
    p.WaitGone(fd);
  });
  std::vector<std::string> args = peer.Args();
  args.insert(args.end(), kAttach.begin(), kAttach.end());
  const auto start = Clock::now();
  const Outcome o = Cli(args, PYLO_METADATA_DIR, &stop);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
}

TEST(PyloCli, MessagesAreExpandedOnceAndBounded) {
  using PyloCli::ExpandMessage;
  EXPECT_EQ(ExpandMessage("Cli source not found: {1}", {"pylo"}), "Cli source not found: pylo");
  EXPECT_EQ(ExpandMessage("{2}{1}", {"x", "y"}), "yx");
  EXPECT_EQ(ExpandMessage("{}-{}", {"x", "y"}), "x-y");
  EXPECT_EQ(ExpandMessage("{0}", {"x"}), "x");
  // An argument's marks are its text; a mark without an argument stays.
  EXPECT_EQ(ExpandMessage("{1} {2} {3}", {"{2}", "{1}"}), "{2} {1} {3}");
  EXPECT_EQ(ExpandMessage("a{b}c{", {"x"}), "a{b}c{");
  EXPECT_EQ(ExpandMessage("{99999999999999999999999}", {"x"}), "{99999999999999999999999}");
  // A million marks of a long argument: cut at 64 KiB beyond the template.
  std::string marks;
  for (int i = 0; i < 1000000; ++i) marks += "{1}";
  const auto start = Clock::now();
  const std::string text = ExpandMessage(marks, {std::string(1000, 'a')});
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(text.size(), marks.size() + 65536 + 3);
  EXPECT_EQ(text.substr(text.size() - 4), "a...");
}

// An execution's snapshots read as rows: the service and operation of each
// and a column per counter; -o json prints the result as it came.
TEST(PyloCli, SnapshotsReadAsRowsWithAColumnPerCounter) {
  const json result = json::parse(R"({"query":"q-1","timestamp":"2026-01-01T00:00:00Z",
    "snapshots":[
      {"resource_ids":[{"key":"service","type":"SERVICE","scheme":"name","id_value":"shop"},
                       {"key":"operation","type":"OPERATION","scheme":"name","id_value":"GET /x"}],
       "values":[{"metric":"operation.invocations","value":3.0},
                 {"chandle":7,"value":1.0},
                 {"metric":"operation.latency","opaque":{"buckets":[1,2,3,4,5,6,7,8,9,10,11,12,13]}}]},
      {"resource_ids":[{"key":"service","type":"SERVICE","scheme":"name","id_value":"inventory"},
                       {"key":"operation","type":"OPERATION","scheme":"name","id_value":"reserve"}],
       "values":[{"metric":"operation.invocations","value":12.0}]}],
    "messages":[]})");
  const std::string answer =
      kStreamHead +
      Frame(json{{"jsonrpc", "2.0"}, {"id", "1"}, {"result", {{"output", result}}}}.dump()) +
      kLastChunk;
  for (const std::string output : {"table", "json"}) {
    TempDir dir;
    Peer peer(dir.path, Peer::kLocal, [&](Peer& p, int fd) { p.Send(fd, answer); });
    std::vector<std::string> args = {"-o", output};
    args.insert(args.end(), peer.Args().begin(), peer.Args().end());
    args.insert(args.end(), {"stats", "queries", "execute", "--query", "q-1"});
    const Outcome o = Cli(args);
    EXPECT_EQ(o.status, 0) << o.err;
    if (output == "json") {
      EXPECT_EQ(json::parse(o.out), result);
      continue;
    }
    EXPECT_EQ(o.out,
              "messages:  []\n"
              "query:     q-1\n"
              "timestamp: 2026-01-01T00:00:00Z\n"
              "snapshots:\n"
              "  service    operation  operation.invocations  #7   operation.latency\n"
              "  shop       GET /x     3.0                    1.0  "
              "{\"buckets\":[1,2,3,4,5,6,7,8,9,10,11,1...\n"
              "  inventory  reserve    12.0\n");
  }
  // -o json is written as it is read, yet as the document would print it:
  // members in key order, the last of a repeated key, the same forms of
  // numbers and texts.
  const std::string raw =
      R"({"b":1,"a":[1.5e300,-0,1e-7,"\u00e9\u001f\"",{},[],null,true,18446744073709551615,-3,)"
      R"(0.1],"b":{"z":1,"y":[{"d":1,"c":2}]}})";
  TempDir dir;
  Peer peer(dir.path, Peer::kLocal, [&](Peer& p, int fd) {
    p.Send(fd, kStreamHead +
                   Frame(R"({"id":"1","result":{"output":)" + raw + R"(},"jsonrpc":"2.0"})") +
                   kLastChunk);
  });
  std::vector<std::string> args = {"-o", "json"};
  args.insert(args.end(), peer.Args().begin(), peer.Args().end());
  args.insert(args.end(), {"stats", "queries", "list"});
  const Outcome o = Cli(args);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, json::parse(raw).dump() + "\n");
}

// A table of a large answer is read item by item from the output's text: it
// costs about what -o json does (the answer and its output as text), not the
// ten to twenty times the answer that a document of it took.
TEST(PyloCli, ATableOfALargeAnswerCostsAboutWhatItsJsonDoes) {
  std::string output = "[";
  for (std::size_t i = 0; output.size() < (std::size_t{4} << 20); ++i) {
    output +=
        (i ? "," : "") + std::string(R"({"query":"q)") + std::to_string(i) + R"(","owner":"u"})";
  }
  output += "]";
  const std::string answer =
      kStreamHead + Frame(R"({"jsonrpc":"2.0","id":"1","result":{"output":)" + output + "}}") +
      kLastChunk;
  auto grown = [&](const std::string& format) {
    TempDir dir;
    Peer peer(
        dir.path, Peer::kLocal, [&](Peer& p, int fd) { p.Send(fd, answer); }, false);
    std::vector<std::string> args = {"-o", format};
    args.insert(args.end(), peer.Args().begin(), peer.Args().end());
    args.insert(args.end(), {"stats", "queries", "list"});
    const Measured run = InChild(args, PYLO_METADATA_DIR, [&peer] { peer.Start(); });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_GT(run.printed, output.size() / 3);
    return run.grownKb;
  };
  const long asJson = grown("json");
  const long asTable = grown("table");
  EXPECT_LT(asTable, 2 * asJson) << "table " << asTable << " KiB, json " << asJson << " KiB";
}

// The help of an option that takes a structure lists its fields, nested as
// deep as the types go, with their documentation and any example; a
// structure that holds itself is opened once.
TEST(PyloCli, HelpListsAStructuresFieldsNested) {
  const Outcome create = Cli({"stats", "queries", "create", "--help"});
  EXPECT_EQ(create.status, 0) << create.err;
  for (const std::string line :
       {"  --spec (com.morvex.stats.provider.queries.create_spec)\n"
        "      The new query.\n"
        "      Fields of com.morvex.stats.provider.queries.create_spec:\n"
        "        time_to_live (long)  Seconds without execution before removal.\n",
        "        instances (list<com.morvex.stats.provider.counter_instance>)  The counters the "
        "query selects.\n"
        "            counter (string)  A counter id of the counters catalog.\n",
        "            resource_ids (map<string,string>)  The keys \"service\" and \"operation\"; "
        "\"*\" selects any name.\n"}) {
    EXPECT_NE(create.out.find(line), std::string::npos) << create.out;
  }
  TempDir dir;
  dir.Write("x_metadata.json", R"({"cli": [
    {"type": "command", "path": "pylo", "name": "go", "description": "Goes.",
     "node_metadata": {"service_id": "s", "operation_id": "o",
       "options": [{"long_option": "tree", "field_name": "tree", "description": "A tree.",
                    "type": "t.node", "generic": ""}]}}],
   "metamodel": {"name": "s", "operations": [{"name": "o", "params": [{"name": "tree",
       "metadata": {"example": {"label": "root"}},
       "type": {"category": "USER_DEFINED", "user_defined_type": "Structure",
                "user_defined_type_name": "t.node"}}]}],
     "structures": [{"name": "t.node", "fields": [
       {"name": "label", "documentation": "Its\u001b name.", "metadata": {"example": "root"},
        "type": {"category": "BUILTIN", "primitive_type": "STRING"}},
       {"name": "children", "documentation": "Below it.",
        "type": {"category": "GENERIC", "generic_type": "OPTIONAL", "element_type":
          {"category": "GENERIC", "generic_type": "LIST", "element_type":
            {"category": "USER_DEFINED", "user_defined_type": "Structure",
             "user_defined_type_name": "t.node"}}}}]}]}})");
  const Outcome tree = Cli({"go", "--help"}, dir.path);
  EXPECT_EQ(tree.status, 0) << tree.err;
  EXPECT_NE(tree.out.find("  --tree (t.node)\n"
                          "      A tree.\n"
                          "      e.g. {\"label\":\"root\"}\n"
                          "      Fields of t.node:\n"
                          "        label (string)  Its\\x1b name.\n"
                          "          e.g. root\n"
                          "        children (optional<list<t.node>>)  Below it.\n"
                          "            (t.node, as above)\n"),
            std::string::npos)
      << tree.out;
}

// Metadata files that are not regular files, or too large, or dense, each
// refused or read within a bound of time and memory.
TEST(PyloCli, HostileMetadataFilesAreBounded) {
  {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir.path + "/x_metadata.json").c_str(), 0600), 0);
    const auto start = Clock::now();
    const Outcome fifo = Cli({"--help"}, dir.path);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(fifo.status, 2);
    EXPECT_NE(fifo.err.find("x_metadata.json: not a regular file"), std::string::npos) << fifo.err;
  }
  {
    TempDir dir;
    fs::create_symlink("/dev/zero", dir.path + "/x_metadata.json");
    const Outcome device = Cli({"--help"}, dir.path);
    EXPECT_EQ(device.status, 2);
    EXPECT_NE(device.err.find("not a regular file"), std::string::npos) << device.err;
  }
  {
    // A link to a regular file is read.
    TempDir dir;
    fs::create_symlink(fs::path(PYLO_METADATA_DIR) / "pylo_stats_api_metadata.json",
                       dir.path + "/x_metadata.json");
    EXPECT_EQ(Cli({"stats", "--help"}, dir.path).status, 0);
  }
  {
    TempDir dir;
    std::ofstream(dir.path + "/x_metadata.json").close();
    fs::resize_file(dir.path + "/x_metadata.json", (std::uintmax_t{64} << 20) + 1);
    const Outcome huge = Cli({"--help"}, dir.path);
    EXPECT_EQ(huge.status, 2);
    EXPECT_NE(huge.err.find("larger than 64 MiB"), std::string::npos) << huge.err;
  }
  // 2 MiB in each dense shape: the peak memory of reading it (in a child
  // process, so that its high-water mark is its own) stays within a
  // multiple of its size; a file denser than can be held is refused. What
  // the commands do not use costs little more than the text; commands and
  // structures are kept as the command line uses them, several times their
  // text. The factors allow for the sanitizers' allocator, which pads every
  // block and holds freed ones back for a while (a document model of the
  // numbers takes over twenty times the size even without it).
  constexpr std::size_t kSize = 2u << 20;
  auto fill = [&](const std::string& head, const std::function<std::string(std::size_t)>& unit,
                  const std::string& tail) {
    std::string text = head;
    for (std::size_t i = 0; text.size() + tail.size() + 200 < kSize; ++i) {
      text += (i ? "," : "") + unit(i);
    }
    return text + tail;
  };
  const std::string command =
      R"({"type":"command","path":"pylo","name":"go","description":"","node_metadata":{"service_id":"s","operation_id":"o"}})";
  struct Shape {
    std::string name;
    std::string text;
    std::string refused;  // empty: read
    std::size_t factor = 12;
  };
  const std::vector<Shape> shapes = {
      {"numbers",
       fill(R"({"cli":[)" + command + R"(],"metamodel":[)", [](std::size_t) { return "0"; }, "]}"),
       ""},
      {"keys",
       fill(R"({"cli":[)" + command + R"(],"metamodel":{)",
            [](std::size_t i) { return "\"k" + std::to_string(i) + "\":0"; }, "}}"),
       ""},
      {"commands",
       fill(R"({"cli":[)",
            [](std::size_t i) {
              return R"({"type":"command","path":"pylo.x","name":"c)" + std::to_string(i) +
                     R"(","description":"","node_metadata":{"service_id":"s","operation_id":"o"}})";
            },
            "]}"),
       "", 48},
      {"structures",
       fill(
           R"({"cli":[)" + command + R"(],"metamodel":[)",
           [](std::size_t i) {
             return R"({"name":"s)" + std::to_string(i) +
                    R"(","fields":[{"name":"f","type":{"category":"BUILTIN","primitive_type":"LONG"}}]})";
           },
           "]}"),
       "", 48},
      {"named objects",
       fill(R"({"cli":[)" + command + R"(],"metamodel":{"fields":[)",
            [](std::size_t) { return R"({"name":"a"})"; }, "]}}"),
       "too many values held at once", 24},
      {"a long text",
       R"({"cli":[)" + command + R"(],"metamodel":{"name":")" + std::string(kSize, 'x') + "\"}}",
       ""},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    TempDir dir;
    dir.Write("x_metadata.json", shape.text);
    const Measured run = InChild({"--help"}, dir.path);
    EXPECT_EQ(run.status, shape.refused.empty() ? 0 : 2) << run.err;
    if (!shape.refused.empty()) {
      EXPECT_NE(run.err.find(shape.refused), std::string::npos) << run.err;
    }
    EXPECT_LT(run.grownKb * 1024, static_cast<long>(shape.factor * kSize)) << shape.name;
  }
}

TEST(PyloCli, NothingListeningGivesStatus3AndSaysWhatWasTried) {
  TempDir dir;
  const std::string socket = dir.path + "/none.sock";
  const Outcome local = Cli({"--socket", socket, "stats", "queries", "list"});
  EXPECT_EQ(local.status, 3);
  EXPECT_NE(local.err.find(socket), std::string::npos) << local.err;
  // A port nobody listens on (the first free one found).
  const Outcome tcp = Cli({"--host", "127.0.0.1", "--port", "1", "stats", "queries", "list"});
  EXPECT_EQ(tcp.status, 3);
  EXPECT_NE(tcp.err.find("127.0.0.1 port 1"), std::string::npos) << tcp.err;
}

}  // namespace
