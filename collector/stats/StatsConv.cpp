/*
 * Turns the store's counters and histograms, and Jaeger spans, into the values the statistics API
 * hands out. For a query reading, the caller makes one value per counter instance, fills in its
 * number or histogram, then has MakeSnapshot bind the list to its service and operation. Spans
 * convert top down: a span converts its tags and logs, a log converts its fields, and a tag that
 * yields null is left out of the list around it. Names and tag texts pass through the UTF-8 repair
 * on the way.
 */
#include "collector/stats/StatsConv.h"

#include <chrono>
#include <cstring>
#include <string>

#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"
#include "collector/thrift/jaeger_types.h"
#include "sorn/core/common/Base64.h"
#include "sorn/core/common/LineLimiter.h"
#include "sorn/core/common/Utf8.h"
#include "sorn/core/data/DataValue.h"
#include "stats_types/Package.h"

using Com::Morvex::Stats::Provider::Snapshot;
using Com::Morvex::Stats::Provider::Value;

namespace StatsConv {

std::shared_ptr<Value> MakeValue(const CounterInstance& instance, Sorn::Data::ValueArena* arena) {
  auto value = std::allocate_shared<Value>(Sorn::Data::ArenaAllocator<Value, true>(arena));
  // Fills the handle or the name, never both, so the handle wins when the instance has one.
  if (instance.chandle) {
    value->chandle = instance.chandle;
  } else {
    value->metric = std::string(GetCounterName(instance.kind));
  }
  return value;
}

std::shared_ptr<const Sorn::Data::DataValue> MakeHistogramValue(
    const std::map<std::int64_t, std::uint64_t>& histogram, const Sorn::Data::ValueFactory& make) {
  using Sorn::Data::DoubleValue;
  // Built on the first call and kept until the program ends, so whatever LastingName holds of it
  // stays good after this call returns.
  static const std::string name = Com::Morvex::Stats::Provider::Payload::kSimpleHistogram;
  auto counts = make.List(Sorn::Data::ListValue::kUnspecified);
  auto bins = make.List(Sorn::Data::ListValue::kUnspecified);
  // One pass fills both lists, so equal positions belong together: {1000: 3, 5000: 1} becomes bins
  // [1000, 5000] and values [3, 1]. Counts above 2^53 would lose precision as doubles.
  for (const auto& [durationUs, count] : histogram) {
    make.AppendPlain<DoubleValue>(*counts, static_cast<double>(count));
    make.AppendPlain<DoubleValue>(*bins, static_cast<double>(durationUs));
  }
  auto result = make.Struct(Sorn::Data::LastingName{name});
  result->SetField("values", counts);
  result->SetField("bins", bins);
  return result;
}

namespace {

using Com::Morvex::Stats::Provider::ResourceId;
using Sorn::Data::DataValuePtr;
using Sorn::Data::IntegerValue;
using Sorn::Data::ListValue;
using Sorn::Data::StringValue;
using Sorn::Data::StructValue;

// The registry keeps names as they came; a name that is not valid UTF-8 is
// replaced here by a mended copy (rare, so the shared id is reused otherwise).
std::shared_ptr<const ResourceId> Mended(const std::shared_ptr<const ResourceId>& id) {
  // A null id comes back as null.
  if (!id || IsValidUtf8(id->id_value)) return id;
  // The registry's object stays untouched: it is shared, and query selectors are matched against
  // its name as received.
  auto copy = std::make_shared<ResourceId>(*id);
  copy->id_value = ToValidUtf8(id->id_value);
  return copy;
}

// The warning for tags of unknown type: any sender can produce them, so the
// line is bounded (10 a minute, then a count).
void WarnUnknownTagType() {
  // One limiter for the whole process: all threads and senders draw on the same 10 lines.
  static Sorn::Log::LineLimiter limiter(10, std::chrono::minutes(1));
  std::uint64_t suppressed = 0;
  if (!limiter.Admit(suppressed)) return;
  // The count of withheld lines comes out with the next admitted warning, so it stays unreported
  // until another unknown tag arrives.
  if (suppressed > 0) {
    PYLO_LOG(GetDefaultLogger(), kWarning)
        << suppressed << " more unknown tag type warning(s) were not logged.";
  }
  PYLO_LOG(GetDefaultLogger(), kWarning) << "Unknown jaegertracing::thrift::TagType.";
}

DataValuePtr Text(const std::string& text) { return StringValue::Create(ToValidUtf8(text)); }

// Adds the converted elements of `items` (null results left out) to a new list.
template <typename Items, typename Convert>
std::shared_ptr<ListValue> ListOf(const Items& items, Convert convert) {
  auto list = ListValue::CreateDefault();
  for (const auto& item : items) {
    if (auto value = convert(item)) list->push_back(std::move(value));
  }
  return list;
}

}  // namespace

std::shared_ptr<Snapshot> MakeSnapshot(std::list<std::shared_ptr<const Value>> values,
                                       const ResourceIdRegistry::Entry& entry,
                                       Sorn::Data::ValueArena* arena) {
  auto snapshot = std::allocate_shared<Snapshot>(Sorn::Data::ArenaAllocator<Snapshot, true>(arena));
  // Takes over the caller's list; the values themselves are shared, not copied.
  snapshot->values = std::move(values);
  snapshot->resource_ids.emplace({Mended(entry.operation), Mended(entry.service)});
  return snapshot;
}

bool IsValidUtf8(std::string_view text) { return Sorn::Utf8::IsValid(text); }

std::string ToValidUtf8(std::string_view text) { return Sorn::Utf8::ToValid(text); }

std::string_view CutUtf8(std::string_view text, std::size_t maxBytes) {
  return Sorn::Utf8::Cut(text, maxBytes);
}

DataValuePtr MakeTagValue(const jaegertracing::thrift::Tag& tag) {
  using jaegertracing::thrift::TagType;
  // Each known type sets both value and type, and the default case returns early, so neither is
  // null below the switch.
  DataValuePtr value;
  const char* type = nullptr;
  // The type comes from the datagram and may lie outside the enumeration:
  // read as the 32-bit integer it was decoded from, compared unsigned so that
  // a negative type is unknown too.
  static_assert(sizeof tag.vType == sizeof(std::uint32_t));
  std::uint32_t rawType = 0;
  // A type of -1, for example, reads as 4294967295 and ends in the default case.
  std::memcpy(&rawType, &tag.vType, sizeof rawType);
  switch (rawType) {
    case TagType::STRING:
      value = Text(tag.vStr);
      type = "STRING";
      break;
    case TagType::DOUBLE:
      value = Sorn::Data::DoubleValue::Create(tag.vDouble);
      type = "DOUBLE";
      break;
    case TagType::BOOL:
      value = Sorn::Data::BooleanValue::Create(tag.vBool);
      // The text sent is BOOLEAN, although the enumerator is BOOL.
      type = "BOOLEAN";
      break;
    case TagType::LONG:
      value = IntegerValue::Create(tag.vLong);
      type = "LONG";
      break;
    case TagType::BINARY:
      // Raw bytes are no text: base64 keeps them intact and the JSON valid.
      value = StringValue::Create(Sorn::Base64Encode(tag.vBinary));
      type = "BINARY";
      break;
    default:
      WarnUnknownTagType();
      // ListOf skips the null, so one unknown tag costs only itself and not its span or log.
      return nullptr;
  }
  auto result = StructValue::Create(Com::Morvex::Stats::Provider::Payload::kTraceTag);
  result->SetField("key", Text(tag.key));
  result->SetField("value", std::move(value));
  result->SetField("value_type", StringValue::Create(type));
  return result;
}

DataValuePtr MakeLogValue(const jaegertracing::thrift::Log& log) {
  auto result = StructValue::Create(Com::Morvex::Stats::Provider::Payload::kTraceLog);
  result->SetField("timestamp", IntegerValue::Create(log.timestamp / 1000));
  result->SetField("fields", ListOf(log.fields, [](const auto& tag) { return MakeTagValue(tag); }));
  return result;
}

DataValuePtr MakeSpanValue(const jaegertracing::thrift::Span& span) {
  auto result = StructValue::Create(Com::Morvex::Stats::Provider::Payload::kTraceSpan);
  result->SetField("trace_id", IntegerValue::Create(span.traceIdLow));
  result->SetField("span_id", IntegerValue::Create(span.spanId));
  result->SetField("parent_span_id", IntegerValue::Create(span.parentSpanId));
  // Start and duration are truncated separately, so their sum can fall 1 ms short of the end: 1999
  // and 1001 microseconds give 1 + 1, while the end at 3000 is 3 ms.
  result->SetField("start_time", IntegerValue::Create(span.startTime / 1000));
  // A span of 999 microseconds shows 0 here, though StatsService::Tick counts it as 1 ms.
  result->SetField("duration", IntegerValue::Create(span.duration / 1000));
  result->SetField("tags", ListOf(span.tags, [](const auto& tag) { return MakeTagValue(tag); }));
  result->SetField("logs", ListOf(span.logs, [](const auto& log) { return MakeLogValue(log); }));
  return result;
}

}  // namespace StatsConv
