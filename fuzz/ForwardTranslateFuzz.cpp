// Captured records of any format (the first byte) through the forwarder's
// translation into OTLP request bytes. Nothing may crash or read past the
// record; what is added and refused is what the count says the record holds;
// what is added reads back as a request of exactly the spans added (and no
// more messages than counted), after whatever the request already held, and within the bounds of
// Pylo's own OTLP doors (their decoder takes it whole); and of an OTLP body exactly what the
// decoder takes goes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "collector/decode/FormatDecoding.h"
#include "collector/decode/OtlpDecoder.h"
#include "collector/otlp/trace.pb.h"
#include "forward/Translate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Every format of the list, and a byte of none.
  const auto format = static_cast<Scap::Format>(data[0] % (Scap::kFormatCount + 1));
  const std::string_view record(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const std::string kBefore("\x0a\x00", 2);  // one empty resource_spans
  std::string request = kBefore;
  const auto added = Forward::AppendRecord(format, record, request);
  if (added.spans + added.refused != Forward::CountSpans(format, record)) std::abort();
  if (request.compare(0, kBefore.size(), kBefore) != 0) std::abort();
  if ((added.spans == 0) != (request.size() == kBefore.size())) std::abort();
  pylo::otlp::v1::ExportTraceServiceRequest parsed;
  if (!parsed.ParseFromString(request)) std::abort();
  std::uint64_t spans = 0;
  for (const auto& resource : parsed.resource_spans()) {
    for (const auto& scope : resource.scope_spans()) spans += scope.spans_size();
  }
  if (spans != added.spans) std::abort();
  // The elements are counted as the request's batching bounds them: never
  // fewer than the appended bytes hold.
  if (added.spans > 0 &&
      added.elements < Forward::CountElements(std::string_view(request).substr(kBefore.size()))) {
    std::abort();
  }
  // A span the doors refuse for its ids (a Jaeger span may have none) is
  // refused alone; anything else would refuse the whole request.
  const auto atTheDoor = Otlp::Decode(Otlp::Encoding::kProtobuf, request);
  if (!atTheDoor.ok || atTheDoor.spans + atTheDoor.rejected != added.spans) std::abort();
  // Bodies: exactly the spans their format's decoder takes, and the
  // refusals it counts.
  const FormatDecoding* decoding = kFormatDecodings.Find(format);
  if (decoding && decoding->body) {
    const auto decoder = decoding->body();
    const auto& decoded = decoder->Decode(record);
    if (added.spans != (decoded.ok ? decoded.spans : 0)) std::abort();
    if (decoded.ok && added.refused != decoded.rejected) std::abort();
  }
  return 0;
}
