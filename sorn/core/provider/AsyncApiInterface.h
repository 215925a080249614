#pragma once

#include <map>
#include <memory>
#include <string>

#include "sorn/core/call/InterfaceDefinition.h"
#include "sorn/core/call/InterfaceIdentifier.h"
#include "sorn/core/common/BaseMessage.h"
#include "sorn/core/provider/AsyncApiMethod.h"

namespace Sorn::Provider {

// One bound service: its identifier, its definition and its table of method
// entries by name.
class AsyncApiInterface {
 public:
  using MethodTable = std::map<std::string, AsyncApiMethodPtr>;

  virtual ~AsyncApiInterface() = default;

  virtual const Core::InterfaceIdentifierPtr& GetIdentifier() const = 0;
  virtual const std::shared_ptr<const Core::InterfaceDefinition>& GetDefinition() const = 0;
  // Found: the entry in method and true. Otherwise appends
  // "sorn.async.api.interface.missing.method" and returns false.
  virtual bool GetMethod(const std::string& name, AsyncApiMethodPtr& method,
                         BaseMessageList& messages) const = 0;
  // Ordered by method name.
  virtual const MethodTable& GetMethods() const = 0;
};

using AsyncApiInterfacePtr = std::shared_ptr<const AsyncApiInterface>;

}  // namespace Sorn::Provider
