/*
 * Checks how command line metadata is read from the "cli" array of a JSON document and how a
 * container answers queries over several loaded sources. The reader fills a SourceData with maps
 * of commands and namespaces keyed by path and name, adding parent namespaces the file does not
 * spell out. The container tests write small files, load them under ids with AddFileSource and
 * look at how overlapping entries are merged or chosen. Messages and fingerprints are compared
 * literally, so they depend on exact wording and on the bytes of pylo.json.
 */
#include <gtest/gtest.h>

#include "sorn/metadata/store/CliContainer.h"
#include "tests/sorn/metadata/store/TestFiles.h"

// Named: a target's sources are compiled together (unity build), and this
// file's helpers keep their own names.
namespace CliCases {
namespace {

namespace Cli = Sorn::Provider::Metadata::Cli;
namespace Types = Com::Morvex::Sorn::Metadata::Cli;
using MetadataTest::Describe;
using MetadataTest::Short;
using Strings = std::vector<std::string>;

// Result of one read. The data is set even when ok is false, so its maps mean something to a test
// only after ok has been checked.
struct Read {
  bool ok = false;
  Strings messages;
  std::shared_ptr<Cli::SourceData> data;
};

// The reader writes into a SourceData made by the caller, here with a blank spec, since no file or
// source type is involved. A failed parse is passed on as it is, for the reader to report.
Read ReadText(const std::string& text) {
  Sorn::Provider::Metadata::JsonDocument document;
  document.Parse(text.data(), text.size());
  Read read;
  read.data = std::make_shared<Cli::SourceData>(std::make_shared<Cli::CreateSpec>());
  Sorn::BaseMessageList messages;
  read.ok = Cli::ReadMetadataDocument(document, *read.data, messages);
  read.messages = Short(messages);
  return read;
}

// Wraps the given JSON as the node_metadata of one command "p", "c". An empty string leaves the
// member out altogether, which is how the missing field is tested; "[]" keeps it with the wrong
// kind.
std::string Command(const std::string& metadata) {
  return R"({"cli": [{"type": "command", "path": "p", "name": "c", "description": "d")" +
         (metadata.empty() ? "" : R"(, "node_metadata": )" + metadata) + "}]}";
}

const std::string kInvalid = "sorn.metadata.json.invalid.field";
const std::string kMissing = "sorn.metadata.json.missing.field";

TEST(CliReaderTest, FaultsAndTheirMessages) {
  // Left open after "generic": so that the case can supply the value and close the brackets: 1}]}
  // ends the option, the options array and the metadata object.
  const std::string option =
      R"({"long_option": "l", "field_name": "f", "description": "d", "type": "t", "generic": )";
  // Absent members give missing.field and members of the wrong kind give invalid.field. A root
  // that is no object, such as the bare string "cli", counts as invalid, not as missing. Node
  // types are matched exactly, so "Namespace" with a capital is refused. In the first text the
  // closing brace at offset 9 stands where an array element belongs, hence {3,9}.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"cli": [})", "sorn.metadata.cli.parse.error{3,9}"},
      {R"({"authentication": {}})", kMissing + "{cli}"},
      {R"({"cli": {}})", kInvalid + "{cli}"},
      {R"("cli")", kInvalid + "{cli}"},
      {R"({"cli": [5]})", kInvalid + "{cli}"},
      {R"({"cli": [{"type": "Namespace", "path": "", "name": "n", "description": ""}]})",
       "sorn.metadata.json.invalid.node.type{type}"},
      {R"({"cli": [{"type": "namespace", "path": 1, "name": "n", "description": ""}]})",
       kInvalid + "{path}"},
      {Command(""), kMissing + "{node_metadata}"},
      {Command("[]"), kInvalid + "{node_metadata}"},
      {Command(R"({"service_id": "s"})"), kMissing + "{operation_id}"},
      {Command(R"({"service_id": "s", "operation_id": "o", "formatter": 1})"),
       kInvalid + "{formatter}"},
      {Command(R"({"service_id": "s", "operation_id": "o", "options": {}})"),
       kInvalid + "{options}"},
      {Command(R"({"service_id": "s", "operation_id": "o", "options": [1]})"),
       kInvalid + "{options_entry}"},
      {Command(R"({"service_id": "s", "operation_id": "o", "options": [)" + option + "1}]}"),
       kInvalid + "{generic}"},
      {Command(R"({"service_id": "s", "operation_id": "o", "output_field_list": [1]})"),
       kInvalid + "{output_field_list}"},
      {Command(R"({"service_id": "s", "operation_id": "o", "output_field_list": )"
               R"([{"structure_id": "x", "output_fields": [{"field_name": "f"}]}]})"),
       kMissing + "{display_name}"},
  };
  for (const auto& [text, last] : cases) {
    const Read read = ReadText(text);
    EXPECT_FALSE(read.ok) << text;
    // Must stop the test, since back() on an empty vector is undefined.
    ASSERT_FALSE(read.messages.empty()) << text;
    EXPECT_EQ(read.messages.back(), last) << text;
  }
}

// Covers the values that are translated on the way in: an empty generic becomes NONE,
// "list_optional" becomes LIST_OPTIONAL, and formatter names are accepted in lower case. Options
// keep the order of the file, which the front, next and back checks rely on.
TEST(CliReaderTest, CommandDetails) {
  const Read read = ReadText(Command(
      R"({"service_id": "s", "operation_id": "o", "formatter": "yaml", "options": [)"
      R"({"long_option": "a", "field_name": "f", "description": "d", "type": "t", "generic": ""},)"
      R"({"long_option": "b", "short_option": "B", "field_name": "f", "description": "d", "type": "t", "generic": "list_optional"},)"
      R"({"long_option": "c", "field_name": "f", "description": "d", "type": "t", "generic": "many"}]})"));
  ASSERT_TRUE(read.ok) << ::testing::PrintToString(read.messages);
  const auto& command = read.data->commands.at({"p", "c"});
  EXPECT_EQ(command->service_id, "s");
  ASSERT_TRUE(command->formatter);
  EXPECT_EQ(Sorn::Binding::EnumText(*command->formatter), "YAML");
  ASSERT_EQ(command->options.size(), 3u);
  EXPECT_EQ(Sorn::Binding::EnumText(command->options.front()->generic), "NONE");
  // An absent short_option stays unset and is no fault, unlike an absent display_name.
  EXPECT_FALSE(command->options.front()->short_option);
  EXPECT_EQ(command->options.front()->long_option, "a");
  EXPECT_EQ(Sorn::Binding::EnumText((*std::next(command->options.begin()))->generic),
            "LIST_OPTIONAL");
  EXPECT_EQ(Sorn::Binding::EnumText(command->options.back()->generic), "MANY");
  EXPECT_TRUE(command->output_field_list.empty());
  // json in any case is JSON.
  const Read json =
      ReadText(Command(R"({"service_id": "s", "operation_id": "o", "formatter": "json"})"));
  ASSERT_TRUE(json.ok);
  EXPECT_EQ(json.data->commands.at({"p", "c"})->formatter->code,
            Types::CommandSvc::InfoEnumerations::FormatterType::JSON);
}

// Gives the children as path/name in stored order. A child of the root has an empty path and so
// starts with the slash, as "/com".
std::vector<std::string> Children(const Cli::NamespaceInfo& info) {
  std::vector<std::string> out;
  for (const auto& child : info.children) out.push_back(child->path + "/" + child->name);
  return out;
}

// The file goes from the deepest namespace to the top, so each parent is made before its own entry
// is read. "com.example" with "tools" calls for "example" under "com", then "com", then the root:
// with "tools" itself that is four, and the later entries must update them without adding new
// ones.
TEST(CliReaderTest, NamespacesMakeTheirParents) {
  const Read read = ReadText(
      R"({"cli": [{"type": "namespace", "path": "com.example", "name": "tools", "description": "Tools"},)"
      R"({"type": "namespace", "path": "com", "name": "example", "description": "Short"},)"
      R"({"type": "namespace", "path": "", "name": "com", "description": "The com namespace tree"}]})");
  ASSERT_TRUE(read.ok);
  const auto& namespaces = read.data->namespaces;
  ASSERT_EQ(namespaces.size(), 4u);
  EXPECT_EQ(namespaces.at({"", ""})->description, "Root namespace");
  EXPECT_EQ(Children(*namespaces.at({"", ""})), Strings{"/com"});
  // Shorter than the made description: kept; as long or longer: taken.
  EXPECT_EQ(namespaces.at({"com", "example"})->description, "example namespace");
  // The text has 22 characters against 13 for "com namespace", so it replaces the made one;
  // "Short" has 5 against the 17 of "example namespace" and does not.
  EXPECT_EQ(namespaces.at({"", "com"})->description, "The com namespace tree");
  EXPECT_EQ(Children(*namespaces.at({"com", "example"})), Strings{"com.example/tools"});
  // Listed once, although the child was first made as a parent and then declared by its own entry.
  EXPECT_EQ(Children(*namespaces.at({"", "com"})), Strings{"com/example"});
}

class CliContainerTest : public ::testing::Test {
 protected:
  std::string File(const std::string& name, const std::string& cli) {
    return dir_.Write(name, R"({"cli": )" + cli + "}");
  }
  // Builds the key for GetNamespace. The path is the dotted parent and the name is the last part,
  // so "n" at the top has an empty path.
  static std::shared_ptr<const Cli::NamespaceIdentity> Namespace(const std::string& path,
                                                                 const std::string& name) {
    auto identity = std::make_shared<Cli::NamespaceIdentity>();
    identity->path = path;
    identity->name = name;
    return identity;
  }
  static std::shared_ptr<const Cli::CommandIdentity> CommandId(const std::string& path,
                                                               const std::string& name) {
    auto identity = std::make_shared<Cli::CommandIdentity>();
    identity->path = path;
    identity->name = name;
    return identity;
  }

