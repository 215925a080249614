/*
 * Instantiates the binding template once for each introspection service, with the service's own
 * struct as the template argument and the caller's implementation as the object to bind.
 */
#include "sorn/metadata/introspection/IntrospectionBindings.h"

namespace Sorn::Provider::Introspection::Bindings {

std::shared_ptr<const AsyncApiInterface> OperationSvc::BindService(
    const std::shared_ptr<AsyncServiceInterface>& impl) {
  // Qualified in full because the plain name would find this member itself.
  return ::Sorn::Binding::BindService<OperationSvc>(impl);
}

std::shared_ptr<const AsyncApiInterface> ProviderSvc::BindService(
    const std::shared_ptr<AsyncServiceInterface>& impl) {
  return ::Sorn::Binding::BindService<ProviderSvc>(impl);
}

std::shared_ptr<const AsyncApiInterface> ServiceSvc::BindService(
    const std::shared_ptr<AsyncServiceInterface>& impl) {
  return ::Sorn::Binding::BindService<ServiceSvc>(impl);
}

}  // namespace Sorn::Provider::Introspection::Bindings
