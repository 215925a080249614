#pragma once

// The bounds of one OTLP request (Otlp::Limits), counted as its body is read
// by the library's way and by the JSON reader; the first broken bound of the
// request gives its error. A bound of one span broken within it (its
// attributes, events, links and strings, and those of its events, links and
// values) refuses that span alone: its place and the first reason are kept,
// and the reading goes on, so that a malformed body is still refused whole.
// One request, one thread.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>

#include "collector/decode/OtlpDecoder.h"
#include "collector/decode/detail/OtlpMapping.h"

namespace Otlp::detail {

// The bounds of one request, counted as its body is read (by either reader).
class RequestBounds {
 public:
  // noted: the bounds of one span, resource, scope, event, link or value
  // are not held but noted (PastLimits) wherever they are broken: for a
  // JSON body, whose wire form the wire readers judge by them afterwards.
  explicit RequestBounds(const Limits& limits, bool noted = false)
      : limits_(limits), noted_(noted) {}

  // The span whose message is read now (within ScopeSpans.spans), and its end.
  void EnterSpan() {
    inSpan_ = true;
    spanFaulted_ = false;
  }
  void LeaveSpan() { inSpan_ = false; }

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
    // Past by one: the count goes on, but one reason is enough.
    if (count == limit + 1) {
      return Past("more than " + std::to_string(limit) + " " + field.name() + " in one " +
                  field.containing_type()->name());
    }
    return true;
  }

  bool String(const google::protobuf::FieldDescriptor& field, std::size_t length) {
    if (length > limits_.maxString) {
      return Past("a " + field.name() + " of " + std::to_string(length) + " bytes (at most " +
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

  // The spans refused for a bound of their own, once the body is read.
  const SpanFaults& Faults() {
    faults_.spans = spans_;
    return faults_;
  }

  // Whether a bound was broken while noted.
  bool PastLimits() const { return pastLimits_; }

 private:
  // A bound of one element broken: the span it is in refused, or the whole
  // request outside any span (a resource or a scope is every span's of it).
  bool Past(std::string why) {
    if (noted_) {
      pastLimits_ = true;
      return true;
    }
    if (!inSpan_) {
      return Fail(std::move(why));
    }
    if (!spanFaulted_) {
      spanFaulted_ = true;
      if (faults_.at.empty()) {
        faults_.first = std::move(why);
      }
      faults_.at.push_back(static_cast<std::uint32_t>(spans_ - 1));
    }
    return true;
  }

  const Limits& limits_;
  const bool noted_;
  std::size_t elements_ = 0;
  std::size_t spans_ = 0;
  bool inSpan_ = false;
  bool spanFaulted_ = false;
  bool pastLimits_ = false;
  SpanFaults faults_;
  std::string error_;
};

// Array and key-value list values are what nests without end in the schema.
inline int NestingOf(const google::protobuf::Descriptor& type, int nesting) {
  const std::string_view name = type.name();
  return name == "ArrayValue" || name == "KeyValueList" ? nesting + 1 : nesting;
}

}  // namespace Otlp::detail
