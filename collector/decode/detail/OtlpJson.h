#pragma once

// OTLP's JSON mapping (the proto3 mapping with field names in lowerCamelCase
// or as declared, trace and span ids in hex, enums as numbers or names,
// 64-bit integers as numbers or decimal strings, unknown fields ignored),
// read through the messages' descriptors into the request's protobuf wire
// form, which either protobuf reader then takes. Every bound is kept as the
// JSON is read. Pure functions: any thread.

#include <string>
#include <string_view>

#include "collector/decode/OtlpDecoder.h"
#include "collector/decode/detail/OtlpBounds.h"

namespace Otlp::detail {

// A JSON body into its wire form, the whole body parsed first; false with
// the reason in bounds.
bool ReadJson(std::string_view body, std::string& wire, RequestBounds& bounds);

// The same read as the body is parsed, without the values' tree, with the
// same wire form and the same error (in error, false); what the wire form
// holds in `counts` where given.
bool StreamJson(std::string_view body, std::string& wire, const Limits& limits, std::string& error,
                JsonWireCounts* counts = nullptr);

}  // namespace Otlp::detail
