#include "sorn/core/data/detail/ValueStorage.h"

#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sorn/core/data/DataValue.h"

namespace {

using namespace Sorn::Data;

DataValuePtr Int(std::int64_t value) { return IntegerValue::Create(value); }

std::int64_t Of(const DataValuePtr& value) {
  return static_cast<const IntegerValue&>(*value).GetValue();
}

// Names in an order that is neither sorted nor reverse, with repeats, an
// empty name, prefixes of each other, bytes above 0x7f (UTF-8 and a lone
// byte) and an embedded NUL: the field map must list them as std::map
// does (byte-wise) and find each.
const std::vector<std::string>& Names() {
  static const std::vector<std::string> names = {"value",
                                                 "id",
                                                 "name",
                                                 "a",
                                                 "",
                                                 "ab",
                                                 "abc",
                                                 "ab",
                                                 "Z",
                                                 "\xc3\xa9t\xc3\xa9",
                                                 "\xe2\x82\xac",
                                                 "\xff",
                                                 std::string("a\0b", 3),
                                                 "id",
                                                 "zz",
                                                 "z",
                                                 "0",
                                                 "~",
                                                 "value",
                                                 "\xc3\xa9",
                                                 "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"};
  return names;
}

void ExpectSame(const ValueFieldMap& fields, const std::map<std::string, std::int64_t>& expected) {
  ASSERT_EQ(fields.size(), expected.size());
  auto it = fields.begin();
  for (const auto& [name, value] : expected) {
    ASSERT_NE(it, fields.end());
    EXPECT_EQ(it->first, name);
    EXPECT_EQ(Of(it->second), value);
    const auto found = fields.find(name);
    ASSERT_NE(found, fields.end()) << name;
    EXPECT_EQ(found, ValueFieldMap::const_iterator(it));
    ++it;
  }
  EXPECT_EQ(it, fields.end());
  // Reverse walk (the validator's order).
  std::vector<std::string> backwards;
  for (auto at = fields.end(); at != fields.begin();) backwards.push_back((--at)->first);
  std::vector<std::string> expectedBackwards;
  for (auto at = expected.rbegin(); at != expected.rend(); ++at) {
    expectedBackwards.push_back(at->first);
  }
  EXPECT_EQ(backwards, expectedBackwards);
}

// Insertion in any order, repeated names (first value kept by
// try_emplace/emplace, replaced through operator[]), lookups of absent
// names, erase; on the heap and in an arena.
TEST(ValueStorageTest, FieldMapOrdersAndFindsLikeStdMap) {
  for (const bool inArena : {false, true}) {
    ValueArena* arena = inArena ? ValueArena::Begin() : nullptr;
    {
      ValueFieldMap fields{ValueFieldMap::allocator_type(arena)};
      std::map<std::string, std::int64_t> expected;
      std::int64_t next = 0;
      for (const auto& name : Names()) {
        const bool added = fields.try_emplace(name, Int(next)).second;
        EXPECT_EQ(added, expected.try_emplace(name, next).second) << name;
        ++next;
      }
      ExpectSame(fields, expected);
      fields["ab"] = Int(-1);
      expected["ab"] = -1;
      EXPECT_FALSE(fields.emplace(std::string("id"), Int(-2)).second);
      fields.try_emplace(fields.end(), std::string("b"), Int(-3));
      expected.emplace("b", -3);
      ExpectSame(fields, expected);
      for (const char* absent : {"abcd", "aa", "\xc3", "zzz", "!"}) {
        EXPECT_EQ(fields.find(absent), fields.end()) << absent;
        EXPECT_EQ(fields.count(absent), 0U);
      }
      EXPECT_THROW(fields.at("absent"), std::out_of_range);
      EXPECT_EQ(fields.erase("abc"), 1U);
      EXPECT_EQ(fields.erase("abc"), 0U);
      expected.erase("abc");
      ExpectSame(fields, expected);
      // A copy is ordered the same and lives on the heap.
      const ValueFieldMap copy = fields;
      EXPECT_EQ(copy.get_allocator().arena(), nullptr);
      ExpectSame(copy, expected);
    }
    if (arena != nullptr) arena->EndBuild();
  }
}

// A field's slot keeps its address while others are added before and
// after it (converters fill slots later).
TEST(ValueStorageTest, FieldSlotsKeepTheirAddress) {
  ValueFieldMap fields;
  DataValuePtr& middle = fields["m"];
  for (int i = 0; i < 100; ++i) {
    fields[std::string(1, static_cast<char>('a' + i % 12)) + std::to_string(i)];
    fields["n" + std::to_string(i)];
  }
  middle = Int(5);
  EXPECT_EQ(&fields.at("m"), &middle);
  EXPECT_EQ(Of(fields.at("m")), 5);
}

// Elements in order forwards and backwards across blocks, slots keeping
// their address while the list grows, insertion at the end and before it.
TEST(ValueStorageTest, ListKeepsOrderAndSlots) {
  for (const bool inArena : {false, true}) {
    ValueArena* arena = inArena ? ValueArena::Begin() : nullptr;
    {
      ValueList list{ValueList::allocator_type(arena)};
      EXPECT_EQ(list.begin(), list.end());
      EXPECT_EQ(list.rbegin(), list.rend());
      list.push_back(nullptr);
      DataValuePtr& first = list.back();
      for (int i = 1; i < 5000; ++i) list.push_back(Int(i));
      first = Int(0);
      EXPECT_EQ(&list.front(), &first);
      ASSERT_EQ(list.size(), 5000U);
      std::int64_t expected = 0;
      for (const auto& element : list) EXPECT_EQ(Of(element), expected++);
      EXPECT_EQ(expected, 5000);
      for (auto it = list.rbegin(); it != list.rend(); ++it) EXPECT_EQ(Of(*it), --expected);
      EXPECT_EQ(Of(list.back()), 4999);
      const std::vector<DataValuePtr> more = {Int(-1), Int(-2)};
      list.insert(list.end(), more.begin(), more.end());
      EXPECT_EQ(Of(list.back()), -2);
      list.insert(std::next(list.begin()), more.begin(), more.end());
      std::vector<std::int64_t> head;
      for (auto it = list.begin(); head.size() < 4; ++it) head.push_back(Of(*it));
      EXPECT_EQ(head, (std::vector<std::int64_t>{0, -1, -2, 1}));
      EXPECT_EQ(list.size(), 5004U);
      const ValueList copy = list;
      EXPECT_EQ(copy.get_allocator().arena(), nullptr);
      EXPECT_EQ(copy.size(), list.size());
      EXPECT_TRUE(std::equal(copy.begin(), copy.end(), list.begin()));
      list.clear();
      EXPECT_TRUE(list.empty());
      EXPECT_EQ(list.begin(), list.end());
    }
    if (arena != nullptr) arena->EndBuild();
  }
}

}  // namespace
