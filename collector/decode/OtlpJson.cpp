#include "collector/decode/detail/OtlpJson.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>

#include "collector/decode/detail/OtlpMapping.h"
#include "collector/decode/detail/OtlpWire.h"
#include "collector/otlp/trace.pb.h"
#include "sorn/core/common/Base64.h"
#include "sorn/core/common/RapidJson.h"

namespace Otlp::detail {

namespace {

namespace pb = google::protobuf;
using pylo::otlp::v1::ExportTraceServiceRequest;

// The fields the reader treats apart from the others.
struct KnownFields {
  const pb::Descriptor* span;
  const pb::FieldDescriptor* spans;  // ScopeSpans.spans
  // Span's and Link's: the ids, written in hex.
  const pb::FieldDescriptor* ids[5];

  static const KnownFields& Get() {
    static const KnownFields known = [] {
      const pb::Descriptor* span = pylo::otlp::v1::Span::descriptor();
      const pb::Descriptor* link = pylo::otlp::v1::Span::Link::descriptor();
      return KnownFields{span,
                         pylo::otlp::v1::ScopeSpans::descriptor()->FindFieldByName("spans"),
                         {span->FindFieldByName("trace_id"), span->FindFieldByName("span_id"),
                          span->FindFieldByName("parent_span_id"),
                          link->FindFieldByName("trace_id"), link->FindFieldByName("span_id")}};
    }();
    return known;
  }
};

bool IsHexId(const pb::FieldDescriptor& field) {
  const auto& ids = KnownFields::Get().ids;
  return std::find(std::begin(ids), std::end(ids), &field) != std::end(ids);
}

// A message's fields by the names a member may give them (lowerCamelCase
// or as declared), each compared by its length and first eight bytes
// before the rest: comparing a member's name with every field's in turn
// was about a tenth of the read.
class FieldNames {
 public:
  explicit FieldNames(const pb::Descriptor& type) {
    for (int i = 0; i < type.field_count(); ++i) {
      camel_.push_back(NameOf(type.field(i)->camelcase_name(), type.field(i)));
    }
    for (int i = 0; i < type.field_count(); ++i) {
      declared_.push_back(NameOf(type.field(i)->name(), type.field(i)));
    }
  }

  const pb::FieldDescriptor* Find(std::string_view name) const {
    const std::uint64_t head = Head(name);
    for (const auto* names : {&camel_, &declared_}) {
      for (const Name& known : *names) {
        if (known.head == head && known.text.size() == name.size() &&
            (name.size() <= 8 ||
             std::memcmp(known.text.data() + 8, name.data() + 8, name.size() - 8) == 0)) {
          return known.field;
        }
      }
    }
    return nullptr;
  }

  // Those of each message of a request.
  static const FieldNames& Of(const pb::Descriptor& type) {
    static const auto* const all = [] {
      auto* names = new std::unordered_map<const pb::Descriptor*, FieldNames>();
      std::vector<const pb::Descriptor*> next{ExportTraceServiceRequest::descriptor()};
      while (!next.empty()) {
        const pb::Descriptor* message = next.back();
        next.pop_back();
        if (!names->try_emplace(message, *message).second) continue;
        for (int i = 0; i < message->field_count(); ++i) {
          if (message->field(i)->message_type() != nullptr) {
            next.push_back(message->field(i)->message_type());
          }
        }
      }
      return names;
    }();
    return all->at(&type);
  }

 private:
  struct Name {
    std::uint64_t head;
    std::string_view text;
    const pb::FieldDescriptor* field;
  };

  static std::uint64_t Head(std::string_view name) {
    std::uint64_t head = 0;
    std::memcpy(&head, name.data(), std::min<std::size_t>(name.size(), 8));
    return head;
  }

  static Name NameOf(const std::string& name, const pb::FieldDescriptor* field) {
    return Name{Head(name), name, field};
  }

