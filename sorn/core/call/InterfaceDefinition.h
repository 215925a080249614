#pragma once

#include <memory>
#include <set>

#include "sorn/core/call/InterfaceIdentifier.h"
#include "sorn/core/call/MethodIdentifier.h"

namespace Sorn::Core {

// What an interface offers: its identifier and the identifiers of its methods.
// Immutable once made; any thread may read it.
class InterfaceDefinition {
 public:
  using MethodSet = std::set<MethodIdentifierPtr, MethodIdentifierLess>;

  InterfaceDefinition(InterfaceIdentifierPtr identifier, MethodSet methods)
      : identifier_(std::move(identifier)), methods_(std::move(methods)) {}

  static std::shared_ptr<const InterfaceDefinition> Create(InterfaceIdentifierPtr identifier,
                                                           MethodSet methods) {
    return std::make_shared<const InterfaceDefinition>(std::move(identifier), std::move(methods));
  }

  const InterfaceIdentifierPtr& GetIdentifier() const { return identifier_; }
  const MethodSet& GetMethodIdentifiers() const { return methods_; }

 private:
  InterfaceIdentifierPtr identifier_;
  MethodSet methods_;
};

}  // namespace Sorn::Core
