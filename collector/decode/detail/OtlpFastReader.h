#pragma once

// The wire reader: an OTLP protobuf request read straight from the wire
// format into the batches, in the memory they already hold, for requests as
// exporters write them. It accepts a request only when the library's parse
// and the mapping would give the same batches (every field of its wire type,
// no message or oneof member given twice where the library would merge
// them, every string UTF-8, every bound kept); it refuses everything else,
// which then takes the long way for its result and its exact error. What it
// knows of the schema is detail/OtlpFields.h. One thread at a time.

#include <string_view>

#include "collector/decode/OtlpDecoder.h"
#include "sorn/core/common/RapidJson.h"

namespace Otlp::detail {

// Reads body into result (its batches refilled); false: refused, result
// to be read again the long way. spare: where refused spans are read; json:
// the text of list and map values; checkedText: every string is known to be
// UTF-8 (a JSON body's wire form).
bool ReadStraight(std::string_view body, const Limits& limits, bool checkedText,
                  DecodeResult& result, jaegertracing::thrift::Span& spare,
                  Sorn::Json::StringBuffer& json);

}  // namespace Otlp::detail
