/*
 * Checks how message templates and parameters become text for a requested locale, and which error
 * code and log record go with each outcome. The fixture builds a localizer that offers only en_US
 * and writes to a recording logger; a test localizes a message and then looks at the returned
 * text, the error code and the recorded lines. A log line can be seen only once its record has
 * been destroyed. The test that needs another locale list and template callback builds its own
 * localizer and borrows the fixture's formatters.
 */
#include "sorn/core/l10n/MessageLocalization.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sorn/core/common/ErrorCategories.h"
#include "tests/sorn/core/l10n/Params.h"

namespace Sorn::L10n {
namespace {

using Testing::IntegerParam;
using Testing::StringParam;

// Collects the framework records written through it.
class RecordingLogger : public Log::Logger {
 public:
  std::unique_ptr<Log::LogRecord> Open(unsigned level) override {
    return std::make_unique<Record>(*this, level);
  }
  std::vector<std::string> lines;
  std::vector<unsigned> levels;

 private:
  class Record : public Log::LogRecord {
   public:
    Record(RecordingLogger& owner, unsigned level) : owner_(owner), level_(level) {}
    // The text is handed over on destruction, when nothing more can be streamed into it. Text and
    // level are pushed together, so lines and levels match by index until one of them is cleared
    // alone. The logger is held by reference and must outlive its records.
    ~Record() override {
      owner_.lines.push_back(text_.str());
      owner_.levels.push_back(level_);
    }
    std::ostream& Stream() override { return text_; }

