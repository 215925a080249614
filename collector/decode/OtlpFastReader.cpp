/*
 * Walks the protobuf wire bytes of an OTLP export request once or twice per message and writes the
 * Jaeger batches directly, refilling the objects an earlier request left in the result. Control
 * goes from Request down through resources, scopes and spans; attributes are first checked into
 * views that point into the body, then copied into tags by MakeTag. A false return at any depth
 * gives up on the whole body and leaves the result half written, and Decoder::Decode then resets
 * the counts and reads the body the long way. A span with invalid ids is no such failure: it is
 * counted, its place noted, and the walk goes on. The counts of elements and spans run across the
 * whole request.
 */
#include "collector/decode/detail/OtlpFastReader.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "collector/decode/detail/OtlpFields.h"
#include "collector/decode/detail/OtlpMapping.h"
#include "collector/decode/detail/OtlpWire.h"
#include "sorn/core/common/Base64.h"

namespace Otlp::detail {

namespace {

namespace jt = jaegertracing::thrift;
using pylo::otlp::v1::AnyValue;

// A value as it lies in the body: its one member (the oneof's case is the
// member's field number) and that member's bytes or number.
struct ValueView {
  // VALUE_NOT_SET also serves Value as the sign that no member was seen yet, so a view must be
  // fresh when it is handed in.
  AnyValue::ValueCase member = AnyValue::VALUE_NOT_SET;
  std::string_view bytes;    // string, bytes, array or key-value list
  // Held raw and interpreted only by MakeTag and WriteJson: non-zero is true, an int is its two's
  // complement, a double its bit pattern.
  std::uint64_t number = 0;  // bool, int, double's bits
};

// Both parts point into the body and own nothing, so they hold only while the body does. A missing
// key stays empty and a missing value stays VALUE_NOT_SET.
struct PairView {
  std::string_view key;
  ValueView value;
};

// Whether a field of AnyValue is a member of its one oneof.
constexpr bool IsMember(std::uint32_t number) {
  switch (number) {
    case fields::AnyValue::kStringValue.number:
    case fields::AnyValue::kBoolValue.number:
    case fields::AnyValue::kIntValue.number:
    case fields::AnyValue::kDoubleValue.number:
    case fields::AnyValue::kArrayValue.number:
    case fields::AnyValue::kKvlistValue.number:
    case fields::AnyValue::kBytesValue.number:
      return true;
    default:
      return false;
  }
}

// Hands out the next slot, growing the list only when every recycled one is taken. The slot still
// holds its old content, and a later call may move the list, so fill it before asking again. The
// caller cuts the list to used at the end: with 5 old tags and 3 needed, slots 0 to 2 are refilled
// and the resize drops the last two.
jt::Tag& NextElement(std::vector<jt::Tag>& list, std::size_t& used) {
  if (used == list.size()) list.emplace_back();
  return list[used++];
}

// Makes a recycled tag equal to a new one of the given type.
jt::Tag& ResetTag(jt::Tag& tag, std::string_view key, jt::TagType::type type) {
  // Assigning and clearing, instead of replacing the tag with a new one, keeps the memory of its
  // strings for the next value.
  tag.key.assign(key);
  tag.vType = type;
  tag.vStr.clear();
  tag.vDouble = 0;
  tag.vBool = false;
  tag.vLong = 0;
  tag.vBinary.clear();
  // All flags go off here, so each caller must set the one flag that belongs to the type it asked
  // for.
  tag.__isset = {};
  return tag;
}

void SetStringTag(jt::Tag& tag, std::string_view key, std::string_view value) {
  ResetTag(tag, key, jt::TagType::STRING).vStr.assign(value);
  tag.__isset.vStr = true;
}

// One object serves one body: the running counts and the first reason start at construction and
// Request does not reset them.
class FastReader {
 public:
  // spare: where refused spans are read; json: the text of list and map values.
  // checkedText: every string is known to be UTF-8 (a JSON body's wire form).
  FastReader(const Limits& limits, DecodeResult& result, jt::Span& spare,
             Sorn::Json::StringBuffer& json, bool checkedText)
      : limits_(limits), result_(result), spare_(spare), json_(json), checkedText_(checkedText) {}

