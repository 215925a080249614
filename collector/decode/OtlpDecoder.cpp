#include "collector/decode/OtlpDecoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/wire_format_lite.h>
#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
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

int HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  const char lower = static_cast<char>(c | 0x20);
  return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

bool HexToBytes(std::string_view text, std::string& out) {
  if (text.size() % 2 != 0) {
    return false;
  }
  out.resize(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) {
      return false;
    }
    out[i / 2] = static_cast<char>(high << 4 | low);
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

// ---------------------------------------------------------------------------
// The wire format, read and written by hand.

// Strict UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF), as
// the library checks proto3 strings.
bool IsUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p != end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const unsigned c = *p;
    std::size_t extra = 0;
    unsigned low = 0x80;
    unsigned high = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
      if (c == 0xe0) low = 0xa0;
      if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
      if (c == 0xf0) low = 0x90;
      if (c == 0xf4) high = 0x8f;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) <= extra) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i <= extra; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
    }
    p += extra + 1;
  }
  return true;
}

// One message's bytes, read field by field.
class Wire {
 public:
  explicit Wire(std::string_view bytes)
      : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  bool Done() const { return p_ == end_; }

  // The next field's number and wire type; false on a tag the library would
  // not take as it is (longer than 5 bytes, field 0, a group).
  bool Next(std::uint32_t& number, int& type) {
    std::uint64_t tag = 0;
    const std::uint8_t* start = p_;
    if (!Varint(tag) || p_ - start > 5 || tag > 0xffffffffu) return false;
    number = static_cast<std::uint32_t>(tag >> 3);
    type = static_cast<int>(tag & 7);
    return number != 0 &&
           (type == kVarint || type == kFixed64 || type == kBytes || type == kFixed32);
  }

  bool Varint(std::uint64_t& value) {
    if (p_ != end_ && *p_ < 0x80) {
      value = *p_++;
      return true;
    }
    value = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (p_ == end_) return false;
      const std::uint8_t byte = *p_++;
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if (byte < 0x80) return true;
    }
    return false;
  }

  bool Fixed64(std::uint64_t& value) {
    if (end_ - p_ < 8) return false;
    std::memcpy(&value, p_, 8);  // little-endian, as the hosts we run on
    p_ += 8;
    return true;
  }

  bool Fixed32(std::uint32_t& value) {
    if (end_ - p_ < 4) return false;
    std::memcpy(&value, p_, 4);
    p_ += 4;
    return true;
  }

  // A length-delimited field's bytes.
  bool Bytes(std::string_view& bytes) {
    std::uint64_t length = 0;
    const std::uint8_t* start = p_;
    if (!Varint(length) || p_ - start > 5 || length > static_cast<std::uint64_t>(end_ - p_)) {
      return false;
    }
    bytes = {reinterpret_cast<const char*>(p_), static_cast<std::size_t>(length)};
    p_ += length;
    return true;
  }

  bool Skip(int type) {
    std::uint64_t ignored = 0;
    std::uint32_t ignored32 = 0;
    std::string_view bytes;
    switch (type) {
      case kVarint:
        return Varint(ignored);
      case kFixed64:
        return Fixed64(ignored);
      case kBytes:
        return Bytes(bytes);
      case kFixed32:
        return Fixed32(ignored32);
      default:
        return false;
    }
  }

  static constexpr int kVarint = 0;
  static constexpr int kFixed64 = 1;
  static constexpr int kBytes = 2;
  static constexpr int kFixed32 = 5;

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// Reads a JSON request into its protobuf wire form, field by field in the
// order of the JSON members, so that the wire form read by the library (or
// the short way) gives what setting the same fields one after another
// would: a field given twice is given twice, repeated ones append, messages
// merge, a oneof keeps its last member.
class JsonReader {
 public:
  JsonReader(RequestBounds& bounds, std::string& out) : bounds_(bounds), out_(out) {}

