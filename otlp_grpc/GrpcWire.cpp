#include "otlp_grpc/GrpcWire.h"

#include <algorithm>

namespace OtlpGrpc {

std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view value) {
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
  return std::chrono::nanoseconds(amount * unit);
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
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

MessageReader::State MessageReader::Feed(std::string_view& data, std::string_view& body) {
  body = {};
  if (state_ == State::kPrefix) {
    const std::size_t take = std::min(data.size(), sizeof prefix_ - prefixHave_);
    std::copy_n(data.data(), take, prefix_ + prefixHave_);
    prefixHave_ += take;
    data.remove_prefix(take);
    if (prefixHave_ < sizeof prefix_) return state_;
    compressed_ = prefix_[0] != 0;
    length_ = static_cast<std::uint32_t>(prefix_[1]) << 24 |
              static_cast<std::uint32_t>(prefix_[2]) << 16 |
              static_cast<std::uint32_t>(prefix_[3]) << 8 | static_cast<std::uint32_t>(prefix_[4]);
    if (length_ > maxLength_) return state_ = State::kTooLarge;
    remaining_ = length_;
    state_ = length_ == 0 ? State::kComplete : State::kBody;
  }
  if (state_ == State::kBody) {
    const std::size_t take = std::min<std::size_t>(data.size(), remaining_);
    body = data.substr(0, take);
    data.remove_prefix(take);
    remaining_ -= static_cast<std::uint32_t>(take);
    if (remaining_ == 0) state_ = State::kComplete;
  }
  if (state_ == State::kComplete && !data.empty()) state_ = State::kExtra;
  return state_;
}

}  // namespace OtlpGrpc
