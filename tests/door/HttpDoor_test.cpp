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

#include "sorn/http/ResourceHandler.h"

namespace {

using Status = Sorn::DoorState::Status;

std::unique_ptr<HttpDoor> MakeDoor(std::uint16_t port, std::shared_ptr<Sorn::DoorState> state) {
  auto route = [](std::string_view path, bool) {
    Sorn::Transport::PicoHttp::Resource resource;
    resource.body = "door " + std::string(path);
    return resource;
  };
  Sorn::Transport::PicoHttp::ServerConfig config;
  config.maxConnections = 4;
  return std::make_unique<HttpDoor>(
      ThreadName("pylo-test-door"), ListenSettings{"127.0.0.1", port}, nullptr, config,
      Sorn::Transport::PicoHttp::MakeResourceHandlerFactory(route, std::chrono::seconds(5)),
      std::move(state));
}

// One GET on a fresh connection; the whole answer, read until the server closes.
std::string Get(std::uint16_t port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "no connection";
  }
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    ::close(fd);
    return "not sent";
  }
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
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

}  // namespace
