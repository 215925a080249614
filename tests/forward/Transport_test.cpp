#include "forward/Transport.h"

#include <arpa/inet.h>
#include <ifaddrs.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "tests/forward/Backends.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace ForwardTesting;

TEST(ForwardTransportHttp, AnswersSortedAsOtlpSays) {
  const std::string statusBody = RpcStatus(3, "span name too long", std::nullopt);
  const struct {
    const char* name;
    HttpBackend::Reply reply;
    Expected expected;
  } rows[] = {
      {"ok", {}, {Kind::kSent, 0, std::nullopt, ""}},
      {"ok with an empty partial success",
       {.status = 200, .headers = "", .body = PartialSuccess(0, ""), .hang = false},
       {Kind::kSent, 0, std::nullopt, ""}},
      {"partial success",
       {.status = 200, .headers = "", .body = PartialSuccess(3, "3 spans too old"), .hang = false},
       {Kind::kPartial, 3, std::nullopt, "3 spans too old"}},
      {"503 with Retry-After",
       {.status = 503, .headers = "retry-after: 7\r\n", .body = "", .hang = false},
       {Kind::kRetryable, 0, milliseconds(7000), "HTTP 503"}},
      {"429",
       {.status = 429, .headers = "", .body = "", .hang = false},
       {Kind::kRetryable, 0, std::nullopt, "HTTP 429"}},
      {"400 with a status",
       {.status = 400,
        .headers = "content-type: application/x-protobuf\r\n",
        .body = statusBody,
        .hang = false},
       {Kind::kRefusedWhole, 0, std::nullopt, "HTTP 400: span name too long"}},
      {"413",
       {.status = 413, .headers = "", .body = "", .hang = false},
       {Kind::kRefusedWhole, 0, std::nullopt, "HTTP 413"}},
      {"403",
       {.status = 403, .headers = "", .body = "", .hang = false},
       {Kind::kUnauthorized, 0, std::nullopt, "HTTP 403"}},
      {"404",
       {.status = 404, .headers = "", .body = "", .hang = false},
       {Kind::kRejected, 0, std::nullopt, "HTTP 404"}},
      // A backend that echoes the token: the reason holds the header's name,
      // whatever the form of the echo.
      {"401 echoing the header",
       {.status = 401,
        .headers = "content-type: text/plain\r\n",
        .body = "bad token " + std::string(kSecret),
        .hang = false},
       {Kind::kUnauthorized, 0, std::nullopt,
        "HTTP 401: bad token (authorization) (authorization)"}},
      {"401 echoing the token alone, in upper case",
       {.status = 401,
        .headers = "content-type: application/json\r\n",
        .body = "{\"token\": \"S3CR3T-T0KEN\"}",
        .hang = false},
       {Kind::kUnauthorized, 0, std::nullopt, "HTTP 401: {\"token\": \"(authorization)\"}"}},
      {"401 echoing the token across the body's bound in a reason",
       {.status = 401,
        .headers = "content-type: text/plain\r\n",
        .body = std::string(110, '.') + " s3cr3t-t0ken",
        .hang = false},
       {Kind::kUnauthorized, 0, std::nullopt, "HTTP 401: " + std::string(110, '.') + " (auth"}},
      {"a partial success echoing the token",
       {.status = 200,
        .headers = "",
        .body = PartialSuccess(1, "s3cr3t-t0ken is old"),
        .hang = false},
       {Kind::kPartial, 1, std::nullopt, "partial success: (authorization) is old"}},
      {"a partial success whose message is not UTF-8",
       {.status = 200, .headers = "", .body = PartialSuccess(2, "bad \xc0 spans"), .hang = false},
       {Kind::kPartial, 2, std::nullopt, "partial success: bad \xEF\xBF\xBD spans"}},
  };
  ExpectAnswers<HttpBackend>(rows, Protocol::kHttpProtobuf);
}