  MetadataTest::TempDir dir_;
  Cli::JsonMetadataContainer container_;
};

// Both files declare namespace "n" and command "c" with different texts, and each adds a child of
// its own. "b" is loaded first, so that answers from "a" show the order of ids and not of loading.
TEST_F(CliContainerTest, QueriesAcrossSources) {
  // Ends inside the description string, as the command text below ends inside service_id; each
  // file finishes both with its own letter to mark where an answer came from.
  const std::string ns = R"({"type": "namespace", "path": "", "name": "n", "description": ")";
  const std::string command =
      R"({"type": "command", "path": "n", "name": "c", "description": "", "node_metadata": {"service_id": ")";
  ASSERT_EQ(
      Cli::AddFileSource(
          "b",
          File(
              "b.json",
              "[" + ns + R"(From b"},)" + command +
                  R"(b", "operation_id": "o"}}, {"type": "namespace", "path": "n", "name": "y", "description": ""}])"),
          container_),
      nullptr);
  ASSERT_EQ(
      Cli::AddFileSource(
          "a",
          File(
              "a.json",
              "[" + ns + R"(From a"},)" + command +
                  R"(a", "operation_id": "o"}}, {"type": "namespace", "path": "n", "name": "x", "description": ""}])"),
          container_),
      nullptr);
  std::vector<std::string> names;
  for (const auto& identity : container_.ListNamespaces()) {
    names.push_back(identity->path + "/" + identity->name);
  }
  // Namespaces are merged across sources: the root and "n" appear once although both files have
  // them, and the children come out sorted.
  EXPECT_EQ(names, (Strings{"/", "/n", "n/x", "n/y"}));
  const auto n = container_.GetNamespace(Namespace("", "n"));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->description, "From a");
  // The description is taken from one source, but the children are gathered from both.
  EXPECT_EQ(Children(*n), (Strings{"n/x", "n/y"}));
  EXPECT_FALSE(container_.GetNamespace(Namespace("", "z")));

  // Commands are not merged: the same path and name in two sources is listed twice, while
  // GetCommand below settles on the one from "a".
  EXPECT_EQ(container_.ListCommands(std::nullopt).size(), 2u);
  EXPECT_EQ(container_.ListCommands(std::string("n")).size(), 2u);
  EXPECT_TRUE(container_.ListCommands(std::string("nothing")).empty());
  const auto c = container_.GetCommand(CommandId("n", "c"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->service_id, "a");
  EXPECT_FALSE(container_.GetCommand(CommandId("n", "d")));
}

