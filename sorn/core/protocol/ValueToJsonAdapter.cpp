#include "sorn/core/protocol/ValueToJsonAdapter.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "sorn/core/common/Base64.h"
#include "sorn/core/protocol/JsonNames.h"

namespace Sorn::Protocol::Json {
namespace {

constexpr const char* kMapEntryName = "map-entry";
constexpr const char* kMaskedSecret = "<secret>";

rapidjson::SizeType Length(const std::string& text) {
  return static_cast<rapidjson::SizeType>(text.size());
}

void WriteKey(RapidjsonWriter& w, const char* name) {
  w.Key(name, static_cast<rapidjson::SizeType>(std::strlen(name)));
}

void WriteKey(RapidjsonWriter& w, const std::string& name) { w.Key(name.data(), Length(name)); }

void WriteString(RapidjsonWriter& w, const std::string& text) {
  w.String(text.data(), Length(text));
}

const Data::StructValue* AsMapEntry(const Data::DataValuePtr& value) {
  if (!value || value->GetType() != Data::kTypeStructure) return nullptr;
  const auto& entry = static_cast<const Data::StructValue&>(*value);
  return entry.GetName() == kMapEntryName ? &entry : nullptr;
}

// Turns the key of a map entry into a member name: a string gives its text,
// an integer its decimal text; any other kind gives no name.
class MapEntryVisitor final : public Data::ValueVisitor {
 public:
  const std::string* name = nullptr;
  std::optional<std::string> ownName;

  void Visit(const std::shared_ptr<const Data::StringValue>& v) override { name = &v->GetValue(); }
  void Visit(const std::shared_ptr<const Data::IntegerValue>& v) override {
    ownName = std::to_string(static_cast<long long>(v->GetValue()));
  }
  void Visit(const std::shared_ptr<const Data::VoidValue>&) override {}
  void Visit(const std::shared_ptr<const Data::DoubleValue>&) override {}
  void Visit(const std::shared_ptr<const Data::BooleanValue>&) override {}
  void Visit(const std::shared_ptr<const Data::BlobValue>&) override {}
  void Visit(const std::shared_ptr<const Data::SecretValue>&) override {}
  void Visit(const std::shared_ptr<const Data::ErrorValue>&) override {}
  void Visit(const std::shared_ptr<const Data::OptionalValue>&) override {}
  void Visit(const std::shared_ptr<const Data::ListValue>&) override {}
  void Visit(const std::shared_ptr<const Data::StructValue>&) override {}
};

template <typename Policy, typename Helper>
struct Walk {
  using Adapter = ValueToJsonAdapter<Policy, Helper>;
  using Src = typename Adapter::SrcType;
  using Queue = typename Adapter::Queue;
  using Step = typename Queue::Step;
  using Writer = RapidjsonWriter;
  static constexpr bool kTagged = Helper::kTagged;

  static void WriteName(const Src& src, Writer& w) {
    if (src.name != nullptr) {
      WriteKey(w, *src.name);
    } else if (src.ownName) {
      WriteKey(w, *src.ownName);
    }
  }

  template <typename V>
  static const V& As(const Src& src) {
    return static_cast<const V&>(*src.value);
  }

