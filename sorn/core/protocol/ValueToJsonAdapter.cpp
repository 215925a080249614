#include "sorn/core/protocol/ValueToJsonAdapter.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sorn/core/common/Base64.h"
#include "sorn/core/protocol/JsonListPages.h"
#include "sorn/core/protocol/JsonNames.h"

namespace Sorn::Protocol::Json {
namespace {

constexpr const char* kMapEntryName = "map-entry";
constexpr const char* kMaskedSecret = "<secret>";

constexpr const char* kKeyField = "key";
constexpr const char* kValueField = "value";

const Data::StructValue* AsMapEntry(const Data::DataValue* value) {
  if (value == nullptr || value->GetType() != Data::kTypeStructure) return nullptr;
  const auto& entry = static_cast<const Data::StructValue&>(*value);
  return entry.GetName() == kMapEntryName ? &entry : nullptr;
}

// The member name written before a value: a text of the tree, or the
// decimal text of an integer map key, or none. A text of the tree points
// somewhere even when it is empty; no text is the null view.
struct Name {
  std::string_view text;
  bool isInteger = false;
  std::int64_t integer = 0;
};

// The writer's output stream (a protected member of RapidJSON's writer,
// reached through a pointer to it formed in a derived class).
struct SinkOf : RapidjsonWriter {
  static StreamSink<ORange>& Get(RapidjsonWriter& writer) { return *(writer.*(&SinkOf::os_)); }
};

// Whether RapidJSON would write any byte of the text other than as it is:
// control bytes, the quote and the backslash are escaped; every other byte,
// 0x80 and above too, passes unchanged.
// Eight bytes are looked at in one go (the classic tests for a byte below
// a bound in a word, exact as yes or no for bounds up to 0x80); the last
// word overlaps the one before it rather than being padded, since filling
// part of a word byte by byte and loading it whole stalls the processor.
// Texts shorter than a word (most member names) go byte by byte.
constexpr auto kEscapedBytes = [] {
  std::array<bool, 256> escaped{};
  for (int c = 0; c < 0x20; ++c) escaped[static_cast<std::size_t>(c)] = true;
  escaped['"'] = true;
  escaped['\\'] = true;
  return escaped;
}();

bool NeedsEscape(const char* text, std::size_t length) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const auto escapes = [](std::uint64_t word) {
    const std::uint64_t quotes = word ^ (kOnes * '"');
    const std::uint64_t backslashes = word ^ (kOnes * '\\');
    return (((word - kOnes * 0x20) & ~word) | ((quotes - kOnes) & ~quotes) |
            ((backslashes - kOnes) & ~backslashes)) &
           kHighs;
  };
  std::uint64_t word;
  if (length < sizeof word) {
    for (std::size_t i = 0; i < length; ++i) {
      if (kEscapedBytes[static_cast<unsigned char>(text[i])]) return true;
    }
    return false;
  }
  std::size_t i = 0;
  for (; i + sizeof word <= length; i += sizeof word) {
    std::memcpy(&word, text + i, sizeof word);
    if (escapes(word) != 0) return true;
  }
  if (i == length) return false;
  std::memcpy(&word, text + length - sizeof word, sizeof word);
  return escapes(word) != 0;
}

// The walk over an explicit stack. Scalars are written as soon as they are
// met; a container writes its opening bracket(s) and leaves on the stack
// what it still owes: its closing bracket(s) and a continuation that
// resumes its fields or elements after the child container it stopped at.
// The tree is held by the caller for the whole walk, so plain pointers into
// it serve, and no reference count is touched.
template <typename Policy, typename Helper>
class Walk {
 public:
  // Room for a few levels: every answer makes a walk, and a first block
  // past the heap's small bins (32 levels were 2.5 KiB) costs each small
  // call a merge of every small chunk freed since; deeper values grow it.
  explicit Walk(RapidjsonWriter& writer) : w_(writer), sink_(SinkOf::Get(writer)) {
    stack_.reserve(8);
  }

  void Begin(const Data::DataValue* root) { WriteValue(Name{}, root); }

