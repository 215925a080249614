#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "collector/thrift/jaeger_types.h"

// Small helpers shared by the components that read spans or end the process.
// All of them: any thread, no shared state.

// The text with backslash and double quote escaped by a backslash and line
// feeds turned into spaces, fit for a quoted field of a line protocol.
std::string EscapeString(std::string_view text);
// The same, appended to out (no temporary string per value on a hot path).
void AppendEscaped(std::string& out, std::string_view text);

// A 64-bit Jaeger id as UUID text: its 8 little-endian bytes twice.
std::string IdToUuidString(std::int64_t id);

// The value of the first tag with this key whose type is string, else the
// default. The view points into the span (or the default): keep it alive.
std::string_view GetStringTag(const jaegertracing::thrift::Span& span, std::string_view key,
                              std::string_view defaultValue);

// The host name, "localhost" when the system cannot tell it.
std::string GetHostname();

// ExitProcess, the last of these helpers, sits with the start-up code that
// every fatal path goes through (collector/Startup.h).
