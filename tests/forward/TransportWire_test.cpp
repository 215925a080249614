#include "forward/TransportWire.h"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "collector/otlp/trace.pb.h"
#include "sorn/core/common/Base64.h"
#include "tests/forward/Certificates.h"

namespace {

using namespace Forward;
using Wire::Answer;
using Kind = SendResult::Kind;
using std::chrono::milliseconds;
namespace v1 = pylo::otlp::v1;

TEST(ForwardEndpoint, FormsAsTheSdksWriteThem) {
  constexpr auto kGrpc = Protocol::kGrpc;
  constexpr auto kHttp = Protocol::kHttpProtobuf;
  const std::string exportPath = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";
  const struct {
    std::string endpoint;
    Protocol protocol;
    std::string url;        // empty: a fault
    std::string authority;  // or the fault's part
  } rows[] = {
      {"https://backend.example:4317", kGrpc, "https://backend.example:4317" + exportPath,
       "backend.example:4317"},
      {"http://127.0.0.1:4317/", kGrpc, "http://127.0.0.1:4317" + exportPath, "127.0.0.1:4317"},
      {"https://[::1]:4317", kGrpc, "https://[::1]:4317" + exportPath, "[::1]:4317"},
      {"http://collector:4318", kHttp, "http://collector:4318/v1/traces", "collector:4318"},
      {"HTTPS://collector/", kHttp, "https://collector:443/v1/traces", "collector:443"},
      {"https://gw.example/tenant/v1/traces?x=1", kHttp,
       "https://gw.example:443/tenant/v1/traces?x=1", "gw.example:443"},
      {"collector:4317", kGrpc, "", "must start with https://"},
      {"ftp://collector", kHttp, "", "must start with https://"},
      {"https://collector:4317/v1/traces", kGrpc, "", "has a path"},
      {"https://user:hunter2@collector", kHttp, "", "holds credentials"},
      {"https://", kHttp, "", "`https://`"},
      {"https://collector:4318/#top", kHttp, "", "fragment"},
      {"http://collector:0", kGrpc, "", "has a port outside 1 to 65535"},
      {"http://collector:65536", kGrpc, "", "has a port outside 1 to 65535"},
      {"http://collector:-1", kHttp, "", "has a port outside 1 to 65535"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.endpoint);
    std::string fault;
    const auto endpoint = Wire::ParseEndpoint(row.endpoint, row.protocol, fault);
    if (row.url.empty()) {
      ASSERT_FALSE(endpoint);
      EXPECT_NE(fault.find(row.authority), std::string::npos) << fault;
      EXPECT_EQ(fault.find("hunter2"), std::string::npos) << fault;
    } else {
      ASSERT_TRUE(endpoint) << fault;
      EXPECT_EQ(endpoint->url, row.url);
      EXPECT_EQ(endpoint->authority, row.authority);
      EXPECT_EQ(row.authority.substr(row.authority.rfind(':') + 1), std::to_string(endpoint->port));
      EXPECT_EQ(row.authority.find(endpoint->host), row.authority.starts_with('[') ? 1u : 0u);
      EXPECT_EQ(endpoint->tls, row.url.starts_with("https"));
    }
  }
}

// A line pasted wrong puts the secret where the name belongs: a fault
// names the line by its number and what is wrong, never a name or a value
// of the file (only a name of the forwarder's own list).
TEST(ForwardHeaders, LinesKeptOrRefusedByNumberNeverShowingANameOrValue) {
  std::vector<std::string> faults;
  const Wire::Headers headers = Wire::ParseHeaderLines(
      "# the backend's token\n"
      "\n"
      "Authorization: Bearer SECRET-1\r\n"
      "x-scope-orgid:\tSECRET 2 \n"
      "no colon SECRET-3\n"
      "bad SECRET-4: x\n"
      "Content-Type: SECRET-5\n"
      "grpc-SECRET-6: x\n"
      "x-SECRET-9:   \n"
      "x-SECRET-10: SECRET\x01-7\n"
      "Bearer SECRET-11:x\n"
      "x-last: SECRET-8",
      faults);
  const Wire::Headers expected{
      {"authorization", "Bearer SECRET-1"}, {"x-scope-orgid", "SECRET 2"}, {"x-last", "SECRET-8"}};
  EXPECT_EQ(headers, expected);
  const std::vector<std::string> expectedFaults{
      "line 5: not a `name: value` line",
      "line 6: the header's name is not an HTTP token",
      "line 7: the header `content-type` is the forwarder's own",
      "line 8: the header is a `grpc-` header, the forwarder's own",
      "line 9: the header has no value",
      "line 10: the header's value holds a control character",
      "line 11: the header's name is not an HTTP token",
  };
  EXPECT_EQ(faults, expectedFaults);
}

class ForwardSettingsFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certificates_ = new ForwardTesting::Certificates("faults");
    std::ofstream(certificates_->File("garbage.pem")) << "not a certificate\n";
  }
  static void TearDownTestSuite() { delete certificates_; }
  void SetUp() override { ASSERT_TRUE(certificates_->made()) << certificates_->error(); }
  static std::string File(const std::string& name) { return certificates_->File(name); }
  static ForwardTesting::Certificates* certificates_;
};
ForwardTesting::Certificates* ForwardSettingsFaults::certificates_ = nullptr;

