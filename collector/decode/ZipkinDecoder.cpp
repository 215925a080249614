/*
 * Turns a body of Zipkin spans, JSON or protobuf, into Jaeger batches with one batch per service.
 * Each encoding has its own reader, but both fill the same span model, so grouping and conversion
 * to Jaeger are written once and run after the whole body has been read. Failures have two levels:
 * a malformed body or one over a limit is refused whole, with an error and no spans, while a span
 * whose ids are missing or invalid is only counted and left out. Conversion moves strings out of
 * the model, so a span can be converted once.
 */
#include "collector/decode/ZipkinDecoder.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "collector/decode/detail/OtlpWire.h"
#include "sorn/core/common/RapidJson.h"

namespace Zipkin {

namespace {

namespace jt = jaegertracing::thrift;
using Value = rapidjson::Value;

// Uses the stored length, not a terminator, so a text with an embedded NUL keeps its full size.
// The value must be a string, and the view lives only as long as the JSON document: whatever
// outlasts the parse is copied out of it.
std::string_view Text(const Value& value) {
  return {value.GetString(), static_cast<std::size_t>(value.GetStringLength())};
}

// Hex digits into a number: 1 to 16 of them (Zipkin servers take shorter
// ids as their value, left-padded); false for anything else.
bool ReadHex(std::string_view hex, std::uint64_t& out) {
  // Sixteen digits of four bits fill the 64 exactly, so the shifts below never push a digit out.
  // An empty text is refused here rather than read as zero.
  if (hex.empty() || hex.size() > 16) return false;
  out = 0;
  for (const char c : hex) {
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    // Each digit moves the earlier ones up by four bits: "1f" gives 1, then 1 * 16 + 15 = 31.
    out = out << 4 | static_cast<std::uint64_t>(digit);
  }
  return true;
}

// A trace id of up to 32 hex digits: the high 64 bits are those left of
// the last 16.
bool ReadTraceId(std::string_view hex, std::uint64_t& high, std::uint64_t& low) {
  // Checked before the split, so that the left part below has at most 16 digits. An id of 20
  // digits puts its first 4 in high and its last 16 in low; one of 16 or fewer leaves high at
  // zero.
  if (hex.size() > 32) return false;
  high = 0;
  if (hex.size() > 16) {
    if (!ReadHex(hex.substr(0, hex.size() - 16), high)) return false;
    hex = hex.substr(hex.size() - 16);
  }
  // Zero is no valid trace id, but either half alone may be zero.
  return ReadHex(hex, low) && (high != 0 || low != 0);
}

// The setter also marks the optional string field as present; assigning vStr alone would leave it
// out when the tag is written by the generated code.
jt::Tag StringTag(std::string key, std::string value) {
  jt::Tag tag;
  tag.key = std::move(key);
  tag.vType = jt::TagType::STRING;
  tag.__set_vStr(std::move(value));
  return tag;
}

// Reads one span into the model; the refusal of the whole body in `error`,
// or the span refused alone (`refused`).
class SpanReader {
 public:
  // Both arguments are kept by reference and must outlive the reader. One reader serves all spans
  // of a body.
  SpanReader(const Otlp::Limits& limits, std::string& error) : limits_(limits), error_(error) {}

