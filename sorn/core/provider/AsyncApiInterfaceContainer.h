#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "sorn/core/call/InterfaceIdentifier.h"
#include "sorn/core/common/BaseMessage.h"
#include "sorn/core/provider/AsyncApiInterface.h"

namespace Sorn::Provider {

// Registered interfaces by identifier, in identifier-name order.
using InterfaceMap =
    std::map<Core::InterfaceIdentifierPtr, AsyncApiInterfacePtr, Core::InterfaceIdentifierLess>;

// The registry in which the local provider finds interfaces, with the checksum
// over all registered definitions that introspection reports.
class AsyncApiInterfaceContainer {
 public:
  virtual ~AsyncApiInterfaceContainer() = default;

  // False, with "sorn.provider.interface.already.registered", when an
  // interface with the same identifier is present; the container is then unchanged.
  virtual bool AddInterface(AsyncApiInterfacePtr iface, BaseMessageList& messages) = 0;
  // False, with "sorn.provider.interface.unknown", when nothing is registered under id.
  virtual bool Find(const Core::InterfaceIdentifierPtr& id, AsyncApiInterfacePtr& iface,
                    BaseMessageList& messages) const = 0;
  // Calls fn with each interface in identifier order, over one consistent snapshot.
  virtual void ForEach(const std::function<void(const AsyncApiInterfacePtr&)>& fn) const = 0;
  // 32 lower-case hexadecimal digits.
  virtual std::string GetChecksum() const = 0;
};

using AsyncApiInterfaceContainerPtr = std::shared_ptr<AsyncApiInterfaceContainer>;

}  // namespace Sorn::Provider