  std::vector<Name> camel_;
  std::vector<Name> declared_;
};

// Each byte's value as a hexadecimal digit, or 0xff.
constexpr std::array<std::uint8_t, 256> kHexDigits = [] {
  std::array<std::uint8_t, 256> digits{};
  digits.fill(0xff);
  for (int c = 0; c < 10; ++c) digits['0' + c] = static_cast<std::uint8_t>(c);
  for (int c = 0; c < 6; ++c) {
    digits['a' + c] = static_cast<std::uint8_t>(10 + c);
    digits['A' + c] = static_cast<std::uint8_t>(10 + c);
  }
  return digits;
}();

// Without a branch per digit: ids are most of a span's bytes, and reading
// them digit by digit was half the writing of its fields.
bool HexToBytes(std::string_view text, std::string& out) {
  if (text.size() % 2 != 0) {
    return false;
  }
  out.resize(text.size() / 2);
  const auto* digits = reinterpret_cast<const unsigned char*>(text.data());
  unsigned bad = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const unsigned high = kHexDigits[digits[2 * i]];
    const unsigned low = kHexDigits[digits[2 * i + 1]];
    bad |= high | low;
    out[i] = static_cast<char>(high << 4 | low);
  }
  return (bad & 0xf0) == 0;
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
// The room kept for a message's length (see JsonReader::Open).
struct Room {
  std::size_t at;        // where it is in the wire form
  std::size_t saved;     // bytes the messages inside save when their lengths are shortened
  std::uint64_t length;  // the message's, shortened; set when it ends
};

// A message being written (type set) or the elements of a repeated field
// (type null), as a streamed body is read.
struct Frame {
  const pb::Descriptor* type = nullptr;
  int nesting = 0;
  bool root = true;                            // the request, whose length is not written
  const pb::FieldDescriptor* field = nullptr;  // a message's member now; an array's field
  std::size_t count = 0;                       // an array's elements so far
  const FieldNames* names = nullptr;           // a message's fields
};

// What reading a body needs besides the wire form, kept by each thread for
// its next body (unless a large body left it large), so that a body as
// exporters send them allocates nothing but what its wire form outgrows.
struct Scratch {
  std::vector<Room> rooms;
  std::vector<std::size_t> open;
  std::vector<Frame> frames;
  std::string bytes;  // a bytes field's decoded value
  Sorn::Json::Reader parser;

  static Scratch& OfThread() {
    thread_local Scratch scratch;
    constexpr std::size_t kMostKept = std::size_t{1} << 16;
    if (scratch.rooms.capacity() > kMostKept || scratch.frames.capacity() > kMostKept ||
        scratch.bytes.capacity() > kMostKept) {
      scratch.rooms = {};
      scratch.frames = {};
      scratch.bytes = {};
    }
    return scratch;
  }
};

// Reads a JSON request into its protobuf wire form, field by field in the
// order of the JSON members, so that the wire form read by the library (or
// the short way) gives what setting the same fields one after another
// would: a field given twice is given twice, repeated ones append, messages
// merge, a oneof keeps its last member.
class JsonReader {
 public:
  // The wire form is written through a pointer into `out`, made a body's
  // size at first (the wire form is smaller but for lists of empty objects)
  // and cut to what was written by Finish: not a string's append, with its
  // checks and calls, per field and per byte of a varint.
  JsonReader(RequestBounds& bounds, std::string& out, Scratch& scratch, std::size_t expected)
      : bounds_(bounds),
        out_(out),
        scratch_(scratch.bytes),
        rooms_(scratch.rooms),
        open_(scratch.open) {
    out_.clear();
    out_.resize(expected);
    rooms_.clear();
    open_.clear();
  }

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
    return FieldNames::Of(type).Find(name);
  }

  // Room for `bytes` more bytes at the end of what was written.
  char* Ahead(std::size_t bytes) {
    if (out_.size() - used_ < bytes) out_.resize(std::max(out_.size() * 2, used_ + bytes));
    return out_.data() + used_;
  }

  void Varint(std::uint64_t value) { used_ += PutVarint(Ahead(10), value); }

  void Tag(const pb::FieldDescriptor& field, int type) {
    Varint(static_cast<std::uint64_t>(field.number()) << 3 | static_cast<unsigned>(type));
  }

  void Fixed(std::uint64_t value, std::size_t size) {
    std::memcpy(Ahead(8), &value, size);  // little-endian, as the hosts we run on
    used_ += size;
  }

