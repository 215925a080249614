// The statistics API's read path: queries.execute over 1,000 (service,
// operation) pairs x 3 counters (invocations, errors, durations histogram),
// from the call into the provider chain to the JSON bytes of the response,
// against the engine's own GetStats over the same pairs with the same
// numbers written by RapidJSON's writer directly. Both sides run
// interleaved, repeated, timed by process CPU time (fresh spans are counted
// before every execute, outside the timed region, so every histogram holds
// a bin). The response is written in both JSON forms (tagged and clean),
// and the call alone, up to its result value, is timed too, to show where
// the time goes. Also: counters.list calls per second, call to JSON bytes.
//
// The response bytes go into one buffer per form that keeps its storage
// from call to call: growing a fresh megabyte buffer costs page faults whose
// price depends on the heap's state and the machine, not on the code
// measured here.
//
// With an argument DIR, the tagged and clean responses of one execute are
// written to DIR/execute.json and DIR/execute-clean.json (to compare the
// bytes of two builds) before the timing ("-": not written). Three more set
// the registry's shape, SERVICES OPERATIONS NAME_BYTES (names padded to that
// length), for the size of the largest answers: 30 2048 250 fills the pairs
// a registry gives names of their own with names near the longest counted.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "api/adapters/ServiceEnqueuer.h"
#include "api/stats/StatsInterfaces.h"
#include "collector/runtime/Service.h"
#include "collector/stats/StatsService.h"
#include "collector/thrift/jaeger_types.h"
#include "sorn/core/protocol/JsonApiResponseSerializer.h"
#include "sorn/core/provider/AsyncLocalProvider.h"

namespace {

using namespace Sorn::Data;
int servicesFed = 10;
int operationsFed = 100;    // per service: 1,000 pairs
std::size_t nameBytes = 0;  // 0: the names as they are

std::string Padded(std::string name) {
  if (name.size() < nameBytes) name.resize(nameBytes, 'x');
  return name;
}
constexpr int kRounds = 10;      // calls per timed sample
constexpr int kRepetitions = 9;  // samples per side

double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// An output buffer whose storage is kept when it is cleared.
class KeptBuffer final : public std::streambuf {
 public:
  void Clear() { text_.clear(); }
  const std::string& Text() const { return text_; }

 protected:
  std::streamsize xsputn(const char* bytes, std::streamsize count) override {
    text_.append(bytes, static_cast<std::size_t>(count));
    return count;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) text_.push_back(static_cast<char>(c));
    return traits_type::not_eof(c);
  }

 private:
  std::string text_;
};

struct Summary {
  double min, median, max;
};
Summary Summarize(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2], values.back()};
}

class Bench {
 public:
  Bench() {
    InitProcessObjects();
    stats_ = std::make_shared<StatsService>(main_);
    interfaces_ = MakeStatsInterfaces(api_, stats_);
    chain_ = MakeAdminAuthz(api_, GuardedSetOf(interfaces_.interfaces),
                            Sorn::Provider::AsyncLocalProvider<>::Create(
                                Sorn::Asio::MakeServiceEnqueuer(api_), interfaces_.interfaces));
    Feed();
    auto instance = [](const std::string& counter) {
      auto ids = ListValue::Create(ListValue::kMap);
      for (const char* key : {"service", "operation"}) {
        auto entry = StructValue::Create("map-entry");
        entry->SetField("key", StringValue::Create(key));
        entry->SetField("value", StringValue::Create("*"));
        ids->push_back(entry);
      }
      auto value = StructValue::Create("com.morvex.stats.provider.counter_instance");
      value->SetField("counter", StringValue::Create(counter));
      value->SetField("edition", OptionalValue::Create());
      value->SetField("chandle", OptionalValue::Create());
      value->SetField("resource_ids", ids);
      return value;
    };
    auto instances = ListValue::Create(ListValue::kList);
    for (const char* counter :
         {"operation.invocations.SERVICE.OPERATION", "operation.errors.SERVICE.OPERATION",
          "operation.durations.SERVICE.OPERATION"}) {
      instances->push_back(instance(counter));
    }
    auto spec = StructValue::Create("com.morvex.stats.provider.queries.create_spec");
    spec->SetField("time_to_live", IntegerValue::Create(600));
    spec->SetField("view", OptionalValue::Create());
    spec->SetField("instances", instances);
    auto input = StructValue::Create("operation-input");
    input->SetField("spec", spec);
    const auto created = Call("queries", "create", input);
    DataValuePtr query;
    Sorn::BaseMessageList ignored;
    std::static_pointer_cast<const StructValue>(created->GetOutput())
        ->GetField("query", query, ignored);
    auto execute = StructValue::Create("operation-input");
    execute->SetField("query", query);
    executeInput_ = std::move(execute);
  }