  static void Null(const Src& s, Writer* const& w, Queue&, BaseMessageList&) {
    WriteName(s, *w);
    w->Null();
  }
  static void Integer(const Src& s, Writer* const& w, Queue&, BaseMessageList&) {
    WriteName(s, *w);
    w->Int64(As<Data::IntegerValue>(s).GetValue());
  }
  static void Double(const Src& s, Writer* const& w, Queue&, BaseMessageList&) {
    WriteName(s, *w);
    const double value = As<Data::DoubleValue>(s).GetValue();
    char text[kDoubleTextSize];
    const std::size_t length = FormatDouble(value, text);
    w->RawValue(text, length, std::isfinite(value) ? rapidjson::kNumberType : rapidjson::kNullType);
  }
  static void Boolean(const Src& s, Writer* const& w, Queue&, BaseMessageList&) {
    WriteName(s, *w);
    w->Bool(As<Data::BooleanValue>(s).GetValue());
  }
  static void String(const Src& s, Writer* const& w, Queue&, BaseMessageList&) {
    WriteName(s, *w);
    WriteString(*w, As<Data::StringValue>(s).GetValue());
  }
  // A one-member object in the tagged form, the bare text in the clean one.
  static void Tagged(const Src& s, Writer& w, const char* tag, const std::string& text) {
    WriteName(s, w);
    if constexpr (kTagged) {
      w.StartObject();
      WriteKey(w, tag);
      WriteString(w, text);
      w.EndObject();
    } else {
      WriteString(w, text);
    }
  }
  static void Blob(const Src& s, Writer* const& w, Queue&, BaseMessageList&) {
    Tagged(s, *w, GetTypeTagName(kTagBinary), Base64Encode(As<Data::BlobValue>(s).GetValue()));
  }
  static void Secret(const Src& s, Writer* const& w, Queue&, BaseMessageList&) {
    static const std::string masked = kMaskedSecret;
    const std::string& text = Policy::kMaskSecrets ? masked : As<Data::SecretValue>(s).GetValue();
    Tagged(s, *w, GetTypeTagName(kTagSecret), text);
  }
  static void EndObject(const Src&, Writer* const& w, Queue&, BaseMessageList&) { w->EndObject(); }
  static void EndArray(const Src&, Writer* const& w, Queue&, BaseMessageList&) { w->EndArray(); }

  template <int Tag>
  static void Compound(const Src& s, Writer* const& w, Queue& q, BaseMessageList&) {
    WriteName(s, *w);
    const auto& compound = As<Data::CompoundValue>(s);
    int closers = 1;
    if constexpr (kTagged) {
      w->StartObject();
      WriteKey(*w, GetTypeTagName(Tag));
      w->StartObject();
      WriteKey(*w, compound.GetName());
      closers = 3;
    }
    w->StartObject();
    for (int i = 0; i < closers; ++i) q.PushBack(Src{}, &EndObject, w);
    const auto& fields = compound.GetFields();
    for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
      Push(q, w, Src{&it->first, std::nullopt, it->second});
    }
  }

  static void Optional(const Src& s, Writer* const& w, Queue& q, BaseMessageList&) {
    const auto& optional = As<Data::OptionalValue>(s);
    if constexpr (kTagged) {
      WriteName(s, *w);
      w->StartObject();
      WriteKey(*w, GetTypeTagName(kTagOptional));
      q.PushBack(Src{}, &EndObject, w);
      Push(q, w, Src{nullptr, std::nullopt, optional.GetValue()});
    } else {
      // The held value stands in the optional's place, under its name.
      Push(q, w, Src{s.name, s.ownName, optional.GetValue()});
    }
  }

  static void List(const Src& s, Writer* const& w, Queue& q, BaseMessageList&) {
    WriteName(s, *w);
    const auto& list = As<Data::ListValue>(s);
    if constexpr (!kTagged) {
      if (IsMapList(list)) {
        WriteMapAsObject(list, *w, q);
        return;
      }
    }
    w->StartArray();
    q.PushBack(Src{}, &EndArray, w);
    for (auto it = list.rbegin(); it != list.rend(); ++it)
      Push(q, w, Src{nullptr, std::nullopt, *it});
  }

  // One member per "map-entry" element, in list order: the key gives the
  // name, the value the member value. Elements that are not map entries,
  // or whose key has no name form, are skipped.
  static void WriteMapAsObject(const Data::ListValue& list, Writer& w, Queue& q) {
    w.StartObject();
    q.PushBack(Src{}, &EndObject, &w);
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      const Data::StructValue* entry = AsMapEntry(*it);
      if (entry == nullptr) continue;
      const auto& fields = entry->GetFields();
      const auto key = fields.find("key");
      const auto value = fields.find("value");
      if (key == fields.end() || value == fields.end() || !key->second) continue;
      MapEntryVisitor names;
      key->second->Accept(names);
      if (names.name == nullptr && !names.ownName) continue;
      Push(q, &w, Src{names.name, std::move(names.ownName), value->second});
    }
  }

