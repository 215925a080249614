/*
 * Checks the two template formatters: one fills specifiers by position, the other by name from a
 * map. Positional formatting writes as it goes, reports problems through an error code and keeps
 * the text made so far, while named formatting returns the whole template unchanged on failure.
 * Specs after a colon follow printf, but those that do not suit the value print nothing and raise
 * no error.
 */
#include "sorn/core/common/Format.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sorn/core/common/ErrorCategories.h"

namespace {

struct PositionalCase {
  std::string tmpl;
  std::vector<std::string> args;
  std::string expected;
  int code;  // 0: no error
};

class PositionalTemplate : public testing::TestWithParam<PositionalCase> {};

TEST_P(PositionalTemplate, FormatsStringArguments) {
  const auto& c = GetParam();
  std::error_code ec;
  // The text is checked for failing cases too, which pins how much output is kept when an argument
  // is missing.
  EXPECT_EQ(Sorn::FormatImplContainer(c.tmpl, c.args, ec), c.expected);
  if (c.code == 0) {
    EXPECT_FALSE(ec) << ec.message();
  } else {
    EXPECT_EQ(ec, std::error_code(c.code, Sorn::FormatCategory::Get()));
  }
}

const std::string kTwentyZeros(20, '0');

// Indexes start at 1, and 0 behaves like an empty specifier. In "{2} {}" the explicit specifier is
// the first substitution, so the empty one is the second and also takes argument 2, giving "b b".
// In "{} {1} {}" the last one is the third and takes "c". A specifier still open at the end of the
// template counts as closed there.
INSTANTIATE_TEST_SUITE_P(
    Templates, PositionalTemplate,
    testing::Values(
        PositionalCase{"a{{b}}c", {}, "a{b}c", 0}, PositionalCase{"plain", {"unused"}, "plain", 0},
        PositionalCase{"{}-{}", {"x", "y"}, "x-y", 0},
        PositionalCase{"{2}{1}", {"x", "y"}, "yx", 0}, PositionalCase{"{0}", {"x"}, "x", 0},
        // The counter counts every substitution, explicit ones included.
        PositionalCase{"{2} {}", {"a", "b"}, "b b", 0},
        PositionalCase{"{} {1} {}", {"a", "b", "c"}, "a a c", 0},
        PositionalCase{"{1:-5}|", {"ab"}, "ab   |", 0}, PositionalCase{"{1:5}", {"ab"}, "   ab", 0},
        PositionalCase{"{1:.1}", {"ab"}, "a", 0}, PositionalCase{"{1:s}", {"ab"}, "ab", 0},
        PositionalCase{"x{", {"a"}, "xa", 0}, PositionalCase{"{1:-3", {"a"}, "a  ", 0},
        PositionalCase{"Missing fields: {1}, {2}", {"A"}, "Missing fields: A, ", 3},
        PositionalCase{"{3}", {"x", "y"}, "", 3}, PositionalCase{"{}", {}, "", 3},
        // Only the first 20 characters of an index are read: here all zeros.
        PositionalCase{"{" + kTwentyZeros + "2}", {"a", "b"}, "a", 0},
        PositionalCase{"{99999999999999999999999}", {"a"}, "", 3},
        // An argument's braces are not substituted again.
        PositionalCase{"<{1}>", {"{1}{{"}, "<{1}{{>", 0},
        // Specs that printf could misread against the value print nothing.
        PositionalCase{"[{1:n}]", {"ab"}, "[]", 0}, PositionalCase{"[{1:d}]", {"ab"}, "[]", 0},
        PositionalCase{"[{1:*}]", {"ab"}, "[]", 0},
        // Padding is bounded: caller text can reach a template.
        PositionalCase{"[{1:1024}]", {""}, "[" + std::string(1024, ' ') + "]", 0},
        PositionalCase{"[{1:1025}]", {"ab"}, "[]", 0},
        PositionalCase{"[{1:999999999}]", {"ab"}, "[]", 0},
        PositionalCase{"[{1:.99999}]", {"ab"}, "[]", 0}));

TEST(Format, StringArgumentKeepsEmbeddedZeroBytes) {
  // The length is needed because construction from a plain C string would stop at the zero byte.
  const std::string withZero("a\0b", 3);
  std::error_code ec;
  EXPECT_EQ(Sorn::FormatToString("{}", ec, withZero), withZero);
}

TEST(Format, NumericWritersApplyPrintfSpecs) {
  struct Case {
    std::string tmpl;
    std::string expected;
  };
  const std::int64_t i64 = 255;
  const std::int64_t negative = -42;
  const std::int32_t i32 = -7;
  const std::uint64_t u64 = std::numeric_limits<std::uint64_t>::max();
  const double dbl = 1.5;
  const bool flag = true;
  const unsigned char byte = 200;
  // The value keeps its static type through the generic lambda, and that type selects the writer
  // under test.
  const auto run = [](const std::string& tmpl, const auto& value) {
    std::error_code ec;
    std::string text = Sorn::FormatToString(tmpl, ec, value);
    EXPECT_FALSE(ec) << tmpl;
    return text;
  };
  EXPECT_EQ(run("{1:x}", i64), "ff");
  // The spec names no conversion letter, so the one for the value's type is supplied: width 5 with
  // zero fill turns 255 into 00255.
  EXPECT_EQ(run("{1:05}", i64), "00255");
  EXPECT_EQ(run("{}", negative), "-42");
  EXPECT_EQ(run("{}", i32), "-7");
  EXPECT_EQ(run("{1:+d}", i32), "-7");
  // The largest unsigned value would print as -1 if it were written as signed.
  EXPECT_EQ(run("{}", u64), "18446744073709551615");
  EXPECT_EQ(run("{}", dbl), "1.500000");
  EXPECT_EQ(run("{1:.2}", dbl), "1.50");
  EXPECT_EQ(run("{1:e}", dbl), "1.500000e+00");
  EXPECT_EQ(run("{}", flag), "1");
  // An unsigned char is written as a number, not as the character with that code.
  EXPECT_EQ(run("{}", byte), "200");
  // Wider than 32 bits, a hex spec still sees the whole value.
  const std::int64_t wide = 0x123456789;
  // This value needs 33 bits; a 32-bit conversion would drop the leading 1 and print 23456789.
  EXPECT_EQ(run("{1:x}", wide), "123456789");
}

TEST(Format, UnsafeOrTruncatedNumericSpecsWriteNothing) {
  const std::int64_t value = 255;
  // The brackets show that only the specifier vanishes and the text around it survives. The last
  // template has twelve spec characters, one more than the longest that is accepted below.
  for (const std::string tmpl : {"[{1:n}]", "[{1:s}]", "[{1:*d}]", "[{1:%d}]", "[{1:1$d}]",
                                 "[{1:l}]", "[{1:000000000008}]"}) {
    std::error_code ec;
    EXPECT_EQ(Sorn::FormatToString(tmpl, ec, value), "[]") << tmpl;
    EXPECT_FALSE(ec) << tmpl;
  }
  const double dbl = 2.0;
  std::error_code ec;
  // An integer conversion given a double is undefined behaviour in printf, so the spec must be
  // refused before it gets there.
  EXPECT_EQ(Sorn::FormatToString("[{1:d}]", ec, dbl), "[]");
  EXPECT_EQ(Sorn::FormatToString("[{1:.2000}]", ec, dbl), "[]");
  // Eleven spec characters still leave room for the "lld" suffix.
  EXPECT_EQ(Sorn::FormatToString("{1:00000000008}", ec, value), "00000255");
}

TEST(Format, OptionalAndErrorCodeWriters) {
  const std::optional<std::string> unset;
  const std::optional<std::string> set = "v";
  const std::error_code code(3, Sorn::FormatCategory::Get());
  std::error_code ec;
  // The width is ignored for an optional: "v" comes out without padding.
  EXPECT_EQ(Sorn::FormatToString("{1:5}", ec, set), "v");
  EXPECT_EQ(Sorn::FormatToString("{}", ec, unset), "optinal<T> is unset");
  // Only category name and value are written here, without the message that ErrorCodeToString
  // adds.
  EXPECT_EQ(Sorn::FormatToString("{}", ec, code), "Sorn Format Error:3");
  EXPECT_FALSE(ec);
}

TEST(Format, SuccessLeavesPriorErrorCodeAndFailureKeepsPartialText) {
  // Starting from 9 proves that success does not clear the code. A caller that reuses one must
  // reset it first, or an old failure looks like a new one.
  std::error_code ec(9, Sorn::FormatCategory::Get());
  EXPECT_EQ(Sorn::FormatWithString("<{}>", "x"), "<x>");
  EXPECT_EQ(Sorn::FormatImplContainer("{}", {"a"}, ec), "a");
  EXPECT_EQ(ec.value(), 9);
  // This form takes no error code, so the shortened text is the only sign of the missing argument.
  EXPECT_EQ(Sorn::FormatWithString("{} and {}", "x"), "x and ");
}

TEST(Format, ContainerBeyondInlineDescriptors) {
  std::vector<std::string> args;
  // The names count from 1 to match the specifiers: {40} must give "a40".
  for (int i = 1; i <= 40; ++i) args.push_back("a" + std::to_string(i));
  std::error_code ec;
  EXPECT_EQ(Sorn::FormatImplContainer("{40}{33}{1}", args, ec), "a40a33a1");
  EXPECT_FALSE(ec);
  EXPECT_EQ(Sorn::FormatImplContainer("{41}", args, ec), "");
  EXPECT_EQ(ec.value(), Sorn::FormatCategory::kMoreSpecifiersThanExpected);
}

TEST(Format, ParseArgIndex) {
  struct Case {
    std::string text;
    // On overflow the index sticks at the largest 64-bit value: twenty nines exceed it. The
    // 24-digit case is cut to its first 20 digits, which still fit.
    std::uint64_t index;
    // Counts a leading blank or sign as well as the digits, so " 7x" consumes 2.
    std::size_t consumed;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"abc", 0, 0},
      {"12", 12, 2},
      {" 7x", 7, 2},
      {"+3", 3, 2},
      {"99999999999999999999", std::numeric_limits<std::uint64_t>::max(), 20},
      {"123456789012345678901234", 12345678901234567890ull, 20},
  };
  for (const auto& c : cases) {
    // Preset to a value that no case expects, so a call that leaves it unwritten fails.
    std::size_t consumed = 99;
    EXPECT_EQ(Sorn::Format::ParseArgIndex(c.text.data(), c.text.size(), &consumed), c.index)
        << c.text;
    EXPECT_EQ(consumed, c.consumed) << c.text;
  }
}

