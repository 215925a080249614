// The API port of the real service, spoken to over raw sockets: listeners,
// head limits, refused framings and the connection cap. A head without a
// usable content type that is taken shows as the fixed 400 reply.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/Harness.h"
#include "tests/support/WaitUntil.h"

namespace {

using PyloE2e::Harness;
using namespace std::chrono_literals;

using PyloE2e::kRunning;
const std::string kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nContent-Type: text/plain\r\n"
    "Connection: close\r\nServer: Sorn-PicoHttp\r\n\r\n";
const std::string kExpectationFailed =
    "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

int Connect(bool v6 = false) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  timeval tv{20, 0};  // a stuck case fails instead of hanging
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int rc;
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(6832);
    sa.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(6832);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Answer {
  std::string bytes;
  bool closed = false;  // end of file or reset, not the safety timeout
};

// Everything the service sends until it closes the connection.
Answer ReadToClose(int fd) {
  Answer answer;
  char buf[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got > 0) {
      answer.bytes.append(buf, static_cast<std::size_t>(got));
      continue;
    }
    answer.closed = got == 0 || errno == ECONNRESET;
    return answer;
  }
}

// Sends the pieces as separate writes and reads the answer to the close.
Answer Exchange(const std::vector<std::string>& pieces, bool v6 = false) {
  const int fd = Connect(v6);
  if (fd < 0) return {};
  for (const auto& piece : pieces) {
    if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size()))
      break;
  }
  Answer answer = ReadToClose(fd);
  ::close(fd);
  return answer;
}

// "GET / HTTP/1.1\r\n" with padding headers making a head of exactly size bytes.
std::string HeadOfSize(std::size_t size) {
  std::string head = "GET / HTTP/1.1\r\n";
  const std::string name = "X-Pad: ";
  const std::size_t fill = size - head.size() - name.size() - 4;
  return head + name + std::string(fill, 'p') + "\r\n\r\n";
}

std::string HeadWithHeaders(int count) {
  std::string head = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < count; ++i) head += "X-H" + std::to_string(i) + ": v\r\n";
  return head + "\r\n";
}

using PyloE2e::UdpQueued;

class HttpE2e : public ::testing::Test {
 protected:
  void StartPylo() {
    pylo_.Start(pylo_.BaseConfig());
    ASSERT_TRUE(pylo_.WaitForLine(kRunning));
    ASSERT_TRUE(pylo_.WaitForLine("Listening on: [::]:6832"));
  }
  Harness pylo_;
};

TEST_F(HttpE2e, ListensOnBothFamiliesAndLogsItsConfiguration) {
  StartPylo();
  EXPECT_TRUE(pylo_.WaitForLine(
      "sub=SornService] ServerConfig{port:6832;Localizer not set;readTimeout:20 minutes;"
      "writeTimeout:30 minutes;httpBodySizeLimitInBytes:2500000;"
      "ProtocolHandlerSpec::extractors not set}"));
  EXPECT_EQ(pylo_.CountLines("sub=SornService] Listening on: 0.0.0.0:6832"), 1u);
  EXPECT_EQ(pylo_.CountLines("sub=SornService] Listening on: [::]:6832"), 1u);
  EXPECT_EQ(pylo_.CountLines("sub=SornService] Connection limit: "), 1u);
  for (bool v6 : {false, true}) {
    const Answer answer = Exchange({"GET / HTTP/1.1\r\nHost: x\r\n\r\n"}, v6);
    EXPECT_EQ(answer.bytes, kBadRequest) << v6;
    EXPECT_TRUE(answer.closed) << v6;
  }
}