  // A batch slot is kept only if its resource yields an accepted span; otherwise the next resource
  // overwrites it. Resources with 2, 0 and 3 accepted spans use slots 0, 1 and 1, which leaves two
  // batches and a span count of 5.
  bool Request(std::string_view body) {
    std::size_t used = 0;
    Wire wire(body);
    while (!wire.Done()) {
      std::uint32_t number = 0;
      int type = 0;
      if (!wire.Next(number, type)) return false;
      if (number != fields::ExportTraceServiceRequest::kResourceSpans.number) {
        if (!wire.Skip(type)) return false;
        continue;
      }
      std::string_view bytes;
      // A known field in another wire type ends the straight reading instead of being skipped,
      // which leaves its treatment to the long way. The other readers below do the same.
      if (type != fields::ExportTraceServiceRequest::kResourceSpans.type || !wire.Bytes(bytes) ||
          !Element()) {
        return false;
      }
      if (used == result_.batches.size()) result_.batches.emplace_back();
      jt::Batch& batch = result_.batches[used];
      if (!ResourceSpans(bytes, batch)) return false;
      if (!batch.spans.empty()) {
        result_.spans += batch.spans.size();
        ++used;
      }
    }
    // Drops the batches an earlier, larger request left behind, and the slot of a last resource
    // without accepted spans.
    result_.batches.resize(used);
    if (result_.rejected > 0) {
      result_.rejectMessage =
          std::to_string(result_.rejected) + " span(s) refused: " + firstReject_;
    }
    return true;
  }

 private:
  // Counts one more message of any kind in the request. The bound is inclusive: with maxElements 3
  // the third passes and the fourth fails. Each message must be counted in just one of the walks
  // over it, or large requests would hit the bound too early.
  bool Element() { return ++elements_ <= limits_.maxElements; }
  bool String(std::string_view bytes) const { return bytes.size() <= limits_.maxString; }
  // The cheap length test comes first, so an overlong string is never scanned for UTF-8.
  bool Text(std::string_view bytes) const {
    return String(bytes) && (checkedText_ || IsUtf8(bytes));
  }

  // A string field (checked) or a bytes field (bounded) of the wire type it must have.
  bool Field(Wire& wire, int type, std::string_view& out, bool text) const {
    // The wire type is tested before the bytes are read, as Bytes expects a length-delimited
    // field. When a field is repeated the last one overwrites out, which is the protobuf rule for
    // single fields, and each earlier one has still been checked.
    return type == Wire::kBytes && wire.Bytes(out) && (text ? Text(out) : String(out));
  }

  bool ResourceSpans(std::string_view bytes, jt::Batch& batch) {
    // Set first because the batch is recycled and would otherwise keep the service of an earlier
    // request when this resource names none.
    batch.process.serviceName.assign(kUnknownService);
    std::size_t tags = 0;
    std::size_t spans = 0;
    bool resource = false;
    Wire wire(bytes);
    while (!wire.Done()) {
      std::uint32_t number = 0;
      int type = 0;
      std::string_view field;
      if (!wire.Next(number, type)) return false;
      switch (number) {
        case fields::ResourceSpans::kResource.number:
          // A second resource would have to be merged with the first, which this reader does not
          // do, so it gives up.
          if (resource || type != fields::ResourceSpans::kResource.type || !wire.Bytes(field) ||
              !Element()) {
            return false;
          }
          resource = true;
          if (!Resource(field, batch.process, tags)) return false;
          break;
        case fields::ResourceSpans::kScopeSpans.number:
          if (type != fields::ResourceSpans::kScopeSpans.type || !wire.Bytes(field) || !Element() ||
              !ScopeSpans(field, batch, spans)) {
            return false;
          }
          break;
        case fields::ResourceSpans::kSchemaUrl.number:
          // Read for its checks alone; the URL goes nowhere in the batch.
          if (!Field(wire, type, field, true)) return false;
          break;
        default:
          if (!wire.Skip(type)) return false;
      }
    }
    batch.process.tags.resize(tags);
    batch.process.__isset.tags = tags > 0;
    // Cuts off old spans beyond the accepted ones. A refused span never took a slot, so nothing of
    // it is left here.
    batch.spans.resize(spans);
    return true;
  }

  bool Resource(std::string_view bytes, jt::Process& process, std::size_t& tags) {
    std::size_t count = 0;
    Wire wire(bytes);
    while (!wire.Done()) {
      std::uint32_t number = 0;
      int type = 0;
      std::string_view field;
      if (!wire.Next(number, type)) return false;
      if (number == fields::Resource::kAttributes.number) {
        PairView pair;
        // The count covers service.name too, although that attribute may end up as no tag. It is
        // tested before Pair, so the attribute past the bound is not read.
        if (type != fields::Resource::kAttributes.type || !wire.Bytes(field) ||
            ++count > limits_.maxAttributes || !Element() || !Pair(field, 0, pair)) {
          return false;
        }
        // Only a non-empty string names the service, and the last such attribute wins. Anything
        // else under this key becomes an ordinary tag: service.name with the int 7 gives a LONG
        // tag and leaves the service at unknown_service.
        if (pair.key == "service.name" && pair.value.member == AnyValue::kStringValue &&
            !pair.value.bytes.empty()) {
          process.serviceName.assign(pair.value.bytes);
          continue;
        }
        MakeTag(NextElement(process.tags, tags), pair);
      } else if (number == fields::Resource::kDroppedAttributesCount.number
                     ? type != fields::Resource::kDroppedAttributesCount.type || !wire.Skip(type)
                     : !wire.Skip(type)) {
        // Reached by a dropped-attributes count in a foreign wire type, or by a field whose bytes
        // cannot be skipped.
        return false;
      }
    }
    return true;
  }

