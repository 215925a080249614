#pragma once

// Sorn::Data::DataValue: the dynamically typed, reference-counted value tree
// that carries every input, output and error of a remote call.
//
// Values are made only by their factories (one make_shared allocation each,
// so the shared self-reference that Accept relies on is always hooked up).
// The code that created a value fills it (SetField, list appends,
// OptionalValue::SetValue) on its own thread; once handed on as a shared
// pointer to const it is never changed, and any thread may read, visit and
// print it at the same time.
//
// Text forms and destruction never recurse along the tree, so a value nested
// to any depth can be printed and released on a small stack.
//
// A builder that makes a whole tree at once (the JSON-RPC request reader)
// may make its values in a ValueArena through a ValueFactory: they are the
// same classes, shared and immutable in the same way, and the arena lives as
// long as the last of them (ValueArena.h).

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "sorn/core/common/BaseMessage.h"
#include "sorn/core/data/detail/TypeCode.h"
#include "sorn/core/data/detail/ValueArena.h"
#include "sorn/core/data/detail/ValueStorage.h"

namespace Sorn::Data {

class ValueVisitor;
class DataValue;
class VoidValue;
class IntegerValue;
class DoubleValue;
class BooleanValue;
class BlobValue;
class StringValue;
class SecretValue;
class ErrorValue;
class OptionalValue;
class ListValue;
class StructValue;
class CompoundValue;
class ValueFactory;

using DataValuePtr = std::shared_ptr<const DataValue>;

class DataValue : public std::enable_shared_from_this<DataValue> {
 public:
  DataValue(const DataValue&) = delete;
  DataValue& operator=(const DataValue&) = delete;
  virtual ~DataValue();

  // Type code of the value's kind (TypeCode.h).
  virtual std::int32_t GetType() const = 0;
  // Calls the visitor operation of the value's kind with a shared pointer to
  // this value, which keeps it alive during the visit.
  virtual void Accept(ValueVisitor& visitor) const = 0;
  // Debug text (the form of each kind is in ValueText.cpp).
  virtual std::string ToString() const = 0;
  // Whether the value can hold other values (list, optional, structure,
  // error).
  bool IsContainer() const { return container_; }

 protected:
  // Only factories construct values: the key cannot be named outside the
  // value classes.
  struct Key {
    explicit Key() = default;
  };
  friend class ValueFactory;
  DataValue() = default;
  // Containers (lists, optionals, structures, errors) hold children.
  explicit DataValue(bool container) : container_(container) {}

  // Moves the child values out so that a parent's destructor can release a
  // deep tree level by level instead of recursing.
  virtual void DetachChildren(std::vector<DataValuePtr>& out);

  // Releases the given children without recursion.
  static void ReleaseChildren(std::vector<DataValuePtr>&& children);
  // A container's destructor: releases its children without recursion (when
  // a release is already running on this thread, only queues them for it).
  void ReleaseOwnChildren();

 private:
  bool container_ = false;
};

class ValueVisitor {
 public:
  virtual ~ValueVisitor();
  virtual void Visit(const std::shared_ptr<const VoidValue>& value) = 0;
  virtual void Visit(const std::shared_ptr<const IntegerValue>& value) = 0;
  virtual void Visit(const std::shared_ptr<const DoubleValue>& value) = 0;
  virtual void Visit(const std::shared_ptr<const BooleanValue>& value) = 0;
  virtual void Visit(const std::shared_ptr<const BlobValue>& value) = 0;
  virtual void Visit(const std::shared_ptr<const StringValue>& value) = 0;
  virtual void Visit(const std::shared_ptr<const SecretValue>& value) = 0;
  virtual void Visit(const std::shared_ptr<const ErrorValue>& value) = 0;
  virtual void Visit(const std::shared_ptr<const OptionalValue>& value) = 0;
  virtual void Visit(const std::shared_ptr<const ListValue>& value) = 0;
  virtual void Visit(const std::shared_ptr<const StructValue>& value) = 0;
};

// The debug text of any value; used by every kind's ToString.
std::string ValueText(const DataValue& value);
// The same text when it takes at most atMost bytes; else only a prefix of it
// longer than atMost, made in time bounded by atMost rather than by the
// value (a message that quotes a client's value keeps only its start).
std::string ValueText(const DataValue& value, std::size_t atMost);

// Type code, visitor dispatch and text, implemented once for every kind.
// The visitor's slot is chosen by the value's class, never by a type switch.
template <typename Self, std::int32_t Code, typename Base = DataValue>
class BasicValue : public Base {
 public:
  std::int32_t GetType() const override { return Code; }
  void Accept(ValueVisitor& visitor) const override {
    visitor.Visit(std::static_pointer_cast<const Self>(this->shared_from_this()));
  }
  std::string ToString() const override { return ValueText(*this); }

