#include <gtest/gtest.h>

#include <string>

#include "sorn/metrics/Exposition.h"

namespace {

// Valid UTF-8 (each invalid sequence one U+FFFD), cut to the bound on a
// character boundary, then escaped.
TEST(Exposition, LabelValuesAreValidBoundedAndEscaped) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  const std::string euro = "\xe2\x82\xac";
  const std::size_t max = Metrics::kMaxLabelValueBytes;
  const struct {
    std::string value;
    std::string text;
  } cases[] = {
      {"plain", "plain"},
      // A lone surrogate as OTLP JSON's "\udc00" decodes, and as raw bytes.
      {"a\xed\xb0\x80"
       "b",
       "a" + r + r + r + "b"},
      {"\xff\xfe", r + r},
      {"cut\xe2\x82", "cut" + r},
      {"\xc0\xaf", r + r},  // overlong
      {std::string("\x01\x7f\x00z", 4), std::string("\x01\x7f\x00z", 4)},
      {std::string(max + 100, 'x'), std::string(max, 'x')},
      // Cut before a character that would cross the bound, never inside it.
      {std::string(max - 1, 'x') + euro, std::string(max - 1, 'x')},
      {std::string(max - 3, 'x') + euro + "y", std::string(max - 3, 'x') + euro},
      // Mended first, then cut: 200 invalid bytes are 600 bytes of U+FFFD.
      {std::string(200, '\xff'),
       [&] {
         std::string t;
         while (t.size() + 3 <= max) t += r;
         return t;
       }()},
      // Escaping comes after the cut, so an escape is never split.
      {std::string(max - 1, 'x') + "\\\"", std::string(max - 1, 'x') + "\\\\"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\\\"\\n"},
      {"tab\tcr\r", "tab\tcr\r"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string out;
    Metrics::AppendLabelValue(out, c.value);
    EXPECT_EQ(out, c.text) << c.value;
  }
}

}  // namespace
