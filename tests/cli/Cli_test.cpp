// pylo-cli without a daemon: the grammar and its usage errors, help from the
// metadata (the generated files, and small broken or hostile ones), values
// turned into the API's tagged form, escaping, and the status when nothing
// answers. The calls themselves are the end-to-end tests' part.

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/Convert.h"
#include "cli/Metadata.h"
#include "cli/detail/Cli.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome Cli(std::vector<std::string> args, const std::string& metadata = PYLO_METADATA_DIR) {
  args.insert(args.begin(), {"--metadata", metadata});
  std::ostringstream out;
  std::ostringstream err;
  const std::atomic<bool> stop{false};
  const int status = PyloCli::Run(args, out, err, stop);
  return {status, out.str(), err.str()};
}

struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "pylo-cli-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(path + "/" + name) << text;
  }
  std::string path;
};

TEST(PyloCli, EscapeLeavesNoControlCharacter) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\u009b2J"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(PyloCli::Escape(in), expected) << in;
}

// The generated metadata: help at every level, and every command known.
TEST(PyloCli, HelpAtEveryLevelFromTheGeneratedMetadata) {
  const Outcome root = Cli({"--help"});
  EXPECT_EQ(root.status, 0) << root.err;
  EXPECT_NE(root.out.find("stats"), std::string::npos) << root.out;
  EXPECT_NE(root.out.find("--socket PATH"), std::string::npos);

  const Outcome ns = Cli({"stats", "queries", "--help"});
  EXPECT_EQ(ns.status, 0);
  EXPECT_NE(ns.out.find("execute"), std::string::npos) << ns.out;

  const PyloCli::Metadata metadata = PyloCli::Metadata::LoadDir(PYLO_METADATA_DIR);
  ASSERT_FALSE(metadata.AllCommands().empty());
  for (const PyloCli::Command& c : metadata.AllCommands()) {
    // The metamodel describes every command's operation.
    EXPECT_TRUE(metadata.Params(c.serviceId, c.operationId)) << c.serviceId << " " << c.operationId;
  }
  const Outcome help = Cli({"stats", "stream", "attach", "--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_NE(help.out.find("com.morvex.stats.provider.stream.attach"), std::string::npos);
  EXPECT_NE(help.out.find("--spec (com.morvex.stats.provider.stream.attach_spec)"),
            std::string::npos)
      << help.out;
  EXPECT_EQ(Cli({"--version"}).out, "pylo-cli 1.0.0\n");
}

TEST(PyloCli, UsageErrorsGiveStatus2AndSayWhy) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"stats", "nosuch"}, "unknown command \"nosuch\" in \"stats\""},
      {{"stats"}, "a command is missing"},
      {{"--bogus"}, "unknown option --bogus"},
      {{"-o", "yaml", "stats", "queries", "list"}, "-o takes table or json"},
      {{"stats", "queries", "get", "--nosuch", "x"}, "has no option --nosuch"},
      {{"stats", "queries", "get"}, "--query is required"},
      {{"stats", "queries", "get", "--query"}, "needs a value"},
      {{"stats", "queries", "create", "--spec", "{not json"}, "not valid JSON"},
      {{"stats", "queries", "create", "--spec", "{\"nosuchfield\":1}"}, "nosuchfield"},
      {{"--port", "70000", "stats", "queries", "list"}, "--port needs a port number"},
  };
  for (const Case& c : cases) {
    const Outcome o = Cli(c.args);
    EXPECT_EQ(o.status, 2) << c.says;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
  }
}

TEST(PyloCli, MissingOrBrokenMetadataIsAUsageErrorNeverACrash) {
  TempDir empty;
  EXPECT_EQ(Cli({"stats", "queries", "list"}, empty.path).status, 2);
  EXPECT_EQ(Cli({"stats"}, empty.path + "/missing").status, 2);

  const std::vector<std::pair<std::string, std::string>> broken = {
      {"{\"cli\": [", "not well-formed JSON"},
      {"[1, 2]", "not a JSON object"},
      {"{\"cli\": {}}", "\"cli\" is not a list"},
      {"{\"cli\": [{\"type\": \"command\", \"path\": \"pylo\", \"name\": 5}]}",
       "\"name\" is not a text"},
      {"{\"cli\": [{\"type\": \"command\", \"path\": \"pylo\", \"name\": \"x\", \"description\": "
       "\"\"}]}",
       "\"node_metadata\" is missing"},
      {"{\"cli\": [{\"type\": \"Namespace\"}]}", "unknown node type"},
      {"{\"cli\": [\"text\"]}", "not an object"},
      {"{\"metamodel\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
       "nested deeper than 128 levels"},
  };
  for (const auto& [text, says] : broken) {
    TempDir dir;
    dir.Write("x_metadata.json", text);
    const Outcome o = Cli({"--help"}, dir.path);
    EXPECT_EQ(o.status, 2) << text;
    EXPECT_NE(o.err.find(says), std::string::npos) << o.err;
  }
}