 protected:
  using Base::Base;
};

// A value that holds no other value may instead be one of the plain values
// of an arena (ValueFactory::Plain): those share one reference count, the
// arena's, and Accept hands the visitor a pointer that shares it.
template <typename Self, std::int32_t Code>
class LeafValue : public BasicValue<Self, Code> {
 public:
  void Accept(ValueVisitor& visitor) const override {
    if (pool_ == nullptr) {
      BasicValue<Self, Code>::Accept(visitor);
      return;
    }
    visitor.Visit(
        std::shared_ptr<const Self>(pool_->LockPlainValues(), static_cast<const Self*>(this)));
  }

 protected:
  explicit LeafValue(ValueArena* pool = nullptr) : pool_(pool) {}
  ValueArena* Pool() const { return pool_; }

 private:
  ValueArena* pool_;
};

class VoidValue final : public LeafValue<VoidValue, kTypeVoid> {
 public:
  explicit VoidValue(Key) {}
  VoidValue(Key, ValueArena* pool) : LeafValue(pool) {}
  static std::shared_ptr<VoidValue> Create() { return std::make_shared<VoidValue>(Key{}); }
};

// A kind that holds one plain value, copied in by its factory.
template <typename Self, typename T, std::int32_t Code>
class ScalarValue : public LeafValue<Self, Code> {
 public:
  ScalarValue(DataValue::Key, T value) : value_(std::move(value)) {}
  ScalarValue(DataValue::Key, T value, ValueArena* pool)
      : LeafValue<Self, Code>(pool), value_(std::move(value)) {}
  static std::shared_ptr<Self> Create(const T& value) {
    return std::make_shared<Self>(DataValue::Key{}, value);
  }
  const T& GetValue() const { return value_; }

 private:
  T value_;
};

class IntegerValue final : public ScalarValue<IntegerValue, std::int64_t, kTypeLong> {
 public:
  using ScalarValue::ScalarValue;
};

class DoubleValue final : public ScalarValue<DoubleValue, double, kTypeDouble> {
 public:
  using ScalarValue::ScalarValue;
};

class BooleanValue final : public ScalarValue<BooleanValue, bool, kTypeBoolean> {
 public:
  using ScalarValue::ScalarValue;
};

// The bytes are owned by the value.
class BlobValue final : public ScalarValue<BlobValue, std::vector<unsigned char>, kTypeBinary> {
 public:
  using Bytes = std::vector<unsigned char>;
  using ScalarValue::ScalarValue;
};

// Text that a builder copied into its arena's memory (ValueFactory).
struct ArenaText {
  std::string_view text;
};

// Bytes, no encoding check. A long text that a builder made in its arena
// stays in the arena's memory: the std::string that GetValue returns is made
// only when first asked for, since most texts of a request or a result are
// only copied into a native member or written out, which View serves.
class StringValue final : public LeafValue<StringValue, kTypeString> {
 public:
  StringValue(Key, std::string value) : value_(std::move(value)) {}
  StringValue(Key, std::string value, ValueArena* pool)
      : LeafValue(pool), value_(std::move(value)) {}
  // The arena outlives the value (it is one of the arena's plain values).
  StringValue(Key, ArenaText text, ValueArena* pool) : LeafValue(pool), kept_(text.text) {}
  static std::shared_ptr<StringValue> Create(const std::string& value) {
    return std::make_shared<StringValue>(Key{}, value);
  }

