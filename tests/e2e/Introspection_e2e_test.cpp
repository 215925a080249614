// Introspection of the real service over JSON-RPC, without a token: the
// provider, its services and the definitions of the statistics operations,
// as a client reads them. Every body goes through the independent reader of
// tests/sorn/http/HttpResponses.py (http.client and Python's json) first.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/Harness.h"
#include "tests/e2e/RpcE2e.h"
#include "tests/sorn/http/HttpTestSupport.h"

namespace {

using namespace HttpTest;
using nlohmann::json;
using PyloE2e::Harness;
using PyloE2e::Output;
using PyloE2e::Rpc;
using PyloE2e::StartPylo;
using PyloE2e::StopPylo;

// Each test sends a group of JSON-RPC calls and compares the bodies, by position, with tables
// written out here. Fields unwraps the tagged values of a reply, and Render turns a nested type
// definition into one line of text, so that a whole definition compares as a string. The names
// below serve both ways: as service ids in the calls and as the tags expected in the answers.
// kErrors ends with a dot because the short error names are appended to it.
const std::string kOperationSvc = "com.morvex.sorn.std.introspection.operation";
const std::string kProviderSvc = "com.morvex.sorn.std.introspection.provider";
const std::string kServiceSvc = "com.morvex.sorn.std.introspection.service";
const std::string kExport = "com.morvex.pylo.farwind";
const std::string kCounters = "com.morvex.stats.provider.counters";
const std::string kQueries = "com.morvex.stats.provider.queries";
const std::string kStream = "com.morvex.stats.provider.stream";
const std::string kDataDefinition = "com.morvex.sorn.std.introspection.operation.data_definition";
const std::string kErrors = "com.morvex.sorn.std.errors.";
// The order counts: the error definitions of an operation are compared as a list, with these four
// after the ones it declares itself. A name may occur in both parts, as "invalid_argument" does
// for the "create" of kQueries.
const std::vector<std::string> kStandardErrors = {"unexpected_input", "operation_not_found",
                                                  "internal_server_error", "invalid_argument"};

// The fields of one tagged structure value, e.g. {"STRUCTURE": {name: {...}}}.
const json& Fields(const json& tagged, const char* kind, const std::string& name) {
  // A missing kind or name makes at() throw, so a reply of another shape fails the test instead of
  // comparing as empty. The result refers into `tagged`, which has to outlive it; callers that
  // pass a temporary copy the result or use it within the same expression.
  return tagged.at(kind).at(name);
}

// Adds the quotes only and escapes nothing, which is enough for the plain identifiers passed here.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// A data_definition written compactly: its type, "<element>" for optionals
// and lists, and the name of a structure or error. A "map-entry" (the entry
// of a map, whatever its value) is written with its fields in braces; the
// fields of every other structure of the statistics package are collected
// into `structures` ("a:TYPE,b:TYPE", in the order they come, which is by
// field name), so each compares with one table of the schema. The
// framework's own structures (messages) are only named.
std::string Render(const json& tagged, std::map<std::string, std::string>& structures) {
  // Works by recursion, outermost type first. An optional list of strings goes OPTIONAL, then
  // LIST, then STRING, and comes out as "OPTIONAL<LIST<STRING>>".
  const json& d = Fields(tagged, "STRUCTURE", kDataDefinition);
  const std::string type = d.at("type").get<std::string>();
  std::string out = type;
  if (const json& element = d.at("element_definition").at("OPTIONAL"); !element.is_null()) {
    out += "<" + Render(element, structures) + ">";
  }
  // A null name stands for a type without one, such as LONG, and leaves only the type and its
  // element in the text.
  const json& optionalName = d.at("name").at("OPTIONAL");
  const std::string name = optionalName.is_null() ? "" : optionalName.get<std::string>();
  if (!name.empty()) out += " " + name;
  const json& fields = d.at("fields").at("OPTIONAL");
  // Errors stop here too, since their type is not STRUCTURE: they are written as "ERROR " and the
  // name, and their fields have to be checked apart. The prefix test keeps localizable_message out
  // of `structures`, so the schema table needs no entry for it.
  if (fields.is_null() || type != "STRUCTURE" || name.rfind("com.morvex.sorn.std.", 0) == 0) {
    return out;
  }
  std::string text;
  for (const auto& entry : fields) {
    // This "map-entry" is the wire form of one field, a pair of field name and definition. It is
    // not the "map-entry" tested below, which is the name of a structure being described.
    const json& e = Fields(entry, "STRUCTURE", "map-entry");
    if (!text.empty()) text += ",";
    text += e.at("key").get<std::string>() + ":" + Render(e.at("value"), structures);
  }
  // Maps with different value types all share this one name, so collecting them would make their
  // texts clash. Written in place, a map from string to string inside a list reads "LIST<STRUCTURE
  // map-entry{key:STRING,value:STRING}>".
  if (name == "map-entry") return out + "{" + text + "}";
  // emplace keeps the text of the first meeting, and each later one must match it. The metadata
  // structure, for example, meets unit_info twice, once plainly and once inside an optional. The
  // check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
  const auto [at, added] = structures.emplace(name, text);
  EXPECT_EQ(at->second, text) << "two definitions of " << name;
  return out;
}

TEST(IntrospectionRestartE2e, ProviderChecksumIsTheSameAfterARestart) {
  std::vector<std::string> checksums;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    // Declared inside the loop, so each run has a harness of its own, and the first service is
    // stopped before the second one starts.
    Harness pylo;
    StartPylo(pylo);
    // Two calls give the same answer.
    const auto bodies = Rpc({Call(kProviderSvc, "get"), Call(kProviderSvc, "get", "", "8")});
    EXPECT_EQ(bodies[1]["id"], "8");
    EXPECT_EQ(Output(bodies[0]), Output(bodies[1]));
    // The info is copied out, so it stays valid whatever Output returned. Below, value() gives an
    // empty string for a missing field, which then fails a comparison instead of throwing.
    const json info =
        Fields(Output(bodies[0]), "STRUCTURE", "com.morvex.sorn.std.introspection.provider.info");
    EXPECT_EQ(info.value("id", ""), "AsyncLocalProvider");
    const std::string checksum = info.value("checksum", "");
    // The id and the checksum are the only two fields.
    EXPECT_EQ(info.size(), 2u) << info.dump();
    EXPECT_EQ(checksum.size(), 32u) << checksum;
    // npos means no character outside lowercase hexadecimal was found. An empty string would give
    // npos as well, so the length check above is needed beside this one.
    EXPECT_EQ(checksum.find_first_not_of("0123456789abcdef"), std::string::npos) << checksum;
    checksums.push_back(checksum);
    StopPylo(pylo);
  }
  EXPECT_EQ(checksums[0], checksums[1]);
}

