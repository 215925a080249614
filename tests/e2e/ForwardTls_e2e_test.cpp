// The forwarder of the real service over TLS, with a CA made for the test by
// openssl, by each protocol: OTLP/gRPC to the gRPC library's server, and
// OTLP/HTTP protobuf to a Python server of the standard library's TLS.
// Spans arrive over TLS and mutual TLS; a backend that wants a client
// certificate the configuration lacks, and a backend the configured CA did
// not sign, are refused and named on /health and in the log, while the
// service stays healthy and keeps the spans in capture until the
// configuration is put right. And `--check-config` refuses the TLS files the
// start refuses, without showing what they hold.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "collector/otlp/trace.pb.h"
#include "tests/e2e/ForwardE2e.h"
#include "tests/e2e/Harness.h"
#include "tests/e2e/OtlpReceiver.h"
#include "tests/forward/Certificates.h"
#include "tests/support/AgentDatagram.h"
#include "tests/support/Shell.h"
#include "tests/support/WaitUntil.h"

extern char** environ;

namespace {

using ForwardE2e::Batch;
using ForwardE2e::Counter;
using ForwardE2e::ForwardPart;
using ForwardE2e::Health;
using ForwardE2e::Range;
using ForwardE2e::Scrape;
using nlohmann::json;
using PyloE2e::Harness;
using PyloE2e::OtlpReceiver;
using Testing::Shell;
using Testing::WaitUntil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kHttpsPort = 24318;
// A token no line of the service may ever show.
constexpr const char* kToken = "Bearer e2e-tls-s3cr3t-t0ken";

// The OTLP/HTTP backend over TLS (otlp_https_receiver.py), for the object's
// life: each request's spans, by id.
class HttpsReceiver {
 public:
  HttpsReceiver(const ForwardTesting::Certificates& certificates, const std::string& clientCa,
                const fs::path& dir)
      : dir_(dir) {
    fs::create_directories(dir_);
    std::vector<std::string> args = {"python3",
                                     PYLO_SOURCE_DIR "/tests/e2e/otlp_https_receiver.py",
                                     std::to_string(kHttpsPort),
                                     certificates.File("server.pem"),
                                     certificates.File("server.key"),
                                     dir_.string()};
    if (!clientCa.empty()) args.push_back(certificates.File(clientCa));
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::FILE* out = ::fdopen(fds[0], "r");
    char line[256] = {};
    const bool ready = rc == 0 && out != nullptr && std::fgets(line, sizeof line, out) != nullptr &&
                       std::string(line) == "READY\n";
    if (out != nullptr) std::fclose(out);
    if (!ready) throw std::runtime_error("the HTTPS receiver did not start");
  }
  ~HttpsReceiver() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  HttpsReceiver(const HttpsReceiver&) = delete;
  HttpsReceiver& operator=(const HttpsReceiver&) = delete;

