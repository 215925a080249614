// JSON-RPC codec throughput.
//   ReadRequest: MB/s of JsonApiRequestDeserializer on a ~2.5 MB request body
//   (a wide list of small structures plus a structure nested 300 deep),
//   against RapidJsonDom: RapidJSON parsing the same body into its own DOM.
//   WriteTagged / WriteClean: MB/s of SerializeResult for a ~1 MB result,
//   against RapidJsonDomWrite: RapidJSON writing the DOM of the same tagged
//   text through the same byte sink.
// The ratios are printed after the table; timings never fail the run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <rapidjson/document.h>

#include "sorn/core/protocol/JsonApiRequestDeserializer.h"
#include "sorn/core/protocol/JsonApiRequestSerializer.h"
#include "sorn/core/protocol/JsonApiResponseSerializer.h"

namespace {

using Sorn::Data::DataValuePtr;
using Sorn::Protocol::Json::Secure;

constexpr std::size_t kBodyLimit = 2'500'000;
constexpr std::size_t kResultSize = 1 << 20;
constexpr int kDeepLevels = 300;

DataValuePtr Item(int i) {
  auto item = Sorn::Data::StructValue::Create("bench.item");
  item->SetField("id", Sorn::Data::IntegerValue::Create(i));
  item->SetField("name", Sorn::Data::StringValue::Create("service-" + std::to_string(i)));
  item->SetField("value", Sorn::Data::DoubleValue::Create(i * 0.25));
  item->SetField("flag", Sorn::Data::BooleanValue::Create(i % 2 == 0));
  item->SetField("note", Sorn::Data::OptionalValue::Create(Sorn::Data::StringValue::Create("n")));
  auto tags = Sorn::Data::ListValue::Create(Sorn::Data::ListValue::kList);
  tags->push_back(Sorn::Data::StringValue::Create("a"));
  tags->push_back(Sorn::Data::StringValue::Create("b"));
  item->SetField("tags", tags);
  return item;
}

DataValuePtr Deep() {
  DataValuePtr value = Sorn::Data::IntegerValue::Create(1);
  for (int i = 0; i < kDeepLevels; ++i) {
    auto level = Sorn::Data::StructValue::Create("bench.level");
    level->SetField("child", value);
    level->SetField("depth", Sorn::Data::IntegerValue::Create(i));
    value = level;
  }
  return value;
}

std::string RequestText(const DataValuePtr& input) {
  auto buffer = std::make_shared<std::stringbuf>();
  auto context = std::make_shared<Sorn::Core::ExecutionContext>();
  context->GetApplicationContext()["request_id"] = std::string("bench");
  std::shared_ptr<const Sorn::Data::ErrorValue> unused;
  Sorn::Protocol::Json::JsonApiRequestSerializer<Secure>().Serialize(
      "bench",
      Sorn::Core::MethodIdentifier::Create(Sorn::Core::InterfaceIdentifier::Create("bench.service"),
                                           "run"),
      input, context, Sorn::ORange(buffer), unused);
  return buffer->str();
}

// A list of items that writes to about `bytes` in the tagged form.
DataValuePtr WideList(std::size_t bytes, const DataValuePtr& deep) {
  const std::size_t perItem = RequestText(Item(99999)).size() - RequestText(nullptr).size();
  auto list = Sorn::Data::ListValue::Create(Sorn::Data::ListValue::kList);
  const std::size_t reserve = deep ? RequestText(deep).size() : 0;
  for (int i = 0; (static_cast<std::size_t>(i) + 1) * (perItem + 1) + reserve < bytes; ++i)
    list->push_back(Item(i));
  return list;
}

const std::string& Body() {
  static const std::string body = [] {
    const auto deep = Deep();
    auto input = Sorn::Data::StructValue::Create("bench.input");
    input->SetField("deep", deep);
    input->SetField("wide", WideList(kBodyLimit - 16384, deep));
    return RequestText(input);
  }();
  return body;
}

const DataValuePtr& ResultValue() {
  static const DataValuePtr value = WideList(kResultSize, nullptr);
  return value;
}

class NullVisitor : public Sorn::Core::ApiRequestVisitor {
 public:
  std::error_code Visit(const std::string&, const Sorn::Core::MethodIdentifierPtr&,
                        const DataValuePtr& input,
                        const std::shared_ptr<Sorn::Core::ExecutionContext>&) override {
    benchmark::DoNotOptimize(input.get());
    return {};
  }
};

// Bytes handled per iteration, by benchmark name, for the ratios.
std::map<std::string, std::size_t>& Sizes() {
  static std::map<std::string, std::size_t> sizes;
  return sizes;
}

void BM_ReadRequest(benchmark::State& state) {
  const std::string& body = Body();
  Sorn::Protocol::Json::JsonApiRequestDeserializer reader;
  NullVisitor visitor;
  for (auto _ : state) {
    std::shared_ptr<const Sorn::Data::ErrorValue> error;
    if (!reader.Deserialize(std::string_view(body), visitor, error)) {
      state.SkipWithError("request refused");
      break;
    }
  }
  Sizes()["BM_ReadRequest"] = body.size();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ReadRequest)->Unit(benchmark::kMillisecond);

void BM_RapidJsonDom(benchmark::State& state) {
  const std::string& body = Body();
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(body.data(), body.size());
    if (document.HasParseError()) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(document.MemberCount());
  }
  Sizes()["BM_RapidJsonDom"] = body.size();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_RapidJsonDom)->Unit(benchmark::kMillisecond);

