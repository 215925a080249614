// Metadata files made to hurt: each fails to load with a message, nothing
// of it is stored, and the container goes on loading good files.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sorn/metadata/store/AuthenticationContainer.h"
#include "sorn/metadata/store/CliContainer.h"
#include "sorn/metadata/store/MetamodelContainer.h"
#include "tests/sorn/metadata/store/TestFiles.h"

namespace {

namespace Metadata = Sorn::Provider::Metadata;
using MetadataTest::Describe;
using Strings = std::vector<std::string>;

// Feeds the same file to three containers, each of which reads its own top-level member. A hostile
// file is tried first, then the containers must prove empty and able to load a good one.
class HostileFileTest : public ::testing::Test {
 protected:
  // Loads `path` into each container and gives the three errors.
  std::vector<Strings> LoadAll(const std::string& path) {
    // The order is fixed, as tests index the result: 0 is authentication, 1 is cli, 2 is
    // metamodel. A null error becomes an empty list.
    return {Describe(Metadata::Authentication::AddFileSource("x", path, authentication_)),
            Describe(Metadata::Cli::AddFileSource("x", path, cli_)),
            Describe(Metadata::Metamodel::AddFileSource("x", path, metamodel_))};
  }

  // Call it last in a test: it first requires empty containers and then leaves the good file
  // stored under "x", the id LoadAll uses.
  void ExpectStillUsable() {
    EXPECT_TRUE(authentication_.List().empty());
    EXPECT_TRUE(cli_.List().empty());
    EXPECT_TRUE(metamodel_.List().empty());
    const std::string good = dir_.Write("good.json", MetadataTest::Fixture("pylo.json"));
    // The streamed error[0] is evaluated only when the check fails, that is when the list is not
    // empty.
    for (const auto& error : LoadAll(good)) EXPECT_TRUE(error.empty()) << error[0];
    EXPECT_EQ(metamodel_.ListComponents(), std::list<std::string>{"pylo"});
    EXPECT_EQ(cli_.ListCommands(std::nullopt).size(), 1u);
    EXPECT_TRUE(authentication_.GetComponent("pylo"));
  }

