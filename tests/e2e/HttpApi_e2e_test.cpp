// JSON-RPC calls to the real service over curl and raw sockets: every body
// framing, the exact response head, chunk sizes, the body limit, the 417 and
// 400 replies, keep-alive and pipelining. Every call names a service the
// daemon does not have, so each is answered the same small way (an
// operation_not_found error) whatever the framing. Responses are read back by
// the independent reader of
// tests/sorn/http/HttpResponses.py (http.client and Python's json).

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/Harness.h"
#include "tests/sorn/http/HttpTestSupport.h"
#include "tests/support/Shell.h"

namespace {

using namespace HttpTest;
using nlohmann::json;
using PyloE2e::Harness;

using PyloE2e::kRunning;
// Checked in two places: as a key inside the body's error object and as the value of the
// sorn-error response header.
constexpr const char* kNotFound = "com.morvex.sorn.std.errors.operation_not_found";
// Compared with everything a connection received, so header order counts and a stray byte before
// or after the reply fails the test.
const std::string kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nContent-Type: text/plain\r\n"
    "Connection: close\r\nServer: Sorn-PicoHttp\r\n\r\n";
// The header order differs from the 400 reply (Connection comes before Content-Length), and the
// comparison is byte for byte, so the two can't be built from one template.
const std::string kExpectationFailed =
    "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// The service name comes back in the answer's "Unknown interface" message and the id in its id
// field. Tests use the first to tell answers apart and the second to set a body's size.
std::string Unknown(const std::string& service = "com.example.none", const std::string& id = "7") {
  return Call(service, "get", "", id);
}

// Output of a shell command (standard output and error).
std::string Shell(const std::string& command) { return Testing::Shell(command + " 2>&1"); }

// One connection per call, read until the server ends it. The last request must therefore make the
// server close, by sending Connection: close or by being refused. A failed connect gives a default
// Received, which the callers' checks on the bytes then reject.
Received Exchange(const std::string& bytes, bool shutdownWrite = false) {
  const int fd = Connect(6832);
  if (fd < 0) return {};
  SendAll(fd, bytes);
  // Closes the sending half alone: the server sees the end of the request while its reply can
  // still be read.
  if (shutdownWrite) ::shutdown(fd, SHUT_WR);
  Received r = ReadToClose(fd);
  ::close(fd);
  return r;
}

class HttpApiE2e : public ::testing::Test {
 protected:
  // Both log lines are awaited before a test body runs, so no test connects before the port is
  // listening.
  void SetUp() override {
    nlohmann::json config = pylo_.BaseConfig();
    config["fileLog"]["level"] = "debug";
    pylo_.Start(config);
    ASSERT_TRUE(pylo_.WaitForLine(kRunning));
    ASSERT_TRUE(pylo_.WaitForLine("Listening on: [::]:6832"));
  }
  // The exit status is part of every test: a service that answered correctly but doesn't shut down
  // cleanly on SIGTERM still fails.
  void TearDown() override {
    pylo_.Signal(SIGTERM);
    EXPECT_EQ(pylo_.WaitExit(), 0);
  }
  Harness pylo_;
};

TEST_F(HttpApiE2e, CurlCallsOfEveryFramingAreAnsweredAsAnUnknownService) {
  const std::string body = Unknown();
  // With --raw curl leaves the chunked coding in its output, and -i keeps the heads, so the reader
  // sees the framing as sent. The body sits in single quotes for the shell and must not contain
  // one.
  const std::string curl =
      "curl -s -i --raw -H 'Content-Type: application/json' --data '" + body + "' ";
  struct Case {
    const char* name;
    std::string options;
    // True when the server must send a 100 response ahead of the final one, making two responses
    // in the output.
    bool interim;
  };
  const std::string v4 = " http://127.0.0.1:6832/api";
  const std::vector<Case> cases = {
      {"content-length", v4, false},
      {"chunked", "-H 'Transfer-Encoding: chunked'" + v4, false},
      {"100-continue", "-H 'Expect: 100-continue'" + v4, true},
      {"100-continue chunked", "-H 'Expect: 100-continue' -H 'Transfer-Encoding: chunked'" + v4,
       true},
      {"ipv6", "-g http://[::1]:6832/api", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Shell(curl + c.options);
    const json responses = Responses(out);
    ASSERT_EQ(responses.size(), c.interim ? 2u : 1u) << out;
    if (c.interim) {
      EXPECT_EQ(responses[0]["line"], "HTTP/1.1 100 Continue");
    }
    const json& response = responses.back();
    EXPECT_TRUE(response["json"]) << out;
    const json call = json::parse(response["body"].get<std::string>());
    EXPECT_EQ(call["jsonrpc"], "2.0");
    EXPECT_EQ(call["id"], "7");
    EXPECT_TRUE(call["result"]["error"]["ERROR"].contains(kNotFound)) << call.dump();
    // The exact head of every call's response.
    const std::size_t head = out.find("HTTP/1.1 200 OK");
    // The search for the blank line starts at the 200 status line, because an interim 100 head has
    // a blank line of its own. The added 4 keeps the closing CRLF pair in the compared text.
    EXPECT_EQ(out.substr(head, out.find("\r\n\r\n", head) + 4 - head),
              std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: "
                          "application/json\r\nConnection: Keep-Alive\r\nsorn-error: ") +
                  kNotFound + "\r\nServer: Sorn-PicoHttp\r\n\r\n");
  }
}

// Two URLs in one curl command let curl reuse its connection for the second. The verbose trace
// tells whether it did, and counting the 200 status lines shows that both calls were answered
// either way; 100 responses don't match that text.
TEST_F(HttpApiE2e, CurlReusesTheConnectionAfterEveryFramingUnlessAskedToClose) {
  const std::string body = Unknown();
  struct Case {
    const char* name;
    std::string options;
    bool reused;
  };
  const std::vector<Case> cases = {
      {"content-length", "", true},
      {"chunked", "-H 'Transfer-Encoding: chunked'", true},
      {"100-continue", "-H 'Expect: 100-continue'", true},
      {"close", "-H 'Connection: close'", false},
      {"HTTP/1.0", "-0", false},
  };
  for (const auto& c : cases) {
    const std::string out =
        Shell("curl -sv -o /dev/null -H 'Content-Type: application/json' --data '" + body + "' " +
              c.options + " http://127.0.0.1:6832/a http://127.0.0.1:6832/b");
    EXPECT_EQ(out.find("Re-using existing connection") != std::string::npos, c.reused)
        << c.name << "\n"
        << out;
    std::size_t answers = 0;
    for (std::size_t pos = out.find("< HTTP/1.1 200 OK"); pos != std::string::npos;
         pos = out.find("< HTTP/1.1 200 OK", pos + 1)) {
      ++answers;
    }
    EXPECT_EQ(answers, 2u) << c.name;
  }
}

// The response body's length grows by one byte per byte of the request id,
// which the answer carries back whole (texts quoted in messages are cut).
TEST_F(HttpApiE2e, ResponseBodiesGoOutInChunksOfAtMost64KiB) {
  auto bodyOf = [](const std::string& service, const std::string& id) {
    const Received r = Exchange(Post(Unknown(service, id), "Connection: close\r\n"));
    return Responses(r.bytes);
  };
  const json probe = bodyOf("s", "7");
  ASSERT_EQ(probe.size(), 1u);
  // Body size with a one-character id. Adding size - base more digits gives the wanted size: were
  // the base 120, 180 more would make 300. The base must not exceed the smallest case, or the
  // unsigned subtraction wraps.
  const std::size_t base = probe[0]["body"].get<std::string>().size();
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;
  };
  // The final 0 is the terminating chunk. 65537 is one byte over a full chunk, so a chunk of 1
  // follows; 150000 is 2 * 65536 + 18928.
  const std::vector<Case> cases = {
      {300, {300, 0}},
      {65537, {65536, 1, 0}},
      {150000, {65536, 65536, 18928, 0}},
  };
  for (const auto& c : cases) {
    const std::string id = "7" + std::string(c.size - base, '7');
    const json responses = bodyOf("s", id);
    ASSERT_EQ(responses.size(), 1u) << c.size;
    EXPECT_EQ(responses[0]["body"].get<std::string>().size(), c.size);
    EXPECT_EQ(responses[0]["chunks"].get<std::vector<std::size_t>>(), c.chunks) << c.size;
    EXPECT_TRUE(responses[0]["json"]) << c.size;
  }
  const Received raw =
      Exchange(Post(Unknown("s", "7" + std::string(300 - base, '7')), "Connection: close\r\n"));
  // 300 is 12c in hexadecimal: the size line is lower case, unpadded, and directly follows the
  // head's blank line.
  EXPECT_NE(raw.bytes.find("\r\n\r\n12c\r\n{"), std::string::npos);
  EXPECT_EQ(raw.bytes.substr(raw.bytes.size() - 8), "}\r\n0\r\n\r\n");
}

