// What the localizable message does beyond its fields (its structure is
// generated from its schema, detail/StdMessages.toml): the completion step
// that fills the texts the record lacks from the conversion's Localizer.

#include <utility>
#include <vector>

#include "sorn/binding/detail/StdMessages.h"
#include "sorn/core/l10n/LocalizableMessage.h"
#include "sorn/core/l10n/MessageLocalization.h"

namespace Com::Morvex::Sorn::Std {
namespace {

using ::Sorn::NamedMessageBuilder;
using LocalizationParams = std::map<std::string, std::shared_ptr<const LocalizationParam>>;

// Adds the parameters of `params` to `target`, each by its first set member
// (s, dt, i, d, l); nested messages are filled from a work list, never by
// recursion.
void AddParams(const LocalizationParams& params, NamedMessageBuilder& target) {
  std::vector<std::pair<const LocalizationParams*, NamedMessageBuilder*>> pending{
      {&params, &target}};
  while (!pending.empty()) {
    // Copied out, because pop_back destroys the entry and emplace_back below may move the list's
    // storage.
    const auto [map, builder] = pending.back();
    pending.pop_back();
    for (const auto& [name, param] : *map) {
      // A null parameter is skipped, and one with no member set adds nothing either.
      if (!param) continue;
      if (param->s) {
        builder->AddParam(name, param->s->c_str());
      } else if (param->dt) {
        if (param->format) {
          ::Sorn::L10n::DateTimeFormat format;
          // Codes above kUnknown collapse to kUnknown, while the name below still carries the
          // original text.
          format.code =
              std::min<std::int32_t>(param->format->code, ::Sorn::L10n::DateTimeFormat::kUnknown);
          format.name = param->format->text;
          builder->AddParam(name, *param->dt, format);
        } else {
          builder->AddParam(name, *param->dt);
        }
      } else if (param->i) {
        builder->AddParam(name, static_cast<std::int64_t>(*param->i));
      } else if (param->d) {
        // Without a precision, 2 is passed: 1.234 goes on as (1.234, 2).
        builder->AddParam(name, *param->d, param->precision ? *param->precision : 2);
      } else if (param->l) {
        // The nested builder is attached while still empty and filled in a later round. The list
        // holds only a raw pointer to it, so this relies on the parent keeping the shared pointer
        // it is given.
        auto nested = std::make_shared<NamedMessageBuilder>(param->l->id, std::string());
        builder->AddParam(name, std::shared_ptr<const NamedMessageBuilder>(nested));
        if (param->l->params) pending.emplace_back(&*param->l->params, nested.get());
      }
    }
  }
}

// The message in the framework's typed forms.
NamedMessageBuilder ToNamedMessage(const LocalizableMessage& message) {
  NamedMessageBuilder builder(message.id, std::string());
  if (message.params) AddParams(*message.params, builder);
  return builder;
}

::Sorn::L10n::PositionalMessage ToPositionalMessage(const LocalizableMessage& message) {
  std::vector<::Sorn::L10n::MessageParam> texts;
  for (const auto& arg : message.args) {
    ::Sorn::L10n::MessageParam param;
    param.kind = ::Sorn::L10n::MessageParam::kString;
    param.stringValue = arg;
    texts.push_back(std::move(param));
  }
  return ::Sorn::L10n::PositionalMessage(message.id, std::string(), std::move(texts));
}

// Must run after the step that creates the structure: the slot's value is cast to a StructValue
// without a check.
void Complete(const void* const& source, ::Sorn::Data::DataValuePtr* const& destination,
              ::Sorn::Binding::WriteQueue& queue, ::Sorn::BaseMessageList& messages) {
  const auto& record = *static_cast<const LocalizableMessage*>(source);
  // Stops if the conversion has already reported a message, or if the record brings both texts
  // itself. A record with a default text but no localized one goes on.
  if (!messages.empty() || (!record.default_message.empty() && record.localized)) return;
  const auto& context = queue.GetContext();
  ::Sorn::L10n::LocalizationContext localization{context.localizer, context.localeSpec};
  // Localizer and locale are replaced as a pair, so a half-filled context never mixes with the
  // default one.
  if (!localization.localizer || !localization.localeSpec) {
    localization = ::Sorn::L10n::GetDefaultLocalizationContext();
  }
  std::string defaultText;
  std::string localizedText;
  // Positional arguments win: when a record has both args and params, the params are not used.
  if (!record.args.empty()) {
    ::Sorn::L10n::LocalizeDefaultAndRequested(ToPositionalMessage(record), localization,
                                              defaultText, localizedText);
  } else {
    ::Sorn::L10n::LocalizeDefaultAndRequested(ToNamedMessage(record), localization, defaultText,
                                              localizedText);
  }
  // The structure was made by this conversion and is still being built.
  auto value = std::const_pointer_cast<::Sorn::Data::StructValue>(
      std::static_pointer_cast<const ::Sorn::Data::StructValue>(*destination));
  // The record's own default text is kept; only an empty one is filled, and only if the lookup
  // gave something.
  if (record.default_message.empty() && !defaultText.empty()) {
    value->SetField("default_message", ::Sorn::Data::StringValue::Create(defaultText));
  }
  // An empty lookup leaves the field as it was already written.
  if (!localizedText.empty()) {
    value->SetField("localized", ::Sorn::Data::OptionalValue::Create(
                                     ::Sorn::Data::StringValue::Create(localizedText)));
  }
}

}  // namespace

// Only addresses are queued, so the record and the slot must both outlive the queue's run.
void LocalizableMessage::QueueCompletion(const LocalizableMessage& record,
                                         ::Sorn::Data::DataValuePtr& slot,
                                         ::Sorn::Binding::WriteQueue& queue) {
  queue.PushBack(&record, &Complete, &slot);
}

}  // namespace Com::Morvex::Sorn::Std
