/*
 * Builds method identifiers and orders them; the comparison of pointers settles nulls itself and
 * leaves the rest to the comparison of values, which relies on InterfaceIdentifierLess for the
 * interface part.
 */
#include "sorn/core/call/MethodIdentifier.h"

namespace Sorn::Core {

std::shared_ptr<const MethodIdentifier> MethodIdentifier::Create(InterfaceIdentifierPtr interfaceId,
                                                                 std::string name) {
  return std::make_shared<const MethodIdentifier>(std::move(interfaceId), std::move(name));
}

std::string MethodIdentifier::GetFullName() const {
  // A null interface leaves the prefix empty, so a method "get" becomes ".get".
  std::string full = interfaceId_ ? interfaceId_->GetName() : std::string();
  full += '.';
  full += name_;
  return full;
}

bool MethodIdentifier::operator<(const MethodIdentifier& other) const {
  InterfaceIdentifierLess less;
  if (less(interfaceId_, other.interfaceId_)) {
    return true;
  }
  // Tells a greater interface from an equal one. Without this test, interface "b" with method "a"
  // and interface "a" with method "z" would each order before the other.
  if (less(other.interfaceId_, interfaceId_)) {
    return false;
  }
  return name_ < other.name_;
}

bool MethodIdentifierLess::operator()(const MethodIdentifierPtr& a,
                                      const MethodIdentifierPtr& b) const {
  if (!a || !b) {
    return !a && b;
  }
  return *a < *b;
}

}  // namespace Sorn::Core
