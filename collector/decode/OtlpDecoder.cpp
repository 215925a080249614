#include "collector/decode/OtlpDecoder.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/wire_format_lite.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "collector/otlp/trace.pb.h"
#include "collector/runtime/Logger.h"
#include "sorn/core/common/Base64.h"
#include "sorn/core/common/LineLimiter.h"
#include "sorn/core/common/RapidJson.h"

namespace Otlp {

namespace {

namespace pb = google::protobuf;
namespace jt = jaegertracing::thrift;
using WireFormat = pb::internal::WireFormatLite;
using pylo::otlp::v1::AnyValue;
using pylo::otlp::v1::ExportTraceServiceRequest;
using pylo::otlp::v1::KeyValue;

// Field numbers of the schema stay below this: per-message counts are kept
// in a small array.
constexpr int kMaxFieldNumber = 17;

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
  bool Repeated(const pb::FieldDescriptor& field, std::size_t count) {
    const std::string& name = field.name();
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
      return Fail("more than " + std::to_string(limit) + " " + name + " in one " +
                  field.containing_type()->name());
    }
    return true;
  }

  bool String(const pb::FieldDescriptor& field, std::size_t length) {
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
int NestingOf(const pb::Descriptor& type, int nesting) {
  const std::string& name = type.name();
  return name == "ArrayValue" || name == "KeyValueList" ? nesting + 1 : nesting;
}

// ---------------------------------------------------------------------------
// protobuf: a walk over the wire format, driven by the schema, that checks
// every bound before the library makes any message.

bool ScanMessage(pb::io::CodedInputStream& in, const pb::Descriptor& type, int nesting,
                 RequestBounds& bounds) {
  std::array<std::size_t, kMaxFieldNumber> counts{};
  for (;;) {
    const std::uint32_t tag = in.ReadTag();
    if (tag == 0) {
      return in.BytesUntilLimit() == 0 || bounds.Fail("not a valid protobuf message");
    }
    const int number = WireFormat::GetTagFieldNumber(tag);
    const pb::FieldDescriptor* field = type.FindFieldByNumber(number);
    if (field == nullptr ||
        WireFormat::GetTagWireType(tag) != WireFormat::WIRETYPE_LENGTH_DELIMITED) {
      if (!WireFormat::SkipField(&in, tag)) {
        return bounds.Fail("not a valid protobuf message");
      }
      continue;
    }
    std::uint32_t length = 0;
    if (!in.ReadVarint32(&length) || static_cast<int>(length) < 0 ||
        static_cast<int>(length) > in.BytesUntilLimit()) {
      return bounds.Fail("a field longer than its message");
    }
    if (field->type() != pb::FieldDescriptor::TYPE_MESSAGE) {
      if (!bounds.String(*field, length) || !in.Skip(static_cast<int>(length))) {
        return false;
      }
      continue;
    }
    if (field->is_repeated() && number < kMaxFieldNumber &&
        !bounds.Repeated(*field, ++counts[number])) {
      return false;
    }
    const pb::Descriptor& inner = *field->message_type();
    const int innerNesting = NestingOf(inner, nesting);
    if (!bounds.Element() || !bounds.Nesting(innerNesting)) {
      return false;
    }
    const auto limit = in.PushLimit(static_cast<int>(length));
    if (!ScanMessage(in, inner, innerNesting, bounds)) {
      return false;
    }
    in.PopLimit(limit);
  }
}

bool ReadProtobuf(std::string_view body, ExportTraceServiceRequest& request,
                  RequestBounds& bounds) {
  if (body.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return bounds.Fail("the body is too large");
  }
  pb::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(body.data()),
                              static_cast<int>(body.size()));
  in.PushLimit(static_cast<int>(body.size()));
  if (!ScanMessage(in, *request.GetDescriptor(), 0, bounds)) {
    return false;
  }
  if (!request.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return bounds.Fail("not a valid ExportTraceServiceRequest (or a string is not UTF-8)");
  }
  return true;
}

// ---------------------------------------------------------------------------
// JSON: OTLP's JSON mapping (the proto3 mapping with field names in
// lowerCamelCase or as declared, trace and span ids in hex, enums as
// numbers or names, 64-bit integers as numbers or decimal strings, unknown
// fields ignored), read into the same messages through their reflection.

bool IsHexId(const pb::FieldDescriptor& field) {
  const std::string& name = field.name();
  return name == "trace_id" || name == "span_id" || name == "parent_span_id";
}

bool HexToBytes(std::string_view text, std::string& out) {
  if (text.size() % 2 != 0) {
    return false;
  }
  out.clear();
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
    if (ec != std::errc() || end != text.data() + i + 2) {
      return false;
    }
    out.push_back(static_cast<char>(value));
  }
  return true;
}

