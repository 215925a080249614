// OTLP/HTTP trace request bodies in protobuf, through the decoder.
#include "fuzz/OtlpFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return OtlpFuzz::Feed(Otlp::Encoding::kProtobuf, data, size);
}
