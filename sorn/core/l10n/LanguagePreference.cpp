/*
 * Turns a comma-separated list of weighted language tags into a ranked list, then picks the
 * available locale that fits it best. ParseAcceptLanguage cuts the text with Split, reads each
 * piece through ParseEntry and ParseWeight, and gives up on the whole list at the first bad piece.
 * The ranked tags go to FindBestLocale, which compares them with the available locales through
 * Matches. The weights serve only for sorting and are gone from the result, so order alone carries
 * the preference.
 */
#include "sorn/core/l10n/LanguagePreference.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "sorn/core/common/ErrorCategories.h"

namespace Sorn::L10n {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// '*' passes so that the wildcard "*" can be a tag, and '_' so that "en_US" is read as well as
// "en-US".
bool IsTagChar(char c) {
  return IsAsciiLetter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '*';
}

char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && IsSpace(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

struct WeightedTag {
  std::string tag;
  double weight = 1.0;
};

// The weight of "q=0.5"; false when the part is not a usable q parameter.
bool ParseWeight(std::string_view part, double& weight) {
  const std::vector<std::string> keyValue = Split(part, '=');
  // Split drops empty pieces, so "q=" yields one piece and is refused.
  if (keyValue.size() != 2) {
    return false;
  }
  const std::string_view key = Trim(keyValue[0]);
  // Only the first character of the key counts, so "quality" is a q too.
  if (key.empty() || (key.front() != 'q' && key.front() != 'Q')) {
    return false;
  }
  const char* begin = keyValue[1].c_str();
  char* end = nullptr;
  // errno has to be cleared first: strtod sets it on a range error but does not reset it on
  // success.
  errno = 0;
  const double value = std::strtod(begin, &end);
  // NaN would break the ordering of the entries, so it is refused like a
  // number that cannot be read.
  if (end == begin || errno == ERANGE || value != value) {
    return false;
  }
  weight = value;
  return true;
}

bool ParseEntry(std::string_view piece, WeightedTag& entry) {
  const std::string_view trimmed = Trim(piece);
  const std::vector<std::string> parts = Split(trimmed, ';');
  // A blank piece leaves no parts: "en, ,de" fails, while "en,,de" passes because Split already
  // dropped the empty piece.
  if (parts.empty() || parts.size() > 2) {
    return false;
  }
  // A single part shorter than the piece means a ";" with nothing on one side.
  if (parts.size() == 1 && parts[0].size() < trimmed.size()) {
    return false;
  }
  // Trim took the outer white space only; this removes the space before ";" in "en ;q=0.5".
  const std::string_view tag = TrimRight(parts[0]);
  if (tag.empty() || !std::all_of(tag.begin(), tag.end(), IsTagChar)) {
    return false;
  }
  entry.tag.assign(tag);
  entry.weight = 1.0;
  return parts.size() == 1 || ParseWeight(parts[1], entry.weight);
}

bool Matches(std::string_view tag, std::string_view locale) {
  // Lengths must agree, so "en" does not match "en_US"; there is no prefix matching.
  if (tag.size() != locale.size()) {
    return false;
  }
  for (std::size_t i = 0; i < tag.size(); ++i) {
    char a = ToLowerAscii(tag[i]);
    char b = ToLowerAscii(locale[i]);
    a = a == '-' ? '_' : a;
    b = b == '-' ? '_' : b;
    if (a != b) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> Split(std::string_view text, char delim) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(delim, start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    if (end > start) {
      pieces.emplace_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return pieces;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) {
    text.remove_prefix(1);
  }
  return TrimRight(text);
}

LanguagePreference ParseAcceptLanguage(std::string_view text, std::error_code& ec) {
  std::vector<WeightedTag> entries;
  for (const std::string& piece : Split(text, ',')) {
    WeightedTag entry;
    if (!ParseEntry(piece, entry)) {
      ec = MakeL10nError(L10nCategory::kBadLocaleHeader);
      return {};
    }
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) {
    ec = MakeL10nError(L10nCategory::kBadLocaleHeader);
    return {};
  }
  // Equal weight and length compare as equal, and the stable sort then keeps the order of the
  // text: "en;q=0.5,*,de,fr-CA" ends up as fr-ca, de, en, *.
  std::stable_sort(entries.begin(), entries.end(), [](const WeightedTag& a, const WeightedTag& b) {
    const bool aAny = a.tag == "*";
    const bool bAny = b.tag == "*";
    if (aAny || bAny) {
      return !aAny && bAny;
    }
    if (a.weight != b.weight) {
      return a.weight > b.weight;
    }
    return a.tag.size() > b.tag.size();
  });
  LanguagePreference result;
  result.languages.reserve(entries.size());
  for (WeightedTag& entry : entries) {
    std::transform(entry.tag.begin(), entry.tag.end(), entry.tag.begin(), ToLowerAscii);
    result.languages.push_back(std::move(entry.tag));
  }
  return result;
}

std::string FindBestLocale(const LanguagePreference& requested,
                           const std::vector<std::string>& available) {
  if (available.empty()) {
    return {};
  }
  // The tags form the outer loop, so an earlier tag wins over an earlier place in available.
  for (const std::string& tag : requested.languages) {
    for (const std::string& locale : available) {
      if (Matches(tag, locale)) {
        return locale;
      }
    }
  }
  // Checking the last tag is enough, as ParseAcceptLanguage sorts "*" to the end.
  if (!requested.languages.empty() && requested.languages.back() == "*") {
    return available.front();
  }
  return {};
}

}  // namespace Sorn::L10n
