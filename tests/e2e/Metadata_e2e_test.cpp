// The fifteen metadata services of the real service over JSON-RPC, without a
// token, over small metadata files put in the package's metadata folder: one
// call per operation, each body read by Python's json first (tests/sorn/http/
// HttpResponses.py) and compared with the fixture; the start-up warnings of
// files that fail to load; and the input checks of the bindings.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

// Each prefix ends with a dot, so it takes the name of a service or of a structure: kA +
// "component" is called as a service, kA + "component_data" is looked up as a structure in the
// answer.
const std::string kA = "com.morvex.sorn.metadata.authentication.";
const std::string kC = "com.morvex.sorn.metadata.cli.";
const std::string kM = "com.morvex.sorn.metadata.metamodel.";
const std::string kErrors = "com.morvex.sorn.std.errors.";
// The two paths are the ones the service prints in its warnings. The tests themselves write the
// files through MetadataDir().
const std::string kApiFile = "/usr/lib/morvex-pylo/metadata/pylo_api_metadata.json";
const std::string kStatsFile = "/usr/lib/morvex-pylo/metadata/pylo_stats_api_metadata.json";

// The error of an answer: its name and its fields.
std::pair<std::string, json> Error(const json& body) {
  // A body without an error fails the test here but does not end it. The caller then gets an empty
  // name and a null json.
  if (!body.contains("result") || !body["result"].contains("error")) {
    ADD_FAILURE() << "no error: " << body.dump();
    return {};
  }
  // The object under "ERROR" is keyed by the error's name, so its first key is the name and the
  // value under it holds the fields. Both are copied into the pair, and the result does not depend
  // on the body staying alive.
  const json& tagged = body["result"]["error"].at("ERROR");
  return {tagged.begin().key(), tagged.begin().value()};
}

// The texts of an error's messages, in order.
std::vector<std::string> Texts(const json& error) {
  std::vector<std::string> out;
  // An error without "messages" gives an empty list, while a message of another shape makes at()
  // throw and so fails the test.
  for (const auto& m : error.value("messages", json::array())) {
    out.push_back(
        m.at("STRUCTURE").at("com.morvex.sorn.std.localizable_message").at("default_message"));
  }
  return out;
}

std::string Fixture() {
  // The stream iterators take the file's characters as they are, white space included, so the copy
  // put in the metadata folder has the same content as the fixture.
  std::ifstream in(std::string(PYLO_SOURCE_DIR) + "/tests/sorn/metadata/store/fixtures/pylo.json");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// GoogleTest builds a new fixture object for each test, so each test has its own Harness and its
// own start of the service.
class MetadataE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // "pylo" loads; "pylo_stats" is not JSON: each container goes on with
    // the one source.
    std::ofstream(pylo_.MetadataDir() / "pylo_api_metadata.json") << Fixture();
    // An object that is opened and not closed, so parsing fails. The unnamed stream is destroyed
    // at the end of the statement, which flushes and closes the file before the service starts and
    // reads it.
    std::ofstream(pylo_.MetadataDir() / "pylo_stats_api_metadata.json") << "{";
    StartPylo(pylo_);
  }
  void TearDown() override { StopPylo(pylo_); }
  Harness pylo_;
};

