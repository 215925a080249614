// Zipkin v2 span lists, the same bytes as JSON and as protobuf, through the
// decoder's reading and its mapping, and through the forwarder's
// translation, with bounds low enough that small inputs reach them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "collector/decode/ZipkinDecoder.h"
#include "forward/Translate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Otlp::Limits limits;
  limits.maxSpans = 16;
  limits.maxAttributes = 8;
  limits.maxEvents = 4;
  limits.maxString = 64;
  for (const auto& [encoding, format] :
       {std::pair{Zipkin::Encoding::kJson, Scap::Format::kZipkinJson},
        std::pair{Zipkin::Encoding::kProtobuf, Scap::Format::kZipkinProtobuf}}) {
    (void)Zipkin::Decode(encoding, body, limits);
    std::string request;
    (void)Forward::AppendRecord(format, body, request, limits);
    (void)Forward::CountSpans(format, body);
  }
  return 0;
}