TEST_F(ForwardSettingsFaults, EndpointFilesHeadersAndTimeout) {
  TransportSettings good;
  good.endpoint = "https://backend.example:4317";
  good.certificate = File("ca.pem");
  good.clientCertificate = File("client.pem");
  good.clientKey = File("client.key");
  good.headers = {{"authorization", "Bearer SECRET"}};
  EXPECT_EQ(TransportFaults(good), std::vector<std::string>{});

  const struct {
    const char* name;
    void (*change)(TransportSettings&);
    std::string fault;
  } rows[] = {
      {"plaintext not asked for",
       [](TransportSettings& s) {
         s = TransportSettings();
         s.endpoint = "http://b:4317";
       },
       "set insecure"},
      {"certificates with plaintext",
       [](TransportSettings& s) {
         s.endpoint = "http://b:4317";
         s.insecure = true;
       },
       "certificates are given but the endpoint is plaintext"},
      {"a missing CA file", [](TransportSettings& s) { s.certificate += ".gone"; },
       "the CA file: cannot open `"},
      {"a folder as client key", [](TransportSettings& s) { s.clientKey = "/tmp"; },
       "the client key: `/tmp` is not a regular file"},
      {"a key without a certificate", [](TransportSettings& s) { s.clientCertificate.clear(); },
       "a client key without a client certificate"},
      {"a CA file of no certificate",
       [](TransportSettings& s) { s.certificate = File("garbage.pem"); },
       "garbage.pem` holds no PEM certificate"},
      {"a certificate file without its key", [](TransportSettings& s) { s.clientKey.clear(); },
       "client.pem` holds no PEM private key"},
      {"another certificate's key", [](TransportSettings& s) { s.clientKey = File("ca.key"); },
       "ca.key` does not match the client certificate"},
      {"a header value with a line break",
       [](TransportSettings& s) {
         s.headers = {{"authorization", "SECRET\r\nx: y"}};
       },
       "the header's value holds a control character"},
      {"no timeout", [](TransportSettings& s) { s.timeout = milliseconds(0); },
       "the timeout must be above 0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TransportSettings settings = good;
    row.change(settings);
    const std::vector<std::string> faults = TransportFaults(settings);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].find(row.fault), std::string::npos) << faults[0];
    EXPECT_EQ(faults[0].find("SECRET"), std::string::npos) << faults[0];
  }
}

TEST_F(ForwardSettingsFaults, HeadersFileFaultsNameTheFileAndLine) {
  std::ofstream(File("headers")) << "authorization: Bearer SECRET\nx-bad header: SECRET\n";
  std::filesystem::permissions(
      File("headers"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::vector<std::string> faults;
  const auto headers = ReadHeadersFile(File("headers"), faults);
  EXPECT_EQ(headers.size(), 1u);
  EXPECT_EQ(faults, std::vector<std::string>{"`" + File("headers") +
                                             "` line 2: the header's name is not an HTTP token"});
  faults.clear();
  EXPECT_TRUE(ReadHeadersFile(File("gone"), faults).empty());
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].find("the headers file: cannot open `" + File("gone") + "`"),
            std::string::npos)
      << faults[0];
}

