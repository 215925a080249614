// The door shell: a failed bind is the door's state with its reason, a
// bound door answers on its own thread and stops whether started or not.
// (A listener's keys are read through ReadSettings in tests/app.)

#include "door/HttpDoor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "sorn/http/ListenAddress.h"
#include "sorn/http/ResourceHandler.h"
#include "tests/sorn/http/HttpTestSupport.h"

namespace {

using HttpTest::Connect;
using HttpTest::ReadToClose;
using HttpTest::SendAll;
using Status = Sorn::DoorState::Status;

std::unique_ptr<HttpDoor> MakeDoor(std::uint16_t port, std::shared_ptr<Sorn::DoorState> state,
                                   std::string address = "127.0.0.1") {
  auto route = [](std::string_view path, bool) {
    Sorn::Transport::PicoHttp::Resource resource;
    resource.body = "door " + std::string(path);
    return resource;
  };
  Sorn::Transport::PicoHttp::ServerConfig config;
  config.maxConnections = 4;
  return std::make_unique<HttpDoor>(
      ThreadName("pylo-test-door"), ListenSettings{std::move(address), port}, nullptr, config,
      Sorn::Transport::PicoHttp::MakeResourceHandlerFactory(route, std::chrono::seconds(5)),
      std::move(state));
}

// One GET on a fresh connection; the whole answer, read until the server closes.
std::string Get(std::uint16_t port, const std::string& path) {
  const int fd = Connect(port);
  if (fd < 0) return "no connection";
  SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  std::string answer = ReadToClose(fd).bytes;
  ::close(fd);
  return answer;
}

TEST(HttpDoor, ABoundDoorIsUpAndAnswersOnItsThreadUntilStopped) {
  auto state = std::make_shared<Sorn::DoorState>("test door");
  auto door = MakeDoor(0, state);
  ASSERT_TRUE(door->Listen());
  EXPECT_EQ(state->GetStatus(), Status::kUp);
  const std::uint16_t port = door->GetPort();
  ASSERT_NE(port, 0);
  door->Start();
  const std::string answer = Get(port, "/x");
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
  EXPECT_EQ(answer.substr(answer.size() - 7), "door /x") << answer;
  door->Stop();
  door->Stop();  // a second stop finds the thread ended
}

TEST(HttpDoor, APortTakenIsTheDoorsStateWithTheReason) {
  auto first = MakeDoor(0, nullptr);
  ASSERT_TRUE(first->Listen());
  auto state = std::make_shared<Sorn::DoorState>("test door");
  auto second = MakeDoor(first->GetPort(), state);
  EXPECT_FALSE(second->Listen());
  EXPECT_EQ(state->GetStatus(), Status::kDown);
  EXPECT_EQ(state->GetReason(), second->ListenFailureText());
  EXPECT_NE(state->GetReason().find("Address already in use"), std::string::npos)
      << state->GetReason();
  // Never started: the stop (and the destructor's) still ends at once.
  second->Stop();
}

// "localhost" is a listener on 127.0.0.1 and one on ::1: with ::1's port
// taken, the door serves on 127.0.0.1 and /health names the one that failed.
TEST(HttpDoor, OneFamilyOfTwoThatCannotBindIsNamedWhileTheOtherServes) {
  if (Sorn::Transport::PicoHttp::ResolveListenAddress("localhost").addresses.size() != 2) {
    GTEST_SKIP() << "the hosts file here does not name both loopbacks localhost";
  }
  const int taken = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_addr = in6addr_loopback;
  if (::bind(taken, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(taken, 1) != 0) {
    ::close(taken);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  socklen_t length = sizeof at;
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&at), &length), 0);
  const std::uint16_t port = ntohs(at.sin6_port);
  auto state = std::make_shared<Sorn::DoorState>("test door");
  auto door = MakeDoor(port, state, "localhost");
  ASSERT_TRUE(door->Listen()) << door->ListenFailureText();
  EXPECT_EQ(state->GetStatus(), Status::kDown);
  EXPECT_EQ(state->GetReason(), "IPv6 [::1]:" + std::to_string(port) + ": Address already in use");
  door->Start();
  EXPECT_EQ(Get(port, "/x").substr(0, 15), "HTTP/1.1 200 OK");
  door->Stop();
  ::close(taken);
}

}  // namespace
