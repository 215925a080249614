// The SAML library's own base64 (standard alphabet, "=" padding).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Saml {

using Bytes = std::vector<unsigned char>;

std::string Base64Encode(const Bytes& bytes);

// Whitespace between groups of four is skipped. On an error its text is
// appended to error and the result is empty: callers test error.
Bytes Base64Decode(std::string_view text, std::string& error);

}  // namespace Saml
