#pragma once

// The bounds of one OTLP request (Otlp::Limits), counted as its body is read
// by the library's way and by the JSON reader; the first broken bound gives
// the request's error. One request, one thread.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>

#include "collector/decode/OtlpDecoder.h"

namespace Otlp::detail {

// The bounds of one request, counted as its body is read (by either reader).
class RequestBounds {
 public:
  explicit RequestBounds(const Limits& limits) : limits_(limits) {}

  // One more message of any kind.
  bool Element() {
    if (++elements_ > limits_.maxElements) {
      return Fail("more than " + std::to_string(limits_.maxElements) + " elements in the request");
    }
    return true;
  }

  // The count-th element of a repeated message field of one message.
  bool Repeated(const google::protobuf::FieldDescriptor& field, std::size_t count) {
    const std::string_view name = field.name();
    if (name == "spans") {
      return ++spans_ <= limits_.maxSpans ||
             Fail("more than " + std::to_string(limits_.maxSpans) + " spans in the request");
    }
    std::size_t limit = std::numeric_limits<std::size_t>::max();
    if (name == "attributes" || name == "values") {
      limit = limits_.maxAttributes;
    } else if (name == "events") {
      limit = limits_.maxEvents;
    } else if (name == "links") {
      limit = limits_.maxLinks;
    }
    if (count > limit) {
      return Fail("more than " + std::to_string(limit) + " " + field.name() + " in one " +
                  field.containing_type()->name());
    }
    return true;
  }

  bool String(const google::protobuf::FieldDescriptor& field, std::size_t length) {
    if (length > limits_.maxString) {
      return Fail("a " + field.name() + " of " + std::to_string(length) + " bytes (at most " +
                  std::to_string(limits_.maxString) + ")");
    }
    return true;
  }

  // The nesting of a value about to be entered; false past the bound.
  bool Nesting(int nesting) {
    if (nesting > limits_.maxValueNesting) {
      return Fail("values nested more than " + std::to_string(limits_.maxValueNesting) + " deep");
    }
    return true;
  }

  bool Fail(std::string why) {
    if (error_.empty()) {
      error_ = std::move(why);
    }
    return false;
  }

  const std::string& Error() const { return error_; }

 private:
  const Limits& limits_;
  std::size_t elements_ = 0;
  std::size_t spans_ = 0;
  std::string error_;
};

// Array and key-value list values are what nests without end in the schema.
inline int NestingOf(const google::protobuf::Descriptor& type, int nesting) {
  const std::string_view name = type.name();
  return name == "ArrayValue" || name == "KeyValueList" ? nesting + 1 : nesting;
}

}  // namespace Otlp::detail