// As ssh takes a private key: any access for group or others is refused.
TEST_F(ForwardSettingsFaults, AHeadersFileOthersMayReadIsRefused) {
  using std::filesystem::perms;
  std::ofstream(File("open-headers")) << "authorization: Bearer SECRET\n";
  const struct {
    perms mode;
    std::string fault;  // empty: none
  } rows[] = {
      {perms::owner_read | perms::owner_write, ""},
      {perms::owner_read, ""},
      {perms::owner_read | perms::owner_write | perms::group_read, "(mode 0640)"},
      {perms::owner_read | perms::others_read, "(mode 0404)"},
      {perms::owner_read | perms::group_write, "(mode 0420)"},
  };
  for (const auto& row : rows) {
    std::filesystem::permissions(File("open-headers"), row.mode);
    std::vector<std::string> faults;
    EXPECT_EQ(ReadHeadersFile(File("open-headers"), faults).size(), 1u);
    SCOPED_TRACE(row.fault);
    if (row.fault.empty()) {
      EXPECT_EQ(faults, std::vector<std::string>{});
    } else {
      EXPECT_EQ(faults, std::vector<std::string>{"the headers file `" + File("open-headers") +
                                                 "` is open to group or others " + row.fault +
                                                 ": a file of secrets must be its owner's alone "
                                                 "(chmod 0600)"});
    }
  }
}

// The example of docs/forwarding.md reads as it says.
TEST(ForwardHeaders, TheDocumentedExample) {
  std::ifstream in(std::string(PYLO_SOURCE_DIR) + "/docs/forwarding.md");
  std::string example;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "<!-- example-file: forward-headers -->") {
      inside = true;
    } else if (inside && line.starts_with("    ")) {
      example += line.substr(4) + "\n";
    } else if (inside) {
      break;
    }
  }
  std::vector<std::string> faults;
  const Wire::Headers expected{{"authorization", "Bearer 0123456789abcdef"},
                               {"x-scope-orgid", "team-a"}};
  EXPECT_EQ(Wire::ParseHeaderLines(example, faults), expected);
  EXPECT_EQ(faults, std::vector<std::string>{});
}

// The token as headers files hold it, and what each reason may show of it.
const Wire::Headers kEchoed = {
    {"authorization", "Bearer s3cr3t-T0ken-0123456789"}, {"x-tenant", "blue"}, {"x-debug", "1"}};

// No part of a value of 6 bytes or more survives in a reason: whole, in
// any case, without its scheme, cut by the reason's bound or by whoever
// cut the text first.
bool HoldsAPieceOfTheToken(const std::string& reason) {
  std::string lower = reason;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string token = "s3cr3t-t0ken-0123456789";
  for (std::size_t at = 0; at + 6 <= token.size(); ++at) {
    if (lower.find(token.substr(at, 6)) != std::string::npos) return true;
  }
  return false;
}

