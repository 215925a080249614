/*
 * Checks the conversions between data values and native C++ types, in both directions. The tests
 * that read values are mostly tables: RunTable passes each row's value to ToNative under the
 * Strict or Loose policy, then compares the result, the messages and a destination that was preset
 * to a sentinel. Rows that both policies treat alike are written once, and Join adds the rows that
 * differ, which are numbers given as text. The remaining tests check the message wording, the kind
 * that ToDataValue makes for a native type, and the trip from native to value and back.
 */
#include "sorn/core/data/DataValueHelper.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Sorn::Data {
namespace {

using DataValueHelper::Loose;
using DataValueHelper::Strict;

// One conversion: either it yields `expected`, or it fails with exactly one
// message `id` whose arguments are `args`.
template <typename T>
struct Case {
  // A success row leaves args empty and id at its default, since RunTable reads neither of them
  // when expected is set.
  Case(const char* what, DataValuePtr value, T expected)
      : what(what), value(std::move(value)), expected(std::move(expected)) {}
  // A failure row. The std::nullopt argument is only a marker at the call site: expected stays
  // empty because this constructor does not initialise it. The default id goes with two arguments,
  // the kind found and the kind wanted; a row that expects another message has to pass its id
  // last.
  Case(const char* what, DataValuePtr value, std::nullopt_t, std::vector<std::string> args,
       const char* id = "sorn.data.bad.cast2")
      : what(what), value(std::move(value)), args(std::move(args)), id(id) {}

  const char* what;
  DataValuePtr value;
  // RunTable tests whether this holds a value, not the value itself, so a bool row that expects
  // false is still a success row.
  std::optional<T> expected;
  std::vector<std::string> args;
  const char* id = "sorn.data.bad.cast2";
};

// NaN is unequal to itself, so the "nan" row could not pass with a plain ==. For double arguments
// this overload wins over the template below, because a non-template function is preferred when
// both match equally well.
bool Same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }
template <typename T>
bool Same(const T& a, const T& b) {
  return a == b;
}

// The caller names Policy, and T follows from the arguments. The sentinel is what a failed
// conversion must leave in place, so it should be a value that a wrong write would visibly change.
template <typename Policy, typename T>
void RunTable(const std::vector<Case<T>>& cases, const T& sentinel) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Destination and message list are made anew for each row, so one row's outcome cannot leak
    // into the next.
    T dest = sentinel;
    BaseMessageList messages;
    const bool ok = DataValueHelper::ToNative<Policy>(c.value, dest, messages);
    if (c.expected) {
      EXPECT_TRUE(ok);
      EXPECT_TRUE(messages.empty());
      EXPECT_TRUE(Same(dest, *c.expected));
    } else {
      EXPECT_FALSE(ok);
      // An ASSERT leaves RunTable at once, which keeps messages[0] below from reading an empty
      // list. The rows after the failing one are then not run.
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0].id, c.id);
      EXPECT_EQ(messages[0].args, c.args);
      EXPECT_TRUE(Same(dest, sentinel)) << "destination changed by a failed conversion";
    }
  }
}

DataValuePtr Str(const std::string& text) { return StringValue::Create(text); }
DataValuePtr Int(std::int64_t v) { return IntegerValue::Create(v); }

constexpr long long kMax = std::numeric_limits<long long>::max();
constexpr long long kMin = std::numeric_limits<long long>::min();

// Kinds that no converter reads, with the name each failure message gives.
template <typename T>
std::vector<Case<T>> Unreadable(const char* target) {
  // T occurs only in the return type, so callers must spell it out. The optional holds the text
  // "1", which Loose reads as a number when it stands alone; its row therefore shows that an
  // optional is not unwrapped.
  return {
      {"void", VoidValue::Create(), std::nullopt, {"Void", target}},
      {"blob", BlobValue::Create({1, 2}), std::nullopt, {"Blob", target}},
      {"secret", SecretValue::Create("s"), std::nullopt, {"SecretString", target}},
      {"error", ErrorValue::Create("e"), std::nullopt, {"ERROR", target}},
      {"optional", OptionalValue::Create(Str("1")), std::nullopt, {"OPTIONAL", target}},
      {"list", ListValue::CreateDefault(), std::nullopt, {"LIST", target}},
      {"structure", StructValue::Create("s"), std::nullopt, {"STRUCTURE", target}},
  };
}

