/*
 * These tests drive HttpClient through whole GET requests and check the result, the log lines and
 * whether the connection is kept. HttpClientTest talks to a real server process over loopback,
 * where the path selects the kind of answer. ScriptedHttpClientTest replaces the socket with
 * ScriptedSocket, whose static script sets what each read returns, so the script has to be in
 * place before Get is called. Where log lines matter, a LogCapture is created before the request
 * and Messages reduces it to plain text.
 */
#include "auth/HttpClient.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "collector/runtime/Service.h"
#include "tests/auth/JwksServer.h"
#include "tests/auth/ScriptedSocket.h"
#include "tests/support/LogCapture.h"

// Named: a target's sources are compiled together (unity build), and this
// file's helpers keep their own names.
namespace HttpClientCases {
namespace {

// Keeps just the text of the lines filed under "Default", in order, so that a test can compare the
// whole list and notice an extra line as well as a missing one.
std::vector<std::string> Messages(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.Lines("Default")) {
    out.push_back(line.message);
  }
  return out;
}

// One proxy for the whole suite; no test changes its mode.
class HttpClientTest : public ::testing::Test {
 protected:
  // gtest calls this once before the first test of the suite, so the server process is started
  // once and not for each test.
  static void SetUpTestSuite() {
    InitProcessObjects();
    server_ = new JwksServer(/*certificates=*/false);
  }
  // Deleting the server also stops its process and waits for it to end.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Static because gtest builds a new fixture object for each test, while the server has to
  // outlast them all.
  static JwksServer* server_;
};
JwksServer* HttpClientTest::server_ = nullptr;

TEST_F(HttpClientTest, AnswersOverTheNetwork) {
  // The limit is 1048576 bytes (1024 x 1024), and the number in brackets is the length announced
  // by the answer, here twice the limit.
  const std::string big = "HTTP response body too large: more than 1048576 bytes (2097152)";
  // lines is the complete expected log, so an empty list means that nothing may be logged.
  // connected is the state expected after the answer: a 404 fails the request yet keeps the
  // connection, while "keepclose" succeeds and ends it.
  struct Case {
    std::string variant;
    bool ok;
    std::string body;
    std::vector<std::string> lines;
    bool connected;
  } cases[] = {
      {"cl", true, "hello", {}, true},
      {"cl0", true, "", {}, true},
      // Upper-case name and value, another coding listed first, extensions and a trailer.
      {"chunked", true, "hello chunked world", {}, true},
      {"404", false, "", {"Response != 200 OK: 404"}, true},
      {"keepclose", true, "bye", {}, false},
      {"closemid",
       false,
       "",
       {"Cannot read from socket: End of file",
        "Error making GET request to localhost:/t/closemid : 2"},
       false},
      {"longhead", false, "", {"Large HTTP response headers", "Response != 200 OK: 0"}, false},
      {"nolength", false, "", {"Invalid HTTP response", "Response != 200 OK: 0"}, false},
      {"badlength",
       false,
       "",
       {"Invalid HTTP response Content-Length", "Response != 200 OK: 0"},
       false},
      // More bytes than announced, in the first read or after it: the body
      // is what was announced and nothing waits for the deadline.
      {"excess", true, "hello", {}, false},
      {"big", false, "", {big, "Response != 200 OK: 0"}, false},
      {"bigchunked",
       false,
       "",
       {"HTTP response body too large: more than 1048576 bytes (2097152)"},
       false},
  };
  for (const auto& c : cases) {
    LogCapture log;
    // A new client for each case starts without a connection, so a failure in one case cannot
    // affect the next.
    HttpClient<TcpSocket> client("localhost", server_->Port());
    HttpClientResponse response;
    EXPECT_EQ(client.Get("/t/" + c.variant, response), c.ok) << c.variant;
    // Only a transport failure is an error; refused answers are status 0.
    EXPECT_EQ(response.error == boost::asio::error::eof, c.variant == "closemid") << c.variant;
    // Status and body are compared for successful answers; refused ones are judged by their log
    // lines.
    if (c.ok) {
      EXPECT_EQ(response.status, 200) << c.variant;
      EXPECT_EQ(response.body, c.body) << c.variant;
    }
    if (c.variant == "bigchunked") {
      // The exact count depends on where reads split the stream.
      const auto lines = Messages(log);
      // Stops the test before lines[0] and lines[1] are read from a shorter list.
      ASSERT_EQ(lines.size(), 2u) << c.variant;
      // Compares up to the opening bracket only, leaving out the byte count that varies.
      EXPECT_EQ(lines[0].rfind("HTTP response body too large: more than 1048576 bytes (", 0), 0u)
          << lines[0];
      EXPECT_EQ(lines[1], "Response != 200 OK: 0");
    } else {
      EXPECT_EQ(Messages(log), c.lines) << c.variant;
    }
    EXPECT_EQ(client.IsConnected(), c.connected) << c.variant;
  }
}

TEST_F(HttpClientTest, BodyAfterAPartialReadStopsAtItsLength) {
  HttpClient<TcpSocket> client("localhost", server_->Port());
  HttpClientResponse response;
  ASSERT_TRUE(client.Get("/t/excesslater", response));
  // The bytes beyond the announced length must not show up in the body.
  EXPECT_EQ(response.body, "hello");
}

TEST_F(HttpClientTest, KeepsTheConnectionUntilACloseOrAFailure) {
  // The Stats call opens a connection of its own, and this first one is already part of before.
  const int before = server_->Stats()["connections"];
  HttpClient<TcpSocket> client("localhost", server_->Port());
  HttpClientResponse response;
  // The client's first connection carries the 404, "cl" and "keepclose", the second carries "cl"
  // and "nolength", and the third the last "cl". With before at 10, the final count is 14.
  EXPECT_FALSE(client.Get("/t/404", response));
  EXPECT_TRUE(client.Get("/t/cl", response));
  EXPECT_TRUE(client.Get("/t/keepclose", response));  // last on its connection
  EXPECT_TRUE(client.Get("/t/cl", response));
  EXPECT_FALSE(client.Get("/t/nolength", response));  // dropped after the failure
  EXPECT_TRUE(client.Get("/t/cl", response));
  // Three connections of the client, one of the Stats call that counts them.
  EXPECT_EQ(server_->Stats()["connections"], before + 1 + 3);
}

// An HTTP/1.0 answer without "Connection: keep-alive" is the last on its
// connection: the next request goes on a new one.
TEST_F(HttpClientTest, Http10AnswerEndsItsConnection) {
  HttpClient<TcpSocket> client("localhost", server_->Port());
  HttpClientResponse response;
  ASSERT_TRUE(client.Get("/t/http10", response));
  EXPECT_EQ(response.body, "old!");
  // The same client object opens the new connection by itself; the caller does nothing between the
  // two requests.
  ASSERT_TRUE(client.Get("/t/cl", response));
  EXPECT_EQ(response.body, "hello");
}

TEST_F(HttpClientTest, SilentPeerEndsAtTheDeadline) {
  LogCapture log;
  // One second instead of the default deadline keeps the test short, and the number appears in the
  // expected log line.
  HttpClient<TcpSocket> client("localhost", server_->Port(), std::chrono::seconds(1));
  HttpClientResponse response;
  EXPECT_FALSE(client.Get("/t/silent", response));
  // The deadline cancels the pending read, so the caller sees an aborted operation and not a
  // timeout code. The 125 below is the Linux error number for a cancelled operation.
  EXPECT_EQ(response.error, boost::asio::error::operation_aborted);
  EXPECT_EQ(Messages(log), (std::vector<std::string>{
                               "Operation timed out after 1 seconds",
                               "Cannot read from socket: Operation canceled",
                               "Error making GET request to localhost:/t/silent : 125",
                           }));
  // A late answer could otherwise be read as the reply to the next request.
  EXPECT_FALSE(client.IsConnected());
}

TEST_F(HttpClientTest, NothingListening) {
  LogCapture log;
  HttpClient<TcpSocket> client("127.0.0.1", 1);  // a privileged port nobody serves in tests
  HttpClientResponse response;
  EXPECT_FALSE(client.Get("/x", response));
  // The error of the failed connect reaches the caller unchanged; 111 in the log is its Linux
  // error number.
  EXPECT_EQ(response.error, boost::asio::error::connection_refused);
  EXPECT_EQ(Messages(log), (std::vector<std::string>{
                               "Cannot connect to 127.0.0.1:1: Connection refused",
                               "Error making GET request to 127.0.0.1:/x : 111",
                           }));
}

// Reads split where the script says, so the cuts that a network only
// sometimes makes are made every time.
class ScriptedHttpClientTest : public ::testing::Test {
 protected:
  // The script and the written text are static members shared by all users of ScriptedSocket, so
  // they are cleared before and after each test.
  void SetUp() override {
    InitProcessObjects();
    ScriptedSocket::Reset();
  }
  void TearDown() override { ScriptedSocket::Reset(); }