  // False: the body is refused (error_ says why). refused: this span alone.
  bool Read(const Value& in, std::size_t index, Span& span, bool& refused) {
    // Kept for Fail, which names the span by its position in the body.
    index_ = index;
    if (!in.IsObject()) return Fail("is not an object");
    // The ids are only remembered while the members are walked, as they may come in any order, and
    // are parsed together after the loop. If a member is repeated, the last one counts.
    const Value* traceId = nullptr;
    const Value* id = nullptr;
    const Value* parentId = nullptr;
    for (auto member = in.MemberBegin(); member != in.MemberEnd(); ++member) {
      const std::string_view key = Text(member->name);
      const Value& value = member->value;
      if (value.IsNull()) continue;  // as absent, as zipkin2's reader takes it
      if (key == "traceId") {
        if (!String(value, key)) return false;
        traceId = &value;
      } else if (key == "id") {
        if (!String(value, key)) return false;
        id = &value;
      } else if (key == "parentId") {
        if (!String(value, key)) return false;
        parentId = &value;
      } else if (key == "name") {
        if (!String(value, key)) return false;
        span.name.assign(Text(value));
      } else if (key == "kind") {
        if (!String(value, key)) return false;
        const std::string_view kind = Text(value);
        // Unspecified doubles as the mark of an unmatched text, so an empty or lower-case kind
        // refuses the body as well. A span without a kind never gets here.
        span.kind = kind == "CLIENT"     ? Kind::kClient
                    : kind == "SERVER"   ? Kind::kServer
                    : kind == "PRODUCER" ? Kind::kProducer
                    : kind == "CONSUMER" ? Kind::kConsumer
                                         : Kind::kUnspecified;
        if (span.kind == Kind::kUnspecified) return Fail("has an unknown kind");
      } else if (key == "timestamp") {
        if (!Micros(value, key, span.timestamp)) return false;
      } else if (key == "duration") {
        if (!Micros(value, key, span.duration)) return false;
      } else if (key == "debug") {
        if (!Bool(value, key, span.debug)) return false;
      } else if (key == "shared") {
        if (!Bool(value, key, span.shared)) return false;
      } else if (key == "localEndpoint") {
        if (!ReadEndpoint(value, key, span.localEndpoint)) return false;
      } else if (key == "remoteEndpoint") {
        if (!ReadEndpoint(value, key, span.remoteEndpoint)) return false;
      } else if (key == "annotations") {
        if (!Annotations(value, span)) return false;
      } else if (key == "tags") {
        if (!Tags(value, span)) return false;
      }
      // Other members are left as zipkin2's reader leaves them.
    }
    // The order matters: the pointers are tested before they are followed. A parent id is
    // optional, but one that is present must parse; a parent of all zeros parses to 0 and then
    // counts as no parent. The return value stays true, since bad ids cost this span only.
    refused = !traceId || !id || !ReadTraceId(Text(*traceId), span.traceIdHigh, span.traceIdLow) ||
              !ReadHex(Text(*id), span.id) || span.id == 0 ||
              (parentId && !ReadHex(Text(*parentId), span.parentId));
    return true;
  }

 private:
  // Returns false so that a check can end with it. The reason is written to follow the span's
  // number, as in "Span 3 has an unknown kind."
  bool Fail(const std::string& why) {
    error_ = "Span " + std::to_string(index_) + " " + why + ".";
    return false;
  }

  // Checks only, and leaves the copying to the caller. The type has to be tested first, because
  // the length may be asked of a string only. The bound is in bytes, not characters.
  bool String(const Value& value, std::string_view key) {
    if (!value.IsString()) return Fail("has a " + std::string(key) + " that is not a string");
    if (value.GetStringLength() > limits_.maxString) {
      return Fail("has a " + std::string(key) + " longer than " +
                  std::to_string(limits_.maxString) + " bytes");
    }
    return true;
  }

  bool Bool(const Value& value, std::string_view key, bool& out) {
    if (!value.IsBool()) return Fail("has a " + std::string(key) + " that is not true or false");
    out = value.GetBool();
    return true;
  }

  // Microseconds since the epoch or a length: a whole number, not negative.
  // Some clients write them as doubles; their whole part is taken.
  bool Micros(const Value& value, std::string_view key, std::int64_t& out) {
    // A whole number above the signed range is refused rather than wrapped to a negative time.
    if (value.IsUint64() && value.GetUint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      out = static_cast<std::int64_t>(value.GetUint64());
      return true;
    }
    // The upper bound lies just under 2^63, about 9.22e18, so the conversion to a signed 64-bit
    // integer cannot overflow. 1500.7 is taken as 1500.
    if (value.IsDouble() && value.GetDouble() >= 0 && value.GetDouble() < 9.2e18) {
      out = static_cast<std::int64_t>(value.GetDouble());
      return true;
    }
    return Fail("has a " + std::string(key) + " that is not a count of microseconds");
  }

