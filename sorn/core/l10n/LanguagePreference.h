#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// Parsing of "accept-language" style lists and the choice of a locale.
// Pure functions: any thread.
namespace Sorn::L10n {

// Language tags (ASCII letters lower-cased), most preferred first.
struct LanguagePreference {
  std::vector<std::string> languages;
};

// The pieces of text between delim, empty pieces dropped.
std::vector<std::string> Split(std::string_view text, char delim);
// text without white space at either end.
std::string_view Trim(std::string_view text);

// Reads "tag[;q=weight], ..." into tags ordered by weight (higher first), then
// by tag length (longer first), with "*" last whatever its weight. On a
// malformed or empty text the result is empty and ec holds
// L10nCategory::kBadLocaleHeader; on success ec is left untouched.
LanguagePreference ParseAcceptLanguage(std::string_view text, std::error_code& ec);

// The first available locale that one of the requested tags names, trying the
// tags in order (ASCII case ignored, "-" and "_" alike), spelled as available
// lists it. Without a match: the first available locale when the last tag is
// "*", else the empty string.
std::string FindBestLocale(const LanguagePreference& requested,
                           const std::vector<std::string>& available);

}  // namespace Sorn::L10n