TEST(ForwardRedaction, NoPieceOfAValueInAnyForm) {
  const Wire::Redactor redactor(kEchoed);
  const std::string filler(240, '.');
  const struct {
    const char* name;
    std::string text;
    std::string reason;
  } rows[] = {
      {"the value whole", "bad Bearer s3cr3t-T0ken-0123456789",
       "bad (authorization) (authorization)"},
      {"the token alone", "token s3cr3t-T0ken-0123456789 expired", "token (authorization) expired"},
      {"in lower case", "s3cr3t-t0ken-0123456789", "(authorization)"},
      {"in upper case", "\"S3CR3T-T0KEN-0123456789\"", "\"(authorization)\""},
      {"across the bound", filler + "s3cr3t-T0ken-0123456789 and more",
       filler + "(authorization) ..."},
      {"cut short by the backend", "token s3cr3t-T0ken-012", "token (authorization)"},
      {"its end at the text's start", "T0ken-0123456789 expired", "(authorization) expired"},
      {"short values stay", "tenant blue, debug 1", "tenant blue, debug 1"},
      {"invalid UTF-8 repaired, controls blanked", "bad\xff\x01name\n", "bad\xEF\xBF\xBD name "},
      {"a long text cut on a character's edge", std::string(255, 'x') + "\xC3\xA9\xC3\xA9",
       std::string(255, 'x') + "..."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string reason = redactor.Printable(row.text);
    EXPECT_EQ(reason, row.reason);
    EXPECT_FALSE(HoldsAPieceOfTheToken(reason)) << reason;
  }
  EXPECT_EQ(redactor.Apply("libcurl: BEARER S3CR3T-T0KEN-0123456789!"),
            "libcurl: (authorization) (authorization)!");
}

TEST(ForwardOwnDoor, TheServicesTcpDoorsByAddressAndPort) {
  using boost::asio::ip::make_address;
  const ComponentPorts doors = {
      {"/otlpGrpc/port", "", true, 4317, {make_address("0.0.0.0")}},
      {"/otlp/port", "", true, 4318, {make_address("127.0.0.1"), make_address("::1")}},
      {"", "the API's TCP port", true, 6832, {make_address("::")}},
      {"/udp/binaryPort", "", false, 6833, {make_address("0.0.0.0")}},
  };
  const struct {
    const char* address;
    std::uint16_t port;
    bool local;
    std::string door;  // empty: none
  } rows[] = {
      {"127.0.0.1", 4317, true, "`/otlpGrpc/port` (4317 on 0.0.0.0)"},
      {"0.0.0.0", 4318, false, "`/otlp/port` (4318 on 127.0.0.1)"},  // reaches loopback
      {"10.1.2.3", 4317, true, "`/otlpGrpc/port` (4317 on 0.0.0.0)"},
      {"::ffff:10.1.2.3", 4317, true, "`/otlpGrpc/port` (4317 on 0.0.0.0)"},
      {"10.1.2.3", 4317, false, ""},  // another host
      {"::1", 4317, true, ""},        // IPv6 sockets are v6-only
      {"127.0.0.1", 4318, true, "`/otlp/port` (4318 on 127.0.0.1)"},
      {"127.0.0.2", 4318, true, ""},
      {"::1", 4318, true, "`/otlp/port` (4318 on ::1)"},
      {"::1", 6832, true, "the API's TCP port (6832 on ::)"},
      {"127.0.0.1", 6833, true, ""},  // UDP
      {"127.0.0.1", 4319, true, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.address) + " " + std::to_string(row.port));
    EXPECT_EQ(Wire::OwnDoor(make_address(row.address), row.port, doors, row.local), row.door);
  }
}

