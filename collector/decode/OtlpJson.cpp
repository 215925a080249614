#include "collector/decode/detail/OtlpJson.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>

#include "collector/decode/detail/OtlpWire.h"
#include "collector/otlp/trace.pb.h"
#include "sorn/core/common/Base64.h"
#include "sorn/core/common/RapidJson.h"

namespace Otlp::detail {

namespace {

namespace pb = google::protobuf;
using pylo::otlp::v1::ExportTraceServiceRequest;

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

}  // namespace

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

}  // namespace Otlp::detail
