/*
 * Checks how a metric list is compiled into filters and how those filters are queried. Entries
 * pass through CompileMetrics into a FarwindFilters that is indexed by metric kind, SelectFilters
 * narrows that to one service, and MatchesOperation and SelectsSpan then answer for single
 * operations or spans. A selection is filled per kind and must be made before it is queried. One
 * malformed entry makes the compilation of the whole list fail.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "farwind/FarwindFilters.h"

namespace {

using Com::Morvex::Pylo::FarwindSvc;
namespace jt = jaegertracing::thrift;

const std::string kCount = std::string(FarwindMetricNames[kInvocationCount].key);
const std::string kSpans = std::string(FarwindMetricNames[kSpanLine].key);

std::shared_ptr<const FarwindSvc::Metric> Entry(const std::string& key,
                                                std::map<std::string, std::string> resources) {
  // Filled in while still mutable; callers only get a pointer to const, the element type
  // CompileMetrics takes.
  auto metric = FarwindSvc::Metric::Create();
  metric->key = key;
  metric->resources = std::move(resources);
  return metric;
}

TEST(FarwindFilters, RefusesBadEntriesAndTheWholeList) {
  const std::map<std::string, std::string> ok = {{"service", "*"}, {"operation", "*"}};
  // In order: keys with a capital letter, a trailing space or no "derived"; counter resources that
  // lack the operation, leave it empty, add a workflow or misname it; span resources that lack the
  // workflow, leave it empty or carry a fourth name; and a null entry. Keys are therefore matched
  // exactly, and the set of resource names is fixed for each kind.
  const std::vector<std::shared_ptr<const FarwindSvc::Metric>> bad = {
      Entry("Tracing.derived.<application>.<service>.<operation>.invocation.count", ok),
      Entry(kCount + " ", ok),
      Entry("tracing.<application>.<service>.<operation>.invocation.count", ok),
      Entry(kCount, {{"service", "*"}}),
      Entry(kCount, {{"service", "*"}, {"operation", ""}}),
      Entry(kCount, {{"service", "*"}, {"operation", "*"}, {"workflow", "*"}}),
      Entry(kCount, {{"service", "*"}, {"op", "*"}}),
      Entry(kSpans, ok),
      Entry(kSpans, {{"service", "*"}, {"operation", "*"}, {"workflow", ""}}),
      Entry(kSpans, {{"service", "*"}, {"operation", "*"}, {"workflow", "*"}, {"x", "1"}}),
      nullptr,
  };
  for (const auto& entry : bad) {
    FarwindFilters filters;
    // The valid entry comes first, so a refusal shows that one good entry doesn't rescue the list.
    EXPECT_FALSE(CompileMetrics({Entry(kCount, ok), entry}, filters))
        << (entry ? entry->key : "null");
  }
  FarwindFilters empty;
  EXPECT_TRUE(CompileMetrics({}, empty));
  for (const auto& vector : empty.byKind) EXPECT_TRUE(vector.empty());
}

TEST(FarwindFilters, DefaultsCompileAndSelect) {
  FarwindFilters filters;
  ASSERT_TRUE(CompileMetrics(DefaultMetrics(), filters));
  for (const auto kind : {kInvocationCount, kErrorCount, kDurationHistogram, kTotalTimeCount}) {
    ASSERT_EQ(filters[kind].size(), 1u);
    EXPECT_EQ(filters[kind][0]->service, "");
  }
  ASSERT_EQ(filters[kDurationExemplar].size(), 3u);
  // Sorted by operation within the one service.
  EXPECT_EQ(filters[kDurationExemplar][0]->operation, "Backup");
  // With "Backup" first and "Upgrade" last, the "Install" matched further down must be the one in
  // between.
  EXPECT_EQ(filters[kDurationExemplar][2]->operation, "Upgrade");
  ASSERT_EQ(filters[kSpanLine].size(), 1u);

  FarwindFilters selection;
  SelectFilters(selection, kDurationExemplar, filters, "other");
  EXPECT_TRUE(selection[kDurationExemplar].empty());
  SelectFilters(selection, kDurationExemplar, filters, std::string(kDefaultExemplarService));
  EXPECT_TRUE(MatchesOperation(selection, kDurationExemplar, "Install"));
  // Operation names are compared with regard to case.
  EXPECT_FALSE(MatchesOperation(selection, kDurationExemplar, "install"));
}

TEST(FarwindFilters, ServiceAndOperationScopes) {
  FarwindFilters filters;
  ASSERT_TRUE(CompileMetrics({Entry(kCount, {{"service", "s"}, {"operation", "*"}}),
                              Entry(kCount, {{"service", "*"}, {"operation", "o"}}),
                              Entry(kCount, {{"service", "*"}, {"operation", "o"}})},
                             filters));
  // The two equal entries both stay: compiling doesn't merge duplicates.
  EXPECT_EQ(filters[kInvocationCount].size(), 3u);
  FarwindFilters selection;
  SelectFilters(selection, kInvocationCount, filters, "s");
  EXPECT_TRUE(MatchesOperation(selection, kInvocationCount, "anything"));
  SelectFilters(selection, kInvocationCount, filters, "t");
  EXPECT_TRUE(MatchesOperation(selection, kInvocationCount, "o"));
  // The selection is reused, so choosing for "t" has to discard the any-operation filter chosen
  // for "s"; were it kept, "p" would match here.
  EXPECT_FALSE(MatchesOperation(selection, kInvocationCount, "p"));
  // Nothing was selected for this kind, and an empty selection matches no operation.
  EXPECT_FALSE(MatchesOperation(selection, kErrorCount, "o"));
}

jt::Span SpanOf(const std::string& operation, const std::vector<jt::Tag>& tags) {
  jt::Span span;
  span.operationName = operation;
  span.tags = tags;
  return span;
}

TEST(FarwindFilters, SpanWorkflows) {
  jt::Tag w1;
  w1.key = "workflow";
  w1.vType = jt::TagType::STRING;
  w1.__set_vStr("w1");
  jt::Tag w2 = w1;
  w2.__set_vStr("w2");
  jt::Tag notString = w1;
  // The string value "w1" stays in the tag while its type says BOOL, so a match on the value
  // alone, without the type, would wrongly let the span through.
  notString.vType = jt::TagType::BOOL;

  FarwindFilters filters;
  ASSERT_TRUE(CompileMetrics(
      {Entry(kSpans, {{"service", "s"}, {"operation", "op1"}, {"workflow", "w1"}})}, filters));
  FarwindFilters selection;
  SelectFilters(selection, kSpanLine, filters, "s");
  ASSERT_TRUE(HasWorkflows(selection));
  EXPECT_TRUE(SelectsSpan(selection, true, SpanOf("op1", {w1})));
  EXPECT_FALSE(SelectsSpan(selection, true, SpanOf("op1", {w2})));
  EXPECT_FALSE(SelectsSpan(selection, true, SpanOf("op1", {})));
  EXPECT_FALSE(SelectsSpan(selection, true, SpanOf("op1", {notString})));
  EXPECT_FALSE(SelectsSpan(selection, true, SpanOf("op2", {w1})));

  // A second filter with any workflow lets the operation through whatever the tag.
  ASSERT_TRUE(CompileMetrics(
      {Entry(kSpans, {{"service", "*"}, {"operation", "op1"}, {"workflow", "*"}})}, filters));
  SelectFilters(selection, kSpanLine, filters, "s");
  EXPECT_TRUE(SelectsSpan(selection, true, SpanOf("op1", {w2})));
  EXPECT_TRUE(SelectsSpan(selection, true, SpanOf("op1", {})));
}

}  // namespace