TEST(ForwardRetryAfter, SecondsAndDates) {
  const std::time_t now = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
  const struct {
    const char* value;
    std::optional<milliseconds> delay;
  } rows[] = {
      {"120", milliseconds(120000)},
      {" 7 ", milliseconds(7000)},
      {"Tue, 14 Nov 2023 22:13:50 GMT", milliseconds(30000)},
      {"Tue, 14 Nov 2023 22:00:00 GMT", milliseconds(0)},  // passed: at once
      {"99999999999999999999", std::nullopt},
      {"100000000", milliseconds(24 * 3600 * 1000)},  // a day at most
      {"-5", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(Wire::ParseRetryAfter(row.value, now), row.delay);
  }
}

std::string RetryInfoStatus(std::int64_t seconds, std::int32_t nanos) {
  v1::RpcStatus status;
  status.set_code(14);
  v1::RpcRetryInfo retry;
  retry.mutable_retry_delay()->set_seconds(seconds);
  retry.mutable_retry_delay()->set_nanos(nanos);
  auto* detail = status.add_details();
  detail->set_type_url("type.googleapis.com/google.rpc.RetryInfo");
  detail->set_value(retry.SerializeAsString());
  std::string text = Sorn::Base64Encode(status.SerializeAsString());
  while (text.ends_with('=')) {
    text.pop_back();  // as gRPC sends binary headers
  }
  return text;
}

std::string GzipMessage(const std::string& message) {
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
  std::string packed(libdeflate_gzip_compress_bound(compressor, message.size()), '\0');
  packed.resize(libdeflate_gzip_compress(compressor, message.data(), message.size(), packed.data(),
                                         packed.size()));
  libdeflate_free_compressor(compressor);
  const auto length = static_cast<std::uint32_t>(packed.size());
  return std::string{'\1', static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                     static_cast<char>(length >> 8), static_cast<char>(length)} +
         packed;
}

// What the small receivers of Transport_test cannot easily answer: proxies'
// statuses, broken calls, binary headers as sent on the wire.
TEST(ForwardAnswers, GrpcEdges) {
  v1::ExportTraceServiceResponse partial;
  partial.mutable_partial_success()->set_rejected_spans(5);
  partial.mutable_partial_success()->set_error_message("five too big");
  // What the library will not read: a message that is not UTF-8.
  v1::ExportTraceServiceResponseRead notUtf8;
  notUtf8.mutable_partial_success()->set_rejected_spans(3);
  notUtf8.mutable_partial_success()->set_error_message("bad \xff name");
  v1::ExportTraceServiceResponseRead echoing;
  echoing.mutable_partial_success()->set_rejected_spans(1);
  // The old cut at 256 bytes left its first 15 bytes.
  echoing.mutable_partial_success()->set_error_message(std::string(240, '.') +
                                                       " s3cr3t-t0ken-0123456789");
  const struct {
    const char* name;
    Answer answer;
    Kind kind;
    std::uint64_t rejected;
    std::optional<milliseconds> retryAfter;
    std::string reason;
  } rows[] = {
      {"a proxy's 503",
       {503, {}, ""},
       Kind::kRetryable,
       0,
       std::nullopt,
       "gRPC UNAVAILABLE (HTTP 503)"},
      {"a proxy's 401",
       {401, {}, ""},
       Kind::kUnauthorized,
       0,
       std::nullopt,
       "gRPC UNAUTHENTICATED (HTTP 401)"},
      {"a proxy's 403",
       {403, {}, ""},
       Kind::kUnauthorized,
       0,
       std::nullopt,
       "gRPC PERMISSION_DENIED (HTTP 403)"},
      // gRPC's clients read a proxy's 400 as INTERNAL: not the request's fault.
      {"a proxy's 400",
       {400, {}, ""},
       Kind::kRejected,
       0,
       std::nullopt,
       "gRPC INTERNAL (HTTP 400)"},
      {"permission denied",
       {200, {{"grpc-status", "7"}}, ""},
       Kind::kUnauthorized,
       0,
       std::nullopt,
       "gRPC PERMISSION_DENIED"},
      {"invalid argument",
       {200, {{"grpc-status", "3"}, {"grpc-message", "bad span"}}, ""},
       Kind::kRefusedWhole,
       0,
       std::nullopt,
       "gRPC INVALID_ARGUMENT: bad span"},
      // What the gRPC library answers a message past its bound.
      {"resource exhausted without RetryInfo",
       {200, {{"grpc-status", "8"}, {"grpc-message", "Received message larger than max"}}, ""},
       Kind::kRefusedWhole,
       0,
       std::nullopt,
       "gRPC RESOURCE_EXHAUSTED: Received message larger than max"},
      {"a call without its status",
       {200, {}, ""},
       Kind::kRetryable,
       0,
       std::nullopt,
       "no grpc-status"},
      {"unavailable with a RetryInfo of 2.5 s",
       {200,
        {{"grpc-status", "14"}, {"grpc-status-details-bin", RetryInfoStatus(2, 500000000)}},
        ""},
       Kind::kRetryable,
       0,
       milliseconds(2500),
       "gRPC UNAVAILABLE"},
      {"a RetryInfo of a year",
       {200, {{"grpc-status", "8"}, {"grpc-status-details-bin", RetryInfoStatus(31536000, 0)}}, ""},
       Kind::kRetryable,
       0,
       milliseconds(86400000),
       "gRPC RESOURCE_EXHAUSTED"},
      {"deadline exceeded",
       {200, {{"grpc-status", "4"}}, ""},
       Kind::kRetryable,
       0,
       std::nullopt,
       "gRPC DEADLINE_EXCEEDED"},
      {"data loss",
       {200, {{"grpc-status", "15"}}, ""},
       Kind::kRetryable,
       0,
       std::nullopt,
       "gRPC DATA_LOSS"},
      {"unauthenticated",
       {200, {{"grpc-status", "16"}, {"grpc-message", "who%3F%0A"}}, ""},
       Kind::kUnauthorized,
       0,
       std::nullopt,
       "gRPC UNAUTHENTICATED: who? "},
      {"a status past the list",
       {200, {{"grpc-status", "99"}}, ""},
       Kind::kRejected,
       0,
       std::nullopt,
       "gRPC status 99"},
      {"partial success, compressed",
       {200,
        {{"grpc-encoding", "gzip"}, {"grpc-status", "0"}},
        GzipMessage(partial.SerializeAsString())},
       Kind::kPartial,
       5,
       std::nullopt,
       "partial success: five too big"},
      {"partial success whose message is not UTF-8",
       {200,
        {{"grpc-encoding", "gzip"}, {"grpc-status", "0"}},
        GzipMessage(notUtf8.SerializeAsString())},
       Kind::kPartial,
       3,
       std::nullopt,
       "partial success: bad \xEF\xBF\xBD name"},
      {"partial success echoing the token past the bound",
       {200,
        {{"grpc-encoding", "gzip"}, {"grpc-status", "0"}},
        GzipMessage(echoing.SerializeAsString())},
       Kind::kPartial,
       1,
       std::nullopt,
       "partial success: " + std::string(240, '.') + " (authorization)"},
      {"a status message echoing the token, percent-encoded",
       {200, {{"grpc-status", "16"}, {"grpc-message", "bad%20S3CR3T-T0KEN-0123456789%21"}}, ""},
       Kind::kUnauthorized,
       0,
       std::nullopt,
       "gRPC UNAUTHENTICATED: bad (authorization)!"},
  };
  const Wire::Redactor redactor(kEchoed);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const SendResult result = Wire::ClassifyGrpc(row.answer, redactor);
    EXPECT_EQ(result.kind, row.kind) << result.reason;
    EXPECT_EQ(result.rejectedSpans, row.rejected);
    EXPECT_EQ(result.retryAfter, row.retryAfter);
    EXPECT_NE(result.reason.find(row.reason), std::string::npos) << result.reason;
    EXPECT_FALSE(HoldsAPieceOfTheToken(result.reason)) << result.reason;
  }
}

