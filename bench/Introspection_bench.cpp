// Introspection calls: service list and operation get, each a whole call
// through the local provider (input check, dispatch, implementation, result
// conversion, output check) plus the clean JSON-RPC response body, against
// the lightest bound call there is (a method without input or result) on the
// same road. The tasks of the provider run from a plain queue, so only the
// framework's own work is timed. Sides run interleaved, repeated, timed by
// process CPU time; the table gives calls per second (min / median / max)
// and the ratio of each median to the baseline's.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sorn/binding/Binding.h"
#include "sorn/core/protocol/JsonApiResponseSerializer.h"
#include "sorn/metadata/introspection/IntrospectionServices.h"

namespace Bench {

struct ShelfSvc {
  static constexpr ::Sorn::Binding::ServiceDecl kDecl{"com.morvex.bench", "Shelf", ""};
  struct ClearMethod {
    static constexpr ::Sorn::Binding::MethodDecl kDecl{ShelfSvc::kDecl.GetScope(), "Clear", ""};
    using Input = ::Sorn::OperationInput;
    using Result = ::Sorn::Void;
  };
  class AsyncServiceInterface {
   public:
    virtual ~AsyncServiceInterface() = default;
    virtual void Clear(const ::Sorn::Core::AsyncActivationPtr&,
                       const ::Sorn::AsyncResult<::Sorn::Void>& result) {
      result.SetResult(::Sorn::Void{});
    }
  };
  static auto Methods() {
    return std::tuple{::Sorn::Binding::Bind<ClearMethod>(&AsyncServiceInterface::Clear)};
  }
};

}  // namespace Bench

namespace {

using namespace Sorn::Data;
constexpr int kRounds = 2000;    // calls per timed sample
constexpr int kRepetitions = 9;  // samples per side

double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Road {
  std::deque<std::function<void()>> tasks;
  std::shared_ptr<Sorn::Provider::AsyncLocalProvider<>> provider;
  Sorn::Protocol::Json::JsonApiDirectResponseSerializer<Sorn::Protocol::Json::Secure> writer;

  // One call and its response body; the body's size, 0 on a failed call.
  std::size_t Call(const std::string& service, const std::string& method,
                   const DataValuePtr& input) {
    Sorn::Core::MethodResultPtr result;
    provider->Invoke(
        Sorn::Core::MethodIdentifier::Create(Sorn::Core::InterfaceIdentifier::Create(service),
                                             method),
        input,
        Sorn::Core::AsyncActivation::Create(std::make_shared<Sorn::Core::ExecutionContext>()),
        [&result](Sorn::Core::MethodResultPtr r, Sorn::Progress, Sorn::Core::ResultContinuation) {
          result = std::move(r);
        });
    while (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.pop_front();
      task();
    }
    if (!result || result->IsError()) return 0;
    auto body = std::make_shared<std::stringbuf>();
    const std::string id = "1";
    writer.SerializeResult(&id, result, Sorn::ORange(body), false);
    return body->str().size();
  }
};

struct Summary {
  double min, median, max;
};
Summary Summarize(std::vector<double> rates) {
  std::sort(rates.begin(), rates.end());
  return {rates.front(), rates[rates.size() / 2], rates.back()};
}

}  // namespace

int main() {
  Road road;
  road.provider = Sorn::Provider::AsyncLocalProvider<>::Create(
      [&road](std::function<void()> task) { road.tasks.push_back(std::move(task)); },
      {Sorn::Binding::BindService<Bench::ShelfSvc>(
          std::make_shared<Bench::ShelfSvc::AsyncServiceInterface>())});
  Sorn::Provider::Introspection::RegisterServices(road.provider);

  auto empty = StructValue::Create("operation-input");
  auto get = StructValue::Create("operation-input");
  get->SetField("service_id", StringValue::Create("com.morvex.sorn.std.introspection.operation"));
  get->SetField("operation_id", StringValue::Create("get"));
  struct Side {
    const char* label;
    std::string service, method;
    DataValuePtr input;
    std::vector<double> rates;
  };
  std::vector<Side> sides = {
      {"bare call (void method)", "com.morvex.bench.shelf", "clear", empty, {}},
      {"service list", "com.morvex.sorn.std.introspection.service", "list", empty, {}},
      {"operation get (operation/get)",
       "com.morvex.sorn.std.introspection.operation",
       "get",
       get,
       {}},
  };
  for (auto& side : sides) {
    const std::size_t bytes = road.Call(side.service, side.method, side.input);
    if (bytes == 0) {
      std::fprintf(stderr, "%s failed\n", side.label);
      return 1;
    }
    std::printf("%-34s body %zu bytes\n", side.label, bytes);
  }
  for (int rep = 0; rep < kRepetitions; ++rep) {
    for (auto& side : sides) {
      const double start = CpuSeconds();
      for (int i = 0; i < kRounds; ++i) road.Call(side.service, side.method, side.input);
      side.rates.push_back(kRounds / (CpuSeconds() - start));
    }
  }
  std::printf("%-34s %12s %12s %12s %8s\n", "calls/s (CPU)", "min", "median", "max", "ratio");
  const double baseline = Summarize(sides.front().rates).median;
  for (const auto& side : sides) {
    const Summary s = Summarize(side.rates);
    std::printf("%-34s %12.0f %12.0f %12.0f %8.2f\n", side.label, s.min, s.median, s.max,
                s.median / baseline);
  }
  return 0;
}