  // Serves both endpoints; the key is there only to name the right one in an error. Addresses are
  // kept as the text the client wrote, without being parsed.
  bool ReadEndpoint(const Value& value, std::string_view key, Endpoint& out) {
    if (!value.IsObject()) return Fail("has a " + std::string(key) + " that is not an object");
    for (auto member = value.MemberBegin(); member != value.MemberEnd(); ++member) {
      const std::string_view name = Text(member->name);
      const Value& field = member->value;
      if (field.IsNull()) continue;
      if (name == "port") {
        // Accepts only a JSON integer: a negative number, "80" in quotes and 80.0 all refuse the
        // body.
        if (!field.IsUint() || field.GetUint() > 65535) {
          return Fail("has a " + std::string(key) + " port that is not a port");
        }
        out.port = static_cast<std::uint16_t>(field.GetUint());
        continue;
      }
      // Picks the destination by name, so that the three text members share one check and one
      // copy. Null means a member this model does not hold, which is passed over whatever its
      // type.
      std::string* text = name == "serviceName" ? &out.serviceName
                          : name == "ipv4"      ? &out.ipv4
                          : name == "ipv6"      ? &out.ipv6
                                                : nullptr;
      if (!text) continue;
      // The joined name makes the error point at the inner member, such as "localEndpoint.ipv4".
      if (!String(field, std::string(key) + "." + std::string(name))) return false;
      text->assign(Text(field));
    }
    return true;
  }

  bool Annotations(const Value& value, Span& span) {
    if (!value.IsArray()) return Fail("has annotations that are not a list");
    // Compared before the reserve, so that the length of the list cannot ask for more memory than
    // the limit allows.
    if (value.Size() > limits_.maxEvents) {
      return Fail("has more annotations than " + std::to_string(limits_.maxEvents));
    }
    span.annotations.reserve(value.Size());
    for (const Value& in : value.GetArray()) {
      if (!in.IsObject()) return Fail("has an annotation that is not an object");
      // Added before its members are read: an annotation lacking a timestamp or a value is kept,
      // with that field as the model initialises it.
      Annotation& annotation = span.annotations.emplace_back();
      for (auto member = in.MemberBegin(); member != in.MemberEnd(); ++member) {
        const std::string_view name = Text(member->name);
        if (member->value.IsNull()) continue;
        if (name == "timestamp") {
          if (!Micros(member->value, "annotation timestamp", annotation.timestamp)) return false;
        } else if (name == "value") {
          if (!String(member->value, "annotation value")) return false;
          annotation.value.assign(Text(member->value));
        }
      }
    }
    return true;
  }

  bool Tags(const Value& value, Span& span) {
    if (!value.IsObject()) return Fail("has tags that are not an object");
    // As with annotations, the count is checked before memory is reserved for it.
    if (value.MemberCount() > limits_.maxAttributes) {
      return Fail("has more tags than " + std::to_string(limits_.maxAttributes));
    }
    span.tags.reserve(value.MemberCount());
    for (auto member = value.MemberBegin(); member != value.MemberEnd(); ++member) {
      if (member->name.GetStringLength() > limits_.maxString) {
        return Fail("has a tag key longer than " + std::to_string(limits_.maxString) + " bytes");
      }
      // zipkin2's model holds strings only; numbers and booleans, which
      // some clients write, are kept as their JSON text.
      std::string text;
      const Value& tag = member->value;
      if (tag.IsString()) {
        if (!String(tag, "tag")) return false;
        text.assign(Text(tag));
      } else if (tag.IsBool()) {
        text = tag.GetBool() ? "true" : "false";
      } else if (tag.IsInt64()) {
        // Signed comes first and takes every integer that fits; only values above the signed
        // maximum reach the unsigned branch.
        text = std::to_string(tag.GetInt64());
      } else if (tag.IsUint64()) {
        text = std::to_string(tag.GetUint64());
      } else if (tag.IsDouble()) {
        text = std::to_string(tag.GetDouble());
      } else {
        // Null ends here too, along with lists and objects: unlike a null member of the span, a
        // null tag value refuses the whole body.
        return Fail("has a tag that is not a string");
      }
      span.tags.emplace_back(std::string(Text(member->name)), std::move(text));
    }
    return true;
  }

