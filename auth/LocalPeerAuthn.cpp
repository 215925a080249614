#include "auth/LocalPeerAuthn.h"

#include <utility>

#include "auth/SamlAuthnHandlers.h"
#include "sorn/core/call/AsyncActivation.h"
#include "sorn/core/call/MethodIdentifier.h"
#include "sorn/core/data/DataValue.h"

LocalPeerAuthnFilter::LocalPeerAuthnFilter(Sorn::Core::AsyncApiProviderPtr next)
    : next_(std::move(next)), logger_(std::make_shared<Logger>("LocalPeerAuthnFilter")) {}

std::string LocalPeerAuthnFilter::UserName(uint32_t uid) {
  return uid == 0 ? std::string("local:root") : "local:uid-" + std::to_string(uid);
}

void LocalPeerAuthnFilter::Invoke(Sorn::Core::MethodIdentifierPtr methodId,
                                  std::shared_ptr<const Sorn::Data::DataValue> input,
                                  Sorn::Core::AsyncActivationPtr activation,
                                  Sorn::Core::ResultCallback cb) {
  const auto* peer =
      activation && activation->GetPeerCredentials() ? &*activation->GetPeerCredentials() : nullptr;
  if (peer) {
    const std::string user = UserName(peer->uid);
    // The same fields as a token's result, so every guard reads it alike.
    auto result = Sorn::Data::StructValue::Create(kResultStruct);
    result->SetField(kSamlUsernameField, Sorn::Data::StringValue::Create(user));
    result->SetField(kSamlDomainField, Sorn::Data::StringValue::Create("local"));
    result->SetField(kIsAdministratorField, Sorn::Data::BooleanValue::Create(true));
    activation->SetAuthnResult(std::move(result));
    PYLO_LOG(*logger_, kDebug) << "Local API call by " << user << " (uid " << peer->uid << ", gid "
                               << peer->gid << ", pid " << peer->pid << "): "
                               << (methodId && methodId->GetInterfaceIdentifier()
                                       ? methodId->GetInterfaceIdentifier()->GetName()
                                       : std::string())
                               << "." << (methodId ? methodId->GetName() : std::string());
  } else if (activation) {
    activation->SetAuthnResult(nullptr);
  }
  next_->Invoke(std::move(methodId), std::move(input), std::move(activation), std::move(cb));
}
