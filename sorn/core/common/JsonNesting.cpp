/*
 * Finds how deeply a JSON text nests by tracking string and escape state, so that only brackets
 * outside strings move the depth.
 */
#include "sorn/core/common/JsonNesting.h"

#include <algorithm>

namespace Sorn::Json {

std::size_t NestingDepth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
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
    } else if (c == '[' || c == '{') {
      // Incremented before the comparison: "[{}]" gives 2, text without brackets 0.
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace Sorn::Json
