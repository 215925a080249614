// Zipkin v2 span lists in JSON, through the decoder's reading and its
// mapping, and through the forwarder's translation, with bounds low enough
// that small inputs reach them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "collector/decode/ZipkinDecoder.h"
#include "forward/Translate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Otlp::Limits limits;
  limits.maxSpans = 16;
  limits.maxAttributes = 8;
  limits.maxEvents = 4;
  limits.maxString = 64;
  (void)Zipkin::DecodeJson(body, limits);
  std::string request;
  (void)Forward::AppendRecord(Scap::Format::kZipkinJson, body, request, limits);
  (void)Forward::CountSpans(Scap::Format::kZipkinJson, body);
  return 0;
}
