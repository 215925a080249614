// Decodes arbitrary text as base64 (binary values of JSON requests, keys and
// signatures) and checks that whatever decodes re-encodes to an equivalent text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sorn/core/common/Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto bytes = Sorn::Base64Decode(text, error);
  if (!error.empty()) {
    if (!bytes.empty()) std::abort();
    return 0;
  }
  std::string again;
  if (Sorn::Base64Decode(Sorn::Base64Encode(bytes), again) != bytes || !again.empty()) std::abort();
  return 0;
}
