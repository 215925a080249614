#pragma once

// Sorn::Data::DataDefinition: the type description against which values are
// validated, digested and described by introspection.
//
// Definitions are made by their factories (owned by a shared pointer from the
// start, so Accept works at once) and are immutable afterwards; the only
// exception is the target of a StructRefDefinition, assigned once while the
// definition builder runs. Finished definitions may be read from any thread.
//
// Recursive structures are built as a StructDefinition whose nested
// occurrence is a StructRefDefinition naming it; the reference does not own
// its target, so no ownership cycle arises.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sorn/core/data/detail/TypeCode.h"

namespace Sorn::Data {

class DataValue;
class DefinitionVisitor;
class DataDefinition;

using DataDefinitionPtr = std::shared_ptr<const DataDefinition>;
// Field name (byte-wise ascending) to the field's definition.
using DefinitionFieldMap = std::map<std::string, DataDefinitionPtr>;

// Case states of a union-case predicate; any other value means the field may
// be set or not.
enum UnionCaseState : int {
  CaseNotAllowed = 0,
  CaseRequired = 1,
};

class DataDefinition {
 public:
  DataDefinition(const DataDefinition&) = delete;
  DataDefinition& operator=(const DataDefinition&) = delete;
  virtual ~DataDefinition();

  std::int32_t GetType() const { return type_; }

  // Calls the visitor operation of the definition's class with a shared
  // pointer to this definition (kept alive during the visit).
  virtual void Accept(DefinitionVisitor& visitor) const = 0;
  // Debug text (the form of each class is in DefinitionText.cpp).
  virtual std::string ToString() const = 0;
  // The shared pointer under which the definition is owned.
  virtual std::shared_ptr<const DataDefinition> GetSelf() const = 0;
  virtual std::shared_ptr<DataDefinition> GetSelf() = 0;

  // Drops the given references; definitions that die with them are taken
  // apart level by level, so a deep tree never deepens the native stack.
  static void ReleaseChildren(std::vector<DataDefinitionPtr>&& children);

 protected:
  explicit DataDefinition(std::int32_t type) : type_(type) {}

  // Moves the owned element and field definitions out so that a destructor
  // can release a deep tree level by level instead of recursing.
  virtual void DetachChildren(std::vector<DataDefinitionPtr>& out);

 private:
  std::int32_t type_;
};

// Kinds that have a visitor slot, a type name and rules in validation and
// digest, but no definition class in this system: nothing creates them, so
// their visitor operations are never reached through Accept.
struct BinaryDefinitionKind {};
struct SecretDefinitionKind {};
struct AnyErrorDefinitionKind {
  // Read like a dynamic structure's required fields.
  const std::optional<DefinitionFieldMap>& GetFields() const { return fields; }
  std::optional<DefinitionFieldMap> fields;
};

class VoidDefinition;
class OpaqueDefinition;
class DynamicStructureDefinition;
class IntegerDefinition;
class DoubleDefinition;
class BooleanDefinition;
class StringDefinition;
class ErrorDefinition;
class OptionalDefinition;
class ListDefinition;
class StructDefinition;
class StructRefDefinition;
class IsOneOfDefinition;
class UnionCaseDefinition;

class DefinitionVisitor {
 public:
  virtual ~DefinitionVisitor();
  virtual void Visit(const std::shared_ptr<const VoidDefinition>& def) = 0;
  virtual void Visit(const std::shared_ptr<const OpaqueDefinition>& def) = 0;
  virtual void Visit(const std::shared_ptr<const DynamicStructureDefinition>& def) = 0;
  virtual void Visit(const std::shared_ptr<const AnyErrorDefinitionKind>& def) = 0;
  virtual void Visit(const std::shared_ptr<const IntegerDefinition>& def) = 0;
  virtual void Visit(const std::shared_ptr<const DoubleDefinition>& def) = 0;
  virtual void Visit(const std::shared_ptr<const BooleanDefinition>& def) = 0;
  virtual void Visit(const std::shared_ptr<const BinaryDefinitionKind>& def) = 0;
  virtual void Visit(const std::shared_ptr<const StringDefinition>& def) = 0;
  virtual void Visit(const std::shared_ptr<const SecretDefinitionKind>& def) = 0;
  virtual void Visit(const std::shared_ptr<const ErrorDefinition>& def) = 0;
  virtual void Visit(const std::shared_ptr<const OptionalDefinition>& def) = 0;
  virtual void Visit(const std::shared_ptr<const ListDefinition>& def) = 0;
  virtual void Visit(const std::shared_ptr<const StructDefinition>& def) = 0;
  virtual void Visit(const std::shared_ptr<const StructRefDefinition>& def) = 0;
  virtual void Visit(const std::shared_ptr<const IsOneOfDefinition>& def) = 0;
  virtual void Visit(const std::shared_ptr<const UnionCaseDefinition>& def) = 0;
};

// The debug text of any definition; used by every class's ToString.
std::string DefinitionText(const DataDefinition& def);

// Implements the self-reference, visitor and text plumbing once for every
// class.
template <typename Self, std::int32_t Code>
class BasicDefinition : public DataDefinition, public std::enable_shared_from_this<Self> {
 public:
  void Accept(DefinitionVisitor& visitor) const override {
    visitor.Visit(std::enable_shared_from_this<Self>::shared_from_this());
  }
  std::shared_ptr<const DataDefinition> GetSelf() const override {
    return std::enable_shared_from_this<Self>::shared_from_this();
  }
  std::shared_ptr<DataDefinition> GetSelf() override {
    return std::enable_shared_from_this<Self>::shared_from_this();
  }
  std::string ToString() const override { return DefinitionText(*this); }

