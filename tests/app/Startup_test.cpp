/*
 * Checks how a JSON configuration becomes settings, which faults and warnings it raises, and what
 * absent keys default to. A small valid configuration is the base: a table row patches it, writes
 * it to a file, has it read back, and compares the collected messages with the expected text in
 * full. Generated port clashes join the written rows and run through the same loop. Both ways of
 * handling a fault are used: ending the process, which the death test needs, and collecting faults
 * in the config object. The default logger has to be set up before reads that may warn.
 */
#include "app/detail/Startup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "collector/runtime/JsonConfig.h"
#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"
#include "tests/support/ConfigFile.h"

namespace {

using Testing::ConfigFile;

// Fixture for tests in which a fault has to end the process. EXPECT_DEATH runs its statement in a
// child process and matches the child's standard error against a regular expression, so the
// fault's text must be written there before the child ends.
class StartupDeath : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threadsafe style starts the test binary anew for the child and runs this test again up
    // to the death statement. A bare fork would copy just the calling thread, and a lock held by
    // another thread would stay locked in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    InitConsoleLog(kDebug);
  }
};

// The bound is the signed 64-bit maximum, 9223372036854775807, divided by a million and rounded
// down. 9223372036854 seconds are 9223372036854000000 microseconds and fit; one second more gives
// 9223372036855000000, which does not.
TEST_F(StartupDeath, LogStatsIntervalUpToTheLargestThatFitsInMicroseconds) {
  InitProcessObjects();  // the default logger
  ConfigFile largest(R"({"logStats": {"intervalInSeconds": 9223372036854}})");
  EXPECT_EQ(ReadLogStatsInterval(JsonConfig(largest.Path())), std::chrono::seconds(9223372036854));
  ConfigFile tooLarge(R"({"logStats": {"intervalInSeconds": 9223372036855}})");
  // JsonConfig is built without kCollect, so the fault ends the process rather than being listed.
  // The pattern may match anywhere in the output, so a prefix added by the log does not matter.
  EXPECT_DEATH(ReadLogStatsInterval(JsonConfig(tooLarge.Path())),
               "Key `/logStats/intervalInSeconds` must be between 1 and 9223372036854 seconds, not "
               "9223372036855\\.");
}

// A configuration that every reader accepts, for the cases below to spoil.
nlohmann::json GoodConfig() {
  // Chosen to raise neither a fault nor a warning: the file count is above the minimum of 2, and
  // the reverse proxy port is written out, as text, because its absence is warned of.
  // nlohmann::json turns a braced list of pairs that start with a string into an object, so
  // {{"size", 8}} is an object with one member.
  return {{"bufferPool", {{"size", 8}}},
          {"logStats", {{"intervalInSeconds", 60}}},
          {"spanCapture", {{"directory", "/tmp"}, {"maxFileNum", 3}, {"maxFileSize", 1000}}},
          {"edgerelay", {{"httpPort", "80"}}}};
}

// What both the start and --check-config run, in their order: the logging
// keys and their check, every other key, then the checks across keys.
void ReadAndCheck(const JsonConfig& config) {
  CheckLogSettings(config, ReadLogSettings(config));
  CheckSettings(config, ReadSettings(config));
}

// One row of the table: what to change in the good configuration and what must then be reported.
// It can expect one fault and one warning at most, so a patch should spoil one thing. The
// constructor lets a row leave out the warning.
struct SettingsCase {
  SettingsCase(std::string name, nlohmann::json patch, std::string fault, std::string warning = {})
      : name(std::move(name)),
        patch(std::move(patch)),
        fault(std::move(fault)),
        warning(std::move(warning)) {}
  std::string name;
  nlohmann::json patch;  // merged into GoodConfig()
  std::string fault;     // the one fault expected; empty: none
  std::string warning;   // the one warning expected; empty: none
};