  const Otlp::Limits& limits_;
  std::string& error_;
  std::size_t index_ = 0;
};

// Null stands for no kind, and ToJaeger then writes no span.kind tag at all. The switch has no
// default, which lets the compiler warn when an enumerator is added and not handled.
const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kClient:
      return "client";
    case Kind::kServer:
      return "server";
    case Kind::kProducer:
      return "producer";
    case Kind::kConsumer:
      return "consumer";
    case Kind::kUnspecified:
      break;
  }
  return nullptr;
}

// The model's span as the statistics read a Jaeger one.
jt::Span ToJaeger(Span& in) {
  // Takes the name, tags and annotation texts out of the span by moving them, so the caller must
  // copy whatever it still needs beforehand. The ids keep their bits and only change to the signed
  // type of the Jaeger model.
  jt::Span span;
  span.traceIdHigh = static_cast<std::int64_t>(in.traceIdHigh);
  span.traceIdLow = static_cast<std::int64_t>(in.traceIdLow);
  span.spanId = static_cast<std::int64_t>(in.id);
  span.parentSpanId = static_cast<std::int64_t>(in.parentId);
  span.operationName = std::move(in.name);
  span.flags = in.debug ? 3 : 1;  // every span is sampled
  span.startTime = in.timestamp;
  span.duration = in.duration;
  // Zero means no parent, which is why the readers leave it at 0 for a root span. Otherwise the
  // parent is given twice, as parentSpanId and as a CHILD_OF reference within the same trace.
  if (in.parentId != 0) {
    jt::SpanRef ref;
    ref.refType = jt::SpanRefType::CHILD_OF;
    ref.traceIdHigh = span.traceIdHigh;
    ref.traceIdLow = span.traceIdLow;
    ref.spanId = span.parentSpanId;
    span.__set_references({std::move(ref)});
  }
  std::vector<jt::Tag> tags;
  // Six is the most that can be added to the span's own tags: the failure mark, the kind, and the
  // peer's service, two addresses and port.
  tags.reserve(in.tags.size() + 6);
  // Has to run before the tags are moved out below. It adds at most one mark, and the presence of
  // an error tag is enough, whatever its text. The original tag is still passed on as a string
  // after the mark.
  for (const auto& [key, value] : in.tags) {
    // An OpenTelemetry exporter marks a failed span by its status code
    // alone when the status has no message: failed all the same, as its
    // forwarded status says.
    if (key != "error" && !(key == "otel.status_code" && value == "ERROR")) continue;
    // Ahead of the others: the first "error" tag decides, a boolean true
    // marks a span failed, and Zipkin's error tag holds a message.
    jt::Tag mark;
    mark.key = Otlp::kErrorTag;
    mark.vType = jt::TagType::BOOL;
    mark.__set_vBool(true);
    tags.push_back(std::move(mark));
    break;
  }
  if (const char* kind = KindName(in.kind)) tags.push_back(StringTag("span.kind", kind));
  for (auto& [key, value] : in.tags) tags.push_back(StringTag(std::move(key), std::move(value)));
  Endpoint& peer = in.remoteEndpoint;
  if (!peer.serviceName.empty()) tags.push_back(StringTag("peer.service", peer.serviceName));
  if (!peer.ipv4.empty()) tags.push_back(StringTag("peer.ipv4", peer.ipv4));
  if (!peer.ipv6.empty()) tags.push_back(StringTag("peer.ipv6", peer.ipv6));
  // Port 0 stands for a port that was not given.
  if (peer.port != 0) tags.push_back(StringTag("peer.port", std::to_string(peer.port)));
  span.__set_tags(std::move(tags));
  std::vector<jt::Log> logs;
  logs.reserve(in.annotations.size());
  for (Annotation& annotation : in.annotations) {
    jt::Log& log = logs.emplace_back();
    log.timestamp = annotation.timestamp;
    // Jaeger logs hold fields rather than one text, so an annotation "cache miss" becomes a log
    // with the single field event = "cache miss".
    log.fields.push_back(StringTag("event", std::move(annotation.value)));
  }
  span.__set_logs(std::move(logs));
  return span;
}

