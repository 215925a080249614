/*
 * Checks how data values become JSON in the tagged and clean forms, and how doubles become text.
 * Write sends a value through adapter, writer and sink into a string, and Tagged and Clean choose
 * the helper that decides the form. Some expectations are literals, while others come from an
 * outside reference: printf for digits, RapidJSON for escaping. The last test writes paged lists
 * in turns and expects the bytes of the same data held in plain lists. TablePages counts the pages
 * alive, which shows where a turn stopped.
 */
#include "sorn/core/protocol/ValueToJsonAdapter.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sorn/core/common/RapidJson.h"
#include "tests/sorn/core/protocol/JsonTestSupport.h"

namespace {

using namespace JsonTest;
using Sorn::Protocol::Json::DirectValueToJsonAdapterHelper;
using Sorn::Protocol::Json::FormatDouble;
using Sorn::Protocol::Json::Masked;
using Sorn::Protocol::Json::RapidjsonWriter;
using Sorn::Protocol::Json::Secure;
using Sorn::Protocol::Json::StreamSink;
using Sorn::Protocol::Json::ValueToJsonAdapter;
using Sorn::Protocol::Json::ValueToJsonAdapterHelper;

// The text is read while the sink still exists, so this relies on Adapt leaving nothing buffered
// there. The test that drives the turns itself has to call Flush.
template <typename Policy, typename Helper>
std::string Write(const DataValuePtr& value) {
  Output out;
  StreamSink<Sorn::ORange> sink(out.Range());
  RapidjsonWriter writer(sink);
  ValueToJsonAdapter<Policy, Helper>::Adapt(value, writer);
  return out.Text();
}

std::string Tagged(const DataValuePtr& v) { return Write<Secure, ValueToJsonAdapterHelper>(v); }
std::string Clean(const DataValuePtr& v) {
  return Write<Secure, DirectValueToJsonAdapterHelper>(v);
}

TEST(FormatDoubleTest, ScientificTextWithoutPaddingOrPlusSign) {
  // One digit before the point, at least one after it, and an exponent without plus sign or
  // leading zeros. Sixteen significant digits are kept, so 1.0 / 3 ends after fifteen decimals.
  // Negative zero keeps its sign.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.5, "1.5E0"},
      {100, "1.0E2"},
      {0.5, "5.0E-1"},
      {-0.00125, "-1.25E-3"},
      {0, "0.0E0"},
      {-0.0, "-0.0E0"},
      {1234.5678, "1.2345678E3"},
      {1.0 / 3, "3.333333333333333E-1"},
      {1e-300, "1.0E-300"},
      {1e21, "1.0E21"},
      {std::numeric_limits<double>::max(), "1.797693134862316E308"},
      {std::numeric_limits<double>::denorm_min(), "4.940656458412465E-324"},
      // Not finite: no JSON number exists, so both forms write null.
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDouble(c.value), c.text) << c.text;
}