std::string_view Text(const rapidjson::Value& value) {
  return {value.GetString(), value.GetStringLength()};
}

template <typename Int>
bool ReadInteger(const rapidjson::Value& value, Int& out) {
  if (value.IsString()) {
    const std::string_view text = Text(value);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
  }
  if constexpr (std::is_signed_v<Int>) {
    if (!value.IsInt64()) {
      return false;
    }
    const std::int64_t v = value.GetInt64();
    if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max()) {
      return false;
    }
    out = static_cast<Int>(v);
  } else {
    if (!value.IsUint64()) {
      return false;
    }
    const std::uint64_t v = value.GetUint64();
    if (v > std::numeric_limits<Int>::max()) {
      return false;
    }
    out = static_cast<Int>(v);
  }
  return true;
}

bool ReadDouble(const rapidjson::Value& value, double& out) {
  if (value.IsNumber()) {
    out = value.GetDouble();
    return true;
  }
  if (!value.IsString()) {
    return false;
  }
  const std::string_view text = Text(value);
  if (text == "NaN") {
    out = std::numeric_limits<double>::quiet_NaN();
  } else if (text == "Infinity") {
    out = std::numeric_limits<double>::infinity();
  } else if (text == "-Infinity") {
    out = -std::numeric_limits<double>::infinity();
  } else {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
  }
  return true;
}

class JsonReader {
 public:
  explicit JsonReader(RequestBounds& bounds) : bounds_(bounds) {}

  bool Fill(const rapidjson::Value& json, pb::Message& message, int nesting) {
    if (!json.IsObject()) {
      return bounds_.Fail("expected an object for " + message.GetDescriptor()->name());
    }
    const pb::Descriptor& type = *message.GetDescriptor();
    const pb::Reflection& reflection = *message.GetReflection();
    for (const auto& member : json.GetObject()) {
      const std::string name(Text(member.name));
      const pb::FieldDescriptor* field = type.FindFieldByCamelcaseName(name);
      if (field == nullptr) {
        field = type.FindFieldByName(name);
      }
      if (field == nullptr || member.value.IsNull()) {
        continue;  // unknown fields are ignored, as OTLP asks
      }
      if (!field->is_repeated()) {
        if (!FillField(member.value, message, reflection, *field, nesting, false)) {
          return false;
        }
        continue;
      }
      if (!member.value.IsArray()) {
        return bounds_.Fail("expected an array for " + field->name());
      }
      std::size_t count = 0;
      for (const auto& element : member.value.GetArray()) {
        if (field->type() == pb::FieldDescriptor::TYPE_MESSAGE &&
            !bounds_.Repeated(*field, ++count)) {
          return false;
        }
        if (!FillField(element, message, reflection, *field, nesting, true)) {
          return false;
        }
      }
    }
    return true;
  }