  // Valid as long as the value. Safe on any thread.
  const std::string& GetValue() const { return kept_.data() == nullptr ? value_ : Made(); }
  // The same bytes, without making a std::string.
  std::string_view View() const {
    return kept_.data() == nullptr ? std::string_view(value_) : kept_;
  }

 private:
  const std::string& Made() const;

  std::string value_;
  std::string_view kept_;
  mutable std::atomic<const std::string*> made_{nullptr};
};

// A string that is never shown: its text form is "<secret>".
class SecretValue final : public ScalarValue<SecretValue, std::string, kTypeSecret> {
 public:
  using ScalarValue::ScalarValue;
};

// Unset (no value) or set (holding a value once built).
class OptionalValue final : public BasicValue<OptionalValue, kTypeOptional> {
 public:
  explicit OptionalValue(Key) : BasicValue(true) {}
  OptionalValue(Key, DataValuePtr value)
      : BasicValue(true), isSet_(true), value_(std::move(value)) {}
  ~OptionalValue() override;
  static std::shared_ptr<OptionalValue> Create();
  static std::shared_ptr<OptionalValue> Create(const DataValuePtr& value);

  bool IsSet() const { return isSet_; }
  // The held value; null when unset.
  const DataValuePtr& GetValue() const { return value_; }
  // Stores the pointer and marks the optional set. The returned slot lets a
  // converter fill the value later. Building only.
  DataValuePtr& SetValue(const DataValuePtr& value);

 protected:
  void DetachChildren(std::vector<DataValuePtr>& out) override;

 private:
  bool isSet_ = false;
  DataValuePtr value_;
};

// Further elements of a list that are made only as the list is written, a
// page at a time, so that a list of many large elements never exists whole:
// the writer takes a page, writes its elements, lets it go and takes the
// next. A list with pages is written whole once (a second writer finds only
// its own elements); anything that reads the list otherwise sees only those.
class ListPages {
 public:
  virtual ~ListPages();
  // The next elements in order, or null once every page was given. Called
  // by one writer at a time, on the writer's thread.
  virtual std::shared_ptr<const ListValue> Next() = 0;
};

// The elements in order through the list interface of ValueList
// (ValueStorage.h: iteration, push_back of element slots that converters
// fill later, as elements keep their address), plus a hint of how the list
// was produced.
class ListValue final : public BasicValue<ListValue, kTypeList>, public ValueList {
 public:
  // Fixed numbers: writers compare them.
  enum Kind : int { kUnspecified = 0, kList = 1, kSet = 2, kMap = 3 };
  using Elements = ValueList;

  ListValue(Key, int kind) : BasicValue(true), kind_(kind) {}
  ListValue(Key, int kind, ValueArena* arena)
      : BasicValue(true), ValueList(ValueAllocator<DataValuePtr>(arena)), kind_(kind) {}
  ~ListValue() override;
  static std::shared_ptr<ListValue> CreateDefault();
  static std::shared_ptr<ListValue> Create(int kind);

  int GetKind() const { return kind_; }

  // The pages that follow the list's own elements (ListPages); null for
  // nearly every list. Set while building only.
  const std::shared_ptr<ListPages>& GetPages() const { return pages_; }
  void SetPages(std::shared_ptr<ListPages> pages) { pages_ = std::move(pages); }

 protected:
  void DetachChildren(std::vector<DataValuePtr>& out) override;