// zipkin.proto3, read by hand as the OTLP reader reads its messages.
class ProtoReader {
 public:
  // The result is filled in place and must outlive the reader.
  ProtoReader(const Otlp::Limits& limits, ReadResult& result) : limits_(limits), result_(result) {}

  // Walks the outer message, in which field 1 is a span and other fields are skipped. On false the
  // result may still hold spans read so far; ReadProtobuf clears them.
  bool List(std::string_view body) {
    Wire wire(body);
    std::size_t index = 0;
    while (!wire.Done()) {
      std::uint32_t number = 0;
      int type = 0;
      if (!wire.Next(number, type)) return Fail("The body is not a protobuf ListOfSpans.");
      if (number != 1 || type != Wire::kBytes) {
        if (!wire.Skip(type)) return Fail("The body is not a protobuf ListOfSpans.");
        continue;
      }
      std::string_view bytes;
      if (!wire.Bytes(bytes)) return Fail("The body is not a protobuf ListOfSpans.");
      // Tested before the span is decoded, with index counting the spans already seen, refused
      // ones included. With a limit of 2, indexes 0 and 1 pass and a third span refuses the body.
      if (index >= limits_.maxSpans) {
        return Fail("The body holds more spans than " + std::to_string(limits_.maxSpans) + ".");
      }
      Span span;
      bool refused = false;
      if (!ReadSpan(bytes, span, refused)) {
        // The nested readers do not know the span's position; they leave only the reason in why_,
        // and the number is put in front of it here.
        result_.error = "Span " + std::to_string(index) + " " + why_ + ".";
        return false;
      }
      if (refused) {
        // The old count is zero only for the first refused span, so the message names that one and
        // later ones just add to the count.
        if (result_.rejected++ == 0) {
          result_.rejectMessage = "Span " + std::to_string(index) +
                                  " has a missing or invalid trace_id, id or parent_id.";
        }
      } else {
        result_.spans.push_back(std::move(span));
      }
      ++index;
    }
    return true;
  }

 private:
  using Wire = Otlp::detail::Wire;

  bool Fail(std::string why) {
    result_.error = std::move(why);
    return false;
  }
  // For failures inside a span, where Fail is for those of the outer list. Only the pointer is
  // kept, so the reason must be a string literal.
  bool Bad(const char* why) {
    why_ = why;
    return false;
  }

  // Ids arrive as raw bytes, most significant first: the bytes 01 02 give 0x0102 = 258. The cast
  // to unsigned char keeps a byte of 0x80 or more from being sign-extended over the earlier ones.
  // At most 8 bytes fit.
  static std::uint64_t BigEndian(std::string_view bytes) {
    std::uint64_t value = 0;
    for (const char c : bytes) value = value << 8 | static_cast<unsigned char>(c);
    return value;
  }

