// The service's own API metadata files, as the build makes them, installed
// where the real binary looks for them: every container loads both, and what
// the metadata services say of the API is what introspection says of the
// running service (services, operations, parameters, structures, errors),
// the fingerprints are the files' CRC-32 as Python's zlib computes it, and
// the authentication metadata names the schemes of exactly the guarded
// services. Every answer is read by Python's json first (RpcE2e.h).

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/Harness.h"
#include "tests/e2e/RpcE2e.h"
#include "tests/sorn/http/HttpTestSupport.h"
#include "tests/support/Shell.h"
#include "tests/support/TaggedJson.h"

namespace {

using HttpTest::Call;
using nlohmann::json;
using PyloE2e::Harness;
using PyloE2e::Output;
using PyloE2e::Rpc;
using PyloE2e::StartPylo;
using PyloE2e::StopPylo;
using Testing::Untag;
using Names = std::set<std::string>;

const std::string kIntrospection = "com.morvex.sorn.std.introspection.";
const std::string kMetamodel = "com.morvex.sorn.metadata.metamodel.";
const std::string kAuthn = "com.morvex.sorn.metadata.authentication.";
const std::string kCli = "com.morvex.sorn.metadata.cli.";
const std::string kInstalled = "/usr/lib/morvex-pylo/metadata/";
// Source id -> file name.
const std::vector<std::pair<std::string, std::string>> kFiles = {
    {"pylo", "pylo_api_metadata.json"}, {"pylo_stats", "pylo_stats_api_metadata.json"}};
// The interfaces behind the administrator check, and the schemes that
// authenticate their callers.
const Names kGuarded = {"com.morvex.stats.provider.counters", "com.morvex.stats.provider.queries",
                        "com.morvex.stats.provider.stream", "com.morvex.pylo.farwind"};
const Names kSchemes = {"com.morvex.sorn.std.security.saml_bearer_token",
                        "com.morvex.sorn.std.security.saml_hok_token"};
// Introspection lists these errors for every operation, declared or not.
const Names kFrameworkErrors = {"com.morvex.sorn.std.errors.unexpected_input",
                                "com.morvex.sorn.std.errors.operation_not_found",
                                "com.morvex.sorn.std.errors.internal_server_error",
                                "com.morvex.sorn.std.errors.invalid_argument"};

std::string Quoted(const std::string& text) { return json(text).dump(); }

std::filesystem::path Generated(const std::string& file) {
  return std::filesystem::path(PYLO_METADATA_BUILD_DIR) / file;
}

// zlib.crc32 of the file as 8 lowercase hexadecimal digits, by Python.
std::string PythonCrc32(const std::filesystem::path& path) {
  return Testing::Shell(
      "python3 -c 'import sys, zlib; print(\"%08x\" % zlib.crc32(open(sys.argv[1], \"rb\")"
      ".read()), end=\"\")' " +
      path.string());
}

Names AsSet(const json& list) {
  Names out;
  if (list.is_array()) {
    for (const auto& text : list) out.insert(text.get<std::string>());
  }
  return out;
}

// The names of a list of untagged records that have a "name" (or another key).
Names NamesOf(const json& records, const char* key = "name") {
  Names out;
  if (records.is_array()) {
    for (const auto& record : records) out.insert(record.value(key, ""));
  }
  return out;
}

// The untagged output of a successful answer, null when it is an error.
json Untagged(const json& body) {
  return body.contains("result") && body["result"].contains("output") ? Untag(Output(body))
                                                                      : json();
}

bool IsNotFound(const json& body) {
  return body.contains("result") && body["result"].contains("error") &&
         body["result"]["error"].at("ERROR").contains("com.morvex.sorn.std.errors.not_found");
}

// Field name -> type, written the same way for both sides (TypeOf).
using Fields = std::map<std::string, std::string>;

Names KeysOf(const Fields& fields) {
  Names out;
  for (const auto& [name, type] : fields) out.insert(name);
  return out;
}

// The type of an untagged introspected data definition: its kind, the
// element of an optional or list in brackets, "STRUCTURE <id>" for a
// structure, and MAP<key,value> for the list of map entries a map is.
std::string TypeOf(const json& definition) {
  const std::string type = definition.value("type", "");
  const json& element = definition.value("element_definition", json());
  if (type == "OPTIONAL") return "OPTIONAL<" + TypeOf(element) + ">";
  if (type == "LIST") {
    if (element.value("name", json()) == "map-entry") {
      Fields entry;
      for (const auto& f : element.value("fields", json::array())) {
        entry[f.at("key").get<std::string>()] = TypeOf(f.at("value"));
      }
      return "MAP<" + entry["key"] + "," + entry["value"] + ">";
    }
    return "LIST<" + TypeOf(element) + ">";
  }
  if (type == "STRUCTURE" || type == "STRUCTURE_REF" || type == "ERROR") {
    return "STRUCTURE " + definition.value("name", json()).get<std::string>();
  }
  return type;
}

// The same for an untagged metamodel type. Enumerations, and the built-in
// types that travel as text, are strings on the wire; a set is a list.
std::string TypeOfDescribed(const json& type) {
  const std::string category = type.value("category", "");
  if (category == "BUILTIN") {
    const std::string builtin = type.value("builtin_type", "");
    return builtin == "DATE_TIME" || builtin == "ID" || builtin == "URI" ? "STRING" : builtin;
  }
  if (category == "USER_DEFINED") {
    const json& user = type.value("user_defined_type", json::object());
    return user.value("resource_type", "") == "com.morvex.sorn.structure"
               ? "STRUCTURE " + user.value("resource_id", "")
               : "STRING";
  }
  const json& generic = type.value("generic_instantiation", json::object());
  const std::string kind = generic.value("generic_type", "");
  if (kind == "MAP") {
    return "MAP<" + TypeOfDescribed(generic.value("map_key_type", json::object())) + "," +
           TypeOfDescribed(generic.value("map_value_type", json::object())) + ">";
  }
  return (kind == "SET" ? "LIST" : kind) + "<" +
         TypeOfDescribed(generic.value("element_type", json::object())) + ">";
}

// The fields of an untagged introspected structure definition.
Fields FieldsOf(const json& definition) {
  Fields out;
  for (const auto& entry : definition.value("fields", json::array())) {
    out[entry.at("key").get<std::string>()] = TypeOf(entry.at("value"));
  }
  return out;
}

// The fields (or parameters) of an untagged metamodel record.
Fields FieldsOfDescribed(const json& fields) {
  Fields out;
  for (const auto& field : fields.is_array() ? fields : json::array()) {
    out[field.value("name", "")] = TypeOfDescribed(field.value("type", json::object()));
  }
  return out;
}

// Names first, then the types of the same names, so that a missing field is
// not reported as a type.
void ExpectSameFields(const Fields& described, const Fields& introspected) {
  EXPECT_EQ(KeysOf(described), KeysOf(introspected));
  if (KeysOf(described) == KeysOf(introspected)) {
    EXPECT_EQ(described, introspected) << "types differ";
  }
}

// The structures that an untagged data definition names, at any depth, with
// their fields; the input structure and map entries are no structures of the
// API. A structure that holds itself comes back as a reference (no fields)
// where it recurs.
void Collect(const json& definition, std::map<std::string, Fields>& structures) {
  if (!definition.is_object()) return;
  const std::string type = definition.value("type", "");
  const json& name = definition.value("name", json());
  const json& fields = definition.value("fields", json());
  if ((type == "STRUCTURE" || type == "ERROR") && name.is_string() && fields.is_array()) {
    for (const auto& entry : fields) Collect(entry.at("value"), structures);
    const std::string id = name.get<std::string>();
    if (id != "operation-input" && id != "map-entry") {
      const Fields mine = FieldsOf(definition);
      const auto [at, added] = structures.emplace(id, mine);
      EXPECT_EQ(at->second, mine) << "two introspected definitions of " << id;
    }
  }
  Collect(definition.value("element_definition", json()), structures);
}

class MetadataFilesE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [id, file] : kFiles) {
      std::filesystem::copy_file(Generated(file), pylo_.MetadataDir() / file);
    }
    StartPylo(pylo_);
  }
  void TearDown() override { StopPylo(pylo_); }

  // Introspection's services -> their operations.
  std::map<std::string, Names> IntrospectedOperations() {
    const Names services = AsSet(Output(Rpc({Call(kIntrospection + "service", "list")})[0]));
    std::vector<std::string> calls;
    for (const auto& service : services) {
      calls.push_back(
          Call(kIntrospection + "operation", "list", R"("service_id":)" + Quoted(service)));
    }
    const auto bodies = Rpc(calls);
    std::map<std::string, Names> out;
    std::size_t i = 0;
    for (const auto& service : services) out[service] = AsSet(Output(bodies[i++]));
    return out;
  }

  Harness pylo_;
};

