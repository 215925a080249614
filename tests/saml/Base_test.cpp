// Base types of the SAML library: string streams, the exception family,
// base64 and the date-time.
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "saml/Exceptions.h"
#include "saml/XmlParser.h"
#include "saml/detail/Base64.h"
#include "saml/detail/DateTime.h"
#include "saml/detail/SecurityExceptions.h"
#include "saml/detail/Streams.h"

namespace {

// The reader hands out at most the size asked for: 25000 characters arrive as 10240 + 10240 +
// 4520. The end is then a separate read returning -1, not 0, so an empty string gives -1 at its
// first read.
TEST(SamlStreams, StringReaderDeliversChunksThenEnd) {
  Saml::StringReader reader(std::string(25000, 'x'));
  char buffer[10240];
  EXPECT_EQ(reader.Read(buffer, 10240), 10240);
  EXPECT_EQ(reader.Read(buffer, 10240), 10240);
  EXPECT_EQ(reader.Read(buffer, 10240), 4520);
  EXPECT_EQ(reader.Read(buffer, 10240), -1);
  Saml::StringReader empty("");
  EXPECT_EQ(empty.Read(buffer, 10240), -1);
}

TEST(SamlExceptions, BaseCatchesEveryLibraryFailureButNotBadAlloc) {
  using namespace Saml::Xml::Security;
  // True only when the thrown object is a Saml::Exception or derives from it. The catch is by
  // reference, so derived types match; another exception, or none at all, gives false.
  auto caught = [](auto thrower) {
    try {
      thrower();
    } catch (const Saml::Exception&) {
      return true;
    } catch (...) {
      return false;
    }
    return false;
  };
  EXPECT_TRUE(caught([] { throw Saml::ParseException("p"); }));
  EXPECT_TRUE(caught([] { throw Saml::InvalidSignatureException("s"); }));
  EXPECT_TRUE(caught([] { throw Saml::InvalidArgumentException("a"); }));
  EXPECT_TRUE(caught([] { throw Saml::Xml::XMLParseException("x", 1); }));
  EXPECT_TRUE(caught([] { throw DuplicateURIException("d"); }));
  EXPECT_TRUE(caught([] { throw CryptoException("c"); }));
  // Running out of memory must pass through a handler for library failures, not be taken for a bad
  // document.
  EXPECT_FALSE(caught([] { throw std::bad_alloc(); }));
  EXPECT_STREQ(CryptoException("Signing operation failed").what(),
               "Crypto Exception: Signing operation failed");
}

TEST(SamlBase64, DecodeTable) {
  struct Case {
    const char* text;
    std::string bytes;
    std::string error;
  };
  // Whitespace may stand before, between and after groups of four, but not inside one: "TW Fu"
  // fails. An error discards the groups already decoded, so "TWFuTWE=TWFu" yields no bytes.
  const Case cases[] = {
      {"TWFu", "Man", ""},
      {"TWE=", "Ma", ""},
      {"TQ==", "M", ""},
      {"TW", "", "Truncated Base64!"},
      {"TW=a", "M", ""},
      {"T=Fu", "", "Invalid Padding in Base 64!"},
      {"TWFuTWE=TWFu", "", "Invalid Padding in Base 64!"},
      {"TW Fu", "", "Non-Valid Character in Base 64!"},
      {"TW*u", "", "Non-Valid Character in Base 64!"},
      {" TWFu\n TWFu \r\n", "ManMan", ""},
      {"", "", ""},
      {" \n\t ", "", ""},
  };
  for (const auto& c : cases) {
    std::string error;
    // Blank text also decodes to no bytes, so only the error string tells it from a failure.
    const Saml::Bytes bytes = Saml::Base64Decode(c.text, error);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.bytes) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(SamlBase64, EncodeRoundTrip) {
  // Lengths 0 to 3 cover each padding: "M" needs two '=', "Ma" one, "Man" none.
  for (const std::string text : {"", "M", "Ma", "Man", "Many bytes \xff\x00 here"}) {
    const Saml::Bytes bytes(text.begin(), text.end());
    std::string error;
    EXPECT_EQ(Saml::Base64Decode(Saml::Base64Encode(bytes), error), bytes);
    EXPECT_EQ(error, "");
  }
  // A fixed text, since a round trip would also pass if both directions shared the same mistake.
  EXPECT_EQ(Saml::Base64Encode(Saml::Bytes{'M', 'a'}), "TWE=");
}

TEST(SamlDateTime, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
    int64_t seconds;
  };
  // Half a second before the epoch gives 0, not -1. A fraction needs three digits, so ".12Z" is
  // refused, as are days the month lacks.
  const Case cases[] = {
      {"2020-02-29T23:59:59Z", true, 1583020799},
      {"1970-01-01T00:00:01Z", true, 1},
      {"1969-12-31T23:59:59.500Z", true, 0},
      {"1969-12-31T23:59:58Z", true, -2},
      {"2026-12-14T09:30:00.123Z", true, 1797240600},
      {"2019-02-29T00:00:00Z", false, 0},
      {"2020-01-01T24:00:00Z", false, 0},
      {"2020-01-01T00:00:00.12Z", false, 0},
      {"1399-12-31T00:00:00Z", false, 0},
      {"2020-01-01T00:00:00+0000Z", false, 0},
      {"2020-01-01T00:00:00.123+", false, 0},
      {"2020-13-01T00:00:00Z", false, 0},
      {"2020-04-31T00:00:00Z", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    Saml::DateTime value;
    ASSERT_EQ(Saml::DateTime::Parse(c.text, value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value.seconds, c.seconds) << c.text;
      EXPECT_EQ(value.text, c.text);
    }
  }
}

TEST(SamlDateTime, NowFormatsMillisecondsAndParsesBack) {
  const Saml::DateTime now = Saml::DateTime::Now();
  // 24 characters is the form with milliseconds, as in "1970-01-01T00:00:00.000Z".
  ASSERT_EQ(now.text.size(), 24u);
  Saml::DateTime again;
  ASSERT_TRUE(Saml::DateTime::Parse(now.text, again));
  EXPECT_EQ(again.seconds, now.seconds);
  Saml::DateTime defaults;
  EXPECT_EQ(defaults.text, "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(defaults.seconds, 0);
}

}  // namespace
