/*
 * Describes the counters catalog service to the binding library purely through types: static
 * declarations, enumerations, structures and one method, with no catalog data of its own. A result
 * nests from ListResult through StatsCounter to its resource id definitions and metadata editions,
 * which in turn point at small info structures that pair an enumeration value with localizable
 * texts. Each structure hands the library a tuple of its fields, and Methods ties the one method
 * description to the virtual function that an implementation overrides. BindService then joins
 * such an implementation to these descriptions and returns an API interface for a provider to
 * serve. The nodes are shared pointers to const, so a structure must be filled in before it is put
 * into the tree.
 */
#pragma once

// The counters package "com.morvex.stats.provider.counters": the catalog of
// statistics counters that queries can select, with one method "list".

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "stats_api/bindings/Package.h"

namespace Com::Morvex::Stats::Provider {

// A struct used as a namespace: it has no instance data, and it can be passed whole as a template
// argument, which BindService relies on.
struct CountersSvc {
  static constexpr ::Sorn::Binding::ServiceDecl kDecl{
      "com.morvex.stats.provider", "Counters",
      "The catalog of statistics counters that queries can select."};
  // Derived from kDecl, so it has to stay below it. The nested structures and the method take
  // their scope from here, unlike CounterInstance, which is declared directly in the package's
  // kScope.
  static constexpr ::Sorn::Binding::Scope kOwn = kDecl.GetScope();
  using Message = ::Com::Morvex::Sorn::Std::LocalizableMessage;
  using MessagePtr = std::shared_ptr<const Message>;

  // Computed from the same declaration that is bound, so the id cannot drift from the service's
  // declared name.
  static std::string GetServiceId() { return ::Sorn::Binding::ServiceId(kDecl); }

