#pragma once

// Whether bytes are well-formed UTF-8: no overlong form, no surrogate, nothing
// past U+10FFFF, no sequence cut short. Runs of ASCII, the bulk of every JSON
// text, pass eight bytes per step.

#include <string_view>

namespace Sorn::Utf8 {

bool IsValid(std::string_view text);

}  // namespace Sorn::Utf8