  // Writes on until the sink has taken `bytes` more (outside every page)
  // or nothing is left; true when nothing is left.
  bool Continue(std::size_t bytes) {
    const std::size_t start = sink_.Written();
    // A value without pages is all in memory already: it is written in one
    // go, so that its text, not the tree, is what waits for the socket.
    const auto spent = [&] { return paged_ && held_.empty() && sink_.Written() - start >= bytes; };
    while (!stack_.empty()) {
      if (stack_.back().op == Op::kPages && stack_.back().holding) {
        // Every element of the page before is written: it goes now.
        held_.pop_back();
        stack_.back().holding = false;
      }
      if (spent()) return false;
      Item item = stack_.back();
      stack_.pop_back();
      switch (item.op) {
        case Op::kPages: {
          const auto& list = static_cast<const Data::ListValue&>(*item.value);
          if (item.text) {
            if (!WritePageText(static_cast<JsonListPages&>(*list.GetPages()))) break;
            stack_.push_back(item);
            break;
          }
          auto page = list.GetPages()->Next();
          if (!page) break;
          const Data::ListValue& elements = *page;
          held_.push_back(std::move(page));
          item.holding = true;
          stack_.push_back(item);
          Resume(item.resumeOp, elements, elements.begin());
          break;
        }
        case Op::kEndObject:
          w_.EndObject();
          break;
        case Op::kEndArray:
          w_.EndArray();
          break;
        case Op::kValue:
          WriteValue(item.name, item.value);
          break;
        case Op::kFields:
          ContinueFields(static_cast<const Data::CompoundValue&>(*item.value), item.field);
          break;
        case Op::kElements:
          ContinueElements(static_cast<const Data::ListValue&>(*item.value), item.element);
          break;
        case Op::kMapEntries:
          ContinueMap(static_cast<const Data::ListValue&>(*item.value), item.element);
          break;
      }
    }
    return true;
  }

 private:
  static constexpr bool kTagged = Helper::kTagged;
  using FieldIt = Data::CompoundValue::FieldMap::const_iterator;
  using ElementIt = Data::ListValue::Elements::const_iterator;

  enum class Op : std::uint8_t {
    kValue,
    kEndObject,
    kEndArray,
    kFields,
    kElements,
    kMapEntries,
    kPages  // the next page of a paged list (value), its elements as resumeOp
  };
  struct Item {
    Op op;
    Name name;
    const Data::DataValue* value;
    FieldIt field;
    ElementIt element;
    Op resumeOp = Op::kElements;
    bool holding = false;  // kPages: its page is the last of held_
    bool text = false;     // kPages: the pages write their elements' text
  };

  void Push(Op op, const Data::DataValue* value = nullptr) {
    stack_.push_back(Item{op, Name{}, value, FieldIt{}, ElementIt{}});
  }
  // After the list's own elements, its pages (written with the same op).
  void PushPages(Op op, const Data::ListValue& list) {
    if (!list.GetPages()) return;
    paged_ = true;
    Item item{Op::kPages, Name{}, &list, FieldIt{}, ElementIt{}};
    item.resumeOp = op;
    // Elements of an array only: a map list's members need their names.
    item.text = op == Op::kElements && dynamic_cast<JsonListPages*>(list.GetPages().get());
    stack_.push_back(item);
  }

  // The next page's elements from their own text; false when none is left.
  // The writer owes the separator before the page's first element only
  // (the page's text holds those between its elements), and the page's
  // text goes on in one write: a page is larger than the sink's block.
  bool WritePageText(JsonListPages& pages) {
    pageText_.clear();
    if (!pages.NextText(kTagged, pageText_)) return false;
    w_.RawValue("", 0, rapidjson::kObjectType);
    sink_.Write(pageText_.data(), pageText_.size());
    return true;
  }

  // A member name or a string value. RapidJSON's writer checks and copies a
  // string byte by byte; a text that needs no escape (nearly all) goes to the
  // sink in one copy instead, after the writer has put the separator it owes
  // (a raw value of no bytes in the string's place). The bytes are the same.
  void Text(const char* text, std::size_t length) {
    if (NeedsEscape(text, length)) {
      w_.String(text, static_cast<rapidjson::SizeType>(length));
      return;
    }
    w_.RawValue("", 0, rapidjson::kStringType);
    sink_.Put('"');
    sink_.Write(text, length);
    sink_.Put('"');
    // A text that is the whole JSON text is handed on at once, as the
    // writer does with its own.
    if (w_.IsComplete()) sink_.Flush();
  }
  void Key(const char* text) { Text(text, std::strlen(text)); }
  void Key(const std::string& text) { Text(text.data(), text.size()); }
  void String(std::string_view text) { Text(text.data(), text.size()); }

