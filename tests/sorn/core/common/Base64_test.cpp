/*
 * Checks Base64 encoding and decoding against fixed texts, both ways for plain cases and decoding
 * alone for white space and malformed input. The decoder reports failure through an error string
 * beside an empty result.
 */
#include "sorn/core/common/Base64.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Expected texts computed with Python's base64.b64encode.
TEST(Base64, EncodeAndDecodeRoundTrip) {
  // The lengths cover each padding: one byte left over gives "==", two give "=", none gives no
  // padding. Bytes 00 ff fe reach both '/' and '+'. Texts with a zero byte need their length
  // spelled out, or they would end there.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"abcd", "YWJjZA=="},
      {std::string("\x00\x01\x02\x03\x04\x05\x06", 7), "AAECAwQFBg=="},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
      {"Man is distinguished", "TWFuIGlzIGRpc3Rpbmd1aXNoZWQ="},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Sorn::Base64Encode(ToBytes(plain)), encoded);
    EXPECT_EQ(Sorn::Base64Encode(std::string_view(plain)), encoded);
    std::string error;
    EXPECT_EQ(Sorn::Base64Decode(encoded, error), ToBytes(plain)) << encoded;
    EXPECT_EQ(error, "") << encoded;
  }
}

TEST(Base64, DecodeWhiteSpaceAndErrors) {
  struct Case {
    std::string text;
    std::string plain;  // expected when error is empty
    std::string error;
  };
  // White space may stand around groups of four but not inside one: "YWJj \n\vYWJj" decodes,
  // "YW\nJj" does not. After a padded group only white space may follow.
  const Case cases[] = {
      {"YWJj\n", "abc", ""},
      {"\nYWJj", "abc", ""},
      {" \t\r\n", "", ""},
      {"YWJj \n\vYWJj", "abcabc", ""},
      {"YQ==\r\n", "a", ""},
      {"YW\nJj", "", "Non-Valid Character in Base 64!"},
      {"YW-j", "", "Non-Valid Character in Base 64!"},
      {"YWJjZA", "", "Truncated Base64!"},
      {"Y", "", "Truncated Base64!"},
      {"YQ=", "", "Invalid Padding in Base 64!"},
      {"=", "", "Invalid Padding in Base 64!"},
      {"YQ==YWJj", "", "Invalid Padding in Base 64!"},
      {"YWI=\nYQ==", "", "Invalid Padding in Base 64!"},
      {"Y===", "", "Invalid Padding in Base 64!"},
      {"YQ=x", "", "Invalid Padding in Base 64!"},
  };
  for (const auto& c : cases) {
    std::string error;
    const Bytes decoded = Sorn::Base64Decode(c.text, error);
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(decoded, ToBytes(c.plain)) << c.text;
  }
}

TEST(Base64, DecodeLeavesErrorUntouchedOnSuccess) {
  // Success does not clear the string, so a caller that judges by it must pass it in empty.
  std::string error = "earlier";
  EXPECT_EQ(Sorn::Base64Decode("YWJj", error), ToBytes("abc"));
  EXPECT_EQ(error, "earlier");
}

}  // namespace
