// The statistics API's three packages as their schema tables state them:
// structure definitions, method definitions with their declared errors, the
// input checks of the queries methods with their message orders, and the
// conversions particular to the shared types.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sorn/core/call/AsyncActivation.h"
#include "stats_types/CountersSvc.h"
#include "stats_types/QueriesSvc.h"
#include "tests/sorn/core/protocol/JsonTestSupport.h"
#include "tests/stats_api/StatsApiTestSupport.h"

// Named: a target's sources are compiled together (unity build), and this
// file's helpers keep their own names.
namespace BindingsCases {
namespace {

using namespace Com::Morvex::Stats::Provider;
using namespace JsonTest;
using StatsApiTest::FieldShapes;
using StatsApiTest::Messages;
using StatsApiTest::NameOf;
using StatsApiTest::Shape;
using Shapes = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

// Structure name that the expected shapes use for a localizable message, alone or inside
// "list<...>".
const std::string kMessage = "com.morvex.sorn.std.localizable_message";

// One expected structure: its definition, its full name and the shape text of each field. The
// fields are a map, so a missing, extra or differently typed field fails the comparison, but the
// order in which the schema declares them is not checked.
struct StructRow {
  Sorn::Data::DataDefinitionPtr definition;
  std::string id;
  Shapes fields;
};

// Checks rows independently: the EXPECT macros let the later rows run after a mismatch, and the
// trace adds the structure's name to the failure, since the loop would otherwise report the same
// source line for every row.
void ExpectStructs(const std::vector<StructRow>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(row.definition->GetType(), Sorn::Data::kTypeStructure);
    EXPECT_EQ(NameOf(row.definition), row.id);
    EXPECT_EQ(FieldShapes(row.definition), row.fields);
  }
}

// One expected method. The input fields are a map and so compared without regard to order, while
// the errors are a vector and must be listed in the order in which the method definition gives
// them.
struct MethodRow {
  std::string name;
  Shapes input;
  std::string output;
  Strings errors;
};

// Full name of a standard error: Err("not_found") is "com.morvex.sorn.std.errors.not_found".
std::string Err(const std::string& name) { return "com.morvex.sorn.std.errors." + name; }

// Compares an interface with its table in two passes: first the sets of method names, so that a
// method absent from either side is reported, then the definitions method by method. The order of
// the rows does not matter.
void ExpectMethods(const Sorn::Provider::AsyncApiInterfacePtr& iface, const std::string& id,
                   const std::vector<MethodRow>& rows) {
  EXPECT_EQ(iface->GetIdentifier()->GetName(), id);
  std::set<std::string> names;
  for (const auto& [name, method] : iface->GetMethods()) names.insert(name);
  std::set<std::string> expected;
  for (const auto& row : rows) expected.insert(row.name);
  EXPECT_EQ(names, expected);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Sorn::Provider::AsyncApiMethodPtr method;
    Sorn::BaseMessageList ignored;
    // The lookup fills `method`, which the lines below dereference, so a failure has to stop here.
    // ASSERT returns from this helper alone: the remaining rows are skipped, but the calling test
    // goes on.
    ASSERT_TRUE(iface->GetMethod(row.name, method, ignored));
    EXPECT_EQ(NameOf(method->GetInputDefinition()), "operation-input");
    EXPECT_EQ(FieldShapes(method->GetInputDefinition()), row.input);
    EXPECT_EQ(Shape(method->GetOutputDefinition()), row.output);
    // Names are gathered in the order the definition yields them and compared as a vector, so two
    // swapped errors fail as surely as a missing one.
    Strings errors;
    for (const auto& error : method->GetErrorDefinitions()) {
      EXPECT_EQ(error->GetType(), Sorn::Data::kTypeError);
      errors.push_back(NameOf(error));
    }
    EXPECT_EQ(errors, row.errors);
  }
}

