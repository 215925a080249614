// A body door's connections over real sockets: the per-peer share at the
// cap and the idle timeout, with peers on addresses of their own in
// 127.0.0.0/8 and a protocol that answers every request itself.

#include "door/BodyServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/sorn/http/HttpTestSupport.h"
#include "tests/support/WaitUntil.h"

namespace BodyServerCases {
namespace {

using namespace std::chrono_literals;

// Takes every body (the intake, without a decoder, answers it at once):
// a request answered makes a connection a client's, kept alive.
class TakeAll final : public BodyProtocol {
 public:
  std::optional<Resource> Check(const Request&) override { return std::nullopt; }
  Scap::Format FormatOf(const Request&) const override { return Scap::Format::kOtlpProtobuf; }
  Resource Fault(std::optional<Scap::Format>, BodyFault, const std::string& text) override {
    return Plain(503, "Service Unavailable", text);
  }
  Resource Decoded(Scap::Format, const SpanProcessorService::BodyOutcome&) override {
    return Plain(200, "OK", "taken");
  }
};

constexpr const char* kRequest = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi";

// Sends a request on fd and reads its whole answer.
bool Served(int fd) {
  return HttpTest::SendAll(fd, kRequest) &&
         HttpTest::ReadUntil(fd, "taken\n").find("200 OK") != std::string::npos;
}

// A connection from `from` (127.0.0.x), its reads bounded by 10 s.
int ConnectFrom(const char* from, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server closed fd (an end of file within the read bound).
bool ClosedByServer(int fd) {
  char byte = 0;
  return ::recv(fd, &byte, 1, 0) == 0;
}

// Whether fd is open with nothing to read now.
bool StillOpen(int fd) {
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

class BodyServerTest : public ::testing::Test {
 protected:
  void Make(ConnectionLimits limits) {
    auto intake = std::make_shared<BodyIntake>(
        std::make_shared<BufferPool>(16),
        [](Scap::Format, const std::vector<ReceivedDatagram>&, const BodyIntake::Written& written) {
          written();
        },
        nullptr);
    server_ = std::make_unique<BodyServer>(
        BodyServer::Names{.bodies = "test",
                          .channel = "BodyServerTest",
                          .thread = ThreadName("pylo-test-body"),
                          .lines = {.failing = "The test listener",
                                    .listening = "Test listener",
                                    .lost = "nothing",
                                    .serves = "/"}},
        ListenSettings{"127.0.0.1", 0}, intake, std::make_shared<TakeAll>(),
        BodyServer::kBodyBudget, nullptr, limits, tally_);
    ASSERT_TRUE(server_->Listen());
    server_->Start();
    port_ = server_->GetPort();
  }
  void TearDown() override {
    for (const int fd : fds_) ::close(fd);
    server_.reset();
  }
  int Open(const char* from) {
    const int fd = ConnectFrom(from, port_);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

  std::shared_ptr<Sorn::Asio::ConnectionTally> tally_ =
      std::make_shared<Sorn::Asio::ConnectionTally>();
  std::unique_ptr<BodyServer> server_;
  std::uint16_t port_ = 0;
  std::vector<int> fds_;
};

// At the cap, a newcomer from an address holding its share, whose own
// connections are all busy (a body being read at pace), is closed at once
// and counted; another address's client is left alone.
TEST_F(BodyServerTest, AtTheCapAnAddressHoldingItsShareIsRefused) {
  Make({.cap = 4, .perPeer = 2, .idle = 300s});
  std::vector<int> held;
  for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3"}) {
    held.push_back(Open(from));
    ASSERT_GE(held.back(), 0);
    ASSERT_TRUE(Served(held.back()));
  }
  // Wide bodies, so that their reading shows in the bodies' count.
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(HttpTest::SendAll(
        held[i], "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nten bytes."));
  }
  ASSERT_TRUE(Testing::WaitUntil([&] { return server_->BodyBytes() == 300000; }, 10s));
  EXPECT_EQ(server_->Connections(), 4u);
  const int refused = Open("127.0.0.2");
  ASSERT_GE(refused, 0);
  EXPECT_TRUE(ClosedByServer(refused));
  // Counted as its place is freed, just after its socket closed.
  EXPECT_TRUE(Testing::WaitUntil([&] { return tally_->overShare.load() == 1; }, 10s));
  EXPECT_EQ(tally_->room.load(), 0u);
  for (const int fd : held) EXPECT_TRUE(StillOpen(fd));
}

// A client's kept-alive connection is closed once it has been idle for the
// idle timeout, and counted.
TEST_F(BodyServerTest, AnIdleClientIsClosedAfterTheIdleTimeout) {
  Make({.cap = 4, .perPeer = 1, .idle = 1s});
  const int fd = Open("127.0.0.2");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Served(fd));
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_TRUE(ClosedByServer(fd));
  EXPECT_GE(std::chrono::steady_clock::now() - answered, 900ms);
  EXPECT_TRUE(Testing::WaitUntil([&] { return tally_->idle.load() == 1; }, 10s));
  EXPECT_EQ(tally_->open.load(), 0u);
}

}  // namespace
}  // namespace BodyServerCases
