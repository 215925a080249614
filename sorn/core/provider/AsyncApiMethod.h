#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sorn/core/call/AsyncActivation.h"
#include "sorn/core/call/MethodResult.h"

namespace Sorn::Data {
class DataValue;
class DataDefinition;
class ErrorDefinition;
}  // namespace Sorn::Data

namespace Sorn::Provider {

using ErrorDefinitionList = std::vector<std::shared_ptr<const Data::ErrorDefinition>>;

// One operation of a bound interface: its name, its definitions and the entry
// that checks the input, calls the implementation and checks what it returns.
// Built once when a service is bound and never changed, so any thread may read
// the definitions; Invoke runs on the API thread.
class AsyncApiMethod {
 public:
  virtual ~AsyncApiMethod() = default;

  virtual const std::string& GetName() const = 0;
  // The "operation-input" structure definition; never null.
  virtual std::shared_ptr<const Data::DataDefinition> GetInputDefinition() const = 0;
  // The output definition (a void definition for operations without result); never null.
  virtual std::shared_ptr<const Data::DataDefinition> GetOutputDefinition() const = 0;
  // The declared errors, in declaration order.
  virtual const ErrorDefinitionList& GetErrorDefinitions() const = 0;

  // Answers exactly once through cb, never by throwing.
  virtual void Invoke(std::shared_ptr<const Data::DataValue> input,
                      Core::AsyncActivationPtr activation, Core::ResultCallback cb) = 0;
};

using AsyncApiMethodPtr = std::shared_ptr<AsyncApiMethod>;

}  // namespace Sorn::Provider