// Every door's TCP port but the API's fixed one, by key, in reading order.
const std::pair<const char*, const char*> kTcpPorts[] = {
    {"admin", "port"},    {"otlp", "port"},       {"otlpGrpc", "port"},
    {"sampling", "port"}, {"jaegerHttp", "port"}, {"zipkin", "port"}};

// Each pair of doors given one TCP port on overlapping addresses, the
// later key named with the earlier's; the API's fixed 6832 first.
std::vector<SettingsCase> ClashingPorts() {
  std::vector<SettingsCase> cases;
  for (std::size_t i = 0; i < std::size(kTcpPorts); ++i) {
    const auto [section, member] = kTcpPorts[i];
    const std::string key = "/" + std::string(section) + "/" + member;
    // The first door sets `/admin/port` to 6832 and expects that key to be named: the API's port
    // is fixed, so the door's key is the one that can change.
    cases.push_back({key + " on the API's port",
                     {{section, {{member, 6832}}}},
                     "Key `" + key +
                         "` is 6832, the API's TCP port, on 127.0.0.1: each door "
                         "needs a port of its own."});
    // j stays below i, so a pair comes up once and a door is never paired with itself. With i = 1
    // and j = 0 both `/otlp/port` and `/admin/port` are 40000, and the fault names `/otlp/port`,
    // the later in reading order.
    for (std::size_t j = 0; j < i; ++j) {
      const auto [otherSection, otherMember] = kTcpPorts[j];
      const std::string other = "/" + std::string(otherSection) + "/" + otherMember;
      cases.push_back({key + " on " + other,
                       {{section, {{member, 40000}}}, {otherSection, {{otherMember, 40000}}}},
                       "Key `" + key + "` is 40000, the TCP port of `" + other +
                           "` too, on 127.0.0.1: each door needs a port of its own."});
    }
  }
  return cases;
}