// Gives each test a freshly started service. TearDown also runs after a failed ASSERT or an
// exception in the test body, so the service is stopped then too. The restart test does without
// this fixture because it needs two runs.
class IntrospectionE2e : public ::testing::Test {
 protected:
  void SetUp() override { StartPylo(pylo_); }
  void TearDown() override { StopPylo(pylo_); }
  Harness pylo_;
};

TEST_F(IntrospectionE2e, ServicesAndTheirOperations) {
  const auto bodies = Rpc({
      Call(kServiceSvc, "list"),
      Call(kServiceSvc, "get", R"("id":)" + Quoted(kQueries)),
      Call(kOperationSvc, "list", R"("service_id":)" + Quoted(kCounters)),
      Call(kOperationSvc, "list", R"("service_id":)" + Quoted(kOperationSvc)),
      Call(kServiceSvc, "get", R"("id":)" + Quoted(kStream)),
  });
  // Every registered interface once, in the container's (identifier) order;
  // the metadata services are there without their metadata files.
  json services = {kExport};
  // JSON arrays compare in order, so these short names have to stay sorted, and a newly registered
  // service belongs at its sorted place rather than at the end.
  for (const char* name :
       {"authentication.component", "authentication.package", "authentication.service",
        "authentication.service.operation", "cli.command", "cli.namespace", "metamodel.component",
        "metamodel.enumeration", "metamodel.package", "metamodel.resource",
        "metamodel.resource.model", "metamodel.service", "metamodel.service.hidden",
        "metamodel.service.operation", "metamodel.structure"}) {
    services.push_back(std::string("com.morvex.sorn.metadata.") + name);
  }
  for (const auto& s : {kOperationSvc, kProviderSvc, kServiceSvc, kCounters, kQueries, kStream}) {
    services.push_back(s);
  }
  EXPECT_EQ(Output(bodies[0]), services);
  // The doubled braces make an object with the one key "operations", while a single pair around
  // plain strings, as in the checks of the lists below, makes an array. The parentheses keep the
  // macro from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(
      Fields(Output(bodies[1]), "STRUCTURE", "com.morvex.sorn.std.introspection.service.info"),
      (json{{"operations", {"create", "delete", "execute", "get", "list", "update"}}}));
  EXPECT_EQ(Output(bodies[2]), (json{"list"}));
  EXPECT_EQ(Output(bodies[3]), (json{"get", "list"}));
  EXPECT_EQ(
      Fields(Output(bodies[4]), "STRUCTURE", "com.morvex.sorn.std.introspection.service.info"),
      (json{{"operations", {"attach", "create", "delete", "get", "update"}}}));
}

