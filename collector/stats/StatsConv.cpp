#include "collector/stats/StatsConv.h"

#include <string>

#include "sorn/core/data/DataValue.h"

using Com::Morvex::Stats::Provider::Snapshot;
using Com::Morvex::Stats::Provider::Value;

namespace StatsConv {

std::shared_ptr<Value> MakeValue(const CounterInstance& instance) {
  auto value = std::make_shared<Value>();
  if (instance.chandle) {
    value->chandle = instance.chandle;
  } else {
    value->metric = std::string(GetCounterName(instance.kind));
  }
  return value;
}

std::shared_ptr<const Sorn::Data::DataValue> MakeHistogramValue(
    const std::map<std::int64_t, std::uint64_t>& histogram) {
  auto counts = Sorn::Data::ListValue::CreateDefault();
  auto bins = Sorn::Data::ListValue::CreateDefault();
  for (const auto& [durationUs, count] : histogram) {
    counts->push_back(Sorn::Data::DoubleValue::Create(static_cast<double>(count)));
    bins->push_back(Sorn::Data::DoubleValue::Create(static_cast<double>(durationUs)));
  }
  auto result =
      Sorn::Data::StructValue::Create("com.morvex.stats.provider.values.simple_histogram");
  result->SetField("values", counts);
  result->SetField("bins", bins);
  return result;
}

std::shared_ptr<Snapshot> MakeSnapshot(std::list<std::shared_ptr<const Value>> values,
                                       const ResourceIdRegistry::Entry& entry) {
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->values = std::move(values);
  snapshot->resource_ids.emplace({entry.operation, entry.service});
  return snapshot;
}

}  // namespace StatsConv