 private:
  bool FillField(const rapidjson::Value& value, pb::Message& message,
                 const pb::Reflection& reflection, const pb::FieldDescriptor& field, int nesting,
                 bool add) {
    using F = pb::FieldDescriptor;
    const std::string& name = field.name();
    switch (field.cpp_type()) {
      case F::CPPTYPE_MESSAGE: {
        const int inner = NestingOf(*field.message_type(), nesting);
        if (!bounds_.Element() || !bounds_.Nesting(inner)) {
          return false;
        }
        pb::Message* child = add ? reflection.AddMessage(&message, &field)
                                 : reflection.MutableMessage(&message, &field);
        return Fill(value, *child, inner);
      }
      case F::CPPTYPE_STRING: {
        if (!value.IsString()) {
          return bounds_.Fail("expected a string for " + name);
        }
        std::string bytes;
        if (field.type() == F::TYPE_BYTES) {
          if (IsHexId(field)) {
            if (!HexToBytes(Text(value), bytes)) {
              return bounds_.Fail("the " + name + " is not hexadecimal");
            }
          } else {
            std::string error;
            const auto decoded = Sorn::Base64Decode(Text(value), error);
            if (!error.empty()) {
              return bounds_.Fail("the " + name + " is not base64");
            }
            bytes.assign(decoded.begin(), decoded.end());
          }
        } else {
          bytes.assign(Text(value));
        }
        if (!bounds_.String(field, bytes.size())) {
          return false;
        }
        add ? reflection.AddString(&message, &field, std::move(bytes))
            : reflection.SetString(&message, &field, std::move(bytes));
        return true;
      }
      case F::CPPTYPE_BOOL:
        if (!value.IsBool()) {
          return bounds_.Fail("expected true or false for " + name);
        }
        add ? reflection.AddBool(&message, &field, value.GetBool())
            : reflection.SetBool(&message, &field, value.GetBool());
        return true;
      case F::CPPTYPE_DOUBLE:
      case F::CPPTYPE_FLOAT: {
        double v = 0;
        if (!ReadDouble(value, v)) {
          return bounds_.Fail("expected a number for " + name);
        }
        if (field.cpp_type() == F::CPPTYPE_FLOAT) {
          add ? reflection.AddFloat(&message, &field, static_cast<float>(v))
              : reflection.SetFloat(&message, &field, static_cast<float>(v));
        } else {
          add ? reflection.AddDouble(&message, &field, v)
              : reflection.SetDouble(&message, &field, v);
        }
        return true;
      }
      case F::CPPTYPE_ENUM: {
        int number = 0;
        if (value.IsString()) {
          const auto* known = field.enum_type()->FindValueByName(std::string(Text(value)));
          if (known == nullptr && !ReadInteger(value, number)) {
            return bounds_.Fail("unknown value for " + name);
          }
          if (known != nullptr) {
            number = known->number();
          }
        } else if (!ReadInteger(value, number)) {
          return bounds_.Fail("expected a number for " + name);
        }
        add ? reflection.AddEnumValue(&message, &field, number)
            : reflection.SetEnumValue(&message, &field, number);
        return true;
      }
      case F::CPPTYPE_INT32:
        return Integer<std::int32_t>(value, message, reflection, field, add,
                                     &pb::Reflection::SetInt32, &pb::Reflection::AddInt32);
      case F::CPPTYPE_INT64:
        return Integer<std::int64_t>(value, message, reflection, field, add,
                                     &pb::Reflection::SetInt64, &pb::Reflection::AddInt64);
      case F::CPPTYPE_UINT32:
        return Integer<std::uint32_t>(value, message, reflection, field, add,
                                      &pb::Reflection::SetUInt32, &pb::Reflection::AddUInt32);
      case F::CPPTYPE_UINT64:
        return Integer<std::uint64_t>(value, message, reflection, field, add,
                                      &pb::Reflection::SetUInt64, &pb::Reflection::AddUInt64);
    }
    return bounds_.Fail("unexpected field " + name);
  }

  template <typename Int, typename Set, typename Add>
  bool Integer(const rapidjson::Value& value, pb::Message& message,
               const pb::Reflection& reflection, const pb::FieldDescriptor& field, bool add,
               Set set, Add append) {
    Int v = 0;
    if (!ReadInteger(value, v)) {
      return bounds_.Fail("expected an integer for " + field.name());
    }
    add ? (reflection.*append)(&message, &field, v) : (reflection.*set)(&message, &field, v);
    return true;
  }

  RequestBounds& bounds_;
};

bool ReadJson(std::string_view body, ExportTraceServiceRequest& request, RequestBounds& bounds) {
  Sorn::Json::Document document;
  // Iterative: a body nested thousands deep costs no stack.
  document.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(
      body.data(), body.size());
  if (document.HasParseError()) {
    return bounds.Fail(std::string("not valid JSON: ") +
                       rapidjson::GetParseError_En(document.GetParseError()) + " at offset " +
                       std::to_string(document.GetErrorOffset()));
  }
  JsonReader reader(bounds);
  return reader.Fill(document, request, 0);
}

// ---------------------------------------------------------------------------
// The mapping into the Jaeger model.

std::int64_t BigEndian64(const char* bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    value = value << 8 | static_cast<unsigned char>(bytes[i]);
  }
  return static_cast<std::int64_t>(value);
}