TEST_F(HttpApiE2e, TheBodyLimitIs2500000BytesPlainAndChunked) {
  const std::string call = Unknown();
  // Trailing spaces are legal JSON whitespace, so the padded call still parses and gets its usual
  // answer at exactly the limit.
  const std::string exact = call + std::string(2'500'000 - call.size(), ' ');
  struct Case {
    const char* name;
    std::string request;
    bool accepted;
  };
  // The chunked case of 2500000 passes although its framing adds bytes on the wire: the limit
  // counts the decoded body. Refused requests don't ask for a close, so there the close is the
  // server's own doing.
  const std::vector<Case> cases = {
      {"length 2500000", Post(exact, "Connection: close\r\n"), true},
      {"length 2500001", Post(exact + " "), false},
      {"chunked 2500000", PostChunked(exact, "Connection: close\r\n", 65536), true},
      {"chunked 2500001", PostChunked(exact + " ", "", 65536), false},
  };
  for (const auto& c : cases) {
    const Received r = Exchange(c.request);
    EXPECT_TRUE(r.closed) << c.name;
    if (c.accepted) {
      const json responses = Responses(r.bytes);
      ASSERT_EQ(responses.size(), 1u) << c.name;
      EXPECT_EQ(HeaderOf(responses[0], "sorn-error"), kNotFound) << c.name;
    } else {
      EXPECT_EQ(r.bytes, kBadRequest) << c.name;
    }
  }
  EXPECT_TRUE(pylo_.WaitForLine("Error: Sorn Transport Http:2(message too long)"));
}

