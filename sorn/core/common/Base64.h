#pragma once

#include <string>
#include <string_view>
#include <vector>

// Base64 of RFC 4648 section 4 ("+/" alphabet, "=" padding, no line breaks),
// for binary values in JSON, certificates, signatures and keys. Pure
// functions: any thread.
namespace Sorn {

std::string Base64Encode(const std::vector<unsigned char>& bytes);
std::string Base64Encode(std::string_view bytes);

// Decodes text; white space between groups of four is skipped. On failure
// returns nothing and sets error to "Invalid Padding in Base 64!",
// "Non-Valid Character in Base 64!" or "Truncated Base64!"; on success error
// is left untouched, so callers pass it empty and test it afterwards.
std::vector<unsigned char> Base64Decode(std::string_view text, std::string& error);

}  // namespace Sorn
