#pragma once

// The protobuf wire format as the OTLP readers take it by hand: one
// message's fields read one after another, and the strict UTF-8 check the
// library makes of proto3 strings. One message, one thread.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace Otlp::detail {

// Strict UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF), as
// the library checks proto3 strings.
inline bool IsUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p != end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const unsigned c = *p;
    std::size_t extra = 0;
    unsigned low = 0x80;
    unsigned high = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
      if (c == 0xe0) low = 0xa0;
      if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
      if (c == 0xf0) low = 0x90;
      if (c == 0xf4) high = 0x8f;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) <= extra) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i <= extra; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
    }
    p += extra + 1;
  }
  return true;
}

// One message's bytes, read field by field.
class Wire {
 public:
  explicit Wire(std::string_view bytes)
      : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  bool Done() const { return p_ == end_; }

  // The next field's number and wire type; false on a tag the library would
  // not take as it is (longer than 5 bytes, field 0, a group).
  bool Next(std::uint32_t& number, int& type) {
    std::uint64_t tag = 0;
    const std::uint8_t* start = p_;
    if (!Varint(tag) || p_ - start > 5 || tag > 0xffffffffu) return false;
    number = static_cast<std::uint32_t>(tag >> 3);
    type = static_cast<int>(tag & 7);
    return number != 0 &&
           (type == kVarint || type == kFixed64 || type == kBytes || type == kFixed32);
  }

  bool Varint(std::uint64_t& value) {
    if (p_ != end_ && *p_ < 0x80) {
      value = *p_++;
      return true;
    }
    value = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (p_ == end_) return false;
      const std::uint8_t byte = *p_++;
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if (byte < 0x80) return true;
    }
    return false;
  }

  bool Fixed64(std::uint64_t& value) {
    if (end_ - p_ < 8) return false;
    std::memcpy(&value, p_, 8);  // little-endian, as the hosts we run on
    p_ += 8;
    return true;
  }

  bool Fixed32(std::uint32_t& value) {
    if (end_ - p_ < 4) return false;
    std::memcpy(&value, p_, 4);
    p_ += 4;
    return true;
  }

  // A length-delimited field's bytes.
  bool Bytes(std::string_view& bytes) {
    std::uint64_t length = 0;
    const std::uint8_t* start = p_;
    if (!Varint(length) || p_ - start > 5 || length > static_cast<std::uint64_t>(end_ - p_)) {
      return false;
    }
    bytes = {reinterpret_cast<const char*>(p_), static_cast<std::size_t>(length)};
    p_ += length;
    return true;
  }

  bool Skip(int type) {
    std::uint64_t ignored = 0;
    std::uint32_t ignored32 = 0;
    std::string_view bytes;
    switch (type) {
      case kVarint:
        return Varint(ignored);
      case kFixed64:
        return Fixed64(ignored);
      case kBytes:
        return Bytes(bytes);
      case kFixed32:
        return Fixed32(ignored32);
      default:
        return false;
    }
  }

  static constexpr int kVarint = 0;
  static constexpr int kFixed64 = 1;
  static constexpr int kBytes = 2;
  static constexpr int kFixed32 = 5;

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

}  // namespace Otlp::detail
