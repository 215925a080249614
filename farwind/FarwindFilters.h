#pragma once

// The metric filters of an export: a list of metric entries compiled into
// per-kind vectors, and the questions the senders ask of them.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collector/thrift/jaeger_types.h"
#include "farwind/FarwindLines.h"
#include "farwind/FarwindSvc.h"

// One compiled filter; an empty text matches anything.
struct FarwindMetric {
  std::int32_t kind = 0;
  std::string service;
  std::string operation;
  std::string workflow;  // spans only

  // Service, then operation, then workflow, byte-wise.
  bool operator<(const FarwindMetric& other) const;
};
using FarwindMetricPtr = std::shared_ptr<const FarwindMetric>;

// The filters of each kind, sorted; never changed once compiled.
struct FarwindFilters {
  std::array<std::vector<FarwindMetricPtr>, kFarwindKinds> byKind;

  std::vector<FarwindMetricPtr>& operator[](std::int32_t kind) { return byKind[kind]; }
  const std::vector<FarwindMetricPtr>& operator[](std::int32_t kind) const { return byKind[kind]; }
};

using FarwindMetricList = Com::Morvex::Pylo::FarwindSvc::MetricList;

// True when every entry is valid; the filters are then complete. False at
// the first invalid entry (the partly filled filters are to be dropped).
bool CompileMetrics(const FarwindMetricList& metrics, FarwindFilters& filters);

// A metric entry of a kind for {"service": service, "operation": operation}.
std::shared_ptr<const Com::Morvex::Pylo::FarwindSvc::Metric> MakeMetric(
    std::int32_t kind, const std::string& service, const std::string& operation);
// What an export without a metric list exports.
FarwindMetricList DefaultMetrics();

// The service and operations whose spans get duration exemplar lines by
// default: the long-running operations of the host's lifecycle agent.
inline constexpr std::string_view kDefaultExemplarService = "lifecycle-agent";
inline constexpr std::array<std::string_view, 3> kDefaultExemplarOperations = {"Install", "Upgrade",
                                                                               "Backup"};

// Replaces selection[kind] with the filters of that kind that apply to the
// service, in their order.
void SelectFilters(FarwindFilters& selection, std::int32_t kind, const FarwindFilters& filters,
                   std::string_view service);
// True when some selected filter of the kind applies to the operation.
bool MatchesOperation(const FarwindFilters& selection, std::int32_t kind,
                      std::string_view operation);
// True when some selected span filter names a workflow.
bool HasWorkflows(const FarwindFilters& selection);
// Whether the span gets a span line, given the span filters selected for its
// service; reads the span's "workflow" tag only when `withWorkflows`.
bool SelectsSpan(const FarwindFilters& selection, bool withWorkflows,
                 const jaegertracing::thrift::Span& span);
