#pragma once

// Feeds arbitrary bytes to the OTLP request decoder, as the listener hands
// a body (after gzip) to the span processor. Whatever it decides, nothing
// may crash, hang or leak; what it accepts maps to batches within the bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "collector/decode/OtlpDecoder.h"

namespace OtlpFuzz {

inline int Feed(Otlp::Encoding encoding, const std::uint8_t* data, std::size_t size) {
  const Otlp::Limits limits;
  const auto result =
      Otlp::Decode(encoding, std::string_view(reinterpret_cast<const char*>(data), size), limits);
  std::size_t spans = 0;
  for (const auto& batch : result.batches) {
    spans += batch.spans.size();
  }
  if (!result.ok && (!result.batches.empty() || result.error.empty())) std::abort();
  if (spans != result.spans || spans > limits.maxSpans) std::abort();
  return 0;
}

}  // namespace OtlpFuzz