   private:
    RecordingLogger& owner_;
    unsigned level_;
    std::ostringstream text_;
  };
};

LocaleSpec SpecFor(const char* acceptLanguage) {
  std::error_code ec;
  LocaleSpec spec;
  // The parse error is dropped, so a header that fails to parse shows only in the languages that
  // come back.
  spec.languages = ParseAcceptLanguage(acceptLanguage, ec);
  return spec;
}

class MessageLocalizationTest : public ::testing::Test {
 protected:
  MessageLocalizationTest() {
    auto defaults = LocalizerHelpers::GetDefaultFormatter();
    // logger_ has its initializer in the class, so it already exists when this body passes it on.
    localizer_ = std::make_shared<Localizer>(
        std::vector<std::string>{"en_US"}, LocalizerHelpers::GetDefaultMessageTemplateCb(),
        defaults.integer, defaults.dbl, defaults.dateTime, logger_);
  }

  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  std::shared_ptr<Localizer> localizer_;
  // Placeholders count from one: {1} is 5 and {2} is x, which gives "Found 5 of x".
  const PositionalMessage message_{
      "demo.count", "Found {1} of {2}", {IntegerParam(5), StringParam("x")}};
};

// The text is the same in every row, so only the code and the log record tell whether a language
// was matched. "de,*" succeeds through its wildcard and "de;q=0.9, en_US;q=0.5" through its second
// choice; "fr" matches nothing and still gets the default text.
TEST_F(MessageLocalizationTest, ChosenLocaleDecidesTextAndError) {
  struct Case {
    const char* accept;
    int l10nCode;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"en_US", 0, false},
      {"en-us,*;q=0.1", 0, false},
      {"de;q=0.9, en_US;q=0.5", 0, false},
      {"de,*", 0, false},
      {"fr", L10nCategory::kLocaleNotSupported, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept);
    // Cleared for each row so that the size checked below counts this row alone. The record of the
    // last row, fr, stays for the checks after the loop; levels is not cleared, but no earlier row
    // logs, so its first entry belongs to that same record.
    logger_->lines.clear();
    std::error_code ec;
    EXPECT_EQ(LocalizeMessage(*localizer_, message_, SpecFor(c.accept), ec), "Found 5 of x");
    EXPECT_EQ(ec.value(), c.l10nCode);
    EXPECT_EQ(logger_->lines.size(), c.logged ? 1u : 0u);
  }
  ASSERT_EQ(logger_->lines.size(), 1u);
  EXPECT_EQ(logger_->lines[0],
            "(L10n)LocaleNotSupported: id=demo.count;requested=fr;available=en_US");
  EXPECT_EQ(logger_->levels[0], 1u);
}

TEST_F(MessageLocalizationTest, NoTemplateGivesEmptyTextWithoutLogRecord) {
  // An empty default template counts as no template: the result is empty and does not fall back to
  // the message id.
  const PositionalMessage noDefault{"demo.count", "", {IntegerParam(5)}};
  std::error_code ec;
  EXPECT_EQ(LocalizeMessage(*localizer_, noDefault, LocaleSpec(), ec), "");
  EXPECT_EQ(ec, std::error_code(L10nCategory::kNoFormatString, L10nCategory::Get()));
  EXPECT_TRUE(logger_->lines.empty());
}

TEST_F(MessageLocalizationTest, TemplateCallbackProblemsAreLoggedWithTheErrorText) {
  const Localizer unknownIds(
      {"en_US", "de"},
      [](const std::string&, std::string_view, std::error_code& ec) {
        // Once the callback sets an error its returned text is discarded and the message id is
        // used instead. Since de is both offered and requested, the failure comes from the
        // callback and not from locale matching.
        ec = std::error_code(L10nCategory::kUnknownMessageId, L10nCategory::Get());
        return std::string("ignored");
      },
      localizer_->GetIntegerFormatter(), localizer_->GetDoubleFormatter(),
      localizer_->GetDateTimeFormatter(), logger_);
  std::error_code ec;
  EXPECT_EQ(LocalizeMessage(unknownIds, message_, SpecFor("de"), ec), "demo.count");
  ASSERT_EQ(logger_->lines.size(), 1u);
  EXPECT_EQ(logger_->lines[0],
            "(L10n)MsgExtractor failed for id:demo.count,locale:de,error:" + ErrorCodeToString(ec));
}

TEST_F(MessageLocalizationTest, NamedTemplates) {
  NamedMessageBuilder named("demo.named", "{b} and {a}");
  // The first value given for a name wins: the second "a" is dropped, hence "2 and first".
  named.AddParam("a", "first").AddParam("b", std::int64_t{2}).AddParam("a", "ignored");
  std::error_code ec;
  EXPECT_EQ(LocalizeMessage(*localizer_, named, LocaleSpec(), ec), "2 and first");
  EXPECT_FALSE(ec);

  // "{}" cannot be filled by name: the parameters go in positionally, ordered by their names as
  // numbers.
  NamedMessageBuilder anonymous("demo.anon", "{} then {}");
  // Sorted as text, "10" would come before "2" and give "ten then two".
  anonymous.AddParam("10", "ten").AddParam("2", "two");
  ec.clear();
  EXPECT_EQ(LocalizeMessage(*localizer_, anonymous, LocaleSpec(), ec), "two then ten");
  EXPECT_EQ(ec, std::error_code(FormatCategory::kEmptyNamedSpecifier, FormatCategory::Get()));

  NamedMessageBuilder unknown("demo.unknown", "x{zz}y");
  unknown.AddParam("a", "1");
  // ec still holds the error of the call before, so it is cleared to make the code compared below
  // come from this call.
  ec.clear();
  EXPECT_EQ(LocalizeMessage(*localizer_, unknown, LocaleSpec(), ec), "x{zz}y");
  EXPECT_EQ(ec, std::error_code(FormatCategory::kNamedArgumentNotFound, FormatCategory::Get()));
}

TEST_F(MessageLocalizationTest, ParameterKinds) {
  DateTime when;
  ASSERT_TRUE(DateTime::Parse("2024-02-29T12:00:00Z", when));
  auto inner = std::make_shared<NamedMessageBuilder>("demo.inner", "<{n}>");
  inner->AddParam("n", std::int64_t{-7});
  NamedMessageBuilder outer("demo.outer", "{d}|{p}|{t}|{l}|{u}");
  // Parameters are matched by name, so the order of adding them need not follow the template. A
  // nested message is localized first and its text inserted: {l} becomes <-7>.
  outer.AddParam("d", 1.5, 0).AddParam("t", when).AddParam("l", inner);
  MessageParam positional;
  positional.kind = MessageParam::kNestedPositional;
  positional.positionalMessage = std::make_shared<PositionalMessage>(message_);
  outer.AddParam("p", positional);
  MessageParam unknownKind;
  // A kind the localizer does not know fills its place with _Error_ and leaves ec unset.
  unknownKind.kind = 9;
  outer.AddParam("u", unknownKind);

  std::error_code ec;
  EXPECT_EQ(LocalizeMessage(*localizer_, outer, LocaleSpec(), ec),
            "1.500000|Found 5 of x|" + when.text + "|<-7>|_Error_");
  EXPECT_FALSE(ec);
}

TEST_F(MessageLocalizationTest, DefaultAndRequestedTexts) {
  std::string defaultText;
  std::string localizedText;
  // The localizer does not offer fr. The requested text then comes back empty, whereas
  // LocalizeMessage returns the default text for the same request.
  LocalizationContext french{localizer_, std::make_shared<LocaleSpec>(SpecFor("fr"))};
  LocalizeDefaultAndRequested(message_, french, defaultText, localizedText);
  EXPECT_EQ(defaultText, "Found 5 of x");
  EXPECT_EQ(localizedText, "");

  LocalizeDefaultAndRequested(message_, MakeDefaultLocalizationContext(), defaultText,
                              localizedText);
  EXPECT_EQ(defaultText, "Found 5 of x");
  EXPECT_EQ(localizedText, "Found 5 of x");
}

TEST(LocalizerTest, DefaultAndEmpty) {
  Localizer localizer;
  EXPECT_TRUE(localizer.IsEmpty());
  localizer.InitDefault();
  EXPECT_FALSE(localizer.IsEmpty());
  EXPECT_EQ(localizer.GetAvailableLocales(), std::vector<std::string>{"en_US"});
  EXPECT_FALSE(localizer.GetLogger());
  std::error_code ec;
  EXPECT_EQ(localizer.GetDoubleFormatter()(0.1, 7, {}, ec), "0.100000");
  // INT64_MIN has no positive counterpart in 64 bits, so formatting it by negating first would
  // overflow.
  EXPECT_EQ(localizer.GetIntegerFormatter()(INT64_MIN, {}, ec), "-9223372036854775808");
  EXPECT_FALSE(ec);
  EXPECT_EQ(localizer.GetMessageTemplateCb()("a.b", "en_US", ec), "a.b");
  EXPECT_EQ(ec.value(), L10nCategory::kNoFormatString);
  // A locale list alone is not enough: without callbacks the localizer still counts as empty.
  EXPECT_TRUE(Localizer({"en_US"}, nullptr, nullptr, nullptr, nullptr, nullptr).IsEmpty());

  // The outer parentheses keep the macro from splitting its arguments at the comma inside the
  // braces. A known style ignores the text "x"; kUnknown uses the text, or "_UNKNOWN" when there
  // is none.
  EXPECT_EQ((DateTimeFormat{DateTimeFormat::kMedTime, "x"}.GetName()), "MED_TIME");
  EXPECT_EQ((DateTimeFormat{DateTimeFormat::kUnknown, "custom"}.GetName()), "custom");
  EXPECT_EQ((DateTimeFormat{DateTimeFormat::kUnknown, ""}.GetName()), "_UNKNOWN");
}

}  // namespace
}  // namespace Sorn::L10n
