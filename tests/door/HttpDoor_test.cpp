// The door shell: a failed bind is the door's state with its reason, a
// bound door answers on its own thread and stops whether started or not.
// (A listener's keys are read through ReadSettings in tests/app.)

#include "door/HttpDoor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "sorn/http/ResourceHandler.h"
#include "tests/sorn/http/HttpTestSupport.h"

namespace {

using HttpTest::Connect;
using HttpTest::ReadToClose;
using HttpTest::SendAll;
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

}  // namespace