  bool Fill(const rapidjson::Value& json, const pb::Descriptor& type, int nesting) {
    if (!json.IsObject()) {
      return bounds_.Fail("expected an object for " + type.name());
    }
    for (const auto& member : json.GetObject()) {
      const pb::FieldDescriptor* field = Find(type, Text(member.name));
      if (field == nullptr || member.value.IsNull()) {
        continue;  // unknown fields are ignored, as OTLP asks
      }
      if (!field->is_repeated()) {
        if (!FillField(member.value, *field, nesting)) {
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
        if (!FillField(element, *field, nesting)) {
          return false;
        }
      }
    }
    return true;
  }

  // The field a member names, in lowerCamelCase or as declared; without
  // making a string of the name per member.
  static const pb::FieldDescriptor* Find(const pb::Descriptor& type, std::string_view name) {
    for (int i = 0; i < type.field_count(); ++i) {
      const pb::FieldDescriptor* field = type.field(i);
      if (field->camelcase_name() == name) return field;
    }
    for (int i = 0; i < type.field_count(); ++i) {
      const pb::FieldDescriptor* field = type.field(i);
      if (field->name() == name) return field;
    }
    return nullptr;
  }

  void Varint(std::uint64_t value) {
    while (value >= 0x80) {
      out_.push_back(static_cast<char>(value | 0x80));
      value >>= 7;
    }
    out_.push_back(static_cast<char>(value));
  }

  void Tag(const pb::FieldDescriptor& field, int type) {
    Varint(static_cast<std::uint64_t>(field.number()) << 3 | static_cast<unsigned>(type));
  }

  void Fixed(std::uint64_t value, std::size_t size) {
    char bytes[8];
    std::memcpy(bytes, &value, 8);  // little-endian, as the hosts we run on
    out_.append(bytes, size);
  }

  // A message field begins: the length goes before the message, room for it
  // in five bytes (a varint may be longer than it needs to be), filled in by
  // Close once the message is written. Returns where the room is.
  std::size_t Open(const pb::FieldDescriptor& field) {
    Tag(field, Wire::kBytes);
    const std::size_t at = out_.size();
    out_.append(5, '\0');
    return at;
  }

  void Close(std::size_t at) {
    std::uint64_t length = out_.size() - at - 5;
    for (std::size_t i = 0; i < 5; ++i, length >>= 7) {
      out_[at + i] = static_cast<char>((length & 0x7f) | (i < 4 ? 0x80 : 0));
    }
  }

  void Bytes(const pb::FieldDescriptor& field, std::string_view bytes) {
    Tag(field, Wire::kBytes);
    Varint(bytes.size());
    out_.append(bytes);
  }

  bool FillField(const rapidjson::Value& value, const pb::FieldDescriptor& field, int nesting) {
    using F = pb::FieldDescriptor;
    const std::string& name = field.name();
    switch (field.cpp_type()) {
      case F::CPPTYPE_MESSAGE: {
        const int inner = NestingOf(*field.message_type(), nesting);
        if (!bounds_.Element() || !bounds_.Nesting(inner)) {
          return false;
        }
        const std::size_t at = Open(field);
        if (!Fill(value, *field.message_type(), inner)) {
          return false;
        }
        Close(at);
        return true;
      }
      case F::CPPTYPE_STRING: {
        if (!value.IsString()) {
          return bounds_.Fail("expected a string for " + name);
        }
        std::string_view bytes = Text(value);
        if (field.type() == F::TYPE_BYTES) {
          if (IsHexId(field)) {
            if (!HexToBytes(Text(value), scratch_)) {
              return bounds_.Fail("the " + name + " is not hexadecimal");
            }
          } else {
            std::string error;
            const auto decoded = Sorn::Base64Decode(Text(value), error);
            if (!error.empty()) {
              return bounds_.Fail("the " + name + " is not base64");
            }
            scratch_.assign(decoded.begin(), decoded.end());
          }
          bytes = scratch_;
        }
        if (!bounds_.String(field, bytes.size())) {
          return false;
        }
        Bytes(field, bytes);
        return true;
      }
      case F::CPPTYPE_BOOL:
        if (!value.IsBool()) {
          return bounds_.Fail("expected true or false for " + name);
        }
        Tag(field, Wire::kVarint);
        Varint(value.GetBool() ? 1 : 0);
        return true;
      case F::CPPTYPE_DOUBLE:
      case F::CPPTYPE_FLOAT: {
        double v = 0;
        if (!ReadDouble(value, v)) {
          return bounds_.Fail("expected a number for " + name);
        }
        if (field.cpp_type() == F::CPPTYPE_FLOAT) {
          Tag(field, Wire::kFixed32);
          Fixed(std::bit_cast<std::uint32_t>(static_cast<float>(v)), 4);
        } else {
          Tag(field, Wire::kFixed64);
          Fixed(std::bit_cast<std::uint64_t>(v), 8);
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
        Tag(field, Wire::kVarint);
        Varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(number)));
        return true;
      }
      case F::CPPTYPE_INT32:
        return Integer<std::int32_t>(value, field);
      case F::CPPTYPE_INT64:
        return Integer<std::int64_t>(value, field);
      case F::CPPTYPE_UINT32:
        return Integer<std::uint32_t>(value, field);
      case F::CPPTYPE_UINT64:
        return Integer<std::uint64_t>(value, field);
    }
    return bounds_.Fail("unexpected field " + name);
  }

  template <typename Int>
  bool Integer(const rapidjson::Value& value, const pb::FieldDescriptor& field) {
    using F = pb::FieldDescriptor;
    Int v = 0;
    if (!ReadInteger(value, v)) {
      return bounds_.Fail("expected an integer for " + field.name());
    }
    // Negative 32-bit values go sign-extended, as the library writes them.
    const auto bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    switch (field.type()) {
      case F::TYPE_FIXED64:
      case F::TYPE_SFIXED64:
        Tag(field, Wire::kFixed64);
        Fixed(static_cast<std::uint64_t>(v), 8);
        break;
      case F::TYPE_FIXED32:
      case F::TYPE_SFIXED32:
        Tag(field, Wire::kFixed32);
        Fixed(static_cast<std::uint32_t>(v), 4);
        break;
      case F::TYPE_SINT32:
      case F::TYPE_SINT64:
        return bounds_.Fail("unexpected field " + field.name());  // none in the schema
      default:
        Tag(field, Wire::kVarint);
        Varint(std::is_signed_v<Int> ? bits : static_cast<std::uint64_t>(v));
    }
    return true;
  }

  RequestBounds& bounds_;
  std::string& out_;
  std::string scratch_;
};

// The same reading as the events of a streaming parse, without the values'
// tree: each event is taken where the walk above would take the value it
// ends, so that the wire form, and the first error, are the same. A JSON
// error anywhere in the body goes before any other, as when the whole body
// is parsed first: after the first other error the events are only parsed.
class JsonStream {
 public:
  // mostDepth: the parse stops (an error) at a list or map nested deeper.
  JsonStream(const Limits& limits, std::string& out, std::size_t mostDepth)
      : bounds_(limits), reader_(bounds_, out), mostDepth_(mostDepth) {}