  void WriteName(const Name& name) {
    if (name.text.data() != nullptr) {
      Text(name.text.data(), name.text.size());
    } else if (name.isInteger) {
      char text[24];
      const auto end = std::to_chars(text, text + sizeof text, name.integer).ptr;
      Text(text, static_cast<std::size_t>(end - text));
    }
  }

  // A one-member object in the tagged form, the bare text in the clean one.
  void Tagged(const char* tag, const std::string& text) {
    if constexpr (kTagged) {
      w_.StartObject();
      Key(tag);
      String(text);
      w_.EndObject();
    } else {
      String(text);
    }
  }

  // A value that holds no other value (any kind but list, optional,
  // structure and error).
  void WriteScalar(const Data::DataValue& value) {
    switch (value.GetType()) {
      case Data::kTypeLong:
        w_.Int64(static_cast<const Data::IntegerValue&>(value).GetValue());
        return;
      case Data::kTypeDouble: {
        const double number = static_cast<const Data::DoubleValue&>(value).GetValue();
        char text[kDoubleTextSize];
        const std::size_t length = FormatDouble(number, text);
        w_.RawValue(text, length,
                    std::isfinite(number) ? rapidjson::kNumberType : rapidjson::kNullType);
        return;
      }
      case Data::kTypeBoolean:
        w_.Bool(static_cast<const Data::BooleanValue&>(value).GetValue());
        return;
      case Data::kTypeString:
        String(static_cast<const Data::StringValue&>(value).View());
        return;
      case Data::kTypeBinary:
        Tagged(GetTypeTagName(kTagBinary),
               Base64Encode(static_cast<const Data::BlobValue&>(value).GetValue()));
        return;
      case Data::kTypeSecret: {
        static const std::string masked = kMaskedSecret;
        Tagged(GetTypeTagName(kTagSecret),
               Policy::kMaskSecrets ? masked
                                    : static_cast<const Data::SecretValue&>(value).GetValue());
        return;
      }
      default:
        // Void, and in the clean form a void nested anywhere.
        w_.Null();
        return;
    }
  }

  // Writes the name and the value, or (for a container) its opening and
  // the work it leaves on the stack. A null slot (a value still being
  // built) is written as null rather than dereferenced.
  void WriteValue(const Name& name, const Data::DataValue* value) {
    if (value == nullptr) {
      WriteName(name);
      w_.Null();
      return;
    }
    switch (value->GetType()) {
      case Data::kTypeOptional: {
        const auto& optional = static_cast<const Data::OptionalValue&>(*value);
        if constexpr (kTagged) {
          WriteName(name);
          w_.StartObject();
          Key(GetTypeTagName(kTagOptional));
          Push(Op::kEndObject);
          stack_.push_back(
              Item{Op::kValue, Name{}, optional.GetValue().get(), FieldIt{}, ElementIt{}});
        } else {
          // The held value stands in the optional's place, under its name.
          stack_.push_back(
              Item{Op::kValue, name, optional.GetValue().get(), FieldIt{}, ElementIt{}});
        }
        return;
      }
      case Data::kTypeList: {
        WriteName(name);
        const auto& list = static_cast<const Data::ListValue&>(*value);
        if constexpr (!kTagged) {
          if (IsMapList(list)) {
            w_.StartObject();
            Push(Op::kEndObject);
            PushPages(Op::kMapEntries, list);
            Children(Op::kMapEntries, list, list.begin());
            return;
          }
        }
        w_.StartArray();
        Push(Op::kEndArray);
        PushPages(Op::kElements, list);
        Children(Op::kElements, list, list.begin());
        return;
      }
      case Data::kTypeStructure:
      case Data::kTypeError: {
        WriteName(name);
        const auto& compound = static_cast<const Data::CompoundValue&>(*value);
        if constexpr (kTagged) {
          w_.StartObject();
          Key(GetTypeTagName(value->GetType() == Data::kTypeError ? kTagError : kTagStructure));
          w_.StartObject();
          Key(compound.GetName());
          Push(Op::kEndObject);
          Push(Op::kEndObject);
        }
        w_.StartObject();
        Push(Op::kEndObject);
        Children(Op::kFields, compound, compound.GetFields().begin());
        return;
      }
      default:
        WriteName(name);
        WriteScalar(*value);
        return;
    }
  }

