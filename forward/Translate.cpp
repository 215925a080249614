#include "forward/Translate.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <google/protobuf/arena.h>
#include <google/protobuf/unknown_field_set.h>

#include "collector/decode/BatchReader.h"
#include "collector/decode/FormatDecoding.h"
#include "collector/decode/OtlpDecoder.h"
#include "collector/decode/SpanProcessorService.h"
#include "collector/decode/ThriftBatchBody.h"
#include "collector/decode/ThriftDatagram.h"
#include "collector/decode/ZipkinDecoder.h"
#include "collector/otlp/trace.pb.h"
#include "collector/runtime/Logger.h"
#include "collector/thrift/Agent.h"
#include "sorn/core/common/LineLimiter.h"
#include "sorn/core/common/Utf8.h"

namespace Forward {

namespace {

namespace jt = jaegertracing::thrift;
namespace v1 = pylo::otlp::v1;

// ---------------------------------------------------------------------------
// The wire format, as far as the top of a request and the path down to its
// spans need it.

bool ReadVarint(const char*& next, const char* end, std::uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64 && next < end; shift += 7) {
    const auto byte = static_cast<unsigned char>(*next++);
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      return true;
    }
  }
  return false;
}

// Calls visit(fieldNumber, wireType, value, wholeField) for each field of a
// message, where `value` is a length-delimited field's contents (empty for
// the other types); false when the bytes are not a message's fields (groups,
// which the schema never declares, included).
template <typename Visit>
bool ForEachField(std::string_view message, Visit visit) {
  const char* next = message.data();
  const char* const end = next + message.size();
  while (next < end) {
    const char* const start = next;
    std::uint64_t key = 0;
    if (!ReadVarint(next, end, key) || (key >> 3) == 0) {
      return false;
    }
    std::uint64_t number = 0;
    std::string_view value;
    switch (key & 7) {
      case 0:
        if (!ReadVarint(next, end, number)) return false;
        break;
      case 1:
        if (end - next < 8) return false;
        next += 8;
        break;
      case 5:
        if (end - next < 4) return false;
        next += 4;
        break;
      case 2:
        if (!ReadVarint(next, end, number) || number > static_cast<std::uint64_t>(end - next)) {
          return false;
        }
        value = std::string_view(next, static_cast<std::size_t>(number));
        next += number;
        break;
      default:
        return false;
    }
    if (!visit(key >> 3, static_cast<int>(key & 7), value,
               std::string_view(start, static_cast<std::size_t>(next - start)))) {
      return false;
    }
  }
  return true;
}

// ExportTraceServiceRequest.resource_spans, ResourceSpans.scope_spans,
// ScopeSpans.spans: all field 1 or 2, all length-delimited.
constexpr std::uint64_t kResourceSpansField = 1;
constexpr std::uint64_t kScopeSpansField = 2;
constexpr std::uint64_t kSpansField = 2;

// Appends the resource_spans fields of a request's wire form as they are;
// false (nothing appended) when it holds anything but them, or anything
// else goes wrong.
bool AppendResourceSpans(std::string_view wire, std::string& request) {
  const std::size_t before = request.size();
  const bool read = ForEachField(
      wire, [&](std::uint64_t number, int type, std::string_view, std::string_view whole) {
        if (number != kResourceSpansField || type != 2) {
          return false;
        }
        request.append(whole);
        return true;
      });
  if (!read) {
    request.resize(before);
  }
  return read;
}

// The spans of a request's wire form the decoder takes, and those it
// refuses for their ids, read as far down as the spans' own fields
// with no bound but the bytes; false when the path down is not the schema's.
bool ReadWireSpans(std::string_view wire, std::uint64_t& spans, std::uint64_t& refused) {
  spans = 0;
  refused = 0;
  // A field given again replaces the one before, as the library reads it.
  auto span = [&](std::string_view bytes) {
    std::string_view ids[5];
    const bool read = ForEachField(
        bytes, [&ids](std::uint64_t number, int type, std::string_view value, std::string_view) {
          if (number == 1 || number == 2 || number == 4) {
            if (type != 2) return false;
            ids[number] = value;
          }
          return true;
        });
    if (!read) return false;
    ++(Otlp::RefusedSpanIds(ids[1], ids[2], ids[4]) == nullptr ? spans : refused);
    return true;
  };
  auto only = [](std::uint64_t wanted, auto inner) {
    return
        [wanted, inner](std::uint64_t number, int type, std::string_view value, std::string_view) {
          return number != wanted || (type == 2 && inner(value));
        };
  };
  auto scope = [&](std::string_view bytes) { return ForEachField(bytes, only(kSpansField, span)); };
  auto resource = [&](std::string_view bytes) {
    return ForEachField(bytes, only(kScopeSpansField, scope));
  };
  return ForEachField(wire, only(kResourceSpansField, resource));
}

// The messages of the schema (collector/otlp/trace.proto) that hold other
// messages, for counting them as the doors' decoder counts its elements.
enum class Message : std::uint8_t {
  kNone,
  kRequest,
  kResourceSpans,
  kResource,
  kScopeSpans,
  kScope,
  kSpan,
  kEvent,
  kLink,
  kKeyValue,
  kAnyValue,
  kArrayValue,
  kKeyValueList,
  kStatus,
};

// What field `number` of a `parent` holds, kNone where it is no message.
Message Child(Message parent, std::uint64_t number) {
  using M = Message;
  switch (parent) {
    case M::kRequest:
      return number == 1 ? M::kResourceSpans : M::kNone;
    case M::kResourceSpans:
      return number == 1 ? M::kResource : number == 2 ? M::kScopeSpans : M::kNone;
    case M::kResource:
      return number == 1 ? M::kKeyValue : M::kNone;
    case M::kScopeSpans:
      return number == 1 ? M::kScope : number == 2 ? M::kSpan : M::kNone;
    case M::kScope:
      return number == 3 ? M::kKeyValue : M::kNone;
    case M::kSpan:
      return number == 9    ? M::kKeyValue
             : number == 11 ? M::kEvent
             : number == 13 ? M::kLink
             : number == 15 ? M::kStatus
                            : M::kNone;
    case M::kEvent:
      return number == 3 ? M::kKeyValue : M::kNone;
    case M::kLink:
      return number == 4 ? M::kKeyValue : M::kNone;
    case M::kKeyValue:
      return number == 2 ? M::kAnyValue : M::kNone;
    case M::kAnyValue:
      return number == 5 ? M::kArrayValue : number == 6 ? M::kKeyValueList : M::kNone;
    case M::kArrayValue:
      return number == 1 ? M::kAnyValue : M::kNone;
    case M::kKeyValueList:
      return number == 1 ? M::kKeyValue : M::kNone;
    default:
      return M::kNone;
  }
}

// Every message field (length-delimited: a message field of another wire
// type is no element to the decoder either) under `type`, to a depth no
// body the decoder takes reaches (its values nest 8 deep at most).
std::uint64_t ElementsIn(std::string_view bytes, Message type, int depth) {
  constexpr int kMaxDepth = 64;
  std::uint64_t count = 0;
  ForEachField(bytes,
               [&](std::uint64_t number, int wireType, std::string_view value, std::string_view) {
                 const Message child = Child(type, number);
                 if (child != Message::kNone && wireType == 2) {
                   ++count;
                   if (depth < kMaxDepth) count += ElementsIn(value, child, depth + 1);
                 }
                 return true;
               });
  return count;
}

// ---------------------------------------------------------------------------
// OTLP bodies.

// The decoder's verdict on an OTLP body: taken, its spans, those refused
// and where they are among the body's spans.
struct Verdict {
  bool ok = false;
  std::uint64_t spans = 0;
  std::uint64_t refused = 0;
  std::vector<std::uint32_t> refusedAt;  // Otlp::DecodeResult::refusedAt
};

// The bounds the daemon's decoder judges bodies by: its OTLP doors'.
constexpr Otlp::Limits kDecoding{};

