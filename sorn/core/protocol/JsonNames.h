#pragma once

// The name tables of the JSON-RPC protocol: value type tags, request member
// names, method names and the token names of reader messages. Constant data:
// any thread. Lookups compare byte for byte ("Params" is not "params").

#include <string_view>

namespace Sorn::Protocol::Json {

// Type tags; the index equals the value type code for the kinds that have
// values.
enum TypeTag : int {
  kTagVoid = 0,
  kTagInteger = 1,
  kTagDouble = 2,
  kTagBoolean = 3,
  kTagBinary = 4,
  kTagString = 5,
  kTagError = 6,
  kTagOptional = 7,
  kTagList = 8,
  kTagStructure = 9,
  kTagOpaque = 10,
  kTagSecret = 11,
  kTagStructRef = 12,
  kTagDynamicStructure = 13,
  kTagDynamicError = 14,
  kTagInternalCompound = 15,
  kTagUnknown = 16,
};
// "VOID" .. "INTERNALC", "_UNKNOWN" for any other index.
const char* GetTypeTagName(int tag);
// The index of a tag name; kTagUnknown for a name not in the table.
TypeTag LookupTypeTag(std::string_view name);

// Member names of the request text, shared by the writer and the reader.
enum RequestMember : int {
  kMemberJsonRpc = 0,
  kMemberId = 1,
  kMemberMethod = 2,
  kMemberParams = 3,
  kMemberServiceId = 4,
  kMemberOperationId = 5,
  kMemberInput = 6,
  kMemberCtx = 7,
  kMemberAppCtx = 8,
  kMemberSecurityCtx = 9,
  kMemberUnknown = 10,
};
const char* GetRequestMemberName(int member);
RequestMember LookupRequestMember(std::string_view name);

// The one method of the protocol.
inline constexpr std::string_view kMethodInvoke = "invoke";

// Tokens of the JSON reader, named in "Invalid token" messages.
enum Token : int {
  kTokenNull = 0,
  kTokenBool = 1,
  kTokenLong = 2,
  kTokenDouble = 3,
  kTokenString = 4,
  kTokenStartObj = 5,
  kTokenEndObj = 6,
  kTokenStartArray = 7,
  kTokenEndArray = 8,
  kTokenUnknown = 9,
};
const char* GetTokenName(int token);

}  // namespace Sorn::Protocol::Json