// One call per operation of the fifteen services, each answer compared with
// the fixture (the large records by their distinctive members).
TEST_F(MetadataE2e, EveryOperationAnswersFromTheLoadedFile) {
  // A literal, not worked out from Fixture(): a change of the fixture that alters the fingerprint
  // has to be made here too.
  const std::string fingerprint = "6bb412ad";  // CRC-32 of the fixture
  // An identity is a name plus the dotted path of its parent. Both identities serve twice, as the
  // input of a "get" and as part of the expected answers.
  const json tools = {
      {"STRUCTURE", {{kC + "namespace.identity", {{"name", "tools"}, {"path", "com.example"}}}}}};
  const json list = {
      {"STRUCTURE",
       {{kC + "command.identity", {{"name", "list"}, {"path", "com.example.tools"}}}}}};
  // A piece of JSON without the outer braces, so that a second parameter can be appended to it
  // with a leading comma.
  const std::string counters = R"("service_id":"com.morvex.stats.provider.counters")";
  // The answers are read by position, so a call added or moved here shifts the indexes below: 0 to
  // 8 are authentication, 9 to 15 CLI, 16 to 31 metamodel.
  const std::vector<std::string> calls = {
      Call(kA + "component", "list"),
      Call(kA + "component", "get", R"("component_id":"pylo")"),
      Call(kA + "component", "fingerprint", R"("component_id":"pylo")"),
      Call(kA + "package", "list"),
      Call(kA + "package", "get", R"("package_id":"com.morvex.stats.provider")"),
      Call(kA + "service", "list"),
      Call(kA + "service", "get", R"("service_id":"com.morvex.stats.provider.queries")"),
      Call(kA + "service.operation", "list", counters),
      Call(kA + "service.operation", "get", counters + R"(,"operation_id":"list")"),
      Call(kC + "namespace", "list"),
      Call(kC + "namespace", "get", R"("identity":)" + tools.dump()),
      Call(kC + "namespace", "fingerprint"),
      Call(kC + "command", "list"),
      Call(kC + "command", "list", R"("path":{"OPTIONAL":"com.example.tools"})"),
      Call(kC + "command", "get", R"("identity":)" + list.dump()),
      Call(kC + "command", "fingerprint"),
      Call(kM + "component", "list"),
      Call(kM + "component", "get", R"("component_id":"pylo")"),
      Call(kM + "component", "fingerprint", R"("component_id":"pylo")"),
      Call(kM + "enumeration", "list"),
      Call(kM + "enumeration", "get", R"("enumeration_id":"com.morvex.stats.provider.unit")"),
      Call(kM + "package", "list"),
      Call(kM + "package", "get", R"("package_id":"com.morvex.stats.provider")"),
      Call(kM + "resource.model", "list", R"("resource_id":"com.morvex.stats.counter")"),
      Call(kM + "resource", "list"),
      Call(kM + "service.hidden", "list"),
      Call(kM + "service.operation", "list", counters),
      Call(kM + "service.operation", "get", counters + R"(,"operation_id":"list")"),
      Call(kM + "service", "list"),
      Call(kM + "service", "get", counters),
      Call(kM + "structure", "list"),
      Call(kM + "structure", "get", R"("structure_id":"com.morvex.stats.provider.counter")"),
  };
  const auto b = Rpc(calls);
  // This has to stop the test, since the lines below index b up to 31 without another check.
  ASSERT_EQ(b.size(), 32u);
  // Takes the fields of the named structure out of answer i. An answer that is no structure, or
  // one of another name, gives a null json.
  auto record = [&](std::size_t i, const std::string& name) {
    const json out = Output(b[i]);
    return out.is_object() && out.contains("STRUCTURE") ? out["STRUCTURE"].value(name, json())
                                                        : json();
  };
  // Authentication.
  EXPECT_EQ(Output(b[0]), (json{"pylo"}));
  EXPECT_EQ(record(1, kA + "component_data").value("fingerprint", ""), fingerprint);
  EXPECT_EQ(Output(b[2]), fingerprint);
  EXPECT_EQ(Output(b[3]), (json{"com.morvex.stats.provider"}));
  EXPECT_EQ(
      record(4, kA + "package_info")["schemes"][0]["STRUCTURE"][kA + "authentication_info"].value(
          "scheme", ""),
      "com.morvex.session");
  // A json braced around plain strings is an array, here of two in the order expected. The outer
  // parentheses keep the macro from splitting its arguments at the comma.
  EXPECT_EQ(Output(b[5]),
            (json{"com.morvex.stats.provider.counters", "com.morvex.stats.provider.queries"}));
  const json queries = record(6, kA + "service_info");
  // The default is null, not an empty array, so a record that lacks "operations" does not pass for
  // one with no operations.
  EXPECT_EQ(queries.value("operations", json()), json::array());
  // The whole record is compared, so the unset session manager must be present as an OPTIONAL
  // holding null; leaving the member out would not match.
  EXPECT_EQ(queries["schemes"][0]["STRUCTURE"][kA + "authentication_info"],
            (json{{"scheme", "com.morvex.saml"},
                  {"scheme_type", "SESSIONLESS"},
                  {"session_manager", {{"OPTIONAL", nullptr}}}}));
  EXPECT_EQ(Output(b[7]), (json{"list"}));
  EXPECT_EQ(record(8, kA + "operation_info").value("schemes", json()).size(), 2u);
  // CLI: the namespaces on the way to "tools" are made by the container.
  json namespaces = json::array();
  // Parents come before children, starting with the root, whose name and path are both empty. Each
  // path joins the names above it: "tools" under "com" and "example" has the path "com.example".
  for (const auto& [path, name] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"", "com"}, {"com", "example"}, {"com.example", "tools"}}) {
    namespaces.push_back(
        {{"STRUCTURE", {{kC + "namespace.identity", {{"name", name}, {"path", path}}}}}});
  }
  EXPECT_EQ(Output(b[9]), namespaces);
  EXPECT_EQ(record(10, kC + "namespace.info"),
            (json{{"children", json::array()}, {"description", "Tools"}, {"identity", tools}}));
  // No literal here: the value must have eight characters, and the command service must later
  // return the same one.
  const json cliFingerprint = Output(b[11]);
  EXPECT_EQ(cliFingerprint.get<std::string>().size(), 8u);
  EXPECT_EQ(Output(b[12]), json::array({list}));
  // Filtering by the path gives the same list as no filter, because the only command listed lies
  // in that namespace.
  EXPECT_EQ(Output(b[13]), json::array({list}));
  const json command = record(14, kC + "command.info");
  EXPECT_EQ(command.value("description", ""), "Lists");
  EXPECT_EQ(command.value("formatter", json()), (json{{"OPTIONAL", "JSON"}}));
  EXPECT_EQ(command.value("operation_id", ""), "list");
  EXPECT_EQ(Output(b[15]), cliFingerprint);
  // Metamodel.
  EXPECT_EQ(Output(b[16]), (json{"pylo"}));
  EXPECT_EQ(record(17, kM + "component_data").value("fingerprint", ""), fingerprint);
  EXPECT_EQ(Output(b[18]), fingerprint);
  EXPECT_EQ(Output(b[19]), (json{"com.morvex.stats.provider.unit"}));
  EXPECT_EQ(record(20, kM + "enumeration_info").value("documentation", ""), "Units.");
  EXPECT_EQ(Output(b[21]), (json{"com.morvex.stats.provider"}));
  EXPECT_EQ(record(22, kM + "package_info").value("documentation", ""), "Statistics.");
  EXPECT_EQ(Output(b[23]), (json{"com.morvex.stats.provider.counter"}));
  EXPECT_EQ(Output(b[24]), (json{"com.morvex.stats.counter"}));
  EXPECT_EQ(Output(b[25]), json::array());
  EXPECT_EQ(Output(b[26]), (json{"list"}));
  EXPECT_EQ(record(27, kM + "operation_info").value("documentation", ""), "Lists.");
  EXPECT_EQ(Output(b[28]), (json{"com.morvex.stats.provider.counters"}));
  EXPECT_EQ(record(29, kM + "service_info").value("documentation", ""), "Counters.");
  EXPECT_EQ(Output(b[30]), (json{"com.morvex.stats.provider.counter"}));
  EXPECT_EQ(record(31, kM + "structure_info").value("documentation", ""), "A counter.");

  // The file that is not JSON: one warning per container, nothing else lost.
  for (const char* kind : {"CLI", "Model", "Authn"}) {
    // The text stops after the path and colon, which leaves the reason that follows open.
    // CountLines must find exactly one such line for each kind.
    EXPECT_EQ(pylo_.CountLines(std::string("Error loading ") + kind + " pylo_stats from " +
                               kStatsFile + ": "),
              1u)
        << kind;
    // The space after "pylo" keeps this from matching the "pylo_stats" warnings counted above.
    EXPECT_EQ(pylo_.CountLines(std::string("Error loading ") + kind + " pylo from "), 0u) << kind;
  }
}