Verdict DecodeOtlp(Otlp::Encoding encoding, std::string_view record) {
  // Reused as the span processor reuses its own: its batches keep their
  // memory for the next body, unless a large body made them large (they
  // would hold it until the next body, maybe for good).
  thread_local Otlp::Decoder decoder(kDecoding);
  constexpr std::size_t kKeptBody = std::size_t{1} << 20;
  auto& decoded = decoder.Decode(encoding, record);
  Verdict verdict{decoded.ok, decoded.spans, decoded.rejected, decoded.refusedAt};
  if (record.size() > kKeptBody) {
    decoded.batches = {};
  }
  return verdict;
}

// What a refused protobuf body counts: the spans its wire form declares
// where it can be read that far, else 1 (a refusal is never counted as
// nothing).
std::uint64_t RefusedProtobufSpans(std::string_view record) {
  std::uint64_t spans = 0;
  std::uint64_t refused = 0;
  if (ReadWireSpans(record, spans, refused) && spans + refused > 0) {
    return spans + refused;
  }
  return 1;
}

// Cuts a request's messages to the bounds on one span, resource, scope,
// event, link and value, as the SDKs' span limits cut a span: the first
// attributes, events, links and elements kept, how many went after them added
// to the dropped_*_count beside them (array and key-value list values have
// none), strings cut on a character's edge, values nested past the bound
// emptied.
class Trimmer {
 public:
  explicit Trimmer(const Otlp::Limits& limits) : limits_(limits) {}

  // True when anything was cut.
  bool Trim(v1::ExportTraceServiceRequest& request) {
    for (auto& resource : *request.mutable_resource_spans()) {
      Text(*resource.mutable_schema_url());
      if (resource.has_resource()) AttributesOf(*resource.mutable_resource());
      for (auto& scope : *resource.mutable_scope_spans()) {
        Text(*scope.mutable_schema_url());
        if (scope.has_scope()) {
          auto& named = *scope.mutable_scope();
          Text(*named.mutable_name());
          Text(*named.mutable_version());
          AttributesOf(named);
        }
        for (auto& span : *scope.mutable_spans()) Span(span);
      }
    }
    return cut_;
  }

 private:
  void Span(v1::Span& span) {
    Text(*span.mutable_trace_state());
    Text(*span.mutable_name());
    AttributesOf(span);
    span.set_dropped_events_count(
        Plus(span.dropped_events_count(), Keep(*span.mutable_events(), limits_.maxEvents)));
    for (auto& event : *span.mutable_events()) {
      Text(*event.mutable_name());
      AttributesOf(event);
    }
    span.set_dropped_links_count(
        Plus(span.dropped_links_count(), Keep(*span.mutable_links(), limits_.maxLinks)));
    for (auto& link : *span.mutable_links()) {
      Text(*link.mutable_trace_state());
      AttributesOf(link);
    }
    if (span.has_status()) Text(*span.mutable_status()->mutable_message());
  }

  // A resource's, scope's, span's, event's or link's attributes, how many
  // were left out added to its count of them.
  template <typename Message>
  void AttributesOf(Message& message) {
    message.set_dropped_attributes_count(
        Plus(message.dropped_attributes_count(), Attributes(*message.mutable_attributes())));
  }

  // The number left out.
  std::uint64_t Attributes(google::protobuf::RepeatedPtrField<v1::KeyValue>& list,
                           int nesting = 0) {
    const std::uint64_t dropped = Keep(list, limits_.maxAttributes);
    for (auto& pair : list) {
      Text(*pair.mutable_key());
      if (pair.has_value()) Value(*pair.mutable_value(), nesting);
    }
    return dropped;
  }

  void Value(v1::AnyValue& value, int nesting) {
    switch (value.value_case()) {
      case v1::AnyValue::kStringValue:
        Text(*value.mutable_string_value());
        break;
      case v1::AnyValue::kBytesValue:
        if (value.bytes_value().size() > limits_.maxString) {
          value.mutable_bytes_value()->resize(limits_.maxString);
          cut_ = true;
        }
        break;
      case v1::AnyValue::kArrayValue:
      case v1::AnyValue::kKvlistValue:
        if (nesting >= limits_.maxValueNesting) {
          value.Clear();
          cut_ = true;
        } else if (value.has_array_value()) {
          auto& values = *value.mutable_array_value()->mutable_values();
          Keep(values, limits_.maxAttributes);
          for (auto& element : values) Value(element, nesting + 1);
        } else {
          Attributes(*value.mutable_kvlist_value()->mutable_values(), nesting + 1);
        }
        break;
      default:
        break;
    }
  }

  void Text(std::string& text) {
    if (text.size() > limits_.maxString) {
      text.resize(Sorn::Utf8::Cut(text, limits_.maxString).size());
      cut_ = true;
    }
  }

  // The first `most` elements kept; the number left out.
  template <typename List>
  std::uint64_t Keep(List& list, std::size_t most) {
    const auto size = static_cast<std::size_t>(list.size());
    if (size <= most) return 0;
    list.DeleteSubrange(static_cast<int>(most), static_cast<int>(size - most));
    cut_ = true;
    return size - most;
  }

  static std::uint32_t Plus(std::uint32_t count, std::uint64_t more) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(count + more, std::numeric_limits<std::uint32_t>::max()));
  }

  const Otlp::Limits& limits_;
  bool cut_ = false;
};

// The long way, for a body some of whose spans the decoder refuses (or
// whose top holds other fields, or that may be past `limits`): the library's
// messages, the spans the decoder refused taken out by their places, cut to
// `limits`, written again; a body none of that changes goes as it came.
Added RebuildOtlp(std::string_view wire, const Verdict& decoded, const Otlp::Limits& limits,
                  std::string& request) {
  const std::uint64_t spans = decoded.spans;
  const std::uint64_t refused = decoded.refused;
  google::protobuf::Arena arena;
  auto* message = google::protobuf::Arena::CreateMessage<v1::ExportTraceServiceRequest>(&arena);
  if (wire.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      !message->ParseFromArray(wire.data(), static_cast<int>(wire.size()))) {
    return Added{0, spans + refused};
  }
  message->GetReflection()->MutableUnknownFields(message)->Clear();
  std::uint64_t kept = 0;
  std::uint32_t place = 0;
  auto next = decoded.refusedAt.begin();  // the next refused span's place
  auto* resources = message->mutable_resource_spans();
  int keptResources = 0;
  for (int r = 0; r < resources->size(); ++r) {
    auto* scopes = resources->Mutable(r)->mutable_scope_spans();
    int keptScopes = 0;
    for (int s = 0; s < scopes->size(); ++s) {
      auto* list = scopes->Mutable(s)->mutable_spans();
      int keptSpans = 0;
      // The spans not yet seen stay in their order from i on.
      for (int i = 0; i < list->size(); ++i, ++place) {
        if (next != decoded.refusedAt.end() && *next == place) {
          ++next;
        } else {
          list->SwapElements(i, keptSpans++);
        }
      }
      list->DeleteSubrange(keptSpans, list->size() - keptSpans);
      kept += static_cast<std::uint64_t>(keptSpans);
      if (keptSpans > 0) {
        scopes->SwapElements(s, keptScopes++);
      }
    }
    scopes->DeleteSubrange(keptScopes, scopes->size() - keptScopes);
    if (keptScopes > 0) {
      resources->SwapElements(r, keptResources++);
    }
  }
  resources->DeleteSubrange(keptResources, resources->size() - keptResources);
  if (kept != spans || next != decoded.refusedAt.end()) {
    // The decoder and the library disagree: nothing is sent that the
    // decoder did not take.
    return Added{0, spans + refused};
  }
  if (kept == 0) {
    return Added{0, refused};
  }
  const bool cut = Trimmer(limits).Trim(*message);
  if (!cut && refused == 0 && AppendResourceSpans(wire, request)) {
    return Added{kept, 0};
  }
  message->AppendToString(&request);
  return Added{kept, refused};
}

// The decoder that judged a body holds every body it takes within its own
// bounds; where those are within `limits` too, a body it takes needs no
// second reading of every field (the doors' bounds are the default of both).
bool WithinLimits(const Otlp::Limits& decoding, const Otlp::Limits& limits) {
  return decoding.maxAttributes <= limits.maxAttributes && decoding.maxEvents <= limits.maxEvents &&
         decoding.maxLinks <= limits.maxLinks && decoding.maxString <= limits.maxString &&
         decoding.maxValueNesting <= limits.maxValueNesting;
}