template <typename Serializer>
void WriteResult(benchmark::State& state, const char* name) {
  const auto result = Sorn::Core::MethodResult::CreateOutput(ResultValue());
  const std::string id = "bench";
  Serializer serializer;
  std::size_t size = 0;
  for (auto _ : state) {
    auto buffer = std::make_shared<std::stringbuf>();
    serializer.SerializeResult(&id, result, Sorn::ORange(buffer), false);
    size = buffer->str().size();
  }
  Sizes()[name] = size;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void BM_WriteTagged(benchmark::State& state) {
  WriteResult<Sorn::Protocol::Json::JsonApiResponseSerializer<Secure>>(state, "BM_WriteTagged");
}
BENCHMARK(BM_WriteTagged)->Unit(benchmark::kMillisecond);

void BM_WriteClean(benchmark::State& state) {
  WriteResult<Sorn::Protocol::Json::JsonApiDirectResponseSerializer<Secure>>(state,
                                                                             "BM_WriteClean");
}
BENCHMARK(BM_WriteClean)->Unit(benchmark::kMillisecond);

void BM_RapidJsonDomWrite(benchmark::State& state) {
  auto text = std::make_shared<std::stringbuf>();
  const std::string id = "bench";
  Sorn::Protocol::Json::JsonApiResponseSerializer<Secure>().SerializeResult(
      &id, Sorn::Core::MethodResult::CreateOutput(ResultValue()), Sorn::ORange(text), false);
  rapidjson::Document document;
  document.Parse<rapidjson::kParseIterativeFlag>(text->str().c_str());
  std::size_t size = 0;
  for (auto _ : state) {
    auto buffer = std::make_shared<std::stringbuf>();
    Sorn::Protocol::Json::StreamSink<Sorn::ORange> sink{Sorn::ORange(buffer)};
    Sorn::Protocol::Json::RapidjsonWriter writer(sink);
    document.Accept(writer);
    size = buffer->str().size();
  }
  Sizes()["BM_RapidJsonDomWrite"] = size;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_RapidJsonDomWrite)->Unit(benchmark::kMillisecond);

// The console table, then each codec figure against its RapidJSON baseline.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      const std::string name = run.benchmark_name();
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      rates_[name] = static_cast<double>(Sizes()[name]) / seconds / 1e6;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    Print("ReadRequest", "RapidJsonDom");
    Print("WriteTagged", "RapidJsonDomWrite");
    Print("WriteClean", "RapidJsonDomWrite");
  }

 private:
  void Print(const std::string& codec, const std::string& baseline) {
    const auto a = rates_.find("BM_" + codec);
    const auto b = rates_.find("BM_" + baseline);
    if (a == rates_.end() || b == rates_.end()) return;
    std::printf("%-12s %8.1f MB/s (%zu bytes)  %-18s %8.1f MB/s  ratio %.2f\n", codec.c_str(),
                a->second, Sizes()[a->first], baseline.c_str(), b->second, a->second / b->second);
  }

  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
