#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sorn/core/provider/AsyncApiInterface.h"

namespace Sorn::Provider {

// The interface of one bound service. Immutable once built, so any number of
// threads may read it without a lock.
class LockFreeAsyncApiInterface final : public AsyncApiInterface {
 public:
  LockFreeAsyncApiInterface(Core::InterfaceIdentifierPtr identifier,
                            std::shared_ptr<const Core::InterfaceDefinition> definition,
                            MethodTable methods)
      : identifier_(std::move(identifier)),
        definition_(std::move(definition)),
        methods_(std::move(methods)) {}

  // Methods are taken in order; a later entry with the name of an earlier
  // one is dropped.
  static std::shared_ptr<const LockFreeAsyncApiInterface> Create(
      Core::InterfaceIdentifierPtr identifier, const std::vector<AsyncApiMethodPtr>& methods);

  const Core::InterfaceIdentifierPtr& GetIdentifier() const override { return identifier_; }
  const std::shared_ptr<const Core::InterfaceDefinition>& GetDefinition() const override {
    return definition_;
  }
  bool GetMethod(const std::string& name, AsyncApiMethodPtr& method,
                 BaseMessageList& messages) const override;
  const MethodTable& GetMethods() const override { return methods_; }

 private:
  Core::InterfaceIdentifierPtr identifier_;
  std::shared_ptr<const Core::InterfaceDefinition> definition_;
  MethodTable methods_;
};

}  // namespace Sorn::Provider