// Spans and refusals known: the wire form goes as it is where it can. Its
// elements are the wire form's: a body rebuilt (spans refused, or cut) holds
// no more than it did.
Added AppendWire(std::string_view wire, const Verdict& decoded, const Otlp::Limits& limits,
                 std::string& request) {
  Added added;
  if (decoded.refused == 0 && decoded.spans == 0) {
    return added;
  }
  if (decoded.refused == 0 && WithinLimits(kDecoding, limits) &&
      AppendResourceSpans(wire, request)) {
    added = Added{decoded.spans, 0};
  } else {
    added = RebuildOtlp(wire, decoded, limits, request);
  }
  if (added.spans > 0) {
    added.elements = CountElements(wire);
  }
  return added;
}

Added AppendProtobuf(std::string_view record, const Otlp::Limits& limits, std::string& request) {
  const Verdict decoded = DecodeOtlp(Otlp::Encoding::kProtobuf, record);
  if (!decoded.ok) {
    return Added{0, RefusedProtobufSpans(record)};
  }
  return AppendWire(record, decoded, limits, request);
}

// A JSON body's wire form, as the decoder reads it first. The mapping into
// Jaeger batches that the decoder does next (two thirds of its time) is left
// out where it can be: the JSON reader writes only what the library reads,
// so where it saw every span's ids valid and no bound of a part broken, the
// decoder refuses nothing of the wire form. The reader counts the spans,
// those refused and the elements as it writes them, so the wire form is not
// walked again for them; it holds nothing but resource_spans fields,
// lengths as the library writes them. A body with spans refused one by one
// is decoded, for which.
struct JsonWire {
  bool ok = false;
  Otlp::JsonWireCounts counts;
  std::string_view wire;
};

// Whether the decoder is to say which spans of a JSON body it refuses, and
// whether it refuses the body whole (a resource or scope past a bound).
bool JudgedByDecoder(const Otlp::JsonWireCounts& counts) {
  return counts.refused > 0 || counts.pastLimits;
}

JsonWire ReadJson(std::string_view record) {
  thread_local std::string wire;
  // Kept for the next body, unless an unusually large one left it large.
  constexpr std::size_t kMaxKeptWire = std::size_t{4} << 20;
  if (wire.capacity() > kMaxKeptWire) {
    wire = std::string();
  }
  JsonWire read;
  std::string error;
  if (Otlp::JsonToWire(record, wire, error, kDecoding, &read.counts)) {
    read.ok = true;
    read.wire = wire;
  }
  return read;
}

Added AppendJson(std::string_view record, const Otlp::Limits& limits, std::string& request) {
  const JsonWire read = ReadJson(record);
  if (!read.ok) {
    return Added{0, 1};
  }
  const auto& counts = read.counts;
  if (!JudgedByDecoder(counts)) {
    if (counts.spans > 0 && WithinLimits(kDecoding, limits)) {
      request.append(read.wire);
      return Added{counts.spans, 0, counts.elements};
    }
    return AppendWire(read.wire, Verdict{true, counts.spans, 0, {}}, limits, request);
  }
  // The decoder reads the same wire form: its places are the wire form's.
  const Verdict decoded = DecodeOtlp(Otlp::Encoding::kJson, record);
  if (!decoded.ok) {
    return Added{0, 1};
  }
  return AppendWire(read.wire, decoded, limits, request);
}

// ---------------------------------------------------------------------------
// Jaeger agent datagrams, read as the span processor reads them: compact
// ones by the fast reader, and what it refuses, and every binary one,
// through the generated dispatch with the same transport and limits.

class DatagramReader : public jaegertracing::agent::thrift::AgentIf {
 public:
  enum class Outcome { kBatch, kZipkin, kRefused };

  DatagramReader()
      : input_(std::make_shared<DatagramTransport>()),
        compact_(std::make_shared<DatagramProtocol>(input_)),
        binary_(std::make_shared<BinaryDatagramProtocol>(input_)),
        output_(std::make_shared<apache::thrift::transport::TMemoryBuffer>(1024)),
        outputProtocol_(std::make_shared<DatagramProtocol>(output_)),
        // The handler is this object, held by a pointer that owns nothing.
        processor_(std::shared_ptr<AgentIf>(std::shared_ptr<AgentIf>(), this)) {
    RouteThriftOutputToLog();
  }

  // `zipkinSpans` is set for kZipkin; the batch is valid for kBatch until the
  // next call.
  Outcome Read(ThriftProtocol protocol, std::string_view datagram, std::uint64_t& zipkinSpans) {
    if (datagram.size() > Scap::kMaxRecordPayload) {
      return Outcome::kRefused;  // no datagram is that long
    }
    const auto length = static_cast<std::uint16_t>(datagram.size());
    if (protocol == ThriftProtocol::kCompact &&
        ReadEmitBatch(datagram.data(), length, batch_, spares_)) {
      return Outcome::kBatch;
    }
    delivered_ = false;
    zipkin_ = false;
    zipkinSpans_ = 0;
    switch (protocol) {
      case ThriftProtocol::kBinary:
        Dispatch(binary_, datagram.data(), length);
        break;
      case ThriftProtocol::kCompact:
        Dispatch(compact_, datagram.data(), length);
        break;
    }
    zipkinSpans = zipkinSpans_;
    return delivered_ ? Outcome::kBatch : zipkin_ ? Outcome::kZipkin : Outcome::kRefused;
  }

  const jt::Batch& Batch() const { return batch_; }

  void emitBatch(const jt::Batch& batch) override {
    // The dispatch's own argument record, which it drops after this call, is
    // swapped with, as the span processor does: the generated types have no
    // move, and a copy loads every element's enumerations, which a sender may
    // have set to any number (undefined outside their values), and costs a
    // copy of the whole batch.
    using std::swap;
    swap(batch_, const_cast<jt::Batch&>(batch));
    delivered_ = true;
  }
  void emitZipkinBatch(const std::vector<twitter::zipkin::thrift::Span>& spans) override {
    zipkin_ = true;
    zipkinSpans_ = spans.size();
  }

 private:
  template <typename Protocol>
  void Dispatch(std::shared_ptr<Protocol>& protocol, const char* data, std::uint16_t length) {
    input_->Observe(data, length);
    protocol->SetSizeLimits(length);
    try {
      processor_.process(protocol, outputProtocol_, nullptr);
    } catch (const std::exception&) {
      delivered_ = false;
      // A message that failed half-way leaves the protocol's nesting state
      // behind.
      protocol = std::make_shared<Protocol>(input_);
    }
    output_->resetBuffer();
  }

  std::shared_ptr<DatagramTransport> input_;
  std::shared_ptr<DatagramProtocol> compact_;
  std::shared_ptr<BinaryDatagramProtocol> binary_;
  std::shared_ptr<apache::thrift::transport::TMemoryBuffer> output_;
  std::shared_ptr<DatagramProtocol> outputProtocol_;
  jaegertracing::agent::thrift::AgentProcessor processor_;
  jt::Batch batch_;
  BatchSpares spares_;
  bool delivered_ = false;
  bool zipkin_ = false;
  std::uint64_t zipkinSpans_ = 0;
};

DatagramReader& ThreadReader() {
  thread_local DatagramReader reader;
  return reader;
}

// ---------------------------------------------------------------------------
// The Jaeger model into OTLP, as the OpenTelemetry translators map it,
// written straight in the wire format: building the library's messages
// first cost as much again as decoding the datagram.

// Writes protobuf fields at the end of a string. A nested message's length
// is left room for as it opens and written as it closes, the contents moved
// only when it is not the room's size (lengths stay in their shortest form,
// as every receiver takes them). The string is grown ahead and written
// through a pointer, then cut to what was written when the writer goes:
// appending field by field, and moving every span twice more for the levels
// above it, cost about a fifth of the translation.
class WireWriter {
 public:
  // Strings and bytes values are cut to `maxString` bytes.
  WireWriter(std::string& out, std::size_t maxString)
      : out_(out), end_(out.size()), maxString_(maxString) {}
  ~WireWriter() { out_.resize(end_); }
  WireWriter(const WireWriter&) = delete;
  WireWriter& operator=(const WireWriter&) = delete;