// The first list is taken by value, so a shared list such as both is copied and can be joined
// again for the other policy. T is deduced from that first argument alone, which is what lets the
// second be a plain braced list of rows.
template <typename T>
std::vector<Case<T>> Join(std::vector<Case<T>> a, const std::vector<Case<T>>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Under either policy a Double is refused as a long long, even 1.0, which would fit exactly.
TEST(DataValueHelperTest, LongLong) {
  const std::vector<Case<long long>> both = {
      {"integer", Int(-5), -5},
      {"largest", Int(kMax), kMax},
      {"smallest", Int(kMin), kMin},
      {"double is not widened or narrowed",
       DoubleValue::Create(1.0),
       std::nullopt,
       {"Double", "Long"}},
      {"boolean", BooleanValue::Create(true), std::nullopt, {"Boolean", "Long"}},
  };
  // The text "12" fails here and succeeds in the Loose table below, so this row cannot move into
  // the shared list.
  RunTable<Strict>(
      Join(Join(both, Unreadable<long long>("Long")),
           {{"text is not read strictly", Str("12"), std::nullopt, {"String", "Long"}}}),
      7LL);
  // Text must be a decimal integer from end to end: "12 " and "1.0" fail although both start with
  // a readable number. The smallest value needs care in a parser, since its digits without the
  // sign, 9223372036854775808, are already one more than kMax. Text out of range gives the same
  // message as a wrong kind, without quoting the text.
  RunTable<Loose>(Join(Join(both, Unreadable<long long>("Long")),
                       {
                           {"text", Str("12"), 12},
                           {"plus sign", Str("+7"), 7},
                           {"minus zero", Str("-0"), 0},
                           {"largest text", Str("9223372036854775807"), kMax},
                           {"smallest text", Str("-9223372036854775808"), kMin},
                           {"one above the largest",
                            Str("9223372036854775808"),
                            std::nullopt,
                            {"String", "Long"}},
                           {"one below the smallest",
                            Str("-9223372036854775809"),
                            std::nullopt,
                            {"String", "Long"}},
                           {"trailing blank", Str("12 "), std::nullopt, {"String", "Long"}},
                           {"leading blank", Str(" 12"), std::nullopt, {"String", "Long"}},
                           {"decimal point", Str("1.0"), std::nullopt, {"String", "Long"}},
                           {"exponent", Str("1e3"), std::nullopt, {"String", "Long"}},
                           {"hexadecimal", Str("0x10"), std::nullopt, {"String", "Long"}},
                           {"empty", Str(""), std::nullopt, {"String", "Long"}},
                       }),
                  7LL);
}

// The refusal works in this direction too: the integer 3 is not read as 3.0, not even under Loose.
TEST(DataValueHelperTest, Double) {
  const std::vector<Case<double>> both = {
      {"double", DoubleValue::Create(1.5), 1.5},
      {"integer is not widened", Int(3), std::nullopt, {"Long", "Double"}},
      {"boolean", BooleanValue::Create(false), std::nullopt, {"Boolean", "Double"}},
  };
  const double inf = std::numeric_limits<double>::infinity();
  RunTable<Strict>(
      Join(Join(both, Unreadable<double>("Double")),
           {{"text is not read strictly", Str("1.5"), std::nullopt, {"String", "Double"}}}),
      -2.0);
  // Here "1e" and "1e+" must fail although a parser like strtod would stop after the "1" and
  // report a number, so the conversion has to check that all the text was used. Infinity and NaN
  // are accepted in any of the letter cases listed.
  RunTable<Loose>(Join(Join(both, Unreadable<double>("Double")),
                       {
                           {"exponent", Str("1e3"), 1000.0},
                           {"fraction", Str("-0.25"), -0.25},
                           {"no leading digit", Str(".5"), 0.5},
                           {"minus infinity, mixed case", Str("-Infinity"), -inf},
                           {"inf", Str("INF"), inf},
                           {"nan", Str("nan"), std::numeric_limits<double>::quiet_NaN()},
                           {"exponent letter last", Str("1e"), std::nullopt, {"String", "Double"}},
                           {"exponent sign last", Str("1e+"), std::nullopt, {"String", "Double"}},
                           {"sign only", Str("-"), std::nullopt, {"String", "Double"}},
                           {"trailing blank", Str("1.5 "), std::nullopt, {"String", "Double"}},
                           {"empty", Str(""), std::nullopt, {"String", "Double"}},
                       }),
                  -2.0);
}

// Only Strict is run. With true as the sentinel, the "false" row proves that the destination is
// written, and a refused value must leave it true.
TEST(DataValueHelperTest, BoolIsStrictOnly) {
  RunTable<Strict>(Join(Unreadable<bool>("Boolean"),
                        {
                            {"true", BooleanValue::Create(true), true},
                            {"false", BooleanValue::Create(false), false},
                            {"text", Str("true"), std::nullopt, {"String", "Boolean"}},
                            {"integer", Int(1), std::nullopt, {"Long", "Boolean"}},
                        }),
                   true);
}

TEST(DataValueHelperTest, String) {
  const std::vector<Case<std::string>> cases =
      Join(Unreadable<std::string>("String"),
           {
               {"text", Str("x y"), std::string("x y")},
               {"empty text", Str(""), std::string()},
               {"integer is not printed", Int(5), std::nullopt, {"Long", "String"}},
               {"double", DoubleValue::Create(1), std::nullopt, {"Double", "String"}},
           });
  // One table serves both policies, because Loose does not turn numbers into text. The sentinel is
  // not empty, so the "empty text" row shows that an empty result really replaces the old content.
  RunTable<Strict>(cases, std::string("old"));
  RunTable<Loose>(cases, std::string("old"));
}

TEST(DataValueHelperTest, DateTime) {
  Sorn::DateTime sentinel;
  sentinel.text = "sentinel";
  sentinel.seconds = -1;
  Sorn::DateTime leapDay;
  leapDay.text = "2024-02-29T12:00:00Z";
  // Worked out by hand, 2024-02-29 is day 19782 after the epoch: 19782 * 86400 + 12 * 3600 =
  // 1709208000.
  leapDay.seconds = 1709208000;  // python3: datetime(2024,2,29,12,tzinfo=timezone.utc).timestamp()
  Sorn::DateTime lowerCase;
  lowerCase.text = "1970-01-01T00:00:01.999Z";
  // The text lies 1.999 seconds after the epoch and the expected count is 1, so the fraction is
  // cut off, not rounded, while the text keeps it.
  lowerCase.seconds = 1;
  // A string that is no valid date-time fails with the cast3 message, whose third argument quotes
  // the text; a value of the wrong kind keeps the usual two arguments. February 30 is refused even
  // in the leap year 2024, and a time without a zone is refused as well.
  const std::vector<Case<Sorn::DateTime>> cases =
      Join(Unreadable<Sorn::DateTime>("DateTime"),
           {
               {"iso text", Str("2024-02-29T12:00:00Z"), leapDay},
               {"letters upper-cased", Str("1970-01-01t00:00:01.999z"), lowerCase},
               {"no such day",
                Str("2024-02-30T00:00:00Z"),
                std::nullopt,
                {"String", "DateTime", "2024-02-30T00:00:00Z"},
                "sorn.data.bad.cast3"},
               {"no zone",
                Str("2024-01-01T00:00:00"),
                std::nullopt,
                {"String", "DateTime", "2024-01-01T00:00:00"},
                "sorn.data.bad.cast3"},
               {"empty", Str(""), std::nullopt, {"String", "DateTime", ""}, "sorn.data.bad.cast3"},
               {"integer", Int(0), std::nullopt, {"Long", "DateTime"}},
           });
  // Unlike numbers, a date-time is read from text under Strict too, so the same rows hold for both
  // policies.
  RunTable<Strict>(cases, sentinel);
  RunTable<Loose>(cases, sentinel);
}

TEST(DataValueHelperTest, MessageTextComesFromTheCatalog) {
  long long dest = 0;
  BaseMessageList messages;
  EXPECT_FALSE(DataValueHelper::ToNative<Strict>(Str("12"), dest, messages));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].default_message, "Bad cast: String -> Long");

  Sorn::DateTime when;
  EXPECT_FALSE(DataValueHelper::ToNative<Strict>(Str("never"), when, messages));
  // The list still holds the first failure: a conversion appends its message and does not clear
  // what was there.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].default_message, "Bad cast: String -> DateTime : never");
}

