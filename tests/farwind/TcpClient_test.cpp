#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "collector/runtime/Service.h"
#include "farwind/detail/TcpClient.h"
#include "tests/farwind/LineListener.h"
#include "tests/support/LogCapture.h"

// Named: a target's sources are compiled together (unity build), and this
// file's helpers keep their own names.
namespace TcpClientCases {
namespace {

const bool kLogging = (InitProcessObjects(), true);

TEST(TcpClient, ConnectsLazilyAndKeepsTheConnection) {
  LineListener listener;
  TcpClient client("127.0.0.1", listener.Port());
  client.Send("");
  EXPECT_FALSE(client.IsConnected());
  client.Send("a 1\n");
  client.Send("b 2\n");
  EXPECT_TRUE(client.IsConnected());
  ASSERT_TRUE(listener.WaitFor([](const std::string& all) { return all == "a 1\nb 2\n"; }));
  EXPECT_EQ(listener.Accepted(), 1);
  client.Send("");
  EXPECT_EQ(listener.Accepted(), 1);
}

TEST(TcpClient, ReplacesAConnectionTheCollectorClosed) {
  LogCapture log;
  LineListener listener(0, LineListener::Mode::kCloseAfterRead);
  TcpClient client("127.0.0.1", listener.Port());
  client.Send("first\n");
  ASSERT_TRUE(listener.WaitFor([&](const std::string&) { return listener.Closed() == 1; }));
  // The collector's end of stream reaches this side over loopback at once;
  // a send that met it still open could not tell. So: send until the
  // replacement connection delivers.
  for (int i = 0; i < 100 && listener.Accepted() < 2; ++i) {
    client.Send("again\n");
    listener.WaitFor([&](const std::string&) { return listener.Accepted() >= 2; },
                     std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(listener.WaitFor(
      [](const std::string& all) { return all.find("again\n") != std::string::npos; }));
  const auto lines = log.Lines("FarwindTcpClient");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].severity, kWarning);
  const std::string port = std::to_string(listener.Port());
  EXPECT_TRUE(lines[0].message.starts_with("Closing readable socket: TCP<127.0.0.1:"))
      << lines[0].message;
  EXPECT_TRUE(lines[0].message.ends_with(", 127.0.0.1:" + port + ">")) << lines[0].message;
}

TEST(TcpClient, CollectorAwayLosesTheBufferAndTriesAgainNextTime) {
  LogCapture log;
  std::uint16_t port = 0;
  {
    LineListener probe;  // a port that is free once the probe is gone
    port = probe.Port();
  }
  TcpClient client("127.0.0.1", port);
  client.Send("lost\n");
  EXPECT_FALSE(client.IsConnected());
  // Failures are bounded in the log whatever the send rate.
  for (int i = 0; i < 50; ++i) client.Send("lost\n");
  EXPECT_LE(log.Lines("Default").size(), 10u);
  EXPECT_TRUE(log.Lines("Default")[0].message.starts_with(
      "Cannot connect to 127.0.0.1:" + std::to_string(port) + ": "));

  LineListener listener(port);
  client.Send("back\n");
  ASSERT_TRUE(listener.WaitFor([](const std::string& all) { return all == "back\n"; }));
}

TEST(TcpClient, UnresolvableHostIsLoggedEscaped) {
  LogCapture log;
  TcpClient client("no-such-host.invalid\n", 1);
  client.Send("x\n");
  EXPECT_FALSE(client.IsConnected());
  const auto lines = log.Lines("Default");
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(
      lines.back().message.starts_with("Cannot resolve hostname no-such-host.invalid\\x0a: "))
      << lines.back().message;
}

TEST(TcpClient, SilentCollectorCostsOneDeadlinePerSend) {
  LineListener listener(0, LineListener::Mode::kSilent);
  TcpClient client("127.0.0.1", listener.Port(), std::chrono::milliseconds(200));
  const std::string big(8 << 20, 'x');
  const auto start = std::chrono::steady_clock::now();
  client.Send(big);
  EXPECT_FALSE(client.IsConnected());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace

}  // namespace TcpClientCases