  void VarintField(std::uint32_t field, std::uint64_t value) {
    char* at = PutVarint(Room(20), field << 3);
    end_ = PutVarint(at, value) - out_.data();
  }
  void Fixed64Field(std::uint32_t field, std::uint64_t value) {
    char* at = PutVarint(Room(18), field << 3 | 1);
    for (int i = 0; i < 8; ++i) *at++ = static_cast<char>(value >> (8 * i));
    end_ = at - out_.data();
  }
  void Fixed32Field(std::uint32_t field, std::uint32_t value) {
    char* at = PutVarint(Room(14), field << 3 | 5);
    for (int i = 0; i < 4; ++i) *at++ = static_cast<char>(value >> (8 * i));
    end_ = at - out_.data();
  }
  void BytesField(std::uint32_t field, std::string_view value) {
    char* at = PutVarint(Room(20 + value.size()), field << 3 | 2);
    at = PutVarint(at, value.size());
    if (!value.empty()) std::memcpy(at, value.data(), value.size());
    end_ = at + value.size() - out_.data();
  }
  // proto3 strings must be UTF-8 (a receiver refuses the whole request
  // otherwise); Jaeger's may hold any bytes. Cut after the repair, which may
  // triple them, on a character's edge, as the SDKs cut a long value.
  void TextField(std::uint32_t field, std::string_view text) {
    if (Sorn::Utf8::IsValid(text)) {
      BytesField(field, Cut(text));
    } else {
      const std::string valid = Sorn::Utf8::ToValid(text);
      BytesField(field, Cut(valid));
    }
  }
  void ValueBytesField(std::uint32_t field, std::string_view value) {
    BytesField(field, value.substr(0, maxString_));
  }
  void BigEndianIdField(std::uint32_t field, std::initializer_list<std::int64_t> parts) {
    char* at = PutVarint(Room(20 + parts.size() * 8), field << 3 | 2);
    at = PutVarint(at, parts.size() * 8);
    for (std::int64_t part : parts) {
      for (int i = 0; i < 8; ++i) {
        *at++ = static_cast<char>(static_cast<std::uint64_t>(part) >> (56 - 8 * i));
      }
    }
    end_ = at - out_.data();
  }

  // A nested message being written: where its contents start, and how many
  // bytes were left for its length.
  struct Nested {
    std::size_t start;
    std::size_t width;
  };
  // `width` is the length's expected size in bytes: a message that closes
  // at another size has its contents moved, so the likely size is left (2
  // for spans and the levels above them, which run from 128 bytes to 16 KiB).
  Nested Open(std::uint32_t field, std::size_t width = 1) {
    ++opened_;
    char* at = PutVarint(Room(10 + width), field << 3 | 2);
    std::memset(at, 0, width);
    end_ = at + width - out_.data();
    return {end_, width};
  }
  void Close(Nested nested) {
    const std::size_t length = end_ - nested.start;
    char bytes[10];
    const auto n = static_cast<std::size_t>(PutVarint(bytes, length) - bytes);
    if (n > nested.width) Room(n - nested.width);
    char* const data = out_.data();
    if (n != nested.width) {
      std::memmove(data + nested.start - nested.width + n, data + nested.start, length);
      end_ = end_ - nested.width + n;
    }
    std::memcpy(data + nested.start - nested.width, bytes, n);
  }

  // The messages opened: every nested message is one of the request's
  // elements, as the doors count them.
  std::uint64_t Opened() const { return opened_; }

 private:
  static char* PutVarint(char* at, std::uint64_t value) {
    while (value >= 0x80) {
      *at++ = static_cast<char>(value | 0x80);
      value >>= 7;
    }
    *at++ = static_cast<char>(value);
    return at;
  }
  // Where the next `bytes` bytes go, the string grown a few KiB ahead when
  // they do not fit: growing it zeroes what it adds, and the request it is
  // may already be large (its capacity grows by doubling all the same).
  char* Room(std::size_t bytes) {
    constexpr std::size_t kAhead = 4096;
    if (out_.size() - end_ < bytes) {
      out_.resize(end_ + std::max(bytes, kAhead));
    }
    return out_.data() + end_;
  }

  std::string_view Cut(std::string_view text) const {
    return text.size() > maxString_ ? Sorn::Utf8::Cut(text, maxString_) : text;
  }

  std::string& out_;
  std::size_t end_;  // what is written; the string's size may run ahead
  std::size_t maxString_;
  std::uint64_t opened_ = 0;
};

// An enumeration of the Thrift model (a tag's type, a reference's) as the
// 32-bit integer it was read from: any value may come, and loading one
// outside the enumeration's values is undefined.
template <typename Enum>
std::int32_t Raw(const Enum& value) {
  static_assert(std::is_enum_v<Enum> && sizeof(Enum) == sizeof(std::int32_t));
  std::int32_t raw = 0;
  std::memcpy(&raw, &value, sizeof raw);
  return raw;
}
std::int32_t RawType(const jt::Tag& tag) { return Raw(tag.vType); }

// A KeyValue of `key` and the value `tag` holds, each tag type as its
// attribute type (binary as bytes).
void WriteAttribute(WireWriter& out, std::uint32_t field, std::string_view key,
                    const jt::Tag& tag) {
  const WireWriter::Nested pair = out.Open(field);
  out.TextField(1, key);
  const WireWriter::Nested value = out.Open(2);
  switch (RawType(tag)) {
    case jt::TagType::STRING:
      out.TextField(1, tag.vStr);
      break;
    case jt::TagType::DOUBLE:
      out.Fixed64Field(4, std::bit_cast<std::uint64_t>(tag.vDouble));
      break;
    case jt::TagType::BOOL:
      out.VarintField(2, tag.vBool ? 1 : 0);
      break;
    case jt::TagType::LONG:
      out.VarintField(3, static_cast<std::uint64_t>(tag.vLong));
      break;
    case jt::TagType::BINARY:
      out.ValueBytesField(7, tag.vBinary);
      break;
    default:
      out.TextField(1, "<Unknown Jaeger TagType " + std::to_string(RawType(tag)) + ">");
  }
  out.Close(value);
  out.Close(pair);
}

// The string a tag holds, empty for any other type (as the translators'
// Str() reads a value).
std::string_view Str(const jt::Tag* tag) {
  return tag != nullptr && RawType(*tag) == jt::TagType::STRING ? std::string_view(tag->vStr)
                                                                : std::string_view();
}

// How many more elements of a list may go, and how many did not: the first
// ones go, as the SDKs' span limits keep them.
struct Quota {
  std::size_t left;
  std::uint64_t dropped = 0;

  bool Take() {
    if (left == 0) {
      ++dropped;
      return false;
    }
    --left;
    return true;
  }
};

// A tag list as an attribute map: a key given again replaces the value
// where the key first stood. Kept between spans for its memory.
class TagMap {
 public:
  // `first`, when given, stands before the list.
  void Fill(const std::vector<jt::Tag>& tags, const jt::Tag* first = nullptr) {
    effective_.clear();
    index_.clear();
    lengths_ = 0;
    if (first != nullptr) {
      Put(*first, false);
    }
    // A short list is searched; a long one (a datagram may hold thousands
    // of tags) is indexed.
    constexpr std::size_t kSearched = 16;
    const bool indexed = tags.size() > kSearched;
    if (indexed && first != nullptr) {
      index_.emplace(first->key, 0);
    }
    for (const auto& tag : tags) {
      Put(tag, indexed);
    }
  }

  const jt::Tag* Get(std::string_view key) const {
    // Each span asks for half a dozen keys it seldom holds.
    if (key.size() < kLengths && (lengths_ & std::uint64_t{1} << key.size()) == 0) return nullptr;
    for (const jt::Tag* tag : effective_) {
      if (tag != nullptr && tag->key == key) return tag;
    }
    return nullptr;
  }

  // Taken out of the attributes (by the translation into a field).
  void Remove(const jt::Tag* tag) {
    for (auto& held : effective_) {
      if (held == tag) held = nullptr;
    }
  }

