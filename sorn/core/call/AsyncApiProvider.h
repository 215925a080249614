#pragma once

#include <memory>
#include <string>

#include "sorn/core/call/AsyncActivation.h"
#include "sorn/core/call/MethodIdentifier.h"
#include "sorn/core/call/MethodResult.h"

namespace Sorn::Data {
class DataValue;
}

namespace Sorn::Core {

// One link of the provider chain: the filters and, at its end, the local
// provider. Invoke is called on the API thread; every outcome, success or
// standard error value, arrives through the callback, never as an exception.
class AsyncApiProvider {
 public:
  virtual ~AsyncApiProvider() = default;

  virtual std::string GetName() const = 0;
  // input is the call's "operation-input" structure; cb must not be empty.
  virtual void Invoke(MethodIdentifierPtr methodId, std::shared_ptr<const Data::DataValue> input,
                      AsyncActivationPtr activation, ResultCallback cb) = 0;
};

using AsyncApiProviderPtr = std::shared_ptr<AsyncApiProvider>;

}  // namespace Sorn::Core
