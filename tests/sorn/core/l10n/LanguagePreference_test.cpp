/*
 * Pins down the path from request text to locale settings. ParseAcceptLanguage turns a header into
 * ordered lower-case tags or refuses it whole, FindBestLocale picks an offered locale from such
 * tags, and MakeLocaleSpec reads the language, format and time zone entries of an ExecutionContext
 * and fills in defaults. A failed parse is reported through an error_code that a successful one
 * does not reset.
 */
#include "sorn/core/l10n/LanguagePreference.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sorn/core/common/ErrorCategories.h"
#include "sorn/core/common/ExecutionContext.h"
#include "sorn/core/l10n/LocaleSpec.h"

namespace Sorn::L10n {
namespace {

using Tags = std::vector<std::string>;

const std::error_code kBadHeader(L10nCategory::kBadLocaleHeader, L10nCategory::Get());

struct ParseCase {
  const char* text;
  Tags tags;  // empty: the text is refused
};

// A tag without a weight ranks above one at 0.9, so "en;q=0.1,de;q=0.9,fr" gives fr, de, en. An
// empty entry between commas is skipped, but a blank one such as "en, ,de" refuses the whole text,
// as does a list with no tag left, such as ",,".
TEST(ParseAcceptLanguageTest, ParsesOrdersAndRefuses) {
  const std::vector<ParseCase> cases = {
      {"en_US", {"en_us"}},
      {"C", {"c"}},
      {"en-US,*;q=0.1", {"en-us", "*"}},
      {"de;q=0.9, en_US;q=0.5", {"de", "en_us"}},
      {"de,*", {"de", "*"}},
      // "*" goes last whatever its weight; equal weights put the longer tag first.
      {"*;q=1, fr;q=0.2", {"fr", "*"}},
      {"en,en-GB", {"en-gb", "en"}},
      {"en;q=0.1,de;q=0.9,fr", {"fr", "de", "en"}},
      // Only the first letter of the key counts, and trailing garbage after the number is ignored.
      {"en;quality=0.5", {"en"}},
      {"en;q=0.5xyz", {"en"}},
      {"EN ;Q= 0.7", {"en"}},
      {"en,,de", {"en", "de"}},
      {"  fr  ", {"fr"}},
      {"en;", {}},
      {";q=1", {}},
      {"en;q", {}},
      {"en;x=0.5", {}},
      {"en;q=abc", {}},
      {"en;q=1e999", {}},
      {"en;q=nan", {}},
      {"en US", {}},
      {"en;q=1;y=2", {}},
      {"en, ,de", {}},
      {"en.US", {}},
      {"", {}},
      {"   ", {}},
      {",,", {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Declared inside the loop because success leaves the code untouched: an error from a refused
    // case would otherwise carry over into the next one.
    std::error_code ec;
    const LanguagePreference result = ParseAcceptLanguage(c.text, ec);
    EXPECT_EQ(result.languages, c.tags);
    EXPECT_EQ(ec, c.tags.empty() ? kBadHeader : std::error_code());
  }
}

TEST(ParseAcceptLanguageTest, SuccessLeavesAnEarlierErrorInPlace) {
  std::error_code ec(L10nCategory::kLocaleNotSupported, L10nCategory::Get());
  ParseAcceptLanguage("en", ec);
  EXPECT_EQ(ec.value(), L10nCategory::kLocaleNotSupported);
}

// Matching ignores case and treats "-" and "_" alike, and the result keeps the offered spelling:
// "en-us" gives "en_US". A bare "en" does not match "en_US". The wildcard works at the end of the
// list, where {"de", "*"} falls back to "en_US", while {"*", "de"} finds nothing; the parser's
// habit of putting "*" last fits this.
TEST(FindBestLocaleTest, ChoosesByTagOrderAndWildcard) {
  const Tags offered = {"en_US"};
  struct Case {
    Tags requested;
    Tags available;
    std::string chosen;
  };
  const std::vector<Case> cases = {
      {{"en-us"}, offered, "en_US"},
      {{"EN_us"}, offered, "en_US"},
      {{"de", "en_us"}, offered, "en_US"},
      {{"de", "*"}, offered, "en_US"},
      {{"fr"}, offered, ""},
      {{"en"}, offered, ""},
      {{"*", "de"}, offered, ""},
      {{"de"}, {"fr_FR", "de"}, "de"},
      {{"*"}, {}, ""},
      {{}, offered, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindBestLocale(LanguagePreference{c.requested}, c.available), c.chosen);
  }
}

// A null pointer leaves the entry out of the context, which differs from an empty text: the zone
// "" is stored and still ends up as "Etc/UTC".
struct SpecCase {
  const char* accept;
  const char* format;
  const char* zone;
  Tags languages;
  Tags formatLocales;
  std::string timeZone;
  bool bad;
};

// Without a format entry the format locales follow the accepted languages, so "de" alone gives
// {"de"} for both. With neither entry they differ: languages become "en_us" and format locales
// "c".
TEST(MakeLocaleSpecTest, BuildsFromApplicationContext) {
  const std::vector<SpecCase> cases = {
      {nullptr, nullptr, nullptr, {"en_us"}, {"c"}, "Etc/UTC", false},
      {"de", nullptr, nullptr, {"de"}, {"de"}, "Etc/UTC", false},
      {nullptr, "fr-FR", "Europe/Paris", {"en_us"}, {"fr-fr"}, "Europe/Paris", false},
      {"de", "fr", "", {"de"}, {"fr"}, "Etc/UTC", false},
      // A malformed list drops everything the request asked for, time zone included.
      {"en;q", nullptr, "Europe/Paris", {"en_us"}, {"c"}, "Etc/UTC", true},
      {"de", "en US", nullptr, {"en_us"}, {"c"}, "Etc/UTC", true},
  };
  for (const SpecCase& c : cases) {
    SCOPED_TRACE(std::string(c.accept ? c.accept : "-") + "|" + (c.format ? c.format : "-"));
    Core::ExecutionContext context;
    auto& app = context.GetApplicationContext();
    if (c.accept) app["accept-language"] = std::string(c.accept);
    if (c.format) app["format-locale"] = std::string(c.format);
    if (c.zone) app["timezone"] = std::string(c.zone);
    std::error_code ec;
    const LocaleSpecPtr spec = MakeLocaleSpec(context, ec);
    // A spec comes back even for a malformed list, so callers learn of the failure from ec and not
    // from a null pointer.
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->languages.languages, c.languages);
    EXPECT_EQ(spec->formatLocales.languages, c.formatLocales);
    EXPECT_EQ(spec->timeZone, c.timeZone);
    EXPECT_FALSE(spec->languageStatus);
    EXPECT_FALSE(spec->formatStatus);
    EXPECT_EQ(ec, c.bad ? kBadHeader : std::error_code());
  }
}

TEST(MakeLocaleSpecTest, SecondTextOverridesTheEntry) {
  Core::ExecutionContext context;
  Core::WrapT entry;
  entry.value = "fr";
  entry.wrapped = "de";
  context.GetApplicationContext()["accept-language"] = entry;
  std::error_code ec;
  EXPECT_EQ(MakeLocaleSpec(context, ec)->languages.languages, Tags{"de"});
  EXPECT_FALSE(ec);
}

}  // namespace
}  // namespace Sorn::L10n