  const std::string& Error() const { return bounds_.Error(); }

  // The events (rapidjson's SAX handler).
  bool Null() { return Scalar(rapidjson::Value(), true); }
  bool Bool(bool b) { return Scalar(rapidjson::Value(b), false); }
  bool Int(int i) { return Scalar(rapidjson::Value(i), false); }
  bool Uint(unsigned u) { return Scalar(rapidjson::Value(u), false); }
  bool Int64(std::int64_t i) { return Scalar(rapidjson::Value(i), false); }
  bool Uint64(std::uint64_t u) { return Scalar(rapidjson::Value(u), false); }
  bool Double(double d) { return Scalar(rapidjson::Value(d), false); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return true; }  // not asked for
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return Scalar(rapidjson::Value(rapidjson::StringRef(text, length)), false);
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (Taking()) frames_.back().field = reader_.Find(*frames_.back().type, {text, length});
    return true;
  }
  bool StartObject() { return ++depth_ <= mostDepth_ && Start(true); }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    if (End()) {
      if (frames_.back().at != kRoot) reader_.Close(frames_.back().at);
      frames_.pop_back();
    }
    return true;
  }
  bool StartArray() { return ++depth_ <= mostDepth_ && Start(false); }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    if (End()) frames_.pop_back();
    return true;
  }

 private:
  static constexpr std::size_t kRoot = std::numeric_limits<std::size_t>::max();

  // A message being written (type set) or the elements of a repeated field
  // (type null).
  struct Frame {
    const pb::Descriptor* type = nullptr;
    int nesting = 0;
    std::size_t at = kRoot;                      // where its length goes
    const pb::FieldDescriptor* field = nullptr;  // a message's member now; an array's field
    std::size_t count = 0;                       // an array's elements so far
  };

  // Whether events are read, not skipped (an unknown member's value, a value
  // after an error).
  bool Taking() const { return skip_ == 0 && bounds_.Error().empty(); }

  bool End() {
    if (skip_ > 0) {
      --skip_;
      return false;
    }
    return bounds_.Error().empty();
  }

  // The field a value is for, and whether it is an array's element; null
  // when the value is not read.
  const pb::FieldDescriptor* Target(bool& element) {
    Frame& frame = frames_.back();
    element = frame.type == nullptr;
    const pb::FieldDescriptor* field = frame.field;
    if (!element) frame.field = nullptr;  // one value per member
    return field;
  }

  bool Scalar(const rapidjson::Value& value, bool null) {
    if (!Taking()) return true;
    if (frames_.empty()) {
      bounds_.Fail("expected an object for " + ExportTraceServiceRequest::descriptor()->name());
      return true;
    }
    bool element = false;
    const pb::FieldDescriptor* field = Target(element);
    // Unknown members and null ones are passed over; a null element is not.
    if (field == nullptr || (null && !element)) return true;
    if (!element && field->is_repeated()) {
      bounds_.Fail("expected an array for " + field->name());
      return true;
    }
    if (element && !Counted(*field)) return true;
    reader_.FillField(value, *field, Nesting());
    return true;
  }

  bool Start(bool object) {
    if (!Taking()) {
      ++skip_;
      return true;
    }
    if (frames_.empty()) {
      if (object) {
        frames_.push_back(Frame{ExportTraceServiceRequest::descriptor()});
      } else {
        bounds_.Fail("expected an object for " + ExportTraceServiceRequest::descriptor()->name());
        ++skip_;
      }
      return true;
    }
    bool element = false;
    const pb::FieldDescriptor* field = Target(element);
    if (field == nullptr) {
      ++skip_;
      return true;
    }
    if (!element && field->is_repeated()) {
      if (object) {
        bounds_.Fail("expected an array for " + field->name());
        ++skip_;
      } else {
        frames_.push_back(Frame{nullptr, Nesting(), kRoot, field, 0});
      }
      return true;
    }
    if (element && !Counted(*field)) {
      ++skip_;
      return true;
    }
    const int nesting = Nesting();
    if (!object || field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      // What the walk says of a list or a map where this field's value goes.
      reader_.FillField(rapidjson::Value(object ? rapidjson::kObjectType : rapidjson::kArrayType),
                        *field, nesting);
      ++skip_;
      return true;
    }
    const int inner = NestingOf(*field->message_type(), nesting);
    if (!bounds_.Element() || !bounds_.Nesting(inner)) {
      ++skip_;
      return true;
    }
    frames_.push_back(Frame{field->message_type(), inner, reader_.Open(*field)});
    return true;
  }

  // An array's next element of a message type, within its bound.
  bool Counted(const pb::FieldDescriptor& field) {
    Frame& frame = frames_.back();
    return field.type() != pb::FieldDescriptor::TYPE_MESSAGE ||
           bounds_.Repeated(field, ++frame.count);
  }

  // The nesting of the message a value is read in.
  int Nesting() const { return frames_.back().nesting; }

  RequestBounds bounds_;
  JsonReader reader_;
  std::vector<Frame> frames_;
  std::size_t skip_ = 0;  // levels of a value not read
  const std::size_t mostDepth_;
  std::size_t depth_ = 0;
};

