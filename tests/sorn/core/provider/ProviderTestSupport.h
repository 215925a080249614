#pragma once

// A bound interface for the provider tests: "demo.calc" with real method
// entries (input checked strictly, output and errors checked on the way
// back) over stand-in implementations that count their invocations.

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

#include "sorn/binding/Method.h"
#include "sorn/core/data/DataDefinition.h"
#include "sorn/core/data/DataValue.h"
#include "sorn/core/provider/AsyncApiMethod.h"
#include "sorn/core/provider/Enqueuer.h"
#include "sorn/core/provider/LockFreeAsyncApiInterface.h"
#include "sorn/core/provider/MethodChecks.h"

namespace Sorn::Provider::Testing {

// The message ids of an error result, in order; none for a success.
inline std::vector<std::string> MessageIds(const Core::MethodResultPtr& result) {
  std::vector<std::string> ids;
  Data::DataValuePtr messages;
  BaseMessageList ignored;
  if (!result || !result->GetError() ||
      !result->GetError()->GetField("messages", messages, ignored)) {
    return ids;
  }
  for (const Data::DataValuePtr& element :
       *std::static_pointer_cast<const Data::ListValue>(messages)) {
    Data::DataValuePtr id;
    std::static_pointer_cast<const Data::StructValue>(element)->GetField("id", id, ignored);
    ids.push_back(std::static_pointer_cast<const Data::StringValue>(id)->GetValue());
  }
  return ids;
}

// What an implementation answers: an output value or an error value.
struct Answer {
  Data::DataValuePtr output;
  std::shared_ptr<const Data::ErrorValue> error;
};

// The real method entry of a bound operation, whose slot stands in for a
// binding's dispatcher: it answers from a function of the input value and
// counts the calls that reach it. Input, output and errors are checked by
// the entry itself.
using Impl = std::function<Answer(const Data::DataValuePtr& input)>;

inline std::shared_ptr<AsyncApiMethodSignal> MakeMethod(std::string name,
                                                        Data::DataDefinitionPtr input,
                                                        Data::DataDefinitionPtr output,
                                                        ErrorDefinitionList errors, Impl impl,
                                                        std::atomic<int>* calls = nullptr) {
  auto signal = AsyncApiMethodSignal::Create(std::move(name), std::move(input), std::move(output),
                                             std::move(errors),
                                             L10n::LocalizerHelpers::MakeDefaultLocalizer());
  signal->GetSlot() = [impl = std::move(impl), calls](const Data::DataValuePtr& value,
                                                      const Core::AsyncActivationPtr&,
                                                      MethodCallback cb) {
    if (calls) ++*calls;
    const Answer answer = impl(value);
    cb(answer.error ? nullptr : answer.output, answer.error, Progress::Final(), {});
  };
  return signal;
}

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