  bool ScopeSpans(std::string_view bytes, jt::Batch& batch, std::size_t& spans) {
    // The scope's name and version go into every span's tags: read first,
    // wherever it lies.
    std::string_view scopeName;
    // Like the name, a view into the body that stays empty when the scope has none; Span then
    // writes no tag for it.
    std::string_view scopeVersion;
    bool scope = false;
    {
      Wire wire(bytes);
      while (!wire.Done()) {
        std::uint32_t number = 0;
        int type = 0;
        std::string_view field;
        if (!wire.Next(number, type)) return false;
        if (number != fields::ScopeSpans::kScope.number) {
          if (!wire.Skip(type)) return false;
          continue;
        }
        // A second scope in the same message would need merging, so it ends the straight reading.
        if (scope || type != fields::ScopeSpans::kScope.type || !wire.Bytes(field) || !Element() ||
            !Scope(field, scopeName, scopeVersion)) {
          return false;
        }
        scope = true;
      }
    }
    Wire wire(bytes);
    while (!wire.Done()) {
      std::uint32_t number = 0;
      int type = 0;
      std::string_view field;
      if (!wire.Next(number, type)) return false;
      switch (number) {
        case fields::ScopeSpans::kScope.number:  // read above
          if (!wire.Skip(type)) return false;
          break;
        case fields::ScopeSpans::kSpans.number: {
          // The span is counted before its ids are known, so refused spans use up maxSpans as
          // well.
          if (type != fields::ScopeSpans::kSpans.type || !wire.Bytes(field) ||
              ++spans_ > limits_.maxSpans || !Element()) {
            return false;
          }
          if (spans == batch.spans.size()) batch.spans.emplace_back();
          const char* why = nullptr;
          // False means the body cannot be read here; a span refused for its ids returns true and
          // sets why instead.
          if (!Span(field, batch.spans[spans], scopeName, scopeVersion, why)) return false;
          if (why == nullptr) {
            // Only an accepted span keeps its slot, so accepted spans lie next to each other in
            // body order whatever was refused between them.
            ++spans;
          } else {
            ++result_.rejected;
            // spans_ already includes this span, hence the minus one: if the third span of the
            // request is refused, spans_ is 3 and place 2 is noted. The count runs over all
            // resources and scopes.
            result_.refusedAt.push_back(static_cast<std::uint32_t>(spans_ - 1));
            if (firstReject_ == nullptr) firstReject_ = why;
          }
          break;
        }
        case fields::ScopeSpans::kSchemaUrl.number:
          if (!Field(wire, type, field, true)) return false;
          break;
        default:
          if (!wire.Skip(type)) return false;
      }
    }
    return true;
  }

  // Gives back views of the name and version. The scope's attributes are checked and counted
  // against the bounds like any others, then dropped, since the batch has no place for them.
  bool Scope(std::string_view bytes, std::string_view& name, std::string_view& version) {
    std::size_t count = 0;
    Wire wire(bytes);
    while (!wire.Done()) {
      std::uint32_t number = 0;
      int type = 0;
      std::string_view field;
      // Made anew for each field, because Value gives up on a view whose member is already set.
      PairView pair;
      if (!wire.Next(number, type)) return false;
      bool read = false;
      switch (number) {
        case fields::InstrumentationScope::kName.number:
          read = Field(wire, type, name, true);
          break;
        case fields::InstrumentationScope::kVersion.number:
          read = Field(wire, type, version, true);
          break;
        case fields::InstrumentationScope::kAttributes.number:
          read = type == fields::InstrumentationScope::kAttributes.type && wire.Bytes(field) &&
                 ++count <= limits_.maxAttributes && Element() && Pair(field, 0, pair);
          break;
        case fields::InstrumentationScope::kDroppedAttributesCount.number:
          read =
              type == fields::InstrumentationScope::kDroppedAttributesCount.type && wire.Skip(type);
          break;
        default:
          read = wire.Skip(type);
      }
      if (!read) return false;
    }
    return true;
  }

  // A key and its value, every string in it checked; nesting: of the
  // lists and maps around it.
  bool Pair(std::string_view bytes, int nesting, PairView& pair) {
    // Kept apart from pair.value.member, which stays VALUE_NOT_SET after an AnyValue of no bytes
    // and so could not reveal a second value.
    bool value = false;
    Wire wire(bytes);
    while (!wire.Done()) {
      std::uint32_t number = 0;
      int type = 0;
      std::string_view field;
      if (!wire.Next(number, type)) return false;
      if (number == fields::KeyValue::kKey.number) {
        if (!Field(wire, type, pair.key, true)) return false;
      } else if (number == fields::KeyValue::kValue.number) {
        // A second value would be merged into the first by the library.
        if (value || type != fields::KeyValue::kValue.type || !wire.Bytes(field) || !Element() ||
            !Value(field, nesting, pair.value)) {
          return false;
        }
        value = true;
      } else if (!wire.Skip(type)) {
        return false;
      }
    }
    return true;
  }