  std::multiset<std::uint64_t> Ids() const {
    std::multiset<std::uint64_t> ids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_, ec)) {
      if (entry.path().extension() != ".pb") continue;
      pylo::otlp::v1::ExportTraceServiceRequest request;
      std::ifstream in(entry.path(), std::ios::binary);
      if (!request.ParseFromIstream(&in)) {
        ids.insert(0);  // not a request: no span has id 0
        continue;
      }
      for (const auto& resource : request.resource_spans()) {
        for (const auto& scope : resource.scope_spans()) {
          for (const auto& span : scope.spans()) ids.insert(OtlpReceiver::SpanId(span.span_id()));
        }
      }
    }
    return ids;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

// A backend of either protocol, with a server certificate the test's CA
// signed, requiring a client certificate that `clientCa` signed unless it is
// empty.
class Backend {
 public:
  Backend(const std::string& protocol, const ForwardTesting::Certificates& certificates,
          const std::string& clientCa, const fs::path& dir) {
    if (protocol == "grpc") {
      grpc::SslServerCredentialsOptions options(
          clientCa.empty() ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                           : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
      options.pem_root_certs = certificates.Read(clientCa.empty() ? "ca.pem" : clientCa);
      options.pem_key_cert_pairs.push_back(
          {certificates.Read("server.key"), certificates.Read("server.pem")});
      grpc_ = std::make_unique<OtlpReceiver>(0ms, PyloE2e::kOtlpReceiverPort,
                                             grpc::SslServerCredentials(options));
    } else {
      https_ = std::make_unique<HttpsReceiver>(certificates, clientCa, dir);
    }
  }
  std::multiset<std::uint64_t> Ids() const { return grpc_ ? grpc_->Ids() : https_->Ids(); }
  bool HasAll(const std::set<std::uint64_t>& expected) const {
    const auto ids = Ids();
    for (const auto id : expected) {
      if (!ids.contains(id)) return false;
    }
    return true;
  }

 private:
  std::unique_ptr<OtlpReceiver> grpc_;
  std::unique_ptr<HttpsReceiver> https_;
};

std::string Authority(const std::string& protocol) {
  return "127.0.0.1:" +
         std::to_string(protocol == "grpc" ? PyloE2e::kOtlpReceiverPort : kHttpsPort);
}

std::string Endpoint(const std::string& protocol) {
  return "https://" + Authority(protocol) + (protocol == "grpc" ? "" : "/v1/traces");
}

// The lines of a PEM file that hold its content (not its BEGIN/END lines).
std::vector<std::string> PemContent(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.find("-----") == std::string::npos) lines.push_back(line);
  }
  return lines;
}

class ForwardTls : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() { certificates_ = new ForwardTesting::Certificates("e2e"); }
  static void TearDownTestSuite() { delete certificates_; }
  void SetUp() override { ASSERT_TRUE(certificates_->made()) << certificates_->error(); }

  static std::string File(const std::string& name) { return certificates_->File(name); }

  // Forwarding by this row's protocol to its backend, verified against `ca`.
  static json Config(const Harness& pylo, const std::string& ca, bool clientCertificate) {
    json config = pylo.BaseConfig();
    config["forward"] = {{"endpoint", Endpoint(GetParam())},
                         {"protocol", GetParam()},
                         {"certificate", File(ca)},
                         {"timeoutSeconds", 5}};
    if (clientCertificate) {
      config["forward"]["clientCertificate"] = File("client.pem");
      config["forward"]["clientKey"] = File("client.key");
    }
    return config;
  }

  // Waits until /health names the forwarder down with a reason holding
  // `reason`, the service healthy all the same (once its other doors are
  // open: the forwarder may fail before they are); the reason, without the
  // time of the next try while a request waits for it.
  static std::string ExpectDownOnHealth(const std::string& reason) {
    std::pair<std::string, json> health;
    const auto down = [&] {
      health = Health();
      return health.first == "200" && health.second.is_object() &&
             health.second.contains("parts") &&
             health.second["parts"].value("forward", "").find(reason) != std::string::npos;
    };
    EXPECT_TRUE(WaitUntil(down, 30s, 50ms)) << health.second.dump();
    EXPECT_EQ(health.first, "200") << health.second.dump();
    EXPECT_EQ(health.second.value("failing", json::array()), json::array());
    return std::regex_replace(health.second["parts"].value("forward", ""),
                              std::regex("^waiting for a retry until [^ ]+: "), "");
  }

  // Waits until the span ids 1 to `count` have arrived, each once, and
  // /health shows the forwarder up.
  static void ExpectArrived(const Backend& backend, std::uint64_t count) {
    const auto all = Range(1, count);
    ASSERT_TRUE(WaitUntil([&] { return backend.HasAll(all); }, 60s)) << Scrape("pylo_forward_");
    EXPECT_EQ(backend.Ids().size(), all.size());
    // The backend has the spans a moment before its answer is read.
    EXPECT_TRUE(WaitUntil([] { return ForwardPart() == "ok"; }, 10s, 50ms)) << ForwardPart();
  }

  static inline ForwardTesting::Certificates* certificates_ = nullptr;
};

