// The forwarder's secrets and its loop, through the real service. A token
// the backend echoes in any form (whole, without its scheme, in lower or
// upper case, across the reasons' cut, in a partial success, in an HTTP
// body) never reaches the log, /health, /metrics or `--check-config`, by
// each protocol. `--check-config` and the start refuse a headers file as
// ssh refuses a key, name a faulty line by its number only, and
// `--check-config` as root finds a file the service's user cannot read. An
// endpoint that is the service's own door is refused from the
// configuration, or once connected when a name leads there: nothing is sent.

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/ForwardE2e.h"
#include "tests/e2e/Harness.h"
#include "tests/e2e/OtlpReceiver.h"
#include "tests/forward/Backends.h"
#include "tests/forward/Certificates.h"
#include "tests/support/AgentDatagram.h"
#include "tests/support/Shell.h"
#include "tests/support/WaitUntil.h"

namespace {

using ForwardE2e::Batch;
using ForwardE2e::ForwardingConfig;
using ForwardE2e::Scrape;
using nlohmann::json;
using PyloE2e::Harness;
using PyloE2e::OtlpReceiver;
using Testing::Shell;
using Testing::WaitUntil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The token of the headers file, which no line of the service may show. No
// six bytes of it are the harness's own ("pylo-e2e-" and a temporary
// folder's six random letters), which a line may name.
constexpr std::string_view kToken = "Qz7S3cr3tT0kenW7f3a9c";

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Whether text holds any 6 bytes of the token, in any case.
bool HoldsAPiece(const std::string& text) {
  const std::string lower = Lower(text);
  const std::string token = Lower(std::string(kToken));
  for (std::size_t at = 0; at + 6 <= token.size(); ++at) {
    if (lower.find(token.substr(at, 6)) != std::string::npos) return true;
  }
  return false;
}

// A headers file of `lines`, with its mode.
std::string HeadersFile(const Harness& pylo, const std::string& name, const std::string& lines,
                        fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  const fs::path path = pylo.Dir() / name;
  std::ofstream(path) << lines;
  fs::permissions(path, mode);
  return path.string();
}

// /health's body; empty while it cannot be read.
std::string HealthBody() { return Shell("curl -s http://127.0.0.1:14271/health 2>/dev/null"); }

// The sum of a counter family's samples on /metrics.
std::uint64_t Total(const std::string& family) {
  std::uint64_t total = 0;
  std::istringstream lines(Scrape(family + "{"));
  for (std::string line; std::getline(lines, line);) {
    total += std::stoull(line.substr(line.rfind(' ') + 1));
  }
  return total;
}

// Each answer of the backend echoes the token its own way, one request of
// 10 spans each: first a retryable refusal (/health and the log), then
// refusals and a partial success (the log, at most 5 lines a minute).
class ForwardSecrets : public ::testing::TestWithParam<std::string> {};

TEST_P(ForwardSecrets, AnEchoedTokenNeverShows) {
  const bool grpc = GetParam() == "grpc";
  const std::string token(kToken);
  const std::string bearer = "Bearer " + token;
  Harness pylo;
  json config = ForwardingConfig(pylo);
  config["forward"]["maxExportBatchSize"] = 10;
  config["forward"]["headersFile"] =
      HeadersFile(pylo, "forward-headers", "authorization: " + bearer + "\n");
  OtlpReceiver receiver;
  ForwardTesting::HttpBackend backend({});
  if (grpc) {
    using Answer = OtlpReceiver::Answer;
    receiver.AnswerNext(1, Answer::Status(grpc::StatusCode::UNAVAILABLE, "busy for " + bearer));
    receiver.AnswerNext(1, Answer::Status(grpc::StatusCode::INTERNAL, "unknown " + token));
    receiver.AnswerNext(1, Answer::Status(grpc::StatusCode::INTERNAL, Lower(token) + " expired"));
    receiver.AnswerNext(1, Answer::Status(grpc::StatusCode::INTERNAL, Upper(bearer)));
    // Across the reasons' cut at 256 bytes.
    receiver.AnswerNext(
        1, Answer::Status(grpc::StatusCode::INTERNAL, std::string(240, '.') + " " + token));
    receiver.AnswerNext(1, Answer::Partial(1, "refused for " + token));
  } else {
    config["forward"]["endpoint"] = backend.endpoint("/v1/traces");
    config["forward"]["protocol"] = "http/protobuf";
    const std::string text = "content-type: text/plain\r\n";
    backend.AnswerNext(1, {503, text, "busy for " + bearer, false});
    backend.AnswerNext(1, {500, text, "unknown " + token, false});
    backend.AnswerNext(1, {404, "content-type: application/json\r\n",
                           "{\"error\":\"" + Lower(token) + "\"}", false});
    backend.AnswerNext(1, {500, text, Upper(bearer), false});
    // Across a body's cut at 120 bytes.
    backend.AnswerNext(1, {500, text, std::string(110, '.') + " " + token, false});
    backend.AnswerNext(1,
                       {200, "", ForwardTesting::PartialSuccess(1, "refused for " + token), false});
  }
  const auto calls = [&] {
    return grpc ? receiver.Calls() : static_cast<int>(backend.requests().size());
  };
  pylo.Start(config);
  ASSERT_TRUE(pylo.WaitForLine(PyloE2e::kRunning));
  for (std::uint64_t b = 0; b < 7; ++b) {
    ASSERT_TRUE(Harness::SendUdp(AgentDatagram::EmitBatch(Batch(1 + b * 10, 10))));
  }
  // /health while the first answer's reason stands, and after.
  std::vector<std::string> healths;
  const auto shown = [&] {
    healths.push_back(HealthBody());
    return healths.back().find("(authorization)") != std::string::npos;
  };
  EXPECT_TRUE(WaitUntil(shown, 30s, 20ms)) << healths.back();
  ASSERT_TRUE(WaitUntil([&] { return calls() >= 8; }, 60s)) << calls();
  healths.push_back(HealthBody());
  const std::string metrics = Shell("curl -s http://127.0.0.1:14271/metrics");
  EXPECT_NE(metrics.find("pylo_forward_spans_total{result=\"rejected\"} 41"), std::string::npos)
      << Scrape("pylo_forward_spans_total");
  const fs::path path = pylo.Dir() / "check.json";
  std::ofstream(path) << config.dump();
  const Harness::Ended check = Harness::RunToEnd({"--check-config", "--config", path.string()});
  pylo.Signal(SIGTERM);
  ASSERT_EQ(pylo.WaitExit(), 0);

  // Every reason was made and shown, named by the header, never by its value.
  EXPECT_EQ(pylo.CountLines("Cannot forward to"), 1u);
  EXPECT_EQ(pylo.CountLines("(auth"), 6u);
  for (const std::string& line : pylo.Lines()) EXPECT_FALSE(HoldsAPiece(line)) << line;
  for (const std::string& health : healths) EXPECT_FALSE(HoldsAPiece(health)) << health;
  EXPECT_FALSE(HoldsAPiece(metrics));
  EXPECT_FALSE(HoldsAPiece(check.out + check.err)) << check.err;
}

INSTANTIATE_TEST_SUITE_P(Protocols, ForwardSecrets, ::testing::Values("grpc", "http/protobuf"),
                         [](const auto& info) {
                           return info.param == "grpc" ? std::string("Grpc")
                                                       : std::string("HttpProtobuf");
                         });

// Makes the package's user `pylo` (and its groups) in this mount namespace
// when the host has none; its uid.
uid_t ServiceUser(Harness& pylo) {
  if (const passwd* found = ::getpwnam("pylo")) return found->pw_uid;
  uid_t uid = 64990;
  while (::getpwuid(uid) != nullptr) ++uid;
  const auto extend = [&](const char* file, const std::string& lines) {
    const fs::path copy = pylo.Dir() / fs::path(file).filename();
    fs::copy_file(file, copy);
    std::ofstream(copy, std::ios::app) << lines;
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    pylo.MountOver(copy, file);
  };
  const std::string id = std::to_string(uid);
  extend("/etc/passwd",
         "pylo:x:" + id + ":" + id + ":Pylo Service:/nonexistent:/usr/sbin/nologin\n");
  extend("/etc/group", "pylo:x:" + id + ":\npylo-admin:x:" + std::to_string(uid + 1) + ":\n");
  return uid;
}

// What `--check-config` says of headers files and the files the service's
// user cannot read, and the start alike, never showing a value.
TEST(ForwardSecretsCheck, HeadersFilesAndFilesTheServiceCannotRead) {
  const ForwardTesting::Certificates certificates("secrets");
  ASSERT_TRUE(certificates.made()) << certificates.error();
  Harness pylo;
  const std::string bearer = "Bearer " + std::string(kToken);
  // `--check-config`, and the start unless only the check is asked for.
  const auto run = [&](const json& forward, const std::string& name, bool start) {
    json config = pylo.BaseConfig();
    config["forward"] = forward;
    config["forward"]["endpoint"] = "https://gateway.example:4317";
    const fs::path path = pylo.Dir() / (name + ".json");
    std::ofstream(path) << config.dump();
    return std::pair{Harness::RunToEnd({"--check-config", "--config", path.string()}),
                     start ? Harness::RunToEnd({"--config", path.string()}) : Harness::Ended{}};
  };
  const struct {
    const char* name;
    std::string lines;
    fs::perms mode;
    std::string fault;
  } rows[] = {
      {"the token where the name belongs", "# pasted\n" + bearer + ":x\n",
       fs::perms::owner_read | fs::perms::owner_write,
       "line 2: the header's name is not an HTTP token."},
      {"open to the group", "authorization: " + bearer + "\n",
       fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
       "is open to group or others (mode 0640): a file of secrets must be its owner's alone "
       "(chmod 0600)."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string headers = HeadersFile(pylo, "headers", row.lines, row.mode);
    const auto [check, start] = run({{"headersFile", headers}}, "headers", true);
    EXPECT_EQ(check.status, 1) << check.err;
    EXPECT_NE(check.err.find("pylo: Key `/forward/headersFile`: "), std::string::npos) << check.err;
    EXPECT_NE(check.err.find(row.fault + "\n"), std::string::npos) << check.err;
    EXPECT_EQ(start.status, 1) << start.err;
    EXPECT_NE(start.err.find(row.fault), std::string::npos) << start.err;
    EXPECT_FALSE(HoldsAPiece(check.out + check.err + start.out + start.err));
  }

  // As root, the files as the package's user reads them: root's own first.
  const uid_t user = ServiceUser(pylo);
  const std::string headers = HeadersFile(pylo, "headers", "authorization: " + bearer + "\n");
  const fs::path ca = pylo.Dir() / "ca.pem";
  fs::copy_file(certificates.File("ca.pem"), ca);
  fs::permissions(ca, fs::perms::owner_read | fs::perms::owner_write);
  const json forward = {{"headersFile", headers}, {"certificate", ca.string()}};
  const auto [unread, unused] = run(forward, "root", false);
  for (const auto& [key, path] :
       {std::pair{"certificate", ca.string()}, std::pair{"headersFile", headers}}) {
    EXPECT_NE(unread.err.find("pylo: Key `/forward/" + std::string(key) +
                              "`: the service's user `pylo` cannot read `" + path +
                              "`: Permission denied.\n"),
              std::string::npos)
        << unread.err;
  }
  EXPECT_EQ(unread.status, 1);
  ASSERT_EQ(::chown(headers.c_str(), user, user), 0);
  ASSERT_EQ(::chown(ca.c_str(), user, user), 0);
  const auto [read, unusedToo] = run(forward, "pylo", false);
  EXPECT_EQ(read.err.find("cannot read"), std::string::npos) << read.err;
  EXPECT_FALSE(HoldsAPiece(unread.err + read.err + read.out));
}

// The service's own doors, from the configuration and once connected.
TEST(ForwardLoop, AnEndpointThatIsTheServicesOwnDoorIsRefused) {
  Harness pylo;
  json config = ForwardingConfig(pylo);
  config["forward"]["endpoint"] = "http://127.0.0.1:4317";
  const fs::path path = pylo.Dir() / "loop.json";
  std::ofstream(path) << config.dump();
  const std::string fault =
      "Key `/forward/endpoint`: the endpoint `http://127.0.0.1:4317` is this service's own door "
      "`/otlpGrpc/port` (4317 on 127.0.0.1): every span sent there would come back to be sent "
      "again.";
  const Harness::Ended check = Harness::RunToEnd({"--check-config", "--config", path.string()});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.err.find("pylo: " + fault + "\n"), std::string::npos) << check.err;
  const Harness::Ended start = Harness::RunToEnd({"--config", path.string()});
  EXPECT_EQ(start.status, 1);
  EXPECT_NE(start.err.find(fault), std::string::npos) << start.err;

  // A name that leads to the door, on loopback or on another local address
  // it listens on: found once connected, nothing sent, the spans kept.
  const struct {
    const char* protocol;
    std::string endpoint;
    std::string door;
    std::string calls;  // the door's family of calls
  } rows[] = {
      {"grpc", "http://self-grpc:4317", "`/otlpGrpc/port` (4317 on 127.0.0.1)",
       "pylo_otlp_grpc_calls_total"},
      {"http/protobuf", "http://self-http:4318/v1/traces", "`/otlp/port` (4318 on 0.0.0.0)",
       "pylo_otlp_requests_total"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.protocol);
    Harness own;
    const fs::path hosts = own.Dir() / "hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 self-grpc\n"
                            "127.0.0.3 self-http\n";
    own.MountOver(hosts, "/etc/hosts");
    json looping = ForwardingConfig(own);
    looping["otlp"] = {{"address", "0.0.0.0"}};
    looping["forward"]["endpoint"] = row.endpoint;
    looping["forward"]["protocol"] = row.protocol;
    own.Start(looping);
    ASSERT_TRUE(own.WaitForLine(PyloE2e::kRunning));
    ASSERT_TRUE(Harness::SendUdp(AgentDatagram::EmitBatch(Batch(1, 10))));
    const std::string reason = ", this service's own door " + row.door +
                               ": every span sent there would come back to be sent again "
                               "(nothing was sent)";
    EXPECT_TRUE(own.WaitForLine(reason, 30s));
    EXPECT_NE(HealthBody().find(reason), std::string::npos) << HealthBody();
    EXPECT_EQ(Total(row.calls), 0u) << Scrape(row.calls);
    EXPECT_EQ(Total("pylo_forward_spans_total"), 0u) << Scrape("pylo_forward_spans_total");
    own.Signal(SIGTERM);
    EXPECT_EQ(own.WaitExit(), 0);
  }
}

}  // namespace
