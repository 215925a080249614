#pragma once

// The message catalog of the JSON protocol and the makers of the messages
// the request reader records. Constant data and pure functions: any thread.

#include <string>
#include <string_view>

#include "sorn/core/common/BaseMessage.h"

namespace Sorn::Protocol::Json {

inline constexpr const char* kMsgInvalidType = "sorn.protocol.json.invalid.type";
inline constexpr const char* kMsgInvalidBase64 = "sorn.protocol.json.invalid.base64";
inline constexpr const char* kMsgInvalidToken = "sorn.protocol.json.invalid.token";
inline constexpr const char* kMsgInvalidRequestField = "sorn.protocol.json.invalid.request.field";
inline constexpr const char* kMsgIncompleteRequest = "sorn.protocol.json.incomplete.request";
inline constexpr const char* kMsgUnknownMethod = "sorn.protocol.json.request.unknown.method";
inline constexpr const char* kMsgInvalidParams = "sorn.protocol.json.request.invalid.params";
inline constexpr const char* kMsgDeserializer = "sorn.protocol.json.deserializer";

// The template of id, or "Unknown message." for an id not in the catalog.
std::string GetDefaultMessageTemplate(std::string_view id);

// {id, template with "{1}" replaced by arg, [arg]}.
BaseMessage MakeJsonMessage(const char* id, const std::string& arg);
// {id, template, []}.
BaseMessage MakeJsonMessage(const char* id);

}  // namespace Sorn::Protocol::Json