// Shapes are written as nested text: "optional<...>" and "list<...>" wrap their element, and a
// structure inside another appears by its full name without its fields. A map has no shape of its
// own but is a list of "map-entry" structures, as resource_ids of the counter instance shows.
TEST(StatsApiBindings, SharedTypesMatchTheirSchema) {
  const std::string p = "com.morvex.stats.provider.";
  ExpectStructs({
      {CounterInstance::GetDefinition(),
       p + "counter_instance",
       {{"counter", "string"},
        {"edition", "optional<long>"},
        {"chandle", "optional<long>"},
        {"resource_ids", "list<map-entry{key:string,value:string,}>"}}},
      {Value::GetDefinition(),
       p + "value",
       {{"chandle", "optional<long>"},
        {"metric", "optional<string>"},
        {"raw", "optional<long>"},
        {"value", "optional<double>"},
        {"opaque", "optional<opaque>"}}},
      {ResourceId::GetDefinition(),
       p + "resource_id",
       {{"key", "string"}, {"type", "string"}, {"scheme", "string"}, {"id_value", "string"}}},
      {Snapshot::GetDefinition(),
       p + "snapshot",
       {{"resource_ids", "optional<list<" + p + "resource_id>>"},
        {"values", "list<" + p + "value>"}}},
      {Result::GetDefinition(),
       p + "result",
       {{"query", "string"},
        {"timestamp", "string"},
        {"snapshots", "list<" + p + "snapshot>"},
        {"messages", "list<" + kMessage + ">"}}},
  });
}

// Answers every list with an empty catalog.
class NoCounters : public CountersSvc::AsyncServiceInterface {
 public:
  void List(const std::optional<std::list<std::shared_ptr<const CountersSvc::Filter>>>& filter,
            const std::optional<std::int64_t>& since, const Sorn::Core::AsyncActivationPtr&,
            const Sorn::AsyncResult<CountersSvc::ListMethod::Result>& result) override {
    // Counted before anything else, so that a test can tell a call refused by the input check
    // (count unchanged) from one that reached the service.
    ++calls;
    sawFilter = filter.has_value();
    sawSince = since.has_value();
    // Completes inside the call. Dispatch depends on this, as it returns what has been delivered
    // by the time the slot comes back.
    result.SetResult(CountersSvc::ListResult::Create());
  }
  int calls = 0;
  // Both flags start true, the opposite of what the test expects for unset inputs: they read false
  // only if List ran and found no value.
  bool sawFilter = true;
  bool sawSince = true;
};

