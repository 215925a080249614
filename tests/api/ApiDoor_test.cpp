#include "api/ApiDoor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <memory>

#include "api/ApiSettings.h"
#include "collector/decode/SpanProcessorService.h"
#include "collector/runtime/Service.h"

namespace {

// Sends a request on the loopback and waits (up to 60 s) for the first
// byte of any answer; nothing to wait for when nothing listens there.
void AwaitAnAnswer(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const char request[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(::send(fd, request, sizeof request - 1, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof request - 1));
    char byte = 0;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 1);
  }
  ::close(fd);
}

// Doors take datagrams and bodies once started, in the list's order, and
// the decoder drops what reaches it before its loop turns: once the API's
// door is open, the decoder takes what comes, whichever door starts first.
TEST(ApiDoorTest, TheDecoderTakesInputOnceTheDoorIsOpen) {
  InitProcessObjects();
  Service mainLoop;
  auto decoder = std::make_shared<SpanProcessorService>();
  ApiSettings settings;
  settings.maxOperationsPerService = 16;
  std::promise<void> listening;
  ApiDoor door(settings, 0, decoder, mainLoop, [&listening] { listening.set_value(); });
  EXPECT_TRUE(decoder->IsStopped());
  door.Open();
  EXPECT_FALSE(decoder->IsStopped());
  // The threads it started run until the process ends, as in the daemon;
  // the API thread's assembly, which logs, is over before the process's
  // end takes the logging library down. The API listens before it
  // assembles the rest, so an answer, which only its running loop gives,
  // says the assembly is over.
  listening.get_future().wait();
  AwaitAnAnswer(kApiPort);
}

}  // namespace
