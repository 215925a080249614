#pragma once

#include <cstddef>

// The bounds of one OTLP request, apart from the decoder that enforces them
// at Pylo's OTLP doors: the forwarder keeps what it sends within the same
// ones (common receivers set them too), so they are declared once, here.
namespace Otlp {

// What one request may hold. A span past a bound of one span (its
// attributes, events, links and strings, and those of its events, links and
// values) is refused alone, the rest of the request taken (OTLP's partial
// success); past any other (the spans, elements and nesting of the whole
// request, or a bound of a resource or scope, which its spans share) the
// request is refused whole.
struct Limits {
  // Spans in the whole request. SDKs send at most 512 per export by default.
  std::size_t maxSpans = 65536;
  // Attributes of one span, resource, scope, event or link, and the
  // elements of one array or key-value list value.
  std::size_t maxAttributes = 1024;
  std::size_t maxEvents = 1024;
  std::size_t maxLinks = 1024;
  // Messages of any kind in the whole request (spans, attributes, values,
  // events, links...): what bounds the memory of a request made of many
  // tiny elements.
  std::size_t maxElements = 1 << 18;
  // Bytes of any one string or bytes value (keys, names, values).
  std::size_t maxString = 65536;
  // Array and key-value list values nested in one another.
  int maxValueNesting = 8;
};

}  // namespace Otlp