  // Checks one value and leaves a view of it. A list or map is walked to its end but kept as its
  // raw bytes, which WriteJson opens again if it becomes a tag. A message without any member is
  // accepted and leaves the view unset.
  bool Value(std::string_view bytes, int nesting, ValueView& value) {
    Wire wire(bytes);
    while (!wire.Done()) {
      std::uint32_t number = 0;
      int type = 0;
      if (!wire.Next(number, type)) return false;
      if (!IsMember(number)) {
        if (!wire.Skip(type)) return false;
        continue;
      }
      // A second member would replace the first, or merge into it.
      if (value.member != AnyValue::VALUE_NOT_SET) return false;
      // Set before the member is read, so that any further member, even a repeat of the same one,
      // meets the test above. The cast is valid because IsMember has let the number through.
      value.member = static_cast<AnyValue::ValueCase>(number);
      bool read = false;
      switch (number) {
        case fields::AnyValue::kStringValue.number:
          read = Field(wire, type, value.bytes, true);
          break;
        case fields::AnyValue::kBytesValue.number:
          read = Field(wire, type, value.bytes, false);
          break;
        case fields::AnyValue::kBoolValue.number:
          read = type == fields::AnyValue::kBoolValue.type && wire.Varint(value.number);
          break;
        case fields::AnyValue::kIntValue.number:
          read = type == fields::AnyValue::kIntValue.type && wire.Varint(value.number);
          break;
        case fields::AnyValue::kDoubleValue.number:
          read = type == fields::AnyValue::kDoubleValue.type && wire.Fixed64(value.number);
          break;
        default: {  // a list or a map, one level deeper
          const bool map = number == fields::AnyValue::kKvlistValue.number;
          // The depth is tested before List is entered, which bounds the recursion here and later
          // in WriteJson. With maxValueNesting 2, an attribute's list is at depth 1 and a list
          // inside it at 2; one more level would be 3 and gives up.
          read =
              type == (map ? fields::AnyValue::kKvlistValue : fields::AnyValue::kArrayValue).type &&
              wire.Bytes(value.bytes) && Element() && nesting + 1 <= limits_.maxValueNesting &&
              List(value.bytes, nesting + 1, map);
        }
      }
      if (!read) return false;
    }
    return true;
  }

  // An array's values or a map's pairs, checked.
  bool List(std::string_view bytes, int nesting, bool map) {
    const KnownField values = map ? fields::KeyValueList::kValues : fields::ArrayValue::kValues;
    // Each list or map has its own count against maxAttributes, while Element keeps the total over
    // the request.
    std::size_t count = 0;
    Wire wire(bytes);
    while (!wire.Done()) {
      std::uint32_t number = 0;
      int type = 0;
      std::string_view field;
      if (!wire.Next(number, type)) return false;
      if (number != values.number) {
        if (!wire.Skip(type)) return false;
        continue;
      }
      if (type != values.type || !wire.Bytes(field) || ++count > limits_.maxAttributes ||
          !Element()) {
        return false;
      }
      // Used for checking only and then dropped. An array fills just its value part, a map both.
      PairView pair;
      if (map ? !Pair(field, nesting, pair) : !Value(field, nesting, pair.value)) return false;
    }
    return true;
  }

