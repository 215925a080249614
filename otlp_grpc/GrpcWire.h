#pragma once

// What the OTLP/gRPC door reads and writes of gRPC itself, above HTTP/2,
// besides the length-prefixed message (collector/grpc/GrpcMessage.h): the
// "grpc-timeout" header and the percent-encoding of "grpc-message". Pure
// functions, so that each can be fuzzed apart from the server.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace OtlpGrpc {

// "grpc-timeout": 1 to 8 digits and a unit (H, M, S, m, u, n). nullopt when
// malformed; a timeout that does not fit is the longest one.
std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view value);

// "grpc-message": everything outside printable ASCII, and '%', as %XX.
std::string PercentEncode(std::string_view text);

}  // namespace OtlpGrpc