// The text keeps the digits of printf "%.15E" for every double, whatever
// routine produces them: random bit patterns (every exponent, subnormals)
// and round-half cases against the C library.
TEST(FormatDoubleTest, DigitsOfPrintfForAnyDouble) {
  // Derives the expected text from the C library. For 0.5 printf gives 5.000000000000000E-01;
  // trimming the fraction leaves 5.0, dropping the exponent's padding leaves -1, and the result is
  // 5.0E-1.
  const auto reference = [](double value) {
    char text[100];
    std::snprintf(text, sizeof text, "%.15E", value);
    std::string s(text);
    const std::size_t e = s.find('E');
    std::string fraction = s.substr(0, e);
    // Stops when the zero follows the point, so 1.000 becomes 1.0 and not a bare "1.".
    while (fraction.size() > 1 && fraction.back() == '0' && fraction[fraction.size() - 2] != '.') {
      fraction.pop_back();
    }
    std::string exponent = s.substr(e + 1);
    const bool negative = exponent[0] == '-';
    // printf always writes an exponent sign, so the first character can go whether it is plus or
    // minus; a minus is put back below. The zero trimming keeps the last digit, so +00 ends as 0.
    exponent.erase(0, 1);
    while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
    return fraction + "E" + (negative ? "-" : "") + exponent;
  };
  // The fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 random(20261214);
  // Hand-picked edges: 9007199254740993 is 2^53 + 1 and already rounds when stored, 5e-324 is the
  // smallest subnormal, and 2.2250738585072014e-308 is the smallest normal double.
  std::vector<double> values = {0.1,
                                0.25,
                                2.5e-5,
                                1e22,
                                9007199254740993.0,
                                123456789012345678.0,
                                5e-324,
                                2.2250738585072014e-308,
                                0.30000000000000004};
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t bits = random();
    double value;
    // Copying the bits gives the double with exactly this pattern, where a cast would convert the
    // number instead.
    std::memcpy(&value, &bits, sizeof value);
    // NaN and infinities are left out because FormatDouble writes null for them and printf does
    // not.
    if (std::isfinite(value)) values.push_back(value);
  }
  // Eighths below 125000 have at most three decimals, such as 124999.875, so long runs of zeros
  // must be trimmed.
  for (int i = 0; i < 20000; ++i) values.push_back(static_cast<double>(random() % 1000000) / 8.0);
  // Whole numbers, counts and microseconds, up to and past 15 digits.
  for (const double value : {0.0, -0.0, 1.0, 9.0, 10.0, 100.0, 1500.0, 999999999999999.0, 1e15,
                             1e15 + 2, 4503599627370497.0, -1.0, -250.0}) {
    values.push_back(value);
  }
  // The random shift of 0 to 63 bits spreads the whole numbers over all lengths. Without it nearly
  // all would have 18 to 20 digits.
  for (int i = 0; i < 20000; ++i) {
    values.push_back(static_cast<double>(random() >> (random() % 64)));
  }
  for (const double value : values) {
    ASSERT_EQ(FormatDouble(value), reference(value)) << value;
  }
}

struct EncodingCase {
  const char* name;
  DataValuePtr value;
  std::string tagged;
  std::string clean;
};