  // Reads the span in two walks. The first takes the single fields, tests the wire types and
  // counts the lists; the second converts attributes, events and links in body order. The split is
  // needed because the ids decide where the span is written, the error tag precedes the attributes
  // and the parent precedes the links, while the fields may come in any order.
  bool Span(std::string_view bytes, jt::Span& span, std::string_view scopeName,
            std::string_view scopeVersion, const char*& why) {
    // First the fields that decide the tags around the attributes.
    std::string_view traceId;
    std::string_view spanId;
    std::string_view parentId;
    std::string_view traceState;
    std::string_view name;
    std::string_view statusMessage;
    std::uint64_t kind = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t code = 0;
    std::size_t attributes = 0;
    std::size_t events = 0;
    std::size_t links = 0;
    bool status = false;
    {
      Wire wire(bytes);
      while (!wire.Done()) {
        std::uint32_t number = 0;
        int type = 0;
        std::string_view field;
        std::uint32_t flags = 0;
        if (!wire.Next(number, type)) return false;
        bool read = false;
        switch (number) {
          case fields::Span::kTraceId.number:
            read = Field(wire, type, traceId, false);
            break;
          case fields::Span::kSpanId.number:
            read = Field(wire, type, spanId, false);
            break;
          case fields::Span::kTraceState.number:
            read = Field(wire, type, traceState, true);
            break;
          case fields::Span::kParentSpanId.number:
            read = Field(wire, type, parentId, false);
            break;
          case fields::Span::kName.number:
            read = Field(wire, type, name, true);
            break;
          case fields::Span::kKind.number:
            read = type == fields::Span::kKind.type && wire.Varint(kind);
            break;
          case fields::Span::kStartTimeUnixNano.number:
            read = type == fields::Span::kStartTimeUnixNano.type && wire.Fixed64(start);
            break;
          case fields::Span::kEndTimeUnixNano.number:
            read = type == fields::Span::kEndTimeUnixNano.type && wire.Fixed64(end);
            break;
          case fields::Span::kAttributes.number:
            // Only the number is bounded here. Element is left to the second walk, so that each
            // attribute, event and link counts once.
            read = type == fields::Span::kAttributes.type && wire.Bytes(field) &&
                   ++attributes <= limits_.maxAttributes;
            break;
          case fields::Span::kEvents.number:
            read = type == fields::Span::kEvents.type && wire.Bytes(field) &&
                   ++events <= limits_.maxEvents;
            break;
          case fields::Span::kLinks.number:
            read = type == fields::Span::kLinks.type && wire.Bytes(field) &&
                   ++links <= limits_.maxLinks;
            break;
          case fields::Span::kDroppedAttributesCount.number:
            read = type == fields::Span::kDroppedAttributesCount.type && wire.Skip(type);
            break;
          case fields::Span::kDroppedEventsCount.number:
            read = type == fields::Span::kDroppedEventsCount.type && wire.Skip(type);
            break;
          case fields::Span::kDroppedLinksCount.number:
            read = type == fields::Span::kDroppedLinksCount.type && wire.Skip(type);
            break;
          case fields::Span::kStatus.number:
            // Testing status first makes a second status message end the reading, as its fields
            // would have to be merged into the first.
            read = !status && type == fields::Span::kStatus.type && wire.Bytes(field) &&
                   Element() && Status(field, statusMessage, code);
            status = true;
            break;
          case fields::Span::kFlags.number:
            // Checked and dropped; the Jaeger span gets the same flags whatever this field says.
            read = type == fields::Span::kFlags.type && wire.Fixed32(flags);
            break;
          default:
            read = wire.Skip(type);
        }
        if (!read) return false;
      }
    }
    // Done after the whole walk, since a later occurrence of an id replaces an earlier one.
    why = CheckIds(traceId, spanId, parentId);
    // A refused span is still read whole, into a span of no batch.
    jt::Span& out = why == nullptr ? span : spare_;
    // An enum travels as a varint of up to 64 bits and the protobuf library keeps the low 32, so
    // 4294967298 reads as 2. The status code below is cut the same way.
    const auto kindValue = static_cast<std::int32_t>(kind);
    const auto codeValue = static_cast<std::int32_t>(code);
    using pylo::otlp::v1::Status;
    // These reads take bytes at fixed offsets, so they must wait until the ids have passed. The
    // first 8 bytes of the trace id become the high half and the next 8 the low half; an empty
    // parent id becomes 0, which means no parent below.
    if (why == nullptr) {
      out.traceIdHigh = BigEndian64(traceId.data());
      out.traceIdLow = BigEndian64(traceId.data() + 8);
      out.spanId = BigEndian64(spanId.data());
      out.parentSpanId = parentId.empty() ? 0 : BigEndian64(parentId.data());
    }
    out.operationName.assign(name);
    out.flags = 1;
    out.startTime = Micros(start);
    // The difference is unsigned, so an end before the start would wrap round to a huge duration;
    // that case, and a missing end time, give 0.
    out.duration = end > start ? Micros(end - start) : 0;
    out.__isset = {};
    // Set even when the span ends up with no tags, unlike the flags of references and logs, which
    // follow their counts.
    out.__isset.tags = true;
    std::size_t tags = 0;
    if (codeValue == Status::STATUS_CODE_ERROR) {
      jt::Tag& error = ResetTag(NextElement(out.tags, tags), kErrorTag, jt::TagType::BOOL);
      error.vBool = true;
      error.__isset.vBool = true;
    }
    std::size_t references = 0;
    // A refused span skips this because its parentSpanId was not written and is still whatever an
    // earlier refused span or request left in the spare.
    if (why == nullptr && out.parentSpanId != 0) {
      jt::SpanRef& parent = NextRef(out.references, references);
      parent.refType = jt::SpanRefType::CHILD_OF;
      parent.traceIdHigh = out.traceIdHigh;
      parent.traceIdLow = out.traceIdLow;
      parent.spanId = out.parentSpanId;
    }
    std::size_t logs = 0;
    Wire wire(bytes);
    while (!wire.Done()) {
      std::uint32_t number = 0;
      int type = 0;
      std::string_view field;
      if (!wire.Next(number, type)) return false;
      if (number != fields::Span::kAttributes.number && number != fields::Span::kEvents.number &&
          number != fields::Span::kLinks.number) {
        if (!wire.Skip(type)) return false;
        continue;
      }
      // An element past the bound ends the reading here, even inside a span already refused for
      // its ids.
      if (!wire.Bytes(field) || !Element()) return false;  // of its wire type: read above
      if (number == fields::Span::kAttributes.number) {
        PairView pair;
        if (!Pair(field, 0, pair)) return false;
        MakeTag(NextElement(out.tags, tags), pair);
      } else if (number == fields::Span::kEvents.number) {
        if (logs == out.logs.size()) out.logs.emplace_back();
        // The slot's old fields are refilled by Event, so the log needs no clearing first.
        if (!Event(field, out.logs[logs++])) return false;
      } else if (!Link(field, out.references, references)) {
        return false;
      }
    }
    // The tags from here on have a fixed order that must match the long way's, since the decoder
    // promises equal results. A failed span with one attribute gets error, the attribute, then
    // span.kind if its kind has a name, then otel.status_code. A kind for which KindName returns
    // null gets no tag.
    if (const char* kindName = KindName(kindValue)) {
      SetStringTag(NextElement(out.tags, tags), "span.kind", kindName);
    }
    // Any other code, the unset one included, writes no status tag; a description is still written
    // below.
    if (codeValue == Status::STATUS_CODE_OK || codeValue == Status::STATUS_CODE_ERROR) {
      SetStringTag(NextElement(out.tags, tags), "otel.status_code",
                   codeValue == Status::STATUS_CODE_OK ? "OK" : "ERROR");
    }
    if (!statusMessage.empty()) {
      SetStringTag(NextElement(out.tags, tags), "otel.status_description", statusMessage);
    }
    if (!scopeName.empty()) SetStringTag(NextElement(out.tags, tags), "otel.scope.name", scopeName);
    if (!scopeVersion.empty()) {
      SetStringTag(NextElement(out.tags, tags), "otel.scope.version", scopeVersion);
    }
    if (!traceState.empty())
      SetStringTag(NextElement(out.tags, tags), "w3c.tracestate", traceState);
    // Cuts the tags of the span that used this object before; without it they would show up on
    // this one. The same goes for references and logs.
    out.tags.resize(tags);
    out.references.resize(references);
    out.__isset.references = references > 0;
    out.logs.resize(logs);
    out.__isset.logs = logs > 0;
    return true;
  }

