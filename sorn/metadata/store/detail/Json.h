#pragma once

// What the three metadata readers share: the bounded read and parse of a
// metadata file, and the JSON member readers with their messages. A metadata
// file is one JSON object with the members "authentication", "cli" and
// "metamodel"; each container reads its own. Every member read checks the
// value's kind first: a value of another kind is a message, never a look
// into it. Plain functions: any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sorn/core/common/BaseMessage.h"
#include "sorn/core/common/RapidJson.h"

namespace Sorn::Provider::Metadata {

using JsonDocument = Sorn::Json::Document;
using JsonValue = rapidjson::Value;

// A metadata file larger than this is refused before it is parsed.
inline constexpr std::size_t kMaxFileBytes = 64u << 20;
// Objects and arrays nested deeper than this are refused; the readers'
// recursion never goes deeper than the data.
inline constexpr unsigned kMaxNesting = 128;

// An already parsed metadata document (it may hold a parse error) and the
// fingerprint to keep for it. The caller keeps the document alive.
struct ParsedSource {
  const JsonDocument* document = nullptr;
  std::string fingerprint;
};

enum class FileRead { kRead, kNotFound, kTooLarge };

// The whole of the regular file at `path` into `bytes`; kNotFound when it
// cannot be opened or read as a regular file (never blocks on a FIFO),
// kTooLarge beyond kMaxFileBytes.
FileRead ReadSourceFile(const std::string& path, std::string& bytes);

// Parses `bytes` into `document` without recursion. Nesting deeper than
// kMaxNesting appends "sorn.metadata.json.too.deep" and gives false; any
// other parse error stays in the document for the reader to report.
bool ParseDocument(std::string_view bytes, JsonDocument& document, BaseMessageList& messages);

// The CRC-32 of `bytes` as 8 lower-case hex digits ("00000000" for none).
std::string Fingerprint(std::string_view bytes);

// The first member named `name` of `object` (names compared whole, embedded
// zero bytes included); null when there is none or `object` is no object.
const JsonValue* FindMember(const JsonValue& object, std::string_view name);
// The same, appending "sorn.metadata.json.missing.field" {name} when absent;
// the caller decides whether the absence is a fault.
const JsonValue* FindRequiredMember(const JsonValue& object, std::string_view name,
                                    BaseMessageList& messages);
// The member's full text: a missing member gives the missing-field message,
// a member that is not a string "sorn.metadata.json.invalid.field" {name};
// both false.
bool ReadRequiredString(const JsonValue& object, std::string_view name, std::string& out,
                        BaseMessageList& messages);
// An absent member appends the missing-field message and is no fault (`out`
// stays unset); a member that is not a string is the invalid-field fault.
bool ReadOptionalString(const JsonValue& object, std::string_view name,
                        std::optional<std::string>& out, BaseMessageList& messages);

// A JSON string's full text.
std::string Text(const JsonValue& value);
// ("a.b", "c") for "a.b.c"; ("", "c") for "c".
std::pair<std::string, std::string> SplitAtLastDot(const std::string& id);
// Upper-cased byte by byte with the global locale's ctype facet.
std::string UpperCase(std::string_view text);

// Appends "sorn.metadata.json.invalid.field" {name}; false.
bool InvalidField(std::string_view name, BaseMessageList& messages);

}  // namespace Sorn::Provider::Metadata
