#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "collector/capture/ScapFormat.h"
#include "collector/decode/OtlpLimits.h"

// Captured records into OTLP: the bytes of an ExportTraceServiceRequest are
// built by appending each record's resource_spans fields (protobuf merges a
// repeated field across concatenated messages), so a batch of records is one
// request without re-encoding what came in as OTLP protobuf. What the
// daemon's decoder refuses is never sent, only counted. Every span goes within
// the bounds of Pylo's own OTLP doors (which common receivers set too): what
// is past them is cut, as the SDKs' span limits cut it, and counted in the
// span's, event's, link's or resource's dropped_*_count, so that one span
// never makes a receiver refuse the request it is in. Each capture format's
// translation is one row of a table made from the format list (Translate.cpp),
// and a record whose format byte is none of the list's is refused there
// (counted one span refused, its line rate-limited). Any thread.
namespace Forward {

struct Added {
  std::uint64_t spans = 0;    // spans appended to the request
  std::uint64_t refused = 0;  // spans the daemon's decoder refuses (a record it refuses whole
                              // counts its spans if they can be counted, else 1): never sent
  // Messages of any kind appended (resource spans, resources, scopes, spans, attributes, values,
  // events, links, statuses), as Pylo's doors count them against Otlp::Limits::maxElements for a
  // whole request; at most that many where a body goes rebuilt with less than it held.
  std::uint64_t elements = 0;
};

// Appends the spans of one whole captured record (continued pieces already joined) of the given
// format to `request`, the serialized bytes of an ExportTraceServiceRequest being built, each
// within `limits`' bounds on one span, resource, event, link and string (its bounds on a whole
// request are the batching's). An OTLP body within them goes as it came, byte for byte. Never
// throws and never reads past `record` on bad input.
Added AppendRecord(Scap::Format format, std::string_view record, std::string& request,
                   const Otlp::Limits& limits = Otlp::Limits{});

// The spans a record holds (what AppendRecord would add plus what it would refuse), without
// building anything: what a capture file deleted unsent counts as lost.
std::uint64_t CountSpans(Scap::Format format, std::string_view record);

// The messages of any kind in the wire form of an ExportTraceServiceRequest (what Added::elements
// counts): every message field of every message, however deep. Bytes that are not such a request
// count as far as they can be read.
std::uint64_t CountElements(std::string_view request);

}  // namespace Forward
