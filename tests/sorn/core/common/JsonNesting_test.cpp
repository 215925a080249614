/*
 * Checks that the nesting depth of a JSON text is the largest number of brackets open at once. The
 * text is scanned, not validated, so malformed input gets a depth too.
 */
#include "sorn/core/common/JsonNesting.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

TEST(JsonNesting, CountsOnlyTheBracketsOutsideStrings) {
  const struct {
    const char* name;
    std::string text;
    std::size_t depth;
  } cases[] = {
      {"empty", "", 0},
      {"a scalar", "17", 0},
      {"a string", R"("text")", 0},
      {"an empty object", "{}", 1},
      {"siblings do not add up", R"([[1],{"a":2},[3]])", 2},
      {"the deepest branch counts", R"({"a":[[[]]],"b":{}})", 4},
      {"brackets in a key and a value", R"({"[{":"}]]]{{{"})", 1},
      {"an escaped quote stays in the string", R"(["\"[[[", 1])", 1},
      {"an escaped backslash ends before the quote", R"(["\\", [[]]])", 3},
      {"a backslash outside a string is no escape", R"([\"[]"])", 1},
      {"an unclosed string hides the rest", R"(["[[[)", 1},
      {"closers too many do not go below zero", "]]}[[", 2},
      {"unclosed openers still count", "[[[[", 4},
      // Counted without recursion, far beyond either caller's bound.
      {"deep", std::string(100000, '[') + std::string(100000, ']'), 100000},
  };
  for (const auto& c : cases) {
    // For "]]}[[" the closers leave the count at 0 and the two openers raise it to 2; a count gone
    // negative would hide real depth from the callers' bounds.
    EXPECT_EQ(Sorn::Json::NestingDepth(c.text), c.depth) << c.name;
  }
}

}  // namespace
