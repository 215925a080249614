#include "collector/stats/StatsConv.h"

#include <gtest/gtest.h>

#include "sorn/core/data/DataValue.h"

namespace {

using Sorn::Data::DoubleValue;
using Sorn::Data::ListValue;
using Sorn::Data::StructValue;

std::vector<double> Doubles(const StructValue& value, const std::string& field) {
  std::vector<double> out;
  const auto& list = dynamic_cast<const ListValue&>(*value.GetFields().at(field));
  EXPECT_EQ(list.GetKind(), ListValue::kUnspecified);
  for (const auto& element : list) {
    out.push_back(dynamic_cast<const DoubleValue&>(*element).GetValue());
  }
  return out;
}

TEST(StatsConv, ValueNamesItsCounterByHandleOrName) {
  const auto byHandle =
      StatsConv::MakeValue(CounterInstance{CounterKind::Invocations, 0, 7, "svc", ""});
  EXPECT_EQ(byHandle->chandle, 7);
  EXPECT_FALSE(byHandle->metric);

  const auto byName = StatsConv::MakeValue(CounterInstance{CounterKind::Span, -1, {}, "", ""});
  EXPECT_FALSE(byName->chandle);
  EXPECT_EQ(byName->metric, "operation.span.SERVICE.OPERATION");

  for (const auto& value : {byHandle, byName}) {
    EXPECT_FALSE(value->raw);
    EXPECT_FALSE(value->value);
    EXPECT_FALSE(value->opaque);
  }
}

TEST(StatsConv, HistogramBinsAndCountsInDurationOrder) {
  const std::map<std::int64_t, std::uint64_t> histogram{{20000, 1}, {1500, 3}, {-2000, 2}};
  const auto value = StatsConv::MakeHistogramValue(histogram);
  const auto& structure = dynamic_cast<const StructValue&>(*value);
  EXPECT_EQ(structure.GetName(), "com.morvex.stats.provider.values.simple_histogram");
  EXPECT_EQ(structure.GetFields().size(), 2u);
  EXPECT_EQ(Doubles(structure, "bins"), (std::vector<double>{-2000, 1500, 20000}));
  EXPECT_EQ(Doubles(structure, "values"), (std::vector<double>{2, 3, 1}));
  EXPECT_EQ(histogram.size(), 3u);

  const auto emptyValue = StatsConv::MakeHistogramValue({});
  const auto& empty = dynamic_cast<const StructValue&>(*emptyValue);
  EXPECT_TRUE(Doubles(empty, "bins").empty());
  EXPECT_TRUE(Doubles(empty, "values").empty());
}

TEST(StatsConv, SnapshotListsOperationIdBeforeServiceId) {
  const ResourceIdRegistry::Entry entry{MakeServiceResourceId("svc"),
                                        MakeOperationResourceId("op")};
  auto first = StatsConv::MakeValue(CounterInstance{CounterKind::Errors, 1, 1, "", ""});
  auto second = StatsConv::MakeValue(CounterInstance{CounterKind::Errors, 1, 2, "", ""});
  const auto snapshot = StatsConv::MakeSnapshot({first, second}, entry);

  ASSERT_TRUE(snapshot->resource_ids);
  ASSERT_EQ(snapshot->resource_ids->size(), 2u);
  EXPECT_EQ(snapshot->resource_ids->front(), entry.operation);
  EXPECT_EQ(snapshot->resource_ids->back(), entry.service);
  EXPECT_EQ(snapshot->values,
            (std::list<std::shared_ptr<const Com::Morvex::Stats::Provider::Value>>{first, second}));
}

}  // namespace