// Over TLS verified by the test's CA, then with the client certificate a
// backend that requires one asks for: every span sent through UDP arrives.
TEST_P(ForwardTls, SpansArriveOverTlsAndMutualTls) {
  for (const bool mutual : {false, true}) {
    SCOPED_TRACE(mutual ? "mutual TLS" : "TLS");
    Harness pylo;
    Backend backend(GetParam(), *certificates_, mutual ? "ca.pem" : "", pylo.Dir() / "received");
    pylo.Start(Config(pylo, "ca.pem", mutual));
    ASSERT_TRUE(pylo.WaitForLine(PyloE2e::kRunning));
    ASSERT_TRUE(Harness::SendUdp(AgentDatagram::EmitBatch(Batch(1, 20))));
    ExpectArrived(backend, 20);
    pylo.Signal(SIGTERM);
    EXPECT_EQ(pylo.WaitExit(), 0);
  }
}

// A backend that requires a client certificate, and a configuration
// without one, or with one its CA did not sign: the handshake is refused,
// and named as such.
TEST_P(ForwardTls, ARefusedClientCertificateIsNamed) {
  const struct {
    const char* name;
    const char* backendClientCa;
    bool clientCertificate;
    std::string named;
  } rows[] = {
      {"none given", "ca.pem", false, "(no client certificate is set): "},
      {"one of another CA", "other.pem", true,
       "(the client certificate `" + File("client.pem") + "`): "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Harness pylo;
    Backend backend(GetParam(), *certificates_, row.backendClientCa, pylo.Dir() / "received");
    pylo.Start(Config(pylo, "ca.pem", row.clientCertificate));
    ASSERT_TRUE(pylo.WaitForLine(PyloE2e::kRunning));
    ASSERT_TRUE(Harness::SendUdp(AgentDatagram::EmitBatch(Batch(1, 5))));
    // Under TLS 1.3 the backend refuses after the client's handshake, and
    // both close without an alert.
    const std::string reason = ExpectDownOnHealth(
        Authority(GetParam()) + " asked for a client certificate and closed the connection " +
        row.named);
    EXPECT_TRUE(pylo.WaitForLine("Cannot forward to " + Endpoint(GetParam()) + ": " + reason));
    EXPECT_TRUE(backend.Ids().empty());
    pylo.Signal(SIGTERM);
    EXPECT_EQ(pylo.WaitExit(), 0);
  }
}

// The CA that signed nothing: the backend is refused, named on /health
// with the TLS library's reason (the service healthy: the part is not
// vital) and in the log once, with no header value or key content
// anywhere. Once the configuration is put right and the service
// restarted, every span it took in meanwhile arrives: the capture held
// them.
TEST_P(ForwardTls, AWrongCaIsRefusedAndNamedThenNothingIsLost) {
  Harness pylo;
  Backend backend(GetParam(), *certificates_, "ca.pem", pylo.Dir() / "received");
  const fs::path headers = pylo.Dir() / "forward-headers";
  std::ofstream(headers) << "authorization: " << kToken << "\n";
  fs::permissions(headers, fs::perms::owner_read | fs::perms::owner_write);
  json config = Config(pylo, "other.pem", true);
  config["forward"]["headersFile"] = headers.string();
  pylo.Start(config);
  ASSERT_TRUE(pylo.WaitForLine(PyloE2e::kRunning));

  // Seen at the start, before any span: the part down with the reason
  // alone (no request waits), and the line.
  const std::string fault = "certificate verify failed for " + Authority(GetParam()) +
                            " against the CA file `" + File("other.pem") + "`: ";
  const std::string reason = ExpectDownOnHealth(fault);
  EXPECT_EQ(reason.find(fault), 0u) << reason;
  EXPECT_TRUE(std::regex_search(reason, std::regex(": SSL certificate problem: .+"))) << reason;
  EXPECT_TRUE(pylo.WaitForLine("Cannot forward to " + Endpoint(GetParam()) + ": " + fault));
  ASSERT_TRUE(Harness::SendUdp(AgentDatagram::EmitBatch(Batch(1, 10))));
  ASSERT_TRUE(Harness::SendUdp(AgentDatagram::EmitBatch(Batch(11, 10))));
  // Then the requests wait for their retries, for the same reason.
  EXPECT_EQ(ExpectDownOnHealth("waiting for a retry until "), reason);
  ASSERT_TRUE(
      WaitUntil([] { return Counter("pylo_forward_requests_total{result=\"failed\"}") >= 3; }, 30s))
      << Scrape("pylo_forward_");
  ASSERT_TRUE(pylo.WaitForLine("Cannot forward to " + Endpoint(GetParam()) + ": " + fault));
  EXPECT_EQ(pylo.CountLines(fault), 1u);
  EXPECT_TRUE(backend.Ids().empty());

  const std::string health = Health().second.dump();
  std::vector<std::string> secrets = {kToken, "PRIVATE KEY"};
  for (const char* name : {"client.key", "client.pem", "other.pem"}) {
    for (std::string& line : PemContent(certificates_->Read(name))) secrets.push_back(line);
  }
  pylo.Signal(SIGTERM);
  ASSERT_EQ(pylo.WaitExit(), 0);
  for (const std::string& secret : secrets) {
    EXPECT_EQ(health.find(secret), std::string::npos) << secret;
    for (const std::string& line : pylo.Lines()) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }

  // Put right, on the same capture folder.
  config["forward"]["certificate"] = File("ca.pem");
  Harness again;
  again.Start(config);
  ASSERT_TRUE(again.WaitForLine(PyloE2e::kRunning));
  ExpectArrived(backend, 20);
  again.Signal(SIGTERM);
  EXPECT_EQ(again.WaitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Protocols, ForwardTls, ::testing::Values("grpc", "http/protobuf"),
                         [](const auto& info) {
                           return info.param == "grpc" ? std::string("Grpc")
                                                       : std::string("HttpProtobuf");
                         });

// The TLS files `--check-config` refuses, as the start refuses them, in the
// same words, naming the files and never showing what they hold.
TEST(ForwardTlsCheck, CheckConfigRefusesTheTlsFilesTheStartRefuses) {
  const ForwardTesting::Certificates certificates("check");
  ASSERT_TRUE(certificates.made()) << certificates.error();
  const auto file = [&](const std::string& name) { return certificates.File(name); };
  Harness pylo;
  const struct {
    const char* name;
    json forward;
    std::string fault;
  } rows[] = {
      {"a missing CA file",
       {{"certificate", file("absent.pem")}},
       "Forwarding: the CA file: cannot open `" + file("absent.pem") + "`."},
      {"a key as the CA file",
       {{"certificate", file("ca.key")}},
       "Forwarding: the CA file `" + file("ca.key") + "` holds no PEM certificate."},
      {"a client certificate without its key",
       {{"clientCertificate", file("client.pem")}},
       "Forwarding: `" + file("client.pem") +
           "` holds no PEM private key (or one with a passphrase)."},
      {"a client key that does not match",
       {{"clientCertificate", file("client.pem")}, {"clientKey", file("server.key")}},
       "Forwarding: the client key `" + file("server.key") +
           "` does not match the client certificate `" + file("client.pem") + "`."},
      {"a client key without a certificate",
       {{"clientKey", file("client.key")}},
       "Forwarding: a client key without a client certificate."},
  };
  std::vector<std::string> secrets = {"PRIVATE KEY"};
  for (const char* name : {"ca.key", "client.key", "server.key", "client.pem"}) {
    for (std::string& line : PemContent(certificates.Read(name))) secrets.push_back(line);
  }
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    json config = pylo.BaseConfig();
    config["forward"] = rows[i].forward;
    config["forward"]["endpoint"] = "https://127.0.0.1:4317";
    const std::string path = (pylo.Dir() / ("case-" + std::to_string(i) + ".json")).string();
    std::ofstream(path) << config.dump();
    const Harness::Ended check = Harness::RunToEnd({"--check-config", "--config", path});
    EXPECT_EQ(check.status, 1) << check.err;
    EXPECT_NE(check.err.find("pylo: " + rows[i].fault + "\n"), std::string::npos) << check.err;
    const Harness::Ended start = Harness::RunToEnd({"--config", path});
    EXPECT_EQ(start.status, 1) << start.err;
    EXPECT_NE(start.err.find(rows[i].fault), std::string::npos) << start.err;
    const std::string said = check.out + check.err + start.out + start.err;
    for (const std::string& secret : secrets) {
      EXPECT_EQ(said.find(secret), std::string::npos) << secret;
    }
  }
}

}  // namespace