  // Makes one script entry, and so one read, per character: "ok" becomes {"o", "k"}.
  static std::deque<std::string> Bytewise(const std::string& text) {
    std::deque<std::string> out;
    for (char c : text) {
      out.emplace_back(1, c);
    }
    return out;
  }
};

TEST_F(ScriptedHttpClientTest, SendsTheRequestTextExactly) {
  ScriptedSocket::script = {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
  HttpClient<ScriptedSocket> client("localhost", 80);
  HttpClientResponse response;
  ASSERT_TRUE(client.Get("/a/b?c", response));
  // The whole text is compared, so a changed header, order or line ending fails the test. The
  // query stays in the path as given.
  EXPECT_EQ(ScriptedSocket::written,
            "GET /a/b?c HTTP/1.1\r\nHost: localhost\r\nConnection: Keep-Alive\r\n\r\n");
  EXPECT_EQ(response.body, "ok");
}

TEST_F(ScriptedHttpClientTest, ReadsWhereverTheStreamIsCut) {
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes 5 and 6 add up to the 11 bytes of "hello world", and the chunk of size 0 ends the
  // body.
  const std::string chunkedBody = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  // The header name in lower case and the plus sign before the number must both be accepted.
  const std::string lengthResponse = "HTTP/1.1 200 OK\r\ncontent-length: +11\r\n\r\nhello world";
  struct Case {
    const char* name;
    // Each entry is what one read returns, so the borders between entries are the cuts under test.
    std::deque<std::string> script;
  } cases[] = {
      // The head fills the first read exactly; the body comes after.
      {"chunked head alone", {chunkedHead, chunkedBody}},
      {"chunked bytewise", Bytewise(chunkedHead + chunkedBody)},
      {"chunked in one read", {chunkedHead + chunkedBody}},
      {"length bytewise", Bytewise(lengthResponse)},
      {"length in one read", {lengthResponse}},
      // Both given: the length rules.
      {"length and chunked",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 11\r\n\r\nhello world"}},
      // A later Content-Length replaces an earlier one.
      {"two lengths",
       {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 11\r\n\r\nhello world"}},
  };
  for (const auto& c : cases) {
    // Assigning replaces whatever the previous case left unread.
    ScriptedSocket::script = c.script;
    HttpClient<ScriptedSocket> client("localhost", 80);
    HttpClientResponse response;
    EXPECT_TRUE(client.Get("/", response)) << c.name;
    EXPECT_EQ(response.body, "hello world") << c.name;
    // Each script ends exactly where its body ends, so the connection can be used again.
    EXPECT_TRUE(client.IsConnected()) << c.name;
  }
}

TEST_F(ScriptedHttpClientTest, RefusalsAndTheirLines) {
  // An empty script entry is a read that brings no bytes. In each case the first line names the
  // cause and the second reports status 0. The length 2147483648 is one more than a signed 32-bit
  // integer holds and is refused as a bad length, while -1 gives the general line for an invalid
  // response.
  struct Case {
    const char* name;
    std::deque<std::string> script;
    std::vector<std::string> lines;
  } cases[] = {
      {"empty read in the head",
       {"HTTP/1.1 200 OK\r\n", ""},
       {"Incomplete HTTP response headers", "Response != 200 OK: 0"}},
      {"empty read in the body",
       {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", ""},
       {"Incomplete HTTP body", "Response != 200 OK: 0"}},
      {"empty read in a chunked body",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab", ""},
       {"Incomplete HTTP body", "Response != 200 OK: 0"}},
      {"not a head",
       {"SMTP ready\r\n\r\n"},
       {"Cannot parse HTTP response headers", "Response != 200 OK: 0"}},
      {"bad chunk size",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
       {"Cannot parse chunked body", "Response != 200 OK: 0"}},
      {"length out of range",
       {"HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n"},
       {"Invalid HTTP response Content-Length", "Response != 200 OK: 0"}},
      {"negative length, nothing else",
       {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"},
       {"Invalid HTTP response", "Response != 200 OK: 0"}},
      {"41 headers",
       {"HTTP/1.1 200 OK\r\n" +
        [] {
          // Writes X-0 to X-40; with Content-Length the head has 42 headers. Each line is well
          // formed, yet the head as a whole is refused.
          std::string h;
          for (int i = 0; i < 41; ++i) {
            h += "X-" + std::to_string(i) + ": y\r\n";
          }
          return h;
        }() +
        "Content-Length: 0\r\n\r\n"},
       {"Cannot parse HTTP response headers", "Response != 200 OK: 0"}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    ScriptedSocket::script = c.script;
    HttpClient<ScriptedSocket> client("localhost", 80);
    HttpClientResponse response;
    EXPECT_FALSE(client.Get("/", response)) << c.name;
    EXPECT_EQ(Messages(log), c.lines) << c.name;
    // A refused answer may have been read only in part, so its connection must not carry another
    // request.
    EXPECT_FALSE(client.IsConnected()) << c.name;
  }
}

TEST_F(ScriptedHttpClientTest, BytesAfterAChunkedBodyEndTheConnection) {
  // The bytes after the closing chunk look like the start of another answer that no request asked
  // for.
  ScriptedSocket::script = {
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\nHTTP/1.1 200"};
  HttpClient<ScriptedSocket> client("localhost", 80);
  HttpClientResponse response;
  ASSERT_TRUE(client.Get("/", response));
  EXPECT_EQ(response.body, "ok");
  // The body is still delivered, but the connection is given up: kept open, it would hand the
  // leftover bytes to the next request.
  EXPECT_FALSE(client.IsConnected());
}

}  // namespace

}  // namespace HttpClientCases