TEST(ForwardTransportHttp, SendsGzipOrPlainWithTheHeadersOnOneConnection) {
  const std::string request = ExportRequest();
  for (const bool gzip : {true, false}) {
    SCOPED_TRACE(gzip ? "gzip" : "none");
    HttpBackend backend({});
    TransportSettings settings = Plain(backend.endpoint(), Protocol::kHttpProtobuf);
    settings.gzip = gzip;
    Transport transport(settings);
    ASSERT_EQ(transport.Send(request).kind, Kind::kSent);
    ASSERT_EQ(transport.Send(request).kind, Kind::kSent);
    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(backend.connections(), 1);
    const std::string& head = requests[0].head;
    EXPECT_EQ(head.rfind("post /v1/traces http/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("content-type: application/x-protobuf\r\n"), std::string::npos);
    EXPECT_NE(head.find("authorization: bearer s3cr3t-t0ken\r\n"), std::string::npos);
    EXPECT_NE(head.find("x-tenant: blue\r\n"), std::string::npos);
    EXPECT_EQ(head.find("content-encoding: gzip") != std::string::npos, gzip);
    EXPECT_EQ(gzip ? Gunzip(requests[0].body) : requests[0].body, request);
  }
}

TEST(ForwardTransportHttp, FailuresToReachTheBackendAreRetryable) {
  const std::string request = ExportRequest();
  {
    ClosedPort closed;
    const std::string where = "127.0.0.1:" + std::to_string(closed.port());
    Transport transport(Plain("http://" + where, Protocol::kHttpProtobuf));
    ExpectResult(transport.Send(request),
                 {Kind::kRetryable, 0, std::nullopt, "connection refused to " + where});
  }
  {
    // The bound holds for the whole exchange: the backend reads the request
    // and never answers.
    HttpBackend backend({.status = 200, .headers = "", .body = "", .hang = true});
    TransportSettings settings = Plain(backend.endpoint(), Protocol::kHttpProtobuf);
    settings.timeout = milliseconds(300);
    Transport transport(settings);
    const auto start = std::chrono::steady_clock::now();
    ExpectResult(transport.Send(request), {Kind::kRetryable, 0, std::nullopt, "within 300 ms"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

// An endpoint the configuration shows to be one of the service's own doors.
TEST(ForwardTransportLoop, OwnDoorsKnownFromTheConfiguration) {
  using boost::asio::ip::make_address;
  // One of this host's own addresses beyond loopback, when it has one.
  std::string hostAddress;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text,
                  sizeof text);
      if (!make_address(text).is_loopback()) hostAddress = text;
    }
    ::freeifaddrs(list);
  }
  const struct {
    std::string endpoint;
    const char* door;   // the door's address, port 4317
    std::string fault;  // a part of it; empty: none
  } rows[] = {
      {"http://127.0.0.1:4317", "127.0.0.1",
       "the endpoint `http://127.0.0.1:4317` is this service's own door `/otlpGrpc/port` (4317 on "
       "127.0.0.1): every span sent there would come back to be sent again"},
      {"http://LOCALHOST:4317", "::1", "own door `/otlpGrpc/port` (4317 on ::1)"},
      {"http://127.0.0.2:4317", "0.0.0.0", "(4317 on 0.0.0.0)"},
      {"http://0.0.0.0:4317", "127.0.0.1", "(4317 on 127.0.0.1)"},
      {"http://127.0.0.2:4317", "127.0.0.1", ""},
      {"http://127.0.0.1:4318", "127.0.0.1", ""},
      {"http://[::1]:4317", "0.0.0.0", ""},
      {"http://backend.example:4317", "0.0.0.0", ""},  // found out once connected
      {"http://" + (hostAddress.empty() ? "127.0.0.1" : hostAddress) + ":4317", "0.0.0.0",
       "(4317 on 0.0.0.0)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.endpoint + " " + row.door);
    TransportSettings settings = Plain(row.endpoint, Protocol::kGrpc);
    settings.ownDoors = {{"/otlpGrpc/port", "", true, 4317, {make_address(row.door)}},
                         {"/udp/binaryPort", "", false, 4318, {make_address(row.door)}}};
    const std::string fault = LoopFault(settings);
    if (row.fault.empty()) {
      EXPECT_EQ(fault, "");
    } else {
      EXPECT_NE(fault.find(row.fault), std::string::npos) << fault;
    }
  }
}

// Made with such an endpoint, the transport sends nothing: every Send
// answers the fault, and the door never sees a connection.
TEST(ForwardTransportLoop, NothingGoesToAnOwnDoor) {
  HttpBackend backend({});
  TransportSettings settings = Plain(backend.endpoint(), Protocol::kHttpProtobuf);
  const auto port = static_cast<std::uint16_t>(
      std::stoi(backend.endpoint().substr(backend.endpoint().rfind(':') + 1)));
  settings.ownDoors = {
      {"/otlp/port", "", true, port, {boost::asio::ip::make_address("127.0.0.1")}}};
  Transport transport(settings);
  ExpectResult(transport.Send(ExportRequest()),
               {Kind::kRetryable, 0, std::nullopt, "this service's own door `/otlp/port`"});
  EXPECT_EQ(backend.connections(), 0);
}

TEST(ForwardTransportHttp, CancelEndsASendAtOnce) {
  HttpBackend backend({.status = 200, .headers = "", .body = "", .hang = true});
  Transport transport(Plain(backend.endpoint(), Protocol::kHttpProtobuf));
  auto sent = std::async(std::launch::async, [&] { return transport.Send(ExportRequest()); });
  // Cancelled once the backend holds the request, so that the send is mid-way.
  while (backend.requests().empty()) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  const auto start = std::chrono::steady_clock::now();
  transport.Cancel();
  const SendResult result = sent.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(result.kind, Kind::kRetryable);
  EXPECT_EQ(result.reason, "the forwarder is stopping");
  // And every later send too: the stop has begun.
  EXPECT_EQ(transport.Send(ExportRequest()).reason, "the forwarder is stopping");
}

// A look at the backend connects and sends nothing: a closed port is named
// as a request would name it, a listening one is reachable.
TEST(ForwardTransportHttp, AProbeConnectsAndSendsNothing) {
  {
    ClosedPort closed;
    const std::string where = "127.0.0.1:" + std::to_string(closed.port());
    Transport transport(Plain("http://" + where, Protocol::kHttpProtobuf));
    ExpectResult(transport.Probe(),
                 {Kind::kRetryable, 0, std::nullopt, "connection refused to " + where});
  }
  HttpBackend backend({});
  Transport transport(Plain(backend.endpoint(), Protocol::kHttpProtobuf));
  ExpectResult(transport.Probe(), {Kind::kSent, 0, std::nullopt, ""});
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_EQ(transport.Send(ExportRequest()).kind, Kind::kSent);
  EXPECT_EQ(backend.requests().size(), 1u);
}

// A token rotated in the headers file goes with the next request, without a
// new transport, however the file was changed; a changed file with faults,
// or one gone, keeps the headers sent before and is said once, never
// showing a value.
TEST(ForwardTransportHttp, AChangedHeadersFileIsReadAgain) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("fwd-headers-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string file = (dir / "headers").string();
  // As a tool that renews a token does: a new file renamed over the old.
  // Its owner's alone, as the start requires of a file of secrets.
  const auto renamed = [&](const std::string& text) {
    std::ofstream(file + ".new") << text;
    fs::permissions(file + ".new", fs::perms::owner_read | fs::perms::owner_write);
    fs::rename(file + ".new", file);
  };
  renamed("authorization: Bearer old-token-1\n");
  HttpBackend backend({});
  TransportSettings settings = Plain(backend.endpoint(), Protocol::kHttpProtobuf);
  std::vector<std::string> faults;
  settings.headers = Forward::ReadHeadersFile(file, faults);
  Transport transport(settings, file);
  LogCapture log;
  const struct {
    const char* name;
    std::function<void()> change;
    std::string sent;      // the authorization header sent next
    std::size_t warnings;  // lines said of the file so far
  } rows[] = {
      {"as read at the start", [] {}, "bearer old-token-1", 0},
      {"renamed over", [&] { renamed("authorization: Bearer new-token-2\n"); },
       "bearer new-token-2", 0},
      {"rewritten in place",
       [&] { std::ofstream(file) << "authorization: Bearer newer-token-3\n"; },
       "bearer newer-token-3", 0},
      {"with a fault", [&] { renamed("authorization: Bearer SECRET-4\nbad header: SECRET-5\n"); },
       "bearer newer-token-3", 1},
      {"the same faulty file", [] {}, "bearer newer-token-3", 1},
      {"gone", [&] { fs::remove(file); }, "bearer newer-token-3", 2},
      {"back", [&] { renamed("authorization: Bearer back-token-6\n"); }, "bearer back-token-6", 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.change();
    ASSERT_EQ(transport.Send(ExportRequest()).kind, Kind::kSent);
    const std::string head = backend.requests().back().head;
    const std::size_t at = head.find("authorization: ");
    ASSERT_NE(at, std::string::npos) << head;
    EXPECT_EQ(head.substr(at + 15, head.find("\r\n", at) - at - 15), row.sent);
    std::size_t warnings = 0;
    for (const auto& line : log.Lines("Forward")) {
      EXPECT_EQ(line.message.find("SECRET"), std::string::npos) << line.message;
      EXPECT_EQ(line.message.find("-token-"), std::string::npos) << line.message;
      if (line.severity == kWarning) ++warnings;
    }
    EXPECT_EQ(warnings, row.warnings);
  }
  // The fault named by its file and line.
  const auto lines = log.Lines("Forward");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const LogCapture::Line& line) {
    return line.message.find("`" + file + "` line 2: ") != std::string::npos;
  }));
  fs::remove_all(dir);
}

}  // namespace