// A JSON body into its wire form, the whole body parsed first; false with
// the reason in bounds.
bool ReadJson(std::string_view body, std::string& wire, RequestBounds& bounds) {
  wire.clear();
  Sorn::Json::Document document;
  // Iterative: a body nested thousands deep costs no stack.
  document.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(
      body.data(), body.size());
  if (document.HasParseError()) {
    return bounds.Fail(std::string("not valid JSON: ") +
                       rapidjson::GetParseError_En(document.GetParseError()) + " at offset " +
                       std::to_string(document.GetErrorOffset()));
  }
  JsonReader reader(bounds, wire);
  return reader.Fill(document, *ExportTraceServiceRequest::descriptor(), 0);
}

bool IsAscii(std::string_view text) {
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  std::uint64_t seen = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, 8);
    seen |= word;
  }
  for (; i < text.size(); ++i) {
    seen |= static_cast<unsigned char>(text[i]);
  }
  return (seen & kHighs) == 0;
}

// Parses a JSON body into a stream; true when it was read to its end.
template <unsigned kFlags>
bool ParseInto(std::string_view body, JsonStream& stream, Sorn::Json::Reader& reader) {
  rapidjson::MemoryStream bytes(body.data(), body.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> input(bytes);
  reader.Parse<kFlags>(input, stream);
  return !reader.HasParseError();
}

// The same as it is parsed, with the same result and error.
bool StreamJson(std::string_view body, std::string& wire, const Limits& limits,
                std::string& error) {
  // Most bodies are ASCII and nest a few levels: the recursive parser
  // without the encoding check (which refuses nothing but bytes past 0x7f)
  // reads them faster. A body it does not read to the end, for an error or
  // for nesting deeper than it may recurse, is read again as the whole-body
  // parse reads it, for the same events and the same error.
  constexpr std::size_t kMostRecursion = 64;
  if (IsAscii(body)) {
    wire.clear();
    JsonStream stream(limits, wire, kMostRecursion);
    Sorn::Json::Reader reader;
    if (ParseInto<rapidjson::kParseNoFlags>(body, stream, reader)) {
      error = stream.Error();
      return error.empty();
    }
  }
  wire.clear();
  JsonStream stream(limits, wire, std::numeric_limits<std::size_t>::max());
  Sorn::Json::Reader reader;
  // Iterative: a body nested thousands deep costs no stack.
  if (!ParseInto<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(
          body, stream, reader)) {
    error = std::string("not valid JSON: ") +
            rapidjson::GetParseError_En(reader.GetParseErrorCode()) + " at offset " +
            std::to_string(reader.GetErrorOffset());
    return false;
  }
  error = stream.Error();
  return error.empty();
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

bool IsZero(std::string_view bytes) {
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
  return RefusedSpanIds(span.trace_id(), span.span_id(), span.parent_span_id());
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

// ---------------------------------------------------------------------------
// protobuf, the short way: a reader over the wire format straight into the
// batches, in the memory they already hold, for requests as exporters write
// them. It accepts a request only when the library's parse and the mapping
// above would give the same batches (every field of its wire type, no
// message or oneof member given twice where the library would merge them,
// every string UTF-8, every bound kept); it refuses everything else,
// which then takes the long way for its result and its exact error.

// A value as it lies in the body: its one member (0: none) and that
// member's bytes or number.
struct ValueView {
  int member = 0;
  std::string_view bytes;    // string, bytes, array or key-value list
  std::uint64_t number = 0;  // bool, int, double's bits
};

struct PairView {
  std::string_view key;
  ValueView value;
};

jt::Tag& NextElement(std::vector<jt::Tag>& list, std::size_t& used) {
  if (used == list.size()) list.emplace_back();
  return list[used++];
}

// Makes a recycled tag equal to a new one of the given type.
jt::Tag& ResetTag(jt::Tag& tag, std::string_view key, jt::TagType::type type) {
  tag.key.assign(key);
  tag.vType = type;
  tag.vStr.clear();
  tag.vDouble = 0;
  tag.vBool = false;
  tag.vLong = 0;
  tag.vBinary.clear();
  tag.__isset = {};
  return tag;
}

void SetStringTag(jt::Tag& tag, std::string_view key, std::string_view value) {
  ResetTag(tag, key, jt::TagType::STRING).vStr.assign(value);
  tag.__isset.vStr = true;
}

class FastReader {
 public:
  // spare: where refused spans are read; json: the text of list and map values.
  // checkedText: every string is known to be UTF-8 (a JSON body's wire form).
  FastReader(const Limits& limits, DecodeResult& result, jt::Span& spare,
             Sorn::Json::StringBuffer& json, bool checkedText)
      : limits_(limits), result_(result), spare_(spare), json_(json), checkedText_(checkedText) {}

  bool Request(std::string_view body) {
    std::size_t used = 0;
    Wire wire(body);
    while (!wire.Done()) {
      std::uint32_t number = 0;
      int type = 0;
      if (!wire.Next(number, type)) return false;
      if (number != 1) {
        if (!wire.Skip(type)) return false;
        continue;
      }
      std::string_view bytes;
      if (type != Wire::kBytes || !wire.Bytes(bytes) || !Element()) return false;
      if (used == result_.batches.size()) result_.batches.emplace_back();
      jt::Batch& batch = result_.batches[used];
      if (!ResourceSpans(bytes, batch)) return false;
      if (!batch.spans.empty()) {
        result_.spans += batch.spans.size();
        ++used;
      }
    }
    result_.batches.resize(used);
    if (result_.rejected > 0) {
      result_.rejectMessage =
          std::to_string(result_.rejected) + " span(s) refused: " + firstReject_;
    }
    return true;
  }

 private:
  bool Element() { return ++elements_ <= limits_.maxElements; }
  bool String(std::string_view bytes) const { return bytes.size() <= limits_.maxString; }
  bool Text(std::string_view bytes) const {
    return String(bytes) && (checkedText_ || IsUtf8(bytes));
  }

  // A string field (checked) or a bytes field (bounded) of the wire type it must have.
  bool Field(Wire& wire, int type, std::string_view& out, bool text) const {
    return type == Wire::kBytes && wire.Bytes(out) && (text ? Text(out) : String(out));
  }

  bool ResourceSpans(std::string_view bytes, jt::Batch& batch) {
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
        case 1:
          if (resource || type != Wire::kBytes || !wire.Bytes(field) || !Element()) return false;
          resource = true;
          if (!Resource(field, batch.process, tags)) return false;
          break;
        case 2:
          if (type != Wire::kBytes || !wire.Bytes(field) || !Element() ||
              !ScopeSpans(field, batch, spans)) {
            return false;
          }
          break;
        case 3:
          if (!Field(wire, type, field, true)) return false;
          break;
        default:
          if (!wire.Skip(type)) return false;
      }
    }
    batch.process.tags.resize(tags);
    batch.process.__isset.tags = tags > 0;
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
      if (number == 1) {
        PairView pair;
        if (type != Wire::kBytes || !wire.Bytes(field) || ++count > limits_.maxAttributes ||
            !Element() || !Pair(field, 0, pair)) {
          return false;
        }
        if (pair.key == "service.name" && pair.value.member == 1 && !pair.value.bytes.empty()) {
          process.serviceName.assign(pair.value.bytes);
          continue;
        }
        MakeTag(NextElement(process.tags, tags), pair);
      } else if (number == 2 ? type != Wire::kVarint || !wire.Skip(type) : !wire.Skip(type)) {
        return false;
      }
    }
    return true;
  }

  bool ScopeSpans(std::string_view bytes, jt::Batch& batch, std::size_t& spans) {
    // The scope's name and version go into every span's tags: read first,
    // wherever it lies.
    std::string_view scopeName;
    std::string_view scopeVersion;
    bool scope = false;
    {
      Wire wire(bytes);
      while (!wire.Done()) {
        std::uint32_t number = 0;
        int type = 0;
        std::string_view field;
        if (!wire.Next(number, type)) return false;
        if (number != 1) {
          if (!wire.Skip(type)) return false;
          continue;
        }
        if (scope || type != Wire::kBytes || !wire.Bytes(field) || !Element() ||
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
        case 1:
          if (!wire.Skip(type)) return false;
          break;
        case 2: {
          if (type != Wire::kBytes || !wire.Bytes(field) || ++spans_ > limits_.maxSpans ||
              !Element()) {
            return false;
          }
          if (spans == batch.spans.size()) batch.spans.emplace_back();
          const char* why = nullptr;
          if (!Span(field, batch.spans[spans], scopeName, scopeVersion, why)) return false;
          if (why == nullptr) {
            ++spans;
          } else {
            ++result_.rejected;
            if (firstReject_ == nullptr) firstReject_ = why;
          }
          break;
        }
        case 3:
          if (!Field(wire, type, field, true)) return false;
          break;
        default:
          if (!wire.Skip(type)) return false;
      }
    }
    return true;
  }

  bool Scope(std::string_view bytes, std::string_view& name, std::string_view& version) {
    std::size_t count = 0;
    Wire wire(bytes);
    while (!wire.Done()) {
      std::uint32_t number = 0;
      int type = 0;
      std::string_view field;
      PairView pair;
      if (!wire.Next(number, type)) return false;
      bool read = false;
      switch (number) {
        case 1:
          read = Field(wire, type, name, true);
          break;
        case 2:
          read = Field(wire, type, version, true);
          break;
        case 3:
          read = type == Wire::kBytes && wire.Bytes(field) && ++count <= limits_.maxAttributes &&
                 Element() && Pair(field, 0, pair);
          break;
        case 4:
          read = type == Wire::kVarint && wire.Skip(type);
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
    bool value = false;
    Wire wire(bytes);
    while (!wire.Done()) {
      std::uint32_t number = 0;
      int type = 0;
      std::string_view field;
      if (!wire.Next(number, type)) return false;
      if (number == 1) {
        if (!Field(wire, type, pair.key, true)) return false;
      } else if (number == 2) {
        // A second value would be merged into the first by the library.
        if (value || type != Wire::kBytes || !wire.Bytes(field) || !Element() ||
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

  bool Value(std::string_view bytes, int nesting, ValueView& value) {
    Wire wire(bytes);
    while (!wire.Done()) {
      std::uint32_t number = 0;
      int type = 0;
      if (!wire.Next(number, type)) return false;
      if (number < 1 || number > 7) {
        if (!wire.Skip(type)) return false;
        continue;
      }
      // A second member would replace the first, or merge into it.
      if (value.member != 0) return false;
      value.member = static_cast<int>(number);
      bool read = false;
      switch (number) {
        case 1:
          read = Field(wire, type, value.bytes, true);
          break;
        case 7:
          read = Field(wire, type, value.bytes, false);
          break;
        case 2:
        case 3:
          read = type == Wire::kVarint && wire.Varint(value.number);
          break;
        case 4:
          read = type == Wire::kFixed64 && wire.Fixed64(value.number);
          break;
        default:  // 5, 6: a list or a map, one level deeper
          read = type == Wire::kBytes && wire.Bytes(value.bytes) && Element() &&
                 nesting + 1 <= limits_.maxValueNesting &&
                 List(value.bytes, nesting + 1, number == 6);
      }
      if (!read) return false;
    }
    return true;
  }

  // An array's values or a map's pairs, checked.
  bool List(std::string_view bytes, int nesting, bool map) {
    std::size_t count = 0;
    Wire wire(bytes);
    while (!wire.Done()) {
      std::uint32_t number = 0;
      int type = 0;
      std::string_view field;
      if (!wire.Next(number, type)) return false;
      if (number != 1) {
        if (!wire.Skip(type)) return false;
        continue;
      }
      if (type != Wire::kBytes || !wire.Bytes(field) || ++count > limits_.maxAttributes ||
          !Element()) {
        return false;
      }
      PairView pair;
      if (map ? !Pair(field, nesting, pair) : !Value(field, nesting, pair.value)) return false;
    }
    return true;
  }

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
          case 1:
            read = Field(wire, type, traceId, false);
            break;
          case 2:
            read = Field(wire, type, spanId, false);
            break;
          case 3:
            read = Field(wire, type, traceState, true);
            break;
          case 4:
            read = Field(wire, type, parentId, false);
            break;
          case 5:
            read = Field(wire, type, name, true);
            break;
          case 6:
            read = type == Wire::kVarint && wire.Varint(kind);
            break;
          case 7:
            read = type == Wire::kFixed64 && wire.Fixed64(start);
            break;
          case 8:
            read = type == Wire::kFixed64 && wire.Fixed64(end);
            break;
          case 9:
            read =
                type == Wire::kBytes && wire.Bytes(field) && ++attributes <= limits_.maxAttributes;
            break;
          case 11:
            read = type == Wire::kBytes && wire.Bytes(field) && ++events <= limits_.maxEvents;
            break;
          case 13:
            read = type == Wire::kBytes && wire.Bytes(field) && ++links <= limits_.maxLinks;
            break;
          case 10:
          case 12:
          case 14:
            read = type == Wire::kVarint && wire.Skip(type);
            break;
          case 15:
            read = !status && type == Wire::kBytes && wire.Bytes(field) && Element() &&
                   Status(field, statusMessage, code);
            status = true;
            break;
          case 16:
            read = type == Wire::kFixed32 && wire.Fixed32(flags);
            break;
          default:
            read = wire.Skip(type);
        }
        if (!read) return false;
      }
    }
    why = RefusedSpanIds(traceId, spanId, parentId);
    // A refused span is still read whole, into a span of no batch.
    jt::Span& out = why == nullptr ? span : spare_;
    const auto kindValue = static_cast<std::int32_t>(kind);
    const auto codeValue = static_cast<std::int32_t>(code);
    using pylo::otlp::v1::Status;
    if (why == nullptr) {
      out.traceIdHigh = BigEndian64(traceId.data());
      out.traceIdLow = BigEndian64(traceId.data() + 8);
      out.spanId = BigEndian64(spanId.data());
      out.parentSpanId = parentId.empty() ? 0 : BigEndian64(parentId.data());
    }
    out.operationName.assign(name);
    out.flags = 1;
    out.startTime = Micros(start);
    out.duration = end > start ? Micros(end - start) : 0;
    out.__isset = {};
    out.__isset.tags = true;
    std::size_t tags = 0;
    if (codeValue == Status::STATUS_CODE_ERROR) {
      jt::Tag& error = ResetTag(NextElement(out.tags, tags), kErrorTag, jt::TagType::BOOL);
      error.vBool = true;
      error.__isset.vBool = true;
    }
    std::size_t references = 0;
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
      if (number != 9 && number != 11 && number != 13) {
        if (!wire.Skip(type)) return false;
        continue;
      }
      if (!wire.Bytes(field) || !Element()) return false;
      if (number == 9) {
        PairView pair;
        if (!Pair(field, 0, pair)) return false;
        MakeTag(NextElement(out.tags, tags), pair);
      } else if (number == 11) {
        if (logs == out.logs.size()) out.logs.emplace_back();
        if (!Event(field, out.logs[logs++])) return false;
      } else if (!Link(field, out.references, references)) {
        return false;
      }
    }
    if (const char* kindName = KindName(kindValue)) {
      SetStringTag(NextElement(out.tags, tags), "span.kind", kindName);
    }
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
    out.tags.resize(tags);
    out.references.resize(references);
    out.__isset.references = references > 0;
    out.logs.resize(logs);
    out.__isset.logs = logs > 0;
    return true;
  }

  static jt::SpanRef& NextRef(std::vector<jt::SpanRef>& list, std::size_t& used) {
    if (used == list.size()) list.emplace_back();
    return list[used++];
  }

  bool Status(std::string_view bytes, std::string_view& message, std::uint64_t& code) {
    Wire wire(bytes);
    while (!wire.Done()) {
      std::uint32_t number = 0;
      int type = 0;
      if (!wire.Next(number, type)) return false;
      bool read = false;
      if (number == 2) {
        read = Field(wire, type, message, true);
      } else if (number == 3) {
        read = type == Wire::kVarint && wire.Varint(code);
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
        if (number == 1) {
          read = type == Wire::kFixed64 && wire.Fixed64(time);
        } else if (number == 2) {
          read = Field(wire, type, name, true);
        } else if (number == 4) {
          read = type == Wire::kVarint && wire.Skip(type);
        } else {
          read = (number == 3 ? type == Wire::kBytes : true) && wire.Skip(type);
        }
        if (!read) return false;
      }
    }
    log.timestamp = Micros(time);
    std::size_t fields = 0;
    SetStringTag(NextElement(log.fields, fields), "event", name);
    std::size_t count = 0;
    Wire wire(bytes);
    while (!wire.Done()) {
      std::uint32_t number = 0;
      int type = 0;
      std::string_view field;
      if (!wire.Next(number, type)) return false;
      if (number != 3) {
        if (!wire.Skip(type)) return false;
        continue;
      }
      PairView pair;
      if (!wire.Bytes(field) || ++count > limits_.maxAttributes || !Element() ||
          !Pair(field, 0, pair)) {
        return false;
      }
      MakeTag(NextElement(log.fields, fields), pair);
    }
    log.fields.resize(fields);
    return true;
  }

  bool Link(std::string_view bytes, std::vector<jt::SpanRef>& references, std::size_t& used) {
    std::string_view traceId;
    std::string_view spanId;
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
        case 1:
          read = Field(wire, type, traceId, false);
          break;
        case 2:
          read = Field(wire, type, spanId, false);
          break;
        case 3:
          read = Field(wire, type, ignored, true);
          break;
        case 4:
          read = type == Wire::kBytes && wire.Bytes(field) && ++count <= limits_.maxAttributes &&
                 Element() && Pair(field, 0, pair);
          break;
        case 5:
          read = type == Wire::kVarint && wire.Skip(type);
          break;
        case 6:
          read = type == Wire::kFixed32 && wire.Fixed32(flags);
          break;
        default:
          read = wire.Skip(type);
      }
      if (!read) return false;
    }
    // A link without valid ids names nothing: left out, the span stays.
    if (traceId.size() == 16 && spanId.size() == 8) {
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
      case 2:
        ResetTag(tag, pair.key, jt::TagType::BOOL).vBool = value.number != 0;
        tag.__isset.vBool = true;
        break;
      case 3:
        ResetTag(tag, pair.key, jt::TagType::LONG).vLong = static_cast<std::int64_t>(value.number);
        tag.__isset.vLong = true;
        break;
      case 4:
        ResetTag(tag, pair.key, jt::TagType::DOUBLE).vDouble = std::bit_cast<double>(value.number);
        tag.__isset.vDouble = true;
        break;
      case 7:
        ResetTag(tag, pair.key, jt::TagType::BINARY).vBinary.assign(value.bytes);
        tag.__isset.vBinary = true;
        break;
      case 5:
      case 6: {
        // Lists and maps go as their JSON text, as the translation writes them.
        json_.Clear();
        Sorn::Json::Writer<Sorn::Json::StringBuffer> writer(json_);
        WriteJson(value, writer);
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
      case 1:
        out.String(value.bytes.data(), static_cast<rapidjson::SizeType>(value.bytes.size()));
        break;
      case 2:
        out.Bool(value.number != 0);
        break;
      case 3:
        out.Int64(static_cast<std::int64_t>(value.number));
        break;
      case 4: {
        const double number = std::bit_cast<double>(value.number);
        if (std::isfinite(number)) {
          out.Double(number);
        } else {
          out.Null();
        }
        break;
      }
      case 7: {
        const std::string text = Sorn::Base64Encode(value.bytes);
        out.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
        break;
      }
      case 5:
      case 6: {
        const bool map = value.member == 6;
        map ? out.StartObject() : out.StartArray();
        Wire wire(value.bytes);
        while (!wire.Done()) {
          std::uint32_t number = 0;
          int type = 0;
          std::string_view field;
          wire.Next(number, type);
          if (number != 1) {
            wire.Skip(type);
            continue;
          }
          wire.Bytes(field);
          PairView pair;
          if (map) {
            ReadPair(field, pair);
            out.Key(pair.key.data(), static_cast<rapidjson::SizeType>(pair.key.size()));
          } else {
            ReadValue(field, pair.value);
          }
          WriteJson(pair.value, out);
        }
        map ? out.EndObject() : out.EndArray();
        break;
      }
      default:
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
      if (number == 1) {
        wire.Bytes(pair.key);
      } else if (number == 2) {
        wire.Bytes(field);
        ReadValue(field, pair.value);
      } else {
        wire.Skip(type);
      }
    }
  }

  static void ReadValue(std::string_view bytes, ValueView& value) {
    Wire wire(bytes);
    while (!wire.Done()) {
      std::uint32_t number = 0;
      int type = 0;
      wire.Next(number, type);
      if (number < 1 || number > 7) {
        wire.Skip(type);
        continue;
      }
      value.member = static_cast<int>(number);
      if (number == 2 || number == 3) {
        wire.Varint(value.number);
      } else if (number == 4) {
        wire.Fixed64(value.number);
      } else {
        wire.Bytes(value.bytes);
      }
    }
  }

  const Limits& limits_;
  DecodeResult& result_;
  std::size_t elements_ = 0;
  std::size_t spans_ = 0;
  const char* firstReject_ = nullptr;
  jt::Span& spare_;
  Sorn::Json::StringBuffer& json_;
  const bool checkedText_;
};

}  // namespace

