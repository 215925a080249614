// Request heads: the number readers, header normalisation and access, the
// framing checks of a complete head, content types and small text helpers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sorn/core/common/ErrorCategories.h"
#include "sorn/core/data/DataValue.h"
#include "sorn/http/ContentTypes.h"
#include "sorn/http/detail/Errors.h"
#include "sorn/http/detail/Streams.h"
#include "sorn/http/detail/Text.h"
#include "tests/sorn/http/HeadSupport.h"

namespace {

using namespace Sorn::Transport;
using namespace Sorn::Transport::PicoHttp;
using HttpTest::Parse;

// Checks how a raw request head becomes normalised headers, framing fields and a request spec,
// along with the number, text and duration helpers around that work. Most cases build a head as
// text, pass it to Parse, and compare the parser result, the verdict or the fields left in the
// request record. Walk turns a header range into a list of pairs so that order, duplicates and
// spelling can be compared at once. It moves the range to its end, so a second walk over the same
// range needs a Reset first.
std::vector<std::pair<std::string, std::string>> Walk(HeaderRange& range) {
  std::vector<std::pair<std::string, std::string>> out;
  for (; !range.AtEnd(); range.Next()) {
    const auto& h = range.Front();
    out.emplace_back(std::string(h.Name()), std::string(h.Value()));
  }
  return out;
}

TEST(TransportErrors, CategoriesAreDistinctWithFallbackTexts) {
  const auto pico = PicoHttp::Error::MakeErrorCode(7);
  const auto http = Http::Error::MakeErrorCode(2);
  EXPECT_EQ(pico.message(), "http headers too long");
  EXPECT_EQ(http.message(), "message too long");
  // A number without a text of its own falls back to the general one, and so does 0 below.
  EXPECT_EQ(PicoHttp::Error::MakeErrorCode(8).message(), "transport error");
  EXPECT_EQ(Http::Error::MakeErrorCode(0).message(), "transport error");
  // Error codes compare by category as well as number, so 2 in one category differs from 2 in the
  // other.
  EXPECT_NE(PicoHttp::Error::MakeErrorCode(2), Http::Error::MakeErrorCode(2));
  EXPECT_EQ(Sorn::ErrorCodeToString(PicoHttp::Error::MakeErrorCode(4)),
            "Sorn Transport PicoHttp:4(server failed to listen)");
}

TEST(ParseUnsigned, BaseZeroAsTheCLibraryReadsIt) {
  struct Case {
    std::string text;
    uint64_t number;
    int code;  // ToolsCategory code, 0 for success
  };
  // Base 0 lets the prefix choose the base: "0x1F" is 31 and "010" is octal 8. Blanks on either
  // side are accepted, but "12a" fails with code 1 for its trailing letter and 23 nines fail with
  // code 2 as out of range. Blanks alone give 0 with success, whereas empty text is an error. The
  // number is 0 on every failure listed.
  const std::vector<Case> cases = {
      {"12", 12, 0}, {" 12 ", 12, 0}, {"12a", 0, 1}, {std::string(23, '9'), 0, 2},
      {"", 0, 1},    {"0x1F", 31, 0}, {"010", 8, 0}, {"   ", 0, 0},
      {"-", 0, 1},   {"abc", 0, 1},
  };
  for (const auto& c : cases) {
    const auto [number, ec] = Sorn::Tools::ParseUnsigned(c.text, &std::strtoul, 0);
    EXPECT_EQ(number, c.number) << c.text;
    EXPECT_EQ(ec.value(), c.code) << c.text;
    // The category is compared only on failure; a success is recognised by its value 0 alone.
    if (c.code != 0) {
      EXPECT_EQ(ec.category(), Sorn::ToolsCategory::Get()) << c.text;
    }
  }
}

TEST(StrictContentLength, OnlyPlainDecimalDigitsThatFit64Bits) {
  uint64_t n = 0;
  EXPECT_TRUE(ParseStrictContentLength("0", n));
  EXPECT_EQ(n, 0u);
  // Blanks and tabs around the digits are dropped, but "1 0" below shows that one between digits
  // is not.
  EXPECT_TRUE(ParseStrictContentLength(" \t12 ", n));
  EXPECT_EQ(n, 12u);
  // This is 2^64 - 1, the largest value that fits; the list below holds the next number up, which
  // must fail instead of wrapping to 0.
  EXPECT_TRUE(ParseStrictContentLength("18446744073709551615", n));
  EXPECT_EQ(n, UINT64_MAX);
  // Stricter than ParseUnsigned above: "010" and "0x10" are refused here instead of being read as
  // 8 and 16, and blanks alone are no number. A single "0" passes, but a leading zero does not.
  for (const char* bad : {"", "  ", "+5", "-5", "0x10", "010", "1 0", "1,1", "12a",
                          "18446744073709551616", "99999999999999999999"}) {
    EXPECT_FALSE(ParseStrictContentLength(bad, n)) << bad;
  }
}

TEST(Normalize, NamesLowerCasedContinuationsNamedSortedStably) {
  auto parsed = Parse(
      "POST /x HTTP/1.1\r\nb: 1\r\nA: 2\r\nAccept: first\r\n  folded\r\nContent-TYPE: t\r\n"
      "a: 3\r\naccept: second\r\nX-Case: KeepS Case  inside\r\n\r\n");
  ASSERT_GT(parsed.result, 0);
  ASSERT_EQ(parsed.check.verdict, HeadVerdict::kAccept);
  // This shares the record with parsed.request, so the method changed below shows up in the
  // headers it hands out.
  HttpRequest request(parsed.request);
  // Sorting by name keeps equal names in arrival order, so "A: 2" stays ahead of "a: 3". The
  // folded line takes the name of the line it continues, "accept", keeps its leading blanks, and
  // so lands between "first" and "second". Values keep their case and inner blanks.
  const auto expected =
      std::vector<std::pair<std::string, std::string>>{{":method", "post"},
                                                       {":path", "/x"},
                                                       {"a", "2"},
                                                       {"a", "3"},
                                                       {"accept", "first"},
                                                       {"accept", "  folded"},
                                                       {"accept", "second"},
                                                       {"b", "1"},
                                                       {"content-type", "t"},
                                                       {"x-case", "KeepS Case  inside"}};
  // The method is lower-cased by the head reader only when it hands the head on.
  parsed.request->method = "post";
  EXPECT_EQ(Walk(request.CurrentHeaders()), expected);
  auto range = request.Headers();
  EXPECT_EQ(Walk(*range), expected);
  // The walk above left this range at its end; without the reset the next one would give an empty
  // list.
  range->Reset();
  EXPECT_EQ(Walk(*range), expected);
}

TEST(Normalize, HeadWithoutHeadersYieldsPseudoHeadersOnly) {
  auto parsed = Parse("GET /p HTTP/1.1\r\n\r\n");
  ASSERT_GT(parsed.result, 0);
  HeaderRequestRange range(parsed.request);
  // The method is still in upper case here, because parsing and the head checks leave it as it was
  // sent.
  EXPECT_EQ(Walk(range), (std::vector<std::pair<std::string, std::string>>{{":method", "GET"},
                                                                           {":path", "/p"}}));
}

TEST(ParseHead, SixtyFourHeaderLinesAtMost) {
  auto head = [](int count) {
    std::string text = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < count; ++i) text += "h" + std::to_string(i) + ": v\r\n";
    return text + "\r\n";
  };
  // A positive result is the number of bytes the head took up. -1 means a malformed head or one
  // with too many lines, and -2 a head that has not fully arrived.
  EXPECT_GT(Parse(head(64)).result, 0);
  EXPECT_EQ(Parse(head(65)).result, -1);
  EXPECT_EQ(Parse("GET / HTTP/1.1\r\nHost: a\r\n").result, -2);
  // A line starting with a blank continues the header before it; as the very first header line it
  // has nothing to continue.
  EXPECT_EQ(Parse("GET / HTTP/1.1\r\n folded-first: x\r\n\r\n").result, -1);
}

