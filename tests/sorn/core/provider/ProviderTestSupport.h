#pragma once

// A fake bound interface for the provider tests: "demo.calc" with methods
// that behave like generated method entries (input checked strictly, output
// and errors checked on the way back) and count their invocations.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "sorn/core/data/DataDefinition.h"
#include "sorn/core/data/DataValue.h"
#include "sorn/core/provider/AsyncApiMethod.h"
#include "sorn/core/provider/Enqueuer.h"
#include "sorn/core/provider/LockFreeAsyncApiInterface.h"
#include "sorn/core/provider/MethodChecks.h"

namespace Sorn::Provider::Testing {

// What an implementation answers: an output value or an error value.
struct Answer {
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
    ++calls;
    Core::MethodResultPtr result;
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

// The provider's event loop in tests: Run until Stop, posted work stays
// queued across a Stop, as the daemon's loops behave.
class TestLoop {
 public:
  void Run() {
    io_.restart();
    io_.run();
  }
  void Stop() { io_.stop(); }
  void Post(std::function<void()> fn) { boost::asio::post(io_, std::move(fn)); }
  std::unique_ptr<boost::asio::steady_timer> CreateTimer(std::chrono::steady_clock::duration delay,
                                                         std::function<void()> fn) {
    auto timer = std::make_unique<boost::asio::steady_timer>(io_, delay);
    timer->async_wait([fn = std::move(fn)](const boost::system::error_code& ec) {
      if (!ec) {
        fn();
      }
    });
    return timer;
  }
  Asio::Enqueuer Enqueuer() {
    return [this](std::function<void()> task) { Post(std::move(task)); };
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{
      io_.get_executor()};
};

}  // namespace Sorn::Provider::Testing