TEST(ValueToJsonAdapterTest, BothFormsByteForByte) {
  // Fields are given out of order and come out sorted by name. The row also shows what the clean
  // form drops: the OPTIONAL and BINARY wrappers go, while the Base64 text YWJj for "abc" stays.
  const auto point = Struct("demo.point", {{"x", Int(3)},
                                           {"y", Dbl(0.5)},
                                           {"label", Str("a")},
                                           {"tags", List({Str("t1")})},
                                           {"note", Unset()},
                                           {"raw", Blob("abc")}});
  // "b" stands before "a" so that list order can be told from sorted order; map entries are not
  // sorted as structure fields are.
  const auto b2 = Entry(Str("b"), Int(2));
  const auto a1 = Entry(Str("a"), Int(1));
  // One text serves three rows, because the tagged form writes each entry as a structure whatever
  // the list's kind is.
  const std::string entriesTagged =
      R"([{"STRUCTURE":{"map-entry":{"key":"b","value":2}}},{"STRUCTURE":{"map-entry":{"key":"a","value":1}}}])";
  // In the clean form the kind matters. Kind 3 gives an object even when empty, kind 0 gives an
  // object when the list holds map entries and an array when it is empty, and kind 1 keeps an
  // array of key and value structures.
  const EncodingCase cases[] = {
      {"structure", point,
       R"({"STRUCTURE":{"demo.point":{"label":"a","note":{"OPTIONAL":null},"raw":{"BINARY":"YWJj"},"tags":["t1"],"x":3,"y":5.0E-1}}})",
       R"({"label":"a","note":null,"raw":"YWJj","tags":["t1"],"x":3,"y":5.0E-1})"},
      {"map list keeps list order", List({b2, a1}, 3), entriesTagged, R"({"b":2,"a":1})"},
      {"unspecified hint with map entries", List({b2, a1}, 0), entriesTagged, R"({"b":2,"a":1})"},
      {"list hint with map entries", List({b2, a1}, 1), entriesTagged,
       R"([{"key":"b","value":2},{"key":"a","value":1}])"},
      {"empty unspecified list", List({}, 0), "[]", "[]"},
      {"empty map list", List({}, 3), "[]", "{}"},
      {"integer key named, boolean key skipped",
       List({Entry(Int(7), Str("x")), Entry(Bool(true), Str("y"))}, 3),
       R"([{"STRUCTURE":{"map-entry":{"key":7,"value":"x"}}},{"STRUCTURE":{"map-entry":{"key":true,"value":"y"}}}])",
       R"({"7":"x"})"},
      {"repeated keys written as they come",
       List({Entry(Str("k"), Int(1)), Entry(Str("k"), Int(2))}, 3),
       R"([{"STRUCTURE":{"map-entry":{"key":"k","value":1}}},{"STRUCTURE":{"map-entry":{"key":"k","value":2}}}])",
       R"({"k":1,"k":2})"},
      {"error", Error("com.morvex.sorn.std.errors.not_found", {{"messages", List({})}}),
       R"({"ERROR":{"com.morvex.sorn.std.errors.not_found":{"messages":[]}}})",
       R"({"messages":[]})"},
      {"secret is not masked on the wire", Secret("s3cr3t"), R"({"SECRET":"s3cr3t"})",
       R"("s3cr3t")"},
      {"optional holding an unset optional", Opt(Unset()), R"({"OPTIONAL":{"OPTIONAL":null}})",
       "null"},
      {"optional holding a value", Opt(Int(-4)), R"({"OPTIONAL":-4})", "-4"},
      {"escaping", Str(std::string("q\"b\\/\t\x01\n\x1f\xc3\xa9", 11)),
       R"("q\"b\\/\t\u0001\n\u001F)"
       "\xc3\xa9\"",
       R"("q\"b\\/\t\u0001\n\u001F)"
       "\xc3\xa9\""},
      {"embedded zero byte", Str(std::string("a\0b", 3)), R"("a\u0000b")", R"("a\u0000b")"},
      {"integer extremes",
       List({Int(std::numeric_limits<std::int64_t>::min()), Int(0), Bool(false)}),
       "[-9223372036854775808,0,false]", "[-9223372036854775808,0,false]"},
      // Nested voids and non-finite doubles still give valid JSON.
      {"void inside a structure", Struct("s", {{"v", Void()}, {"n", Dbl(std::nan(""))}}),
       R"({"STRUCTURE":{"s":{"n":null,"v":null}}})", R"({"n":null,"v":null})"},
      {"void list elements", List({Void(), Void()}), "[null,null]", "[null,null]"},
      {"void root", Void(), "null", "null"},
      {"null slot written as null", Struct("s", {{"hole", nullptr}}),
       R"({"STRUCTURE":{"s":{"hole":null}}})", R"({"hole":null})"},
  };
  // The clean form can lose information that the tagged one keeps: an integer key 7 becomes the
  // name "7", an entry with a boolean key is dropped, and an unset optional inside another is just
  // null. Repeated keys are not merged in either form.
  for (const auto& c : cases) {
    EXPECT_EQ(Tagged(c.value), c.tagged) << c.name;
    EXPECT_EQ(Clean(c.value), c.clean) << c.name;
  }
}

// Texts are checked for bytes to escape several at a time: every byte, at
// every place of a text shorter than one such step and of one longer than
// two, as a string and as a member name, gives RapidJSON's own bytes.
TEST(ValueToJsonAdapterTest, EveryByteAnywhereInATextAsRapidJsonWritesIt) {
  for (const std::size_t length : {5, 19}) {
    // Bytes from 0x80 up are not valid UTF-8 alone among the x characters, and the two outputs
    // must still agree.
    for (int byte = 0; byte < 256; ++byte) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text(length, 'x');
        text[at] = static_cast<char>(byte);
        Sorn::Json::StringBuffer string;
        Sorn::Json::Writer<Sorn::Json::StringBuffer> stringWriter(string);
        stringWriter.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
        Sorn::Json::StringBuffer member;
        Sorn::Json::Writer<Sorn::Json::StringBuffer> memberWriter(member);
        memberWriter.StartObject();
        memberWriter.Key(text.data(), static_cast<rapidjson::SizeType>(text.size()));
        memberWriter.Int(1);
        memberWriter.EndObject();
        ASSERT_EQ(Clean(Str(text)), string.GetString()) << "byte " << byte << " at " << at;
        ASSERT_EQ(Clean(Struct("s", {{text, Int(1)}})), member.GetString())
            << "byte " << byte << " at " << at;
      }
    }
  }
}

