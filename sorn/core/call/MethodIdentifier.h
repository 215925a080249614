#pragma once

#include <memory>
#include <string>

#include "sorn/core/call/InterfaceIdentifier.h"

namespace Sorn::Core {

// Names one operation of an interface. Immutable once made; any thread may read it.
class MethodIdentifier {
 public:
  MethodIdentifier(InterfaceIdentifierPtr interfaceId, std::string name)
      : interfaceId_(std::move(interfaceId)), name_(std::move(name)) {}

  static std::shared_ptr<const MethodIdentifier> Create(InterfaceIdentifierPtr interfaceId,
                                                        std::string name);

  const InterfaceIdentifierPtr& GetInterfaceIdentifier() const { return interfaceId_; }
  const std::string& GetName() const { return name_; }
  // The interface name, "." and the method name.
  std::string GetFullName() const;

  // By interface name (a null interface first), then by method name.
  bool operator<(const MethodIdentifier& other) const;

 private:
  InterfaceIdentifierPtr interfaceId_;
  std::string name_;
};

using MethodIdentifierPtr = std::shared_ptr<const MethodIdentifier>;

// Orders shared method identifiers by the pointed-to values; a null pointer orders first.
struct MethodIdentifierLess {
  bool operator()(const MethodIdentifierPtr& a, const MethodIdentifierPtr& b) const;
};

}  // namespace Sorn::Core