  // The length is checked before the bytes are scanned. The UTF-8 check matches the one the JSON
  // parser makes, so both encodings give texts of the same kind.
  bool Text(std::string_view bytes, std::string& out) {
    if (bytes.size() > limits_.maxString) return Bad("has a string longer than the bound");
    if (!Otlp::detail::IsUtf8(bytes)) return Bad("has a string that is not UTF-8");
    out.assign(bytes);
    return true;
  }

  bool ReadSpan(std::string_view bytes, Span& span, bool& refused) {
    Wire wire(bytes);
    std::string_view traceId;
    std::string_view id;
    std::string_view parentId;
    bool hasParent = false;
    std::size_t tags = 0;
    while (!wire.Done()) {
      std::uint32_t number = 0;
      int type = 0;
      if (!wire.Next(number, type)) return Bad("is not a protobuf Span");
      std::string_view field;
      std::uint64_t value = 0;
      // The value is consumed before the field number is looked at, which keeps the reader in step
      // for unknown fields and for known ones with an unexpected wire type. Both are then ignored.
      const bool ok = type == Wire::kBytes     ? wire.Bytes(field)
                      : type == Wire::kVarint  ? wire.Varint(value)
                      : type == Wire::kFixed64 ? wire.Fixed64(value)
                                               : wire.Skip(type);
      if (!ok) return Bad("is not a protobuf Span");
      const bool bytesField = type == Wire::kBytes;
      switch (number) {
        case 1:
          if (bytesField) traceId = field;
          break;
        case 2:
          if (bytesField) {
            parentId = field;
            hasParent = true;
          }
          break;
        case 3:
          if (bytesField) id = field;
          break;
        case 4:
          // The cast relies on the enumerators of Kind having the numbers 1 to 4 of the protobuf
          // enum. Other numbers leave the kind unset, where the JSON reader refuses an unknown
          // name.
          if (type == Wire::kVarint && value >= 1 && value <= 4)
            span.kind = static_cast<Kind>(value);
          break;
        case 5:
          if (bytesField && !Text(field, span.name)) return false;
          break;
        case 6:
          // Clearing the top bit keeps the signed timestamp from being negative.
          if (type == Wire::kFixed64) span.timestamp = static_cast<std::int64_t>(value & INT64_MAX);
          break;
        case 7:
          if (type == Wire::kVarint) span.duration = static_cast<std::int64_t>(value);
          break;
        case 8:
        case 9:
          if (bytesField &&
              !ReadEndpoint(field, number == 8 ? span.localEndpoint : span.remoteEndpoint)) {
            return false;
          }
          break;
        case 10:
          if (bytesField) {
            // The list is measured before the new entry is added, while the tags below are counted
            // first and compared after; both let exactly the limit through.
            if (span.annotations.size() >= limits_.maxEvents)
              return Bad("has more annotations than the bound");
            if (!ReadAnnotation(field, span.annotations.emplace_back())) return false;
          }
          break;
        case 11:
          if (bytesField) {
            if (++tags > limits_.maxAttributes) return Bad("has more tags than the bound");
            if (!ReadTag(field, span)) return false;
          }
          break;
        case 12:
          if (type == Wire::kVarint) span.debug = value != 0;
          break;
        case 13:
          if (type == Wire::kVarint) span.shared = value != 0;
          break;
        default:
          break;
      }
    }
    // Lengths are in bytes here, and short ids are not padded as in JSON: 8 or 16 for the trace, 8
    // for the span. An empty parent id counts as none.
    refused = (traceId.size() != 8 && traceId.size() != 16) || id.size() != 8 ||
              (hasParent && !parentId.empty() && parentId.size() != 8);
    // Must come before the ids are converted: with fewer than 8 bytes, the subtraction below would
    // wrap and substr would throw.
    if (refused) return true;
    // Sixteen bytes split into a high and a low half; with 8 bytes the high half is zero and the
    // low one is the whole id.
    span.traceIdHigh = traceId.size() == 16 ? BigEndian(traceId.substr(0, 8)) : 0;
    span.traceIdLow = BigEndian(traceId.substr(traceId.size() - 8));
    span.id = BigEndian(id);
    span.parentId = parentId.empty() ? 0 : BigEndian(parentId);
    refused = (span.traceIdHigh == 0 && span.traceIdLow == 0) || span.id == 0;
    return true;
  }

