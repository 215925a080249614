/*
 * Builds shared interface names and orders pointers to them by content, so separately created
 * identifiers with equal names count as the same key in an ordered container.
 */
#include "sorn/core/call/InterfaceIdentifier.h"

namespace Sorn::Core {

std::shared_ptr<const InterfaceIdentifier> InterfaceIdentifier::Create(std::string name) {
  return std::make_shared<const InterfaceIdentifier>(std::move(name));
}

bool InterfaceIdentifierLess::operator()(const InterfaceIdentifierPtr& a,
                                         const InterfaceIdentifierPtr& b) const {
  if (!a || !b) {
    // Two nulls give false, which keeps the ordering strict, as std::set and std::map require.
    return !a && b;
  }
  return a->GetName() < b->GetName();
}

}  // namespace Sorn::Core
