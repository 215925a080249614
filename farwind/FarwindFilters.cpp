/*
 * Compiles an export's metric list into sorted per-kind filters and tests spans against them.
 * CompileMetrics validates the entries; SelectFilters then narrows one kind to one service, and
 * the matching functions read that selection. They do not look at the service again, so the
 * selection must be refilled whenever the service changes.
 */
#include "farwind/FarwindFilters.h"

#include <algorithm>
#include <tuple>

#include "collector/decode/SpanUtils.h"

namespace {

using Com::Morvex::Pylo::FarwindSvc;

constexpr std::string_view kService = "service";
constexpr std::string_view kOperation = "operation";
constexpr std::string_view kWorkflow = "workflow";
constexpr std::string_view kWildcard = "*";

// The resource's value, "*" as the empty text; false when it is missing or empty.
bool TakeResource(const std::map<std::string, std::string>& resources, std::string_view key,
                  std::string& value) {
  const auto found = resources.find(std::string(key));
  // An empty value is refused because empty text means "anything" once compiled: a blank setting
  // would otherwise match everything.
  if (found == resources.end() || found->second.empty()) return false;
  // Only a value that is exactly "*" is a wildcard; "Ins*" stays literal text and is compared
  // whole.
  value = found->second == kWildcard ? std::string() : found->second;
  return true;
}

int CompareBytes(std::string_view a, std::string_view b) {
  // std::string_view compares chars through char_traits<char>, which orders
  // as unsigned bytes.
  return a.compare(b);
}

}  // namespace

// Wildcards are empty text by now, so they sort ahead of named values: ("", "b") comes before
// ("a", "a").
bool FarwindMetric::operator<(const FarwindMetric& other) const {
  if (const int c = CompareBytes(service, other.service); c != 0) return c < 0;
  if (const int c = CompareBytes(operation, other.operation); c != 0) return c < 0;
  return CompareBytes(workflow, other.workflow) < 0;
}

bool CompileMetrics(const FarwindMetricList& metrics, FarwindFilters& filters) {
  for (const auto& entry : metrics) {
    if (!entry) return false;
    const auto name = std::find_if(FarwindMetricNames.begin(), FarwindMetricNames.end(),
                                   [&](const auto& known) { return known.key == entry->key; });
    if (name == FarwindMetricNames.end()) return false;
    auto metric = std::make_shared<FarwindMetric>();
    metric->kind = name->kind;
    // The exact count, with each expected key looked up below, rules out unknown keys: a count
    // entry that also has a workflow holds 3 resources, not 2, and fails.
    const std::size_t expected = name->kind == kSpanLine ? 3 : 2;
    if (entry->resources.size() != expected ||
        !TakeResource(entry->resources, kService, metric->service) ||
        !TakeResource(entry->resources, kOperation, metric->operation)) {
      return false;
    }
    if (name->kind == kSpanLine && !TakeResource(entry->resources, kWorkflow, metric->workflow)) {
      return false;
    }
    // Appends without clearing, so the caller should pass empty filters; duplicate entries are
    // kept.
    filters[name->kind].push_back(std::move(metric));
  }
  for (auto& vector : filters.byKind) {
    std::stable_sort(vector.begin(), vector.end(),
                     [](const FarwindMetricPtr& a, const FarwindMetricPtr& b) { return *a < *b; });
  }
  return true;
}

std::shared_ptr<const FarwindSvc::Metric> MakeMetric(std::int32_t kind, const std::string& service,
                                                     const std::string& operation) {
  auto metric = FarwindSvc::Metric::Create();
  // Uses the kind as an unchecked index, so it must be within the name table and each row must sit
  // at its kind's value.
  metric->key = std::string(FarwindMetricNames[kind].key);
  metric->resources = {{std::string(kService), service}, {std::string(kOperation), operation}};
  return metric;
}

// Yields eight entries: four wildcard metrics, three exemplar operations and one span entry. The
// span entry is built by hand because MakeMetric sets no workflow, which CompileMetrics requires
// for spans.
FarwindMetricList DefaultMetrics() {
  const std::string any(kWildcard);
  FarwindMetricList metrics;
  for (const auto kind : {kInvocationCount, kErrorCount, kDurationHistogram, kTotalTimeCount}) {
    metrics.push_back(MakeMetric(kind, any, any));
  }
  for (const auto operation : kDefaultExemplarOperations) {
    metrics.push_back(MakeMetric(kDurationExemplar, std::string(kDefaultExemplarService),
                                 std::string(operation)));
  }
  auto spans = FarwindSvc::Metric::Create();
  spans->key = std::string(FarwindMetricNames[kSpanLine].key);
  spans->resources = {
      {std::string(kService), any}, {std::string(kOperation), any}, {std::string(kWorkflow), any}};
  metrics.push_back(std::move(spans));
  return metrics;
}

void SelectFilters(FarwindFilters& selection, std::int32_t kind, const FarwindFilters& filters,
                   std::string_view service) {
  const auto& all = filters[kind];
  auto& selected = selection[kind];
  // The selection must be a different object from the filters, or this would empty the source.
  // Other kinds keep what they held.
  selected.clear();
  selected.reserve(all.size());
  for (const auto& filter : all) {
    // Copies the shared pointer, not the filter.
    if (filter->service.empty() || filter->service == service) selected.push_back(filter);
  }
}

bool MatchesOperation(const FarwindFilters& selection, std::int32_t kind,
                      std::string_view operation) {
  // With nothing selected for the kind this is false, so no filter means no output rather than
  // everything.
  return std::any_of(selection[kind].begin(), selection[kind].end(), [&](const auto& filter) {
    return filter->operation.empty() || filter->operation == operation;
  });
}

bool HasWorkflows(const FarwindFilters& selection) {
  return std::any_of(selection[kSpanLine].begin(), selection[kSpanLine].end(),
                     [](const auto& filter) { return !filter->workflow.empty(); });
}

bool SelectsSpan(const FarwindFilters& selection, bool withWorkflows,
                 const jaegertracing::thrift::Span& span) {
  // Passing false while a selected filter names a workflow would ignore that restriction; the flag
  // should come from HasWorkflows on the same selection.
  if (!withWorkflows) return MatchesOperation(selection, kSpanLine, span.operationName);
  const std::string_view workflow = GetStringTag(span, kWorkflow, {});
  return std::any_of(
      selection[kSpanLine].begin(), selection[kSpanLine].end(), [&](const auto& filter) {
        // One filter must match on both counts: with (Install, nightly) and (Backup, weekly), an
        // Install span tagged weekly is not selected.
        return (filter->operation.empty() || filter->operation == span.operationName) &&
               (filter->workflow.empty() || filter->workflow == workflow);
      });
}