TEST(ValueToJsonAdapterTest, MaskedPolicyHidesSecretsInBothForms) {
  const auto value = Struct("s", {{"password", Secret("hunter2")}, {"user", Str("bob")}});
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((Write<Masked, ValueToJsonAdapterHelper>(value)),
            R"({"STRUCTURE":{"s":{"password":{"SECRET":"<secret>"},"user":"bob"}}})");
  EXPECT_EQ((Write<Masked, DirectValueToJsonAdapterHelper>(value)),
            R"({"password":"<secret>","user":"bob"})");
}

TEST(ValueToJsonAdapterTest, DeepValuesAreWrittenWithoutRecursion) {
  // Deep enough to overflow the stack of a recursive writer.
  constexpr int kDepth = 100000;
  DataValuePtr value = Int(1);
  // Each round adds two levels, a list and an optional, so the value ends up 200000 levels deep.
  for (int i = 0; i < kDepth; ++i) value = Opt(List({value}));
  const std::string clean = Clean(value);
  // Optionals leave no trace in the clean form, so just the list brackets remain.
  EXPECT_EQ(clean, std::string(kDepth, '[') + "1" + std::string(kDepth, ']'));
  // Each optional adds the 13 characters of its wrapper, so the tagged text has 200001 + 1300000
  // characters.
  EXPECT_EQ(Tagged(value).size(), clean.size() + kDepth * std::string(R"({"OPTIONAL":})").size());
  // Lists in lists, structures in structures and map entries in maps,
  // each directly.
  DataValuePtr lists = Int(1);
  DataValuePtr structures = Int(1);
  DataValuePtr maps = Int(1);
  for (int i = 0; i < kDepth; ++i) {
    lists = List({lists});
    structures = Struct("s", {{"f", structures}});
    maps = List({Entry(Str("k"), maps)}, Sorn::Data::ListValue::kMap);
  }
  EXPECT_EQ(Tagged(lists), std::string(kDepth, '[') + "1" + std::string(kDepth, ']'));
  // Six characters for each level plus the single digit in the middle: 600001. The maps below come
  // to the same size, since each entry becomes one member and adds no level of its own.
  EXPECT_EQ(Clean(structures).size(), kDepth * std::string(R"({"f":})").size() + 1);
  EXPECT_EQ(Clean(maps).size(), kDepth * std::string(R"({"k":})").size() + 1);
}

// Pages of lists given out from a table, each page counted while alive.
class TablePages final : public Sorn::Data::ListPages {
 public:
  // The counter is borrowed and must outlive every page handed out, since a page still changes it
  // when it is destroyed.
  TablePages(std::vector<std::vector<DataValuePtr>> pages, int* live)
      : pages_(std::move(pages)), live_(live) {}
  std::shared_ptr<const Sorn::Data::ListValue> Next() override {
    // Null marks the end. An empty page is returned as an empty list, so a reader must not take it
    // for the end.
    if (next_ == pages_.size()) return nullptr;
    // Ties the count to the page's lifetime: up when the page is made, down when its last owner
    // lets go.
    struct Held {
      explicit Held(int* n) : live(n) { ++*live; }
      ~Held() { --*live; }
      int* live;
      std::shared_ptr<Sorn::Data::ListValue> list = Sorn::Data::ListValue::Create(0);
    };
    auto held = std::make_shared<Held>(live_);
    for (const auto& element : pages_[next_]) held->list->push_back(element);
    ++next_;
    // The returned pointer refers to the list but shares ownership of the Held around it. Dropping
    // the page therefore destroys the Held and lowers the count.
    return {held, held->list.get()};
  }

 private:
  std::vector<std::vector<DataValuePtr>> pages_;
  std::size_t next_ = 0;
  int* live_;
};

// The list of `own` elements followed by `pages`, or all of them in one list.
DataValuePtr PagedList(const std::vector<DataValuePtr>& own,
                       const std::vector<std::vector<DataValuePtr>>& pages, int* live, int kind) {
  auto list = Sorn::Data::ListValue::Create(kind);
  for (const auto& element : own) list->push_back(element);
  // A null counter selects the plain list, where own elements and pages are joined in order. Own
  // {100} with pages {101, 102}, {} and {103} gives 100 to 103, the reference for the paged
  // writing.
  if (live) {
    list->SetPages(std::make_shared<TablePages>(pages, live));
  } else {
    for (const auto& page : pages) {
      for (const auto& element : page) list->push_back(element);
    }
  }
  return list;
}

