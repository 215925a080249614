#include "sorn/core/protocol/detail/JsonRequestHandler.h"

#include <map>
#include <utility>

#include "sorn/core/common/Base64.h"
#include "sorn/core/common/Utf8.h"
#include "sorn/core/protocol/detail/JsonMessages.h"

namespace Sorn::Protocol::Json {

enum class FrameKind : std::uint8_t {
  kStart,          // expects the request object
  kRequest,        // request members
  kText,           // one string into `text`
  kParamsValue,    // expects the params object
  kParams,         // params members
  kCtxValue,       // expects the ctx object
  kCtx,            // ctx members
  kAppValue,       // expects the appCtx object
  kApp,            // appCtx keys
  kAppEntry,       // one appCtx text
  kSecurityValue,  // expects the securityCtx object
  kSecurity,       // securityCtx keys
  kSecurityEntry,  // a text or an object of texts
  kSecurityMap,    // keys of a security entry's object
  kValue,          // one value into `slot`
  kList,           // elements of `building`
  kTagged,         // the type tag of a tagged object
  kBinary,         // base64 text of a blob
  kSecret,         // text of a secret
  kOptional,       // the value of `building`, or null
  kNamed,          // expects the object holding the name member
  kName,           // the name of a structure or error
  kFieldsValue,    // expects the fields object of `building`
  kFields,         // field names of `compound`, each followed by its value
  kFailed,         // after a failure: every event is unexpected
};

struct JsonRequestHandler::Frame {
  explicit Frame(FrameKind k) : kind(k) {}