  // A message field begins: its length is not known until it ends, so five
  // bytes are kept for it before the message (the most a length takes) and
  // Finish moves the message up to its length's shortest form once every
  // length is known: one pass over the wire form however deep the messages
  // nest, where moving each message as it ends would move a span again for
  // each level above it.
  void Open(const pb::FieldDescriptor& field) {
    Tag(field, Wire::kBytes);
    if (&field == KnownFields::Get().spans) {
      span_ = rooms_.size();
      ids_ = {};
    }
    open_.push_back(rooms_.size());
    rooms_.push_back(Room{used_, 0, 0});
    Ahead(kRoom);
    used_ += kRoom;
  }

  // The innermost message open ends.
  void Close() {
    const std::size_t index = open_.back();
    open_.pop_back();
    Room& room = rooms_[index];
    room.length = used_ - room.at - kRoom - room.saved;
    const std::size_t saved = room.saved + kRoom - VarintSize(room.length);
    if (!open_.empty()) rooms_[open_.back()].saved += saved;
    if (index == span_) CountSpan();
  }

  // The wire form whole: every length written in its shortest form.
  void Finish() {
    char* const data = out_.data();
    std::size_t to = rooms_.empty() ? used_ : rooms_.front().at;
    std::size_t from = to;
    for (const Room& room : rooms_) {
      std::memmove(data + to, data + from, room.at - from);
      to += room.at - from;
      to += PutVarint(data + to, room.length);
      from = room.at + kRoom;
    }
    std::memmove(data + to, data + from, used_ - from);
    out_.resize(to + used_ - from);
  }

  // What the wire form holds; after Finish.
  JsonWireCounts Counts() const {
    return JsonWireCounts{spans_, refused_, static_cast<std::uint64_t>(rooms_.size()),
                          bounds_.PastLimits()};
  }

  void Bytes(const pb::FieldDescriptor& field, std::string_view bytes) {
    Tag(field, Wire::kBytes);
    Varint(bytes.size());
    if (field.containing_type() == KnownFields::Get().span) {
      // The last given is the one the library keeps.
      const int number = field.number();
      const int id = number == 1 ? 0 : number == 2 ? 1 : number == 4 ? 2 : -1;
      if (id >= 0) ids_[static_cast<std::size_t>(id)] = Id{used_, bytes.size()};
    }
    std::memcpy(Ahead(bytes.size()), bytes.data(), bytes.size());
    used_ += bytes.size();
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
        Open(field);
        if (!Fill(value, *field.message_type(), inner)) {
          return false;
        }
        Close();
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

  static constexpr std::size_t kRoom = 5;
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  // Where a span's id is in out_.
  struct Id {
    std::size_t at = 0;
    std::size_t size = 0;
  };

  static std::size_t VarintSize(std::uint64_t value) {
    std::size_t size = 1;
    for (; value >= 0x80; value >>= 7) ++size;
    return size;
  }

  static std::size_t PutVarint(char* at, std::uint64_t value) {
    std::size_t size = 0;
    for (; value >= 0x80; value >>= 7) at[size++] = static_cast<char>(value | 0x80);
    at[size++] = static_cast<char>(value);
    return size;
  }

  // A span ended: taken or refused for its ids, as the decoder judges it.
  void CountSpan() {
    auto id = [this](std::size_t i) {
      return std::string_view(out_.data() + ids_[i].at, ids_[i].size);
    };
    ++(CheckIds(id(0), id(1), id(2)) == nullptr ? spans_ : refused_);
    span_ = kNone;
  }

  RequestBounds& bounds_;
  std::string& out_;
  std::size_t used_ = 0;  // of out_, written
  std::string& scratch_;
  std::vector<Room>& rooms_;        // every message's, in the order they began
  std::vector<std::size_t>& open_;  // those not ended, innermost last
  std::size_t span_ = kNone;        // the room of the span being written
  std::array<Id, 3> ids_{};         // its trace id, span id and parent span id
  std::uint64_t spans_ = 0;
  std::uint64_t refused_ = 0;
};

// The same reading as the events of a streaming parse, without the values'
// tree: each event is taken where the walk above would take the value it
// ends, so that the wire form, and the first error, are the same. A JSON
// error anywhere in the body goes before any other, as when the whole body
// is parsed first: after the first other error the events are only parsed.
class JsonStream {
 public:
  // mostDepth: the parse stops (an error) at a list or map nested deeper.
  JsonStream(const Limits& limits, std::string& out, std::size_t expected, Scratch& scratch,
             std::size_t mostDepth)
      : bounds_(limits, true),
        reader_(bounds_, out, scratch, expected),
        frames_(scratch.frames),
        mostDepth_(mostDepth) {
    frames_.clear();
  }

