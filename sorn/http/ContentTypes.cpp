/*
 * Turns the content-type, accept and connection headers of a request into its decoder, response
 * writer, streaming flag and keep-alive flag, and builds the headers of the response. One table
 * ties each content-type flag to its MIME text and serves both directions: header text to flags
 * when a request is read, flag to text when the response headers are built. The decoder and the
 * writers are shared by all requests, while the spec that points to them is made anew for each.
 */
#include "sorn/http/ContentTypes.h"

#include <array>
#include <string>

#include "sorn/core/data/DataValue.h"
#include "sorn/core/protocol/JsonApiRequestDeserializer.h"
#include "sorn/core/protocol/JsonApiResponseSerializer.h"
#include "sorn/http/detail/Text.h"

namespace Sorn::Transport::Http {

namespace {

struct TypeName {
  uint32_t flag;
  std::string_view text;
};

// No text here occurs inside another, so a substring search sets exactly the flags that were
// named. The views refer to string literals, which keeps the result of ContentTypeName valid for
// the whole run.
constexpr std::array<TypeName, 6> kTypeNames = {{
    {kJson, "application/json"},
    {kCleanJson, "application/vnd.morvex.sorn.cleanjson"},
    {kFramed, "application/vnd.morvex.sorn.framed"},
    {kCleanFramed, "application/vnd.morvex.sorn.cframed.cleanjson"},
    {kStreamJson, "application/vnd.morvex.sorn.stream.json"},
    {kCleanStreamJson, "application/vnd.morvex.sorn.clean.stream.json"},
}};

}  // namespace

std::string_view ContentTypeName(uint32_t flag) {
  for (const TypeName& entry : kTypeNames) {
    if (entry.flag == flag) return entry.text;
  }
  return {};
}

uint32_t ContentTypeFlags(std::string_view text) {
  uint32_t flags = 0;
  // The search goes on after a match, since an accept value may list several types:
  // "application/json, application/vnd.morvex.sorn.cleanjson" gives 1 | 2 = 3.
  for (const TypeName& entry : kTypeNames) {
    if (text.find(entry.text) != std::string_view::npos) flags |= entry.flag;
  }
  return flags;
}

std::shared_ptr<Core::ApiResponseSerializer> MakeResponseSerializer(uint32_t flag) {
  using Protocol::Json::Secure;
  // The writers hold no state: one of each serves every request.
  static const auto tagged = std::make_shared<Protocol::Json::JsonApiResponseSerializer<Secure>>();
  static const auto clean =
      std::make_shared<Protocol::Json::JsonApiDirectResponseSerializer<Secure>>();
  switch (flag) {
    case kJson:
    case kFramed:
    case kStreamJson:
      return tagged;
    case kCleanJson:
    case kCleanFramed:
    case kCleanStreamJson:
      return clean;
    default:
      return nullptr;
  }
}

std::shared_ptr<RequestSpecExtractor> RequestSpecExtractor::Extract(HeaderRange& headers) {
  auto spec = std::make_shared<RequestSpecExtractor>();
  bool contentTypeSeen = false;
  bool acceptSeen = false;
  bool connectionSeen = false;
  headers.Reset();
  // Stops as soon as all three headers were seen. Until then a repeated content-type or accept
  // header replaces what the earlier one chose.
  while (!headers.AtEnd() && !(contentTypeSeen && acceptSeen && connectionSeen)) {
    const Header& header = headers.Front();
    const std::string_view name = header.Name();
    const std::string_view value = header.Value();
    if (name == "content-type") {
      contentTypeSeen = true;
      // The reader holds no state either.
      static const auto reader = std::make_shared<Protocol::Json::JsonApiRequestDeserializer>();
      // Compared for equality, not as a bit: "application/json; charset=utf-8" still gives 1 and
      // gets the reader, while any other type, or JSON named together with another known type,
      // leaves the decoder null.
      spec->deserializer = ContentTypeFlags(value) == kJson ? reader : nullptr;
    } else if (name == "accept") {
      acceptSeen = true;
      const uint32_t flags = ContentTypeFlags(value);
      // The order of the tests is the order of preference when several types are accepted: flags 3
      // choose kCleanJson. The framed types are not tested, so an accept header with only those
      // falls back to kJson.
      spec->responseContentType = (flags & kCleanStreamJson) ? kCleanStreamJson
                                  : (flags & kStreamJson)    ? kStreamJson
                                  : (flags & kCleanJson)     ? kCleanJson
                                                             : kJson;
      spec->serializer = MakeResponseSerializer(spec->responseContentType);
      if (value.find(".stream.json") != std::string_view::npos) spec->streaming = true;
    } else if (name == "connection") {
      connectionSeen = true;
      // Header values are views into the request's own head buffer.
      ToLowerAscii(const_cast<char*>(value.data()), value.size());
      if (value.find("close") != std::string_view::npos) spec->keepAlive = false;
    }
    headers.Next();
  }
  // Without an accept header no writer was chosen yet; the default type kJson then gives the
  // tagged one.
  if (!spec->serializer) spec->serializer = MakeResponseSerializer(spec->responseContentType);
  return spec;
}

ProtocolHandlerSpec::ProtocolHandlerSpec()
    : localizer(L10n::LocalizerHelpers::MakeDefaultLocalizer()),
      errToHeaders(&StandardErrToHeaders) {}

std::shared_ptr<HeaderRange> StandardErrToHeaders(
    const std::shared_ptr<const Data::ErrorValue>& error,
    const ProtocolHandlerSpec::ParamsToHead& params) {
  std::vector<HeaderView> headers;
  headers.reserve(5);
  // The status is 200 for an error as well; the client learns of the error from the "sorn-error"
  // header.
  headers.emplace_back(kStatusKey, "200");
  headers.emplace_back(kReasonKey, "OK");
  headers.emplace_back("Content-Type", ContentTypeName(params.contentType));
  headers.emplace_back("Connection", params.keepAlive ? "Keep-Alive" : "close");
  // The view refers to the name held by the error value, which the caller keeps.
  if (error) headers.emplace_back("sorn-error", std::string_view(error->GetName()));
  return std::make_shared<HttpResponseHeaderRangeBase>(std::move(headers));
}

}  // namespace Sorn::Transport::Http
