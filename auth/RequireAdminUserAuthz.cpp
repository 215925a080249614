#include "auth/RequireAdminUserAuthz.h"

#include <utility>

#include "auth/detail/TokenRefusal.h"
#include "sorn/binding/StdErrors.h"
#include "sorn/core/call/RequestId.h"
#include "sorn/core/data/DataValue.h"
#include "sorn/core/data/DataValueHelper.h"

namespace {

enum class Verdict { kAdministrator, kUnauthenticated, kUnauthorized };

// A result of another kind than a structure is refused like one without the
// field: only the handlers' structure can say "administrator".
Verdict Judge(const std::shared_ptr<const Sorn::Data::DataValue>& result) {
  if (!result) return Verdict::kUnauthenticated;
  const auto structure = std::dynamic_pointer_cast<const Sorn::Data::StructValue>(result);
  if (!structure) return Verdict::kUnauthorized;
  Sorn::BaseMessageList ignored;
  Sorn::Data::DataValuePtr field;
  if (!structure->GetField(RequireAdminUserAuthz::kAdministratorField, field, ignored)) {
    return Verdict::kUnauthorized;
  }
  bool isAdministrator = false;
  using Sorn::Data::DataValueHelper::Strict;
  if (!Sorn::Data::DataValueHelper::ToNative<Strict>(field, isAdministrator, ignored)) {
    return Verdict::kUnauthorized;
  }
  return isAdministrator ? Verdict::kAdministrator : Verdict::kUnauthorized;
}

}  // namespace

RequireAdminUserAuthz::RequireAdminUserAuthz(Sorn::Asio::Enqueuer errorResponder,
                                             GuardedSet guarded,
                                             Sorn::Core::AsyncApiProviderPtr next)
    : errorResponder_(std::move(errorResponder)),
      guarded_(std::move(guarded)),
      next_(std::move(next)) {}

void RequireAdminUserAuthz::Invoke(Sorn::Core::MethodIdentifierPtr methodId,
                                   std::shared_ptr<const Sorn::Data::DataValue> input,
                                   Sorn::Core::AsyncActivationPtr activation,
                                   Sorn::Core::ResultCallback cb) {
  const bool guarded = methodId && guarded_.count(methodId->GetInterfaceIdentifier()) != 0;
  const Verdict verdict = guarded ? Judge(activation ? activation->GetAuthnResult() : nullptr)
                                  : Verdict::kAdministrator;
  if (verdict == Verdict::kAdministrator) {
    next_->Invoke(std::move(methodId), std::move(input), std::move(activation), std::move(cb));
    return;
  }
  // A token that was there but did not hold was refused (and logged) by its
  // handler already: what comes here had none, or was no administrator's.
  std::string requestId;
  if (activation) Sorn::Core::GetRequestId(activation->GetRequestValues(), requestId);
  TokenRefusalLog::Process().Refused(verdict == Verdict::kUnauthenticated
                                         ? TokenRefusal::kNoToken
                                         : TokenRefusal::kNotAdministrator,
                                     requestId, methodId ? methodId->GetFullName() : "");
  errorResponder_([verdict, cb = std::move(cb)]() mutable {
    namespace Errors = Com::Morvex::Sorn::Std::Errors;
    auto error = verdict == Verdict::kUnauthenticated
                     ? Sorn::Std::MakeError<Errors::Unauthenticated>()
                     : Sorn::Std::MakeError<Errors::Unauthorized>();
    Sorn::Core::InvokeResultCb(cb, Sorn::Core::MethodResult::CreateError(std::move(error)),
                               Sorn::Progress::Final());
  });
}