  FrameKind kind;
  // A value slot inside a list, structure, error or optional: a tagged
  // object without a tag would leave it empty, so that is refused there.
  bool required = false;
  // kOptional: its value (or null) has come. kName: the name has come.
  bool done = false;
  // kNamed, kName: an error rather than a structure.
  bool isError = false;
  Data::DataValuePtr* slot = nullptr;
  // The target of the frame's kind (one per kind, so frames stay small).
  union {
    std::string* text = nullptr;
    Core::ExecutionContext* context;
    Core::WrapT* appEntry;
    Core::SecurityContextWrappedEntry* securityEntry;
    std::map<std::string, std::string>* securityMap;
    // kFields: the structure or error its fields go into (the kFieldsValue
    // frame below holds it).
    Data::CompoundValue* compound;
  };
  std::shared_ptr<Data::DataValue> building;
};

namespace {

using Frame = JsonRequestHandler::Frame;

Frame TextFrame(std::string* text) {
  Frame f{FrameKind::kText};
  f.text = text;
  return f;
}

Frame SlotFrame(FrameKind kind, Data::DataValuePtr* slot, bool required) {
  Frame f{kind};
  f.slot = slot;
  f.required = required;
  return f;
}

Frame ContextFrame(FrameKind kind, Core::ExecutionContext* context) {
  Frame f{kind};
  f.context = context;
  return f;
}

Frame BuildingFrame(FrameKind kind, Data::DataValuePtr* slot,
                    std::shared_ptr<Data::DataValue> building) {
  Frame f{kind};
  f.slot = slot;
  f.building = std::move(building);
  return f;
}

// The content frame of an opener frame.
FrameKind ContentOf(FrameKind opener) {
  switch (opener) {
    case FrameKind::kStart:
      return FrameKind::kRequest;
    case FrameKind::kParamsValue:
      return FrameKind::kParams;
    case FrameKind::kCtxValue:
      return FrameKind::kCtx;
    case FrameKind::kAppValue:
      return FrameKind::kApp;
    case FrameKind::kSecurityValue:
      return FrameKind::kSecurity;
    default:
      return FrameKind::kName;
  }
}

// The frame that fills the entry of key in the application or security map
// that keys reads; the entry is added empty when absent.
Frame EntryFrame(const Frame& keys, const std::string& key) {
  if (keys.kind == FrameKind::kApp) {
    Frame entry{FrameKind::kAppEntry};
    entry.appEntry = &keys.context->GetApplicationContext()[key];
    return entry;
  }
  Frame entry{FrameKind::kSecurityEntry};
  entry.securityEntry = &keys.context->GetSecurityContext()[key];
  return entry;
}

bool IsValueStart(Token token) {
  switch (token) {
    case kTokenNull:
    case kTokenBool:
    case kTokenLong:
    case kTokenDouble:
    case kTokenString:
    case kTokenStartObj:
    case kTokenStartArray:
      return true;
    default:
      return false;
  }
}

}  // namespace

JsonRequestHandler::JsonRequestHandler() : arena_(Data::ValueArena::Begin()), make_(arena_) {
  frames_.push_back(Frame{FrameKind::kStart});
}

// The values read stay valid for as long as anyone holds them; the arena
// follows the last of them.
JsonRequestHandler::~JsonRequestHandler() {
  frames_.clear();
  arena_->EndBuild();
}

Data::DataValuePtr JsonRequestHandler::MakeScalar(const Event& event) const {
  switch (event.token) {
    case kTokenNull:
      return make_.Plain<Data::VoidValue>();
    case kTokenBool:
      return make_.Plain<Data::BooleanValue>(event.boolean);
    case kTokenLong:
      return make_.Plain<Data::IntegerValue>(event.integer);
    case kTokenDouble:
      return make_.Plain<Data::DoubleValue>(event.number);
    default:
      return make_.Plain<Data::StringValue>(event.text);
  }
}

void JsonRequestHandler::RecordError(BaseMessage message) {
  if (messages_.size() < kMaxRecordedMessages) messages_.push_back(std::move(message));
  frames_.clear();
  frames_.push_back(Frame{FrameKind::kFailed});
}

void JsonRequestHandler::Unexpected(Token token) {
  RecordError(MakeJsonMessage(kMsgInvalidToken, GetTokenName(token)));
}

void JsonRequestHandler::Deliver(const Event& event) {
  // Each round either consumes the event or pops or pushes one frame; a
  // push is always followed by a consuming round, so this ends.
  while (!Step(event)) {
  }
}

bool JsonRequestHandler::PushMemberFrame(const Frame& f, std::string_view name) {
  const RequestMember member = LookupRequestMember(name);
  switch (f.kind) {
    case FrameKind::kRequest:
      switch (member) {
        case kMemberJsonRpc:
          frames_.push_back(TextFrame(&request_.jsonrpc));
          return true;
        case kMemberId:
          frames_.push_back(TextFrame(&request_.id));
          return true;
        case kMemberMethod:
          frames_.push_back(TextFrame(&request_.method));
          return true;
        case kMemberParams:
          frames_.push_back(Frame{FrameKind::kParamsValue});
          return true;
        default:
          return false;
      }
    case FrameKind::kParams:
      switch (member) {
        case kMemberServiceId:
          frames_.push_back(TextFrame(&request_.serviceId));
          return true;
        case kMemberOperationId:
          frames_.push_back(TextFrame(&request_.operationId));
          return true;
        case kMemberInput:
          frames_.push_back(SlotFrame(FrameKind::kValue, &request_.input, false));
          return true;
        case kMemberCtx:
          // A later "ctx" replaces the earlier context entirely.
          request_.context = std::make_shared<Core::ExecutionContext>();
          frames_.push_back(ContextFrame(FrameKind::kCtxValue, request_.context.get()));
          return true;
        default:
          return false;
      }
    default:
      // kCtx.
      switch (member) {
        case kMemberAppCtx:
          frames_.push_back(ContextFrame(FrameKind::kAppValue, f.context));
          return true;
        case kMemberSecurityCtx:
          frames_.push_back(ContextFrame(FrameKind::kSecurityValue, f.context));
          return true;
        default:
          return false;
      }
  }
}

bool JsonRequestHandler::StoreBuilt() {
  Frame& f = frames_.back();
  *f.slot = std::move(f.building);
  frames_.pop_back();
  return false;
}

bool JsonRequestHandler::StepValue(const Event& event) {
  Frame& f = frames_.back();
  Data::DataValuePtr* slot = f.slot;
  switch (event.token) {
    case kTokenNull:
    case kTokenBool:
    case kTokenLong:
    case kTokenDouble:
    case kTokenString:
      *slot = MakeScalar(event);
      break;
    case kTokenStartArray:
      frames_.push_back(
          BuildingFrame(FrameKind::kList, slot, make_.List(Data::ListValue::kUnspecified)));
      return true;
    case kTokenStartObj:
      frames_.push_back(SlotFrame(FrameKind::kTagged, slot, f.required));
      return true;
    case kTokenEndObj:
    case kTokenEndArray:
      break;
    default:
      Unexpected(event.token);
      return true;
  }
  frames_.pop_back();
  return true;
}

bool JsonRequestHandler::Step(const Event& event) {
  if (frames_.empty()) {
    Unexpected(event.token);
    return true;
  }
  switch (frames_.back().kind) {
    case FrameKind::kStart:
    case FrameKind::kParamsValue:
    case FrameKind::kCtxValue:
    case FrameKind::kAppValue:
    case FrameKind::kSecurityValue:
    case FrameKind::kNamed:
      return StepOpener(event);
    case FrameKind::kRequest:
    case FrameKind::kParams:
    case FrameKind::kCtx:
      return StepRequestMember(event);
    case FrameKind::kText:
      return StepText(event);
    case FrameKind::kApp:
    case FrameKind::kSecurity:
      return StepContextKey(event);
    case FrameKind::kAppEntry:
      return StepAppEntry(event);
    case FrameKind::kSecurityEntry:
      return StepSecurityEntry(event);
    case FrameKind::kSecurityMap:
      return StepSecurityMap(event);
    case FrameKind::kValue:
      return StepValue(event);
    case FrameKind::kList:
      return StepList(event);
    case FrameKind::kTagged:
      return StepTagged(event);
    case FrameKind::kBinary:
      return StepBinary(event);
    case FrameKind::kSecret:
      return StepSecret(event);
    case FrameKind::kOptional:
      return StepOptional(event);
    case FrameKind::kName:
      return StepName(event);
    case FrameKind::kFieldsValue:
      return StepFieldsValue(event);
    case FrameKind::kFields:
      return StepFields(event);
    case FrameKind::kFailed:
      break;
  }
  Unexpected(event.token);
  return true;
}

// The member frames (request, params, ctx, app, security, security map,
// tagged) end with their object: pop, and the frame below sees the same end.
bool JsonRequestHandler::EndMembers(Token token) {
  if (token == kTokenEndObj) {
    frames_.pop_back();
    return false;
  }
  Unexpected(token);
  return true;
}

// An opener: its object start pushes the frame of the object's content
// (with the same target), whose end comes back here.
bool JsonRequestHandler::StepOpener(const Event& event) {
  Frame& f = frames_.back();
  const Token token = event.token;
  if (token == kTokenStartObj) {
    Frame content = f;
    content.kind = ContentOf(f.kind);
    frames_.push_back(std::move(content));
  } else if (token == kTokenEndObj) {
    frames_.pop_back();
  } else {
    Unexpected(token);
  }
  return true;
}

bool JsonRequestHandler::StepRequestMember(const Event& event) {
  if (event.token != kTokenString) return EndMembers(event.token);
  if (!PushMemberFrame(frames_.back(), event.text)) {
    RecordError(MakeJsonMessage(kMsgInvalidRequestField, std::string(event.text)));
  }
  return true;
}

template <typename Store>
bool JsonRequestHandler::TakeText(const Event& event, Store&& store) {
  if (event.token == kTokenString) {
    store(frames_.back(), event.text);
    frames_.pop_back();
  } else {
    Unexpected(event.token);
  }
  return true;
}

bool JsonRequestHandler::StepText(const Event& event) {
  return TakeText(event, [](Frame& f, std::string_view text) { f.text->assign(text); });
}

bool JsonRequestHandler::StepContextKey(const Event& event) {
  if (event.token != kTokenString) return EndMembers(event.token);
  frames_.push_back(EntryFrame(frames_.back(), std::string(event.text)));
  return true;
}

bool JsonRequestHandler::StepAppEntry(const Event& event) {
  return TakeText(event, [](Frame& f, std::string_view text) { *f.appEntry = std::string(text); });
}

// A security entry is a text or an object of texts.
bool JsonRequestHandler::StepSecurityEntry(const Event& event) {
  Frame& f = frames_.back();
  const Token token = event.token;
  if (token == kTokenString) {
    f.securityEntry->value = std::string(event.text);
    frames_.pop_back();
  } else if (token == kTokenStartObj) {
    Core::SecurityContextValue& value = f.securityEntry->value;
    value.text.clear();
    value.map.clear();
    value.kind = Core::SecurityContextValue::kMap;
    Frame map{FrameKind::kSecurityMap};
    map.securityMap = &value.map;
    frames_.push_back(std::move(map));
  } else if (token == kTokenEndObj) {
    frames_.pop_back();
  } else {
    Unexpected(token);
  }
  return true;
}

bool JsonRequestHandler::StepSecurityMap(const Event& event) {
  if (event.token != kTokenString) return EndMembers(event.token);
  Frame& f = frames_.back();
  frames_.push_back(TextFrame(&(*f.securityMap)[std::string(event.text)]));
  return true;
}

bool JsonRequestHandler::StepList(const Event& event) {
  Frame& f = frames_.back();
  const Token token = event.token;
  auto& list = static_cast<Data::ListValue&>(*f.building);
  // (A scalar element is placed by the token's handler.)
  if (IsValueStart(token)) {
    list.push_back(nullptr);
    frames_.push_back(SlotFrame(FrameKind::kValue, &list.back(), true));
    return false;
  }
  if (token == kTokenEndArray) return StoreBuilt();
  Unexpected(token);
  return true;
}

bool JsonRequestHandler::StepTagged(const Event& event) {
  Frame& f = frames_.back();
  const Token token = event.token;
  if (token == kTokenString) {
    // A tagged object has exactly one member.
    if (*f.slot) {
      Unexpected(token);
      return true;
    }
    const TypeTag tag = LookupTypeTag(event.text);
    switch (tag) {
      case kTagBinary:
        frames_.push_back(SlotFrame(FrameKind::kBinary, f.slot, true));
        return true;
      case kTagSecret:
        frames_.push_back(SlotFrame(FrameKind::kSecret, f.slot, true));
        return true;
      case kTagOptional:
        frames_.push_back(
            BuildingFrame(FrameKind::kOptional, f.slot, make_.Make<Data::OptionalValue>()));
        return true;
      case kTagStructure:
      case kTagError: {
        Frame named = SlotFrame(FrameKind::kNamed, f.slot, true);
        named.isError = tag == kTagError;
        frames_.push_back(std::move(named));
        return true;
      }
      default:
        RecordError(MakeJsonMessage(kMsgInvalidType, std::string(event.text)));
        return true;
    }
  }
  // "{}" as the request's input leaves it unset (the params check answers
  // that); inside a value it would leave a hole.
  if (token == kTokenEndObj && f.required && !*f.slot) {
    Unexpected(token);
    return true;
  }
  return EndMembers(token);
}

bool JsonRequestHandler::StepBinary(const Event& event) {
  Frame& f = frames_.back();
  if (event.token == kTokenString && !*f.slot) {
    std::string error;
    auto bytes = Base64Decode(event.text, error);
    if (!error.empty()) {
      RecordError(MakeJsonMessage(kMsgInvalidBase64, error));
      return true;
    }
    *f.slot = make_.Make<Data::BlobValue>(std::move(bytes));
    frames_.pop_back();
    return true;
  }
  Unexpected(event.token);
  return true;
}

bool JsonRequestHandler::StepSecret(const Event& event) {
  return TakeText(event, [this](Frame& f, std::string_view text) {
    *f.slot = make_.Make<Data::SecretValue>(std::string(text));
  });
}

bool JsonRequestHandler::StepOptional(const Event& event) {
  Frame& f = frames_.back();
  const Token token = event.token;
  auto& optional = static_cast<Data::OptionalValue&>(*f.building);
  if (token == kTokenEndObj) return StoreBuilt();
  // One value (or null) per optional; a further member is refused rather
  // than taken as a second value.
  if (f.done || !IsValueStart(token)) {
    Unexpected(token);
    return true;
  }
  f.done = true;
  if (token == kTokenNull) return true;
  frames_.push_back(SlotFrame(FrameKind::kValue, &optional.SetValue(nullptr), true));
  return false;
}

bool JsonRequestHandler::StepName(const Event& event) {
  Frame& f = frames_.back();
  const Token token = event.token;
  if (token == kTokenString && !f.done) {
    f.done = true;
    std::shared_ptr<Data::DataValue> value;
    if (f.isError) {
      value = make_.Error(std::string(event.text));
    } else {
      value = make_.Struct(std::string(event.text));
    }
    frames_.push_back(BuildingFrame(FrameKind::kFieldsValue, f.slot, std::move(value)));
    return true;
  }
  // Without a name there is no value to fill, and the brackets that follow
  // would no longer match the frames.
  if (token == kTokenEndObj && f.done) {
    frames_.pop_back();
    return true;
  }
  Unexpected(token);
  return true;
}

bool JsonRequestHandler::StepFieldsValue(const Event& event) {
  Frame& f = frames_.back();
  const Token token = event.token;
  if (token == kTokenStartObj) {
    Frame fields{FrameKind::kFields};
    fields.compound = static_cast<Data::CompoundValue*>(f.building.get());
    frames_.push_back(std::move(fields));
    return true;
  }
  if (token == kTokenEndObj) return StoreBuilt();
  Unexpected(token);
  return true;
}

// A field name, then its value: an array or object gets a value frame (the
// reader delivers a value after every name; a plain value is placed in the
// field's slot by the token's handler).
bool JsonRequestHandler::StepFields(const Event& event) {
  Frame& f = frames_.back();
  const Token token = event.token;
  if (f.slot != nullptr) {
    Data::DataValuePtr* slot = f.slot;
    f.slot = nullptr;
    frames_.push_back(SlotFrame(FrameKind::kValue, slot, true));
    return false;
  }
  if (token == kTokenString) {
    // Appended as it comes and put in order (a repeated name keeping its
    // last value) when the object ends: a client chooses the order, and
    // placing each field in turn would cost time quadratic in their number.
    f.slot = &f.compound->GetFields().AppendUnordered(event.text);
    return true;
  }
  if (token == kTokenEndObj) {
    f.compound->GetFields().Order();
    frames_.pop_back();
    return false;
  }
  Unexpected(token);
  return true;
}

template <typename T, typename... A>
bool JsonRequestHandler::Place(A&&... value) {
  if (frames_.empty()) return false;
  Frame& f = frames_.back();
  if (f.kind == FrameKind::kList) {
    make_.AppendPlain<T>(static_cast<Data::ListValue&>(*f.building), std::forward<A>(value)...);
    return true;
  }
  if (f.kind == FrameKind::kFields && f.slot != nullptr) {
    make_.PlainField<T>(*f.compound, *std::exchange(f.slot, nullptr), std::forward<A>(value)...);
    return true;
  }
  return false;
}

bool JsonRequestHandler::Null() {
  if (Place<Data::VoidValue>()) return true;
  Deliver(Event{kTokenNull});
  return true;
}

bool JsonRequestHandler::Bool(bool value) {
  if (Place<Data::BooleanValue>(value)) return true;
  Event e{kTokenBool};
  e.boolean = value;
  Deliver(e);
  return true;
}

bool JsonRequestHandler::Int(int value) { return Int64(value); }
bool JsonRequestHandler::Uint(unsigned value) { return Int64(static_cast<std::int64_t>(value)); }
bool JsonRequestHandler::Uint64(std::uint64_t value) {
  return Int64(static_cast<std::int64_t>(value));
}

bool JsonRequestHandler::Int64(std::int64_t value) {
  if (Place<Data::IntegerValue>(value)) return true;
  Event e{kTokenLong};
  e.integer = value;
  Deliver(e);
  return true;
}

bool JsonRequestHandler::Double(double value) {
  if (Place<Data::DoubleValue>(value)) return true;
  Event e{kTokenDouble};
  e.number = value;
  Deliver(e);
  return true;
}

bool JsonRequestHandler::RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
  // Only with kParseNumbersAsStringsFlag, which the reader does not use.
  return String(text, length, copy);
}

