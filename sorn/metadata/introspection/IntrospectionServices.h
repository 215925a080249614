#pragma once

// The introspection services: what the local provider serves, described by
// the provider itself. Registered last on the local provider, so the
// checksum callers read covers these interfaces too. The implementations
// hold the provider's interface container weakly and keep no state of their
// own: each call reads the container's current snapshot and completes before
// it returns. Nothing is logged.
//
// RegisterServices runs on the API thread while the API service is assembled;
// the operations run on the API thread.

#include <memory>
#include <set>
#include <string>

#include "sorn/core/common/BaseMessage.h"
#include "sorn/core/provider/AsyncApiInterfaceContainer.h"
#include "sorn/core/provider/AsyncLocalProvider.h"
#include "sorn/core/provider/KeptAnswers.h"
#include "sorn/metadata/introspection/IntrospectionBindings.h"
#include "sorn/metadata/store/Errors.h"

namespace Sorn::Provider::Introspection {

// Adds the operation, provider and service introspection interfaces, in that
// order, to the provider's container (an id already registered is left as it
// is) and returns the provider, the innermost link of the caller's chain.
// With `answers`, their outputs are kept there (KeptAnswers.h), under the
// container's checksum: an interface added later makes new keys.
std::shared_ptr<AsyncLocalProvider<>> RegisterServices(
    const std::shared_ptr<AsyncLocalProvider<>>& provider,
    const std::shared_ptr<AnswerCache>& answers = nullptr);

namespace Impl {

namespace ProviderSvc {
class AsyncServiceImpl final : public Bindings::ProviderSvc::AsyncServiceInterface {
 public:
  AsyncServiceImpl(std::string id, std::weak_ptr<const AsyncApiInterfaceContainer> container)
      : id_(std::move(id)), container_(std::move(container)) {}

  void Get(const Core::AsyncActivationPtr& activation,
           const AsyncResult<Bindings::ProviderSvc::GetMethod::Result>& result) override;

 private:
  const std::string id_;
  const std::weak_ptr<const AsyncApiInterfaceContainer> container_;
};
}  // namespace ProviderSvc

namespace ServiceSvc {
class AsyncServiceImpl final : public Bindings::ServiceSvc::AsyncServiceInterface {
 public:
  explicit AsyncServiceImpl(std::weak_ptr<const AsyncApiInterfaceContainer> container)
      : container_(std::move(container)) {}

  void List(const Core::AsyncActivationPtr& activation,
            const AsyncResult<Bindings::ServiceSvc::ListMethod::Result>& result) override;
  void Get(const std::string& id, const Core::AsyncActivationPtr& activation,
           const AsyncResult<Bindings::ServiceSvc::GetMethod::Result>& result) override;

 private:
  const std::weak_ptr<const AsyncApiInterfaceContainer> container_;
};
}  // namespace ServiceSvc

namespace OperationSvc {
class AsyncServiceImpl final : public Bindings::OperationSvc::AsyncServiceInterface {
 public:
  explicit AsyncServiceImpl(std::weak_ptr<const AsyncApiInterfaceContainer> container)
      : container_(std::move(container)) {}

  void List(const std::string& service_id, const Core::AsyncActivationPtr& activation,
            const AsyncResult<Bindings::OperationSvc::ListMethod::Result>& result) override;
  void Get(const std::string& service_id, const std::string& operation_id,
           const Core::AsyncActivationPtr& activation,
           const AsyncResult<Bindings::OperationSvc::GetMethod::Result>& result) override;

 private:
  const std::weak_ptr<const AsyncApiInterfaceContainer> container_;
};
}  // namespace OperationSvc

}  // namespace Impl

}  // namespace Sorn::Provider::Introspection