  void Write(WireWriter& out, std::uint32_t field, Quota& quota) const {
    for (const jt::Tag* tag : effective_) {
      if (tag != nullptr && quota.Take()) WriteAttribute(out, field, tag->key, *tag);
    }
  }

 private:
  void Put(const jt::Tag& tag, bool indexed) {
    const std::string_view key = tag.key;
    lengths_ |= key.size() < kLengths ? std::uint64_t{1} << key.size() : 0;
    std::size_t found = effective_.size();
    if (indexed) {
      const auto [at, added] = index_.try_emplace(key, effective_.size());
      found = added ? effective_.size() : at->second;
    } else {
      for (std::size_t i = 0; i < effective_.size(); ++i) {
        if (effective_[i]->key == key) {
          found = i;
          break;
        }
      }
    }
    if (found == effective_.size()) {
      effective_.push_back(&tag);
    } else {
      effective_[found] = &tag;
    }
  }

  // The key lengths below kLengths that the list holds, a bit each.
  static constexpr std::size_t kLengths = 64;
  std::uint64_t lengths_ = 0;
  std::vector<const jt::Tag*> effective_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

// µs into ns, wrapping as the translators' unsigned arithmetic does.
std::uint64_t Nanos(std::int64_t micros) { return static_cast<std::uint64_t>(micros) * 1000u; }

v1::Span::SpanKind KindOf(std::string_view kind) {
  if (kind == "client") return v1::Span::SPAN_KIND_CLIENT;
  if (kind == "server") return v1::Span::SPAN_KIND_SERVER;
  if (kind == "producer") return v1::Span::SPAN_KIND_PRODUCER;
  if (kind == "consumer") return v1::Span::SPAN_KIND_CONSUMER;
  if (kind == "internal") return v1::Span::SPAN_KIND_INTERNAL;
  return v1::Span::SPAN_KIND_UNSPECIFIED;
}

// A decimal text as a 64-bit number, sign and all, as Go's strconv.ParseInt
// reads it in the translators: nothing else around the digits.
bool Decimal(std::string_view text, std::int64_t& value) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return false;
  }
  const char* const end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && at == end;
}

// An HTTP status code tag (a number, or a decimal text) as a span status,
// as the HTTP conventions and the translators set it: 1xx to 3xx unset, 4xx
// unset on a server span and an error on any other, any other number (5xx,
// or a code no client reads) an error; false when the tag holds no number.
bool HttpStatus(const jt::Tag& tag, v1::Span::SpanKind kind, v1::Status::StatusCode& code) {
  std::int64_t value = 0;
  if (RawType(tag) == jt::TagType::LONG) {
    value = tag.vLong;
  } else if (RawType(tag) != jt::TagType::STRING || !Decimal(tag.vStr, value)) {
    return false;
  }
  const bool unset = (value >= 100 && value < 400) ||
                     (value >= 400 && value < 500 && kind == v1::Span::SPAN_KIND_SERVER);
  code = unset ? v1::Status::STATUS_CODE_UNSET : v1::Status::STATUS_CODE_ERROR;
  return true;
}

struct SpanStatus {
  bool exists = false;
  v1::Status::StatusCode code = v1::Status::STATUS_CODE_UNSET;
  std::string_view message;
};