namespace {

// A JSON body's wire form, read the long way: it holds no bound the JSON
// did not keep, and no string that is not UTF-8.
void ReadWireForm(std::string_view wire, DecodeResult& result) {
  google::protobuf::Arena arena;
  auto* request = google::protobuf::Arena::CreateMessage<ExportTraceServiceRequest>(&arena);
  if (!request->ParseFromArray(wire.data(), static_cast<int>(wire.size()))) {
    result.error = "the request cannot be read";
    return;
  }
  result.ok = true;
  ToBatches(*request, result);
}

// No bound: for a JSON body's wire form, whose bounds were kept as the JSON
// was read.
Limits Unbounded() {
  constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();
  return Limits{kAny, kAny, kAny, kAny, kAny, kAny, std::numeric_limits<int>::max()};
}

}  // namespace

DecodeResult DecodeByLibrary(Encoding encoding, std::string_view body, const Limits& limits) {
  RouteProtobufOutputToLog();
  DecodeResult result;
  RequestBounds bounds(limits);
  if (encoding == Encoding::kJson) {
    std::string wire;
    if (!ReadJson(body, wire, bounds)) {
      result.error = bounds.Error().empty() ? "the request cannot be read" : bounds.Error();
      return result;
    }
    ReadWireForm(wire, result);
    return result;
  }
  google::protobuf::Arena arena;
  auto* request = google::protobuf::Arena::CreateMessage<ExportTraceServiceRequest>(&arena);
  if (!ReadProtobuf(body, *request, bounds)) {
    result.error = bounds.Error().empty() ? "the request cannot be read" : bounds.Error();
    return result;
  }
  result.ok = true;
  ToBatches(*request, result);
  return result;
}