TEST_F(MetadataFilesE2e, EveryContainerLoadsBothFiles) {
  std::vector<std::string> expected;
  for (const char* kind : {"CLI", "Model", "Authn"}) {
    for (const auto& [id, file] : kFiles) {
      expected.push_back(std::string("Loading ") + kind + " metadata " + id + " from " +
                         kInstalled + file + ".");
    }
  }
  std::vector<std::string> got;
  for (const auto& line : pylo_.Lines()) {
    for (const auto& e : expected) {
      if (line.size() >= e.size() && line.compare(line.size() - e.size(), e.size(), e) == 0) {
        got.push_back(e);
      }
    }
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(pylo_.CountLines("Error loading"), 0u);
}

// Both containers that keep a fingerprint per component give the file's.
TEST_F(MetadataFilesE2e, ComponentFingerprintIsTheFilesCrc32) {
  std::vector<std::string> calls;
  for (const auto& [id, file] : kFiles) {
    calls.push_back(
        Call(kMetamodel + "component", "fingerprint", R"("component_id":)" + Quoted(id)));
    calls.push_back(Call(kAuthn + "component", "fingerprint", R"("component_id":)" + Quoted(id)));
  }
  const auto bodies = Rpc(calls);
  for (std::size_t i = 0; i < kFiles.size(); ++i) {
    const std::string crc = PythonCrc32(Generated(kFiles[i].second));
    ASSERT_EQ(crc.size(), 8u) << crc;
    EXPECT_EQ(Output(bodies[2 * i]), crc) << kFiles[i].first;
    EXPECT_EQ(Output(bodies[2 * i + 1]), crc) << kFiles[i].first;
  }
}

// The metamodel lists the services and operations that introspection lists;
// each operation's parameters are the fields of its introspected input and
// its result the introspected output, its errors are the declared ones, and
// every structure that the introspected definitions name has the
// introspected fields, of the same types.
TEST_F(MetadataFilesE2e, MetamodelDescribesTheRunningApi) {
  const std::map<std::string, Names> introspected = IntrospectedOperations();
  ASSERT_FALSE(introspected.empty());
  Names services;
  for (const auto& [service, operations] : introspected) services.insert(service);
  EXPECT_EQ(AsSet(Output(Rpc({Call(kMetamodel + "service", "list")})[0])), services);

  std::vector<std::string> calls;
  for (const auto& [service, names] : introspected) {
    calls.push_back(
        Call(kMetamodel + "service.operation", "list", R"("service_id":)" + Quoted(service)));
    for (const auto& name : names) {
      const std::string input =
          R"("service_id":)" + Quoted(service) + R"(,"operation_id":)" + Quoted(name);
      calls.push_back(Call(kIntrospection + "operation", "get", input));
      calls.push_back(Call(kMetamodel + "service.operation", "get", input));
    }
  }
  const auto bodies = Rpc(calls);
  std::size_t next = 0;
  std::map<std::string, Fields> structures;
  for (const auto& [service, names] : introspected) {
    EXPECT_EQ(AsSet(Untagged(bodies[next++])), names) << service;
    for (const auto& name : names) {
      SCOPED_TRACE(service + " " + name);
      const json& infoBody = bodies[next++];
      const json& modelBody = bodies[next++];
      const json info = Untagged(infoBody);
      const json model = Untagged(modelBody);
      if (!info.is_object()) {
        ADD_FAILURE() << "introspection: " << infoBody.dump();
        continue;
      }
      if (!model.is_object()) {
        ADD_FAILURE() << "not in the metamodel" << (IsNotFound(modelBody) ? "" : modelBody.dump());
        continue;
      }
      const json& inputDefinition = info.at("input_definition");
      ExpectSameFields(FieldsOfDescribed(model.value("params", json())), FieldsOf(inputDefinition));
      EXPECT_EQ(TypeOfDescribed(model.value("output", json::object()).value("type", json())),
                TypeOf(info.at("output_definition")))
          << "result";
      Collect(inputDefinition, structures);
      Collect(info.at("output_definition"), structures);
      Names errors;
      for (const auto& error : info.at("error_definitions")) {
        const std::string id = error.value("name", "");
        errors.insert(id);
        // The errors that introspection adds to every operation come without
        // their fields: names, not definitions.
        if (!kFrameworkErrors.count(id) || !error.value("fields", json::array()).empty()) {
          Collect(error, structures);
        }
      }
      const Names described = NamesOf(model.value("errors", json()), "structure_id");
      for (const auto& error : described) {
        EXPECT_TRUE(errors.count(error)) << error << " is described but not introspected";
      }
      for (const auto& error : errors) {
        EXPECT_TRUE(described.count(error) || kFrameworkErrors.count(error))
            << error << " is introspected but not described";
      }
    }
  }
  ASSERT_FALSE(structures.empty());

  calls.clear();
  for (const auto& [id, fields] : structures) {
    calls.push_back(Call(kMetamodel + "structure", "get", R"("structure_id":)" + Quoted(id)));
  }
  const auto described = Rpc(calls);
  std::size_t i = 0;
  for (const auto& [id, fields] : structures) {
    const json model = Untagged(described[i++]);
    if (!model.is_object()) {
      ADD_FAILURE() << id << " is not in the metamodel"
                    << (IsNotFound(described[i - 1]) ? "" : described[i - 1].dump());
      continue;
    }
    SCOPED_TRACE(id);
    ExpectSameFields(FieldsOfDescribed(model.value("fields", json())), fields);
  }
}

// The guarded services need one of the two SAML schemes, named on the service
// or on its package; no other service needs any.
TEST_F(MetadataFilesE2e, AuthenticationNamesTheSchemesOfTheGuardedServices) {
  const std::map<std::string, Names> introspected = IntrospectedOperations();
  auto schemes = [](const json& record) {
    Names out;
    for (const auto& scheme : record.value("schemes", json::array())) {
      out.insert(scheme.value("scheme", ""));
      EXPECT_EQ(scheme.value("scheme_type", ""), "SESSIONLESS") << scheme.dump();
    }
    return out;
  };
  std::vector<std::string> calls = {Call(kAuthn + "service", "list")};
  for (const auto& [service, operations] : introspected) {
    const std::string package = service.substr(0, service.rfind('.'));
    calls.push_back(Call(kAuthn + "service", "get", R"("service_id":)" + Quoted(service)));
    calls.push_back(Call(kAuthn + "package", "get", R"("package_id":)" + Quoted(package)));
    calls.push_back(
        Call(kAuthn + "service.operation", "list", R"("service_id":)" + Quoted(service)));
  }
  const auto bodies = Rpc(calls);
  for (const auto& service : AsSet(Output(bodies[0]))) {
    EXPECT_TRUE(introspected.count(service)) << service << " is no service of the API";
  }
  std::size_t next = 1;
  std::vector<std::string> operationCalls;
  std::vector<std::string> operationOf;
  for (const auto& [service, operations] : introspected) {
    SCOPED_TRACE(service);
    const json& serviceBody = bodies[next++];
    const json& packageBody = bodies[next++];
    const json& listBody = bodies[next++];
    Names named;
    for (const json* body : {&serviceBody, &packageBody}) {
      if (!IsNotFound(*body)) {
        const Names more = schemes(Untagged(*body));
        named.insert(more.begin(), more.end());
      }
    }
    EXPECT_EQ(named, kGuarded.count(service) ? kSchemes : Names{});
    if (IsNotFound(listBody)) continue;
    for (const auto& operation : AsSet(Untagged(listBody))) {
      EXPECT_TRUE(operations.count(operation)) << operation << " is no operation of " << service;
      operationOf.push_back(service + " " + operation);
      operationCalls.push_back(
          Call(kAuthn + "service.operation", "get",
               R"("service_id":)" + Quoted(service) + R"(,"operation_id":)" + Quoted(operation)));
    }
  }
  if (operationCalls.empty()) return;
  // An operation may narrow its service's schemes, never widen them or give
  // an open service any.
  const auto operationBodies = Rpc(operationCalls);
  for (std::size_t i = 0; i < operationCalls.size(); ++i) {
    const std::string service = operationOf[i].substr(0, operationOf[i].find(' '));
    for (const auto& scheme : schemes(Untagged(operationBodies[i]))) {
      EXPECT_TRUE(kGuarded.count(service) && kSchemes.count(scheme))
          << operationOf[i] << " needs " << scheme;
    }
  }
}

// Every CLI command calls an operation of the API, and its options fill
// parameters of that operation; each guarded service has commands.
TEST_F(MetadataFilesE2e, CliCommandsCallOperationsOfTheApi) {
  const json identities = Output(Rpc({Call(kCli + "command", "list")})[0]);
  ASSERT_TRUE(identities.is_array() && !identities.empty()) << identities.dump();
  std::vector<std::string> calls;
  for (const auto& identity : identities) {
    calls.push_back(Call(kCli + "command", "get", R"("identity":)" + identity.dump()));
  }
  const auto commands = Rpc(calls);
  calls.clear();
  std::vector<json> infos;
  for (const auto& body : commands) {
    infos.push_back(Untagged(body));
    calls.push_back(Call(kIntrospection + "operation", "get",
                         R"("service_id":)" + Quoted(infos.back().value("service_id", "")) +
                             R"(,"operation_id":)" +
                             Quoted(infos.back().value("operation_id", ""))));
  }
  const auto operations = Rpc(calls);
  Names commanded;
  for (std::size_t i = 0; i < infos.size(); ++i) {
    const json& command = infos[i];
    SCOPED_TRACE(command.value("identity", json()).dump());
    const json operation = Untagged(operations[i]);
    if (!operation.is_object()) {
      ADD_FAILURE() << "calls no operation of the API: " << operations[i].dump();
      continue;
    }
    commanded.insert(command.value("service_id", ""));
    Names inputFields;
    for (const auto& entry : operation.at("input_definition").value("fields", json::array())) {
      inputFields.insert(entry.at("key").get<std::string>());
    }
    for (const auto& option : command.value("options", json::array())) {
      EXPECT_TRUE(inputFields.count(option.value("field_name", "")))
          << option.dump() << " fills no parameter";
    }
  }
  // The statistics, stream and export operations have commands.
  for (const auto& service : kGuarded) {
    EXPECT_TRUE(commanded.count(service)) << "no command calls " << service;
  }
}

}  // namespace