bool IsZero(const std::string& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

void WriteJsonValue(const AnyValue& value, Sorn::Json::Writer<Sorn::Json::StringBuffer>& out) {
  switch (value.value_case()) {
    case AnyValue::kStringValue:
      out.String(value.string_value().data(),
                 static_cast<rapidjson::SizeType>(value.string_value().size()));
      break;
    case AnyValue::kBoolValue:
      out.Bool(value.bool_value());
      break;
    case AnyValue::kIntValue:
      out.Int64(value.int_value());
      break;
    case AnyValue::kDoubleValue:
      if (std::isfinite(value.double_value())) {
        out.Double(value.double_value());
      } else {
        out.Null();
      }
      break;
    case AnyValue::kBytesValue: {
      const std::string text = Sorn::Base64Encode(value.bytes_value());
      out.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
      break;
    }
    case AnyValue::kArrayValue:
      out.StartArray();
      for (const auto& element : value.array_value().values()) {
        WriteJsonValue(element, out);
      }
      out.EndArray();
      break;
    case AnyValue::kKvlistValue:
      out.StartObject();
      for (const auto& pair : value.kvlist_value().values()) {
        out.Key(pair.key().data(), static_cast<rapidjson::SizeType>(pair.key().size()));
        WriteJsonValue(pair.value(), out);
      }
      out.EndObject();
      break;
    case AnyValue::VALUE_NOT_SET:
      out.Null();
      break;
  }
}

jt::Tag StringTag(std::string key, std::string value) {
  jt::Tag tag;
  tag.key = std::move(key);
  tag.vType = jt::TagType::STRING;
  tag.__set_vStr(std::move(value));
  return tag;
}

jt::Tag MakeTag(const KeyValue& pair) {
  jt::Tag tag;
  tag.key = pair.key();
  const AnyValue& value = pair.value();
  switch (value.value_case()) {
    case AnyValue::kBoolValue:
      tag.vType = jt::TagType::BOOL;
      tag.__set_vBool(value.bool_value());
      break;
    case AnyValue::kIntValue:
      tag.vType = jt::TagType::LONG;
      tag.__set_vLong(value.int_value());
      break;
    case AnyValue::kDoubleValue:
      tag.vType = jt::TagType::DOUBLE;
      tag.__set_vDouble(value.double_value());
      break;
    case AnyValue::kBytesValue:
      tag.vType = jt::TagType::BINARY;
      tag.__set_vBinary(value.bytes_value());
      break;
    case AnyValue::kStringValue:
      tag.vType = jt::TagType::STRING;
      tag.__set_vStr(value.string_value());
      break;
    case AnyValue::kArrayValue:
    case AnyValue::kKvlistValue: {
      // Lists and maps go as their JSON text, as the translation writes them.
      Sorn::Json::StringBuffer text;
      Sorn::Json::Writer<Sorn::Json::StringBuffer> writer(text);
      WriteJsonValue(value, writer);
      tag.vType = jt::TagType::STRING;
      tag.__set_vStr(std::string(text.GetString(), text.GetSize()));
      break;
    }
    case AnyValue::VALUE_NOT_SET:
      tag.vType = jt::TagType::STRING;
      tag.__set_vStr("");
      break;
  }
  return tag;
}

void AppendTags(const pb::RepeatedPtrField<KeyValue>& attributes, std::vector<jt::Tag>& tags) {
  for (const auto& pair : attributes) {
    tags.push_back(MakeTag(pair));
  }
}

const char* KindName(int kind) {
  using pylo::otlp::v1::Span;
  switch (kind) {
    case Span::SPAN_KIND_INTERNAL:
      return "internal";
    case Span::SPAN_KIND_SERVER:
      return "server";
    case Span::SPAN_KIND_CLIENT:
      return "client";
    case Span::SPAN_KIND_PRODUCER:
      return "producer";
    case Span::SPAN_KIND_CONSUMER:
      return "consumer";
    default:
      return nullptr;
  }
}

std::int64_t Micros(std::uint64_t nanos) { return static_cast<std::int64_t>(nanos / 1000); }

// Why a span is refused on its own, or null.
const char* CheckIds(const pylo::otlp::v1::Span& span) {
  if (span.trace_id().size() != 16 || IsZero(span.trace_id())) {
    return "a trace id that is not 16 bytes, or all zero";
  }
  if (span.span_id().size() != 8 || IsZero(span.span_id())) {
    return "a span id that is not 8 bytes, or all zero";
  }
  if (!span.parent_span_id().empty() && span.parent_span_id().size() != 8) {
    return "a parent span id that is not 8 bytes";
  }
  return nullptr;
}

jt::Span MakeSpan(const pylo::otlp::v1::Span& in,
                  const pylo::otlp::v1::InstrumentationScope& scope) {
  using pylo::otlp::v1::Status;
  jt::Span span;
  span.traceIdHigh = BigEndian64(in.trace_id().data());
  span.traceIdLow = BigEndian64(in.trace_id().data() + 8);
  span.spanId = BigEndian64(in.span_id().data());
  span.parentSpanId = in.parent_span_id().empty() ? 0 : BigEndian64(in.parent_span_id().data());
  span.operationName = in.name();
  span.flags = 1;  // exported spans are sampled
  span.startTime = Micros(in.start_time_unix_nano());
  span.duration = in.end_time_unix_nano() > in.start_time_unix_nano()
                      ? Micros(in.end_time_unix_nano() - in.start_time_unix_nano())
                      : 0;
  std::vector<jt::Tag> tags;
  tags.reserve(static_cast<std::size_t>(in.attributes_size()) + 6);
  const int code = in.status().code();
  if (code == Status::STATUS_CODE_ERROR) {
    // Ahead of the attributes: the first tag "error" decides, whatever they say.
    jt::Tag error;
    error.key = kErrorTag;
    error.vType = jt::TagType::BOOL;
    error.__set_vBool(true);
    tags.push_back(std::move(error));
  }
  AppendTags(in.attributes(), tags);
  if (const char* kind = KindName(in.kind())) {
    tags.push_back(StringTag("span.kind", kind));
  }
  if (code == Status::STATUS_CODE_OK || code == Status::STATUS_CODE_ERROR) {
    tags.push_back(StringTag("otel.status_code", code == Status::STATUS_CODE_OK ? "OK" : "ERROR"));
  }
  if (!in.status().message().empty()) {
    tags.push_back(StringTag("otel.status_description", in.status().message()));
  }
  if (!scope.name().empty()) {
    tags.push_back(StringTag("otel.scope.name", scope.name()));
  }
  if (!scope.version().empty()) {
    tags.push_back(StringTag("otel.scope.version", scope.version()));
  }
  if (!in.trace_state().empty()) {
    tags.push_back(StringTag("w3c.tracestate", in.trace_state()));
  }
  span.__set_tags(std::move(tags));

  std::vector<jt::SpanRef> references;
  if (span.parentSpanId != 0) {
    jt::SpanRef parent;
    parent.refType = jt::SpanRefType::CHILD_OF;
    parent.traceIdHigh = span.traceIdHigh;
    parent.traceIdLow = span.traceIdLow;
    parent.spanId = span.parentSpanId;
    references.push_back(parent);
  }
  for (const auto& link : in.links()) {
    // A link without valid ids names nothing: left out, the span stays.
    if (link.trace_id().size() != 16 || link.span_id().size() != 8) {
      continue;
    }
    jt::SpanRef reference;
    reference.refType = jt::SpanRefType::FOLLOWS_FROM;
    reference.traceIdHigh = BigEndian64(link.trace_id().data());
    reference.traceIdLow = BigEndian64(link.trace_id().data() + 8);
    reference.spanId = BigEndian64(link.span_id().data());
    references.push_back(reference);
  }
  if (!references.empty()) {
    span.__set_references(std::move(references));
  }

  if (in.events_size() > 0) {
    std::vector<jt::Log> logs;
    logs.reserve(static_cast<std::size_t>(in.events_size()));
    for (const auto& event : in.events()) {
      jt::Log log;
      log.timestamp = Micros(event.time_unix_nano());
      log.fields.reserve(static_cast<std::size_t>(event.attributes_size()) + 1);
      log.fields.push_back(StringTag("event", event.name()));
      AppendTags(event.attributes(), log.fields);
      logs.push_back(std::move(log));
    }
    span.__set_logs(std::move(logs));
  }
  return span;
}

void ToBatches(const ExportTraceServiceRequest& request, DecodeResult& result) {
  const char* firstReject = nullptr;
  for (const auto& resourceSpans : request.resource_spans()) {
    jt::Batch batch;
    batch.process.serviceName = kUnknownService;
    std::vector<jt::Tag> processTags;
    for (const auto& pair : resourceSpans.resource().attributes()) {
      if (pair.key() == "service.name" && pair.value().value_case() == AnyValue::kStringValue &&
          !pair.value().string_value().empty()) {
        batch.process.serviceName = pair.value().string_value();
        continue;
      }
      processTags.push_back(MakeTag(pair));
    }
    if (!processTags.empty()) {
      batch.process.__set_tags(std::move(processTags));
    }
    for (const auto& scopeSpans : resourceSpans.scope_spans()) {
      for (const auto& span : scopeSpans.spans()) {
        if (const char* why = CheckIds(span)) {
          ++result.rejected;
          if (firstReject == nullptr) {
            firstReject = why;
          }
          continue;
        }
        batch.spans.push_back(MakeSpan(span, scopeSpans.scope()));
      }
    }
    if (!batch.spans.empty()) {
      result.spans += batch.spans.size();
      result.batches.push_back(std::move(batch));
    }
  }
  if (result.rejected > 0) {
    result.rejectMessage = std::to_string(result.rejected) + " span(s) refused: " + firstReject;
  }
}

}  // namespace

