#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "collector/stats/CounterInstance.h"
#include "collector/stats/ResourceIdRegistry.h"
#include "stats_types/Types.h"

namespace Sorn::Data {
class DataValue;
class ValueArena;
class ValueFactory;
}  // namespace Sorn::Data
namespace jaegertracing::thrift {
class Tag;
class Log;
class Span;
}  // namespace jaegertracing::thrift

// Conversions of the statistics engine's records into statistics API values.
// Stateless, lock-free, any thread; every call builds new objects.
namespace StatsConv {

// A value naming the instance's counter: its client handle when it has one,
// else the counter name of its kind. `value` and `opaque` are left for the
// caller to fill before the value is shared as const. Made in `arena` when
// given (an arena's counted block, which any thread may release).
std::shared_ptr<Com::Morvex::Stats::Provider::Value> MakeValue(
    const CounterInstance& instance, Sorn::Data::ValueArena* arena = nullptr);

// A "com.morvex.stats.provider.values.simple_histogram" structure: "bins"
// (durations in microseconds) and "values" (their counts), both as doubles in
// ascending order of duration; made by `make` (in its arena, when it has
// one).
std::shared_ptr<const Sorn::Data::DataValue> MakeHistogramValue(
    const std::map<std::int64_t, std::uint64_t>& histogram, const Sorn::Data::ValueFactory& make);

// A snapshot of the values, for the pair of a registry entry; its resource
// ids are [operation, service].
std::shared_ptr<Com::Morvex::Stats::Provider::Snapshot> MakeSnapshot(
    std::list<std::shared_ptr<const Com::Morvex::Stats::Provider::Value>> values,
    const ResourceIdRegistry::Entry& entry, Sorn::Data::ValueArena* arena = nullptr);

// A "com.morvex.stats.provider.values.trace_tag" structure {key, value,
// value_type}, or null for a tag type outside the five known ones (logged at
// warning, rate-limited). Binary bytes travel as base64 text.
std::shared_ptr<const Sorn::Data::DataValue> MakeTagValue(const jaegertracing::thrift::Tag& tag);

// A "com.morvex.stats.provider.values.trace_log" structure: timestamp in
// milliseconds (truncated toward zero) and the fields that convert.
std::shared_ptr<const Sorn::Data::DataValue> MakeLogValue(const jaegertracing::thrift::Log& log);

// A "com.morvex.stats.provider.values.trace_span" structure: the low half of
// the trace id, span and parent ids, start and duration in milliseconds, and
// the tags and logs that convert.
std::shared_ptr<const Sorn::Data::DataValue> MakeSpanValue(const jaegertracing::thrift::Span& span);

// Any local process can send spans, so names and tag texts may hold any
// bytes; a client must always get valid JSON. Valid UTF-8 comes back as it
// is, each invalid sequence becomes U+FFFD.
bool IsValidUtf8(std::string_view text);
std::string ToValidUtf8(std::string_view text);
// The longest start of valid UTF-8 `text` of at most maxBytes bytes that
// ends on a character boundary.
std::string_view CutUtf8(std::string_view text, std::size_t maxBytes);

}  // namespace StatsConv
