// Reads arbitrary text as an "accept-language" / "format-locale" list (request
// headers and application-context entries of API calls) and chooses a locale.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sorn/core/common/ErrorCategories.h"
#include "sorn/core/l10n/LanguagePreference.h"

// Holds the parser to two outcomes, a refusal with no languages or a non-empty list that
// FindBestLocale can then take; a broken rule aborts, which the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::error_code ec;
  const Sorn::L10n::LanguagePreference parsed = Sorn::L10n::ParseAcceptLanguage(text, ec);
  if (ec) {
    if (!parsed.languages.empty() ||
        ec != Sorn::L10n::MakeL10nError(Sorn::L10n::L10nCategory::kBadLocaleHeader)) {
      std::abort();
    }
    return 0;
  }
  // Even empty text has to be refused or yield a tag.
  if (parsed.languages.empty()) std::abort();
  bool wildcardSeen = false;
  for (const std::string& tag : parsed.languages) {
    if (tag.empty()) std::abort();
    for (char c : tag) {
      // No capitals here: "en-US" may not come back with its "US" as typed.
      const bool allowed =
          (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '*';
      if (!allowed) std::abort();
    }
    // "*" entries come after every other tag.
    if (tag == "*") {
      // Repeats pass: "de", "*", "*" is fine, "*", "de" aborts.
      wildcardSeen = true;
    } else if (wildcardSeen) {
      std::abort();
    }
  }
  const std::vector<std::string> available = {"en_US", "de"};
  const std::string chosen = Sorn::L10n::FindBestLocale(parsed, available);
  // An empty choice is accepted; any other must keep the spelling in `available`, "en_US" and not
  // "en_us".
  if (!chosen.empty() && chosen != available[0] && chosen != available[1]) std::abort();
  return 0;
}
