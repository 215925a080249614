#include "collector/decode/SpanUtils.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <unistd.h>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"

namespace {
const std::string kFallbackHostname = "localhost";
}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += ' ';
        break;
      default:
        out += c;
    }
  }
}

std::string EscapeString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

std::string IdToUuidString(std::int64_t id) {
  const auto bits = static_cast<std::uint64_t>(id);
  boost::uuids::uuid uuid{};
  for (std::size_t i = 0; i < 8; ++i) {
    const auto byte = static_cast<std::uint8_t>(bits >> (8 * i));
    uuid.data[i] = byte;
    uuid.data[i + 8] = byte;
  }
  return boost::uuids::to_string(uuid);
}

std::string_view GetStringTag(const jaegertracing::thrift::Span& span, std::string_view key,
                              std::string_view defaultValue) {
  for (const auto& tag : span.tags) {
    if (tag.key != key) {
      continue;
    }
    // The type comes from the datagram and may lie outside the enumeration:
    // compared as the 32-bit integer it was decoded from.
    static_assert(sizeof tag.vType == sizeof(std::int32_t));
    std::int32_t type = 0;
    std::memcpy(&type, &tag.vType, sizeof type);
    if (type == static_cast<std::int32_t>(jaegertracing::thrift::TagType::STRING)) {
      return tag.vStr;
    }
    // Both names come from the datagram: a line feed in them must not split the line.
    PYLO_LOG(GetDefaultLogger(), kDebug)
        << "Tag " << EscapeControlBytes(key) << " for operation "
        << EscapeControlBytes(span.operationName) << " is present but its type is not string.";
  }
  return defaultValue;
}

std::string GetHostname() {
  std::array<char, 1024> name{};
  if (gethostname(name.data(), name.size()) != 0) {
    const int error = errno;
    PYLO_LOG(GetDefaultLogger(), kError)
        << "Cannot get hostname: " << std::generic_category().message(error);
    return kFallbackHostname;
  }
  // gethostname need not terminate a name that fills the buffer.
  name.back() = '\0';
  return std::string(name.data());
}
