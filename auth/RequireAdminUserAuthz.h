#pragma once

#include <memory>
#include <set>
#include <string>

#include "sorn/core/call/AsyncApiProvider.h"
#include "sorn/core/call/InterfaceIdentifier.h"
#include "sorn/core/provider/Enqueuer.h"

// The administrator authorisation of the provider chain: a call to a guarded
// interface goes on to the next provider only when the authentication result
// that the authentication filters stored in its activation is a structure
// whose "isAdministrator" is the boolean true; otherwise it is answered with
// Unauthenticated (no result at all) or Unauthorized. Calls to any other
// interface pass unchanged. Refusals are delivered later through the
// enqueuer (the API loop), never from inside Invoke.
// Immutable after construction; Invoke runs on the API thread.
class RequireAdminUserAuthz final : public Sorn::Core::AsyncApiProvider {
 public:
  using GuardedSet =
      std::set<Sorn::Core::InterfaceIdentifierPtr, Sorn::Core::InterfaceIdentifierLess>;

  // The field of the authentication result that must hold true.
  static constexpr const char* kAdministratorField = "isAdministrator";

  RequireAdminUserAuthz(Sorn::Asio::Enqueuer errorResponder, GuardedSet guarded,
                        Sorn::Core::AsyncApiProviderPtr next);

  std::string GetName() const override { return "AsyncAuthzFilter"; }
  void Invoke(Sorn::Core::MethodIdentifierPtr methodId,
              std::shared_ptr<const Sorn::Data::DataValue> input,
              Sorn::Core::AsyncActivationPtr activation, Sorn::Core::ResultCallback cb) override;

 private:
  Sorn::Asio::Enqueuer errorResponder_;
  GuardedSet guarded_;
  Sorn::Core::AsyncApiProviderPtr next_;
};
