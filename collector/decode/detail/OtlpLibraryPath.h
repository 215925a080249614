#pragma once

// The long way of an OTLP request (Otlp::DecodeByLibrary): the protobuf
// library's parse into its messages, then the mapping. Any thread.

#include <limits>
#include <string_view>

#include "collector/decode/OtlpDecoder.h"

namespace Otlp::detail {

// A request's wire form read the long way, within `limits`, into result.
void ReadWire(std::string_view wire, const Limits& limits, DecodeResult& result);

// The bounds a JSON body's wire form is read within: those of its parts,
// which the JSON reader only noted; the whole request's (its spans, its
// elements, its values' nesting) it kept, counted on the JSON's own terms.
inline Limits WireFormLimits(const Limits& limits) {
  Limits wire = limits;
  wire.maxSpans = std::numeric_limits<std::size_t>::max();
  wire.maxElements = std::numeric_limits<std::size_t>::max();
  wire.maxValueNesting = std::numeric_limits<int>::max();
  return wire;
}

}  // namespace Otlp::detail