 private:
  int kind_;
  std::shared_ptr<ListPages> pages_;
};

// The name of structure or error values that is kept by whoever names them
// for longer than any of the values lives (a bound type's static name): the
// values refer to it instead of each holding a copy.
struct LastingName {
  const std::string& text;
};

// A named, ordered field map (names compared byte-wise). Only ErrorValue and
// StructValue exist.
class CompoundValue : public DataValue {
 public:
  // Ordered by byte-wise comparison of the names, with the map interface
  // of ValueFieldMap (ValueStorage.h); storage from the value's arena when
  // it has one.
  using FieldMap = ValueFieldMap;

  ~CompoundValue() override;

  const std::string& GetName() const { return *name_; }
  const FieldMap& GetFields() const { return fields_; }
  // Building only: direct access for converters that create slots first.
  FieldMap& GetFields() { return fields_; }

  // Inserts the field or replaces the value of an existing one, and returns
  // its slot. Building only.
  DataValuePtr& SetField(const std::string& name, const DataValuePtr& value);

  // When `name` is a field, stores a shared copy of its value (null while
  // building) in `out` and returns true. Otherwise appends
  // "sorn.data.error.getfield.unknown" with the name and returns false,
  // leaving `out` untouched.
  bool GetField(const std::string& name, DataValuePtr& out, Sorn::BaseMessageList& messages) const;

  std::int32_t GetType() const override { return kTypeInternalCompound; }

 protected:
  explicit CompoundValue(std::string name) : DataValue(true), ownName_(std::move(name)) {}
  CompoundValue(std::string name, ValueArena* arena)
      : DataValue(true), ownName_(std::move(name)), fields_(FieldMap::allocator_type(arena)) {}
  CompoundValue(LastingName name, ValueArena* arena)
      : DataValue(true), name_(&name.text), fields_(FieldMap::allocator_type(arena)) {}
  void DetachChildren(std::vector<DataValuePtr>& out) override;

 private:
  // Empty when the name is a lasting one.
  std::string ownName_;
  // The name: ownName_ or the lasting one. Values are never copied or moved.
  const std::string* name_ = &ownName_;
  FieldMap fields_;
};

class StructValue final : public BasicValue<StructValue, kTypeStructure, CompoundValue> {
 public:
  StructValue(Key, std::string name) : BasicValue(std::move(name)) {}
  StructValue(Key, std::string name, ValueArena* arena) : BasicValue(std::move(name), arena) {}
  StructValue(Key, LastingName name, ValueArena* arena) : BasicValue(name, arena) {}
  static std::shared_ptr<StructValue> Create(const std::string& name);
};

// A compound value named after an error structure, such as
// "com.morvex.sorn.std.errors.not_found". Its "messages" field, when present,
// holds a list of "com.morvex.sorn.std.localizable_message" structures.
class ErrorValue final : public BasicValue<ErrorValue, kTypeError, CompoundValue> {
 public:
  ErrorValue(Key, std::string name) : BasicValue(std::move(name)) {}
  ErrorValue(Key, std::string name, ValueArena* arena) : BasicValue(std::move(name), arena) {}
  ErrorValue(Key, LastingName name, ValueArena* arena) : BasicValue(name, arena) {}
  static std::shared_ptr<ErrorValue> Create(const std::string& name);
  // An error whose field "messages" holds `messages`.
  static std::shared_ptr<ErrorValue> Create(const std::string& name, const DataValuePtr& messages);
};

// Makes values in one arena (or on the heap without one): the same classes
// and the same one-block allocation as the factories above. Containers made
// here take their element and field storage from the arena too.
class ValueFactory {
 public:
  explicit ValueFactory(ValueArena* arena) : arena_(arena) {}

