#pragma once

// The long way of an OTLP request (Otlp::DecodeByLibrary): the protobuf
// library's parse into its messages, then the mapping. Any thread.

#include <string_view>

#include "collector/decode/OtlpDecoder.h"

namespace Otlp::detail {

// A JSON body's wire form, read the long way: it holds no bound the JSON
// did not keep, and no string that is not UTF-8.
void ReadWireForm(std::string_view wire, DecodeResult& result);

}  // namespace Otlp::detail