// A row without the last three fields expects no length and no chunking. For a refused head they
// are not compared at all.
struct FramingCase {
  const char* name;
  std::string head;
  HeadVerdict verdict;
  bool hasContentLength = false;
  uint64_t contentLength = 0;
  bool chunked = false;
};

TEST(CheckHead, FramingThatReadersCouldDisagreeOnIsRefused) {
  const std::string post = "POST / HTTP/1.1\r\n";
  // Two readers that take different body lengths from one head would also disagree on where the
  // next request starts, so doubtful forms are refused, even two equal lengths. GET, HEAD,
  // OPTIONS, TRACE and CONNECT are refused when they announce a body, though GET may state a
  // length of 0. GET and DELETE without a length get an explicit 0, while POST without one stays
  // unset. A fold is refused in the length, coding, Connection and Expect headers, and accepted in
  // X-Other.
  const std::vector<FramingCase> cases = {
      {"length", post + "Content-Length: 10\r\n\r\n", HeadVerdict::kAccept, true, 10},
      {"length with blanks", post + "Content-Length:  7 \r\n\r\n", HeadVerdict::kAccept, true, 7},
      {"length and chunked", post + "Content-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n",
       HeadVerdict::kBadRequest},
      {"two lengths", post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n",
       HeadVerdict::kBadRequest},
      {"length list", post + "Content-Length: 5, 5\r\n\r\n", HeadVerdict::kBadRequest},
      {"signed length", post + "Content-Length: +5\r\n\r\n", HeadVerdict::kBadRequest},
      {"hex length", post + "Content-Length: 0x10\r\n\r\n", HeadVerdict::kBadRequest},
      {"octal length", post + "Content-Length: 010\r\n\r\n", HeadVerdict::kBadRequest},
      {"blank inside", post + "Content-Length: 1 0\r\n\r\n", HeadVerdict::kBadRequest},
      {"empty length", post + "Content-Length:\r\n\r\n", HeadVerdict::kBadRequest},
      {"length over 64 bits", post + "Content-Length: 99999999999999999999\r\n\r\n",
       HeadVerdict::kBadRequest},
      {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n", HeadVerdict::kAccept, false, 0,
       true},
      {"Chunked with blanks", post + "Transfer-Encoding:  Chunked \r\n\r\n", HeadVerdict::kAccept,
       false, 0, true},
      {"coding list", post + "Transfer-Encoding: gzip, chunked\r\n\r\n", HeadVerdict::kBadRequest},
      {"other coding", post + "Transfer-Encoding: chunkedx\r\n\r\n", HeadVerdict::kBadRequest},
      {"two codings", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       HeadVerdict::kBadRequest},
      {"chunked in 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       HeadVerdict::kBadRequest},
      {"get with length", "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", HeadVerdict::kBadRequest},
      {"get with zero length", "GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", HeadVerdict::kAccept,
       true, 0},
      {"get", "GET / HTTP/1.1\r\n\r\n", HeadVerdict::kAccept, true, 0},
      {"head chunked", "HEAD / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       HeadVerdict::kBadRequest},
      {"options with length", "OPTIONS * HTTP/1.1\r\nContent-Length: 1\r\n\r\n",
       HeadVerdict::kBadRequest},
      {"trace chunked", "TRACE / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       HeadVerdict::kBadRequest},
      {"connect with length", "CONNECT a:1 HTTP/1.1\r\nContent-Length: 3\r\n\r\n",
       HeadVerdict::kBadRequest},
      {"delete", "DELETE / HTTP/1.1\r\n\r\n", HeadVerdict::kAccept, true, 0},
      {"delete with length", "DELETE / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", HeadVerdict::kAccept,
       true, 5},
      {"post without length", post + "\r\n", HeadVerdict::kAccept, false, 0},
      {"folded length", post + "Content-Length: 1\r\n 0\r\n\r\n", HeadVerdict::kBadRequest},
      {"folded coding", post + "Transfer-Encoding: chunked\r\n\t, gzip\r\n\r\n",
       HeadVerdict::kBadRequest},
      {"folded connection", post + "Connection: keep-alive\r\n close\r\n\r\n",
       HeadVerdict::kBadRequest},
      {"folded expect", post + "Expect: 100-\r\n continue\r\n\r\n", HeadVerdict::kBadRequest},
      {"folded other header", post + "X-Other: a\r\n b\r\n\r\n", HeadVerdict::kAccept},
  };
  for (const auto& c : cases) {
    const auto parsed = Parse(c.head);
    // Parse runs the head checks only after a positive result, so without this a parser failure
    // could be mistaken for a verdict.
    ASSERT_GT(parsed.result, 0) << c.name;
    EXPECT_EQ(parsed.check.verdict, c.verdict) << c.name;
    // The framing fields are compared only for an accepted head; a refused one promises nothing
    // about them.
    if (c.verdict != HeadVerdict::kAccept) continue;
    EXPECT_EQ(parsed.request->hasContentLength, c.hasContentLength) << c.name;
    EXPECT_EQ(parsed.request->contentLength, c.contentLength) << c.name;
    EXPECT_EQ(parsed.request->chunked, c.chunked) << c.name;
  }
}

TEST(CheckHead, ConnectionAndExpectFlags) {
  struct Case {
    std::string headers;
    bool keepAlive, hasExpect, expectContinue;
  };
  // The connection is kept unless "close" turns up in any case, as one item of a list or on a
  // second line. hasExpect is set for whatever Expect holds, while expectContinue needs the whole
  // value to be 100-continue in any case, so "100-continue-x" sets only the first.
  const std::vector<Case> cases = {
      {"", true, false, false},
      {"Connection: Close\r\n", false, false, false},
      {"Connection: keep-alive, close\r\n", false, false, false},
      {"Connection: keep-alive\r\n", true, false, false},
      {"Connection: keep-alive\r\nConnection: close\r\n", false, false, false},
      {"Expect: 100-Continue\r\n", true, true, true},
      {"Expect: 100-continue-x\r\n", true, true, false},
  };
  for (const auto& c : cases) {
    const auto parsed = Parse("POST / HTTP/1.1\r\nContent-Length: 0\r\n" + c.headers + "\r\n");
    ASSERT_EQ(parsed.check.verdict, HeadVerdict::kAccept) << c.headers;
    EXPECT_EQ(parsed.request->keepAlive, c.keepAlive) << c.headers;
    EXPECT_EQ(parsed.request->hasExpect, c.hasExpect) << c.headers;
    EXPECT_EQ(parsed.request->expectContinue, c.expectContinue) << c.headers;
  }
}

TEST(RequestSpec, ContentTypeAcceptAndConnectionChooseTheSpec) {
  struct Case {
    std::string headers;
    bool deserializer;
    uint32_t responseType;
    bool streaming;
    bool keepAlive;
  };
  // Parameters after the semicolon are ignored when the content type is matched, but its case is
  // not, so "Application/JSON" finds no deserializer. Without a usable Accept the response type is
  // 1, as for the framed type, which is not taken up here. When Accept lists both a plain and a
  // streaming type, the streaming one wins: 16, not 2.
  const std::vector<Case> cases = {
      {"Content-Type: application/json; charset=utf-8\r\n", true, 1, false, true},
      {"Content-Type: Application/JSON\r\n", false, 1, false, true},
      {"Content-Type: application/vnd.morvex.sorn.cleanjson\r\n", false, 1, false, true},
      {"", false, 1, false, true},
      {"Accept: application/vnd.morvex.sorn.cleanjson, application/vnd.morvex.sorn.stream.json\r\n",
       false, 16, true, true},
      {"Accept: application/vnd.morvex.sorn.clean.stream.json\r\n", false, 32, true, true},
      {"Accept: application/vnd.morvex.sorn.framed\r\n", false, 1, false, true},
      {"Accept: application/vnd.morvex.sorn.cleanjson\r\n", false, 2, false, true},
      {"Connection: Close\r\n", false, 1, false, false},
  };
  for (const auto& c : cases) {
    const auto parsed = Parse("POST / HTTP/1.1\r\n" + c.headers + "\r\n");
    ASSERT_GT(parsed.result, 0) << c.headers;
    auto request = HttpRequest::Create(parsed.request);
    const auto spec = Http::RequestSpecExtractor::Extract(request->CurrentHeaders());
    // An unknown content type does not make the extraction fail: the spec comes back without a
    // deserializer, and still has the serializer checked below.
    EXPECT_EQ(spec->deserializer != nullptr, c.deserializer) << c.headers;
    EXPECT_EQ(spec->responseContentType, c.responseType) << c.headers;
    EXPECT_NE(spec->serializer, nullptr) << c.headers;
    EXPECT_EQ(spec->streaming, c.streaming) << c.headers;
    EXPECT_EQ(spec->keepAlive, c.keepAlive) << c.headers;
    EXPECT_FALSE(spec->framed);
  }
}

TEST(ResponseHeaders, StandardHeadersWithAndWithoutError) {
  const auto error = Sorn::Data::ErrorValue::Create("com.morvex.sorn.std.errors.not_found");
  auto range = Http::StandardErrToHeaders(error, {Http::kCleanJson, true});
  // The status is 200 even for an error, whose name travels only in sorn-error. Unlike request
  // headers, these are neither lower-cased nor sorted, so the order and spelling here are exactly
  // what the range yields.
  EXPECT_EQ(Walk(*range), (std::vector<std::pair<std::string, std::string>>{
                              {":status", "200"},
                              {":reason", "OK"},
                              {"Content-Type", "application/vnd.morvex.sorn.cleanjson"},
                              {"Connection", "Keep-Alive"},
                              {"sorn-error", "com.morvex.sorn.std.errors.not_found"}}));
  range = Http::StandardErrToHeaders(nullptr, {Http::kJson, false});
  // Connection being the last entry shows that a null error adds no sorn-error header.
  EXPECT_EQ(Walk(*range).back(), (std::pair<std::string, std::string>{"Connection", "close"}));
  // 3 is the types 1 and 2 combined, which is no single type and so has no name.
  EXPECT_EQ(Http::ContentTypeName(3), "");
}

TEST(TextHelpers, AsciiCaseAndLogEscaping) {
  // The two bytes above 0x7F must come through unchanged, as only A to Z are lowered.
  std::string text = "AbZ\xC4\xD6-";
  ToLowerAscii(text);
  EXPECT_EQ(text, "abz\xC4\xD6-");
  EXPECT_TRUE(EqualsIgnoreCaseAscii("100-Continue", "100-continue"));
  // A matching prefix is not enough; the lengths must agree as well.
  EXPECT_FALSE(EqualsIgnoreCaseAscii("100-continue", "100-continue-x"));
  // Control bytes, including 0x7F, become \x and two hex digits, so a header value cannot start a
  // new log line or send terminal codes. The backslash is escaped too, since otherwise a literal
  // "\x0d" in the input would look the same as an escaped CR.
  EXPECT_EQ(EscapeForLog("a\r\nb\x1b[1m\\c\x7f"), "a\\x0d\\x0ab\\x1b[1m\\x5cc\\x7f");
  // The dots come on top of the limit: four characters are kept, then "..." marks the cut.
  EXPECT_EQ(EscapeForLog(std::string(300, 'x'), 4), "xxxx...");
}

TEST(Durations, TextAsTheConfigurationLineShowsIt) {
  using namespace std::chrono;
  EXPECT_EQ(Sorn::Asio::DurationToString(nanoseconds(999)), "999 nanoseconds");
  EXPECT_EQ(Sorn::Asio::DurationToString(microseconds(5)), "5 microseconds");
  // The unit stays plural even for 1.
  EXPECT_EQ(Sorn::Asio::DurationToString(milliseconds(1)), "1 milliseconds");
  EXPECT_EQ(Sorn::Asio::DurationToString(seconds(59)), "59 seconds");
  // From one minute on, seconds are split into minutes and a remainder: 90 is 1 minute and 30
  // seconds. A remainder of zero is left out, so 1200 seconds read "20 minutes".
  EXPECT_EQ(Sorn::Asio::DurationToString(seconds(90)), "1 minutes and 30 seconds");
  EXPECT_EQ(Sorn::Asio::DurationToString(seconds(1200)), "20 minutes");
  // Minutes are the largest unit here; 90 of them are not turned into hours.
  EXPECT_EQ(Sorn::Asio::DurationToString(minutes(90)), "90 minutes");
}

}  // namespace
