#pragma once

// The native shapes every bound API type is made of, and the names of bound
// types derived from their declarations (Binding.h shows how to declare one).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sorn/core/data/DataValue.h"
#include "sorn/core/validation/NativeToValueAdapter.h"
#include "sorn/core/validation/ValueToNativeAdapter.h"

namespace Sorn {

// An optional structure member: a shared pointer that is null when unset. A
// type of its own so that the binding can tell it from a required member.
template <typename T>
class OptionalPtr : public std::shared_ptr<T> {
 public:
  using std::shared_ptr<T>::shared_ptr;
  OptionalPtr() = default;
  OptionalPtr(std::shared_ptr<T> pointer) : std::shared_ptr<T>(std::move(pointer)) {}
};

}  // namespace Sorn

namespace Sorn::Data {

// Base of every bound structure: the fields of a read value that the
// structure does not declare, written back when the structure is written.
struct BaseNative {
  std::shared_ptr<StructValue> unknownFields;
};

// Base of native types converted through their most derived class (the
// standard errors). The entries take and give the object as a pointer to
// this base, so a derived object held through any of its bases converts as
// itself.
class Specializable : public BaseNative {
 public:
  virtual ~Specializable() = default;
  // The to-value and from-value entries of the object's own class.
  virtual NativeToValueAdapter::EntryFunction GetToValue() const = 0;
  virtual ValueToNativeAdapter::EntryFunction GetFromValue() const = 0;

 protected:
  Specializable() = default;
  Specializable(const Specializable&) = default;
  Specializable& operator=(const Specializable&) = default;
};

// The native form of every bound enumeration: the code is the index of the
// value's name in the enumeration's table, whose last entry "_UNKNOWN" is the
// code of a value this side does not know; such a value keeps its text.
struct NativeEnum {
  std::int32_t code = 0;
  std::string text;

  bool operator==(const NativeEnum&) const = default;
};

// A dynamic structure member: any value, shared as it came.
struct DynamicStructure {
  DataValuePtr value;
};

}  // namespace Sorn::Data

namespace Sorn::Binding {

// Where a bound type is declared: its package ("com.morvex.stats.provider")
// and, for types owned by a service, the service's name in CamelCase
// ("Counters"). Everything else is derived: ids, native class texts, method
// names.
struct Scope {
  std::string_view package;
  std::string_view service;  // empty for package-level types
};

struct ServiceDecl {
  std::string_view package;
  std::string_view name;  // CamelCase, without "Svc"
  std::string_view doc;
  constexpr Scope GetScope() const { return Scope{package, name}; }
};

struct StructDecl {
  Scope scope;
  std::string_view name;  // CamelCase class name
  std::string_view doc;
  // Set for a method input: `name` is then the method's CamelCase name.
  bool isMethodInput = false;
};

struct MethodDecl {
  Scope scope;
  std::string_view name;  // CamelCase
  std::string_view doc;
  constexpr StructDecl Input(std::string_view inputDoc = {}) const {
    return StructDecl{scope, name, inputDoc, true};
  }
};

struct EnumDecl {
  Scope scope;
  std::string_view name;  // CamelCase, qualified below the scope ("ErrorEnumerations::Type")
  std::string_view doc;
};

// "QueriesSvc" -> "queries"; "RsrcIdSchemaFilter" -> "rsrc_id_schema_filter";
// "Namespace_" -> "namespace" (a trailing underscore is dropped);
// "Service::Operation" -> "service.operation" (a nested sub-service).
std::string ToSnakeCase(std::string_view camel);
// "com.morvex.stats.provider" -> "::Com::Morvex::Stats::Provider".
std::string PackageText(std::string_view package);

// "com.morvex.stats.provider.counters".
std::string ServiceId(const ServiceDecl& decl);
// "::Com::Morvex::Stats::Provider::CountersSvc".
std::string ServiceText(const Scope& scope);
// The structure id: "<service id>.type_info", "<package>.value", or
// "operation-input" for a method input.
std::string StructId(const StructDecl& decl);
// "::Com::Morvex::Stats::Provider::CountersSvc::Filter",
// "::...::CountersSvc::ListMethod::Input" for a method input.
std::string StructText(const StructDecl& decl);
// The API method name: "list".
std::string MethodName(const MethodDecl& decl);
// "::Com::Morvex::Stats::Provider::CountersSvc::List".
std::string MethodText(const MethodDecl& decl);

}  // namespace Sorn::Binding