// The tags that say a span's status become its status: a true "error" tag
// decides, then "otel.status_code", then an HTTP status code.
SpanStatus StatusOf(TagMap& tags, v1::Span::SpanKind kind) {
  SpanStatus status;
  const jt::Tag* description = tags.Get("otel.status_description");
  auto takeDescription = [&]() {
    if (description == nullptr) return false;
    status.message = Str(description);
    tags.Remove(description);
    return true;
  };
  const jt::Tag* error = tags.Get("error");
  if (error != nullptr && RawType(*error) == jt::TagType::BOOL && error->vBool) {
    status.code = v1::Status::STATUS_CODE_ERROR;
    tags.Remove(error);
    status.exists = true;
    if (!takeDescription()) {
      status.message = Str(tags.Get("http.status_message"));
    }
  }
  if (const jt::Tag* code = tags.Get("otel.status_code")) {
    if (!status.exists) {
      status.exists = true;
      std::string upper(Str(code));
      std::transform(upper.begin(), upper.end(), upper.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      if (upper == "OK") {
        status.code = v1::Status::STATUS_CODE_OK;
      } else if (upper == "ERROR") {
        status.code = v1::Status::STATUS_CODE_ERROR;
      }
      takeDescription();
    }
    tags.Remove(code);
  } else if (const jt::Tag* http = tags.Get("http.status_code");
             http != nullptr && !status.exists) {
    v1::Status::StatusCode httpCode = v1::Status::STATUS_CODE_UNSET;
    if (HttpStatus(*http, kind, httpCode)) {
      if (httpCode != v1::Status::STATUS_CODE_UNSET) {
        status.exists = true;
        status.code = httpCode;
      }
      status.message = Str(tags.Get("http.status_message"));
    }
  }
  return status;
}

// Field numbers of the messages written here.
namespace field {
constexpr std::uint32_t kResourceSpans = 1;                             // ExportTraceServiceRequest
constexpr std::uint32_t kResource = 1;                                  // ResourceSpans
constexpr std::uint32_t kScopeSpans = 2;                                // ResourceSpans
constexpr std::uint32_t kResourceAttributes = 1, kResourceDropped = 2;  // Resource
constexpr std::uint32_t kSpans = 2;                                     // ScopeSpans
// Span
constexpr std::uint32_t kTraceId = 1, kSpanId = 2, kTraceState = 3, kParentSpanId = 4, kName = 5,
                        kKind = 6, kStart = 7, kEnd = 8, kAttributes = 9, kDroppedAttributes = 10,
                        kEvents = 11, kDroppedEvents = 12, kLinks = 13, kDroppedLinks = 14,
                        kStatus = 15, kFlags = 16;
// Span.Event, Span.Link, Status
constexpr std::uint32_t kEventTime = 1, kEventName = 2, kEventAttributes = 3, kEventDropped = 4;
constexpr std::uint32_t kLinkTraceId = 1, kLinkSpanId = 2, kLinkAttributes = 4, kLinkDropped = 5;
constexpr std::uint32_t kStatusMessage = 2, kStatusCode = 3;
}  // namespace field

// The span a Jaeger span names its parent, as Jaeger's own model reads it:
// parentSpanId, else the first CHILD_OF reference of the same trace, else
// the first FOLLOWS_FROM one.
std::int64_t ParentOf(const jt::Span& span) {
  if (span.parentSpanId != 0) return span.parentSpanId;
  const jt::SpanRef* followed = nullptr;
  for (const auto& reference : span.references) {
    if (reference.traceIdHigh != span.traceIdHigh || reference.traceIdLow != span.traceIdLow) {
      continue;
    }
    if (Raw(reference.refType) == jt::SpanRefType::CHILD_OF) return reference.spanId;
    if (followed == nullptr && Raw(reference.refType) == jt::SpanRefType::FOLLOWS_FROM) {
      followed = &reference;
    }
  }
  return followed != nullptr ? followed->spanId : 0;
}

void WriteDropped(WireWriter& out, std::uint32_t field, std::uint64_t dropped) {
  if (dropped > 0) {
    out.VarintField(field,
                    std::min<std::uint64_t>(dropped, std::numeric_limits<std::uint32_t>::max()));
  }
}

struct Translator {
  const Otlp::Limits* limits = nullptr;
  TagMap tags;
  // The process's name and its exporter's version as tags, for their memory.
  jt::Tag service;
  jt::Tag exporter;

  void Resource(const jt::Process& process, WireWriter& out) {
    // The service name goes first; a process tag of the same key replaces it.
    const bool named = !process.serviceName.empty();
    if (named) {
      service.key = "service.name";
      service.vType = jt::TagType::STRING;
      service.vStr = process.serviceName;
    }
    tags.Fill(process.tags, named ? &service : nullptr);
    // Jaeger clients' "hostname" is the conventions' "host.name", and their
    // "jaeger.version" (e.g. "Go-2.30.0") what OpenCensus named the exporter
    // by; each added last unless given already, as the Collector adds them.
    const jt::Tag* hostname = tags.Get("hostname");
    if (hostname != nullptr && tags.Get("host.name") == nullptr) {
      tags.Remove(hostname);
    } else {
      hostname = nullptr;
    }
    const jt::Tag* version = tags.Get("jaeger.version");
    if (version != nullptr && tags.Get("opencensus.exporterversion") == nullptr) {
      exporter.key = "opencensus.exporterversion";
      exporter.vType = jt::TagType::STRING;
      exporter.vStr = "Jaeger-";
      exporter.vStr += Str(version);
      tags.Remove(version);
    } else {
      version = nullptr;
    }
    const WireWriter::Nested resource = out.Open(field::kResource, 2);
    Quota quota{limits->maxAttributes};
    tags.Write(out, field::kResourceAttributes, quota);
    if (hostname != nullptr && quota.Take()) {
      WriteAttribute(out, field::kResourceAttributes, "host.name", *hostname);
    }
    if (version != nullptr && quota.Take()) {
      WriteAttribute(out, field::kResourceAttributes, exporter.key, exporter);
    }
    WriteDropped(out, field::kResourceDropped, quota.dropped);
    out.Close(resource);
  }

  void Span(const jt::Span& in, WireWriter& out) {
    const std::int64_t parent = ParentOf(in);
    tags.Fill(in.tags);
    auto kind = v1::Span::SPAN_KIND_UNSPECIFIED;
    if (const jt::Tag* kindTag = tags.Get("span.kind")) {
      kind = KindOf(Str(kindTag));
      tags.Remove(kindTag);
    }
    const SpanStatus status = StatusOf(tags, kind);
    std::string_view traceState;
    if (const jt::Tag* state = tags.Get("w3c.tracestate")) {
      traceState = Str(state);
      tags.Remove(state);
    }

    const WireWriter::Nested span = out.Open(field::kSpans, 2);
    out.BigEndianIdField(field::kTraceId, {in.traceIdHigh, in.traceIdLow});
    out.BigEndianIdField(field::kSpanId, {in.spanId});
    if (!traceState.empty()) out.TextField(field::kTraceState, traceState);
    if (parent != 0) out.BigEndianIdField(field::kParentSpanId, {parent});
    if (!in.operationName.empty()) out.TextField(field::kName, in.operationName);
    if (kind != v1::Span::SPAN_KIND_UNSPECIFIED) out.VarintField(field::kKind, kind);
    const std::uint64_t start = Nanos(in.startTime);
    const std::uint64_t end = start + Nanos(in.duration);
    if (start != 0) out.Fixed64Field(field::kStart, start);
    if (end != 0) out.Fixed64Field(field::kEnd, end);
    Quota attributes{limits->maxAttributes};
    tags.Write(out, field::kAttributes, attributes);
    WriteDropped(out, field::kDroppedAttributes, attributes.dropped);

    Quota events{limits->maxEvents};
    for (const auto& log : in.logs) {
      if (!events.Take()) continue;
      const WireWriter::Nested event = out.Open(field::kEvents);
      if (const std::uint64_t time = Nanos(log.timestamp); time != 0) {
        out.Fixed64Field(field::kEventTime, time);
      }
      tags.Fill(log.fields);
      if (const jt::Tag* name = tags.Get("event")) {
        if (!Str(name).empty()) out.TextField(field::kEventName, Str(name));
        tags.Remove(name);
      }
      Quota fields{limits->maxAttributes};
      tags.Write(out, field::kEventAttributes, fields);
      WriteDropped(out, field::kEventDropped, fields.dropped);
      out.Close(event);
    }
    WriteDropped(out, field::kDroppedEvents, events.dropped);

    Quota links{limits->maxLinks};
    for (const auto& reference : in.references) {
      // Any type but CHILD_OF reads as FOLLOWS_FROM, as the translators read it.
      const bool child = Raw(reference.refType) == jt::SpanRefType::CHILD_OF;
      if ((child && reference.spanId == parent) || !links.Take()) {
        continue;
      }
      const WireWriter::Nested link = out.Open(field::kLinks);
      out.BigEndianIdField(field::kLinkTraceId, {reference.traceIdHigh, reference.traceIdLow});
      out.BigEndianIdField(field::kLinkSpanId, {reference.spanId});
      Quota type{limits->maxAttributes};
      if (type.Take()) {
        WriteAttribute(out, field::kLinkAttributes, "opentracing.ref_type",
                       child ? childOf_ : followsFrom_);
      }
      WriteDropped(out, field::kLinkDropped, type.dropped);
      out.Close(link);
    }
    WriteDropped(out, field::kDroppedLinks, links.dropped);

    if (status.exists) {
      const WireWriter::Nested written = out.Open(field::kStatus);
      if (!status.message.empty()) out.TextField(field::kStatusMessage, status.message);
      if (status.code != v1::Status::STATUS_CODE_UNSET) {
        out.VarintField(field::kStatusCode, status.code);
      }
      out.Close(written);
    }
    // Jaeger's sampled bit is the W3C one.
    if (const auto flags = static_cast<std::uint32_t>(in.flags) & 1u; flags != 0) {
      out.Fixed32Field(field::kFlags, flags);
    }
    out.Close(span);
  }

  // The elements appended.
  std::uint64_t Append(const jt::Batch& batch, const Otlp::Limits& bounds, std::string& request) {
    limits = &bounds;
    WireWriter out(request, bounds.maxString);
    const WireWriter::Nested resourceSpans = out.Open(field::kResourceSpans, 2);
    Resource(batch.process, out);
    const WireWriter::Nested scope = out.Open(field::kScopeSpans, 2);
    for (const auto& span : batch.spans) {
      Span(span, out);
    }
    out.Close(scope);
    out.Close(resourceSpans);
    return out.Opened();
  }

 private:
  static jt::Tag RefType(const char* name) {
    jt::Tag type;
    type.vType = jt::TagType::STRING;
    type.vStr = name;
    return type;
  }
  const jt::Tag childOf_ = RefType("child_of");
  const jt::Tag followsFrom_ = RefType("follows_from");
};

Translator& ThreadTranslator() {
  thread_local Translator translator;
  return translator;
}

Added AppendDatagram(ThriftProtocol protocol, std::string_view record, const Otlp::Limits& limits,
                     std::string& request) {
  auto& reader = ThreadReader();
  std::uint64_t zipkinSpans = 0;
  switch (reader.Read(protocol, record, zipkinSpans)) {
    case DatagramReader::Outcome::kBatch: {
      const auto& batch = reader.Batch();
      if (batch.spans.empty()) {
        return Added{};
      }
      const std::uint64_t elements = ThreadTranslator().Append(batch, limits, request);
      return Added{batch.spans.size(), 0, elements};
    }
    case DatagramReader::Outcome::kZipkin:
      return Added{0, std::max<std::uint64_t>(zipkinSpans, 1)};
    case DatagramReader::Outcome::kRefused:
      break;
  }
  return Added{0, 1};
}

// ---------------------------------------------------------------------------
// Zipkin v2 span lists, read as the decoder reads them, written as the
// OpenTelemetry Collector's Zipkin v2 translator maps them: a resource per
// local service (service.name; none without one), in the services' order,
// a scope per run of "otel.library.name" (its name and version); a span's
// kind from Zipkin's (a "span.kind" tag of "internal" where it has none),
// its status from "otel.status_code" (the names STATUS_CODE_UNSET, _OK,
// _ERROR) with "otel.status_description", and an "error" tag of "true",
// which are left out of its attributes as the trace state is; its
// parent unless it names the span itself; the other tags as string
// attributes, then the endpoints' net.host.ip, net.host.port,
// peer.service, net.peer.ip and net.peer.port (IPv6 over IPv4); an absent
// timestamp as the epoch with "otel.zipkin.absentField.startTime"; each
// annotation an event named by its value up to the first "|".

// An attribute map in the order keys first come, a later value of a key
// replacing the earlier (the translator's map). Kept between spans.
class ZipkinAttributes {
 public:
  struct Value {
    enum class Type : std::uint8_t { kString, kInt, kBool } type = Type::kString;
    std::string_view text;
    std::int64_t number = 0;

    static Value String(std::string_view text) { return Value{Type::kString, text, 0}; }
    static Value Int(std::int64_t number) { return Value{Type::kInt, {}, number}; }
    static Value Bool(bool value) { return Value{Type::kBool, {}, value ? 1 : 0}; }
  };
  void Clear() { entries_.clear(); }
  void Put(std::string_view key, Value value) {
    for (auto& entry : entries_) {
      if (entry.first == key) {
        entry.second = value;
        return;
      }
    }
    entries_.emplace_back(key, value);
  }
  void Write(WireWriter& out, std::uint32_t field, Quota& quota) const {
    for (const auto& [key, value] : entries_) {
      if (!quota.Take()) continue;
      const WireWriter::Nested pair = out.Open(field);
      out.TextField(1, key);
      const WireWriter::Nested written = out.Open(2);
      switch (value.type) {
        case Value::Type::kString:
          out.TextField(1, value.text);
          break;
        case Value::Type::kBool:
          out.VarintField(2, value.number != 0 ? 1 : 0);
          break;
        case Value::Type::kInt:
          out.VarintField(3, static_cast<std::uint64_t>(value.number));
          break;
      }
      out.Close(written);
      out.Close(pair);
    }
  }

 private:
  std::vector<std::pair<std::string_view, Value>> entries_;
};

// The last value of a tag, or null.
const std::string* ZipkinTag(const Zipkin::Span& span, std::string_view key) {
  const std::string* found = nullptr;
  for (const auto& [name, value] : span.tags) {
    if (name == key) found = &value;
  }
  return found;
}

class ZipkinTranslator {
  using Value = ZipkinAttributes::Value;

 public:
  // The elements appended.
  std::uint64_t Append(std::vector<Zipkin::Span>& spans, const Otlp::Limits& limits,
                       std::string& request) {
    limits_ = &limits;
    // Grouped by service, then by library name, as the translator sorts
    // them; in the body's order within a group.
    std::stable_sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) {
      if (a.localEndpoint.serviceName != b.localEndpoint.serviceName) {
        return a.localEndpoint.serviceName < b.localEndpoint.serviceName;
      }
      return Library(a) < Library(b);
    });
    WireWriter out(request, limits.maxString);
    std::size_t at = 0;
    while (at < spans.size()) {
      const std::string& service = spans[at].localEndpoint.serviceName;
      const WireWriter::Nested resourceSpans = out.Open(field::kResourceSpans, 2);
      const WireWriter::Nested resource = out.Open(field::kResource, 2);
      if (!service.empty()) {
        attributes_.Clear();
        attributes_.Put("service.name", Value::String(service));
        Quota quota{limits.maxAttributes};
        attributes_.Write(out, field::kResourceAttributes, quota);
      }
      out.Close(resource);
      while (at < spans.size() && spans[at].localEndpoint.serviceName == service) {
        const std::string_view library = Library(spans[at]);
        const WireWriter::Nested scope = out.Open(field::kScopeSpans, 2);
        if (!library.empty()) {
          const WireWriter::Nested written = out.Open(1);
          out.TextField(1, library);
          if (const std::string* version = ZipkinTag(spans[at], "otel.library.version")) {
            out.TextField(2, *version);
          }
          out.Close(written);
        }
        while (at < spans.size() && spans[at].localEndpoint.serviceName == service &&
               Library(spans[at]) == library) {
          Span(spans[at++], out);
        }
        out.Close(scope);
      }
      out.Close(resourceSpans);
    }
    return out.Opened();
  }

 private:
  static std::string_view Library(const Zipkin::Span& span) {
    const std::string* name = ZipkinTag(span, "otel.library.name");
    return name ? std::string_view(*name) : std::string_view();
  }

  static v1::Span::SpanKind KindOf(const Zipkin::Span& span, bool& kindTagTaken) {
    switch (span.kind) {
      case Zipkin::Kind::kClient:
        return v1::Span::SPAN_KIND_CLIENT;
      case Zipkin::Kind::kServer:
        return v1::Span::SPAN_KIND_SERVER;
      case Zipkin::Kind::kProducer:
        return v1::Span::SPAN_KIND_PRODUCER;
      case Zipkin::Kind::kConsumer:
        return v1::Span::SPAN_KIND_CONSUMER;
      case Zipkin::Kind::kUnspecified:
        break;
    }
    const std::string* tag = ZipkinTag(span, "span.kind");
    kindTagTaken = tag != nullptr;
    return tag && *tag == "internal" ? v1::Span::SPAN_KIND_INTERNAL
                                     : v1::Span::SPAN_KIND_UNSPECIFIED;
  }

  void Span(const Zipkin::Span& in, WireWriter& out) {
    bool kindTagTaken = false;
    const v1::Span::SpanKind kind = KindOf(in, kindTagTaken);
    const std::string* traceState = ZipkinTag(in, "w3c.tracestate");
    const std::string* statusCode = ZipkinTag(in, "otel.status_code");
    const std::string* statusMessage =
        statusCode ? ZipkinTag(in, "otel.status_description") : nullptr;
    std::uint64_t code = 0;
    if (statusCode) {
      code = *statusCode == "STATUS_CODE_OK" ? 1 : *statusCode == "STATUS_CODE_ERROR" ? 2 : 0;
    }
    const std::string* error = ZipkinTag(in, "error");
    const bool errorTaken = error && *error == "true";
    if (errorTaken) code = 2;

    attributes_.Clear();
    for (const auto& [key, value] : in.tags) {
      if ((key == "span.kind" && kindTagTaken) || (key == "w3c.tracestate") ||
          (statusCode && (key == "otel.status_code" || key == "otel.status_description")) ||
          (key == "error" && errorTaken) || key == "otel.library.name" ||
          key == "otel.library.version" || key == "otlp.service.name.source") {
        continue;
      }
      attributes_.Put(key, Value::String(value));
    }
    const Zipkin::Endpoint& local = in.localEndpoint;
    const Zipkin::Endpoint& remote = in.remoteEndpoint;
    if (!local.ipv4.empty()) attributes_.Put("net.host.ip", Value::String(local.ipv4));
    if (!local.ipv6.empty()) attributes_.Put("net.host.ip", Value::String(local.ipv6));
    if (local.port > 0) attributes_.Put("net.host.port", Value::Int(local.port));
    if (!remote.serviceName.empty())
      attributes_.Put("peer.service", Value::String(remote.serviceName));
    if (!remote.ipv4.empty()) attributes_.Put("net.peer.ip", Value::String(remote.ipv4));
    if (!remote.ipv6.empty()) attributes_.Put("net.peer.ip", Value::String(remote.ipv6));
    if (remote.port > 0) {
      attributes_.Put("net.peer.port", Value::Int(remote.port));
    }
    if (in.timestamp == 0) {
      attributes_.Put("otel.zipkin.absentField.startTime", Value::Bool(true));
    }

    const WireWriter::Nested span = out.Open(field::kSpans, 2);
    out.BigEndianIdField(field::kTraceId, {static_cast<std::int64_t>(in.traceIdHigh),
                                           static_cast<std::int64_t>(in.traceIdLow)});
    out.BigEndianIdField(field::kSpanId, {static_cast<std::int64_t>(in.id)});
    if (traceState && !traceState->empty()) out.TextField(field::kTraceState, *traceState);
    if (in.parentId != 0 && in.parentId != in.id) {
      out.BigEndianIdField(field::kParentSpanId, {static_cast<std::int64_t>(in.parentId)});
    }
    if (!in.name.empty()) out.TextField(field::kName, in.name);
    if (kind != v1::Span::SPAN_KIND_UNSPECIFIED) out.VarintField(field::kKind, kind);
    const std::uint64_t start = Nanos(in.timestamp);
    const std::uint64_t end = start + Nanos(in.duration);
    if (start != 0) out.Fixed64Field(field::kStart, start);
    if (end != 0) out.Fixed64Field(field::kEnd, end);
    Quota attributes{limits_->maxAttributes};
    attributes_.Write(out, field::kAttributes, attributes);
    WriteDropped(out, field::kDroppedAttributes, attributes.dropped);
    Quota events{limits_->maxEvents};
    for (const auto& annotation : in.annotations) {
      if (!events.Take()) continue;
      const WireWriter::Nested event = out.Open(field::kEvents);
      if (const std::uint64_t time = Nanos(annotation.timestamp); time != 0) {
        out.Fixed64Field(field::kEventTime, time);
      }
      const std::string_view name =
          std::string_view(annotation.value).substr(0, annotation.value.find('|'));
      if (!name.empty()) out.TextField(field::kEventName, name);
      out.Close(event);
    }
    WriteDropped(out, field::kDroppedEvents, events.dropped);
    if (code != 0 || (statusMessage && !statusMessage->empty())) {
      const WireWriter::Nested written = out.Open(field::kStatus);
      if (statusMessage && !statusMessage->empty()) {
        out.TextField(field::kStatusMessage, *statusMessage);
      }
      if (code != 0) out.VarintField(field::kStatusCode, code);
      out.Close(written);
    }
    out.Close(span);
  }

  const Otlp::Limits* limits_ = nullptr;
  ZipkinAttributes attributes_;
};