TEST(DataValueHelperTest, ToDataValueMakesTheMatchingKind) {
  Sorn::DateTime when;
  when.text = "2024-01-01T00:00:00.000Z";
  // The literal row guards an overload trap: a char pointer converts to bool by a built-in
  // conversion, which C++ prefers to building a std::string, so "lit" could silently become a
  // boolean. The integer types get separate rows because std::int64_t may be long, a type distinct
  // from long long.
  const std::vector<std::tuple<const char*, DataValuePtr, std::int32_t, std::string>> cases = {
      {"void", ToDataValue(Sorn::Void{}), kTypeVoid, "NULL"},
      {"long long", ToDataValue(-3LL), kTypeLong, "-3"},
      {"int64_t", ToDataValue(std::int64_t{kMin}), kTypeLong, "-9223372036854775808"},
      {"int", ToDataValue(4), kTypeLong, "4"},
      {"double", ToDataValue(0.1), kTypeDouble, "0.100000"},
      {"bool", ToDataValue(true), kTypeBoolean, "1"},
      {"string", ToDataValue(std::string("s")), kTypeString, "s"},
      {"literal is text, not a bool", ToDataValue("lit"), kTypeString, "lit"},
      {"bytes", ToDataValue(std::vector<unsigned char>{'a', 'b'}), kTypeBinary, "ab"},
      {"date-time as its text", ToDataValue(when), kTypeString, "2024-01-01T00:00:00.000Z"},
  };
  for (const auto& [what, value, type, text] : cases) {
    SCOPED_TRACE(what);
    // Stops the test before the lines below dereference a null pointer.
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->GetType(), type);
    EXPECT_EQ(value->ToString(), text);
  }
}

TEST(DataValueHelperTest, RoundTripThroughValues) {
  BaseMessageList messages;
  // The start values differ from the expected results, so a conversion that reports success
  // without writing is noticed.
  long long l = 0;
  double d = 0;
  bool b = false;
  std::string s;
  EXPECT_TRUE(DataValueHelper::ToNative<Strict>(ToDataValue(kMin), l, messages));
  EXPECT_TRUE(DataValueHelper::ToNative<Strict>(ToDataValue(-0.5), d, messages));
  EXPECT_TRUE(DataValueHelper::ToNative<Strict>(ToDataValue(true), b, messages));
  // The length is passed because a string built from the pointer alone would end at the zero byte
  // and be empty. The row shows that embedded zeros survive both directions.
  EXPECT_TRUE(DataValueHelper::ToNative<Strict>(ToDataValue(std::string("\0x", 2)), s, messages));
  EXPECT_EQ(l, kMin);
  EXPECT_EQ(d, -0.5);
  EXPECT_TRUE(b);
  EXPECT_EQ(s, std::string("\0x", 2));
  EXPECT_TRUE(messages.empty());
}

}  // namespace
}  // namespace Sorn::Data