// A JSON body's wire form is smaller than the body but for lists of empty
// objects (three bytes each, six in the wire form): up to the largest body.
constexpr std::size_t kMaxKeptWire = std::size_t{4} << 20;

struct Decoder::Scratch {
  jt::Span spare;
  Sorn::Json::StringBuffer json;
  std::string wire;  // a JSON body's wire form
};

Decoder::Decoder(const Limits& limits) : limits_(limits), scratch_(std::make_unique<Scratch>()) {
  RouteProtobufOutputToLog();
}

Decoder::~Decoder() = default;

DecodeResult& Decoder::Decode(Encoding encoding, std::string_view body) {
  result_.ok = false;
  result_.error.clear();
  result_.spans = 0;
  result_.rejected = 0;
  result_.rejectMessage.clear();
  std::string_view wire = body;
  Limits limits = limits_;
  if (encoding == Encoding::kJson) {
    // Kept for the next body, unless an unusually large one left it large.
    if (scratch_->wire.capacity() > kMaxKeptWire) {
      scratch_->wire = std::string();
    }
    if (!StreamJson(body, scratch_->wire, limits_, result_.error)) {
      result_.batches.clear();
      return result_;
    }
    wire = scratch_->wire;
    limits = Unbounded();
  }
  // RapidJSON checked the strings of a JSON body as it parsed them.
  FastReader reader(limits, result_, scratch_->spare, scratch_->json, encoding == Encoding::kJson);
  if (reader.Request(wire)) {
    result_.ok = true;
    return result_;
  }
  result_.spans = 0;
  result_.rejected = 0;
  result_.rejectMessage.clear();
  DecodeResult read;
  if (encoding == Encoding::kJson) {
    ReadWireForm(wire, read);
  } else {
    read = DecodeByLibrary(encoding, body, limits_);
  }
  result_.ok = read.ok;
  result_.error = std::move(read.error);
  result_.batches.swap(read.batches);
  result_.spans = read.spans;
  result_.rejected = read.rejected;
  result_.rejectMessage = std::move(read.rejectMessage);
  return result_;
}

