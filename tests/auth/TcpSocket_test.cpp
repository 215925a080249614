#include "auth/detail/TcpSocket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "collector/runtime/Service.h"
#include "tests/support/LogCapture.h"

namespace {

using boost::asio::ip::tcp;

std::vector<std::string> Messages(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.Lines("Default")) {
    out.push_back(line.message);
  }
  return out;
}

// A loopback listener the test drives by hand from its own thread.
class Peer {
 public:
  Peer() : acceptor_(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {}
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  // The kernel completes connects before accept, so the client connects first.
  tcp::socket Accept() { return acceptor_.accept(); }

 private:
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
};

class TcpSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { InitProcessObjects(); }
};

TEST_F(TcpSocketTest, WritesAndReadsWhatArrived) {
  Peer peer;
  TcpSocket socket;
  boost::system::error_code ec;
  socket.Connect("127.0.0.1", peer.Port(), ec);
  ASSERT_FALSE(ec) << ec.message();
  tcp::socket remote = peer.Accept();

  EXPECT_EQ(socket.Write("ping", ec), 4u);
  ASSERT_FALSE(ec);
  char buf[16] = {};
  boost::asio::read(remote, boost::asio::buffer(buf, 4));
  EXPECT_EQ(std::string(buf, 4), "ping");

  // A read returns what is there, fewer bytes than the buffer holds.
  boost::asio::write(remote, boost::asio::buffer("abc", 3));
  EXPECT_EQ(socket.Read(buf, sizeof buf, ec), 3u);
  EXPECT_FALSE(ec);
  EXPECT_EQ(std::string(buf, 3), "abc");

  boost::system::error_code endpointError;
  EXPECT_EQ(socket.RemoteEndpoint(endpointError).port(), peer.Port());
  EXPECT_GE(socket.NativeHandle(), 0);
}

TEST_F(TcpSocketTest, PeerThatClosedGivesEndOfFile) {
  Peer peer;
  TcpSocket socket;
  boost::system::error_code ec;
  socket.Connect("127.0.0.1", peer.Port(), ec);
  ASSERT_FALSE(ec);
  peer.Accept().close();
  LogCapture log;
  char buf[8];
  EXPECT_EQ(socket.Read(buf, sizeof buf, ec), 0u);
  EXPECT_EQ(ec, boost::asio::error::eof);
  EXPECT_EQ(Messages(log), std::vector<std::string>{"Cannot read from socket: End of file"});
}

TEST_F(TcpSocketTest, SilentPeerTimesOutWithTwoLines) {
  Peer peer;
  TcpSocket socket(std::chrono::seconds(1));
  boost::system::error_code ec;
  socket.Connect("127.0.0.1", peer.Port(), ec);
  ASSERT_FALSE(ec);
  tcp::socket remote = peer.Accept();  // accepted, never written to
  LogCapture log;
  char buf[8];
  EXPECT_EQ(socket.Read(buf, sizeof buf, ec), 0u);
  EXPECT_EQ(ec, boost::asio::error::operation_aborted);
  EXPECT_EQ(Messages(log),
            (std::vector<std::string>{"Operation timed out after 1 seconds",
                                      "Cannot read from socket: Operation canceled"}));
}

TEST_F(TcpSocketTest, ConnectRefusedNamesHostAndPort) {
  uint16_t port = 0;
  {
    Peer closed;
    port = closed.Port();
  }
  LogCapture log;
  TcpSocket socket;
  boost::system::error_code ec;
  socket.Connect("127.0.0.1", port, ec);
  EXPECT_EQ(ec, boost::asio::error::connection_refused);
  EXPECT_EQ(Messages(log), std::vector<std::string>{"Cannot connect to 127.0.0.1:" +
                                                    std::to_string(port) + ": Connection refused"});
}

}  // namespace