// Texts read are stored and written back to clients unchanged, so each must
// be UTF-8. They are checked decoded, as they will be kept: RapidJSON pairs a
// high surrogate escape with its low one but turns a lone low one ("\udd1e")
// into the three bytes of a surrogate, which this check refuses like any
// other sequence that is no UTF-8.
bool JsonRequestHandler::String(const char* text, rapidjson::SizeType length, bool) {
  if (!Utf8::IsValid(std::string_view(text, length))) return false;
  if (Place<Data::StringValue>(std::string_view(text, length))) return true;
  Event e{kTokenString};
  e.text = std::string_view(text, length);
  Deliver(e);
  return true;
}

bool JsonRequestHandler::Key(const char* text, rapidjson::SizeType length, bool) {
  if (!Utf8::IsValid(std::string_view(text, length))) return false;
  Event e{kTokenString};
  e.text = std::string_view(text, length);
  Deliver(e);
  return true;
}

bool JsonRequestHandler::Open(Token token) {
  if (++depth_ > kMaxNestingDepth) {
    messages_.push_back(MakeJsonMessage(
        kMsgDeserializer, "nesting deeper than " + std::to_string(kMaxNestingDepth) + " levels"));
    return false;
  }
  Deliver(Event{token});
  return true;
}

bool JsonRequestHandler::StartObject() { return Open(kTokenStartObj); }

bool JsonRequestHandler::EndObject(rapidjson::SizeType) {
  --depth_;
  Deliver(Event{kTokenEndObj});
  return true;
}

bool JsonRequestHandler::StartArray() { return Open(kTokenStartArray); }

bool JsonRequestHandler::EndArray(rapidjson::SizeType) {
  --depth_;
  Deliver(Event{kTokenEndArray});
  return true;
}

}  // namespace Sorn::Protocol::Json
