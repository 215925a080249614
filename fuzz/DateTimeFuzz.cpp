// Parses arbitrary text as an ISO 8601 date-time (date-time values of JSON
// requests, request-signature time stamps).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sorn/core/common/DateTime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Sorn::DateTime parsed;
  parsed.seconds = 7;
  if (!Sorn::DateTime::Parse(text, parsed)) {
    if (parsed.seconds != 7 || parsed.text != Sorn::DateTime().text) std::abort();
    return 0;
  }
  if (parsed.text.size() != size) std::abort();
  return 0;
}