DecodeResult Decode(Encoding encoding, std::string_view body, const Limits& limits) {
  RouteProtobufOutputToLog();
  DecodeResult result;
  RequestBounds bounds(limits);
  ExportTraceServiceRequest request;
  const bool read = encoding == Encoding::kProtobuf ? ReadProtobuf(body, request, bounds)
                                                    : ReadJson(body, request, bounds);
  if (!read) {
    result.error = bounds.Error().empty() ? "the request cannot be read" : bounds.Error();
    return result;
  }
  result.ok = true;
  ToBatches(request, result);
  return result;
}

std::string EncodeResponse(Encoding encoding, std::uint64_t rejected, const std::string& message) {
  if (encoding == Encoding::kProtobuf) {
    pylo::otlp::v1::ExportTraceServiceResponse response;
    if (rejected > 0) {
      auto* partial = response.mutable_partial_success();
      partial->set_rejected_spans(static_cast<std::int64_t>(rejected));
      partial->set_error_message(message);
    }
    return response.SerializeAsString();
  }
  Sorn::Json::StringBuffer text;
  Sorn::Json::Writer<Sorn::Json::StringBuffer> out(text);
  out.StartObject();
  if (rejected > 0) {
    out.Key("partialSuccess");
    out.StartObject();
    out.Key("rejectedSpans");
    out.Uint64(rejected);
    out.Key("errorMessage");
    out.String(message.data(), static_cast<rapidjson::SizeType>(message.size()));
    out.EndObject();
  }
  out.EndObject();
  return {text.GetString(), text.GetSize()};
}