TEST(FormatNamed, SubstitutesOrReturnsTemplateWithCode) {
  struct Case {
    std::string tmpl;
    std::string expected;
    int code;
  };
  // The value "{x}" looks like a specifier and must come out as it is, not be looked up again.
  const std::map<std::string, std::string> args{{"a", "1"}, {"bb", "{x}"}};
  // In "ok {a} {b}" the name a is known, yet it stays unreplaced because b is not. An unclosed
  // "{c" is looked up under the name read up to the end of the text.
  const Case cases[] = {
      {"x{a}y", "x1y", 0},
      {"{a}{bb}{a}", "1{x}1", 0},
      {"{{a}} }}", "{a} }", 0},
      {"{}", "{}", Sorn::FormatCategory::kEmptyNamedSpecifier},
      {"ok {a} {b}", "ok {a} {b}", Sorn::FormatCategory::kNamedArgumentNotFound},
      {"tail {c", "tail {c", Sorn::FormatCategory::kNamedArgumentNotFound},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    EXPECT_EQ(Sorn::FormatNamed(c.tmpl, args, ec), c.expected) << c.tmpl;
    EXPECT_EQ(ec.value(), c.code) << c.tmpl;
    // A code that was never set carries the system category, so the category is checked only after
    // a failure.
    if (c.code != 0) {
      EXPECT_EQ(&ec.category(), &Sorn::FormatCategory::Get());
    }
  }
}

}  // namespace