  // The reference counterpart of NextElement. The slot comes back uncleared, so both callers write
  // its type, both halves of the trace id and the span id.
  static jt::SpanRef& NextRef(std::vector<jt::SpanRef>& list, std::size_t& used) {
    if (used == list.size()) list.emplace_back();
    return list[used++];
  }

  // Leaves message and code as the caller set them, empty and 0, when the status does not carry
  // them.
  bool Status(std::string_view bytes, std::string_view& message, std::uint64_t& code) {
    Wire wire(bytes);
    while (!wire.Done()) {
      std::uint32_t number = 0;
      int type = 0;
      if (!wire.Next(number, type)) return false;
      bool read = false;
      if (number == fields::Status::kMessage.number) {
        read = Field(wire, type, message, true);
      } else if (number == fields::Status::kCode.number) {
        read = type == fields::Status::kCode.type && wire.Varint(code);
      } else {
        read = wire.Skip(type);
      }
      if (!read) return false;
    }
    return true;
  }

  bool Event(std::string_view bytes, jt::Log& log) {
    // The event's name leads its fields: read first, wherever it lies.
    std::string_view name;
    std::uint64_t time = 0;
    {
      Wire wire(bytes);
      while (!wire.Done()) {
        std::uint32_t number = 0;
        int type = 0;
        bool read = false;
        if (!wire.Next(number, type)) return false;
        if (number == fields::Span_Event::kTimeUnixNano.number) {
          read = type == fields::Span_Event::kTimeUnixNano.type && wire.Fixed64(time);
        } else if (number == fields::Span_Event::kName.number) {
          read = Field(wire, type, name, true);
        } else if (number == fields::Span_Event::kDroppedAttributesCount.number) {
          read = type == fields::Span_Event::kDroppedAttributesCount.type && wire.Skip(type);
        } else {
          // An attribute is tested for its wire type and skipped, which lets the second walk call
          // Bytes without testing again.
          read = (number == fields::Span_Event::kAttributes.number
                      ? type == fields::Span_Event::kAttributes.type
                      : true) &&
                 wire.Skip(type);
        }
        if (!read) return false;
      }
    }
    log.timestamp = Micros(time);
    std::size_t used = 0;
    // Written even for an empty name, so a log has at least this field. It does not count against
    // maxAttributes: an event with 2 attributes gives 3 fields.
    SetStringTag(NextElement(log.fields, used), "event", name);
    std::size_t count = 0;
    Wire wire(bytes);
    while (!wire.Done()) {
      std::uint32_t number = 0;
      int type = 0;
      std::string_view field;
      if (!wire.Next(number, type)) return false;
      if (number != fields::Span_Event::kAttributes.number) {
        if (!wire.Skip(type)) return false;
        continue;
      }
      PairView pair;
      if (!wire.Bytes(field) || ++count > limits_.maxAttributes || !Element() ||
          !Pair(field, 0, pair)) {
        return false;
      }
      MakeTag(NextElement(log.fields, used), pair);
    }
    log.fields.resize(used);
    return true;
  }