std::string EncodeStatus(Encoding encoding, int code, const std::string& message) {
  if (encoding == Encoding::kProtobuf) {
    pylo::otlp::v1::RpcStatus status;
    status.set_code(code);
    status.set_message(message);
    return status.SerializeAsString();
  }
  Sorn::Json::StringBuffer text;
  Sorn::Json::Writer<Sorn::Json::StringBuffer> out(text);
  out.StartObject();
  out.Key("code");
  out.Int(code);
  out.Key("message");
  out.String(message.data(), static_cast<rapidjson::SizeType>(message.size()));
  out.EndObject();
  return {text.GetString(), text.GetSize()};
}

void RouteProtobufOutputToLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    pb::SetLogHandler([](pb::LogLevel level, const char*, int, const std::string& message) {
      static Logger logger("Protobuf");
      static Sorn::Log::LineLimiter limiter(10, std::chrono::minutes(1));
      std::uint64_t suppressed = 0;
      if (!limiter.Admit(suppressed)) {
        return;
      }
      if (suppressed > 0) {
        PYLO_LOG(logger, kWarning) << suppressed << " more protobuf message(s) were not logged.";
      }
      if (level >= pb::LOGLEVEL_ERROR) {
        PYLO_LOG(logger, kWarning) << message;
      } else {
        PYLO_LOG(logger, kInfo) << message;
      }
    });
  });
}

}  // namespace Otlp