 protected:
  // Only factories construct definitions.
  struct Key {
    explicit Key() = default;
  };
  BasicDefinition() : DataDefinition(Code) {}
};

// A kind without members.
template <typename Self, std::int32_t Code>
class SimpleDefinition : public BasicDefinition<Self, Code> {
 public:
  static DataDefinitionPtr Create() {
    return std::make_shared<Self>(typename BasicDefinition<Self, Code>::Key{});
  }
};

class VoidDefinition final : public SimpleDefinition<VoidDefinition, kTypeVoid> {
 public:
  explicit VoidDefinition(Key) {}
};

// Accepts a value of any kind.
class OpaqueDefinition final : public SimpleDefinition<OpaqueDefinition, kTypeOpaque> {
 public:
  explicit OpaqueDefinition(Key) {}
};

class IntegerDefinition final : public SimpleDefinition<IntegerDefinition, kTypeLong> {
 public:
  explicit IntegerDefinition(Key) {}
};

class DoubleDefinition final : public SimpleDefinition<DoubleDefinition, kTypeDouble> {
 public:
  explicit DoubleDefinition(Key) {}
};

class BooleanDefinition final : public SimpleDefinition<BooleanDefinition, kTypeBoolean> {
 public:
  explicit BooleanDefinition(Key) {}
};

class StringDefinition final : public SimpleDefinition<StringDefinition, kTypeString> {
 public:
  explicit StringDefinition(Key) {}
};

// A string restricted to the texts its predicate accepts.
class IsOneOfDefinition final : public BasicDefinition<IsOneOfDefinition, kTypeString> {
 public:
  using Predicate = std::function<bool(const std::string&)>;

  IsOneOfDefinition(Key, Predicate predicate) : predicate_(std::move(predicate)) {}
  static std::shared_ptr<IsOneOfDefinition> Create(const Predicate& predicate);

  // The predicate's answer; false when the definition has no predicate.
  bool IsValid(const std::string& text) const;

 private:
  Predicate predicate_;
};

// A kind that owns one element definition.
template <typename Self, std::int32_t Code>
class ElementDefinition : public BasicDefinition<Self, Code> {
 public:
  const DataDefinitionPtr& GetElementType() const { return element_; }

 protected:
  explicit ElementDefinition(DataDefinitionPtr element) : element_(std::move(element)) {}
  ~ElementDefinition() override {
    std::vector<DataDefinitionPtr> children;
    DetachChildren(children);
    DataDefinition::ReleaseChildren(std::move(children));
  }

  void DetachChildren(std::vector<DataDefinitionPtr>& out) override {
    if (element_) out.push_back(std::move(element_));
    element_.reset();
  }

 private:
  DataDefinitionPtr element_;
};

class OptionalDefinition final : public ElementDefinition<OptionalDefinition, kTypeOptional> {
 public:
  OptionalDefinition(Key, DataDefinitionPtr element) : ElementDefinition(std::move(element)) {}
  static std::shared_ptr<OptionalDefinition> Create(const DataDefinitionPtr& element);
};

class ListDefinition final : public ElementDefinition<ListDefinition, kTypeList> {
 public:
  ListDefinition(Key, DataDefinitionPtr element) : ElementDefinition(std::move(element)) {}
  static std::shared_ptr<ListDefinition> Create(const DataDefinitionPtr& element);
};

// An optional field whose presence is decided by the text of a sibling tag
// field through the case predicate (a UnionCaseState or another int).
class UnionCaseDefinition final : public ElementDefinition<UnionCaseDefinition, kTypeOptional> {
 public:
  using CasePredicate = std::function<int(const std::string&)>;