  template <typename T, typename... Args>
  std::shared_ptr<T> Make(Args&&... args) const {
    return std::allocate_shared<T>(ArenaAllocator<T, true>(arena_), DataValue::Key{},
                                   std::forward<Args>(args)...);
  }
  std::shared_ptr<ListValue> List(int kind) const { return Make<ListValue>(kind, arena_); }
  std::shared_ptr<StructValue> Struct(std::string name) const {
    return Make<StructValue>(std::move(name), arena_);
  }
  std::shared_ptr<ErrorValue> Error(std::string name) const {
    return Make<ErrorValue>(std::move(name), arena_);
  }
  // Named by a name that outlives the values (LastingName).
  std::shared_ptr<StructValue> Struct(LastingName name) const {
    return Make<StructValue>(name, arena_);
  }
  std::shared_ptr<ErrorValue> Error(LastingName name) const {
    return Make<ErrorValue>(name, arena_);
  }
  // A void, integer, double, boolean or string value as a plain value of
  // the arena: no block and no reference count of its own (its pointer
  // shares the arena's), so making and releasing one costs a pointer bump
  // and one count. Without an arena, an ordinary value.
  template <typename T, typename... Args>
  DataValuePtr Plain(Args&&... args) const {
    if (arena_ == nullptr) {
      if constexpr (std::is_same_v<T, StringValue>) {
        return Make<T>(std::string(std::string_view(std::forward<Args>(args)...)));
      } else {
        return Make<T>(std::forward<Args>(args)...);
      }
    }
    return DataValuePtr(arena_->PlainValues(), NewPlain<T>(std::forward<Args>(args)...));
  }

  // A plain value appended to a list, or stored in a field slot of a
  // structure or error: built in the arena like Plain.
  template <typename T, typename... Args>
  void AppendPlain(ListValue& list, Args&&... args) const {
    list.emplace_back(Plain<T>(std::forward<Args>(args)...));
  }
  template <typename T, typename... Args>
  void PlainField(CompoundValue& /*compound*/, DataValuePtr& slot, Args&&... args) const {
    slot = Plain<T>(std::forward<Args>(args)...);
  }
  // Empties a field slot that PlainField may have filled (a repeated name).
  static void ClearField(CompoundValue& /*compound*/, DataValuePtr& slot) noexcept { slot.reset(); }

 private:
  template <typename T, typename... Args>
  T* NewPlain(Args&&... args) const {
    static_assert(std::is_same_v<T, VoidValue> || std::is_same_v<T, IntegerValue> ||
                  std::is_same_v<T, DoubleValue> || std::is_same_v<T, BooleanValue> ||
                  std::is_same_v<T, StringValue>);
    void* memory = arena_->Allocate(sizeof(T), alignof(T));
    if constexpr (std::is_same_v<T, StringValue>) {
      // Plain values are never destroyed, so a string must not hold memory
      // of its own: a short text fits in the std::string itself, a longer
      // one is copied into the arena.
      const std::string_view text(std::forward<Args>(args)...);
      if (text.size() <= std::string().capacity()) {
        return ::new (memory) T(DataValue::Key{}, std::string(text), arena_);
      }
      char* copy = static_cast<char*>(arena_->Allocate(text.size(), 1));
      std::memcpy(copy, text.data(), text.size());
      return ::new (memory)
          T(DataValue::Key{}, ArenaText{std::string_view(copy, text.size())}, arena_);
    } else {
      return ::new (memory) T(DataValue::Key{}, std::forward<Args>(args)..., arena_);
    }
  }

  ValueArena* arena_;
};

// Converts a message list into a ListValue of localizable-message
// structures in `out`; true when the conversion reported nothing.
bool BaseMessagesToValue(const Sorn::BaseMessageList& messages, DataValuePtr& out,
                         Sorn::BaseMessageList& conversionMessages);

// The one maker of standard error values: an ErrorValue named `name` whose
// "messages" field is `messages` converted by BaseMessagesToValue. Never
// fails; conversion problems are dropped.
std::shared_ptr<ErrorValue> MakeStdError(const std::string& name,
                                         const Sorn::BaseMessageList& messages);

}  // namespace Sorn::Data