template <Zipkin::Encoding kEncoding>
Added AppendZipkin(std::string_view record, const Otlp::Limits& limits, std::string& request) {
  Zipkin::ReadResult read = Zipkin::Read(kEncoding, record, kDecoding);
  if (!read.ok) {
    return Added{0, 1};
  }
  Added added{read.spans.size(), read.rejected};
  if (!read.spans.empty()) {
    thread_local ZipkinTranslator translator;
    added.elements = translator.Append(read.spans, limits, request);
  }
  return added;
}

template <Zipkin::Encoding kEncoding>
std::uint64_t CountZipkin(std::string_view record) {
  const Zipkin::ReadResult read = Zipkin::Read(kEncoding, record, kDecoding);
  return read.ok ? read.spans.size() + read.rejected : 1;
}

std::uint64_t CountDatagram(ThriftProtocol protocol, std::string_view record) {
  std::uint64_t zipkinSpans = 0;
  switch (ThreadReader().Read(protocol, record, zipkinSpans)) {
    case DatagramReader::Outcome::kBatch:
      return ThreadReader().Batch().spans.size();
    case DatagramReader::Outcome::kZipkin:
      return std::max<std::uint64_t>(zipkinSpans, 1);
    case DatagramReader::Outcome::kRefused:
      break;
  }
  return 1;
}