  // Pushes the entry that writes src: the visitor picks the step of the
  // value's kind.
  class ValueToEntriesVisitor final : public Data::ValueVisitor {
   public:
    Step step = &Null;

    void Visit(const std::shared_ptr<const Data::VoidValue>&) override { step = &Null; }
    void Visit(const std::shared_ptr<const Data::IntegerValue>&) override { step = &Integer; }
    void Visit(const std::shared_ptr<const Data::DoubleValue>&) override { step = &Double; }
    void Visit(const std::shared_ptr<const Data::BooleanValue>&) override { step = &Boolean; }
    void Visit(const std::shared_ptr<const Data::BlobValue>&) override { step = &Blob; }
    void Visit(const std::shared_ptr<const Data::StringValue>&) override { step = &String; }
    void Visit(const std::shared_ptr<const Data::SecretValue>&) override { step = &Secret; }
    void Visit(const std::shared_ptr<const Data::ErrorValue>&) override {
      step = &Compound<kTagError>;
    }
    void Visit(const std::shared_ptr<const Data::OptionalValue>&) override { step = &Optional; }
    void Visit(const std::shared_ptr<const Data::ListValue>&) override { step = &List; }
    void Visit(const std::shared_ptr<const Data::StructValue>&) override {
      step = &Compound<kTagStructure>;
    }
  };

  static void Push(Queue& q, Writer* w, Src src) {
    ValueToEntriesVisitor visitor;
    // A null slot (a value still being built) is written as null rather
    // than dereferenced.
    if (src.value) src.value->Accept(visitor);
    q.PushBack(std::move(src), visitor.step, w);
  }
};

}  // namespace

std::size_t FormatDouble(double value, char (&out)[kDoubleTextSize]) {
  if (!std::isfinite(value)) {
    std::memcpy(out, "null", 4);
    return 4;
  }
  char text[100];
  std::snprintf(text, sizeof text, "%.15E", value);
  // "%.15E" prints one digit before the point; the point itself depends on
  // the locale, so it is found by position and written as '.'.
  const char* p = text;
  std::size_t n = 0;
  if (*p == '-') out[n++] = *p++;
  out[n++] = *p++;
  out[n++] = '.';
  ++p;
  const char* fraction = p;
  const char* exponent = std::strchr(fraction, 'E');
  const char* fractionEnd = exponent;
  while (fractionEnd > fraction + 1 && fractionEnd[-1] == '0') --fractionEnd;
  for (const char* c = fraction; c < fractionEnd; ++c) out[n++] = *c;
  out[n++] = 'E';
  p = exponent + 1;
  if (*p == '-') out[n++] = '-';
  if (*p == '-' || *p == '+') ++p;
  while (*p == '0' && p[1] != '\0') ++p;
  while (*p != '\0') out[n++] = *p++;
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
      return !list.empty() && AsMapEntry(list.front()) != nullptr;
  }
}

template <typename Policy, typename Helper>
void ValueToJsonAdapter<Policy, Helper>::Adapt(const Data::DataValuePtr& root,
                                               RapidjsonWriter& writer) {
  using W = Walk<Policy, Helper>;
  Queue queue;
  W::Push(queue, &writer, SrcType{nullptr, std::nullopt, root});
  BaseMessageList unused;
  queue.Run(unused);
}

template class ValueToJsonAdapter<Secure, ValueToJsonAdapterHelper>;
template class ValueToJsonAdapter<Secure, DirectValueToJsonAdapterHelper>;
template class ValueToJsonAdapter<Masked, ValueToJsonAdapterHelper>;
template class ValueToJsonAdapter<Masked, DirectValueToJsonAdapterHelper>;

}  // namespace Sorn::Protocol::Json