TEST(ForwardAnswers, HttpEdges) {
  v1::ExportTraceServiceResponseRead notUtf8;
  notUtf8.mutable_partial_success()->set_rejected_spans(2);
  notUtf8.mutable_partial_success()->set_error_message("two \xc3(");
  v1::RpcStatusRead status;
  status.set_code(16);
  status.set_message("\xff token " + std::string(300, '.') + " s3cr3t-t0ken-0123456789");
  const auto protobuf = [](std::string body) {
    return Answer{401, {{"content-type", "application/x-protobuf"}}, std::move(body)};
  };
  const struct {
    Answer answer;
    Kind kind;
    std::string reason;
  } rows[] = {
      {{200, {}, "not protobuf \xff\xff"}, Kind::kSent, ""},
      {{200, {}, notUtf8.SerializeAsString()},
       Kind::kPartial,
       "partial success: two \xEF\xBF\xBD("},
      {protobuf(status.SerializeAsString()), Kind::kUnauthorized,
       "HTTP 401: \xEF\xBF\xBD token ..."},
      {{401,
        {{"content-type", "application/json"}},
        "{\"error\":\"Bearer S3CR3T-T0KEN-0123456789\"}"},
       Kind::kUnauthorized,
       "HTTP 401: {\"error\":\"(authorization) (authorization)\"}"},
      {{401, {{"content-type", "text/plain"}}, std::string(110, '.') + " s3cr3t-t0ken-0123456789"},
       Kind::kUnauthorized,
       "HTTP 401: " + std::string(110, '.') + " (auth"},
      {{502, {}, ""}, Kind::kRetryable, "HTTP 502"},
      {{504, {}, ""}, Kind::kRetryable, "HTTP 504"},
      {{500, {}, ""}, Kind::kRejected, "HTTP 500"},
      {{404, {}, ""}, Kind::kRejected, "HTTP 404"},
      {{401, {}, ""}, Kind::kUnauthorized, "HTTP 401"},
      {{403, {{"content-type", "text/html"}}, "<html>nope</html>"},
       Kind::kUnauthorized,
       "HTTP 403"},
      {{413, {}, ""}, Kind::kRefusedWhole, "HTTP 413"},
      {{308, {{"location", "https://elsewhere/"}}, ""},
       Kind::kRetryable,
       "redirects are not followed"},
      {{400, {{"content-type", "application/json"}}, std::string(2000, 'x')},
       Kind::kRefusedWhole,
       "HTTP 400: " + std::string(120, 'x')},
  };
  const Wire::Redactor redactor(kEchoed);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer.status);
    const SendResult result = Wire::ClassifyHttp(row.answer, 1700000000, redactor);
    EXPECT_EQ(result.kind, row.kind) << result.reason;
    EXPECT_NE(result.reason.find(row.reason), std::string::npos) << result.reason;
    EXPECT_LT(result.reason.size(), 300u);
    EXPECT_FALSE(HoldsAPieceOfTheToken(result.reason)) << result.reason;
  }
}

}  // namespace
