/*
 * Converts two gRPC header values and keeps no state: a timeout text becomes a nanosecond count,
 * and a status text becomes printable ASCII.
 */
#include "otlp_grpc/GrpcWire.h"

#include <cstdint>

namespace OtlpGrpc {

std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view value) {
  // With eight digits at most, amount stays below 100,000,000 and cannot overflow here; a lone "5"
  // or "S" is refused for want of the other part.
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  std::int64_t amount = 0;
  for (const char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    amount = amount * 10 + (c - '0');
  }
  std::int64_t unit = 0;  // nanoseconds
  switch (value.back()) {
    case 'H':
      unit = 3'600'000'000'000;
      break;
    case 'M':
      unit = 60'000'000'000;
      break;
    case 'S':
      unit = 1'000'000'000;
      break;
    case 'm':
      unit = 1'000'000;
      break;
    case 'u':
      unit = 1'000;
      break;
    case 'n':
      unit = 1;
      break;
    default:
      return std::nullopt;
  }
  // 99,999,999 hours do not fit in nanoseconds.
  if (amount > std::chrono::nanoseconds::max().count() / unit) {
    return std::chrono::nanoseconds::max();
  }
  // The product fits by now: "250m" gives 250 * 1,000,000 = 250,000,000 ns.
  return std::chrono::nanoseconds(amount * unit);
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // As a signed char, 0xC3 would be negative and its shift would index outside kHex; unsigned,
    // it gives 'C' and '3'.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte <= 0x7e && byte != '%') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
    }
  }
  return out;
}

}  // namespace OtlpGrpc
