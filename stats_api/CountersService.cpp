/*
 * Builds a catalogue of five operation counters once, when the service is constructed, and answers
 * every List call with that one object. BuildCatalog makes the shared descriptions of types,
 * units, factors and resource keys first, then combines them with a table of rows into one counter
 * per row. Counter ids come from the engine's CounterTable by position, so the order of the rows
 * is part of the contract. After construction the catalogue is only read.
 */
#include "stats_api/CountersService.h"

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "collector/stats/CounterKind.h"

namespace {

using Svc = Com::Morvex::Stats::Provider::CountersSvc;
using Message = Com::Morvex::Sorn::Std::LocalizableMessage;

// The id is the key of the message and the second string its default text. Callers derive the ids
// from a name plus .label or .summary, so changing a name changes the message keys too.
std::shared_ptr<const Message> Text(std::string id, std::string defaultMessage) {
  auto message = Message::Create();
  message->id = std::move(id);
  message->default_message = std::move(defaultMessage);
  return message;
}

// The member pointer picks which field of Info receives the code, so one template serves types,
// units, factors and rollups alike. With &T::type and "stattype.absolute" it sets info->type and
// makes the message ids stattype.absolute.label and stattype.absolute.summary.
template <typename Info, typename Enum>
std::shared_ptr<const Info> MakeInfo(typename Enum::Code code, Enum Info::*member,
                                     std::string_view name, std::string_view label,
                                     std::string_view summary) {
  auto info = Info::Create();
  (*info).*member = Enum(code);
  info->label = Text(std::string(name) + ".label", std::string(label));
  info->description = Text(std::string(name) + ".summary", std::string(summary));
  return info;
}

// Describes one key that identifies a counter's resource, together with the type of its values.
// Key "service" of type "SERVICE" gives messages under attrname.service and attrtype.SERVICE. The
// result is not const because the caller still has to set the parent.
std::shared_ptr<Svc::ResourceIdDef> MakeResourceIdDef(std::string_view key, std::string_view type,
                                                      std::string_view typeText,
                                                      std::string_view label,
                                                      std::string_view summary) {
  auto typeInfo = Svc::ResourceIdTypeInfo::Create();
  typeInfo->type = std::string(type);
  typeInfo->label = Text("attrtype." + std::string(type) + ".label", std::string(typeText));
  // The type has a single text, which serves as both label and description.
  typeInfo->description = Text("attrtype." + std::string(type) + ".summary", std::string(typeText));
  auto def = Svc::ResourceIdDef::Create();
  def->key = std::string(key);
  def->type_info = std::move(typeInfo);
  def->query_options = Svc::QueryCapabilities(Svc::QueryCapabilities::EQUAL_ALL);
  def->label = Text("attrname." + std::string(key) + ".label", std::string(label));
  def->description = Text("attrname." + std::string(key) + ".summary", std::string(summary));
  return def;
}

// The part of a counter that differs from row to row; the catalogue loop adds the rest. The string
// views point at literals here and are copied into strings when the counter is built.
struct CounterRow {
  std::string_view metric;
  std::shared_ptr<const Svc::TypeInfo> type;
  std::shared_ptr<const Svc::UnitInfo> unit;
  std::shared_ptr<const Svc::UnitFactorInfo> factor;
  // Null together with its factor when a counter has one unit. Only operation.durations fills both
  // pairs: a plain number first, then seconds with the micro factor.
  std::shared_ptr<const Svc::UnitInfo> unitSecondary;
  std::shared_ptr<const Svc::UnitFactorInfo> factorSecondary;
  std::string_view label;
  std::string_view description;
};

std::shared_ptr<const Svc::ListResult> BuildCatalog() {
  auto operation = MakeResourceIdDef("operation", "OPERATION", "Operation name", "Operation name",
                                     "The operation for which this stat is defined.");
  auto service = MakeResourceIdDef("service", "SERVICE", "Service name", "Service name",
                                   "The service for which this stat is defined.");
  // Links the keys into a chain, operation under service and service under @self. This is done
  // before the schema list takes them, as its elements are pointers to const.
  operation->parent = "service";
  service->parent = "@self";
  const std::list<std::shared_ptr<const Svc::ResourceIdDef>> schema{operation, service};

  using T = Svc::TypeInfo;
  using U = Svc::UnitInfo;
  using F = Svc::UnitFactorInfo;
  using S = Svc::StatType;
  const auto absolute = MakeInfo<T, S>(S::ABSOLUTE, &T::type, "stattype.absolute", "Absolute value",
                                       "Absolute value");
  const auto histogram = MakeInfo<T, S>(S::SIMPLE_HISTOGRAM, &T::type, "stattype.simple_histogram",
                                        "SimpleHistogram value", "SimpleHistogram value");
  const auto span =
      MakeInfo<T, S>(S::TRACE_SPAN, &T::type, "stattype.span", "Span value", "Span value");
  const auto number = MakeInfo<U, Svc::Unit>(Svc::Unit::NUMBER, &U::unit, "unit.number",
                                             "Numeric value", "Numeric value");
  const auto second =
      MakeInfo<U, Svc::Unit>(Svc::Unit::SECOND, &U::unit, "unit.second", "s", "Time value");
  using UF = Svc::UnitFactor;
  // A factor scales the unit it stands beside: second with milli reads as milliseconds, second
  // with micro as microseconds, and one leaves a number as it is.
  const auto one = MakeInfo<F, UF>(UF::ONE, &F::unit_factor, "unitfactor.one", "", "One");
  const auto milli = MakeInfo<F, UF>(UF::MILLI, &F::unit_factor, "unitfactor.milli", "m", "Milli");
  const auto micro = MakeInfo<F, UF>(UF::MICRO, &F::unit_factor, "unitfactor.micro", "u", "Micro");
  const auto none = MakeInfo<Svc::RollupInfo, Svc::Rollup>(
      Svc::Rollup::NONE, &Svc::RollupInfo::rollup, "rollup.none", "None", "None");

  // In kind order, as the engine's counter table.
  const std::array<CounterRow, 5> rows{{
      {"operation.invocations", absolute, number, one, nullptr, nullptr, "Operation invocations",
       "Number of times the operation was invoked"},
      {"operation.errors", absolute, number, one, nullptr, nullptr, "Operation errors",
       "Number of times the operation completed with an error"},
      {"operation.durations", histogram, number, one, second, micro, "Operation durations",
       "The duration of each invoked operation"},
      {"operation.time", absolute, second, milli, nullptr, nullptr, "Operation time",
       "Time spent executing the operation"},
      {"operation.span", span, second, milli, nullptr, nullptr, "Operation span",
       "Span describing the operation"},
  }};

  auto catalog = Svc::ListResult::Create();
  // The same index picks the row, the engine's name and the edition id: kind 2 takes the
  // operation.durations row, kNames[2] and edition id 2. kNames therefore needs an entry for each
  // row, in the same order; moving a row alone would publish its metric under another counter's
  // id.
  for (std::size_t kind = 0; kind < rows.size(); ++kind) {
    const auto& row = rows[kind];
    const std::string id(CounterTable::kNames[kind]);
    auto edition = Svc::Metadata::Create();
    edition->id = static_cast<std::int64_t>(kind);
    edition->status = Svc::Status(Svc::Status::DEFAULT);
    edition->type_info = row.type;
    edition->unit_info = row.unit;
    edition->unit_factor_info = row.factor;
    // Stays null for the rows with one unit.
    edition->unit_info_secondary = row.unitSecondary;
    edition->unit_factor_info_secondary = row.factorSecondary;
    edition->rollups = {none};
    edition->label = Text(id + ".label", std::string(row.label));
    edition->description = Text(id + ".summary", std::string(row.description));
    auto counter = Svc::StatsCounter::Create();
    counter->id = id;
    counter->metric = std::string(row.metric);
    // Each counter gets the same two key definitions, operation before service.
    counter->rsrc_id_schema = schema;
    counter->editions = {std::move(edition)};
    catalog->registered.push_back(std::move(counter));
  }
  // The time the catalogue was built, in whole seconds since the clock's epoch. Later List calls
  // do not refresh it.
  catalog->last_updated = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  return catalog;
}

}  // namespace

// All the building happens here, so List has no work left but to hand over the pointer.
CountersService::CountersService() : catalog_(BuildCatalog()) {}

// Completes the result before returning, with the whole catalogue each time. The unnamed arguments
// have no effect on the answer.
void CountersService::List(const std::optional<std::list<std::shared_ptr<const Svc::Filter>>>&,
                           const std::optional<std::int64_t>&,
                           const Sorn::Core::AsyncActivationPtr&,
                           const Sorn::AsyncResult<Svc::ListMethod::Result>& result) {
  result.SetResult(catalog_);
}