  // Writes a container's children from `from` on: at once while few
  // containers are being written inside each other, else by leaving the
  // work on the stack, so that nesting deepens the native stack by at most
  // kInlineDepth levels.
  template <typename It>
  void Children(Op op, const Data::DataValue& container, It from) {
    if (inline_ >= kInlineDepth) {
      Resume(op, container, from);
      return;
    }
    ++inline_;
    if constexpr (std::is_same_v<It, FieldIt>) {
      ContinueFields(static_cast<const Data::CompoundValue&>(container), from);
    } else if (kTagged) {
      ContinueElements(static_cast<const Data::ListValue&>(container), from);
    } else if (op == Op::kMapEntries) {
      ContinueMap(static_cast<const Data::ListValue&>(container), from);
    } else {
      ContinueElements(static_cast<const Data::ListValue&>(container), from);
    }
    --inline_;
  }

  // Leaves on the stack the work of a container's children from `from` on.
  template <typename It>
  void Resume(Op op, const Data::DataValue& container, It from) {
    Item resume{op, Name{}, &container, FieldIt{}, ElementIt{}};
    if constexpr (std::is_same_v<It, FieldIt>) {
      resume.field = from;
    } else {
      resume.element = from;
    }
    stack_.push_back(resume);
  }

  // Writes one member or element: inline when it holds no other value;
  // otherwise leaves the continuation at next, writes the container's
  // opening and returns true (the container's children go first).
  template <typename It>
  bool WriteChild(Op op, const Data::DataValue& parent, It next, const Name& name,
                  const Data::DataValue* child) {
    if (child != nullptr && !child->IsContainer()) {
      WriteName(name);
      WriteScalar(*child);
      return false;
    }
    Resume(op, parent, next);
    WriteValue(name, child);
    return true;
  }

  void ContinueFields(const Data::CompoundValue& compound, FieldIt it) {
    const auto end = compound.GetFields().end();
    for (; it != end; ++it) {
      if (WriteChild(Op::kFields, compound, std::next(it), Name{it->first}, it->second.get())) {
        return;
      }
    }
  }

  void ContinueElements(const Data::ListValue& list, ElementIt it) {
    for (; it != list.end(); ++it) {
      if (WriteChild(Op::kElements, list, std::next(it), Name{}, it->get())) return;
    }
  }

  // One member per "map-entry" element, in list order: the key gives the
  // name (a string its text, an integer its decimal text), the value the
  // member value. Elements that are not map entries, or whose key has no
  // name form, are skipped.
  void ContinueMap(const Data::ListValue& list, ElementIt it) {
    for (; it != list.end(); ++it) {
      const Data::StructValue* entry = AsMapEntry(it->get());
      if (entry == nullptr) continue;
      const auto& fields = entry->GetFields();
      const auto key = fields.find(kKeyField);
      const auto value = fields.find(kValueField);
      if (key == fields.end() || value == fields.end() || !key->second) continue;
      Name name;
      switch (key->second->GetType()) {
        case Data::kTypeString:
          name.text = static_cast<const Data::StringValue&>(*key->second).View();
          break;
        case Data::kTypeLong:
          name.isInteger = true;
          name.integer = static_cast<const Data::IntegerValue&>(*key->second).GetValue();
          break;
        default:
          continue;
      }
      if (WriteChild(Op::kMapEntries, list, std::next(it), name, value->second.get())) return;
    }
  }

  static constexpr int kInlineDepth = 16;

  RapidjsonWriter& w_;
  StreamSink<ORange>& sink_;
  std::vector<Item> stack_;
  // The pages being written, innermost last.
  std::vector<std::shared_ptr<const Data::ListValue>> held_;
  bool paged_ = false;  // a paged list was met
  int inline_ = 0;
  // The text of the page being written by JsonListPages, kept between pages.
  std::string pageText_;
};

}  // namespace

