#pragma once

// The statistics API package "com.morvex.stats.provider": where its bound
// types are declared, and the ids of the payload structures that travel
// inside a value's opaque field (built as plain structure values, with no
// native class and no registered definition).

#include <string>

#include "sorn/binding/Binding.h"

namespace Com::Morvex::Stats::Provider {

namespace StdErrors = ::Com::Morvex::Sorn::Std::Errors;

inline constexpr ::Sorn::Binding::Scope kScope{"com.morvex.stats.provider", ""};

namespace Payload {
inline constexpr const char* kSimpleHistogram = "com.morvex.stats.provider.values.simple_histogram";
inline constexpr const char* kTraceTag = "com.morvex.stats.provider.values.trace_tag";
inline constexpr const char* kTraceLog = "com.morvex.stats.provider.values.trace_log";
inline constexpr const char* kTraceSpan = "com.morvex.stats.provider.values.trace_span";
}  // namespace Payload

}  // namespace Com::Morvex::Stats::Provider
