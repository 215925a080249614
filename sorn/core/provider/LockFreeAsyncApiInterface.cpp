/*
 * Builds an interface's method table and definition once, then answers look-ups by name from that
 * table. Create fills both from the same list, so identifiers and callable methods agree.
 */
#include "sorn/core/provider/LockFreeAsyncApiInterface.h"

#include "sorn/core/common/MessageCatalog.h"

namespace Sorn::Provider {

std::shared_ptr<const LockFreeAsyncApiInterface> LockFreeAsyncApiInterface::Create(
    Core::InterfaceIdentifierPtr identifier, const std::vector<AsyncApiMethodPtr>& methods) {
  Core::InterfaceDefinition::MethodSet methodIds;
  MethodTable table;
  for (const AsyncApiMethodPtr& method : methods) {
    // Null entries are skipped and leave no trace in the definition.
    if (!method) {
      continue;
    }
    const std::string& name = method->GetName();
    methodIds.insert(Core::MethodIdentifier::Create(identifier, name));
    // emplace leaves an existing name alone, so the first method wins.
    table.emplace(name, method);
  }
  // The identifier is copied here because the next statement still needs it.
  auto definition = Core::InterfaceDefinition::Create(identifier, std::move(methodIds));
  return std::make_shared<const LockFreeAsyncApiInterface>(std::move(identifier),
                                                           std::move(definition), std::move(table));
}

bool LockFreeAsyncApiInterface::GetMethod(const std::string& name, AsyncApiMethodPtr& method,
                                          BaseMessageList& messages) const {
  const auto it = methods_.find(name);
  if (it != methods_.end()) {
    method = it->second;
    return true;
  }
  static const char* const kId = "sorn.async.api.interface.missing.method";
  // Looked up at the first miss and reused by later ones.
  static const std::string kTemplate = L10n::GetDefaultMessageTemplate(kId);
  const std::string interfaceName = identifier_ ? identifier_->GetName() : std::string();
  messages.push_back(MakeMessageFromTemplate(kId, kTemplate, interfaceName, name));
  return false;
}

}  // namespace Sorn::Provider
