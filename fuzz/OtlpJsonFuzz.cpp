// OTLP/HTTP trace request bodies in JSON, through the decoder.
#include "fuzz/OtlpFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return OtlpFuzz::Feed(Otlp::Encoding::kJson, data, size);
}