std::size_t FormatDouble(double value, char (&out)[kDoubleTextSize]) {
  if (!std::isfinite(value)) {
    std::memcpy(out, "null", 4);
    return 4;
  }
  // A whole number of at most 15 digits (counts, microseconds), the most
  // common by far, has all its digits exact among printf's 16: they are
  // its decimal digits, without the general conversion.
  if (value >= 0 && value < 1e15 && !std::signbit(value) &&
      value == static_cast<double>(static_cast<std::uint64_t>(value))) {
    char digits[24];
    const auto length = static_cast<std::size_t>(
        std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(value)).ptr -
        digits);
    std::size_t last = length;
    while (last > 1 && digits[last - 1] == '0') --last;
    std::size_t n = 0;
    out[n++] = digits[0];
    out[n++] = '.';
    if (last == 1) {
      out[n++] = '0';
    } else {
      for (std::size_t i = 1; i < last; ++i) out[n++] = digits[i];
    }
    out[n++] = 'E';
    n = static_cast<std::size_t>(std::to_chars(out + n, out + kDoubleTextSize, length - 1).ptr -
                                 out);
    return n;
  }
  // The digits of printf "%.15E" (one digit, the point, 15 digits, the
  // exponent), exact and locale-free.
  char text[64];
  const auto printed =
      std::to_chars(text, text + sizeof text, value, std::chars_format::scientific, 15);
  const char* const textEnd = printed.ptr;
  const char* p = text;
  std::size_t n = 0;
  if (*p == '-') out[n++] = *p++;
  out[n++] = *p++;
  out[n++] = '.';
  ++p;
  const char* fraction = p;
  const char* exponent = std::find(fraction, textEnd, 'e');
  const char* fractionEnd = exponent;
  while (fractionEnd > fraction + 1 && fractionEnd[-1] == '0') --fractionEnd;
  for (const char* c = fraction; c < fractionEnd; ++c) out[n++] = *c;
  out[n++] = 'E';
  p = exponent + 1;
  if (*p == '-') out[n++] = '-';
  if (*p == '-' || *p == '+') ++p;
  while (*p == '0' && p + 1 < textEnd) ++p;
  while (p < textEnd) out[n++] = *p++;
  return n;
}

std::string FormatDouble(double value) {
  char text[kDoubleTextSize];
  return std::string(text, FormatDouble(value, text));
}

bool IsMapList(const Data::ListValue& list) {
  switch (list.GetKind()) {
    case Data::ListValue::kMap:
      return true;
    case Data::ListValue::kList:
    case Data::ListValue::kSet:
      return false;
    default:
      return !list.empty() && AsMapEntry(list.front().get()) != nullptr;
  }
}

void AppendJsonString(std::string_view text, std::string& out) {
  out.push_back('"');
  if (!NeedsEscape(text.data(), text.size())) {
    out.append(text);
  } else {
    // RapidJSON's escapes: the short ones where JSON has them, else \u00XX.
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (!kEscapedBytes[byte]) {
        out.push_back(c);
        continue;
      }
      out.push_back('\\');
      switch (c) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '\b':
          out.push_back('b');
          break;
        case '\f':
          out.push_back('f');
          break;
        case '\n':
          out.push_back('n');
          break;
        case '\r':
          out.push_back('r');
          break;
        case '\t':
          out.push_back('t');
          break;
        default:
          out.append("u00");
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
      }
    }
  }
  out.push_back('"');
}

template <typename Policy, typename Helper>
void ValueToJsonAdapter<Policy, Helper>::Adapt(const Data::DataValuePtr& root,
                                               RapidjsonWriter& writer) {
  Walk<Policy, Helper> walk(writer);
  walk.Begin(root.get());
  walk.Continue(std::numeric_limits<std::size_t>::max());
}

template <typename Policy, typename Helper>
struct ValueToJsonTurns<Policy, Helper>::State {
  explicit State(RapidjsonWriter& writer) : walk(writer) {}
  Walk<Policy, Helper> walk;
};

template <typename Policy, typename Helper>
ValueToJsonTurns<Policy, Helper>::ValueToJsonTurns(const Data::DataValue* root,
                                                   RapidjsonWriter& writer)
    : state_(std::make_unique<State>(writer)) {
  state_->walk.Begin(root);
}

template <typename Policy, typename Helper>
ValueToJsonTurns<Policy, Helper>::~ValueToJsonTurns() = default;

template <typename Policy, typename Helper>
bool ValueToJsonTurns<Policy, Helper>::Continue(std::size_t bytes) {
  return state_->walk.Continue(bytes);
}

template class ValueToJsonAdapter<Secure, ValueToJsonAdapterHelper>;
template class ValueToJsonAdapter<Secure, DirectValueToJsonAdapterHelper>;
template class ValueToJsonAdapter<Masked, ValueToJsonAdapterHelper>;
template class ValueToJsonAdapter<Masked, DirectValueToJsonAdapterHelper>;
template class ValueToJsonTurns<Secure, ValueToJsonAdapterHelper>;
template class ValueToJsonTurns<Secure, DirectValueToJsonAdapterHelper>;

}  // namespace Sorn::Protocol::Json