// Metadata is data: its texts reach the terminal escaped.
TEST(PyloCli, HelpEscapesTheMetadatasTexts) {
  TempDir dir;
  dir.Write("x_metadata.json", R"({"cli": [
    {"type": "namespace", "path": "", "name": "pylo", "description": "root\u001b[2J"},
    {"type": "command", "path": "pylo", "name": "go", "description": "go\u001b]0;title\u0007",
     "node_metadata": {"service_id": "s", "operation_id": "o",
       "options": [{"long_option": "x", "field_name": "x", "description": "an\nx",
                    "type": "string", "generic": ""}]}}]})");
  const Outcome ns = Cli({"--help"}, dir.path);
  EXPECT_EQ(ns.status, 0);
  EXPECT_EQ(ns.out.find('\x1b'), std::string::npos);
  EXPECT_NE(ns.out.find("root\\x1b[2J"), std::string::npos) << ns.out;
  const Outcome command = Cli({"go", "--help"}, dir.path);
  EXPECT_EQ(command.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(command.out.find('\x07'), std::string::npos);
  EXPECT_NE(command.out.find("an\\nx"), std::string::npos) << command.out;
  // No metamodel for the operation: said, not crashed on.
  const Outcome call = Cli({"go", "--x", "1"}, dir.path);
  EXPECT_EQ(call.status, 2);
  EXPECT_NE(call.err.find("does not describe the operation"), std::string::npos);
}

TEST(PyloCli, PlainValuesBecomeTheTaggedForm) {
  PyloCli::Metadata metadata;
  metadata.AddDocument(R"({"metamodel": {"name": "m", "structures": [
    {"name": "demo.spec", "fields": [
      {"name": "name", "type": {"category": "BUILTIN", "primitive_type": "STRING"}},
      {"name": "limit", "type": {"category": "GENERIC", "generic_type": "OPTIONAL",
                                 "element_type": {"category": "BUILTIN", "primitive_type": "LONG"}}},
      {"name": "tags", "type": {"category": "GENERIC", "generic_type": "MAP",
                                "map_key_type": {"category": "BUILTIN", "primitive_type": "STRING"},
                                "map_value_type": {"category": "BUILTIN", "primitive_type": "DOUBLE"}}},
      {"name": "kinds", "type": {"category": "GENERIC", "generic_type": "LIST",
                                 "element_type": {"category": "USER_DEFINED",
                                   "user_defined_type": "Enumeration",
                                   "user_defined_type_name": "demo.kind"}}}]}],
    "enumerations": [{"name": "demo.kind", "values": []}]}})",
                       "demo");
  const json type = {{"category", "USER_DEFINED"},
                     {"user_defined_type", "Structure"},
                     {"user_defined_type_name", "demo.spec"}};
  const json tagged = PyloCli::ToTagged(json::parse(R"({"name":"n","tags":{"a":1},"kinds":["A"]})"),
                                        type, metadata, "--spec");
  EXPECT_EQ(tagged, json::parse(R"({"STRUCTURE":{"demo.spec":{
      "name":"n","limit":{"OPTIONAL":null},
      "tags":[{"STRUCTURE":{"map-entry":{"key":"a","value":1.0}}}],
      "kinds":["A"]}}})"));

  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"limit":1})", "\"name\" (string) is missing"},
      {R"({"name":1})", "--spec.name: a text expected"},
      {R"({"name":"n","limit":"x"})", "--spec.limit: an integer expected"},
      {R"({"name":"n","tags":{},"kinds":"A"})", "a JSON list expected"},
      {R"({"name":"n","tags":{},"kinds":[],"other":1})", "demo.spec has no field \"other\""},
      {R"([1])", "a JSON object (demo.spec) expected"},
  };
  for (const auto& [value, says] : refused) {
    try {
      PyloCli::ToTagged(json::parse(value), type, metadata, "--spec");
      ADD_FAILURE() << value;
    } catch (const PyloCli::ConversionError& e) {
      EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
    }
  }
  // An enumeration's or a string's option text is taken as it is.
  EXPECT_EQ(PyloCli::ParseOptionText("{x", {{"category", "BUILTIN"}, {"primitive_type", "STRING"}},
                                     metadata, "--x"),
            "{x");
}

TEST(PyloCli, NothingListeningGivesStatus3AndSaysWhatWasTried) {
  TempDir dir;
  const std::string socket = dir.path + "/none.sock";
  const Outcome local = Cli({"--socket", socket, "stats", "queries", "list"});
  EXPECT_EQ(local.status, 3);
  EXPECT_NE(local.err.find(socket), std::string::npos) << local.err;
  // A port nobody listens on (the first free one found).
  const Outcome tcp = Cli({"--host", "127.0.0.1", "--port", "1", "stats", "queries", "list"});
  EXPECT_EQ(tcp.status, 3);
  EXPECT_NE(tcp.err.find("127.0.0.1 port 1"), std::string::npos) << tcp.err;
}

}  // namespace
