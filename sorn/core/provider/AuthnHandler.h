#pragma once

#include <functional>
#include <memory>

#include "sorn/core/call/AsyncActivation.h"

namespace Sorn::Data {
class DataValue;
}

namespace Sorn::Authn {

// Recognises and checks one kind of credentials in a call's security context.
// Called on the API thread.
class AuthnHandler {
 public:
  using Callback = std::function<void(std::shared_ptr<const Data::DataValue>)>;

  virtual ~AuthnHandler() = default;

  // Calls cb exactly once: with null when the call carries no credentials this
  // handler understands, with an error value when they do not check out, and
  // otherwise with the authentication result (such as a structure describing
  // the user).
  virtual void Authenticate(Core::AsyncActivationPtr activation, Callback cb) = 0;
};

using AuthnHandlerPtr = std::shared_ptr<AuthnHandler>;

}  // namespace Sorn::Authn