TEST_F(IntrospectionE2e, UnknownServiceIsNotFound) {
  // Three ways to name a service that does not exist. The last also gives an operation id that is
  // real elsewhere, and the answer must still be about the service.
  const auto bodies = Rpc({
      Call(kServiceSvc, "get", R"("id":"X")"),
      Call(kOperationSvc, "list", R"("service_id":"X")"),
      Call(kOperationSvc, "get", R"("service_id":"X","operation_id":"list")"),
  });
  for (const auto& body : bodies) {
    // Checked first, and fatally, because operator[] on a const json must not be given a key that
    // is absent. The && keeps the second look-up from running without a "result".
    ASSERT_TRUE(body.contains("result") && body["result"].contains("error")) << body.dump();
    const json& error = Fields(body["result"]["error"], "ERROR", kErrors + "not_found");
    EXPECT_EQ(error.at("error_type"), (json{{"OPTIONAL", "NOT_FOUND"}}));
    // Fatal, as the first message is indexed right after.
    ASSERT_EQ(error.at("messages").size(), 1u) << error.dump();
    const json& message =
        Fields(error["messages"][0], "STRUCTURE", "com.morvex.sorn.std.localizable_message");
    EXPECT_EQ(message.at("id"), "sorn.provider.interface.unknown");
    EXPECT_EQ(message.at("default_message"), "Unknown interface: X");
    EXPECT_EQ(message.at("args"), (json{"X"}));
  }
}