TEST_F(HttpE2e, HeadLimitsAndAHeadArrivingOneByteAtATime) {
  StartPylo();
  const std::string accepted = kBadRequest;  // taken: no usable content type
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string expected;
  };
  std::vector<std::string> bytes;
  for (char c : HeadWithHeaders(3)) bytes.emplace_back(1, c);
  const std::vector<Case> cases = {
      {"4096-byte head", {HeadOfSize(4096)}, accepted}, {"4097-byte head", {HeadOfSize(4097)}, ""},
      {"64 headers", {HeadWithHeaders(64)}, accepted},  {"65 headers", {HeadWithHeaders(65)}, ""},
      {"one byte per write", bytes, accepted},          {"not HTTP", {"HELLO\r\n\r\n"}, ""},
  };
  std::size_t refused = 0;
  for (const auto& c : cases) {
    const Answer answer = Exchange(c.pieces);
    EXPECT_EQ(answer.bytes, c.expected) << c.name;
    EXPECT_TRUE(answer.closed) << c.name;
    refused += c.expected.empty();
  }
  // Refused heads end silently, with one log line each.
  EXPECT_TRUE(
      Testing::WaitUntil([&] { return pylo_.CountLines("] Invalid Http request") >= refused; }));
  EXPECT_EQ(pylo_.CountLines("] Invalid Http request"), refused);
}

