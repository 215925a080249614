#pragma once

// The deepest nesting of arrays and objects in a JSON text, found by one pass
// over its bytes before a parser that recurses (or a walk of what it builds)
// sees it, so that a reader can refuse a text too deep for its stack. Brackets
// inside strings do not count, escaped quotes included; the text need not be
// valid JSON (a closing bracket too many is ignored), as the parser that
// follows judges that. Inline, so that a client using only this (pylo-cli)
// takes none of the rest of the library into its binary.

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace Sorn::Json {

// Calls each(i, c) for every byte of text outside its strings (the quotes
// themselves and what lies between them are skipped, escaped quotes
// included).
template <typename Each>
void ForEachOutsideStrings(std::string_view text, Each each) {
  bool inString = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else {
      each(i, c);
    }
  }
}

inline std::size_t NestingDepth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  ForEachOutsideStrings(text, [&](std::size_t, char c) {
    if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  });
  return deepest;
}

}  // namespace Sorn::Json
