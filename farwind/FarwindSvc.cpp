/*
 * Hands the implementation and the localizer to the binding library, with FarwindSvc as the
 * description to bind by.
 */
#include "farwind/FarwindSvc.h"

namespace Com::Morvex::Pylo {

std::shared_ptr<const ::Sorn::Provider::AsyncApiInterface> FarwindSvc::BindService(
    const std::shared_ptr<AsyncServiceInterface>& implementation,
    ::Sorn::L10n::LocalizerPtr localizer) {
  return ::Sorn::Binding::BindService<FarwindSvc>(implementation, std::move(localizer));
}

}  // namespace Com::Morvex::Pylo