  const std::string& Error() const { return bounds_.Error(); }

  JsonReader& Writer() { return reader_; }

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
    if (Taking()) frames_.back().field = frames_.back().names->Find({text, length});
    return true;
  }
  bool StartObject() { return ++depth_ <= mostDepth_ && Start(true); }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    if (End()) {
      if (!frames_.back().root) reader_.Close();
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
        const pb::Descriptor* request = ExportTraceServiceRequest::descriptor();
        frames_.push_back(Frame{request, 0, true, nullptr, 0, &FieldNames::Of(*request)});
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
        frames_.push_back(Frame{nullptr, Nesting(), true, field, 0, nullptr});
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
    reader_.Open(*field);
    frames_.push_back(Frame{field->message_type(), inner, false, nullptr, 0,
                            &FieldNames::Of(*field->message_type())});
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
  std::vector<Frame>& frames_;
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
// Parses a JSON body into a stream; true when it was read to its end.
template <unsigned kFlags, typename Input>
bool ParseInto(Input& input, JsonStream& stream, Sorn::Json::Reader& reader) {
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
  Scratch& scratch = Scratch::OfThread();
  JsonReader reader(bounds, wire, scratch, body.size());
  if (!reader.Fill(document, *ExportTraceServiceRequest::descriptor(), 0)) {
    wire.clear();
    return false;
  }
  reader.Finish();
  return true;
}

// The same as it is parsed, with the same result and error.
bool StreamJson(std::string_view body, std::string& wire, const Limits& limits, std::string& error,
                JsonWireCounts* counts) {
  auto finish = [&](JsonStream& stream) {
    error = stream.Error();
    if (!error.empty()) {
      wire.clear();
      return false;
    }
    stream.Writer().Finish();
    if (counts != nullptr) *counts = stream.Writer().Counts();
    return true;
  };
  // Most bodies are ASCII and nest a few levels: the recursive parser
  // without the encoding check (which refuses nothing but bytes past 0x7f)
  // reads them faster, a string's plain run copied at once. A body it does
  // not read to the end, for an error or for nesting deeper than it may
  // recurse, is read again as the whole-body parse reads it, for the same
  // events and the same error.
  constexpr std::size_t kMostRecursion = 64;
  Scratch& scratch = Scratch::OfThread();
  // The parser keeps room for the longest string it read: a large body's
  // goes with it.
  constexpr std::size_t kKeptParser = std::size_t{1} << 20;
  Sorn::Json::Reader own;
  Sorn::Json::Reader& parser = body.size() > kKeptParser ? own : scratch.parser;
  if (IsAscii(body)) {
    JsonStream stream(limits, wire, body.size(), scratch, kMostRecursion);
    Sorn::Json::BodyStream input(body.data(), body.size());
    if (ParseInto<rapidjson::kParseNoFlags>(input, stream, parser)) {
      return finish(stream);
    }
  }
  JsonStream stream(limits, wire, body.size(), scratch, std::numeric_limits<std::size_t>::max());
  rapidjson::MemoryStream bytes(body.data(), body.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> input(bytes);
  // Iterative: a body nested thousands deep costs no stack.
  if (!ParseInto<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(
          input, stream, parser)) {
    error = std::string("not valid JSON: ") +
            rapidjson::GetParseError_En(parser.GetParseErrorCode()) + " at offset " +
            std::to_string(parser.GetErrorOffset());
    wire.clear();
    return false;
  }
  return finish(stream);
}

}  // namespace Otlp::detail
