/*
 * Lets a provider test stand in for a bound method with a plain function. FakeMethod holds the
 * definitions it was built with and runs each call through the input check, the function, and then
 * the output or error check, so the caller gets a MethodResult in every one of these cases. Input
 * and AddInputDefinition build a value and a matching definition for a two-integer operation.
 */
#pragma once

// A fake bound interface for the provider tests: "demo.calc" with methods
// that behave like generated method entries (input checked strictly, output
// and errors checked on the way back) and count their invocations.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sorn/core/AsyncApiMethod.h"
#include "sorn/core/DataDefinition.h"
#include "sorn/core/DataValue.h"
#include "sorn/core/LockFreeAsyncApiInterface.h"
#include "sorn/core/MethodChecks.h"

namespace Sorn::Provider::Testing {

// What an implementation answers: an output value or an error value.
struct Answer {
  // When both are set, error wins: Invoke looks at output only if error is null.
  Data::DataValuePtr output;
  std::shared_ptr<const Data::ErrorValue> error;
};

class FakeMethod final : public AsyncApiMethod {
 public:
  using Impl = std::function<Answer(const Data::DataValuePtr& input)>;

  FakeMethod(std::string name, Data::DataDefinitionPtr input, Data::DataDefinitionPtr output,
             ErrorDefinitionList errors, Impl impl)
      : name_(std::move(name)),
        input_(std::move(input)),
        output_(std::move(output)),
        errors_(std::move(errors)),
        impl_(std::move(impl)) {}

  const std::string& GetName() const override { return name_; }
  Data::DataDefinitionPtr GetInputDefinition() const override { return input_; }
  Data::DataDefinitionPtr GetOutputDefinition() const override { return output_; }
  const ErrorDefinitionList& GetErrorDefinitions() const override { return errors_; }

  void Invoke(Data::DataValuePtr input, Core::AsyncActivationPtr,
              Core::ResultCallback cb) override {
    // Counted before the input check, so a call rejected for bad input counts too, although impl_
    // never ran.
    ++calls;
    Core::MethodResultPtr result;
    // On a false return the result comes from the check itself and goes to the callback unchanged.
    if (ValidateMethodInput(name_, input_, input, result)) {
      const Answer answer = impl_(input);
      result = answer.error ? ValidateMethodError(name_, errors_, answer.error)
                            : ValidateMethodOutput(name_, output_, answer.output);
    }
    Core::InvokeResultCb(cb, result, Progress::Final());
  }

  std::atomic<int> calls{0};

 private:
  std::string name_;
  Data::DataDefinitionPtr input_;
  Data::DataDefinitionPtr output_;
  ErrorDefinitionList errors_;
  Impl impl_;
};

inline std::shared_ptr<Data::StructValue> Input(
    std::vector<std::pair<std::string, Data::DataValuePtr>> fields) {
  // The same structure name as in AddInputDefinition; change the two together.
  auto value = Data::StructValue::Create("operation-input");
  for (auto& [name, field] : fields) {
    value->SetField(name, field);
  }
  return value;
}

inline Data::DataDefinitionPtr AddInputDefinition() {
  return Data::StructDefinition::Create(
      "operation-input",
      {{"a", Data::IntegerDefinition::Create()}, {"b", Data::IntegerDefinition::Create()}});
}

}  // namespace Sorn::Provider::Testing