  bool Link(std::string_view bytes, std::vector<jt::SpanRef>& references, std::size_t& used) {
    std::string_view traceId;
    std::string_view spanId;
    // A Jaeger reference has no trace state, but the text must still pass the same checks as
    // elsewhere.
    std::string_view ignored;
    std::size_t count = 0;
    Wire wire(bytes);
    while (!wire.Done()) {
      std::uint32_t number = 0;
      int type = 0;
      std::string_view field;
      std::uint32_t flags = 0;
      PairView pair;
      if (!wire.Next(number, type)) return false;
      bool read = false;
      switch (number) {
        case fields::Span_Link::kTraceId.number:
          read = Field(wire, type, traceId, false);
          break;
        case fields::Span_Link::kSpanId.number:
          read = Field(wire, type, spanId, false);
          break;
        case fields::Span_Link::kTraceState.number:
          read = Field(wire, type, ignored, true);
          break;
        case fields::Span_Link::kAttributes.number:
          read = type == fields::Span_Link::kAttributes.type && wire.Bytes(field) &&
                 ++count <= limits_.maxAttributes && Element() && Pair(field, 0, pair);
          break;
        case fields::Span_Link::kDroppedAttributesCount.number:
          read = type == fields::Span_Link::kDroppedAttributesCount.type && wire.Skip(type);
          break;
        case fields::Span_Link::kFlags.number:
          read = type == fields::Span_Link::kFlags.type && wire.Fixed32(flags);
          break;
        default:
          read = wire.Skip(type);
      }
      if (!read) return false;
    }
    // A link without valid ids names nothing: left out, the span stays.
    if (traceId.size() == 16 && spanId.size() == 8) {
      // The slot is taken only now, after the ids were seen to be whole, so a link left out leaves
      // no gap in the list.
      jt::SpanRef& reference = NextRef(references, used);
      reference.refType = jt::SpanRefType::FOLLOWS_FROM;
      reference.traceIdHigh = BigEndian64(traceId.data());
      reference.traceIdLow = BigEndian64(traceId.data() + 8);
      reference.spanId = BigEndian64(spanId.data());
    }
    return true;
  }

  void MakeTag(jt::Tag& tag, const PairView& pair) {
    const ValueView& value = pair.value;
    switch (value.member) {
      case AnyValue::kBoolValue:
        ResetTag(tag, pair.key, jt::TagType::BOOL).vBool = value.number != 0;
        tag.__isset.vBool = true;
        break;
      case AnyValue::kIntValue:
        // A negative int arrives as a varint of its 64-bit two's complement: -1 comes as
        // 18446744073709551615 and the cast turns it back.
        ResetTag(tag, pair.key, jt::TagType::LONG).vLong = static_cast<std::int64_t>(value.number);
        tag.__isset.vLong = true;
        break;
      case AnyValue::kDoubleValue:
        ResetTag(tag, pair.key, jt::TagType::DOUBLE).vDouble = std::bit_cast<double>(value.number);
        tag.__isset.vDouble = true;
        break;
      case AnyValue::kBytesValue:
        ResetTag(tag, pair.key, jt::TagType::BINARY).vBinary.assign(value.bytes);
        tag.__isset.vBinary = true;
        break;
      case AnyValue::kArrayValue:
      case AnyValue::kKvlistValue: {
        // Lists and maps go as their JSON text, as the translation writes them.
        json_.Clear();
        Sorn::Json::Writer<Sorn::Json::StringBuffer> writer(json_);
        WriteJson(value, writer);
        // The text is copied into the tag here, before the next list or map clears the shared
        // buffer.
        SetStringTag(tag, pair.key, {json_.GetString(), json_.GetSize()});
        break;
      }
      default:  // a string, or no value: an empty string
        SetStringTag(tag, pair.key, value.bytes);
    }
  }

