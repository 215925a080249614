#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorn/core/common/Format.h"
#include "sorn/core/common/MessageCatalog.h"

// Inside the framework every failure travels as a list of message records:
// a function appends BaseMessages to its caller's list and returns false.
// Plain values, owned by one thread at a time.
namespace Sorn {

struct BaseMessage {
  BaseMessage() = default;
  BaseMessage(std::string id, std::string defaultMessage, std::vector<std::string> args)
      : id(std::move(id)), default_message(std::move(defaultMessage)), args(std::move(args)) {}

  bool operator==(const BaseMessage&) const = default;

  std::string id;                 // dotted lower-case id; need not be in the catalog
  std::string default_message;    // the English text with the arguments substituted
  std::vector<std::string> args;  // each argument's text, in placeholder order
};

// Callers own their lists; the order of appending is kept everywhere.
using BaseMessageList = std::vector<BaseMessage>;

// Arguments are mostly the client's own texts (a field name, an id) and
// travel back in error answers, in the text and again among the arguments:
// each is cut to this many bytes, at a character's start, and marked.
inline constexpr std::size_t kMaxMessageArgumentBytes = 256;
inline constexpr std::string_view kCutArgumentMark = "...";
// text itself when it is short enough, else its first bytes and the mark.
std::string BoundedMessageArgument(std::string text);

// The record {id, template formatted with the arguments, argument texts}. A
// formatting failure keeps the text produced before it and is not reported.
BaseMessage MakeMessageFromDescriptors(std::string id, std::string_view tmpl,
                                       const Format::ArgDescriptor* args, std::size_t count);

// A message from a template the caller already holds. Arguments are strings,
// C strings or any other kind that has a Sorn::Format writer.
template <typename... Args>
BaseMessage MakeMessageFromTemplate(std::string id, std::string_view tmpl, const Args&... args) {
  static_assert(sizeof...(Args) <= 4, "messages take at most four arguments");
  const Format::ArgDescriptor descriptors[] = {Format::MakeArg(args)..., Format::ArgDescriptor{}};
  return MakeMessageFromDescriptors(std::move(id), tmpl, descriptors, sizeof...(Args));
}

// A message with the English template of the built-in catalog; an id that is
// not in the catalog reads "Unknown message." and keeps its arguments.
template <typename... Args>
BaseMessage MakeMessage(std::string id, const Args&... args) {
  const std::string tmpl = L10n::GetDefaultMessageTemplate(id);
  return MakeMessageFromTemplate(std::move(id), tmpl, args...);
}

}  // namespace Sorn