  UnionCaseDefinition(Key, DataDefinitionPtr element, std::string tagField, CasePredicate predicate)
      : ElementDefinition(std::move(element)),
        tagField_(std::move(tagField)),
        predicate_(std::move(predicate)) {}
  static std::shared_ptr<UnionCaseDefinition> Create(const DataDefinitionPtr& element,
                                                     const std::string& tagField,
                                                     const CasePredicate& predicate);

  const std::string& GetTagField() const { return tagField_; }
  // The case predicate's answer; CaseNotAllowed when there is no predicate.
  int GetCaseState(const std::string& tagText) const;

 private:
  std::string tagField_;
  CasePredicate predicate_;
};

// Moves the field definitions out for non-recursive release.
void DetachFields(std::optional<DefinitionFieldMap>& fields, std::vector<DataDefinitionPtr>& out);

// Name and field map shared by structure and error definitions. Factories
// always set both; they are optional because the debug text and the digest
// treat an absent name or map on their own.
template <typename Self, std::int32_t Code>
class NamedCompoundDefinition : public BasicDefinition<Self, Code> {
 protected:
  using Key = typename BasicDefinition<Self, Code>::Key;

 public:
  NamedCompoundDefinition(Key, std::optional<std::string> name,
                          std::optional<DefinitionFieldMap> fields)
      : name_(std::move(name)), fields_(std::move(fields)) {}

  // Name and field map are copied; both are present.
  static std::shared_ptr<Self> Create(const std::string& name, const DefinitionFieldMap& fields) {
    return CreatePartial(name, fields);
  }
  // Name or field map may be absent (definitions read from elsewhere).
  static std::shared_ptr<Self> CreatePartial(std::optional<std::string> name,
                                             std::optional<DefinitionFieldMap> fields) {
    return std::make_shared<Self>(Key{}, std::move(name), std::move(fields));
  }

  const std::optional<std::string>& GetName() const { return name_; }
  const std::optional<DefinitionFieldMap>& GetFields() const { return fields_; }

 protected:
  ~NamedCompoundDefinition() override { DataDefinition::ReleaseChildren(TakeFields()); }

  void DetachChildren(std::vector<DataDefinitionPtr>& out) override { DetachFields(fields_, out); }

 private:
  std::vector<DataDefinitionPtr> TakeFields() {
    std::vector<DataDefinitionPtr> children;
    DetachChildren(children);
    return children;
  }

  std::optional<std::string> name_;
  std::optional<DefinitionFieldMap> fields_;
};

class StructDefinition final : public NamedCompoundDefinition<StructDefinition, kTypeStructure> {
 public:
  using NamedCompoundDefinition::NamedCompoundDefinition;
};

class ErrorDefinition final : public NamedCompoundDefinition<ErrorDefinition, kTypeError> {
 public:
  using NamedCompoundDefinition::NamedCompoundDefinition;
};

// A reference by name to a structure definition, used where a structure
// contains itself. The target is not owned; whoever keeps the outermost
// definition keeps it alive.
class StructRefDefinition final : public BasicDefinition<StructRefDefinition, kTypeStructureRef> {
 public:
  StructRefDefinition(Key, std::string name) : name_(std::move(name)) {}
  static std::shared_ptr<StructRefDefinition> Create(const std::string& name);

  const std::optional<std::string>& GetName() const { return name_; }
  // The target, or null while unresolved or once the target is gone.
  DataDefinitionPtr GetTarget() const { return target_.lock(); }
  // Resolves the reference; only the definition builder calls it, once,
  // before the definition is published.
  void SetTarget(const DataDefinitionPtr& target) { target_ = target; }

 private:
  std::optional<std::string> name_;
  std::weak_ptr<const DataDefinition> target_;
};

// Any structure carrying at least the listed fields; an absent or empty map
// matches every structure.
class DynamicStructureDefinition final
    : public BasicDefinition<DynamicStructureDefinition, kTypeDynamicStructure> {
 public:
  DynamicStructureDefinition(Key, std::optional<DefinitionFieldMap> fields)
      : fields_(std::move(fields)) {}
  ~DynamicStructureDefinition() override;
  // A present, empty field map: any structure matches.
  static DataDefinitionPtr Create();
  // Structures must carry at least `requiredFields`.
  static DataDefinitionPtr Create(const DefinitionFieldMap& requiredFields);

  const std::optional<DefinitionFieldMap>& GetFields() const { return fields_; }

 protected:
  void DetachChildren(std::vector<DataDefinitionPtr>& out) override;

 private:
  std::optional<DefinitionFieldMap> fields_;
};

// Writes a new StringValue holding GetTypeName(typeCode) into `slot`.
void TypeCodeToValue(std::int32_t typeCode, std::shared_ptr<const DataValue>& slot);

}  // namespace Sorn::Data
