#pragma once

// Feeds arbitrary bytes to the OTLP request decoder, as the listener hands
// a body (after gzip) to the span processor. Whatever it decides, nothing
// may crash, hang or leak; what it accepts maps to batches within the bounds;
// and a reused decoder (reading straight from the wire format where it can)
// gives exactly what the protobuf library's way gives: the same answer, the
// same error text, the same batches.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "collector/decode/OtlpDecoder.h"

namespace OtlpFuzz {

// The batches' bytes in Thrift's binary protocol: equal bytes, equal batches
// (a NaN too, which operator== finds unequal to itself).
inline std::string Bytes(const std::vector<jaegertracing::thrift::Batch>& batches) {
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  for (const auto& batch : batches) batch.write(&protocol);
  return buffer->getBufferAsString();
}

inline int Feed(Otlp::Encoding encoding, const std::uint8_t* data, std::size_t size) {
  const Otlp::Limits limits;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto expected = Otlp::DecodeByLibrary(encoding, body, limits);
  // Reused, as the span processor reuses it: what an earlier request left
  // in the batches must not show in the next.
  static Otlp::Decoder decoder(limits);
  const auto& result = decoder.Decode(encoding, body);
  if (result.ok != expected.ok || result.error != expected.error ||
      result.spans != expected.spans || result.rejected != expected.rejected ||
      result.rejectMessage != expected.rejectMessage || result.refusedAt != expected.refusedAt ||
      Bytes(result.batches) != Bytes(expected.batches)) {
    std::abort();
  }
  std::size_t spans = 0;
  for (const auto& batch : result.batches) {
    spans += batch.spans.size();
  }
  if (!result.ok && (!result.batches.empty() || result.error.empty())) std::abort();
  if (spans != result.spans || spans > limits.maxSpans) std::abort();
  return 0;
}

}  // namespace OtlpFuzz
