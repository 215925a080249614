// The daemon's command line and where its start-up faults go: options that
// start nothing, --config with a path of its own, --check-config, and fatal
// lines on standard error whatever the log sink.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "collector/runtime/Version.h"
#include "tests/e2e/Harness.h"

namespace {

using nlohmann::json;
using PyloE2e::Harness;
namespace fs = std::filesystem;

// The stream is a temporary, destroyed at the end of the statement, so the text is flushed and the
// file closed before any daemon started afterwards reads it. An existing file is replaced.
void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// Called with no copy options, copy_file throws if the target is already there, so this can run
// once for each Harness whose metadata folder starts without the two files. A throw fails the test
// that called it. Until it has run, --check-config reports the metadata as a fault of its own,
// even for a good configuration.
void InstallMetadata(const Harness& pylo) {
  for (const char* name : {"pylo_api_metadata.json", "pylo_stats_api_metadata.json"}) {
    fs::copy_file(fs::path(PYLO_METADATA_BUILD_DIR) / name, pylo.MetadataDir() / name);
  }
}

// One run of the daemon and what must come of it. The table uses status 2 for a command line that
// cannot be understood, 1 for a configuration that is refused and 0 for success.
struct Case {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> err;  // texts standard error must hold, in this order
  std::vector<std::string> out;  // texts standard output must hold
  // An empty err list makes no demand at all, since the loop over it has nothing to look for. This
  // flag is what turns "nothing listed" into "nothing printed".
  bool quietErr;                 // nothing at all on standard error
};

// Every case runs pylo to its end; none may start the service.
TEST(CommandLine, OptionsAndStartupFaults) {
  // The metadata files are left out until the table has run, because the case "every fault, no
  // metadata" expects the load error they would prevent. Moving InstallMetadata up here would
  // break that case.
  Harness pylo;
  const fs::path dir = pylo.Dir();
  json good = pylo.BaseConfig();
  WriteText(dir / "good.json", good.dump());
  // The comma after the inner object is what makes this invalid JSON, so the fault comes from the
  // parser and not from a check of some key.
  WriteText(dir / "broken.json", R"({"bufferPool": {"size": 8},})");
  // A copy, so good.json's content stays as it is for the last check of the test. The size becomes
  // the text "8" in place of a number, which gives a fault of type rather than of range.
  json wrongType = good;
  wrongType["bufferPool"]["size"] = "8";
  WriteText(dir / "wrong-type.json", wrongType.dump());
  // Three faults at once, for the check to list them all.
  json faults = wrongType;
  // Added to the text size inherited from wrongType, these two make the three: a missing key, and
  // an interval of 0 where the lowest allowed is 1.
  faults["spanCapture"].erase("directory");
  faults["logStats"]["intervalInSeconds"] = 0;
  WriteText(dir / "faults.json", faults.dump());
  const std::string usage = "Usage: pylo [--config PATH] [--check-config]";
  const std::string terminating = "Terminating application.";
  // Nothing creates this file, which is what the two "missing file" cases rely on.
  const std::string path = (dir / "x").string();
  const std::string wrongTypeLine =
      "Key `/bufferPool/size`: Error: [json.exception.type_error.302] type must be number, but is "
      "string";

  // The order inside err matters. For the case with every fault it is the order the check prints
  // them: pool size, log interval, capture folder, then metadata. The "config twice" case mixes
  // `--config=/a` with `--config /b`, so both spellings must count as the same option. The wrong
  // options end with 2 even where a good file was named before them, as with `-x` after good.json.
  const Case cases[] = {
      {"unknown option", {"--bogus"}, 2, {"pylo: unknown option '--bogus'", usage}, {}, false},
      {"unknown option after a good one",
       {"--config", (dir / "good.json").string(), "-x"},
       2,
       {"pylo: unknown option '-x'", usage},
       {},
       false},
      {"argument", {"extra"}, 2, {"pylo: unexpected argument 'extra'", usage}, {}, false},
      {"config without its path", {"--config"}, 2, {"pylo: --config needs a path"}, {}, false},
      {"config twice",
       {"--config=/a", "--config", "/b"},
       2,
       {"pylo: --config given more than once"},
       {},
       false},
      {"help", {"--help"}, 0, {}, {usage, "--check-config"}, true},
      {"help wins", {"--check-config", "--help"}, 0, {}, {usage}, true},
      {"version",
       {"--version"},
       0,
       {},
       {"pylo " PYLO_VERSION " (build " PYLO_BUILD_NUMBER ")\n"},
       true},
      {"missing file",
       {"--config", path},
       1,
       {"warning", "No json configuration file present on `" + path + "`.", terminating},
       {},
       false},
      {"broken file",
       {"--config", (dir / "broken.json").string()},
       1,
       {"Json format in file `" + (dir / "broken.json").string() + "` is wrong. Error: ",
        terminating},
       {},
       false},
      {"wrong type",
       {"--config", (dir / "wrong-type.json").string()},
       1,
       {wrongTypeLine, terminating},
       {},
       false},
      {"check: every fault, no metadata",
       {"--check-config", "--config", (dir / "faults.json").string()},
       1,
       {"pylo: " + wrongTypeLine,
        "pylo: Key `/logStats/intervalInSeconds` must be between 1 and 9223372036854 seconds, not "
        "0.",
        "pylo: Key `/spanCapture/directory` is not present in the config file.",
        "pylo: Error loading CLI pylo from /usr/lib/morvex-pylo/metadata/pylo_api_metadata.json"},
       {},
       false},
      {"check: missing file",
       {"--check-config", "--config", path},
       1,
       {"pylo: No json configuration file present on `" + path + "`."},
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Harness::Ended ended = Harness::RunToEnd(c.args);
    EXPECT_EQ(ended.status, c.status) << ended.err;
    // Where the next search starts. Each text found moves it past its own end, so for an unknown
    // option the usage must come after the line naming the option, not merely somewhere in the
    // output. After a miss it stays put, so one missing text does not make the later ones fail
    // with it.
    std::size_t at = 0;
    for (const std::string& text : c.err) {
      const std::size_t found = ended.err.find(text, at);
      EXPECT_NE(found, std::string::npos) << "no \"" << text << "\" in:\n" << ended.err;
      at = found == std::string::npos ? at : found + text.size();
    }
    for (const std::string& text : c.out) {
      EXPECT_NE(ended.out.find(text), std::string::npos) << ended.out;
    }
    if (c.quietErr) {
      EXPECT_EQ(ended.err, "");
    }
    // A failing run must leave standard output empty, so a script that reads it never takes an
    // error for a result.
    if (c.status != 0) {
      EXPECT_EQ(ended.out, "");
    }
    // Options and checks start nothing: no signal handler, no capture file.
    if (c.status != 1 || c.args.front() == "--check-config") {
      EXPECT_EQ(ended.err.find("Successfully registered handler"), std::string::npos) << ended.err;
    }
    // This holds for the failed starts as well: a start that ends on a configuration fault leaves
    // no capture file behind.
    EXPECT_TRUE(fs::is_empty(pylo.CaptureDir()));
  }

  // A check that finds nothing wrong says so on standard output alone.
  InstallMetadata(pylo);
  // The same good.json passes now that the metadata is installed, so nothing but the metadata had
  // to be added for a valid check.
  const Harness::Ended valid =
      Harness::RunToEnd({"--check-config", "--config", (dir / "good.json").string()});
  EXPECT_EQ(valid.status, 0) << valid.err;
  // Both streams are compared whole, here and just below, so one extra line on either fails the
  // test. The warning expected on standard error is right on a host with no user `pylo`; where
  // that user exists the comparison fails.
  EXPECT_EQ(valid.out,
            "pylo: " + (dir / "good.json").string() + " and the API metadata files are valid.\n");
  // Without the package's user, what it may read and write is not known.
  EXPECT_EQ(valid.err,
            "pylo: warning: There is no user `pylo` on this host (the package makes it, and its "
            "unit runs the service as it): whether the service's user can read the files and "
            "write in the folders the configuration names is not known.\n");
}

// The service reads the file --config names, and nothing at the default path.
TEST(CommandLine, ConfigPathIsUsed) {
  Harness pylo;
  json config = pylo.BaseConfig();
  const fs::path path = pylo.Dir() / "elsewhere.json";
  WriteText(path, config.dump());
  // The arguments have to be set before Start, which launches the daemon with them. Start is then
  // called without a configuration, as the file to read has been written by hand.
  pylo.SetArguments({"--config", path.string()});
  pylo.Start();
  ASSERT_TRUE(pylo.WaitForLine(PyloE2e::kRunning));
  pylo.Signal(SIGTERM);
  EXPECT_EQ(pylo.WaitExit(), 0);
  // With no file at the default path, the settings the daemon came up with can have come from
  // elsewhere.json alone. It also shows that the harness did not write one there behind the test's
  // back.
  EXPECT_FALSE(fs::exists(pylo.ConfigDir() / "config.json"));
}

// Once the log file takes over, the lines of a fatal fault still reach
// standard error (the journal under systemd), and only those.
TEST(CommandLine, FatalLinesAfterFileLogSetUpGoToStandardErrorToo) {
  Harness pylo;
  json config = pylo.BaseConfig();
  config["fileLog"] = {{"directory", pylo.LogDir().string()},
                       {"maxFileNum", 2},
                       {"maxFileSize", 65535},
                       {"level", "debug"}};
  // The fault sits in spanCapture and not in fileLog, so the file log is set up correctly first
  // and the fatal line comes after the change of sink. A fault in fileLog itself would end the
  // start before there was a log file to look at.
  config["spanCapture"]["maxFileNum"] = "5";
  pylo.Start(config);
  ASSERT_EQ(pylo.WaitExit(), 1);
  const std::string fault =
      "Key `/spanCapture/maxFileNum`: Error: [json.exception.type_error.302] type must be number, "
      "but is string";
  // Exactly one, not at least one: the fatal lines go to two places now, and a second copy on
  // standard error would mean they were sent there twice.
  EXPECT_EQ(pylo.CountLines(fault), 1u);
  EXPECT_EQ(pylo.CountLines("Terminating application."), 1u);
  // The handler line is an ordinary log line. Its absence here and its presence in the log file
  // below together show that ordinary lines moved to the file while the fatal ones went to both.
  EXPECT_EQ(pylo.CountLines("Successfully registered handler"), 0u);
  // Read after WaitExit has returned, so the daemon is done writing and the file holds all it will
  // ever hold.
  std::ifstream log(pylo.LogDir() / "pylo.log");
  const std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(logged.find(fault), std::string::npos);
  EXPECT_NE(logged.find("Successfully registered handler"), std::string::npos);
}

// Whether a TCP connection to the address and port is accepted.
bool Accepts(const char* address, uint16_t port) {
  // Large enough and suitably aligned for either family, and zeroed so that the fields not set
  // below, such as the IPv6 scope, are 0.
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  if (std::string(address).find(':') != std::string::npos) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = family = AF_INET6;
    in6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &in6->sin6_addr);
    // connect needs the size of the address of the chosen family, not that of the whole storage.
    length = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    ::inet_pton(AF_INET, address, &in->sin_addr);
    length = sizeof *in;
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes the handshake for a listening socket, so true means something listens
  // there, not that the daemon has taken up the connection. If no socket could be made, connect
  // fails on the bad descriptor and the answer is false.
  const bool accepted = ::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0;
  ::close(fd);
  return accepted;
}

struct FaultCase {
  std::string name;
  // Merging goes key by key through nested objects, so a patch of {"otlp": {"port": 70000}} leaves
  // the rest of the otlp section alone. A patch that is not an object replaces the whole document,
  // which is how the array case is made.
  json patch;         // merged into the harness's base configuration
  std::string fault;  // the line both must give, naming the key
};

// The check reads with the start's own readers and makes its checks: every
// configuration a start refuses, or would come up with a door down on, the
// check refuses too, and the start ends on it, with the same line naming the
// key or the file.
TEST(CommandLine, CheckRefusesWhatTheStartRefuses) {
  Harness pylo;
  InstallMetadata(pylo);
  const std::string typeString =
      "`: Error: [json.exception.type_error.302] type must be string, but is number";
  // Starts with the backtick that closes the key and ends with the one that opens the value, so a
  // case writes the key before it and the bad address after it.
  const std::string addressFault =
      "` must be an IPv4 or IPv6 address or a host name that resolves, not `";
  // A sampling strategy the endpoint would answer wrongly is refused as well.
  const std::string strategies = (pylo.Dir() / "strategies.json").string();
  // Well-formed JSON with a known strategy type, so the fault is the value alone: 2 is no
  // probability.
  WriteText(strategies, R"({"default_strategy": {"type": "probabilistic", "param": 2}})");
  // A FIFO hangs a reader that opens it to read until a writer comes.
  const std::string fifo = (pylo.Dir() / "strategies.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string file = (pylo.Dir() / "file").string();
  // An empty regular file that stands in where a folder is needed (captures, logs, the parent of
  // the socket) and where a socket is needed.
  WriteText(file, "");
  // Root writes in a folder of any mode, but not on a read-only mount.
  const std::string readOnly = (pylo.Dir() / "read-only").string();
  fs::create_directory(readOnly);
  // Mounting needs root or the matching capability. The assertion stops the test here without it,
  // since the read-only cases below would then find an ordinary writable folder and fail for the
  // wrong reason.
  ASSERT_EQ(::mount("tmpfs", readOnly.c_str(), "tmpfs", MS_RDONLY, nullptr), 0);
  // The counts given are valid, so the folder is the one thing wrong in the section.
  const auto logTo = [](const std::string& directory) {
    return json{{"directory", directory}, {"maxFileNum", 2}, {"maxFileSize", 65535}};
  };
  // Some numbers are picked with care. The binary port 72367 is 65536 + 6831, so if it were cut to
  // 16 bits before the range check it would be reported as the compact port instead. A pool of 4
  // meets two loopback addresses times two ports, which is 4 receivers, and falls one short of the
  // 5 needed. The nice value -21 is one below the lowest allowed.
  const FaultCase cases[] = {
      {"sampling strategies file absent",
       {{"sampling", {{"strategiesFile", strategies + ".absent"}}}},
       "Key `/sampling/strategiesFile`: cannot open `" + strategies + ".absent`."},
      {"sampling strategy out of range",
       {{"sampling", {{"strategiesFile", strategies}}}},
       "Key `/sampling/strategiesFile`: `" + strategies +
           "`: the default strategy's \"param\" (a probability) must be from 0 to 1."},
      {"binary port is the compact one",
       {{"udp", {{"binaryPort", 6831}}}},
       "Key `/udp/binaryPort` must not be 6831, the port of the compact protocol."},
      {"binary port as text",
       {{"udp", {{"binaryPort", "x"}}}},
       "Key `/udp/binaryPort`: Error: [json.exception.type_error.302] type must be number, but is "
       "string"},
      {"admin port",
       {{"admin", {{"port", 70000}}}},
       "Key `/admin/port` must be between 0 and 65535"},
      {"otlp port", {{"otlp", {{"port", 70000}}}}, "Key `/otlp/port` must be between 0 and 65535"},
      {"admin address that does not resolve",
       {{"admin", {{"address", "nowhere"}}}},
       "Key `/admin/address" + addressFault + "nowhere` ("},
      {"otlp address that does not resolve",
       {{"otlp", {{"address", "x.y"}}}},
       "Key `/otlp/address" + addressFault + "x.y` ("},
      {"group as a number", {{"localApi", {{"group", 5}}}}, "Key `/localApi/group" + typeString},
      {"group of no such name",
       {{"localApi", {{"group", "no-such-group"}}}},
       "Key `/localApi/group` names no group of this host: `no-such-group`."},
      {"socket path as a number",
       {{"localApi", {{"socketPath", 7}}}},
       "Key `/localApi/socketPath" + typeString},
      {"per-operation flag as text",
       {{"admin", {{"perOperationMetrics", "yes"}}}},
       "Key `/admin/perOperationMetrics`: Error: [json.exception.type_error.302] type must be "
       "boolean, but is string"},
      {"nice", {{"intake", {{"nice", -21}}}}, "Key `/intake/nice` must be between -20 and 19"},
      {"pool smaller than the sockets on both loopbacks and both ports",
       {{"bufferPool", {{"size", 4}}}},
       "Config key /bufferPool/size is too small: 4 buffers for 4 receivers, at least 5 are "
       "needed."},
      {"binary port beyond 16 bits",
       {{"udp", {{"binaryPort", 72367}}}},
       "Key `/udp/binaryPort` must be between 0 and 65535, not 72367."},
      {"binary port as a boolean",
       {{"udp", {{"binaryPort", true}}}},
       "Key `/udp/binaryPort` must be a number, not true."},
      {"otlp port a fraction",
       {{"otlp", {{"port", 4318.5}}}},
       "Key `/otlp/port` must be a whole number, not 4318.5."},
      {"sampling strategies file a FIFO",
       {{"sampling", {{"strategiesFile", fifo}}}},
       "Key `/sampling/strategiesFile`: `" + fifo + "` is not a regular file."},
      {"sampling strategies file a folder",
       {{"sampling", {{"strategiesFile", pylo.Dir().string()}}}},
       "Key `/sampling/strategiesFile`: `" + pylo.Dir().string() + "` is not a regular file."},
      {"capture folder whose parent is missing",
       {{"spanCapture", {{"directory", (pylo.Dir() / "no" / "capture").string()}}}},
       "Key `/spanCapture/directory`: Failed to create directory \"" +
           (pylo.Dir() / "no" / "capture").string() + "\""},
      {"capture folder a regular file",
       {{"spanCapture", {{"directory", file}}}},
       "Key `/spanCapture/directory`: `\"" + file +
           "\"` is not a directory. Cannot store span capture (.scap) files it it."},
      {"capture folder empty",
       {{"spanCapture", {{"directory", ""}}}},
       "Key `/spanCapture/directory`: Failed to create directory \"\""},
      {"capture folder on a read-only mount",
       {{"spanCapture", {{"directory", readOnly}}}},
       "Key `/spanCapture/directory`: Cannot write in directory \"" + readOnly +
           "\": Read-only file system. Cannot store span capture (.scap) files it it."},
      {"log folder missing",
       {{"fileLog", logTo((pylo.Dir() / "no-logs").string())}},
       "Key `/fileLog/directory`: Directory `" + (pylo.Dir() / "no-logs").string() +
           "` does not exist. Cannot store log files in it."},
      {"log folder a regular file",
       {{"fileLog", logTo(file)}},
       "Key `/fileLog/directory`: `" + file +
           "` is not a directory. Cannot store log files in it."},
      {"log folder on a read-only mount",
       {{"fileLog", logTo(readOnly)}},
       "Key `/fileLog/directory`: Directory `" + readOnly +
           "` cannot be written: Read-only file system. Cannot store log files in it."},
      {"a document that is an array", json::array({pylo.BaseConfig()}),
       "Configuration file `" + (pylo.Dir() / "case-").string()},
      // Addresses this host does not have: the door could never listen.
      {"otlp address not this host's",
       {{"otlp", {{"address", "192.0.2.1"}}}},
       "Key `/otlp/address`: cannot listen on 192.0.2.1: Cannot assign requested address"},
      {"admin address not this host's",
       {{"admin", {{"address", "10.9.9.9"}}}},
       "Key `/admin/address`: cannot listen on 10.9.9.9: Cannot assign requested address"},
      // Where the local socket cannot be.
      {"local socket under a regular file",
       {{"localApi", {{"socketPath", file + "/api.sock"}}}},
       "Key `/localApi/socketPath`: Local API socket " + file + "/api.sock not offered: " + file +
           " is not a folder"},
      {"local socket naming a folder",
       {{"localApi", {{"socketPath", pylo.Dir().string()}}}},
       "Key `/localApi/socketPath`: Local API socket " + pylo.Dir().string() +
           " not offered: a file that is not a socket is at the path; it is left alone"},
      {"local socket naming a regular file",
       {{"localApi", {{"socketPath", file}}}},
       "Key `/localApi/socketPath`: Local API socket " + file +
           " not offered: a file that is not a socket is at the path; it is left alone"},
      {"forwarding protocol",
       {{"forward", {{"endpoint", "https://gateway:4317"}, {"protocol", "thrift"}}}},
       "Key `/forward/protocol` must be \"grpc\" or \"http/protobuf\", not \"thrift\"."},
      {"forwarding in plaintext unasked",
       {{"forward", {{"endpoint", "http://127.0.0.1:4317"}}}},
       "Forwarding: the endpoint is plaintext (http://): use https://, or set insecure to send "
       "spans and headers unencrypted."},
      {"forwarding CA file absent",
       {{"forward",
         {{"endpoint", "https://gateway:4317"}, {"certificate", strategies + ".absent"}}}},
       "Forwarding: the CA file: cannot open `" + strategies + ".absent`."},
      {"forwarding headers file a folder",
       {{"forward", {{"endpoint", "https://gateway:4317"}, {"headersFile", pylo.Dir().string()}}}},
       "Key `/forward/headersFile`: the headers file: `" + pylo.Dir().string() +
           "` is not a regular file."},
      {"relative local socket",
       {{"localApi", {{"socketPath", "api.sock"}}}},
       "Key `/localApi/socketPath` must be an absolute path, not `api.sock`."},
  };
  // Copied into a vector so that the generated port clashes can join the fixed cases and go
  // through the same loop.
  std::vector<FaultCase> all(std::begin(cases), std::end(cases));
  // Each pair of TCP doors on one port, the API's fixed 6832 first.
  const std::pair<const char*, const char*> tcp[] = {{"admin", "14271"},      {"otlp", "4318"},
                                                     {"otlpGrpc", "4317"},    {"sampling", "5778"},
                                                     {"jaegerHttp", "14268"}, {"zipkin", "9411"}};
  const std::string own = ": each door needs a port of its own.";
  // Each door is set against 6832 and then against the doors before it in the table, so a pair is
  // tried once: 6 cases for the API's port and 0+1+2+3+4+5 = 15 for the pairs. The order of the
  // table matters, because the expected line names the later door as the one at fault. For otlp
  // against admin it reads "Key `/otlp/port` is 14271, the TCP port of `/admin/port` too".
  for (std::size_t a = 0; a < std::size(tcp); ++a) {
    const std::string key = "/" + std::string(tcp[a].first) + "/port";
    all.push_back({key + " on the API's",
                   {{tcp[a].first, {{"port", 6832}}}},
                   "Key `" + key + "` is 6832, the API's TCP port, on 127.0.0.1" + own});
    for (std::size_t b = 0; b < a; ++b) {
      const std::string other = "/" + std::string(tcp[b].first) + "/port";
      // The patch moves door a alone, so door b must already be on the port the table gives for
      // it. The port is kept as text for the message and turned into a number for the patch, as
      // text in the configuration would be a fault of type.
      all.push_back({key + " on " + other,
                     {{tcp[a].first, {{"port", std::stoi(tcp[b].second)}}}},
                     "Key `" + key + "` is " + tcp[b].second + ", the TCP port of `" + other +
                         "` too, on 127.0.0.1" + own});
    }
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    const FaultCase& c = all[i];
    SCOPED_TRACE(c.name);
    // A fresh base for each case: merging into a shared one would carry earlier faults along, and
    // a run could then fail on the wrong one.
    json config = pylo.BaseConfig();
    config.merge_patch(c.patch);
    // The index keeps the file names apart. The array case, whose expected text was written before
    // its index was known, therefore stops at "case-".
    const std::string path = (pylo.Dir() / ("case-" + std::to_string(i) + ".json")).string();
    WriteText(path, config.dump());
    const Harness::Ended check = Harness::RunToEnd({"--check-config", "--config", path});
    EXPECT_EQ(check.status, 1) << check.err;
    // The check puts "pylo: " straight before the fault. The start below writes the fault as a log
    // line of its own form, so there the bare text is looked for.
    EXPECT_NE(check.err.find("pylo: " + c.fault), std::string::npos) << check.err;
    EXPECT_EQ(check.out, "");
    // The start runs on the very file the check has just refused, and has to end by itself: no
    // signal is sent to stop it.
    const Harness::Ended start = Harness::RunToEnd({"--config", path});
    EXPECT_EQ(start.status, 1) << start.err;
    EXPECT_NE(start.err.find(c.fault), std::string::npos) << start.err;
    EXPECT_NE(start.err.find("Terminating application."), std::string::npos) << start.err;
  }
}

// A value the service takes otherwise than it is written passes both, and
// both say so in the same words: the check as its own warning, the start in
// its log, before it runs as the warning says.
TEST(CommandLine, CheckAndStartWarnAlikeOfChangedValues) {
  // Here the fault field holds the text of a warning, not of a refusal. The used values follow
  // from the bits kept: 65600 - 65536 = 64, 99999 - 65536 = 34463, and -1 read as an unsigned
  // 32-bit number is 4294967295. Text that is no number at all falls back to port 80.
  const FaultCase cases[] = {
      {"pool size beyond 16 bits",
       {{"bufferPool", {{"size", 65600}}}},
       "Key `/bufferPool/size`: the value written, 65600, is used as 64 (its low 16 bits kept)."},
      {"capture files of -1",
       {{"spanCapture", {{"maxFileNum", -1}}}},
       "Key `/spanCapture/maxFileNum`: the value written, -1, is used as 4294967295 (a negative "
       "read as a very large count); this lifts the bound on the capture files on disk."},
      {"log level no level name",
       {{"fileLog", {{"level", "verbose"}}}},
       "Key `/fileLog/level`: the value written, \"verbose\", is used as info (not a level "
       "name)."},
      {"reverse proxy port no number",
       {{"edgerelay", {{"httpPort", "abc"}}}},
       "Key `/edgerelay/httpPort`: Could not convert `abc` to int, using default port value: 80"},
      {"reverse proxy port beyond 16 bits",
       {{"edgerelay", {{"httpPort", "99999"}}}},
       "Key `/edgerelay/httpPort`: the value written, \"99999\", is used as 34463 (a TCP port is "
       "1 to 65535: the certificates are fetched from its low 16 bits)."},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness pylo;  // one start each
    InstallMetadata(pylo);
    json config = pylo.BaseConfig();
    config.merge_patch(c.patch);
    // Written to the default path, so the start below finds it without arguments, while the check
    // is given the same path by name.
    pylo.WriteConfig(config);
    const std::string path = (pylo.ConfigDir() / "config.json").string();
    const Harness::Ended check = Harness::RunToEnd({"--check-config", "--config", path});
    EXPECT_EQ(check.status, 0) << check.err;
    // The line break at the end is part of the search, so the warning must stop where the expected
    // text does.
    EXPECT_NE(check.err.find("pylo: warning: " + c.fault + "\n"), std::string::npos) << check.err;
    pylo.Start();
    ASSERT_TRUE(pylo.WaitForLine(PyloE2e::kRunning));
    // With no time to wait, the line has to be among those already seen once the daemon said it
    // was running. A warning logged after that could be missed and fail here.
    const auto warned = pylo.WaitForLine(c.fault, std::chrono::milliseconds(0));
    ASSERT_TRUE(warned);
    // The whole line comes back, so this checks that it was logged as a warning and not at some
    // other level.
    EXPECT_NE(warned->find("warning"), std::string::npos) << *warned;
    pylo.Signal(SIGTERM);
    EXPECT_EQ(pylo.WaitExit(), 0);
  }
}

// A door that takes spans from whoever connects is loud once it listens
// beyond the loopback: the check and the start say so for each, in the same
// words; at the defaults (the loopback) neither says anything of it.
TEST(CommandLine, SpanDoorsBeyondTheLoopbackAreWarnedOf) {
  Harness pylo;
  InstallMetadata(pylo);
  const std::string path = (pylo.ConfigDir() / "config.json").string();
  const std::string beyond = "beyond the loopback";
  pylo.WriteConfig(pylo.BaseConfig());
  const Harness::Ended quiet = Harness::RunToEnd({"--check-config", "--config", path});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  // The control for what follows: without it, a daemon that warned whatever the address would pass
  // the rest of the test.
  EXPECT_EQ(quiet.err.find(beyond), std::string::npos) << quiet.err;

  // The port is not set in the configuration; it is the one the door uses there already, and
  // serves to build the message. address is what gets written, listens what the message says the
  // door is bound to.
  const struct {
    const char* part;
    const char* name;
    const char* address;
    const char* port;
    const char* listens;
  } doors[] = {{"otlp", "OTLP/HTTP", "0.0.0.0", "4318", "0.0.0.0"},
               {"otlpGrpc", "OTLP/gRPC", "::", "4317", "::"},
               {"jaegerHttp", "Jaeger Thrift/HTTP", "0.0.0.0", "14268", "0.0.0.0"},
               {"zipkin", "Zipkin v2", "0.0.0.0", "9411", "0.0.0.0"}};
  json config = pylo.BaseConfig();
  std::vector<std::string> lines;
  for (const auto& door : doors) {
    // All four doors are opened in one configuration, so a single check and a single start must
    // each give four separate lines. A daemon that stopped at the first would fail on the others.
    config[door.part]["address"] = door.address;
    lines.push_back("Key `/" + std::string(door.part) + "/address` is `" + door.address +
                    "`: the " + door.name + " door on port " + door.port + " listens on " +
                    door.listens +
                    ", beyond the loopback, with no TLS and no token check: anyone who can reach "
                    "that address may send spans.");
  }
  // Replaces the loopback configuration checked above; path still names the same file.
  pylo.WriteConfig(config);
  const Harness::Ended check = Harness::RunToEnd({"--check-config", "--config", path});
  EXPECT_EQ(check.status, 0) << check.err;
  pylo.Start();
  ASSERT_TRUE(pylo.WaitForLine(PyloE2e::kRunning));
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_NE(check.err.find("pylo: warning: " + line + "\n"), std::string::npos) << check.err;
    const auto warned = pylo.WaitForLine(line, std::chrono::milliseconds(0));
    ASSERT_TRUE(warned);
    EXPECT_NE(warned->find("warning"), std::string::npos) << *warned;
    // Once for each door at the start, so the warning is not repeated, for instance by two passes
    // over the configuration.
    EXPECT_EQ(pylo.CountLines(line), 1u);
  }
  pylo.Signal(SIGTERM);
  EXPECT_EQ(pylo.WaitExit(), 0);
}

// A host name is an address to both: "localhost" passes the check and the
// start listens on both loopback addresses. A misspelt key is named with
// the key it was meant to be, by the check and at the start, and refuses
// neither.
TEST(CommandLine, HostNamesAndMisspeltKeys) {
  Harness pylo;
  InstallMetadata(pylo);
  json config = pylo.BaseConfig();
  // Assigning replaces the whole admin section, not just these keys. As `prot` is ignored, no port
  // is set and the door stays on 14271, where the connections below look for it; had its 1 been
  // taken for the port, they would fail.
  config["admin"] = {{"address", "localhost"}, {"prot", 1}};
  config["otlp"] = {{"address", "localhost"}};
  // Differs from the real key in one capital letter, which shows that key names are matched with
  // case and that such a slip still gets a suggestion.
  config["intake"] = {{"Nice", 0}};
  const std::string path = (pylo.ConfigDir() / "config.json").string();
  pylo.WriteConfig(config);
  const std::string misspelt =
      "Key `/admin/prot` is not a configuration key and is ignored; did you mean `/admin/port`?";
  const std::string misspeltCase =
      "Key `/intake/Nice` is not a configuration key and is ignored; did you mean `/intake/nice`?";

  const Harness::Ended check = Harness::RunToEnd({"--check-config", "--config", path});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_NE(check.err.find("pylo: warning: " + misspelt), std::string::npos) << check.err;
  EXPECT_NE(check.err.find("pylo: warning: " + misspeltCase), std::string::npos) << check.err;
  // The warnings go to standard error while the verdict stays "valid" on standard output, so a
  // misspelt key does not change the result.
  EXPECT_NE(check.out.find("are valid."), std::string::npos) << check.out;

  pylo.Start();
  ASSERT_TRUE(pylo.WaitForLine(PyloE2e::kRunning));
  const auto warned = pylo.WaitForLine(misspelt, std::chrono::milliseconds(0));
  ASSERT_TRUE(warned);
  EXPECT_NE(warned->find("warning"), std::string::npos) << *warned;
  EXPECT_EQ(pylo.CountLines(misspeltCase), 1u);
  // Four connections in all, two doors on two addresses. The host must have an IPv6 loopback and
  // resolve "localhost" to both addresses for them to succeed.
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    EXPECT_TRUE(Accepts(address, 14271));
    EXPECT_TRUE(Accepts(address, 4318));
  }
  pylo.Signal(SIGTERM);
  EXPECT_EQ(pylo.WaitExit(), 0);
}

}  // namespace