  // Writes only the fields it finds, so an endpoint sent twice in one span is merged, later values
  // replacing earlier ones.
  bool ReadEndpoint(std::string_view bytes, Endpoint& out) {
    Wire wire(bytes);
    while (!wire.Done()) {
      std::uint32_t number = 0;
      int type = 0;
      if (!wire.Next(number, type)) return Bad("has an endpoint that is not protobuf");
      std::string_view field;
      std::uint64_t value = 0;
      const bool ok = type == Wire::kBytes    ? wire.Bytes(field)
                      : type == Wire::kVarint ? wire.Varint(value)
                                              : wire.Skip(type);
      if (!ok) return Bad("has an endpoint that is not protobuf");
      if (number == 1 && type == Wire::kBytes) {
        if (!Text(field, out.serviceName)) return false;
      } else if ((number == 2 || number == 3) && type == Wire::kBytes) {
        const int family = number == 2 ? AF_INET : AF_INET6;
        // The size must be exact, as inet_ntop reads 4 or 16 bytes according to the family without
        // being told how many there are.
        if (field.size() != (number == 2 ? 4u : 16u)) continue;  // absent, as zipkin2 reads it
        char text[INET6_ADDRSTRLEN] = {};
        if (::inet_ntop(family, field.data(), text, sizeof text)) {
          (number == 2 ? out.ipv4 : out.ipv6) = text;
        }
      } else if (number == 4 && type == Wire::kVarint) {
        // A port out of range becomes 0, the same as no port, where the JSON reader refuses the
        // body.
        out.port = value <= 65535 ? static_cast<std::uint16_t>(value) : 0;
      }
    }
    return true;
  }

  bool ReadAnnotation(std::string_view bytes, Annotation& out) {
    Wire wire(bytes);
    while (!wire.Done()) {
      std::uint32_t number = 0;
      int type = 0;
      if (!wire.Next(number, type)) return Bad("has an annotation that is not protobuf");
      std::string_view field;
      std::uint64_t value = 0;
      const bool ok = type == Wire::kBytes     ? wire.Bytes(field)
                      : type == Wire::kFixed64 ? wire.Fixed64(value)
                                               : wire.Skip(type);
      if (!ok) return Bad("has an annotation that is not protobuf");
      if (number == 1 && type == Wire::kFixed64) {
        out.timestamp = static_cast<std::int64_t>(value & INT64_MAX);
      } else if (number == 2 && type == Wire::kBytes && !Text(field, out.value)) {
        return false;
      }
    }
    return true;
  }

  // A map entry: key 1, value 2.
  bool ReadTag(std::string_view bytes, Span& span) {
    Wire wire(bytes);
    // The references stay valid because nothing else is added to the tags during this call. A part
    // missing from the entry stays an empty string, as protobuf defaults have it.
    auto& [key, value] = span.tags.emplace_back();
    while (!wire.Done()) {
      std::uint32_t number = 0;
      int type = 0;
      std::string_view field;
      if (!wire.Next(number, type)) return Bad("has a tag that is not protobuf");
      if (type != Wire::kBytes) {
        if (!wire.Skip(type)) return Bad("has a tag that is not protobuf");
        continue;
      }
      if (!wire.Bytes(field)) return Bad("has a tag that is not protobuf");
      if (number == 1 && !Text(field, key)) return false;
      if (number == 2 && !Text(field, value)) return false;
    }
    return true;
  }

  const Otlp::Limits& limits_;
  ReadResult& result_;
  const char* why_ = "";
};

