// /health as an operator reads it: every door by name, a door that did not
// come up named in "failing" with a line at warning or error saying why, and
// a default start without an identity provider that writes no error line.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/Harness.h"
#include "tests/support/Shell.h"
#include "tests/support/WaitUntil.h"

namespace {

using PyloE2e::ReadText;

constexpr std::uint16_t kAdminPort = 14271;

// A listening TCP socket of this process on 127.0.0.1:port (or [::1]:port),
// as another process holding the port would have; -1 when it cannot be made.
int HoldPort(std::uint16_t port, bool v6 = false) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 address6{};
  address6.sin6_family = AF_INET6;
  address6.sin6_port = htons(port);
  address6.sin6_addr = in6addr_loopback;
  const int bound = v6 ? ::bind(fd, reinterpret_cast<sockaddr*>(&address6), sizeof address6)
                       : ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (fd < 0 || bound != 0 || ::listen(fd, 1) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Lines at error level or worse among those pylo wrote.
std::vector<std::string> ErrorLines(const std::vector<std::string>& lines) {
  static const std::regex kError(" (error|critical|alert|emergency) pylo\\[");
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (std::regex_search(line, kError)) found.push_back(line);
  }
  return found;
}

// /health's status code and document, once the API had its chance to open
// its doors (no part is "starting" any more).
std::pair<std::string, nlohmann::json> ReadHealth(const PyloE2e::Harness& pylo) {
  const auto file = pylo.Dir() / "health.json";
  std::string code;
  nlohmann::json document;
  Testing::WaitUntil([&] {
    code = Testing::Shell("curl -s -m 10 -o " + file.string() +
                          " -w '%{http_code}' http://127.0.0.1:" + std::to_string(kAdminPort) +
                          "/health");
    document = nlohmann::json::parse(ReadText(file), nullptr, false);
    if (document.is_discarded() || !document.contains("parts")) return false;
    for (const auto& [name, state] : document["parts"].items()) {
      if (state == "starting") return false;
    }
    return true;
  });
  return {code, document};
}

class HealthE2e : public ::testing::Test {
 protected:
  std::string Scrape() {
    return Testing::Shell("curl -s -m 10 http://127.0.0.1:" + std::to_string(kAdminPort) +
                          "/metrics");
  }