const char* RefusedSpanIds(std::string_view traceId, std::string_view spanId,
                           std::string_view parentSpanId) {
  if (traceId.size() != 16 || IsZero(traceId)) {
    return "a trace id that is not 16 bytes, or all zero";
  }
  if (spanId.size() != 8 || IsZero(spanId)) {
    return "a span id that is not 8 bytes, or all zero";
  }
  if (!parentSpanId.empty() && parentSpanId.size() != 8) {
    return "a parent span id that is not 8 bytes";
  }
  return nullptr;
}

bool JsonToWire(std::string_view body, std::string& wire, std::string& error,
                const Limits& limits) {
  return StreamJson(body, wire, limits, error);
}

DecodeResult Decode(Encoding encoding, std::string_view body, const Limits& limits) {
  Decoder decoder(limits);
  return std::move(decoder.Decode(encoding, body));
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

std::string EncodeStatus(Encoding encoding, int code, const std::string& message,
                         std::chrono::seconds retryDelay) {
  if (encoding == Encoding::kProtobuf) {
    pylo::otlp::v1::RpcStatus status;
    status.set_code(code);
    status.set_message(message);
    if (retryDelay.count() > 0) {
      pylo::otlp::v1::RpcRetryInfo retry;
      retry.mutable_retry_delay()->set_seconds(retryDelay.count());
      auto* detail = status.add_details();
      detail->set_type_url("type.googleapis.com/google.rpc.RetryInfo");
      detail->set_value(retry.SerializeAsString());
    }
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