TEST_F(HttpApiE2e, RepliesToRequestsThatCannotBeTaken) {
  // Ends without the blank line, so that each case can add headers before its body. The name hides
  // the json alias within this test.
  const std::string json = "POST /api HTTP/1.1\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"expect other than 100-continue", json + "Expect: 100-later\r\nContent-Length: 2\r\n\r\n{}",
       kExpectationFailed},
      {"no content type", "POST /api HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", kBadRequest},
      {"length cut short", json + "Content-Length: 10\r\n\r\n{}", kBadRequest},
      {"chunked cut short", json + "Transfer-Encoding: chunked\r\n\r\n5\r\n{}", kBadRequest},
      {"bad chunk size", json + "Transfer-Encoding: chunked\r\n\r\nxyz\r\n{}\r\n0\r\n\r\n",
       kBadRequest},
  };
  for (const auto& c : cases) {
    // The half-close is what makes the cut-short cases complete: 2 of 10 promised bytes, or 2 of a
    // 5-byte chunk, could otherwise be the start of a body still on its way.
    const Received r = Exchange(c.bytes, true);
    EXPECT_EQ(r.bytes, c.expected) << c.name;
    EXPECT_TRUE(r.closed) << c.name;
  }
  EXPECT_TRUE(pylo_.WaitForLine("Invalid Http request: Expect header value is not 100-continue"));
  EXPECT_TRUE(pylo_.WaitForLine("Error: Sorn Transport PicoHttp:6(incomplete body)"));
  EXPECT_TRUE(pylo_.WaitForLine("Error: Sorn Transport PicoHttp:2(chunk parse error)"));
}

TEST_F(HttpApiE2e, EmptyBodiesAndPipelinedRequestsOnOneConnection) {
  const std::string expect = "Expect: 100-continue\r\n";
  // Six requests give eight responses, as the two with Expect each get a 100 first: 0 and 1 answer
  // the empty bodies, 2 and 4 are the interim ones, and 3, 5, 6 and 7 answer a to d. The last asks
  // for the close that ends the read.
  const Received r = Exchange(Post("") + PostChunked("") + Post(Unknown("a"), expect) +
                              PostChunked(Unknown("b"), expect, 16) + Post(Unknown("c")) +
                              Post(Unknown("d"), "Connection: close\r\n"));
  EXPECT_TRUE(r.closed);
  const json responses = Responses(r.bytes);
  ASSERT_EQ(responses.size(), 8u) << r.bytes;
  // Empty bodies: the reader's parse error, and the connection goes on.
  for (int i : {0, 1}) {
    EXPECT_EQ(HeaderOf(responses[i], "sorn-error"), "invalid_request");
    EXPECT_EQ(json::parse(responses[i]["body"].get<std::string>())["error"]["code"], -32700);
  }
  EXPECT_EQ(responses[2]["status"], 100);
  EXPECT_EQ(responses[4]["status"], 100);
  // Pairs a response's index with the service its request named, which proves that answers keep
  // the order of the requests.
  const std::vector<std::pair<int, std::string>> calls = {{3, "a"}, {5, "b"}, {6, "c"}, {7, "d"}};
  for (const auto& [i, service] : calls) {
    ASSERT_TRUE(responses[i]["json"]) << i;
    const json call = json::parse(responses[i]["body"].get<std::string>());
    EXPECT_NE(call.dump().find("Unknown interface: " + service), std::string::npos) << i;
  }
  EXPECT_EQ(HeaderOf(responses[7], "Connection"), "close");
}

TEST_F(HttpApiE2e, PeersThatResetDuringTheirResponseLeaveTheServiceServing) {
  // Answers of about 300 kB: the reset comes while they are being written.
  const std::string request = Post(Unknown("s" + std::string(150'000, 'x')));
  for (int i = 0; i < 20; ++i) {
    const int fd = Connect(6832);
    ASSERT_GE(fd, 0);
    SendAll(fd, request);
    if (i % 2) ReadUntil(fd, "\r\n\r\n");  // half of them once the head has come
    // Lingering on with a zero timeout makes close drop the connection with a reset instead of an
    // orderly end.
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
  }
  // A new connection to the same process must still get a full answer after the twenty resets.
  const Received r = Exchange(Post(Unknown("after"), "Connection: close\r\n"));
  const json responses = Responses(r.bytes);
  ASSERT_EQ(responses.size(), 1u) << r.bytes;
  EXPECT_NE(responses[0]["body"].get<std::string>().find("Unknown interface: after"),
            std::string::npos);
}

}  // namespace
