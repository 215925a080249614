#pragma once

// Whether bytes are well-formed UTF-8: no overlong form, no surrogate, nothing
// past U+10FFFF, no sequence cut short. Runs of ASCII, the bulk of every JSON
// text, pass eight bytes per step.

#include <cstddef>
#include <string>
#include <string_view>

namespace Sorn::Utf8 {

bool IsValid(std::string_view text);

// Valid UTF-8 comes back as it is; each invalid sequence (its maximal
// invalid subpart) becomes one U+FFFD.
std::string ToValid(std::string_view text);
// The longest start of valid UTF-8 `text` of at most maxBytes bytes that
// ends on a character boundary.
std::string_view Cut(std::string_view text, std::size_t maxBytes);

}  // namespace Sorn::Utf8