// The definitions of statistics operations against the schema of their
// package: every structure an operation names, with its fields and types.
TEST_F(IntrospectionE2e, StatisticsOperationDefinitionsFollowTheirSchema) {
  // These pieces carry the leading "STRUCTURE " because Render writes it before every structure
  // name. `stats` followed by "snapshot" thus gives the text of a reference to that structure.
  const std::string stats = "STRUCTURE com.morvex.stats.provider.";
  const std::string message = "STRUCTURE com.morvex.sorn.std.localizable_message";
  const std::string counters = stats + "counters.";
  // Keys are bare names, as Render files them in `structures`; values are the field texts in
  // field-name order. A nested structure appears in a value only by name and has its own row,
  // except a map-entry, which is spelled out.
  const std::map<std::string, std::string> schema = {
      // Shared statistics types.
      {"com.morvex.stats.provider.counter_instance",
       "chandle:OPTIONAL<LONG>,counter:STRING,edition:OPTIONAL<LONG>,"
       "resource_ids:LIST<STRUCTURE map-entry{key:STRING,value:STRING}>"},
      {"com.morvex.stats.provider.result", "messages:LIST<" + message +
                                               ">,query:STRING,snapshots:LIST<" + stats +
                                               "snapshot>,timestamp:STRING"},
      {"com.morvex.stats.provider.snapshot",
       "resource_ids:OPTIONAL<LIST<" + stats + "resource_id>>,values:LIST<" + stats + "value>"},
      {"com.morvex.stats.provider.value",
       "chandle:OPTIONAL<LONG>,metric:OPTIONAL<STRING>,opaque:OPTIONAL<OPAQUE>,raw:OPTIONAL<LONG>,"
       "value:OPTIONAL<DOUBLE>"},
      {"com.morvex.stats.provider.resource_id",
       "id_value:STRING,key:STRING,scheme:STRING,type:STRING"},
      // Queries.
      {"com.morvex.stats.provider.queries.create_spec",
       "instances:LIST<" + stats + "counter_instance>,time_to_live:LONG,view:OPTIONAL<STRING>"},
      {"com.morvex.stats.provider.queries.create_result",
       "messages:LIST<" + message + ">,query:STRING"},
      {"com.morvex.stats.provider.queries.info",
       "instances:LIST<" + stats +
           "counter_instance>,owner:STRING,query:STRING,time_to_live:LONG,view:STRING"},
      // Stream.
      {"com.morvex.stats.provider.stream.create_spec",
       "buffer:OPTIONAL<LONG>,interval:LONG,timeout:OPTIONAL<LONG>"},
      {"com.morvex.stats.provider.stream.update_spec",
       "buffer:OPTIONAL<LONG>,interval:OPTIONAL<LONG>,timeout:OPTIONAL<LONG>"},
      {"com.morvex.stats.provider.stream.attach_spec",
       "client_id:STRING,from_timestamp:OPTIONAL<STRING>"},
      {"com.morvex.stats.provider.stream.info", "buffer:LONG,interval:LONG,timeout:LONG"},
      // Counters.
      {"com.morvex.stats.provider.counters.type_info",
       "description:" + message + ",label:" + message + ",type:STRING"},
      {"com.morvex.stats.provider.counters.unit_info",
       "description:" + message + ",label:" + message + ",unit:STRING"},
      {"com.morvex.stats.provider.counters.unit_factor_info",
       "description:" + message + ",label:" + message + ",unit_factor:STRING"},
      {"com.morvex.stats.provider.counters.rollup_info",
       "description:" + message + ",label:" + message + ",rollup:STRING"},
      {"com.morvex.stats.provider.counters.resource_id_type_info",
       "description:" + message + ",label:" + message + ",type:STRING"},
      {"com.morvex.stats.provider.counters.resource_id_def",
       "description:" + message + ",key:STRING,label:" + message +
           ",parent:OPTIONAL<STRING>,query_options:STRING,type_info:" + counters +
           "resource_id_type_info"},
      {"com.morvex.stats.provider.counters.metadata",
       "description:" + message + ",id:LONG,label:" + message + ",rollups:LIST<" + counters +
           "rollup_info>,status:STRING,type_info:" + counters + "type_info,unit_factor_info:" +
           counters + "unit_factor_info,unit_factor_info_secondary:OPTIONAL<" + counters +
           "unit_factor_info>,unit_info:" + counters + "unit_info,unit_info_secondary:OPTIONAL<" +
           counters + "unit_info>"},
      {"com.morvex.stats.provider.counters.stats_counter",
       "editions:LIST<" + counters + "metadata>,id:STRING,metric:STRING,rsrc_id_schema:LIST<" +
           counters + "resource_id_def>"},
      {"com.morvex.stats.provider.counters.list_result",
       "last_updated:LONG,registered:LIST<" + counters +
           "stats_counter>,unregistered:LIST<STRING>"},
      {"com.morvex.stats.provider.counters.resource_id_def_filter",
       "key:OPTIONAL<STRING>,query_options:OPTIONAL<STRING>,type:OPTIONAL<STRING>"},
      {"com.morvex.stats.provider.counters.rsrc_id_schema_filter",
       "count:OPTIONAL<LONG>,key:OPTIONAL<STRING>,type:OPTIONAL<STRING>"},
      {"com.morvex.stats.provider.counters.filter",
       "metric:OPTIONAL<STRING>,prefix:OPTIONAL<STRING>,resource_id:OPTIONAL<LIST<" + counters +
           "resource_id_def_filter>>,resource_ids:OPTIONAL<" + counters + "rsrc_id_schema_filter>"},
  };
  struct Case {
    std::string service;
    std::string operation;
    std::string input;  // fields of "operation-input"
    std::string output;
    std::vector<std::string> errors;  // declared, without the standard four
  };
  const std::vector<std::string> guarded = {"service_unavailable", "unauthenticated",
                                            "unauthorized"};
  // Puts the three guarded errors in front, the order in which the service reports them.
  // plus({"not_found"}) gives service_unavailable, unauthenticated, unauthorized, not_found; with
  // the standard four the operation then has eight errors.
  auto plus = [&guarded](std::vector<std::string> more) {
    more.insert(more.begin(), guarded.begin(), guarded.end());
    return more;
  };
  const std::vector<Case> cases = {
      {kQueries, "create", "spec:" + stats + "queries.create_spec", stats + "queries.create_result",
       plus({"not_found", "invalid_argument", "unable_to_allocate_resource"})},
      {kQueries, "get", "query:STRING", stats + "queries.info", plus({"not_found"})},
      {kQueries, "execute", "query:STRING", stats + "result", plus({"not_found", "resource_busy"})},
      {kQueries, "list", "", "LIST<STRING>", guarded},
      {kQueries, "delete", "query:STRING", "VOID", plus({"not_found"})},
      {kStream, "create", "query:STRING,spec:" + stats + "stream.create_spec", "VOID",
       plus({"not_found", "unable_to_allocate_resource", "already_in_desired_state"})},
      {kStream, "get", "query:STRING", stats + "stream.info", plus({"not_found"})},
      {kStream, "update", "query:STRING,spec:" + stats + "stream.update_spec", "VOID",
       plus({"not_found", "unable_to_allocate_resource", "not_allowed_in_current_state"})},
      {kStream, "attach", "query:STRING,spec:" + stats + "stream.attach_spec", stats + "result",
       plus({"not_found", "unsupported", "resource_busy", "canceled",
             "not_allowed_in_current_state"})},
      {kStream, "delete", "query:STRING", "VOID",
       plus({"not_found", "not_allowed_in_current_state"})},
      {kCounters, "list", "filter:OPTIONAL<LIST<" + counters + "filter>>,since:OPTIONAL<LONG>",
       counters + "list_result", guarded},
  };
  std::vector<std::string> calls;
  for (const auto& c : cases) {
    calls.push_back(
        Call(kOperationSvc, "get",
             R"("service_id":)" + Quoted(c.service) + R"(,"operation_id":)" + Quoted(c.operation)));
  }
  // One call per case in the same order, so bodies[i] answers cases[i].
  const auto bodies = Rpc(calls);
  std::set<std::string> compared;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.service + " " + c.operation);
    const json info =
        Fields(Output(bodies[i]), "STRUCTURE", "com.morvex.sorn.std.introspection.operation.info");
    // Fresh for each operation, because "operation-input" names a different structure in each.
    // Input and output share the map, so a structure found in both must have the same fields.
    std::map<std::string, std::string> structures;
    EXPECT_EQ(Render(info.at("input_definition"), structures), "STRUCTURE operation-input");
    // Filled by the Render call just above, so the two lines cannot change places. An operation
    // without input fields has an empty text here.
    EXPECT_EQ(structures["operation-input"], c.input);
    EXPECT_EQ(Render(info.at("output_definition"), structures), c.output);
    for (const auto& [name, fields] : structures) {
      if (name == "operation-input") continue;
      const auto expected = schema.find(name);
      // Fatal, so that the end iterator is never dereferenced on the next line. It also means a
      // structure unknown to the schema fails the test.
      ASSERT_NE(expected, schema.end()) << name;
      EXPECT_EQ(fields, expected->second) << name;
      compared.insert(name);
    }
    std::vector<std::string> errors;
    for (const auto& e : c.errors) errors.push_back("ERROR " + kErrors + e);
    for (const auto& e : kStandardErrors) errors.push_back("ERROR " + kErrors + e);
    std::vector<std::string> got;
    for (const auto& error : info.at("error_definitions")) got.push_back(Render(error, structures));
    EXPECT_EQ(got, errors);
    // The standard four carry no fields.
    for (std::size_t e = c.errors.size(); e < got.size() && e < errors.size(); ++e) {
      // The fields must be present but empty; a null optional would not match.
      EXPECT_EQ(Fields(info["error_definitions"][e], "STRUCTURE", kDataDefinition).at("fields"),
                (json{{"OPTIONAL", json::array()}}))
          << got[e];
    }
  }
  // Every table of the schema met at least once.
  std::set<std::string> tables;
  for (const auto& [name, fields] : schema) tables.insert(name);
  // Names outside the schema have already failed above, so a difference here points to a row that
  // no operation led to, such as one left behind after a structure was renamed.
  EXPECT_EQ(compared, tables);
}

}  // namespace