TEST_F(CliContainerTest, FingerprintsAndFailedLoads) {
  // Nothing loaded means a CRC-32 over no bytes, which is zero.
  EXPECT_EQ(container_.CommandFingerprint(), "00000000");
  EXPECT_EQ(container_.NamespaceFingerprint(), "00000000");
  // A file without "cli" does not load here.
  EXPECT_EQ(Describe(Cli::AddFileSource("x", dir_.Write("x.json", R"({"authentication": {}})"),
                                        container_)),
            (Strings{"com.morvex.sorn.std.errors.invalid_argument",
                     "sorn.metadata.json.missing.field{cli}|Json parse missing field: cli"}));
  const std::string path = dir_.Write("pylo.json", MetadataTest::Fixture("pylo.json"));
  // The failed load above must have left nothing behind, or the fingerprints that follow would
  // cover more than this one source.
  ASSERT_EQ(Cli::AddFileSource("pylo", path, container_), nullptr);
  // zlib.crc32(b"6bb412ad").
  EXPECT_EQ(container_.CommandFingerprint(), "727539d5");
  EXPECT_EQ(container_.NamespaceFingerprint(), "727539d5");
  EXPECT_EQ(container_.Fingerprint(std::nullopt), "727539d5");
  EXPECT_EQ(Describe(Cli::AddFileSource("pylo", path, container_)),
            (Strings{"com.morvex.sorn.std.errors.already_exists",
                     "sorn.metada.cli.source.exists{pylo}|Cli source already exists: pylo"}));
  // Neither the file without "cli" nor the second attempt with the same id has changed the list.
  EXPECT_EQ(container_.List(), std::list<std::string>{"pylo"});
}

}  // namespace

}  // namespace CliCases