// Misses answer not_found with their catalog text; a service without "get"
// answers operation_not_found.
TEST_F(MetadataE2e, MissesAnswerNotFound) {
  const auto b = Rpc({
      Call(kM + "service.operation", "get", R"("service_id":"a.b","operation_id":"get")"),
      Call(kC + "command", "list", R"("path":{"OPTIONAL":"p"})"),
      Call(kA + "service.operation", "get", R"("service_id":"s","operation_id":"o")"),
      Call(kM + "resource", "get"),
  });
  // In the order of the first three calls. An operation is shown as its service id with the
  // operation in brackets, as in s[o].
  const std::vector<std::string> texts = {"Metamodel operation not found: a.b[get]",
                                          "Cli namespace not found: p",
                                          "Authentication operation not found: s[o]"};
  // Runs over the texts, not the answers, so the fourth answer, which has a different error, is
  // left to the check after the loop.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto [name, error] = Error(b[i]);
    EXPECT_EQ(name, kErrors + "not_found");
    EXPECT_EQ(Texts(error), (std::vector<std::string>{texts[i]}));
  }
  EXPECT_EQ(Error(b[3]).first, kErrors + "operation_not_found");
}

// The input checks: strict validation refuses a set extra field; an unset
// one passes it and is refused by the binding's own check, with its reasons
// (none for an operation without parameters).
TEST_F(MetadataE2e, InputsWithUndeclaredFieldsAreRefused) {
  const auto b = Rpc({
      Call(kM + "component", "get", R"("component_id":"pylo","extra":"y")"),
      Call(kC + "command", "list", R"("path":{"OPTIONAL":"p"},"zz":{"OPTIONAL":null})"),
      Call(kC + "command", "fingerprint", R"("zz":{"OPTIONAL":null})"),
  });
  EXPECT_EQ(Error(b[0]).first, kErrors + "unexpected_input");
  // The path "p" names no namespace and would answer not_found by itself, so invalid_argument also
  // shows that the input check comes before the lookup.
  const auto [listName, listError] = Error(b[1]);
  EXPECT_EQ(listName, kErrors + "invalid_argument");
  std::vector<std::string> ids;
  for (const auto& m : listError.value("messages", json::array())) {
    ids.push_back(m.at("STRUCTURE").at("com.morvex.sorn.std.localizable_message").at("id"));
  }
  // The general message comes first and the reason second; the comparison covers order and number.
  EXPECT_EQ(ids, (std::vector<std::string>{"sorn.invoke.invalid.input",
                                           "sorn.data.compound.field.extra"}))
      << listError.dump();
  const auto [printName, printError] = Error(b[2]);
  EXPECT_EQ(printName, kErrors + "invalid_argument");
  EXPECT_EQ(printError.value("messages", json::array()), json::array()) << printError.dump();
}

