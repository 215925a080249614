/*
 * Translates between the protocol's numeric codes and their names through constant tables. A
 * name's position is its enum value in JsonNames.h, so a table and its enum must change together.
 * Each table ends with its unknown name, which serves both directions as the fallback.
 */
#include "sorn/core/protocol/JsonNames.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace Sorn::Protocol::Json {
namespace {

// For example, "LIST" stands at index 8, the value of kTagList.
constexpr std::array<const char*, 17> kTypeTags = {
    "VOID",       "INTEGER",           "DOUBLE",        "BOOLEAN",   "BINARY",  "STRING",
    "ERROR",      "OPTIONAL",          "LIST",          "STRUCTURE", "OPAQUE",  "SECRET",
    "STRUCT_REF", "DYNAMIC_STRUCTURE", "DYNAMIC_ERROR", "INTERNALC", "_UNKNOWN"};

constexpr std::array<const char*, 11> kRequestMembers = {
    "jsonrpc", "id",  "method", "params",      "serviceId", "operationId",
    "input",   "ctx", "appCtx", "securityCtx", "_UNKNOWN"};

constexpr std::array<const char*, 10> kTokens = {"null",     "bool",     "long",   "double",
                                                 "string",   "startObj", "endObj", "startArray",
                                                 "endArray", "_UNKNOWN"};

// The name at index, or the table's last entry (its unknown name).
template <std::size_t N>
const char* NameAt(const std::array<const char*, N>& table, int index) {
  // With 17 type tags, -1 and 17 both give entry 16, "_UNKNOWN".
  if (index < 0 || static_cast<std::size_t>(index) >= N) return table[N - 1];
  return table[static_cast<std::size_t>(index)];
}

// The table's names with their lengths, so a lookup compares bytes only
// where the lengths match.
template <std::size_t N>
constexpr std::array<std::string_view, N> Views(const std::array<const char*, N>& table) {
  std::array<std::string_view, N> views{};
  for (std::size_t i = 0; i < N; ++i) views[i] = table[i];
  return views;
}

// Computed at compile time, so a lookup never measures the table's strings.
constexpr auto kTypeTagViews = Views(kTypeTags);
constexpr auto kRequestMemberViews = Views(kRequestMembers);

// Index of name among the known entries, else the unknown index (N - 1).
template <std::size_t N>
int IndexOf(const std::array<std::string_view, N>& table, std::string_view name) {
  // The loop stops before the last entry; the text "_UNKNOWN" itself therefore falls through to
  // the same N - 1.
  for (std::size_t i = 0; i + 1 < N; ++i) {
    if (name.size() == table[i].size() && name == table[i]) return static_cast<int>(i);
  }
  return static_cast<int>(N - 1);
}

}  // namespace

const char* GetTypeTagName(int tag) { return NameAt(kTypeTags, tag); }
TypeTag LookupTypeTag(std::string_view name) {
  // The cast is always in range: IndexOf yields 0 to 16, and 16 is kTagUnknown.
  return static_cast<TypeTag>(IndexOf(kTypeTagViews, name));
}

const char* GetRequestMemberName(int member) { return NameAt(kRequestMembers, member); }
RequestMember LookupRequestMember(std::string_view name) {
  // "input" gives 6, kMemberInput; an unlisted name gives 10, kMemberUnknown.
  return static_cast<RequestMember>(IndexOf(kRequestMemberViews, name));
}

const char* GetTokenName(int token) { return NameAt(kTokens, token); }

}  // namespace Sorn::Protocol::Json
