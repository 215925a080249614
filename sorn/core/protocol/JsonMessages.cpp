/*
 * Builds the protocol's messages from a constant catalog of text templates. The id selects a
 * template, the argument, if there is one, is cut to bounds and formatted into it, and the id
 * travels on with the finished text.
 */
#include "sorn/core/protocol/detail/JsonMessages.h"

#include "sorn/core/common/Format.h"

namespace Sorn::Protocol::Json {
namespace {

struct Entry {
  const char* id;
  const char* tmpl;
};

// Ends with a null id.
constexpr Entry kCatalog[] = {
    {kMsgInvalidType, "Invalid type: {1}"},
    {kMsgInvalidBase64, "Invalid Base64: {1}"},
    {kMsgInvalidToken, "Invalid token: {1}"},
    {"sorn.protocol.json.invalid.response.field", "Invalid response field: {1}"},
    {"sorn.protocol.json.incomplete.response", "Incomplete response"},
    {"sorn.protocol.json.rpc.error", "JsonRpc error: {1}, code: {2}, data: {3}"},
    {kMsgInvalidRequestField, "Invalid request field: {1}"},
    {kMsgIncompleteRequest, "Incomplete request"},
    {kMsgUnknownMethod, "Unknown method: {1}"},
    {kMsgInvalidParams, "Invalid parameters"},
    {"sorn.protocol.json.serializer", "Failed to serialize DataValue: '{1}'"},
    {kMsgDeserializer, "Failed to deserialize DataValue: '{1}'"},
    {nullptr, nullptr},
};

}  // namespace

// Ids match by content, not by pointer; an id outside the catalog gets the fallback text, which
// has no {1}.
std::string GetDefaultMessageTemplate(std::string_view id) {
  for (const Entry* e = kCatalog; e->id != nullptr; ++e) {
    if (id == e->id) return e->tmpl;
  }
  return "Unknown message.";
}

BaseMessage MakeJsonMessage(const char* id, const std::string& arg) {
  // Bounded once, before formatting, so the text and the stored argument carry the same value.
  std::string bounded = BoundedMessageArgument(arg);
  std::string text = FormatWithString(GetDefaultMessageTemplate(id), bounded);
  return BaseMessage(id, std::move(text), {std::move(bounded)});
}

BaseMessage MakeJsonMessage(const char* id) {
  // No formatting happens here: a template with {1} would keep that marker in its text.
  return BaseMessage(id, GetDefaultMessageTemplate(id), {});
}

}  // namespace Sorn::Protocol::Json