// Both metadata files missing: the six warnings in order, and every interface
// is registered and answers all the same.
TEST(MetadataMissingE2e, BothFilesMissingWarnSixTimesAndTheApiServes) {
  // No file is written before the start, which is why this test does not use the MetadataE2e
  // fixture.
  Harness pylo;
  StartPylo(pylo);
  std::vector<std::string> expected;
  // Warnings are grouped by container, then by file: CLI pylo, CLI pylo_stats, Model pylo and so
  // on, six in all.
  for (const char* kind : {"CLI", "Model", "Authn"}) {
    for (const auto& [id, path] : std::vector<std::pair<std::string, std::string>>{
             {"pylo", kApiFile}, {"pylo_stats", kStatsFile}}) {
      expected.push_back(std::string("Error loading ") + kind + " " + id + " from " + path + ": ");
    }
  }
  // Collects the expected texts in the order the log has them and ignores other lines, so a
  // missing, repeated or misplaced warning makes the lists differ.
  std::vector<std::string> got;
  for (const auto& line : pylo.Lines()) {
    for (const auto& e : expected) {
      if (line.find(e) != std::string::npos) got.push_back(e);
    }
  }
  EXPECT_EQ(got, expected);
  const auto b = Rpc({Call("com.morvex.sorn.std.introspection.service", "list"),
                      Call(kM + "component", "list"), Call(kC + "namespace", "fingerprint"),
                      Call(kA + "component", "get", R"("component_id":"x")")});
  // The number is larger than the fifteen metadata interfaces, so it also changes when some other
  // interface is added or dropped.
  EXPECT_EQ(Output(b[0]).size(), 22u) << b[0].dump();
  EXPECT_EQ(Output(b[1]), json::array());
  // With nothing loaded the fingerprint is still a string of eight digits, not an error.
  EXPECT_EQ(Output(b[2]), "00000000");
  EXPECT_EQ(Texts(Error(b[3]).second),
            (std::vector<std::string>{"Authentication component not found: x"}));
  // A plain TEST has no TearDown, so the service is stopped here. A failed EXPECT above does not
  // leave the function, and this line is still reached.
  StopPylo(pylo);
}

}  // namespace
