#pragma once

// The deepest nesting of arrays and objects in a JSON text, found by one pass
// over its bytes before a parser that recurses (or a walk of what it builds)
// sees it, so that a reader can refuse a text too deep for its stack. Brackets
// inside strings do not count, escaped quotes included; the text need not be
// valid JSON (a closing bracket too many is ignored), as the parser that
// follows judges that.

#include <cstddef>
#include <string_view>

namespace Sorn::Json {

std::size_t NestingDepth(std::string_view text);

}  // namespace Sorn::Json