// A Jaeger Thrift/HTTP body, read by the reader the span processor read it
// with: a body it refused counts as one span refused.
struct BatchBodyReader {
  ThriftBatchBody reader;
  jt::Batch batch;
  std::string error;
  const jt::Batch* Read(std::string_view record) {
    return reader.Read(record, batch, error) ? &batch : nullptr;
  }
};

BatchBodyReader& ThreadBatchBodyReader() {
  thread_local BatchBodyReader reader;
  return reader;
}

Added AppendBatchBody(std::string_view record, const Otlp::Limits& limits, std::string& request) {
  const jt::Batch* batch = ThreadBatchBodyReader().Read(record);
  if (!batch) return Added{0, 1};
  if (batch->spans.empty()) return Added{};
  const std::uint64_t elements = ThreadTranslator().Append(*batch, limits, request);
  return Added{batch->spans.size(), 0, elements};
}

std::uint64_t CountBatchBody(std::string_view record) {
  const jt::Batch* batch = ThreadBatchBodyReader().Read(record);
  return batch ? batch->spans.size() : 1;
}

std::uint64_t CountProtobuf(std::string_view record) {
  const Verdict decoded = DecodeOtlp(Otlp::Encoding::kProtobuf, record);
  return decoded.ok ? decoded.spans + decoded.refused : RefusedProtobufSpans(record);
}

std::uint64_t CountJson(std::string_view record) {
  const JsonWire read = ReadJson(record);
  if (!read.ok) return 1;
  if (!JudgedByDecoder(read.counts)) return read.counts.spans;
  const Verdict decoded = DecodeOtlp(Otlp::Encoding::kJson, record);
  return decoded.ok ? decoded.spans + decoded.refused : 1;
}

// ---------------------------------------------------------------------------
// Each capture format's translation, one row per format of the list
// (collector/capture/ScapFormat.h): how a record of it is appended to a
// request, and how its spans are counted (what the append adds and
// refuses). A format of the list without its row here fails the build,
// naming it.

struct TranslationRow {
  Added (*append)(std::string_view record, const Otlp::Limits& limits, std::string& request);
  std::uint64_t (*count)(std::string_view record);
};

// A datagram format's: its agent call, read in the protocol the decoder's
// row names for it.
template <Scap::Format kFormat>
struct DatagramTranslation {
  static constexpr ThriftProtocol kProtocol = *kFormatDecodings.Find(kFormat)->datagram;
  static constexpr TranslationRow kRow{
      [](std::string_view record, const Otlp::Limits& limits, std::string& request) {
        return AppendDatagram(kProtocol, record, limits, request);
      },
      [](std::string_view record) { return CountDatagram(kProtocol, record); }};
};

template <Scap::Format>
struct Translation;
template <>
struct Translation<Scap::Format::kJaegerAgent> : DatagramTranslation<Scap::Format::kJaegerAgent> {};
template <>
struct Translation<Scap::Format::kJaegerAgentBinary>
    : DatagramTranslation<Scap::Format::kJaegerAgentBinary> {};
template <>
struct Translation<Scap::Format::kOtlpProtobuf> {
  static constexpr TranslationRow kRow{&AppendProtobuf, &CountProtobuf};
};
template <>
struct Translation<Scap::Format::kOtlpJson> {
  static constexpr TranslationRow kRow{&AppendJson, &CountJson};
};

template <>
struct Translation<Scap::Format::kJaegerBatchBinary> {
  static constexpr TranslationRow kRow{&AppendBatchBody, &CountBatchBody};
};

template <>
struct Translation<Scap::Format::kZipkinJson> {
  static constexpr TranslationRow kRow{&AppendZipkin<Zipkin::Encoding::kJson>,
                                       &CountZipkin<Zipkin::Encoding::kJson>};
};
template <>
struct Translation<Scap::Format::kZipkinProtobuf> {
  static constexpr TranslationRow kRow{&AppendZipkin<Zipkin::Encoding::kProtobuf>,
                                       &CountZipkin<Zipkin::Encoding::kProtobuf>};
};

constexpr Scap::FormatTable<TranslationRow> kTranslations =
    Scap::MakeFormatTable<TranslationRow, Translation>();

// The row of a record's format. A byte that names no format of the list (a
// file of a newer writer, or damage) is refused here, for every reader of
// records: its record counts as one span refused by the decoder (how many
// it holds is unknown) and nothing of it goes. Its line names the byte,
// rate-limited.
const TranslationRow* RowOf(Scap::Format format) {
  const TranslationRow* row = kTranslations.Find(format);
  if (!row) {
    static Logger logger("Forward");
    static Sorn::Log::LineLimiter lines(10, std::chrono::minutes(1));
    std::uint64_t suppressed = 0;
    if (lines.Admit(suppressed)) {
      PYLO_LOG(logger, kWarning)
          << "A capture record of format " << static_cast<int>(format)
          << ", which no format of this version is, is refused: counted as one span "
             "refused by the decoder"
          << (suppressed ? " (" + std::to_string(suppressed) + " similar lines left out)"
                         : std::string())
          << ".";
    }
  }
  return row;
}

}  // namespace

Added AppendRecord(Scap::Format format, std::string_view record, std::string& request,
                   const Otlp::Limits& limits) {
  const TranslationRow* row = RowOf(format);
  if (!row) return Added{0, 1};
  const std::size_t before = request.size();
  try {
    return row->append(record, limits, request);
  } catch (const std::exception&) {
    // Out of memory half-way: nothing of the record goes.
    request.resize(before);
    return Added{0, std::max<std::uint64_t>(CountSpans(format, record), 1)};
  }
}

std::uint64_t CountElements(std::string_view request) {
  return ElementsIn(request, Message::kRequest, 0);
}

std::uint64_t CountSpans(Scap::Format format, std::string_view record) {
  const TranslationRow* row = RowOf(format);
  if (!row) return 1;
  try {
    return row->count(record);
  } catch (const std::exception&) {
  }
  return 1;
}

}  // namespace Forward
