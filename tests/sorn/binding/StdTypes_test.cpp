/*
 * Checks the standard error and message types as the binding converts them: native to value, value
 * to JSON, and back again. Errors are made with MakeError, ToErrorValue or MakeStdError and
 * compared by name, field list or exact JSON, and reading is tried with good and bad values. The
 * message tests cover maps given in list and object form, the cyclic definition of messages and
 * their parameters, and the step that fills in missing texts from a Localizer. The last test
 * compares the adapter for message lists with the direct conversion.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sorn/binding/Binding.h"
#include "sorn/core/data/StdError.h"
#include "sorn/core/l10n/LocaleSpec.h"
#include "sorn/core/protocol/ValueToJsonAdapter.h"
#include "sorn/core/validation/Validation.h"
#include "tests/sorn/binding/BindingTestSupport.h"
#include "tests/sorn/core/protocol/JsonTestSupport.h"

namespace {

namespace Std = Com::Morvex::Sorn::Std;
namespace Errors = Com::Morvex::Sorn::Std::Errors;
using Sorn::BaseMessageList;
using Sorn::Data::DataValuePtr;
using namespace JsonTest;
using BindingTest::Ids;
using BindingTest::Json;

// Names are joined in the order of the value's fields, with a space after each one, so the
// expected texts end in a space too.
std::string FieldNames(const Sorn::Data::CompoundValue& value) {
  std::string names;
  for (const auto& [name, field] : value.GetFields()) names += name + " ";
  return names;
}

TEST(StdErrorTest, NativeErrorsBecomeErrorValuesWithAllTheirFields) {
  const auto notFound = Sorn::Std::MakeError<Errors::NotFound>();
  ASSERT_TRUE(notFound);
  EXPECT_EQ(notFound->GetName(), "com.morvex.sorn.std.errors.not_found");
  // The unset data is still a field of the value, written as an optional holding null, and the
  // empty list of messages is written as well.
  EXPECT_EQ(FieldNames(*notFound), "data error_type messages ");
  EXPECT_EQ(Json<Sorn::Protocol::Json::ValueToJsonAdapterHelper>(notFound),
            R"({"ERROR":{"com.morvex.sorn.std.errors.not_found":{"data":{"OPTIONAL":null},)"
            R"("error_type":{"OPTIONAL":"NOT_FOUND"},"messages":[]}}})");

  const auto unauthenticated = Sorn::Data::ToErrorValue(Errors::Unauthenticated());
  EXPECT_EQ(FieldNames(*unauthenticated), "challenge data error_type messages ");

  // Held through its base, an error converts as its own class.
  const std::unique_ptr<Errors::Error> unsupported = std::make_unique<Errors::Unsupported>();
  // The static type here is the base class; the name and error_type of the result have to come
  // from the object's real class.
  const auto value = Sorn::Data::ToErrorValue(*unsupported);
  EXPECT_EQ(value->GetName(), "com.morvex.sorn.std.errors.unsupported");
  EXPECT_NE(Json<Sorn::Protocol::Json::DirectValueToJsonAdapterHelper>(value).find(
                R"("error_type":"UNSUPPORTED")"),
            std::string::npos);

  Errors::NotFound broken;
  // Sets the optional to a dynamic structure that holds no value. That is not the same as unset
  // data, and the whole error fails to convert, giving null.
  broken.data.emplace();
  EXPECT_FALSE(Sorn::Data::ToErrorValue(broken));
}

// A not_found with a message, byte for byte in both JSON forms.
TEST(StdErrorTest, NotFoundJsonBytes) {
  Errors::NotFound error;
  auto message = std::make_shared<Std::LocalizableMessage>();
  message->id = "demo.item.missing";
  message->default_message = "Item {1} is missing.";
  message->args = {"box"};
  error.messages.push_back(message);
  error.data = Sorn::Data::DynamicStructure{Struct("demo.where", {{"shelf", Int(3)}})};
  const auto value = Sorn::Data::ToErrorValue(error);
  ASSERT_TRUE(value);
  // The conversion leaves the placeholder {1} in default_message as it is and writes the argument
  // separately under args. Unset localized and params stay in the output as null optionals.
  EXPECT_EQ(Json<Sorn::Protocol::Json::ValueToJsonAdapterHelper>(value),
            R"({"ERROR":{"com.morvex.sorn.std.errors.not_found":{"data":{"OPTIONAL":)"
            R"({"STRUCTURE":{"demo.where":{"shelf":3}}}},"error_type":{"OPTIONAL":"NOT_FOUND"},)"
            R"("messages":[{"STRUCTURE":{"com.morvex.sorn.std.localizable_message":{"args":)"
            R"(["box"],"default_message":"Item {1} is missing.","id":"demo.item.missing",)"
            R"("localized":{"OPTIONAL":null},"params":{"OPTIONAL":null}}}}]}}})");
  // The clean form drops the ERROR, STRUCTURE and OPTIONAL wrappers and the type names with them,
  // so an unset optional is a bare null.
  EXPECT_EQ(Json<Sorn::Protocol::Json::DirectValueToJsonAdapterHelper>(value),
            R"({"data":{"shelf":3},"error_type":"NOT_FOUND","messages":[{"args":["box"],)"
            R"("default_message":"Item {1} is missing.","id":"demo.item.missing",)"
            R"("localized":null,"params":null}]})");
}

TEST(StdErrorTest, ErrorTypeTexts) {
  struct Case {
    const char* text;
    std::int32_t code;
    const char* kept;
  };
  // The same rules as for the shelf colors, with code 25 for unknown texts. Case counts: NOT_FOUND
  // is code 12, and not_found is unknown and keeps its text.
  for (const auto& c :
       {Case{"NOT_FOUND", 12, ""}, Case{"not_found", 25, "not_found"}, Case{"_UNKNOWN", 25, ""}}) {
    Errors::NotFound error;
    BaseMessageList messages;
    const auto value =
        Error("com.morvex.sorn.std.errors.not_found",
              {{"messages", List({}, 1)}, {"data", Unset()}, {"error_type", Opt(Str(c.text))}});
    ASSERT_TRUE(Sorn::Binding::FromValue(value, error, messages)) << c.text;
    ASSERT_TRUE(error.error_type);
    // A new NotFound already has an error_type of its own, so codes and texts that differ from it
    // prove that the read replaced it.
    EXPECT_EQ(error.error_type->code, c.code) << c.text;
    EXPECT_EQ(error.error_type->text, c.kept) << c.text;
    EXPECT_NE(
        Json<Sorn::Protocol::Json::DirectValueToJsonAdapterHelper>(Sorn::Data::ToErrorValue(error))
            .find(std::string(R"("error_type":")") + c.text + "\""),
        std::string::npos)
        << c.text;
  }
}

TEST(StdErrorTest, ReadingErrors) {
  // The smallest set of fields an error reads from: the two optionals may be unset, but they have
  // to be present.
  const Fields all = {{"messages", List({}, 1)}, {"data", Unset()}, {"error_type", Unset()}};
  // An empty id list marks a case that must succeed; the loop derives the expected result from it.
  struct Case {
    const char* what;
    DataValuePtr value;
    std::vector<std::string> ids;
  };
  // The row order matters, because the case with data missing is used again by its index, 5, after
  // the loop.
  const std::vector<Case> cases = {
      {"empty string", Str(""), {}},
      {"text", Str("oops"), {"sorn.data.bad.cast1"}},
      {"integer", Int(1), {"sorn.data.invalid.type"}},
      {"structure of any name", Struct("whatever", all), {}},
      {"extra field ignored",
       Error("e", {{"messages", List({}, 1)},
                   {"data", Unset()},
                   {"error_type", Unset()},
                   {"more", Int(1)}}),
       {}},
      {"data missing",
       Error("e", {{"messages", List({}, 1)}, {"error_type", Opt(Str("CANCELED"))}}),
       {"sorn.data.error.getfield.unknown"}},
      {"error_type not text",
       Error("e", {{"messages", List({}, 1)}, {"data", Unset()}, {"error_type", Opt(Int(3))}}),
       {"sorn.data.bad.cast2"}},
  };
  for (const auto& c : cases) {
    Errors::NotFound error;
    BaseMessageList messages;
    EXPECT_EQ(Sorn::Binding::FromValue(c.value, error, messages), c.ids.empty()) << c.what;
    EXPECT_EQ(Ids(messages), c.ids) << c.what;
    if (c.ids.empty()) {
      // An undeclared field is dropped here, unlike in a message record, which keeps it in
      // unknownFields.
      EXPECT_FALSE(error.unknownFields) << c.what;
      // An empty string reads nothing; an unset error_type leaves it unset.
      EXPECT_EQ(error.error_type.has_value(), c.value->GetType() == Sorn::Data::kTypeString)
          << c.what;
    }
  }
  // "error_type" is not read after the missing "data": the class's own code stays.
  Errors::NotFound error;
  BaseMessageList messages;
  // The value does carry error_type CANCELED, but the read stops at the missing data before it
  // gets there. The result is ignored because the partly read error is what counts.
  Sorn::Binding::FromValue(cases[5].value, error, messages);
  EXPECT_EQ(error.error_type->code, Errors::ErrorEnumerations::Type::NOT_FOUND);

  // Any value is a dynamic structure; an unset optional leaves it unset.
  EXPECT_TRUE(Sorn::Binding::FromValue(
      Error("e", {{"messages", Str("")}, {"data", Str("note")}, {"error_type", Unset()}}), error,
      messages));
  ASSERT_TRUE(error.data);
  EXPECT_EQ(error.data->value->ToString(), Str("note")->ToString());
}

TEST(StdErrorTest, DefinitionsAndTheFrameworkMadeErrors) {
  const auto notFound = Errors::NotFound::GetDefinition();
  const auto unauthorized = Errors::Unauthorized::GetDefinition();
  EXPECT_EQ(notFound->GetType(), Sorn::Data::kTypeError);
  // Swapping the name inside the text must give the definition of the other error, which shows
  // that the two differ in nothing but their name.
  std::string renamed = unauthorized->ToString();
  const std::string from = "unauthorized";
  renamed.replace(renamed.find(from), from.size(), "not_found");
  EXPECT_EQ(renamed, notFound->ToString());
  const auto unauthenticated = std::static_pointer_cast<const Sorn::Data::ErrorDefinition>(
      Errors::Unauthenticated::GetDefinition());
  // The three fields common to the other errors, plus challenge.
  EXPECT_EQ(unauthenticated->GetFields()->size(), 4U);
  EXPECT_EQ(unauthenticated->GetFields()->count("challenge"), 1U);

  // MakeStdError: only "messages", which its definition accepts.
  const auto made =
      Sorn::Data::MakeStdError("com.morvex.sorn.std.errors.not_found",
                               {Sorn::MakeMessage("sorn.data.bad.cast1", std::string("x"))});
  EXPECT_EQ(FieldNames(*made), "messages ");
  BaseMessageList messages;
  // The value lacks data and error_type altogether, and loose validation lets that pass because
  // both are optional.
  EXPECT_TRUE(Sorn::Data::ValidateLoose(notFound, made, messages)) << Ids(messages).size();
  // The binding's own value of the same error passes too.
  EXPECT_TRUE(
      Sorn::Data::ValidateLoose(notFound, Sorn::Std::MakeError<Errors::NotFound>(), messages));
}

TEST(StdMessageTest, ParamsInListAndObjectForm) {
  // Sets a single member and leaves the others out of the structure, not even unset; reading a
  // parameter accepts that.
  const auto param = [](const char* text) {
    return Struct("com.morvex.sorn.std.localization_param", {{"s", Opt(Str(text))}});
  };
  const auto message = [](const DataValuePtr& params) {
    return Struct("com.morvex.sorn.std.localizable_message", {{"id", Str("demo")},
                                                              {"default_message", Str("")},
                                                              {"args", List({}, 1)},
                                                              {"params", Opt(params)},
                                                              {"localized", Unset()},
                                                              {"legacy", Str("kept")}});
  };
  // The key b comes twice and out of order, to show in one go that the first value is kept and
  // that the keys are sorted on writing.
  const auto fromList = message(List({Entry(Str("b"), param("first")), Entry(Str("a"), param("A")),
                                      Entry(Str("b"), param("second"))},
                                     3));
  // The same parameters as an object with the keys as field names, in the state the list should
  // reach once its duplicate is gone.
  const auto fromObject = message(Struct("", {{"a", param("A")}, {"b", param("first")}}));
  std::string written[2];
  int i = 0;
  for (const auto& value : {fromList, fromObject}) {
    Std::LocalizableMessage record;
    BaseMessageList messages;
    ASSERT_TRUE(Sorn::Binding::FromValue(value, record, messages));
    ASSERT_TRUE(record.params);
    ASSERT_EQ(record.params->size(), 2U);
    EXPECT_EQ(*record.params->at("b")->s, "first");  // a repeated key keeps its first value
    ASSERT_TRUE(record.unknownFields);
    DataValuePtr back;
    ASSERT_TRUE(Sorn::Binding::ToValue(record, back, messages));
    written[i++] = Json<Sorn::Protocol::Json::ValueToJsonAdapterHelper>(back);
  }
  // The form the parameters arrived in leaves no trace in the record, so both are written alike.
  EXPECT_EQ(written[0], written[1]);
  // Keys in byte order, the unknown field back in place.
  EXPECT_LT(written[0].find(R"("key":"a")"), written[0].find(R"("key":"b")"));
  // The undeclared field goes through unknownFields and is back among the declared ones.
  EXPECT_NE(written[0].find(R"("legacy":"kept")"), std::string::npos);
}

TEST(StdMessageTest, ParamFormsAndFormats) {
  Std::LocalizationParam param;
  param.d = 2.5;
  param.precision = 1;
  DataValuePtr value;
  BaseMessageList messages;
  ASSERT_TRUE(Sorn::Binding::ToValue(param, value, messages));
  const auto& fields = std::static_pointer_cast<const Sorn::Data::StructValue>(value)->GetFields();
  // Every one of the seven members is written, set or not. With d and precision set, the count
  // below has to find the other five unset.
  EXPECT_EQ(fields.size(), 7U);
  int unset = 0;
  for (const auto& [name, field] : fields) {
    unset += !std::static_pointer_cast<const Sorn::Data::OptionalValue>(field)->IsSet();
  }
  EXPECT_EQ(unset, 5);

  struct Case {
    const char* text;
    std::int32_t code;
  };
  // Format names are matched like the other enumerations: LONG_TIME is code 6, and a text in
  // another case falls to code 12 with its spelling kept for writing.
  for (const auto& c : {Case{"LONG_TIME", 6}, Case{"long_time", 12}, Case{"_UNKNOWN", 12}}) {
    Std::LocalizationParam read;
    // Five of the seven fields are absent and the read still succeeds, whereas an error read above
    // fails when data is missing.
    ASSERT_TRUE(Sorn::Binding::FromValue(
        Struct("p", {{"s", Unset()}, {"format", Opt(Str(c.text))}}), read, messages));
    ASSERT_TRUE(read.format);
    EXPECT_EQ(read.format->code, c.code) << c.text;
    ASSERT_TRUE(Sorn::Binding::ToValue(read, value, messages));
    EXPECT_NE(Json<Sorn::Protocol::Json::DirectValueToJsonAdapterHelper>(value).find(
                  std::string(R"("format":")") + c.text + "\""),
              std::string::npos)
        << c.text;
  }
}

// The cycle message -> param -> nested message -> param: built once in full,
// the inner occurrence a reference.
TEST(StdMessageTest, DefinitionOfTheMessageCycle) {
  using Sorn::Data::ListDefinition;
  using Sorn::Data::OptionalDefinition;
  using Sorn::Data::StructDefinition;
  // Returns a copy of the field map, so callers do not depend on the definition they passed in
  // staying alive.
  const auto fieldsOf = [](const Sorn::Data::DataDefinitionPtr& def) {
    return *std::static_pointer_cast<const StructDefinition>(def)->GetFields();
  };
  // Goes through the layers around a map: the optional, the list inside it, its map-entry element,
  // and that entry's value.
  const auto mapValue = [&](const Sorn::Data::DataDefinitionPtr& params) {
    const auto list = std::static_pointer_cast<const OptionalDefinition>(params)->GetElementType();
    const auto entry = std::static_pointer_cast<const ListDefinition>(list)->GetElementType();
    return fieldsOf(entry).at("value");
  };
  const auto message = Std::LocalizableMessage::GetDefinition();
  EXPECT_EQ(fieldsOf(message).size(), 5U);
  const auto param = mapValue(fieldsOf(message).at("params"));
  ASSERT_EQ(param->GetType(), Sorn::Data::kTypeStructure);
  const auto nested =
      std::static_pointer_cast<const OptionalDefinition>(fieldsOf(param).at("l"))->GetElementType();
  // The nested message is still written out as a structure. It is the parameter definition below
  // it, met for the second time, that becomes a reference.
  ASSERT_EQ(nested->GetType(), Sorn::Data::kTypeStructure);
  const auto inner = std::dynamic_pointer_cast<const Sorn::Data::StructRefDefinition>(
      mapValue(fieldsOf(nested).at("params")));
  ASSERT_TRUE(inner);
  EXPECT_EQ(*inner->GetName(), "com.morvex.sorn.std.localization_param");
  // The reference leads back to the same object as the outer parameter definition, which closes
  // the cycle.
  EXPECT_EQ(inner->GetTarget(), param);
}

// The completion step fills what the record lacks from the Localizer.
TEST(StdMessageTest, CompletionFillsMissingTexts) {
  const auto formatters = Sorn::L10n::LocalizerHelpers::GetDefaultFormatter();
  // Knows two templates by message id, one with a positional and one with a named placeholder. An
  // empty text for any other id means there is no template.
  const auto localizer = std::make_shared<Sorn::L10n::Localizer>(
      std::vector<std::string>{"en_US"},
      [](const std::string& id, std::string_view, std::error_code&) -> std::string {
        if (id == "demo.hello") return "Hello {1}";
        if (id == "demo.count") return "{n} items";
        return "";
      },
      formatters.integer, formatters.dbl, formatters.dateTime, nullptr);
  // The message list is taken by value, so what one call adds is not seen by the next. Without a
  // third argument the localizer above is used.
  const auto write = [&](const Std::LocalizableMessage& record, BaseMessageList messages = {},
                         Sorn::L10n::LocalizerPtr with = nullptr) {
    DataValuePtr value;
    // The result is not checked, because one call passes in an earlier failure on purpose and
    // still needs to see what was written.
    Sorn::Data::NativeToValueAdapter::Adapt(
        {with ? with : localizer, std::make_shared<Sorn::L10n::LocaleSpec>()}, value, &record,
        messages, Std::LocalizableMessage::GetToValue());
    return Json<Sorn::Protocol::Json::DirectValueToJsonAdapterHelper>(value);
  };
  Std::LocalizableMessage record;
  record.id = "demo.hello";
  record.args = {"Bob"};
  // Both texts are missing, so both are filled: the template Hello {1} with the argument Bob gives
  // Hello Bob.
  EXPECT_EQ(write(record), R"({"args":["Bob"],"default_message":"Hello Bob","id":"demo.hello",)"
                           R"("localized":"Hello Bob","params":null})");
  // An earlier failure of the conversion leaves the record's texts alone.
  EXPECT_EQ(write(record, {Sorn::MakeMessage("sorn.data.invalid.type")}),
            R"({"args":["Bob"],"default_message":"","id":"demo.hello",)"
            R"("localized":null,"params":null})");
  // The default Localizer has no templates: nothing to fill in.
  EXPECT_EQ(write(record, {}, Sorn::L10n::LocalizerHelpers::MakeDefaultLocalizer()),
            R"({"args":["Bob"],"default_message":"","id":"demo.hello",)"
            R"("localized":null,"params":null})");
  // A text that is already there is kept, and each of the two is judged alone: default_message
  // stays as Hi Bob while localized is still filled.
  record.default_message = "Hi Bob";
  EXPECT_EQ(write(record), R"({"args":["Bob"],"default_message":"Hi Bob","id":"demo.hello",)"
                           R"("localized":"Hello Bob","params":null})");
  // With both texts set, the template no longer has any effect.
  record.localized = "Hallo Bob";
  EXPECT_EQ(write(record), R"({"args":["Bob"],"default_message":"Hi Bob","id":"demo.hello",)"
                           R"("localized":"Hallo Bob","params":null})");
  // Named parameters when there are no positional ones.
  Std::LocalizableMessage named;
  named.id = "demo.count";
  auto count = std::make_shared<Std::LocalizationParam>();
  count->i = 3;
  // The type of params is an optional, and its value_type names the map inside, which is built
  // here with one entry. The placeholder {n} is looked up by that key and its integer 3 gives 3
  // items.
  named.params = decltype(named.params)::value_type{{"n", count}};
  EXPECT_NE(write(named).find(R"("localized":"3 items")"), std::string::npos);
}

// Message records through the adapters, wrapping the framework's one
// conversion of them.
TEST(BaseMessageEntriesTest, ListRoundTrip) {
  // One record with an argument and one without, so that both shapes make the round trip.
  const BaseMessageList records = {Sorn::MakeMessage("sorn.data.bad.cast1", std::string("x")),
                                   Sorn::MakeMessage("sorn.data.invalid.type")};
  DataValuePtr value;
  BaseMessageList messages;
  ASSERT_TRUE(Sorn::Data::NativeToValueAdapter::Adapt(
      {}, value, &records, messages, &Sorn::Data::NativeToValueAdapter::AdaptBaseMessageList));
  DataValuePtr direct;
  // The same records converted without the adapter, to check that the adapter adds nothing of its
  // own to the result.
  Sorn::Data::BaseMessagesToValue(records, direct, messages);
  EXPECT_EQ(value->ToString(), direct->ToString());
  BaseMessageList back;
  ASSERT_TRUE(Sorn::Data::ValueToNativeAdapter::Adapt(
      value, &Sorn::Data::ValueToNativeAdapter::ReadBaseMessageList, &back, messages));
  // Compares whole records and their order, so a text or argument lost on either way would show
  // here.
  EXPECT_EQ(back, records);
}

}  // namespace