  MetadataTest::TempDir dir_;
  Metadata::Authentication::JsonMetadataContainer authentication_;
  Metadata::Cli::JsonMetadataContainer cli_;
  Metadata::Metamodel::JsonMetadataContainer metamodel_;
};

// The outer object is level 1 and the first bracket, at offset 14, is level 2. The 128th bracket
// opens level 129 at offset 14 + 127 = 141. All three containers give this error although the
// nesting sits under "metamodel", so the check covers the whole text and not just a container's
// own block.
TEST_F(HostileFileTest, DeepNestingIsRefusedBeforeReading) {
  const std::size_t depth = 200000;
  const std::string path = dir_.Write(
      "deep.json", R"({"metamodel": )" + std::string(depth, '[') + std::string(depth, ']') + "}");
  const Strings expected{"com.morvex.sorn.std.errors.invalid_argument",
                         "sorn.metadata.json.too.deep{128,141}|Json nesting deeper than 128 "
                         "levels at 141"};
  for (const auto& error : LoadAll(path)) EXPECT_EQ(error, expected);
  // Exactly at the bound is still read (and refused for its content).
  const std::string bounded = dir_.Write(
      "bounded.json", R"({"cli": )" + std::string(127, '[') + std::string(127, ']') + "}");
  EXPECT_EQ(LoadAll(bounded)[1].back(),
            "sorn.metadata.json.invalid.field{cli}|Json parse invalid field: cli");
  ExpectStillUsable();
}

// A document that is already parsed has not passed the check on the file's text, so the type
// reader must keep its own bound. Having no offset, it names the member where it stopped.
TEST_F(HostileFileTest, DeepTypesOfAParsedDocumentAreBounded) {
  std::string type = R"({"category": "BUILTIN", "primitive_type": "STRING"})";
  // Wraps from the inside out; 300 levels are well past the bound of 128.
  for (int i = 0; i < 300; ++i) {
    type = R"({"category": "GENERIC", "generic_type": "LIST", "element_type": )" + type + "}";
  }
  const std::string text =
      R"({"metamodel": {"component": {"name": "c", "documentation": "", "metadata": {}, "packages": [)"
      R"({"name": "p", "documentation": "", "metadata": {}, "enumerations": [], "services": [], "structures": [)"
      R"({"name": "s", "type": "STRUCTURE", "documentation": "", "metadata": {}, "enumerations": [], "constants": [],)"
      R"( "fields": [{"name": "f", "documentation": "", "metadata": {}, "type": )" +
      type + "}]}]}]}}}";
  Metadata::JsonDocument document;
  // Iterative parsing keeps RapidJSON from recursing once per level while this input is prepared.
  document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  ASSERT_FALSE(document.HasParseError());
  auto spec = std::make_shared<Metadata::Metamodel::CreateSpec>();
  spec->type = Metadata::Metamodel::Types::SourceSvc::SourceType(
      Metadata::Metamodel::Types::SourceSvc::SourceType::FILE);
  EXPECT_EQ(Describe(metamodel_.CreateFromDocument("d", {&document, "0"}, spec)),
            (Strings{"com.morvex.sorn.std.errors.invalid_argument",
                     "sorn.metadata.json.too.deep{128,element_type}|Json nesting deeper than 128 "
                     "levels at element_type"}));
  ExpectStillUsable();
}

TEST_F(HostileFileTest, HugeStringsAndWrongKindsEverywhere) {
  // 10485760 characters. Three copies make about 31 million bytes, still below the file limit of
  // 67108864, so the refusals come from the wrong kinds and not from the size.
  const std::string huge(10u << 20, 'x');
  const std::string path =
      dir_.Write("huge.json", R"({"authentication": {"product": {"name": ")" + huge +
                                  R"(", "schemes": 1}},)"
                                  R"( "cli": [{"type": "namespace", "path": ")" +
                                  huge +
                                  R"(", "name": 1}],)"
                                  R"( "metamodel": {"component": {"name": ")" +
                                  huge + R"(", "documentation": []}}})");
  const auto errors = LoadAll(path);
  // Both component blocks are read: the absent "component" is listed after.
  EXPECT_EQ(errors[0].end()[-2],
            "sorn.metadata.json.invalid.field{schemes}|Json parse invalid field: schemes");
  EXPECT_EQ(errors[1].back(),
            "sorn.metadata.json.invalid.field{name}|Json parse invalid field: name");
  EXPECT_EQ(
      errors[2].back(),
      "sorn.metadata.json.invalid.field{documentation}|Json parse invalid field: documentation");
  // A null member counts as present with the wrong kind, so it is reported as invalid and not as
  // missing.
  const std::string kinds =
      dir_.Write("kinds.json", R"({"authentication": null, "cli": "x", "metamodel": 1.5})");
  const auto wrong = LoadAll(kinds);
  EXPECT_EQ(
      wrong[0].back(),
      "sorn.metadata.json.invalid.field{authentication}|Json parse invalid field: authentication");
  EXPECT_EQ(wrong[1].back(), "sorn.metadata.json.invalid.field{cli}|Json parse invalid field: cli");
  EXPECT_EQ(wrong[2].back(),
            "sorn.metadata.json.invalid.field{metamodel}|Json parse invalid field: metamodel");
  ExpectStillUsable();
}

TEST_F(HostileFileTest, OversizedFilesAndFifosAreNotRead) {
  const std::string big = dir_.Write("big.json", "");
  // Extends the empty file to one byte over the limit without writing the data.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(Metadata::kMaxFileBytes) + 1), 0);
  for (const auto& error : LoadAll(big)) {
    EXPECT_EQ(error, (Strings{"com.morvex.sorn.std.errors.invalid_argument",
                              "sorn.metadata.source.file.too.large{67108864," + big +
                                  "}|Metadata source file larger than 67108864 bytes: " + big}));
  }
  // A FIFO without a writer would block a plain open for ever.
  const std::string fifo = dir_.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Each container has to come back from the FIFO before this line can compare anything; a
  // blocking open in one of them would hang the test.
  EXPECT_EQ(LoadAll(fifo)[2][0], "com.morvex.sorn.std.errors.not_found");
  ExpectStillUsable();
}

}  // namespace
