/*
 * Reads the "cli" array of a parsed document into a SourceData, node by node. Each node is either
 * a namespace or a command; its record is filled completely first and only then handed to
 * AddNamespace or AddCommand, so a refused node adds nothing itself. The nested readers share one
 * pattern: check the kind, fill a new record, set `out` on success, and on failure return false
 * after a message has been left. The first failure travels up through all of them and ends the
 * whole read.
 */
#include <functional>

#include "sorn/binding/Binding.h"
#include "sorn/metadata/store/CliContainer.h"
#include "sorn/metadata/store/Messages.h"

namespace Sorn::Provider::Metadata::Cli {
namespace {

using FormatterType = Types::CommandSvc::InfoEnumerations::FormatterType;
using GenericType = Types::CommandSvc::OptionInfoEnumerations::GenericType;

// The value must be an array; each element goes through `read`, and the
// first it refuses ends the list.
template <typename T>
bool ReadObjectList(
    const JsonValue& value, const char* name,
    const std::function<bool(const JsonValue&, std::shared_ptr<const T>&, BaseMessageList&)>& read,
    std::list<std::shared_ptr<const T>>& out, BaseMessageList& messages) {
  if (!value.IsArray()) return InvalidField(name, messages);
  for (const JsonValue& element : value.GetArray()) {
    std::shared_ptr<const T> item;
    // On a refusal the elements read so far stay in `out`; the callers return false at once, and
    // the record that owns the list is never stored.
    if (!read(element, item, messages)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

bool ReadOutputFieldInfo(const JsonValue& value,
                         std::shared_ptr<const Types::CommandSvc::OutputFieldInfo>& out,
                         BaseMessageList& messages) {
  // The reader sees only the element, not its position, so the message names the list it belongs
  // to.
  if (!value.IsObject()) return InvalidField("output_fields", messages);
  auto info = std::make_shared<Types::CommandSvc::OutputFieldInfo>();
  if (!ReadRequiredString(value, "field_name", info->field_name, messages) ||
      !ReadRequiredString(value, "display_name", info->display_name, messages)) {
    return false;
  }
  out = std::move(info);
  return true;
}

bool ReadOutputInfo(const JsonValue& value,
                    std::shared_ptr<const Types::CommandSvc::OutputInfo>& out,
                    BaseMessageList& messages) {
  if (!value.IsObject()) return InvalidField("output_field_list", messages);
  auto info = std::make_shared<Types::CommandSvc::OutputInfo>();
  if (!ReadRequiredString(value, "structure_id", info->structure_id, messages)) return false;
  // A missing "output_fields" is not a failure: the lookup leaves its message and the structure is
  // kept with an empty list. A member that is present but malformed does refuse the structure.
  if (const JsonValue* fields = FindRequiredMember(value, "output_fields", messages)) {
    // The element type has to be spelled out, because it cannot be deduced from a plain function
    // passed as a std::function.
    if (!ReadObjectList<Types::CommandSvc::OutputFieldInfo>(
            *fields, "output_fields", ReadOutputFieldInfo, info->output_fields, messages)) {
      return false;
    }
  }
  out = std::move(info);
  return true;
}

bool ReadOptionInfo(const JsonValue& value,
                    std::shared_ptr<const Types::CommandSvc::OptionInfo>& out,
                    BaseMessageList& messages) {
  if (!value.IsObject()) return InvalidField("options_entry", messages);
  auto info = std::make_shared<Types::CommandSvc::OptionInfo>();
  std::string generic;
  // The chain stops at the first member that fails, so one bad option yields the message for that
  // member and not for those after it. Of the six only "short_option" may be absent.
  if (!ReadRequiredString(value, "long_option", info->long_option, messages) ||
      !ReadOptionalString(value, "short_option", info->short_option, messages) ||
      !ReadRequiredString(value, "field_name", info->field_name, messages) ||
      !ReadRequiredString(value, "description", info->description, messages) ||
      !ReadRequiredString(value, "type", info->type, messages) ||
      !ReadRequiredString(value, "generic", generic, messages)) {
    return false;
  }
  // A text no value names is kept as the unknown value, without a fault.
  if (generic.empty()) {
    info->generic = GenericType(GenericType::NONE);
  } else {
    Binding::EnumFromText(UpperCase(generic), info->generic);
  }
  out = std::move(info);
  return true;
}

bool ReadCommandMetadata(const JsonValue& value, CommandInfo& info, BaseMessageList& messages) {
  if (!value.IsObject()) return InvalidField("node_metadata", messages);
  std::optional<std::string> formatter;
  // Writes straight into the caller's record, which may be half filled on failure; ReadNode stores
  // it only when this returns true.
  if (!ReadRequiredString(value, "service_id", info.service_id, messages) ||
      !ReadRequiredString(value, "operation_id", info.operation_id, messages) ||
      !ReadOptionalString(value, "formatter", formatter, messages)) {
    return false;
  }
  // info.formatter is set only when the member is given, so an absent formatter stays distinct
  // from one whose text was converted.
  if (formatter) {
    FormatterType type;
    Binding::EnumFromText(UpperCase(*formatter), type);
    info.formatter = std::move(type);
  }
  // Both lists may be absent, each leaving a message and an empty list, but a present one must be
  // read in full.
  if (const JsonValue* options = FindRequiredMember(value, "options", messages)) {
    if (!ReadObjectList<Types::CommandSvc::OptionInfo>(*options, "options", ReadOptionInfo,
                                                       info.options, messages)) {
      return false;
    }
  }
  if (const JsonValue* outputs = FindRequiredMember(value, "output_field_list", messages)) {
    if (!ReadObjectList<Types::CommandSvc::OutputInfo>(
            *outputs, "output_field_list", ReadOutputInfo, info.output_field_list, messages)) {
      return false;
    }
  }
  return true;
}

template <typename Identity>
bool ReadIdentity(const JsonValue& node, std::shared_ptr<const Identity>& out,
                  std::string& description, BaseMessageList& messages) {
  // Path and name are gathered in a new identity that is published only once the description has
  // been read as well; from then on it is const to its holders.
  auto identity = std::make_shared<Identity>();
  if (!ReadRequiredString(node, "path", identity->path, messages) ||
      !ReadRequiredString(node, "name", identity->name, messages) ||
      !ReadRequiredString(node, "description", description, messages)) {
    return false;
  }
  out = std::move(identity);
  return true;
}

bool ReadNode(const JsonValue& node, SourceData& data, BaseMessageList& messages) {
  if (!node.IsObject()) return InvalidField("cli", messages);
  std::string type;
  if (!ReadRequiredString(node, "type", type, messages)) return false;
  // The node type is compared exactly, unlike the enum texts above: "Namespace" falls through to
  // the invalid node type.
  if (type == "namespace") {
    auto info = std::make_shared<NamespaceInfo>();
    if (!ReadIdentity(node, info->identity, info->description, messages)) return false;
    data.AddNamespace(info);
    return true;
  }
  if (type == "command") {
    auto info = std::make_shared<CommandInfo>();
    if (!ReadIdentity(node, info->identity, info->description, messages)) return false;
    const JsonValue* metadata = FindRequiredMember(node, "node_metadata", messages);
    // A command without "node_metadata" is refused, in contrast to the lists inside that member,
    // which may be missing.
    if (metadata == nullptr || !ReadCommandMetadata(*metadata, *info, messages)) return false;
    data.AddCommand(info);
    return true;
  }
  messages.push_back(MakeMetadataMessage(MessageIds::kJsonInvalidNodeType, "type"));
  return false;
}

}  // namespace

bool ReadMetadataDocument(const JsonDocument& document, SourceData& data,
                          BaseMessageList& messages) {
  // Must precede the content checks, since after a parse error there is no value to inspect; the
  // code and offset tell where the text broke.
  if (document.HasParseError()) {
    messages.push_back(MakeParseErrorMessage(
        MessageIds::kCliParseError, GetDefaultMessageTemplate(MessageIds::kCliParseError),
        static_cast<std::int32_t>(document.GetParseError()), document.GetErrorOffset()));
    return false;
  }
  if (!document.IsObject()) return InvalidField("cli", messages);
  const JsonValue* nodes = FindRequiredMember(document, "cli", messages);
  if (nodes == nullptr) return false;
  if (!nodes->IsArray()) return InvalidField("cli", messages);
  for (const JsonValue& node : nodes->GetArray()) {
    // Nodes are stored as they are read, so after a failure `data` still holds those before the
    // bad one. An empty array is accepted and stores nothing.
    if (!ReadNode(node, data, messages)) return false;
  }
  return true;
}

}  // namespace Sorn::Provider::Metadata::Cli
