#pragma once

#include <memory>
#include <string>

namespace Sorn::Core {

// Names one API interface (a bound service) such as "com.morvex.stats.provider.queries".
// Immutable once made; any thread may read it.
class InterfaceIdentifier {
 public:
  explicit InterfaceIdentifier(std::string name) : name_(std::move(name)) {}

  static std::shared_ptr<const InterfaceIdentifier> Create(std::string name);

  const std::string& GetName() const { return name_; }

 private:
  std::string name_;
};

using InterfaceIdentifierPtr = std::shared_ptr<const InterfaceIdentifier>;

// Orders shared identifiers by the pointed-to names (byte-wise); a null pointer orders first.
struct InterfaceIdentifierLess {
  bool operator()(const InterfaceIdentifierPtr& a, const InterfaceIdentifierPtr& b) const;
};

}  // namespace Sorn::Core