  // The value's JSON text; it was read whole before, so every part of it is
  // there and checked.
  static void WriteJson(const ValueView& value, Sorn::Json::Writer<Sorn::Json::StringBuffer>& out) {
    switch (value.member) {
      case AnyValue::kStringValue:
        out.String(value.bytes.data(), static_cast<rapidjson::SizeType>(value.bytes.size()));
        break;
      case AnyValue::kBoolValue:
        out.Bool(value.number != 0);
        break;
      case AnyValue::kIntValue:
        out.Int64(static_cast<std::int64_t>(value.number));
        break;
      case AnyValue::kDoubleValue: {
        const double number = std::bit_cast<double>(value.number);
        // JSON has no form for NaN or the infinities and RapidJSON's writer refuses them by
        // default, so null stands in and the text stays valid.
        if (std::isfinite(number)) {
          out.Double(number);
        } else {
          out.Null();
        }
        break;
      }
      case AnyValue::kBytesValue: {
        // JSON cannot carry raw bytes, so inside a list or map they go as Base64, while a bytes
        // value directly under an attribute stays binary.
        const std::string text = Sorn::Base64Encode(value.bytes);
        out.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
        break;
      }
      case AnyValue::kArrayValue:
      case AnyValue::kKvlistValue: {
        const bool map = value.member == AnyValue::kKvlistValue;
        const KnownField values = map ? fields::KeyValueList::kValues : fields::ArrayValue::kValues;
        map ? out.StartObject() : out.StartArray();
        Wire wire(value.bytes);
        while (!wire.Done()) {
          std::uint32_t number = 0;
          int type = 0;
          std::string_view field;
          // The results of Next, Skip and Bytes go unused in this walk, since List has already
          // taken the same bytes without a failure.
          wire.Next(number, type);
          if (number != values.number) {
            wire.Skip(type);
            continue;
          }
          wire.Bytes(field);
          // Must be new for each entry, or one without a value would repeat the value before it.
          PairView pair;
          if (map) {
            ReadPair(field, pair);
            out.Key(pair.key.data(), static_cast<rapidjson::SizeType>(pair.key.size()));
          } else {
            ReadValue(field, pair.value);
          }
          // Recurses for nested values: an array of the int 1 and a map from a to true becomes
          // [1,{"a":true}]. Entries keep body order, and repeated keys are all written.
          WriteJson(pair.value, out);
        }
        map ? out.EndObject() : out.EndArray();
        break;
      }
      default:
        // An entry without a value is null in the text, whereas an attribute without one becomes
        // an empty string tag in MakeTag.
        out.Null();
    }
  }

  // The views of a pair or value already checked.
  static void ReadPair(std::string_view bytes, PairView& pair) {
    Wire wire(bytes);
    while (!wire.Done()) {
      std::uint32_t number = 0;
      int type = 0;
      std::string_view field;
      wire.Next(number, type);
      if (number == fields::KeyValue::kKey.number) {
        // The last key wins if there are several, as it did when Pair checked them.
        wire.Bytes(pair.key);
      } else if (number == fields::KeyValue::kValue.number) {
        wire.Bytes(field);
        ReadValue(field, pair.value);
      } else {
        wire.Skip(type);
      }
    }
  }

  static void ReadValue(std::string_view bytes, ValueView& value) {
    // Goes one level deep only: a list or map is left as its bytes for WriteJson to open.
    Wire wire(bytes);
    while (!wire.Done()) {
      std::uint32_t number = 0;
      int type = 0;
      wire.Next(number, type);
      if (!IsMember(number)) {
        wire.Skip(type);
        continue;
      }
      // Each member came in its own wire type, or the value was refused.
      value.member = static_cast<AnyValue::ValueCase>(number);
      // The wire type alone is enough to pick the target: a varint is a bool or an int, a fixed 64
      // a double, and the other members are length-delimited.
      if (type == Wire::kVarint) {
        wire.Varint(value.number);
      } else if (type == Wire::kFixed64) {
        wire.Fixed64(value.number);
      } else {
        wire.Bytes(value.bytes);
      }
    }
  }

  // Held by reference like the result, the spare and the buffer, so all four must outlive the
  // reader.
  const Limits& limits_;
  DecodeResult& result_;
  std::size_t elements_ = 0;
  // Every span met so far, refused ones included, which is what makes it usable for the places in
  // refusedAt.
  std::size_t spans_ = 0;
  // Null until a span is refused; later reasons are not kept, so the message gives the full count
  // but one reason.
  const char* firstReject_ = nullptr;
  jt::Span& spare_;
  Sorn::Json::StringBuffer& json_;
  const bool checkedText_;
};

}  // namespace

bool ReadStraight(std::string_view body, const Limits& limits, bool checkedText,
                  DecodeResult& result, jaegertracing::thrift::Span& spare,
                  Sorn::Json::StringBuffer& json) {
  // The reader adds to the result's span and reject counts and appends to refusedAt, so the caller
  // must have reset them before. After false they may hold partial values and need resetting
  // again.
  return FastReader(limits, result, spare, json, checkedText).Request(body);
}

}  // namespace Otlp::detail