// A value written in turns of any size is the value written at once, with
// or without pages (nested, empty, a map list in the clean form), and a
// turn never ends inside a page; a value without pages is written in one.
TEST(ValueToJsonAdapterTest, TurnsAndPagesWriteTheBytesOfTheWholeValue) {
  int live = 0;
  const auto make = [&](bool paged) {
    int* pages = paged ? &live : nullptr;
    const auto item = [](int n) {
      // The 40 letters make an item 57 bytes long in the clean form when n has one digit, so a
      // limit of 64 falls within the data and not beyond it.
      return Struct("item", {{"n", Int(n)}, {"text", Str(std::string(40, 'a' + n % 26))}});
    };
    // This list lies on a page of the outer list "a". While its own pages are read, the outer page
    // is held as well, so the count cannot reach zero until both are done.
    const auto inner = PagedList({item(100)}, {{item(101), item(102)}, {}, {item(103)}}, pages, 0);
    // The entries are spread over own elements and pages, so in the clean form one object has to
    // continue across page borders. The integer key 2 becomes the name "2".
    const auto map = PagedList({Entry(Str("k0"), Int(0))},
                               {{Entry(Str("k1"), Int(1))}, {Entry(Int(2), Str("two"))}}, pages, 3);
    return Struct("root",
                  {{"a", PagedList({item(0), item(1)},
                                   {{item(2), item(3), inner}, {item(4)}, {}, {map}}, pages, 0)},
                   {"b", PagedList({}, {{item(5)}, {item(6)}}, pages, 1)},
                   {"z", Str("end")}});
  };
  for (const bool tagged : {true, false}) {
    const std::string whole = tagged ? Tagged(make(false)) : Clean(make(false));
    for (const std::size_t bytes : {std::size_t{1}, std::size_t{64}, std::size_t{1} << 20}) {
      SCOPED_TRACE(testing::Message() << (tagged ? "tagged" : "clean") << ", turns of " << bytes);
      // Built anew for each size, because pages can be read just once: Next moves forward and does
      // not rewind.
      const DataValuePtr value = make(true);
      Output out;
      StreamSink<Sorn::ORange> sink(out.Range());
      RapidjsonWriter writer(sink);
      // The helper is passed for its type alone, which lets one lambda drive both forms.
      const auto turns = [&](auto helper) {
        Sorn::Protocol::Json::ValueToJsonTurns<Secure, decltype(helper)> writing(value.get(),
                                                                                 writer);
        int count = 0;
        // Continue returns false while something is left, so count holds the unfinished turns and
        // a value written in one go gives 0.
        while (!writing.Continue(bytes)) {
          ++count;
          EXPECT_EQ(live, 0) << "a turn ended inside a page";
        }
        return count;
      };
      const int count =
          tagged ? turns(ValueToJsonAdapterHelper{}) : turns(DirectValueToJsonAdapterHelper{});
      // The last bytes may still be in the sink, so they have to be pushed out before the text is
      // compared.
      sink.Flush();
      EXPECT_EQ(out.Text(), whole);
      EXPECT_EQ(live, 0);
      // With a limit of one byte a turn ends at the first place where it may, which has to happen
      // more than five times for these pages.
      if (bytes == 1) {
        EXPECT_GT(count, 5);
      }
      // Picks just the largest size, 1 << 20 bytes. It exceeds the whole text, so the first turn
      // must finish the value.
      if (bytes > 1000) {
        EXPECT_EQ(count, 0);
      }
    }
    Output out;
    StreamSink<Sorn::ORange> sink(out.Range());
    RapidjsonWriter writer(sink);
    // Even a limit of one byte must not split this value, since a plain list offers no page border
    // to stop at.
    const DataValuePtr unpaged = make(false);
    Sorn::Protocol::Json::ValueToJsonTurns<Secure, ValueToJsonAdapterHelper> writing(unpaged.get(),
                                                                                     writer);
    EXPECT_TRUE(writing.Continue(1));
  }
}

}  // namespace