TEST(StatsApiBindings, CountersPackageMatchesItsSchema) {
  const std::string c = "com.morvex.stats.provider.counters.";
  const Shapes info{{"label", kMessage}, {"description", kMessage}};
  // Adds one field to a fresh copy of the two fields these structures share, so the calls do not
  // affect one another: with("unit", "string") gives label, description and unit, and the next
  // call starts from label and description again.
  const auto with = [&](const std::string& name, const std::string& shape) {
    Shapes out = info;
    out[name] = shape;
    return out;
  };
  ExpectStructs({
      {CountersSvc::TypeInfo::GetDefinition(), c + "type_info", with("type", "string")},
      {CountersSvc::UnitInfo::GetDefinition(), c + "unit_info", with("unit", "string")},
      {CountersSvc::UnitFactorInfo::GetDefinition(), c + "unit_factor_info",
       with("unit_factor", "string")},
      {CountersSvc::RollupInfo::GetDefinition(), c + "rollup_info", with("rollup", "string")},
      {CountersSvc::ResourceIdTypeInfo::GetDefinition(), c + "resource_id_type_info",
       with("type", "string")},
      {CountersSvc::ResourceIdDef::GetDefinition(),
       c + "resource_id_def",
       {{"key", "string"},
        {"type_info", c + "resource_id_type_info"},
        {"parent", "optional<string>"},
        {"query_options", "string"},
        {"label", kMessage},
        {"description", kMessage}}},
      {CountersSvc::Metadata::GetDefinition(),
       c + "metadata",
       {{"id", "long"},
        {"status", "string"},
        {"type_info", c + "type_info"},
        {"unit_info", c + "unit_info"},
        {"unit_factor_info", c + "unit_factor_info"},
        {"unit_info_secondary", "optional<" + c + "unit_info>"},
        {"unit_factor_info_secondary", "optional<" + c + "unit_factor_info>"},
        {"rollups", "list<" + c + "rollup_info>"},
        {"label", kMessage},
        {"description", kMessage}}},
      {CountersSvc::StatsCounter::GetDefinition(),
       c + "stats_counter",
       {{"id", "string"},
        {"metric", "string"},
        {"rsrc_id_schema", "list<" + c + "resource_id_def>"},
        {"editions", "list<" + c + "metadata>"}}},
      {CountersSvc::ListResult::GetDefinition(),
       c + "list_result",
       {{"last_updated", "long"},
        {"registered", "list<" + c + "stats_counter>"},
        {"unregistered", "list<string>"}}},
      {CountersSvc::ResourceIdDefFilter::GetDefinition(),
       c + "resource_id_def_filter",
       {{"key", "optional<string>"},
        {"type", "optional<string>"},
        {"query_options", "optional<string>"}}},
      {CountersSvc::RsrcIdSchemaFilter::GetDefinition(),
       c + "rsrc_id_schema_filter",
       {{"key", "optional<string>"}, {"type", "optional<string>"}, {"count", "optional<long>"}}},
      {CountersSvc::Filter::GetDefinition(),
       c + "filter",
       {{"metric", "optional<string>"},
        {"prefix", "optional<string>"},
        {"resource_id", "optional<list<" + c + "resource_id_def_filter>>"},
        {"resource_ids", "optional<" + c + "rsrc_id_schema_filter>"}}},
  });
  // Binding is enough to read the definitions: no method is invoked here, so the service behind
  // the interface serves only to satisfy BindService.
  ExpectMethods(CountersSvc::BindService(std::make_shared<NoCounters>()),
                "com.morvex.stats.provider.counters",
                {{"list",
                  {{"filter", "optional<list<" + c + "filter>>"}, {"since", "optional<long>"}},
                  c + "list_result",
                  {Err("service_unavailable"), Err("unauthenticated"), Err("unauthorized")}}});

  // The enumeration tables end with "_UNKNOWN" at the codes the schema gives.
  EXPECT_EQ(std::size(CountersSvc::StatType::kNames), 9u);
  // The counts pin the table lengths, so adding or dropping an enumeration name has to be matched
  // here.
  EXPECT_EQ(std::size(CountersSvc::Unit::kNames), 23u);
  EXPECT_EQ(std::size(CountersSvc::UnitFactor::kNames), 30u);
  EXPECT_EQ(std::size(CountersSvc::Rollup::kNames), 14u);
  EXPECT_EQ(std::size(CountersSvc::QueryCapabilities::kNames), 3u);
  EXPECT_EQ(std::size(CountersSvc::Status::kNames), 6u);
  // Looks a name up by its own constant. This ties the table's order to the enumerators, which the
  // counts above cannot do: two swapped names would keep the length but fail here if one of them
  // is looked up.
  EXPECT_EQ(CountersSvc::UnitFactor::kNames[CountersSvc::UnitFactor::MICRO], "MICRO");
  EXPECT_EQ(CountersSvc::StatType::kNames[CountersSvc::StatType::SIMPLE_HISTOGRAM],
            "SIMPLE_HISTOGRAM");
}

