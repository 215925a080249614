// Metamodel package get per second: the whole JSON-RPC road of one call
// (request body read, the local provider's dispatch, the strict input check,
// the service's lookup in the metamodel container, the result conversion and
// output check, the tagged response body) for "com.morvex.stats.provider"
// over the service's own statistics API metadata file, against the same get
// over a file whose package holds one structure, introspection's operation
// get of a comparable size, and the lightest bound call there is (a method
// without input or result) on the same road. Each side has a provider of its
// own whose tasks run from a plain queue, so only the framework's work is
// timed. Sides run interleaved, repeated, timed by process CPU time; the
// table gives calls per second (min / median / max) and, per repetition,
// each side's time over the package get's (min / median / max of those
// ratios). The component get of the stats API file (the whole metamodel of
// the file, the largest answer) and the package get run a second time over
// services whose answers are kept (KeptAnswers.h), as the daemon binds
// them; "kept / fresh" gives, per repetition, the time of the kept call over
// the time of the same call without the cache (min / median / max).
//
// Usage: metamodel_bench [--contiguous] [metadata file [one-structure file]]
//   (defaults: the build's pylo_stats_api_metadata.json and the metadata
//   store's test fixture). --contiguous writes the answers into a growing
//   contiguous buffer (boost's streambuf, what the transport used before its
//   block buffer) instead: its cost depends on the heap's state, which one
//   process shares between sides, so the two are compared by running the
//   program both ways, alternately, several times.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/streambuf.hpp>

#include "sorn/binding/Binding.h"
#include "sorn/core/common/BlockBuffer.h"
#include "sorn/core/protocol/JsonApiRequestDeserializer.h"
#include "sorn/core/protocol/JsonApiResponseSerializer.h"
#include "sorn/core/provider/KeptAnswers.h"
#include "sorn/metadata/introspection/IntrospectionServices.h"
#include "sorn/metadata/services/MetadataServices.h"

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

namespace Metadata = Sorn::Provider::Metadata;
constexpr int kRounds = 2000;     // calls per timed sample
constexpr int kRepetitions = 11;  // samples per side
constexpr char kPackage[] = "com.morvex.stats.provider";
bool contiguous = false;

double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::string RequestBody(const std::string& service, const std::string& operation,
                        const std::string& fields) {
  return R"({"jsonrpc":"2.0","id":"1","method":"invoke","params":{"serviceId":")" + service +
         R"(","operationId":")" + operation + R"(","input":{"STRUCTURE":{"operation-input":{)" +
         fields + R"(}}},"ctx":{"appCtx":{}}}})";
}

// One provider and the road to it: the request reader hands each call to
// the provider, whose tasks run from the queue; the answer is written as the
// transport writes it for "application/json", into the same kind of buffer.
class Road : public Sorn::Core::ApiRequestVisitor {
 public:
  explicit Road(const std::vector<Sorn::Provider::AsyncApiInterfacePtr>& interfaces)
      : provider_(Sorn::Provider::AsyncLocalProvider<>::Create(
            [this](std::function<void()> task) { tasks_.push_back(std::move(task)); },
            interfaces)) {}

  const std::shared_ptr<Sorn::Provider::AsyncLocalProvider<>>& Provider() { return provider_; }

  // One call; the response body's size, 0 when the call failed.
  std::size_t Call(std::string_view request) {
    result_.reset();
    std::shared_ptr<const Sorn::Data::ErrorValue> error;
    if (!reader_.Deserialize(request, *this, error)) return 0;
    while (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      task();
    }
    if (!result_ || result_->IsError()) return 0;
    if (contiguous) {
      auto body = std::make_shared<boost::asio::streambuf>();
      writer_.SerializeResult(&requestId_, result_, Sorn::ORange(body), false);
      return body->size();
    }
    auto body = std::make_shared<Sorn::BlockBuffer>();
    writer_.SerializeResult(&requestId_, result_, Sorn::ORange(body), false);
    return body->Size();
  }

  std::error_code Visit(const std::string& requestId, const Sorn::Core::MethodIdentifierPtr& method,
                        const Sorn::Data::DataValuePtr& input,
                        const std::shared_ptr<Sorn::Core::ExecutionContext>& context) override {
    requestId_ = requestId;
    provider_->Invoke(method, input, Sorn::Core::AsyncActivation::Create(context),
                      [this](Sorn::Core::MethodResultPtr r, Sorn::Progress,
                             Sorn::Core::ResultContinuation) { result_ = std::move(r); });
    return {};
  }

 private:
  std::deque<std::function<void()>> tasks_;
  std::shared_ptr<Sorn::Provider::AsyncLocalProvider<>> provider_;
  Sorn::Protocol::Json::JsonApiRequestDeserializer reader_;
  Sorn::Protocol::Json::JsonApiResponseSerializer<Sorn::Protocol::Json::Secure> writer_;
  std::string requestId_;
  Sorn::Core::MethodResultPtr result_;
};

// A road to the metamodel services over one metadata file; null when the
// file does not load.
// With `answers`, the services keep their answers there.
std::unique_ptr<Road> MetamodelRoad(const std::string& path,
                                    const std::shared_ptr<Sorn::Provider::AnswerCache>& answers) {
  auto container = std::make_shared<Metadata::Metamodel::JsonMetadataContainer>();
  if (const auto error = Metadata::Metamodel::AddFileSource("bench", path, *container)) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), error->ToString().c_str());
    return nullptr;
  }
  std::vector<Sorn::Provider::AsyncApiInterfacePtr> list;
  for (auto& iface : Metadata::Metamodel::CreateServices(container)) {
    list.push_back(answers ? Sorn::Provider::KeepAnswers(iface, answers) : iface);
  }
  return std::make_unique<Road>(list);
}