  // One span per pair, counted by the engine with the query updates run.
  void Feed() {
    for (int s = 0; s < servicesFed; ++s) {
      auto batch = std::make_shared<jaegertracing::thrift::Batch>();
      batch->process.serviceName = Padded("service-" + std::to_string(s));
      for (int o = 0; o < operationsFed; ++o) {
        jaegertracing::thrift::Span span;
        span.operationName = Padded("operation-" + std::to_string(o));
        span.duration = 1000 + 37 * o;
        batch->spans.push_back(std::move(span));
      }
      stats_->ProcessBatch(batch);
    }
    auto& io = main_.GetIoContext();
    io.restart();
    io.poll();
  }

  Sorn::Core::MethodResultPtr Call(const std::string& service, const std::string& method,
                                   const DataValuePtr& input) {
    auto activation =
        Sorn::Core::AsyncActivation::Create(std::make_shared<Sorn::Core::ExecutionContext>());
    activation->SetAuthnResult(admin_);
    Sorn::Core::MethodResultPtr result;
    chain_->Invoke(Sorn::Core::MethodIdentifier::Create(Sorn::Core::InterfaceIdentifier::Create(
                                                            "com.morvex.stats.provider." + service),
                                                        method),
                   input, activation,
                   [&result](Sorn::Core::MethodResultPtr r, Sorn::Progress,
                             Sorn::Core::ResultContinuation) { result = std::move(r); });
    auto& io = api_.GetIoContext();
    while (!result) {
      io.restart();
      io.poll();
    }
    return result;
  }

  // The call and its response text; the size of the text.
  std::size_t CallToJson(const std::string& service, const std::string& method,
                         const DataValuePtr& input, bool clean = false) {
    const auto result = Call(service, method, input);
    if (result->IsError()) {
      std::fprintf(stderr, "%s.%s failed: %s\n", service.c_str(), method.c_str(),
                   result->GetError()->ToString().c_str());
      std::exit(1);
    }
    const auto& buffer = clean ? cleanBuffer_ : buffer_;
    buffer->Clear();
    const std::string id = "1";
    if (clean) {
      cleanSerializer_.SerializeResult(&id, result, Sorn::ORange(buffer), false);
    } else {
      serializer_.SerializeResult(&id, result, Sorn::ORange(buffer), false);
    }
    return buffer->Text().size();
  }

  // The last response text of the form.
  const std::string& Text(bool clean) const { return (clean ? cleanBuffer_ : buffer_)->Text(); }

  // Tagged JSON ("application/json"), or the clean form.
  std::size_t Execute(bool clean = false) {
    return CallToJson("queries", "execute", executeInput_, clean);
  }
  // The call alone, up to the result value (no JSON).
  void ExecuteCall() { Call("queries", "execute", executeInput_); }
  std::size_t ListCounters() {
    return CallToJson("counters", "list", StructValue::Create("operation-input"));
  }

  // The same numbers straight from the engine.
  std::size_t Direct() {
    const StatsSnapshot snapshot = stats_->GetStats();
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    writer.StartArray();
    for (const auto& [service, operations] : snapshot) {
      for (const auto& [operation, stats] : operations) {
        writer.StartObject();
        writer.Key("service");
        writer.String(service.c_str(), static_cast<rapidjson::SizeType>(service.size()));
        writer.Key("operation");
        writer.String(operation.c_str(), static_cast<rapidjson::SizeType>(operation.size()));
        writer.Key("invocations");
        writer.Double(static_cast<double>(stats.invocations));
        writer.Key("errors");
        writer.Double(static_cast<double>(stats.errors));
        writer.Key("bins");
        writer.StartArray();
        writer.Double(static_cast<double>(stats.timeMs));
        writer.EndArray();
        writer.Key("values");
        writer.StartArray();
        writer.Double(1.0);
        writer.EndArray();
        writer.EndObject();
      }
    }
    writer.EndArray();
    return out.GetSize();
  }