  PyloE2e::Harness pylo_;
};

// Each configured door kept from coming up in its own way: /health is 503,
// names that door alone in "failing" with the reason, and a line at warning
// or error says why.
TEST_F(HealthE2e, ADoorThatDidNotComeUpFailsHealthByName) {
  struct Case {
    const char* what;
    std::uint16_t heldPort;  // a port another process holds before the start (0: none)
    bool liveSocket;         // another process listens at the local socket's path
    std::string door;
    std::string reason;             // in the part's value and in the line
    bool adminOnLocalhost = false;  // the admin port on both loopbacks, [::1] held
  } cases[] = {
      {"OTLP's port taken", 4318, false, "otlp", "127.0.0.1:4318: Address already in use"},
      {"the API's IPv4 port taken", 6832, false, "api 0.0.0.0:6832", "Address already in use"},
      {"another process on the local socket's path", 0, true, "local socket",
       "another process answers on the socket"},
      // It answers on 127.0.0.1 and says it listens in part, as OTLP does.
      {"the admin port taken on one loopback of two", kAdminPort, false, "admin",
       "[::1]:14271: Address already in use", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PyloE2e::Harness pylo;
    const int held = c.heldPort ? HoldPort(c.heldPort, c.adminOnLocalhost) : -1;
    ASSERT_TRUE(c.heldPort == 0 || held >= 0);
    auto config = pylo.BaseConfig();
    if (c.adminOnLocalhost) config["admin"]["address"] = "localhost";
    // What the start cannot find wrong beforehand: a path that is free then
    // ends the start instead (CommandLine_e2e_test.cpp).
    int listener = -1;
    if (c.liveSocket) {
      const std::string path = (pylo.Dir() / "api.sock").string();
      listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
      ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
      ASSERT_EQ(::listen(listener, 4), 0);
      config["localApi"]["socketPath"] = path;
    }
    pylo.Start(config);
    ASSERT_TRUE(pylo.WaitForLine(PyloE2e::kRunning));
    const auto [code, health] = ReadHealth(pylo);
    if (held >= 0) ::close(held);
    if (listener >= 0) ::close(listener);
    EXPECT_EQ(code, "503") << health.dump();
    EXPECT_EQ(health["status"], "failing");
    EXPECT_EQ(health["failing"], nlohmann::json::array({c.door})) << health.dump();
    const std::string part = health["parts"].value(c.door, "");
    EXPECT_NE(part.find(c.reason), std::string::npos) << part;
    if (c.door == "local socket") {
      EXPECT_NE(part.find("api.sock"), std::string::npos) << part;
    }
    if (c.door != "admin") {
      EXPECT_EQ(health["parts"]["admin"], "ok");
    }
    EXPECT_TRUE(pylo.WaitForLineMatching(
        std::regex(" (warning|error) pylo\\[.*(" +
                   std::regex_replace(c.reason, std::regex("[.\\[\\]]"), "\\$&") + ")")))
        << c.what;
    pylo.Signal(SIGTERM);
    EXPECT_EQ(pylo.WaitExit(), 0);
  }
}

// The default configuration on a host without an identity provider (nothing
// on localhost:80): no error line, one warning about token calls, /health
// 200 with the provider's state shown but not failing it, the provider's
// families on /metrics, and every door named.
TEST_F(HealthE2e, DefaultStartWithoutIdentityProviderIsHealthyAndQuiet) {
  pylo_.Start(pylo_.BaseConfig());
  ASSERT_TRUE(pylo_.WaitForLine(PyloE2e::kRunning));
  ASSERT_TRUE(pylo_.WaitForLine("Listening on: [::]:6832"));
  const auto [code, health] = ReadHealth(pylo_);
  EXPECT_EQ(code, "200") << health.dump();
  EXPECT_EQ(health["status"], "ok");
  EXPECT_EQ(health["failing"], nlohmann::json::array());
  const auto& parts = health["parts"];
  for (const char* door : {"udp", "udp 127.0.0.1:6831", "udp [::1]:6831", "udp 127.0.0.1:6832",
                           "udp [::1]:6832", "api", "api 0.0.0.0:6832", "api [::]:6832",
                           "local socket", "otlp", "admin", "capture", "statistics"}) {
    EXPECT_EQ(parts.value(door, ""), "ok") << door << " in " << parts.dump();
  }
  const std::string provider = parts.value("identity provider", "");
  EXPECT_NE(provider.find("no certificates from localhost:80"), std::string::npos) << provider;

  const std::string metrics = Scrape();
  EXPECT_NE(metrics.find("# TYPE pylo_identity_provider_up gauge\npylo_identity_provider_up 0\n"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("# TYPE pylo_identity_provider_failed_fetches_total counter\n"
                         "pylo_identity_provider_failed_fetches_total "),
            std::string::npos);

  // The first quiet retry comes 5 seconds after the start's fetch: it too
  // writes nothing at error.
  EXPECT_TRUE(Testing::WaitUntil(
      [&] {
        return Scrape().find("pylo_identity_provider_failed_fetches_total 2\n") !=
               std::string::npos;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(250)));
  pylo_.Signal(SIGTERM);
  ASSERT_EQ(pylo_.WaitExit(), 0);
  const auto lines = pylo_.Lines();
  EXPECT_EQ(ErrorLines(lines), std::vector<std::string>{});
  EXPECT_EQ(pylo_.CountLines("calls with tokens are refused until it answers"), 1u);
  EXPECT_EQ(pylo_.CountLines(" warning pylo["), 1u + pylo_.CountLines("Error loading "))
      << "one warning besides those of the metadata files the test leaves out";
}

// Doors switched off by the configuration are "disabled", and the sockets
// of a loopback address the host does not have (IPv6 switched off, while
// /etc/hosts still names ::1) are "absent": neither fails /health.
TEST_F(HealthE2e, DisabledAndAbsentDoorsDoNotFail) {
  ASSERT_EQ(Testing::Shell("sysctl -q -w net.ipv6.conf.lo.disable_ipv6=1; echo $?"), "0\n");
  auto config = pylo_.BaseConfig();
  config["otlp"]["port"] = 0;
  config["localApi"]["socketPath"] = "";
  pylo_.Start(config);
  ASSERT_TRUE(pylo_.WaitForLine(PyloE2e::kRunning));
  const auto [code, health] = ReadHealth(pylo_);
  EXPECT_EQ(code, "200") << health.dump();
  EXPECT_EQ(health["parts"]["otlp"], "disabled");
  EXPECT_EQ(health["parts"]["local socket"], "disabled");
  EXPECT_EQ(health["parts"]["udp 127.0.0.1:6831"], "ok");
  for (const char* door : {"udp [::1]:6831", "udp [::1]:6832"}) {
    EXPECT_TRUE(
        health["parts"].value(door, "").starts_with("absent: Cannot bind socket to: [::1]:"))
        << door << " in " << health.dump();
  }
}

// A host without /etc/hosts: the start ends saying that "localhost" names
// no address, not only that there are no receivers. With the HTTP doors on
// "localhost" by default, the first to say so is the configuration's reader
// (OTLP's address); with those doors on addresses, the UDP door does.
TEST_F(HealthE2e, StartWithoutHostsFileSaysLocalhostDoesNotResolve) {
  std::ofstream(pylo_.Dir() / "empty-hosts").flush();
  pylo_.MountOver(pylo_.Dir() / "empty-hosts", "/etc/hosts");
  pylo_.Start(pylo_.BaseConfig());
  EXPECT_EQ(pylo_.WaitExit(), 1);
  EXPECT_TRUE(pylo_.WaitForLineMatching(
      std::regex(" error pylo\\[.*Key `/otlp/address` .* not `localhost` .*"
                 "/etc/hosts should name 127\\.0\\.0\\.1 and ::1 localhost"),
      std::chrono::seconds(1)));
  auto config = pylo_.BaseConfig();
  config["otlp"]["address"] = "127.0.0.1";
  config["sampling"]["address"] = "127.0.0.1";
  config["jaegerHttp"]["address"] = "127.0.0.1";
  config["zipkin"]["address"] = "127.0.0.1";
  const auto path = pylo_.Dir() / "addresses.json";
  std::ofstream(path) << config.dump();
  const auto ended = PyloE2e::Harness::RunToEnd({"--config", path.string()});
  EXPECT_EQ(ended.status, 1);
  EXPECT_NE(ended.err.find("Cannot receive datagrams: No receivers"), std::string::npos)
      << ended.err;
  EXPECT_TRUE(std::regex_search(
      ended.err, std::regex(" error pylo\\[.*The host name \"localhost\" resolves to no address .*"
                            "/etc/hosts should name 127\\.0\\.0\\.1 and ::1 localhost")))
      << ended.err;
}

// A connection to a TCP door on 127.0.0.1, or to the local socket; -1 when
// the kernel refuses it.
int Open(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}
int OpenLocal(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

// Whether a door answers an HTTP request on a new connection (whatever the
// answer says), within 10 s.
bool Serves(int fd) {
  if (fd < 0) return false;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string answer;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char buffer[256];
    for (ssize_t n; answer.size() < 12 && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer.rfind("HTTP/1.1 ", 0) == 0;
}

void SetDescriptorLimit(rlim_t soft) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = soft;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

constexpr std::uint16_t kDoorPorts[] = {6832, 4318, 5778, 14268, kAdminPort};

// Every door at its cap (and past it) at once: the API's 256 on TCP, its 32
// on the local socket, OTLP's, Jaeger Thrift/HTTP's and Zipkin's 64 each,
// sampling's and admin's 16 each; the
// connections, -1 for those the kernel refused.
std::vector<int> HoldEveryDoor(const std::filesystem::path& socket, std::size_t apiCap,
                               std::size_t extra) {
  std::vector<int> held;
  const std::pair<std::uint16_t, std::size_t> caps[] = {
      {6832, apiCap}, {4318, 64}, {5778, 16}, {14268, 64}, {9411, 64}, {kAdminPort, 16}};
  for (const auto& [port, cap] : caps) {
    for (std::size_t i = 0; i < cap + extra; ++i) held.push_back(Open(port));
  }
  for (std::size_t i = 0; i < 32 + extra; ++i) held.push_back(OpenLocal(socket));
  return held;
}

void Release(std::vector<int>& held) {
  for (const int fd : held) {
    if (fd >= 0) ::close(fd);
  }
  held.clear();
}

// The gRPC door is not on the house's server: it is left out here.
nlohmann::json WithoutGrpc(nlohmann::json config) {
  config["otlpGrpc"]["port"] = 0;
  return config;
}

// Every door held at its connection cap at once, under systemd's default
// descriptor limit: the caps and the reserve fit below it (the start says
// so), so /health answers and the capture still compresses.
TEST_F(HealthE2e, DoorsHeldAtTheirCapsLeaveTheDescriptorsTheServiceNeeds) {
  SetDescriptorLimit(1024);
  pylo_.Start(WithoutGrpc(pylo_.BaseConfig()));
  ASSERT_TRUE(pylo_.WaitForLine(PyloE2e::kRunning));
  EXPECT_TRUE(pylo_.WaitForLine(
      "Descriptors: the doors' connection caps (API (TCP) 256, local socket 32, OTLP/HTTP 64, "
      "sampling 16, Jaeger Thrift/HTTP 64, Zipkin v2 64, admin 16, and a reserve of 128: 640) fit "
      "below the limit of 1024."));
  // The reserve covers what the service holds of its own, with room to spare
  // for the files that come and go.
  EXPECT_EQ(ReadHealth(pylo_).first, "200");
  const auto own = std::distance(
      std::filesystem::directory_iterator("/proc/" + std::to_string(pylo_.Pid()) + "/fd"),
      std::filesystem::directory_iterator());
  std::printf("descriptors of an idle service: %td\n", own);
  EXPECT_LT(own, 128 / 2);
  std::vector<int> held = HoldEveryDoor(pylo_.RunDir() / "api.sock", 256, 4);
  EXPECT_EQ(ReadHealth(pylo_).first, "200");
  // A capture file's worth of datagrams: the full file is compressed.
  const std::string datagram(60000, 'd');
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(PyloE2e::Harness::SendUdp(datagram));
  EXPECT_TRUE(Testing::WaitUntil(
      [&] { return std::filesystem::exists(pylo_.CaptureDir() / "spans-1.scap.gz"); }));
  EXPECT_EQ(pylo_.CountLines("Accept Error"), 0u);
  Release(held);
  pylo_.Signal(SIGTERM);
  EXPECT_EQ(pylo_.WaitExit(), 0);
}

// Under a descriptor limit below the caps (the start warns, naming the
// figures) accepting runs out of descriptors: the accept error's line is
// rate-limited, and once the peers go every door serves again and /health
// says each is up. The run-out falls between two of the certificate
// fetch's retries (5 and 10 s apart), whose own loop needs descriptors too.
TEST_F(HealthE2e, DoorsComeBackWhenDescriptorsRanOut) {
  SetDescriptorLimit(200);  // the API's cap is 72 there, the others hold theirs
  auto config = WithoutGrpc(pylo_.BaseConfig());
  // Its figures are the other doors'; the Zipkin door at its cap is held
  // in the test above.
  config["zipkin"]["port"] = 0;
  config["fileLog"]["level"] = "debug";
  pylo_.Start(config);
  SetDescriptorLimit(1024);
  ASSERT_TRUE(pylo_.WaitForLine(PyloE2e::kRunning));
  EXPECT_TRUE(pylo_.WaitForLine("Raise LimitNOFILE to 392 or more."));
  ASSERT_TRUE(pylo_.WaitForLineMatching(
      std::regex("does not answer yet|Certificate refresh failed"), std::chrono::seconds(30)));
  // Every door listens.
  EXPECT_EQ(ReadHealth(pylo_).first, "200");
  const auto socket = pylo_.RunDir() / "api.sock";
  std::vector<int> held = HoldEveryDoor(socket, 72, 0);
  ASSERT_TRUE(pylo_.WaitForLine("Too many open files"));
  // Three listeners try twice a second each meanwhile: the line comes at
  // most 5 times.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LE(pylo_.CountLines("Accept Error"), 5u);
  Release(held);
  for (const std::uint16_t port : kDoorPorts) {
    EXPECT_TRUE(Testing::WaitUntil([&] { return Serves(Open(port)); })) << port;
  }
  EXPECT_TRUE(Testing::WaitUntil([&] { return Serves(OpenLocal(socket)); }));
  const auto [code, health] = ReadHealth(pylo_);
  EXPECT_EQ(code, "200") << health.dump();
  EXPECT_TRUE(pylo_.WaitForLine("Accepting again."));
  pylo_.Signal(SIGTERM);
  EXPECT_EQ(pylo_.WaitExit(), 0);
}

}  // namespace
