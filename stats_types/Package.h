#pragma once

// The statistics API package "com.morvex.stats.provider": the ids of the
// payload structures that travel inside a value's opaque field (built as
// plain structure values, with no native class and no registered
// definition). The package's bound types are declared by its schemas
// (Types.toml and one per service).

namespace Com::Morvex::Stats::Provider::Payload {

inline constexpr const char* kSimpleHistogram = "com.morvex.stats.provider.values.simple_histogram";
inline constexpr const char* kTraceTag = "com.morvex.stats.provider.values.trace_tag";
inline constexpr const char* kTraceLog = "com.morvex.stats.provider.values.trace_log";
inline constexpr const char* kTraceSpan = "com.morvex.stats.provider.values.trace_span";

}  // namespace Com::Morvex::Stats::Provider::Payload