 private:
  Service main_;
  Service api_;
  std::shared_ptr<StatsService> stats_;
  StatsInterfaces interfaces_;
  std::shared_ptr<Sorn::Core::AsyncApiProvider> chain_;
  DataValuePtr executeInput_;
  DataValuePtr admin_ = [] {
    auto token = StructValue::Create("SamlToken");
    token->SetField("isAdministrator", BooleanValue::Create(true));
    return token;
  }();
  std::shared_ptr<KeptBuffer> buffer_ = std::make_shared<KeptBuffer>();
  std::shared_ptr<KeptBuffer> cleanBuffer_ = std::make_shared<KeptBuffer>();
  Sorn::Protocol::Json::JsonApiResponseSerializer<Sorn::Protocol::Json::Secure> serializer_;
  Sorn::Protocol::Json::JsonApiDirectResponseSerializer<Sorn::Protocol::Json::Secure>
      cleanSerializer_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 4) {
    servicesFed = std::atoi(argv[2]);
    operationsFed = std::atoi(argv[3]);
    nameBytes = static_cast<std::size_t>(std::atoi(argv[4]));
  }
  Bench bench;
  if (argc > 1 && std::string(argv[1]) != "-") {
    for (const bool clean : {false, true}) {
      bench.Execute(clean);
      std::ofstream(std::string(argv[1]) + (clean ? "/execute-clean.json" : "/execute.json"),
                    std::ios::binary)
          << bench.Text(clean);
    }
  }
  std::printf("execute response: %zu bytes tagged, %zu clean; direct: %zu bytes\n", bench.Execute(),
              bench.Execute(true), bench.Direct());
  std::vector<double> execute, clean, call, direct, ratios, cleanRatios, list;
  for (int rep = 0; rep < kRepetitions; ++rep) {
    double spent = 0;
    for (int i = 0; i < kRounds; ++i) {
      bench.Feed();
      const double start = CpuSeconds();
      bench.Execute();
      spent += CpuSeconds() - start;
    }
    execute.push_back(spent / kRounds);
    spent = 0;
    for (int i = 0; i < kRounds; ++i) {
      bench.Feed();
      const double start = CpuSeconds();
      bench.Execute(true);
      spent += CpuSeconds() - start;
    }
    clean.push_back(spent / kRounds);
    spent = 0;
    for (int i = 0; i < kRounds; ++i) {
      bench.Feed();
      const double start = CpuSeconds();
      bench.ExecuteCall();
      spent += CpuSeconds() - start;
    }
    call.push_back(spent / kRounds);
    double start = CpuSeconds();
    for (int i = 0; i < kRounds; ++i) bench.Direct();
    direct.push_back((CpuSeconds() - start) / kRounds);
    ratios.push_back(execute.back() / direct.back());
    cleanRatios.push_back(clean.back() / direct.back());
    start = CpuSeconds();
    for (int i = 0; i < kRounds * 10; ++i) bench.ListCounters();
    list.push_back(kRounds * 10 / (CpuSeconds() - start));
  }
  const Summary e = Summarize(execute);
  const Summary c = Summarize(call);
  const Summary k = Summarize(clean);
  const Summary kr = Summarize(cleanRatios);
  const Summary d = Summarize(direct);
  const Summary r = Summarize(ratios);
  const Summary l = Summarize(list);
  const std::string heading =
      "CPU ms per call (" + std::to_string(servicesFed * operationsFed) + " pairs x 3 counters)";
  std::printf("%-44s %10s %10s %10s\n", heading.c_str(), "min", "median", "max");
  std::printf("%-44s %10.3f %10.3f %10.3f\n", "queries.execute -> JSON", e.min * 1e3,
              e.median * 1e3, e.max * 1e3);
  std::printf("%-44s %10.3f %10.3f %10.3f\n", "queries.execute -> clean JSON", k.min * 1e3,
              k.median * 1e3, k.max * 1e3);
  std::printf("%-44s %10.3f %10.3f %10.3f\n", "  of which the call up to the result value",
              c.min * 1e3, c.median * 1e3, c.max * 1e3);
  std::printf("%-44s %10.3f %10.3f %10.3f\n", "GetStats + RapidJSON writer", d.min * 1e3,
              d.median * 1e3, d.max * 1e3);
  std::printf("%-44s %10.1f %10.1f %10.1f\n", "ratio (execute / direct), per sample", r.min,
              r.median, r.max);
  std::printf("%-44s %10.1f %10.1f %10.1f\n", "ratio (clean / direct), per sample", kr.min,
              kr.median, kr.max);
  std::printf("%-44s %10.0f %10.0f %10.0f\n", "counters.list -> JSON, calls/s", l.min, l.median,
              l.max);
  return 0;
}