  struct StatType : ::Sorn::Binding::Enum<StatType> {
    // Position matters: each constant in Code equals the index of its name here, so TRACE_SPAN,
    // the seventh name, is 6. A name inserted before it would shift the list away from the
    // constants. _UNKNOWN closes the list at index 8, after the real names.
    static constexpr std::string_view kNames[] = {
        "ABSOLUTE",         "DELTA",   "RATE", "RAW", "FRACTION", "LOGN", "TRACE_SPAN",
        "SIMPLE_HISTOGRAM", "_UNKNOWN"};
    // Constants exist for some of the names; DELTA, for instance, has its place at index 1 but no
    // constant. One added here must take its index in kNames.
    enum Code : std::int32_t { ABSOLUTE = 0, TRACE_SPAN = 6, SIMPLE_HISTOGRAM = 7 };
    using Enum::Enum;
  };
  struct Unit : ::Sorn::Binding::Enum<Unit> {
    // The same index rule holds: PERCENT is 0, NUMBER 1, SECOND 2, and _UNKNOWN comes last at 22.
    // Scale is not part of the unit but is given by UnitFactor, which is why there is no
    // millisecond or kilobyte here.
    static constexpr std::string_view kNames[] = {"PERCENT",
                                                  "NUMBER",
                                                  "SECOND",
                                                  "HERTZ",
                                                  "METER",
                                                  "METERSPERSECOND",
                                                  "METERSPERSECONDSQUARED",
                                                  "BYTE",
                                                  "BIT",
                                                  "BYTESPERSECOND",
                                                  "BITSPERSECOND",
                                                  "REVSPERMINUTE",
                                                  "GRAM",
                                                  "CELSIUS",
                                                  "KELVIN",
                                                  "JOULE",
                                                  "WATT",
                                                  "VOLT",
                                                  "AMPERE",
                                                  "VOLTAMPERE",
                                                  "CANDELA",
                                                  "MOLE",
                                                  "_UNKNOWN"};
    // A plain count uses NUMBER, and a duration uses SECOND together with a factor.
    enum Code : std::int32_t { NUMBER = 1, SECOND = 2 };
    using Enum::Enum;
  };
  struct UnitFactor : ::Sorn::Binding::Enum<UnitFactor> {
    // Decimal factors run from YOTTA at 0 down to YOCTO at 20, with ONE in the middle at 10; the
    // binary ones follow from YOBI at 21 to KIBI at 28. KILO (7) and KIBI (28) are therefore
    // distinct factors, 1000 and 1024.
    static constexpr std::string_view kNames[] = {
        "YOTTA", "ZETTA", "EXA",   "PETA",  "TERA",  "GIGA", "MEGA", "KILO",  "HECTO", "DECA",
        "ONE",   "DECI",  "CENTI", "MILLI", "MICRO", "NANO", "PIKO", "FEMTO", "ATTO",  "ZEPTO",
        "YOCTO", "YOBI",  "ZEBI",  "EXBI",  "PEBI",  "TEBI", "GIBI", "MEBI",  "KIBI",  "_UNKNOWN"};
    // A value in microseconds is described as unit SECOND (2) with factor MICRO (14); a value
    // without scaling takes ONE, which is 10 and not 0.
    enum Code : std::int32_t { ONE = 10, MILLI = 13, MICRO = 14 };
    using Enum::Enum;
  };
  struct Rollup : ::Sorn::Binding::Enum<Rollup> {
    // Percentiles are listed from high to low, PERCENTILE99 at 8 down to PERCENTILE01 at 12, so
    // the index does not grow with the percentile.
    static constexpr std::string_view kNames[] = {
        "NONE",         "AVERAGE",      "MAXIMUM",      "MINIMUM",      "LATEST",
        "SUMMATION",    "FIRST",        "MEDIAN",       "PERCENTILE99", "PERCENTILE95",
        "PERCENTILE90", "PERCENTILE05", "PERCENTILE01", "_UNKNOWN"};
    enum Code : std::int32_t { NONE = 0 };
    using Enum::Enum;
  };
  struct QueryCapabilities : ::Sorn::Binding::Enum<QueryCapabilities> {
    // Used both to describe a resource id in ResourceIdDef and to select one in
    // ResourceIdDefFilter, so a change to these names affects results and filters alike.
    static constexpr std::string_view kNames[] = {"EQUAL", "EQUAL_ALL", "_UNKNOWN"};
    enum Code : std::int32_t { EQUAL = 0, EQUAL_ALL = 1 };
    using Enum::Enum;
  };
  struct Status : ::Sorn::Binding::Enum<Status> {
    // DEFAULT is index 0 and is a status in its own right, separate from CURRENT at 1.
    static constexpr std::string_view kNames[] = {"DEFAULT",      "CURRENT", "DEPRECATED",
                                                  "EXPERIMENTAL", "REMOVED", "_UNKNOWN"};
    enum Code : std::int32_t { DEFAULT = 0 };
    using Enum::Enum;
  };

// The info structures share one shape: an enumeration (or text) member and
// the two localizable texts.
#define PYLO_COUNTERS_INFO(Class, Member, MemberType, Doc)                               \
  struct Class : ::Sorn::Binding::Struct<Class> {                                        \
    MemberType Member;                                                                   \
    MessagePtr label;                                                                    \
    MessagePtr description;                                                              \
    static constexpr ::Sorn::Binding::StructDecl kDecl{kOwn, #Class, Doc};               \
    static auto Fields() {                                                               \
      using ::Sorn::Binding::Field;                                                      \
      return std::tuple{Field{#Member, &Class::Member, "What it describes."},            \
                        Field{"label", &Class::label, "A short name."},                  \
                        Field{"description", &Class::description, "A longer account."}}; \
    }                                                                                    \
  }

  // The macro turns its arguments into the declared names: this one yields a structure "TypeInfo"
  // with a field "type". Renaming either argument therefore also changes what the binding
  // declares, not just the C++ code.
  PYLO_COUNTERS_INFO(TypeInfo, type, StatType, "The kind of a counter's values.");
  PYLO_COUNTERS_INFO(UnitInfo, unit, Unit, "The unit of a counter's values.");
  PYLO_COUNTERS_INFO(UnitFactorInfo, unit_factor, UnitFactor, "The factor of the unit.");
  PYLO_COUNTERS_INFO(RollupInfo, rollup, Rollup, "How values may be combined.");
  // The one info structure whose member is text and not an enumeration, so resource types are not
  // limited to a fixed list.
  PYLO_COUNTERS_INFO(ResourceIdTypeInfo, type, std::string, "A resource type.");
#undef PYLO_COUNTERS_INFO

  struct ResourceIdDef : ::Sorn::Binding::Struct<ResourceIdDef> {
    std::string key;
    std::shared_ptr<const ResourceIdTypeInfo> type_info;
    // Refers to another definition by its key, not by pointer. A definition with key "operation"
    // could name "service" here, for example; whoever fills the schema has to keep the two keys
    // equal. Unset means no enclosing resource.
    std::optional<std::string> parent;
    QueryCapabilities query_options;
    MessagePtr label;
    MessagePtr description;
    static constexpr ::Sorn::Binding::StructDecl kDecl{kOwn, "ResourceIdDef",
                                                       "One resource id of a counter's schema."};
    // The quoted names are separate from the C++ members, so renaming a member here leaves the
    // declared field name as it was, unlike in the info macro. A new member has to be added to the
    // tuple as well to be described to the binding.
    static auto Fields() {
      using ::Sorn::Binding::Field;
      using R = ResourceIdDef;
      return std::tuple{Field{"key", &R::key, "The key in a query's resource ids."},
                        Field{"type_info", &R::type_info, "The resource type."},
                        Field{"parent", &R::parent, "The key of the enclosing resource."},
                        Field{"query_options", &R::query_options, "How it may be selected."},
                        Field{"label", &R::label, "A short name."},
                        Field{"description", &R::description, "A longer account."}};
    }
  };

  struct Metadata : ::Sorn::Binding::Struct<Metadata> {
    // The default 0 agrees with CounterInstance, where 0 is the one edition that exists.
    std::int64_t id = 0;
    Status status;
    std::shared_ptr<const TypeInfo> type_info;
    std::shared_ptr<const UnitInfo> unit_info;
    // The unit and its factor are read together. The secondary pair below is of optional pointers,
    // since only counters with histogram bins have a second unit to describe.
    std::shared_ptr<const UnitFactorInfo> unit_factor_info;
    ::Sorn::OptionalPtr<const UnitInfo> unit_info_secondary;
    ::Sorn::OptionalPtr<const UnitFactorInfo> unit_factor_info_secondary;
    // A list, because one edition can allow several ways of combining its values.
    std::list<std::shared_ptr<const RollupInfo>> rollups;
    MessagePtr label;
    MessagePtr description;
    static constexpr ::Sorn::Binding::StructDecl kDecl{kOwn, "Metadata",
                                                       "One edition of a counter's metadata."};
    static auto Fields() {
      using ::Sorn::Binding::Field;
      using M = Metadata;
      return std::tuple{
          Field{"id", &M::id, "The edition."},
          Field{"status", &M::status, "The edition's status."},
          Field{"type_info", &M::type_info, "The kind of values."},
          Field{"unit_info", &M::unit_info, "The unit."},
          Field{"unit_factor_info", &M::unit_factor_info, "The unit's factor."},
          Field{"unit_info_secondary", &M::unit_info_secondary, "The unit of histogram bins."},
          Field{"unit_factor_info_secondary", &M::unit_factor_info_secondary,
                "The factor of the bins' unit."},
          Field{"rollups", &M::rollups, "How values may be combined."},
          Field{"label", &M::label, "A short name."},
          Field{"description", &M::description, "A longer account."}};
    }
  };

  struct StatsCounter : ::Sorn::Binding::Struct<StatsCounter> {
    std::string id;
    std::string metric;
    // One definition for each resource id the counter takes; their keys are the ones a query uses
    // in CounterInstance::resource_ids.
    std::list<std::shared_ptr<const ResourceIdDef>> rsrc_id_schema;
    std::list<std::shared_ptr<const Metadata>> editions;
    static constexpr ::Sorn::Binding::StructDecl kDecl{kOwn, "StatsCounter", "One counter."};
    static auto Fields() {
      using ::Sorn::Binding::Field;
      using S = StatsCounter;
      return std::tuple{Field{"id", &S::id, "The counter id queries select."},
                        Field{"metric", &S::metric, "The metric name."},
                        Field{"rsrc_id_schema", &S::rsrc_id_schema, "The resource ids it takes."},
                        Field{"editions", &S::editions, "Its metadata editions."}};
    }
  };

  struct ListResult : ::Sorn::Binding::Struct<ListResult> {
    // Starts at 0, so whoever builds the catalog has to set the time.
    std::int64_t last_updated = 0;
    std::list<std::shared_ptr<const StatsCounter>> registered;
    std::list<std::string> unregistered;
    static constexpr ::Sorn::Binding::StructDecl kDecl{kOwn, "ListResult", "The catalog."};
    static auto Fields() {
      using ::Sorn::Binding::Field;
      using L = ListResult;
      return std::tuple{
          Field{"last_updated", &L::last_updated, "When the catalog was built (Unix seconds)."},
          Field{"registered", &L::registered, "The counters."},
          Field{"unregistered", &L::unregistered, "Counters withdrawn; none."}};
    }
  };

  // Each member is optional, so a condition that was left out can be told from one given as empty
  // text.
  struct ResourceIdDefFilter : ::Sorn::Binding::Struct<ResourceIdDefFilter> {
    std::optional<std::string> key;
    std::optional<std::string> type;
    std::optional<QueryCapabilities> query_options;
    static constexpr ::Sorn::Binding::StructDecl kDecl{kOwn, "ResourceIdDefFilter",
                                                       "Selects resource id definitions."};
    static auto Fields() {
      using ::Sorn::Binding::Field;
      using F = ResourceIdDefFilter;
      return std::tuple{Field{"key", &F::key, "The key."}, Field{"type", &F::type, "The type."},
                        Field{"query_options", &F::query_options, "The query options."}};
    }
  };

  struct RsrcIdSchemaFilter : ::Sorn::Binding::Struct<RsrcIdSchemaFilter> {
    std::optional<std::string> key;
    std::optional<std::string> type;
    // Optional so that a requested count of 0 differs from no condition on the count.
    std::optional<std::int64_t> count;
    static constexpr ::Sorn::Binding::StructDecl kDecl{kOwn, "RsrcIdSchemaFilter",
                                                       "Selects resource id schemas."};
    static auto Fields() {
      using ::Sorn::Binding::Field;
      using F = RsrcIdSchemaFilter;
      return std::tuple{Field{"key", &F::key, "The key."}, Field{"type", &F::type, "The type."},
                        Field{"count", &F::count, "The number of resource ids."}};
    }
  };

  struct Filter : ::Sorn::Binding::Struct<Filter> {
    std::optional<std::string> metric;
    std::optional<std::string> prefix;
    // Easily confused with resource_ids below: this is a list of conditions on single definitions,
    // while the other is one condition on the schema as a whole.
    std::optional<std::list<std::shared_ptr<const ResourceIdDefFilter>>> resource_id;
    ::Sorn::OptionalPtr<const RsrcIdSchemaFilter> resource_ids;
    static constexpr ::Sorn::Binding::StructDecl kDecl{kOwn, "Filter", "Selects counters."};
    static auto Fields() {
      using ::Sorn::Binding::Field;
      using F = Filter;
      return std::tuple{Field{"metric", &F::metric, "The metric name."},
                        Field{"prefix", &F::prefix, "A prefix of the metric name."},
                        Field{"resource_id", &F::resource_id, "Resource id definitions."},
                        Field{"resource_ids", &F::resource_ids, "The resource id schema."}};
    }
  };

  struct ListMethod {
    static constexpr ::Sorn::Binding::MethodDecl kDecl{kOwn, "List",
                                                       "The whole catalog of counters."};
    struct Input : ::Sorn::Binding::Struct<Input> {
      // The optional around the list keeps an absent filter apart from an empty list.
      std::optional<std::list<std::shared_ptr<const Filter>>> filter;
      std::optional<std::int64_t> since;
      // The qualifier is needed: inside Input, a bare kDecl would name the member being declared
      // here, not the method's declaration.
      static constexpr ::Sorn::Binding::StructDecl kDecl = ListMethod::kDecl.Input();
      static auto Fields() {
        using ::Sorn::Binding::Field;
        return std::tuple{Field{"filter", &Input::filter, "Not applied: every counter is listed."},
                          Field{"since", &Input::since, "Not applied."}};
      }
    };
    using Result = std::shared_ptr<const ListResult>;
    using Errors = std::tuple<StdErrors::ServiceUnavailable, StdErrors::Unauthenticated,
                              StdErrors::Unauthorized>;
  };

  class AsyncServiceInterface {
   public:
    virtual ~AsyncServiceInterface() = default;
    // The first two parameters mirror the fields of ListMethod::Input in type and order, so a
    // change to one has to be made in the other. Nothing is returned directly; the answer goes
    // through result, whose type is ListMethod::Result.
    virtual void List(const std::optional<std::list<std::shared_ptr<const Filter>>>& filter,
                      const std::optional<std::int64_t>& since,
                      const ::Sorn::Core::AsyncActivationPtr& activation,
                      const ::Sorn::AsyncResult<ListMethod::Result>& result) = 0;
  };

  // A further method needs its own description type, a virtual function in the interface and an
  // entry in this tuple.
  static auto Methods() {
    return std::tuple{::Sorn::Binding::Bind<ListMethod>(&AsyncServiceInterface::List)};
  }

  static std::shared_ptr<const ::Sorn::Provider::AsyncApiInterface> BindService(
      const std::shared_ptr<AsyncServiceInterface>& impl,
      ::Sorn::L10n::LocalizerPtr localizer = nullptr) {
    // The full qualification reaches the library's template; a bare BindService would find this
    // member function instead. Passing CountersSvc gives the library the declarations above along
    // with the implementation.
    return ::Sorn::Binding::BindService<CountersSvc>(impl, std::move(localizer));
  }
};

}  // namespace Com::Morvex::Stats::Provider