// Records what reaches it; completes every call at once.
class RecordingQueries : public QueriesSvc::AsyncServiceInterface {
 public:
  void Create(const std::shared_ptr<const QueriesSvc::CreateSpec>& spec,
              const Sorn::Core::AsyncActivationPtr&,
              const Sorn::AsyncResult<QueriesSvc::CreateMethod::Result>& result) override {
    ++calls;
    // Keeps a share of the decoded spec, so the test can still inspect it after Dispatch has
    // returned and the input value is gone.
    lastSpec = spec;
    auto created = QueriesSvc::CreateResult::Create();
    created->query = "q";
    result.SetResult(created);
  }
  void List(const Sorn::Core::AsyncActivationPtr&,
            const Sorn::AsyncResult<QueriesSvc::ListMethod::Result>& result) override {
    ++calls;
    // Deliberately not in alphabetical order: a binding that sorted the ids would give "a", "b"
    // and fail the comparison in the test.
    result.SetResult({"b", "a"});
  }
  void Get(const std::string&, const Sorn::Core::AsyncActivationPtr&,
           const Sorn::AsyncResult<QueriesSvc::GetMethod::Result>& result) override {
    ++calls;
    // Passes the pointer on as it stands, null included, so that the test can see what the binding
    // makes of a null result.
    result.SetResult(getResult);
  }
  void Update(const std::string&, const std::shared_ptr<const QueriesSvc::UpdateSpec>& spec,
              const Sorn::Core::AsyncActivationPtr&,
              const Sorn::AsyncResult<QueriesSvc::UpdateMethod::Result>& result) override {
    ++calls;
    lastUpdate = spec;
    result.SetResult(Sorn::Void{});
  }
  void Delete(const std::string&, const Sorn::Core::AsyncActivationPtr&,
              const Sorn::AsyncResult<QueriesSvc::DeleteMethod::Result>& result) override {
    ++calls;
    result.SetResult(Sorn::Void{});
  }
  void Execute(const std::string&, const Sorn::Core::AsyncActivationPtr&,
               const Sorn::AsyncResult<QueriesSvc::ExecuteMethod::Result>& result) override {
    ++calls;
    result.SetResult(Result::Create());
  }

  // One counter for the six methods. Zero after a run of bad inputs therefore shows that none of
  // them got past the input check, whichever method it named.
  int calls = 0;
  std::shared_ptr<const QueriesSvc::CreateSpec> lastSpec;
  // Replaced by each Update, so a test has to look at it before it dispatches the next one.
  std::shared_ptr<const QueriesSvc::UpdateSpec> lastUpdate;
  // Null unless a test sets it.
  std::shared_ptr<const QueriesSvc::Info> getResult;
};

// The dispatcher of one method alone, as if the strict check had let the
// input through: (output, error).
std::pair<Sorn::Data::DataValuePtr, std::shared_ptr<const Sorn::Data::ErrorValue>> Dispatch(
    const Sorn::Provider::AsyncApiInterfacePtr& iface, const std::string& method,
    const Sorn::Data::DataValuePtr& input) {
  // `entry` shares ownership of the method object from which the slot is taken by reference, so it
  // has to stay in scope until the call is over.
  Sorn::Provider::AsyncApiMethodPtr entry;
  Sorn::BaseMessageList ignored;
  EXPECT_TRUE(iface->GetMethod(method, entry, ignored));
  // The cast is unchecked: it relies on the interfaces given to this helper holding their methods
  // as AsyncApiMethodSignal, as those made by BindService are taken to do. Calling the slot
  // directly leaves out whatever a provider would do before it, which is how undeclared fields get
  // as far as the method's own check.
  auto& slot = std::static_pointer_cast<Sorn::Provider::AsyncApiMethodSignal>(entry)->GetSlot();
  std::pair<Sorn::Data::DataValuePtr, std::shared_ptr<const Sorn::Data::ErrorValue>> out;
  // The callback writes to a local through a reference, so the answer has to arrive before the
  // slot returns. The service fakes here set their results inside the call; one that answered
  // later would write to a dead object.
  slot(input, Sorn::Core::AsyncActivation::Create(std::make_shared<Sorn::Core::ExecutionContext>()),
       [&](Sorn::Data::DataValuePtr output, std::shared_ptr<const Sorn::Data::ErrorValue> error,
           Sorn::Progress, Sorn::Provider::MethodContinuation) {
         out = {std::move(output), std::move(error)};
       });
  return out;
}

// A counter instance that converts without error, to be varied by the caller. The resource ids
// stand with "service" before "operation", against key order, so that a test can see the sorting
// done by the native map when the instance is written again.
DataValuePtr InstanceValue(Fields extra = {}) {
  auto instance =
      Struct("com.morvex.stats.provider.counter_instance",
             {{"counter", Str("operation.invocations.SERVICE.OPERATION")},
              {"edition", Unset()},
              {"chandle", Opt(Int(7))},
              {"resource_ids",
               List({Entry(Str("service"), Str("*")), Entry(Str("operation"), Str("*"))}, 3)}});
  // Applied after the defaults: a new name such as "w" adds an undeclared field, while a declared
  // one such as "resource_ids" replaces the default value.
  for (const auto& [name, value] : extra) instance->SetField(name, value);
  return instance;
}