struct Summary {
  double min, median, max;
};
Summary Summarize(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2], values.back()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--contiguous") {
    contiguous = true;
    --argc;
    ++argv;
  }
  const std::string realFile =
      argc > 1 ? argv[1] : std::string(PYLO_METADATA_BUILD_DIR) + "/pylo_stats_api_metadata.json";
  const std::string smallFile =
      argc > 2 ? argv[2] : std::string(PYLO_METADATA_FIXTURES) + "/pylo.json";
  auto real = MetamodelRoad(realFile, nullptr);
  auto small = MetamodelRoad(smallFile, nullptr);
  auto kept = MetamodelRoad(realFile, std::make_shared<Sorn::Provider::AnswerCache>());
  if (!real || !small || !kept) return 1;
  Road base({Sorn::Binding::BindService<Bench::ShelfSvc>(
      std::make_shared<Bench::ShelfSvc::AsyncServiceInterface>())});
  Sorn::Provider::Introspection::RegisterServices(base.Provider());

  const std::string packageGet = RequestBody("com.morvex.sorn.metadata.metamodel.package", "get",
                                             std::string(R"("package_id":")") + kPackage + "\"");
  const std::string componentGet = RequestBody("com.morvex.sorn.metadata.metamodel.component",
                                               "get", R"("component_id":"pylo_stats")");
  struct Side {
    const char* label;
    Road* road;
    std::string request;
    std::vector<double> rates;
    std::vector<double> ratios;  // this side's time over the package get's
    int fresh = -1;              // a kept side: the index of the same call without the cache
    std::vector<double> keptRatios;
  };
  std::vector<Side> sides = {
      {"package get (stats API file)", real.get(), packageGet, {}, {}, -1, {}},
      {"package get (one structure)", small.get(), packageGet, {}, {}, -1, {}},
      {"introspection operation get",
       &base,
       RequestBody("com.morvex.sorn.std.introspection.operation", "get",
                   R"("service_id":"com.morvex.sorn.std.introspection.operation",)"
                   R"("operation_id":"get")"),
       {},
       {},
       -1,
       {}},
      {"bare call (void method)",
       &base,
       RequestBody("com.morvex.bench.shelf", "clear", ""),
       {},
       {},
       -1,
       {}},
      {"component get (stats API file)", real.get(), componentGet, {}, {}, -1, {}},
      {"component get, kept", kept.get(), componentGet, {}, {}, 4, {}},
      {"package get, kept", kept.get(), packageGet, {}, {}, 0, {}},
  };
  std::printf("file: %s; answers into a %s buffer\n", realFile.c_str(),
              contiguous ? "contiguous" : "block");
  for (auto& side : sides) {
    const std::size_t bytes = side.road->Call(side.request);
    if (bytes == 0) {
      std::fprintf(stderr, "%s failed\n", side.label);
      return 1;
    }
    std::printf("%-32s response %zu bytes\n", side.label, bytes);
  }
  for (int rep = 0; rep < kRepetitions; ++rep) {
    std::vector<double> seconds;
    for (auto& side : sides) {
      const double start = CpuSeconds();
      for (int i = 0; i < kRounds; ++i) side.road->Call(side.request);
      seconds.push_back(CpuSeconds() - start);
      side.rates.push_back(kRounds / seconds.back());
    }
    for (std::size_t i = 0; i < sides.size(); ++i) {
      sides[i].ratios.push_back(seconds[i] / seconds[0]);
      if (sides[i].fresh >= 0) sides[i].keptRatios.push_back(seconds[i] / seconds[sides[i].fresh]);
    }
  }
  std::printf("%-32s %10s %10s %10s   %-24s\n", "calls/s (CPU)", "min", "median", "max",
              "time / stats get (min med max)");
  for (const auto& side : sides) {
    const Summary s = Summarize(side.rates);
    const Summary r = Summarize(side.ratios);
    std::printf("%-32s %10.0f %10.0f %10.0f   %6.3f %6.3f %6.3f\n", side.label, s.min, s.median,
                s.max, r.min, r.median, r.max);
  }
  std::printf("%-32s %10s %10s %10s\n", "kept / fresh (CPU time)", "min", "median", "max");
  for (const auto& side : sides) {
    if (side.fresh < 0) continue;
    const Summary k = Summarize(side.keptRatios);
    std::printf("%-32s %10.4f %10.4f %10.4f\n", side.label, k.min, k.median, k.max);
  }
  return 0;
}
