/*
 * Compares the value trees that localizable messages, their parameters and native errors are
 * turned into, mostly through the exact ToString text. A message value carries its id, its
 * parameters, a formatted default text and, when the requested language is offered, a localized
 * text. The last test covers how messages pending on a NativeError end up in the error value that
 * a provider returns.
 */
#include "sorn/core/l10n/detail/LocalizableMessageValue.h"

#include <string>

#include <gtest/gtest.h>

#include "sorn/core/common/ErrorCategories.h"
#include "sorn/core/data/DataValue.h"
#include "sorn/core/l10n/NativeError.h"
#include "tests/sorn/core/l10n/Params.h"

namespace Sorn::L10n {
namespace {

using Testing::StringParam;

// The parse error is dropped here, so a malformed list would silently leave the languages empty;
// pass a well-formed one.
LocalizationContext ContextFor(const char* acceptLanguage) {
  std::error_code ec;
  auto spec = std::make_shared<LocaleSpec>();
  spec->languages = ParseAcceptLanguage(acceptLanguage, ec);
  return LocalizationContext{LocalizerHelpers::MakeDefaultLocalizer(), spec};
}

// An unoffered language is not fatal: the value is still built, with "localized" left empty and
// the default text formatted, and ec tells the caller about the fallback. Placeholders count from
// 1, so {1} takes "world".
TEST(LocalizableMessageValueTest, PositionalMessageForAnUnofferedLanguage) {
  const PositionalMessage message("demo.hello", "Hello {1}", {StringParam("world")});
  std::error_code ec;
  const auto value = ToLocalizableMessageValue(message, ContextFor("fr"), ec);
  EXPECT_EQ(value->ToString(),
            "{{ com.morvex.sorn.std.localizable_message : { args : [ world, ] , default_message : "
            "Hello world, "
            "id : demo.hello, localized : Optional< >, params : Optional< >, } }} ");
  EXPECT_EQ(ec, std::error_code(L10nCategory::kLocaleNotSupported, L10nCategory::Get()));
}

// Named parameters go into "params" and leave "args" empty. They are listed as d, then n, although
// n was added first. The precision 1 given for d is passed on as a field of its own and does not
// shorten the formatted text, which stays 0.500000.
TEST(LocalizableMessageValueTest, NamedMessageWithTypedParameters) {
  NamedMessageBuilder message("demo.stats", "{n} at {d}");
  message.AddParam("n", std::int64_t{3}).AddParam("d", 0.5, 1);
  std::error_code ec;
  const auto value = ToLocalizableMessageValue(message, ContextFor("en-US"), ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(value->ToString(),
            "{{ com.morvex.sorn.std.localizable_message : { args : [ ] , default_message : 3 at "
            "0.500000, "
            "id : demo.stats, localized : Optional< 3 at 0.500000>, params : Optional< [ "
            "{{ map-entry : { key : d, value : {{ com.morvex.sorn.std.localization_param : { d : "
            "Optional< 0.500000>, "
            "dt : Optional< >, format : Optional< >, i : Optional< >, l : Optional< >, precision : "
            "Optional< 1>, "
            "s : Optional< >, } }} , } }} , "
            "{{ map-entry : { key : n, value : {{ com.morvex.sorn.std.localization_param : { d : "
            "Optional< >, "
            "dt : Optional< >, format : Optional< >, i : Optional< 3>, l : Optional< >, precision "
            ": Optional< >, "
            "s : Optional< >, } }} , } }} , ] >, } }} ");
}

// A parameter fills the field for its kind and leaves the other kinds as empty optionals. The time
// is not set here and comes out as the epoch, and the pattern "yyyy" travels in "format" while
// "dt" keeps the full UTC timestamp.
TEST(LocalizableMessageValueTest, DateTimeAndNestedParameters) {
  auto nested = std::make_shared<NamedMessageBuilder>("demo.inner", "");
  MessageParam when;
  when.kind = MessageParam::kDateTime;
  when.dateTimeFormat = DateTimeFormat{DateTimeFormat::kUnknown, "yyyy"};
  std::error_code ec;
  EXPECT_EQ(
      ParamToValue(when, *LocalizerHelpers::MakeDefaultLocalizer(), LocaleSpec(), ec)->ToString(),
      "{{ com.morvex.sorn.std.localization_param : { d : Optional< >, dt : Optional< "
      "1970-01-01T00:00:00.000Z>, format : Optional< yyyy>, i : Optional< >, l : Optional< >, "
      "precision : Optional< >, s : Optional< >, } }} ");
  // A nested message goes into "l" as its own struct with just an id and params, so its default
  // text is not part of the result.
  MessageParam inner;
  inner.kind = MessageParam::kNestedNamed;
  inner.namedMessage = nested;
  EXPECT_EQ(
      ParamToValue(inner, *LocalizerHelpers::MakeDefaultLocalizer(), LocaleSpec(), ec)->ToString(),
      "{{ com.morvex.sorn.std.localization_param : { d : Optional< >, dt : Optional< >, format : "
      "Optional< >, "
      "i : Optional< >, l : Optional< {{ com.morvex.sorn.std.nested_localizable_message : { id : "
      "demo.inner, "
      "params : Optional< >, } }} >, precision : Optional< >, s : Optional< >, } }} ");
  EXPECT_FALSE(ec);
}

TEST(NativeErrorTest, PendingMessagesReplaceTheErrorsMessages) {
  auto base = Data::MakeStdError("com.morvex.sorn.std.errors.not_found", {});
  base->SetField("data", Data::OptionalValue::Create());
  Data::NativeError native{base, {}, {}};
  const auto context = MakeDefaultLocalizationContext();
  // With nothing pending, ToValue hands back the very same pointer and makes no new error.
  EXPECT_EQ(native.ToValue(context).first, base);

  // With both kinds pending, the named message wins: the list checked below has one entry,
  // "demo.named", and the positional one does not appear. The result is a separate value that
  // keeps the name and the "data" field of base.
  native.namedMessages.emplace_back("demo.named", "named");
  native.positionalMessages.emplace_back("demo.positional", "positional");
  const auto [value, ok] = native.ToValue(context);
  EXPECT_TRUE(ok);
  ASSERT_NE(value, base);
  EXPECT_EQ(value->GetName(), base->GetName());
  EXPECT_EQ(value->GetFields().count("data"), 1u);
  Data::DataValuePtr messages;
  BaseMessageList ignored;
  ASSERT_TRUE(value->GetField("messages", messages, ignored));
  const auto& list = *std::static_pointer_cast<const Data::ListValue>(messages);
  ASSERT_EQ(list.size(), 1u);
  Data::DataValuePtr id;
  std::static_pointer_cast<const Data::StructValue>(list.front())->GetField("id", id, ignored);
  EXPECT_EQ(std::static_pointer_cast<const Data::StringValue>(id)->GetValue(), "demo.named");

  // An explicit error takes precedence over the native one, even when the latter has pending
  // messages. The native error is converted when there is no explicit one, and with neither the
  // result is null.
  EXPECT_EQ(Provider::ResolveResultError(base, native, context), base);
  EXPECT_EQ(Provider::ResolveResultError(nullptr, native, context)->GetName(), base->GetName());
  EXPECT_EQ(Provider::ResolveResultError(nullptr, std::nullopt, context), nullptr);
}

}  // namespace
}  // namespace Sorn::L10n