// A create spec with its required fields set and the view unset, varied in the same way as
// InstanceValue. Giving "instances" in `extra` replaces the whole list, which is how a test puts a
// changed instance into the spec.
std::shared_ptr<Sorn::Data::StructValue> CreateSpecValue(Fields extra = {}) {
  auto spec = Struct(
      "com.morvex.stats.provider.queries.create_spec",
      {{"time_to_live", Int(30)}, {"view", Unset()}, {"instances", List({InstanceValue()}, 1)}});
  for (const auto& [name, value] : extra) spec->SetField(name, value);
  return spec;
}

TEST(StatsApiBindings, QueriesPackageMatchesItsSchema) {
  const std::string q = "com.morvex.stats.provider.queries.";
  const std::string instance = "com.morvex.stats.provider.counter_instance";
  ExpectStructs({
      {QueriesSvc::CreateSpec::GetDefinition(),
       q + "create_spec",
       {{"time_to_live", "long"},
        {"view", "optional<string>"},
        {"instances", "list<" + instance + ">"}}},
      {QueriesSvc::CreateResult::GetDefinition(),
       q + "create_result",
       {{"query", "string"}, {"messages", "list<" + kMessage + ">"}}},
      {QueriesSvc::Info::GetDefinition(),
       q + "info",
       {{"query", "string"},
        {"view", "string"},
        {"owner", "string"},
        {"time_to_live", "long"},
        {"instances", "list<" + instance + ">"}}},
      {QueriesSvc::UpdateSpec::GetDefinition(),
       q + "update_spec",
       {{"time_to_live", "optional<long>"},
        {"instances_to_add", "optional<list<" + instance + ">>"},
        {"instances_to_remove", "optional<list<" + instance + ">>"}}},
  });
  // Every method of the package declares these three errors first; "list" declares no others.
  const Strings base{Err("service_unavailable"), Err("unauthenticated"), Err("unauthorized")};
  // Appends to a copy, so `base` stays the same for the next row. The order counts, because
  // ExpectMethods compares vectors: for "get" the result is service_unavailable, unauthenticated,
  // unauthorized, not_found.
  const auto plus = [&](Strings more) {
    Strings out = base;
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  // The input of get, delete and execute, which take the query's id and nothing else.
  const Shapes byId{{"query", "string"}};
  ExpectMethods(
      QueriesSvc::BindService(std::make_shared<RecordingQueries>()),
      "com.morvex.stats.provider.queries",
      {{"create",
        {{"spec", q + "create_spec"}},
        q + "create_result",
        plus({Err("not_found"), Err("invalid_argument"), Err("unable_to_allocate_resource")})},
       {"list", {}, "list<string>", base},
       {"get", byId, q + "info", plus({Err("not_found")})},
       {"update",
        {{"query", "string"}, {"spec", q + "update_spec"}},
        "void",
        plus({Err("not_found"), Err("invalid_argument"), Err("resource_busy")})},
       {"delete", byId, "void", plus({Err("not_found")})},
       {"execute", byId, "com.morvex.stats.provider.result",
        plus({Err("not_found"), Err("resource_busy")})}});
}

// Each case sends one malformed input to a method and compares the complete message list, so an
// additional message, a missing one or a changed order fails. The valid inputs that follow show
// what the same check lets through.
TEST(StatsApiBindings, QueriesInputChecksReportInTheirOrder) {
  auto impl = std::make_shared<RecordingQueries>();
  const auto iface = QueriesSvc::BindService(impl);
  const std::string svc = "::Com::Morvex::Stats::Provider::QueriesSvc::";
  const std::string invalidArgument = "com.morvex.sorn.std.errors.invalid_argument";
  // Text of the message for an undeclared field, naming the native type of the structure that
  // holds it and then the field. The type tells at which level the check found it:
  // CreateMethod::Input for the method's input, CreateSpec for the structure inside.
  const auto extra = [](const std::string& text, const std::string& field) {
    return "sorn.data.compound.field.extra(" + text + "|" + field + "|)";
  };
  // The general message that precedes the field messages. It names the C++ method, hence "Create"
  // here where the call is dispatched as "create".
  const auto invalid = [&](const std::string& method) {
    return "sorn.invoke.invalid.input(" + svc + method + ")";
  };
  struct Case {
    std::string label;
    std::string method;
    DataValuePtr input;
    Strings messages;
  };
  // The cases separate two kinds of failure. An undeclared field gives the general message
  // followed by one message per field at the level reported; with "y" beside the spec, the spec's
  // own "x" goes unmentioned. A missing time_to_live fails while the value is being read and gives
  // the read's message without the general one. The update case sets "zeta" before "alpha" to show
  // that the report does not follow the order of insertion.
  const std::vector<Case> cases{
      {"undeclared field in the create spec",
       "create",
       Struct("operation-input", {{"spec", CreateSpecValue({{"x", Int(1)}})}}),
       {invalid("Create"), extra(svc + "CreateSpec", "x")}},
      {"undeclared field beside the settings structure: its own fields are not looked at",
       "create",
       Struct("operation-input", {{"spec", CreateSpecValue({{"x", Int(1)}})}, {"y", Int(2)}}),
       {invalid("Create"), extra(svc + "CreateMethod::Input", "y")}},
      {"update spec fields in name order",
       "update",
       Struct("operation-input", {{"query", Str("q")},
                                  {"spec", Struct("com.morvex.stats.provider.queries.update_spec",
                                                  {{"zeta", Int(1)}, {"alpha", Int(2)}})}}),
       {invalid("Update"), extra(svc + "UpdateSpec", "alpha"), extra(svc + "UpdateSpec", "zeta")}},
      {"get",
       "get",
       Struct("operation-input", {{"query", Str("q")}, {"z", Int(1)}}),
       {invalid("Get"), extra(svc + "GetMethod::Input", "z")}},
      {"delete",
       "delete",
       Struct("operation-input", {{"query", Str("q")}, {"z", Int(1)}}),
       {invalid("Delete"), extra(svc + "DeleteMethod::Input", "z")}},
      {"execute",
       "execute",
       Struct("operation-input", {{"query", Str("q")}, {"z", Int(1)}}),
       {invalid("Execute"), extra(svc + "ExecuteMethod::Input", "z")}},
      {"a missing required field fails the read alone",
       "create",
       Struct("operation-input", {{"spec", Struct("com.morvex.stats.provider.queries.create_spec",
                                                  {{"instances", List({}, 1)}})}}),
       {"sorn.data.error.getfield.unknown(time_to_live)"}},
      {"list with any field: no message", "list", Struct("operation-input", {{"a", Int(1)}}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto [output, error] = Dispatch(iface, c.method, c.input);
    // The lines below dereference the error, so a case that was wrongly accepted ends the test
    // here.
    ASSERT_TRUE(error);
    // The same error name for every case, also for "list", where it comes with no message.
    EXPECT_EQ(error->GetName(), invalidArgument);
    EXPECT_EQ(Messages(error), c.messages);
  }
  // Checked once after the loop: a single input that slipped through to any method would leave the
  // count above zero.
  EXPECT_EQ(impl->calls, 0);

  // Fields a counter instance does not declare are kept, never reported.
  auto [output, error] = Dispatch(
      iface, "create",
      Struct(
          "operation-input",
          {{"spec", CreateSpecValue({{"instances", List({InstanceValue({{"w", Int(3)}})}, 1)}})}}));
  ASSERT_FALSE(error) << error->ToString();
  // Guards the call to front() below, which is undefined on an empty container.
  ASSERT_EQ(impl->lastSpec->instances.size(), 1u);
  const auto& kept = *impl->lastSpec->instances.front();
  // Reading the fields needs the structure to exist, so its absence stops the test before the
  // dereference.
  ASSERT_TRUE(kept.unknownFields);
  EXPECT_EQ(kept.unknownFields->GetFields().count("w"), 1u);
  // Compared as a map: the entries came in as service, operation, and their order in the list
  // leaves no trace in the native instance.
  EXPECT_EQ(kept.resource_ids,
            (std::map<std::string, std::string>{{"operation", "*"}, {"service", "*"}}));
  // CreateSpecValue sends the view as an unset optional, which arrives as a member without a
  // value.
  EXPECT_FALSE(impl->lastSpec->view);

  // instances_to_add: an empty text or an unset optional leaves it unset, an
  // empty list sets it.
  for (const auto& [value, set] : std::vector<std::pair<DataValuePtr, bool>>{
           {Str(""), false}, {Unset(), false}, {List({}, 1), true}}) {
    // Assigns to the names bound above instead of declaring new ones. The spec holds this one
    // field; the others it declares are optional and may be left out, unlike time_to_live of a
    // create spec.
    std::tie(output, error) = Dispatch(
        iface, "update",
        Struct("operation-input", {{"query", Str("q")},
                                   {"spec", Struct("com.morvex.stats.provider.queries.update_spec",
                                                   {{"instances_to_add", value}})}}));
    ASSERT_FALSE(error);
    // Read straight after its own call, because the next round replaces lastUpdate. The empty list
    // has to count as set: it says "add nothing", which differs from not giving the field.
    EXPECT_EQ(impl->lastUpdate->instances_to_add.has_value(), set);
  }

  // A list keeps the implementation's order; a null info is our own fault.
  std::tie(output, error) = Dispatch(iface, "list", Struct("operation-input", {}));
  // The two values are separate objects, so their text is compared, which covers the elements and
  // their order.
  EXPECT_EQ(output->ToString(), List({Str("b"), Str("a")}, 1)->ToString());
  std::tie(output, error) =
      Dispatch(iface, "get", Struct("operation-input", {{"query", Str("q")}}));
  ASSERT_TRUE(error);
  // The implementation reported success with a null pointer, so the caller is not to blame and the
  // error differs from invalid_argument. It carries no fields, hence no messages either.
  EXPECT_EQ(error->GetName(), "com.morvex.sorn.std.errors.internal_server_error");
  EXPECT_TRUE(error->GetFields().empty());
}

// A filter is checked for undeclared fields even though it sits inside a list, unlike a counter
// instance, whose undeclared fields are kept. The filter list is also given bare, without an
// optional around it, and is still looked into.
TEST(StatsApiBindings, CountersInputCheckAndUnsetInputs) {
  auto impl = std::make_shared<NoCounters>();
  const auto iface = CountersSvc::BindService(impl);
  auto [output, error] = Dispatch(
      iface, "list",
      Struct("operation-input",
             {{"filter",
               List({Struct("com.morvex.stats.provider.counters.filter", {{"f", Int(1)}})}, 1)},
              {"since", Unset()}}));
  ASSERT_TRUE(error);
  const std::string svc = "::Com::Morvex::Stats::Provider::CountersSvc::";
  EXPECT_EQ(Messages(error), (Strings{"sorn.invoke.invalid.input(" + svc + "List)",
                                      "sorn.data.compound.field.extra(" + svc + "Filter|f|)"}));
  // The refusal comes before the service is called, so the count of one below belongs to the
  // second dispatch alone.
  EXPECT_EQ(impl->calls, 0);

  std::tie(output, error) =
      Dispatch(iface, "list", Struct("operation-input", {{"filter", Unset()}, {"since", Unset()}}));
  EXPECT_FALSE(error);
  EXPECT_EQ(impl->calls, 1);
  // Unset optionals in the input reach the service as parameters without a value, not as an empty
  // list or zero.
  EXPECT_FALSE(impl->sawFilter);
  EXPECT_FALSE(impl->sawSince);
}

TEST(StatsApiBindings, SharedTypesConvertAsTheSchemaSays) {
  // A counter instance keeps an undeclared field through a read and a write;
  // its map comes out as "map-entry" structures in key order.
  CounterInstance instance;
  // Shared by the conversions below and emptied only where the code says so, so a check after a
  // failure has to look at the last message or clear the list first.
  Sorn::BaseMessageList messages;
  ASSERT_TRUE(Sorn::Binding::FromValue(InstanceValue({{"w", Int(3)}}), instance, messages));
  DataValuePtr written;
  ASSERT_TRUE(Sorn::Binding::ToValue(instance, written, messages));
  // The instance was read with "service" first and comes out with "operation" first, since the
  // native member is a sorted map. The undeclared "w" is written back with its value.
  EXPECT_EQ(written->ToString(),
            Struct("com.morvex.stats.provider.counter_instance",
                   {{"counter", Str("operation.invocations.SERVICE.OPERATION")},
                    {"edition", Unset()},
                    {"chandle", Opt(Int(7))},
                    {"resource_ids",
                     List({Entry(Str("operation"), Str("*")), Entry(Str("service"), Str("*"))}, 3)},
                    {"w", Int(3)}})
                ->ToString());

  // The same map from a structure; a non-empty text is refused.
  ASSERT_TRUE(Sorn::Binding::FromValue(
      InstanceValue(
          {{"resource_ids", Struct("x", {{"service", Str("a")}, {"operation", Str("b")}})}}),
      instance, messages));
  // The same instance is read into again: its earlier entries, both "*", have given way to the new
  // ones and are not merged with them.
  EXPECT_EQ(instance.resource_ids,
            (std::map<std::string, std::string>{{"operation", "b"}, {"service", "a"}}));
  EXPECT_FALSE(
      Sorn::Binding::FromValue(InstanceValue({{"resource_ids", Str("svc")}}), instance, messages));
  // back() on an empty list is undefined, so the test stops here if the failed read left no
  // message.
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().id, "sorn.data.bad.cast1");

  // Unset members are written as unset optionals, never left out; a set
  // opaque holding nothing is refused.
  Value value;
  value.metric = "operation.time.SERVICE.OPERATION";
  value.value = 2.5;
  // Drops the message of the refused read above before the next conversions use the list.
  messages.clear();
  ASSERT_TRUE(Sorn::Binding::ToValue(value, written, messages));
  EXPECT_EQ(written->ToString(), Struct("com.morvex.stats.provider.value",
                                        {{"chandle", Unset()},
                                         {"metric", Opt(Str("operation.time.SERVICE.OPERATION"))},
                                         {"raw", Unset()},
                                         {"value", Opt(Dbl(2.5))},
                                         {"opaque", Unset()}})
                                     ->ToString());
  // This sets the optional to a null pointer, which is not the same as leaving it unset:
  // has_value() is now true, so the writer finds a member to write but no value in it.
  value.opaque = Sorn::Data::DataValuePtr{};
  EXPECT_FALSE(Sorn::Binding::ToValue(value, written, messages));
  Snapshot snapshot;
  Result result;
  // The assignment empties the list and yields the list itself, so the refusal just above leaves
  // nothing behind for this conversion.
  ASSERT_TRUE(Sorn::Binding::ToValue(snapshot, written, messages = {}));
  // A default snapshot shows the two kinds of list side by side: the optional one is written as
  // unset, the required one as an empty list.
  EXPECT_EQ(written->ToString(), Struct("com.morvex.stats.provider.snapshot",
                                        {{"resource_ids", Unset()}, {"values", List({}, 1)}})
                                     ->ToString());
  ASSERT_TRUE(Sorn::Binding::ToValue(result, written, messages));
  // Required members are written with their defaults. The timestamp starts at the epoch and is
  // written with milliseconds and "Z", and both lists appear although they are empty.
  EXPECT_EQ(written->ToString(), Struct("com.morvex.stats.provider.result",
                                        {{"query", Str("")},
                                         {"timestamp", Str("1970-01-01T00:00:00.000Z")},
                                         {"snapshots", List({}, 1)},
                                         {"messages", List({}, 1)}})
                                     ->ToString());
}

}  // namespace

}  // namespace BindingsCases