TEST_F(HttpE2e, AmbiguousFramingGetsThe400AndNothingAfterItIsRead) {
  StartPylo();
  const std::string json = "POST /api HTTP/1.1\r\nContent-Type: application/json\r\n";
  const std::string pipelined = "GET / HTTP/1.1\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
  };
  const std::vector<Case> cases = {
      {"length and chunked", json + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"},
      {"two lengths", json + "Content-Length: 5\r\nContent-Length: 5\r\n"},
      {"length list", json + "Content-Length: 5,5\r\n"},
      {"signed length", json + "Content-Length: +5\r\n"},
      {"hex length", json + "Content-Length: 0x5\r\n"},
      {"octal length", json + "Content-Length: 05\r\n"},
      {"blank inside length", json + "Content-Length: 1 0\r\n"},
      {"length over 64 bits", json + "Content-Length: 18446744073709551616\r\n"},
      {"coding not chunked", json + "Transfer-Encoding: gzip\r\n"},
      {"coding list", json + "Transfer-Encoding: gzip, chunked\r\n"},
      {"two codings", json + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"},
      {"chunked in HTTP/1.0",
       "POST /api HTTP/1.0\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"},
      {"get with a length", "GET / HTTP/1.1\r\nContent-Length: 5\r\n"},
      {"head chunked", "HEAD / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"},
      {"options with a length", "OPTIONS * HTTP/1.1\r\nContent-Length: 1\r\n"},
      {"trace chunked", "TRACE / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"},
      {"connect with a length", "CONNECT h:1 HTTP/1.1\r\nContent-Length: 2\r\n"},
      {"folded length", json + "Content-Length: 1\r\n 0\r\n"},
      {"folded coding", json + "Transfer-Encoding: chunked\r\n\tx\r\n"},
      {"folded connection", json + "Connection: keep-alive\r\n close\r\n"},
      {"folded expect", json + "Expect: 100-\r\n continue\r\n"},
  };
  for (const auto& c : cases) {
    const Answer answer = Exchange({c.head + "\r\nhello" + pipelined});
    EXPECT_EQ(answer.bytes, kBadRequest) << c.name;
    EXPECT_TRUE(answer.closed) << c.name;
  }
  EXPECT_TRUE(pylo_.WaitForLine("Invalid Http request: Content-Length with Transfer-Encoding"));
  // The same request framed plainly is taken: its body is no request, and the
  // pipelined one after it has no usable content type.
  const Answer plain = Exchange({json + "Content-Length: 5\r\n\r\nhello" + pipelined});
  EXPECT_EQ(plain.bytes.rfind("HTTP/1.1 200 OK\r\nContent-Length: ", 0), 0u) << plain.bytes;
  EXPECT_NE(plain.bytes.find("\r\nsorn-error: invalid_request\r\n"), std::string::npos);
  EXPECT_EQ(plain.bytes.substr(plain.bytes.size() - kBadRequest.size()), kBadRequest);
  EXPECT_TRUE(plain.closed);
  const Answer expect = Exchange({json + "Content-Length: 5\r\nExpect: later\r\n\r\nhello"});
  EXPECT_EQ(expect.bytes, kExpectationFailed);
}

// A listening socket of this test on port 6832 of one family.
int Occupy(bool v6) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  int rc;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(6832);
    sa.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(6832);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(HttpE2e, PortTakenOnBothFamiliesLeavesTheServiceRunning) {
  const int v4 = Occupy(false);
  const int v6 = Occupy(true);
  ASSERT_GE(v4, 0);
  ASSERT_GE(v6, 0);
  pylo_.Start(pylo_.BaseConfig());
  ASSERT_TRUE(pylo_.WaitForLine(kRunning));
  EXPECT_TRUE(pylo_.WaitForLine("IPv4 Failed to listen on: 0.0.0.0:6832 ec: system:98"));
  EXPECT_TRUE(pylo_.WaitForLine("IPv6 Failed to listen on: [::]:6832 ec: system:98"));
  EXPECT_EQ(pylo_.CountLines("Listening on: 0.0.0.0:6832"), 0u);
  pylo_.Signal(SIGTERM);
  EXPECT_EQ(pylo_.WaitExit(), 0);
  ::close(v4);
  ::close(v6);
}

TEST_F(HttpE2e, ConnectionCapKeepsServingAndCapturing) {
  // A low descriptor limit, inherited by the service, gives a small cap.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = 200;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  StartPylo();
  ASSERT_TRUE(pylo_.WaitForLine("Connection limit: 72"));
  std::vector<int> idle;
  for (int i = 0; i < 72 + 10; ++i) {
    const int fd = Connect();
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  // A new client is still served while the cap is full of idle connections.
  const Answer fresh = Exchange({"GET / HTTP/1.1\r\n\r\n"});
  EXPECT_EQ(fresh.bytes, kBadRequest);
  // The ones idle longest were closed to make room: the first ones opened.
  EXPECT_TRUE(ReadToClose(idle.front()).closed);
  const std::string payload = "datagram while the API is full " + std::to_string(::getpid());
  ASSERT_TRUE(Harness::SendUdp(payload));
  // A clean stop keeps every datagram the intake has read.
  Testing::WaitUntil([] { return UdpQueued() == 0; });
  pylo_.Signal(SIGTERM);
  ASSERT_EQ(pylo_.WaitExit(), 0);
  for (int fd : idle) ::close(fd);
  std::ifstream in(pylo_.CaptureDir() / "spans-1.scap", std::ios::binary);
  const std::string captured{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_NE(captured.find(payload), std::string::npos);
}

// Peers that send a head, or the body after a head, one byte at a time fill
// the cap; new clients are still served within a second each, because the
// request its peer has kept going longest is closed to make room.
TEST_F(HttpE2e, SlowHeadsAndBodiesAtTheCapLeaveRoomForNewClients) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = 140;  // a cap of 12
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  StartPylo();
  ASSERT_TRUE(pylo_.WaitForLine("Connection limit: 12"));
  const std::string bodyHead =
      "POST /api HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 2000\r\n\r\n";
  std::vector<int> slow;
  for (int i = 0; i < 16; ++i) {
    const int fd = Connect();
    ASSERT_GE(fd, 0) << i;
    const std::string first = i % 2 ? std::string("P") : bodyHead + "{";
    ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  // They go on trickling while the new clients come.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (int fd : slow) ::send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(300ms);
    }
  });
  for (int i = 0; i < 4; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const Answer fresh = Exchange({"GET / HTTP/1.1\r\n\r\n"});
    EXPECT_EQ(fresh.bytes, kBadRequest) << i;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << i;
  }
  stop = true;
  trickle.join();
  EXPECT_EQ(pylo_.CountLines("accepting paused"), 0u);
  for (int fd : slow) ::close(fd);
}

}  // namespace