ReadResult ReadProtobuf(std::string_view body, const Otlp::Limits& limits) {
  ReadResult result;
  ProtoReader reader(limits, result);
  // Spans read before the failure are dropped together with the count of refused ones, so a failed
  // result carries the error alone.
  if (!reader.List(body)) {
    result.spans.clear();
    result.rejected = 0;
    result.rejectMessage.clear();
    return result;
  }
  result.ok = true;
  return result;
}

}  // namespace

namespace {

ReadResult ReadJson(std::string_view body, const Otlp::Limits& limits) {
  ReadResult result;
  Sorn::Json::Document document;
  // Iterative: a body nested deep cannot exhaust the stack; the check of
  // UTF-8 keeps every text valid for the backend's protobuf strings.
  document.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(
      body.data(), body.size());
  if (document.HasParseError()) {
    result.error = std::string("The body is not JSON: ") +
                   rapidjson::GetParseError_En(document.GetParseError()) + " at byte " +
                   std::to_string(document.GetErrorOffset()) + ".";
    return result;
  }
  if (!document.IsArray()) {
    result.error = "The body is not a list of spans.";
    return result;
  }
  // The parsed list knows its length, so too many spans are refused before one is read, and the
  // reserve below stays within the limit.
  if (document.Size() > limits.maxSpans) {
    result.error = "The body holds more spans than " + std::to_string(limits.maxSpans) + ".";
    return result;
  }
  // The reader writes its reason straight into the result, so a failed read needs no error copied
  // over.
  SpanReader reader(limits, result.error);
  result.spans.reserve(document.Size());
  std::size_t index = 0;
  for (const Value& in : document.GetArray()) {
    Span span;
    bool refused = false;
    // The index has already moved on when the call returns, hence the index - 1 in the message
    // below. Refused spans keep their place in the numbering.
    if (!reader.Read(in, index++, span, refused)) {
      result.spans.clear();
      result.rejected = 0;
      return result;
    }
    if (refused) {
      if (result.rejected++ == 0) {
        result.rejectMessage = "Span " + std::to_string(index - 1) +
                               " has a missing or invalid traceId, id or parentId.";
      }
      continue;
    }
    result.spans.push_back(std::move(span));
  }
  result.ok = true;
  return result;
}

}  // namespace

// Every encoding other than JSON is read as protobuf.
ReadResult Read(Encoding encoding, std::string_view body, const Otlp::Limits& limits) {
  return encoding == Encoding::kJson ? ReadJson(body, limits) : ReadProtobuf(body, limits);
}

// A body refused by the reader arrives here with no spans, so the loop does nothing and the result
// has an error and no batches.
Otlp::DecodeResult Decode(Encoding encoding, std::string_view body, const Otlp::Limits& limits) {
  ReadResult read = Read(encoding, body, limits);
  Otlp::DecodeResult result;
  result.ok = read.ok;
  result.error = std::move(read.error);
  result.rejected = read.rejected;
  result.rejectMessage = std::move(read.rejectMessage);
  // Batches in the order their services first appear.
  std::map<std::string, std::size_t, std::less<>> batchOf;
  for (Span& span : read.spans) {
    // Copied, not moved: the name serves as the map's key and as the batch's service name. Spans
    // that name no local service share one batch.
    std::string service = span.localEndpoint.serviceName.empty()
                              ? std::string(Otlp::kUnknownService)
                              : span.localEndpoint.serviceName;
    // The size is the index a new batch is about to get, and is ignored for a service already
    // known. For services a, b, a the indexes are 0, 1 and 0 again. An index stays right as the
    // list of batches grows, where a pointer to a batch might not.
    auto [at, added] = batchOf.try_emplace(service, result.batches.size());
    if (added) result.batches.emplace_back().process.serviceName = std::move(service);
    result.batches[at->second].spans.push_back(ToJaeger(span));
    ++result.spans;
  }
  return result;
}

}  // namespace Zipkin
