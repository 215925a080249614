/*
 * Writes one request as JSON through a writer onto the caller's output range. Serialize emits the
 * envelope, has WriteRequestContext fill the context object and leaves the input to the value
 * adapter, the one place where the policy matters. The order of the writer calls is the order of
 * the members in the text, so moving two statements changes the bytes.
 */
#include "sorn/core/protocol/JsonApiRequestSerializer.h"

#include "sorn/core/protocol/JsonNames.h"
#include "sorn/core/protocol/ValueToJsonAdapter.h"

namespace Sorn::Protocol::Json {
namespace {

// The length goes along, so a name holding a zero byte is written whole.
void Key(RapidjsonWriter& w, const std::string& name) {
  w.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
}
void Key(RapidjsonWriter& w, RequestMember member) { w.Key(GetRequestMemberName(member)); }
void Text(RapidjsonWriter& w, const std::string& text) {
  w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// The kind of shape decides what counts as empty, not the kind of value: pairs for a map, text for
// anything else.
bool IsEmptyIn(const Core::SecurityContextValue& value, const Core::SecurityContextValue& shape) {
  return shape.kind == Core::SecurityContextValue::kMap ? value.map.empty() : value.text.empty();
}

// A map as an object of its pairs; anything else as its text (an entry of
// no kind has an empty text and reads back as one).
void WriteSecurityValue(RapidjsonWriter& w, const Core::SecurityContextValue& value) {
  if (value.kind != Core::SecurityContextValue::kMap) {
    Text(w, value.text);
    return;
  }
  w.StartObject();
  for (const auto& [key, text] : value.map) {
    Key(w, key);
    Text(w, text);
  }
  w.EndObject();
}

}  // namespace

void WriteRequestContext(const Core::ExecutionContext& context, RapidjsonWriter& writer) {
  Key(writer, kMemberAppCtx);
  writer.StartObject();
  for (const auto& [key, entry] : context.GetApplicationContext()) {
    // Only a wrapping entry is skipped for an empty value of its own; a plain entry is written
    // even when its text is empty.
    if (entry.wrapped && entry.value.empty()) continue;
    Key(writer, key);
    Text(writer, entry.Get());
  }
  writer.EndObject();
  const auto& security = context.GetSecurityContext();
  // This counts entries before any is skipped: if the loop below passes over each one, the text
  // still holds an empty "securityCtx" object.
  if (security.empty()) return;
  Key(writer, kMemberSecurityCtx);
  writer.StartObject();
  for (const auto& [key, entry] : security) {
    if (entry.wrapped && IsEmptyIn(entry.value, *entry.wrapped)) continue;
    Key(writer, key);
    WriteSecurityValue(writer, entry.Get());
  }
  writer.EndObject();
}

template <typename Policy>
bool JsonApiRequestSerializer<Policy>::Serialize(
    const std::string& requestId, const Core::MethodIdentifierPtr& method,
    const Data::DataValuePtr& input, const std::shared_ptr<const Core::ExecutionContext>& context,
    ORange out, std::shared_ptr<const Data::ErrorValue>&) {
  StreamSink<ORange> sink(std::move(out));
  RapidjsonWriter writer(sink);
  writer.StartObject();
  Key(writer, kMemberId);
  Text(writer, requestId);
  Key(writer, kMemberJsonRpc);
  writer.String("2.0");
  Key(writer, kMemberMethod);
  writer.String(kMethodInvoke.data(), static_cast<rapidjson::SizeType>(kMethodInvoke.size()));
  Key(writer, kMemberParams);
  writer.StartObject();
  Key(writer, kMemberCtx);
  writer.StartObject();
  // Stands in for a null context, so that "ctx" still gets its "appCtx" member.
  static const Core::ExecutionContext kEmptyContext;
  WriteRequestContext(context ? *context : kEmptyContext, writer);
  writer.EndObject();
  Key(writer, kMemberInput);
  ValueToJsonAdapter<Policy, ValueToJsonAdapterHelper>::Adapt(input, writer);
  Key(writer, kMemberOperationId);
  Text(writer, method ? method->GetName() : std::string());
  Key(writer, kMemberServiceId);
  // A null method or interface gives empty strings; the members themselves stay, so the text keeps
  // its shape.
  const auto& interfaceId = method ? method->GetInterfaceIdentifier() : nullptr;
  Text(writer, interfaceId ? interfaceId->GetName() : std::string());
  writer.EndObject();
  writer.EndObject();
  return true;
}

// The template's body is in this file, so a further policy needs its own line here.
template class JsonApiRequestSerializer<Secure>;
template class JsonApiRequestSerializer<Masked>;

}  // namespace Sorn::Protocol::Json