// ReadSettings and the checks across keys are what both the start and
// --check-config read with: every fault is found, with its key and the
// value as written; every value used otherwise than written is warned of.
TEST(Settings, EachFaultIsFoundWithItsKey) {
  InitProcessObjects();  // the default logger, for the warnings of "/edgerelay/httpPort"
  // Starts with the backtick that closes the key's name, because rows append it to text such as
  // "Key `/udp/address".
  const std::string typeString =
      "`: Error: [json.exception.type_error.302] type must be string, but is number";
  const std::string fileKey = "Key `/sampling/strategiesFile`: ";
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("pylo-startup-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string fifo = (dir / "fifo").string();
  // Serves two rows: a strategies file that is not a regular file, and a capture directory that is
  // not a directory. Opening a FIFO for reading normally blocks until a writer comes, so a reader
  // that did not look at the type first could hang the start.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The expected numbers follow from the widths. 65541 - 65536 = 5 and 99999 - 65536 = 34463 keep
  // 16 bits; 4294967296 is 2^32, whose low 32 bits are 0, then raised to 2; -1 becomes 2^32 - 1 as
  // a file count and 2^64 - 1 as a file size. The binary port 6831 + 65536 = 72367 must be refused
  // by its full value: cut to 16 bits first, it would be 6831 and raise the compact port's fault
  // instead.
  std::vector<SettingsCase> cases = {
      {"good", nlohmann::json::object(), ""},
      // Keys added to the service: refused unless exact.
      {"binary port is the compact one",
       {{"udp", {{"binaryPort", 6831}}}},
       "Key `/udp/binaryPort` must not be 6831, the port of the compact protocol."},
      {"binary port beyond 16 bits",
       {{"udp", {{"binaryPort", 6831 + 65536}}}},
       "Key `/udp/binaryPort` must be between 0 and 65535, not 72367."},
      {"binary port negative",
       {{"udp", {{"binaryPort", -1}}}},
       "Key `/udp/binaryPort` must be between 0 and 65535, not -1."},
      {"binary port as a boolean",
       {{"udp", {{"binaryPort", true}}}},
       "Key `/udp/binaryPort` must be a number, not true."},
      {"binary port as text",
       {{"udp", {{"binaryPort", "x"}}}},
       "Key `/udp/binaryPort`: Error: [json.exception.type_error.302] type must be number, but is "
       "string"},
      {"admin port out of range",
       {{"admin", {{"port", 70000}}}},
       "Key `/admin/port` must be between 0 and 65535, not 70000."},
      {"otlp port negative",
       {{"otlp", {{"port", -1}}}},
       "Key `/otlp/port` must be between 0 and 65535, not -1."},
      {"sampling port a fraction",
       {{"sampling", {{"port", 5778.5}}}},
       "Key `/sampling/port` must be a whole number, not 5778.5."},
      {"grpc port a whole floating number", {{"otlpGrpc", {{"port", 4000.0}}}}, ""},
      {"UDP address any", {{"udp", {{"address", "any"}, {"binaryAddress", "::1"}}}}, ""},
      {"UDP address as a number", {{"udp", {{"address", 5}}}}, "Key `/udp/address" + typeString},
      {"nice out of range",
       {{"intake", {{"nice", 20}}}},
       "Key `/intake/nice` must be between -20 and 19, not 20."},
      {"nice as a boolean",
       {{"intake", {{"nice", false}}}},
       "Key `/intake/nice` must be a number, not false."},
      {"series bound a fraction",
       {{"admin", {{"maxOperationSeries", 2.5}}}},
       "Key `/admin/maxOperationSeries` must be a whole number, not 2.5."},
      {"pairs per service of 0",
       {{"stats", {{"maxOperationsPerService", 0}}}},
       "Key `/stats/maxOperationsPerService` must be between 1 and 1048576, not 0."},
      {"admin address as a number",
       {{"admin", {{"address", 1}}}},
       "Key `/admin/address" + typeString},
      {"otlp address of no listener is not looked up",
       {{"otlp", {{"port", 0}, {"address", "no such name"}}}},
       ""},
      {"group as a number", {{"localApi", {{"group", 5}}}}, "Key `/localApi/group" + typeString},
      {"group of no such name",
       {{"localApi", {{"group", "no-such-group-here"}}}},
       "Key `/localApi/group` names no group of this host: `no-such-group-here`."},
      {"group of no such number",
       {{"localApi", {{"group", "2147483647"}}}},
       "Key `/localApi/group` names no group of this host: `2147483647`."},
      {"group by name", {{"localApi", {{"group", "root"}}}}, ""},
      {"group by number", {{"localApi", {{"group", "0"}}}}, ""},
      {"group without a socket is not looked up",
       {{"localApi", {{"socketPath", ""}, {"group", "no-such-group-here"}}}},
       ""},
      {"socket path as a number",
       {{"localApi", {{"socketPath", 7}}}},
       "Key `/localApi/socketPath" + typeString},
      {"socket path relative",
       {{"localApi", {{"socketPath", "run/api.sock"}}}},
       "Key `/localApi/socketPath` must be an absolute path, not `run/api.sock`."},
      {"API keys unread without the API",
       {{"sornServices", {{"enabled", false}}}, {"localApi", {{"socketPath", 7}}}},
       ""},
      {"per-operation flag as text",
       {{"admin", {{"perOperationMetrics", "yes"}}}},
       "Key `/admin/perOperationMetrics`: Error: [json.exception.type_error.302] type must be "
       "boolean, but is string"},
      {"interval of 0",
       {{"logStats", {{"intervalInSeconds", 0}}}},
       "Key `/logStats/intervalInSeconds` must be between 1 and 9223372036854 seconds, not 0."},
      {"interval negative",
       {{"logStats", {{"intervalInSeconds", -1}}}},
       "Key `/logStats/intervalInSeconds` must be between 1 and 9223372036854 seconds, not -1."},
      {"required key absent",
       {{"bufferPool", nullptr}},
       "Key `/bufferPool/size` is not present in the config file."},
      {"literal addresses of both families",
       {{"admin", {{"address", "0.0.0.0"}}}, {"otlp", {{"address", "127.0.0.1"}}}},
       ""},
      // Files and folders the start would use.
      {"strategies file missing",
       {{"sampling", {{"strategiesFile", (dir / "absent").string()}}}},
       fileKey + "cannot open `" + (dir / "absent").string() + "`."},
      {"strategies file a FIFO",
       {{"sampling", {{"strategiesFile", fifo}}}},
       fileKey + "`" + fifo + "` is not a regular file."},
      {"strategies file a folder",
       {{"sampling", {{"strategiesFile", dir.string()}}}},
       fileKey + "`" + dir.string() + "` is not a regular file."},
      {"strategies file a device",
       {{"sampling", {{"strategiesFile", "/dev/zero"}}}},
       fileKey + "`/dev/zero` is not a regular file."},
      {"capture folder to be made", {{"spanCapture", {{"directory", (dir / "new").string()}}}}, ""},
      {"capture synced at every write", {{"spanCapture", {{"sync", "write"}}}}, ""},
      {"capture sync no policy",
       {{"spanCapture", {{"sync", "always"}}}},
       "Key `/spanCapture/sync` must be \"none\", \"interval\" or \"write\", not \"always\"."},
      {"capture sync as a boolean: the type fault alone",
       {{"spanCapture", {{"sync", true}}}},
       "Key `/spanCapture/sync`: Error: [json.exception.type_error.302] type must be string, but "
       "is boolean"},
      {"capture sync interval of 0",
       {{"spanCapture", {{"syncIntervalMilliseconds", 0}}}},
       "Key `/spanCapture/syncIntervalMilliseconds` must be between 1 and 60000 milliseconds, not "
       "0."},
      {"capture folder whose parent is missing",
       {{"spanCapture", {{"directory", (dir / "no" / "new").string()}}}},
       "Key `/spanCapture/directory`: Failed to create directory \"" +
           (dir / "no" / "new").string() + "\""},
      {"capture folder a file",
       {{"spanCapture", {{"directory", fifo}}}},
       "Key `/spanCapture/directory`: `\"" + fifo +
           "\"` is not a directory. Cannot store span capture (.scap) files it it."},
      {"log folder missing",
       {{"fileLog",
         {{"directory", (dir / "absent").string()}, {"maxFileNum", 2}, {"maxFileSize", 65535}}}},
       "Key `/fileLog/directory`: Directory `" + (dir / "absent").string() +
           "` does not exist. Cannot store log files in it."},
      // A part that is not an object: its keys would all read as absent.
      {"forwarding as a text",
       {{"forward", "https://gateway:4317"}},
       "Key `/forward` must be an object of keys such as `/forward/endpoint`, not the string "
       "\"https://gateway:4317\"."},
      {"a door as a number",
       {{"otlp", 4318}},
       "Key `/otlp` must be an object of keys such as `/otlp/address`, not the number 4318."},
      {"a part as an array",
       {{"admin", {1, 2}}},
       "Key `/admin` must be an object of keys such as `/admin/address`, not an array."},
      {"a part empty or null", {{"admin", nlohmann::json::array()}, {"otlp", nullptr}}, ""},
      // Forwarding's endpoint.
      {"forwarding to port 0",
       {{"forward", {{"endpoint", "http://gateway:0"}, {"insecure", true}}}},
       "Forwarding: the endpoint `http://gateway:0` has a port outside 1 to 65535."},
      {"forwarding to its own OTLP/gRPC door",
       {{"forward", {{"endpoint", "http://127.0.0.1:4317"}, {"insecure", true}}}},
       "Key `/forward/endpoint`: the endpoint `http://127.0.0.1:4317` is this service's own door "
       "`/otlpGrpc/port` (4317 on 127.0.0.1): every span sent there would come back to be sent "
       "again."},
      {"forwarding to its own admin port by name",
       {{"forward",
         {{"endpoint", "http://localhost:14271/v1/traces"},
          {"protocol", "http/protobuf"},
          {"insecure", true}}}},
       "Key `/forward/endpoint`: the endpoint `http://localhost:14271/v1/traces` is this "
       "service's own door `/admin/port` (14271 on 127.0.0.1): every span sent there would come "
       "back to be sent again."},
      {"forwarding to another address than its door's",
       {{"forward", {{"endpoint", "http://127.0.0.2:4317"}, {"insecure", true}}}},
       ""},
      {"forwarding to any address of its door's",
       {{"otlpGrpc", {{"address", "0.0.0.0"}}},
        {"forward", {{"endpoint", "http://127.0.0.2:4317"}, {"insecure", true}}}},
       "Key `/forward/endpoint`: the endpoint `http://127.0.0.2:4317` is this service's own door "
       "`/otlpGrpc/port` (4317 on 0.0.0.0): every span sent there would come back to be sent "
       "again.",
       "Key `/otlpGrpc/address` is `0.0.0.0`: the OTLP/gRPC door on port 4317 listens on "
       "0.0.0.0, beyond the loopback, with no TLS and no token check: anyone who can reach that "
       "address may send spans."},
      {"forwarding to its own door that is off",
       {{"otlpGrpc", {{"port", 0}}},
        {"forward", {{"endpoint", "http://127.0.0.1:4317"}, {"insecure", true}}}},
       ""},
      // Doors on one port.
      {"admin and OTLP on one port, on addresses of different families",
       {{"admin", {{"port", 40000}, {"address", "::1"}}},
        {"otlp", {{"port", 40000}, {"address", "127.0.0.1"}}}},
       ""},
      {"OTLP on every IPv4 address and the admin port",
       {{"otlp", {{"port", 14271}, {"address", "0.0.0.0"}}}},
       "Key `/otlp/port` is 14271, the TCP port of `/admin/port` too, on 127.0.0.1: each door "
       "needs a port of its own.",
       "Key `/otlp/address` is `0.0.0.0`: the OTLP/HTTP door on port 14271 listens on 0.0.0.0, "
       "beyond the loopback, with no TLS and no token check: anyone who can reach that address "
       "may send spans."},
      {"the API's port is free without the API",
       {{"sornServices", {{"enabled", false}}}, {"sampling", {{"port", 6832}}}},
       ""},
      {"a TCP door on a UDP door's port", {{"sampling", {{"port", 6831}}}}, ""},
      {"the binary port on the API's TCP port", {{"udp", {{"binaryPort", 6832}}}}, ""},
      // The keys the service always had: converted, and warned of.
      {"pool of 65541 buffers keeps its low 16 bits",
       {{"bufferPool", {{"size", 65541}}}},
       "",
       "Key `/bufferPool/size`: the value written, 65541, is used as 5 (its low 16 bits kept)."},
      {"pool of 12.9 buffers",
       {{"bufferPool", {{"size", 12.9}}}},
       "",
       "Key `/bufferPool/size`: the value written, 12.9, is used as 12 (its fraction truncated)."},
      {"log files of true",
       {{"fileLog", {{"directory", dir.string()}, {"maxFileNum", true}, {"maxFileSize", 65535}}}},
       "",
       "Key `/fileLog/maxFileNum`: the value written, true, is used as 2 (a boolean read as a "
       "number, then raised to the minimum, 2)."},
      {"capture files of -1",
       {{"spanCapture", {{"maxFileNum", -1}}}},
       "",
       "Key `/spanCapture/maxFileNum`: the value written, -1, is used as 4294967295 (a negative "
       "read as a very large count); this lifts the bound on the capture files on disk."},
      {"capture files of 2^32 keep the low 32 bits, then the floor",
       {{"spanCapture", {{"maxFileNum", 4294967296}}}},
       "",
       "Key `/spanCapture/maxFileNum`: the value written, 4294967296, is used as 2 (its low 32 "
       "bits kept, then raised to the minimum, 2)."},
      {"capture files of 1",
       {{"spanCapture", {{"maxFileNum", 1}}}},
       "",
       "Key `/spanCapture/maxFileNum`: the value written, 1, is used as 2 (raised to the "
       "minimum, 2)."},
      {"capture file size of -1",
       {{"spanCapture", {{"maxFileSize", -1}}}},
       "",
       "Key `/spanCapture/maxFileSize`: the value written, -1, is used as 18446744073709551615 (a "
       "negative read as a very large count); this lifts the bound on the capture files on "
       "disk."},
      {"log files of 0 bytes",
       {{"fileLog", {{"directory", dir.string()}, {"maxFileNum", 2}, {"maxFileSize", 0}}}},
       "",
       "Key `/fileLog/maxFileSize`: the value written, 0, is used as 65535 (raised to the "
       "minimum, 65535)."},
      {"interval of 1.5 seconds",
       {{"logStats", {{"intervalInSeconds", 1.5}}}},
       "",
       "Key `/logStats/intervalInSeconds`: the value written, 1.5, is used as 1 (its fraction "
       "truncated)."},
      {"log level no level name",
       {{"fileLog", {{"level", "verbose"}}}},
       "",
       "Key `/fileLog/level`: the value written, \"verbose\", is used as info (not a level "
       "name)."},
      {"reverse proxy port beyond 16 bits",
       {{"edgerelay", {{"httpPort", "99999"}}}},
       "",
       "Key `/edgerelay/httpPort`: the value written, \"99999\", is used as 34463 (a TCP port is "
       "1 to 65535: the certificates are fetched from its low 16 bits)."},
      {"reverse proxy port as a number: the type fault alone",
       {{"edgerelay", {{"httpPort", 8080}}}},
       "Key `/edgerelay/httpPort" + typeString},
      {"reverse proxy port absent",
       {{"edgerelay", nullptr}},
       "",
       "Config key /edgerelay/httpPort not set, using default port value: 80"},
  };
  // The rows may be moved from, because the returned vector is a temporary that lives for this
  // loop and is not read again.
  for (SettingsCase& c : ClashingPorts()) cases.push_back(std::move(c));
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for a row, because merge_patch changes the object in place and a leftover would
    // spoil the next row.
    nlohmann::json config = GoodConfig();
    // A merge patch overlays objects member by member, removes a key given as null, and replaces
    // what was there with a value of another kind. So a null `bufferPool` takes the whole section
    // out and `/bufferPool/size` reads as absent, while the empty object of the `good` row changes
    // nothing.
    config.merge_patch(c.patch);
    ConfigFile file(config.dump());
    // With kCollect a fault does not stop the reading, so a row also shows that the spoiled value
    // brings no second fault in a later reader or check.
    const JsonConfig read(file.Path(), JsonConfig::OnFault::kCollect);
    ReadAndCheck(read);
    // The whole list is compared, so an extra fault fails the row as much as a missing one. A
    // boolean `/spanCapture/sync`, for example, must give its type fault alone and not the policy
    // fault as well.
    EXPECT_EQ(read.Faults(),
              c.fault.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.fault});
    EXPECT_EQ(read.Warnings(),
              c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
  std::filesystem::remove_all(dir);
}

// Reads first with optional keys left out, to pin the defaults, then with values at the edges of
// their ranges, to show that they arrive unchanged. Rows of the table above rely on some of these
// defaults, such as the admin port 14271.
TEST(Settings, DefaultsAndValues) {
  InitProcessObjects();
  ConfigFile defaults(GoodConfig().dump());
  // The JsonConfig is a temporary gone after this statement, so the settings must hold their own
  // values. Without kCollect, a fault here would end the test process.
  const Settings absent = ReadSettings(JsonConfig(defaults.Path()));
  EXPECT_EQ(absent.road.intake.bufferPoolSize, 8);
  EXPECT_EQ(absent.road.intake.logStatsInterval, std::chrono::seconds(60));
  // The same number as the API's TCP port and yet no clash, because UDP and TCP ports are
  // separate; a row above sets it explicitly and expects no fault.
  EXPECT_EQ(absent.road.intake.binaryPort, 6832);
  EXPECT_EQ(absent.road.intake.nice, -10);
  EXPECT_EQ(absent.Of<kAdminComponent>().listen.address, "127.0.0.1");
  EXPECT_EQ(absent.Of<kAdminComponent>().listen.port, 14271);
  EXPECT_TRUE(absent.Of<kAdminComponent>().perOperationMetrics);
  // The name stays as written in the settings, though the messages about port clashes speak of
  // 127.0.0.1.
  EXPECT_EQ(absent.Of<Otlp::kComponent>().listen.address, "localhost");
  EXPECT_EQ(absent.Of<Otlp::kComponent>().listen.port, 4318);
  EXPECT_EQ(absent.Of<Sampling::kComponent>().listen.address, "localhost");
  EXPECT_EQ(absent.Of<Sampling::kComponent>().listen.port, 5778);
  EXPECT_TRUE(absent.Of<Api::kComponent>().enabled);
  // GoodConfig writes this as the text "80"; reading turns it into a number.
  EXPECT_EQ(absent.Of<Api::kComponent>().reverseProxyPort, 80);
  EXPECT_EQ(absent.Of<Api::kComponent>().socketPath, "/run/morvex-pylo/api.sock");
  EXPECT_EQ(absent.Of<Api::kComponent>().group, "");
  EXPECT_FALSE(absent.Of<Forward::kComponent>().Enabled());

  nlohmann::json config = GoodConfig();
  // -20 and 65535 are ends of their ranges, and 0 is the lowest port accepted. With the OTLP door
  // at port 0 there is no listener of its own on 4318, so the forwarding endpoint is not a door of
  // this service.
  config.merge_patch(
      {{"udp", {{"binaryPort", 0}}},
       {"intake", {{"nice", -20}}},
       {"admin", {{"address", "::1"}, {"port", 65535}}},
       {"otlp", {{"port", 0}}},
       {"sampling", {{"port", 0}}},
       {"forward",
        {{"endpoint", "http://127.0.0.1:4318"}, {"insecure", true}, {"maxExportBatchSize", 100}}}});
  ConfigFile set(config.dump());
  const Settings read = ReadSettings(JsonConfig(set.Path()));
  // 0 is a value, not an absent key: it must come through as 0 and not fall back to 6832.
  EXPECT_EQ(read.road.intake.binaryPort, 0);
  EXPECT_EQ(read.road.intake.nice, -20);
  EXPECT_EQ(read.Of<kAdminComponent>().listen.address, "::1");
  EXPECT_EQ(read.Of<kAdminComponent>().listen.port, 65535);
  EXPECT_EQ(read.Of<Otlp::kComponent>().listen.port, 0);
  EXPECT_EQ(read.Of<Sampling::kComponent>().listen.port, 0);
  EXPECT_EQ(read.Of<Forward::kComponent>().maxExportBatchSize, 100u);

  // Forwarding on, its batch left at the default.
  config["forward"].erase("maxExportBatchSize");
  // The file behind `set` was written before the erase, so the changed configuration needs a file
  // of its own.
  ConfigFile forwarding(config.dump());
  // The endpoint is still set, so this is the default batch of an active forwarder.
  EXPECT_EQ(
      ReadSettings(JsonConfig(forwarding.Path())).Of<Forward::kComponent>().maxExportBatchSize,
      8192u);
}

}  // namespace
