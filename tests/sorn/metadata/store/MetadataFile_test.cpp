// A metadata file shared by the three areas: read once, each area keeping
// what its own load keeps, and a file that fails failing in each area's
// words, as its own load would.
#include "sorn/metadata/store/MetadataFile.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "sorn/metadata/store/AuthenticationContainer.h"
#include "sorn/metadata/store/CliContainer.h"
#include "sorn/metadata/store/MetamodelContainer.h"
#include "tests/sorn/metadata/store/TestFiles.h"

namespace MetadataFileCases {
namespace {

namespace Metadata = Sorn::Provider::Metadata;
using MetadataTest::Describe;

struct Containers {
  Metadata::Cli::JsonMetadataContainer cli;
  Metadata::Metamodel::JsonMetadataContainer metamodel;
  Metadata::Authentication::JsonMetadataContainer authentication;
};

// The file is gone once the first area has it: the others load from what
// was read then, and hold what loads of their own hold.
TEST(MetadataFileTest, ReadOnceForEveryAreaAndKeptAsEachAreaKeepsIt) {
  const MetadataTest::TempDir dir;
  const std::string path = dir.Write("pylo.json", MetadataTest::Fixture("pylo.json"));
  Containers own;
  for (const auto& error : {Metadata::AddFileSource("pylo", path, own.cli),
                            Metadata::AddFileSource("pylo", path, own.metamodel),
                            Metadata::AddFileSource("pylo", path, own.authentication)}) {
    ASSERT_FALSE(error) << Describe(error)[0];
  }

  Containers shared;
  Metadata::MetadataFile file(path);
  ASSERT_FALSE(file.AddTo("pylo", shared.cli));
  std::filesystem::remove(path);
  ASSERT_FALSE(file.AddTo("pylo", shared.metamodel));
  ASSERT_FALSE(file.AddTo("pylo", shared.authentication));

  EXPECT_EQ(shared.cli.Fingerprint("pylo"), own.cli.Fingerprint("pylo"));
  EXPECT_EQ(shared.metamodel.Fingerprint("pylo"), own.metamodel.Fingerprint("pylo"));
  EXPECT_EQ(shared.authentication.Fingerprint("pylo"), own.authentication.Fingerprint("pylo"));
  EXPECT_EQ(shared.cli.ListCommands(std::nullopt).size(), 1u);
  EXPECT_EQ(shared.metamodel.ListComponents(), std::list<std::string>{"pylo"});
  EXPECT_EQ(shared.metamodel.ListStructures(), own.metamodel.ListStructures());
  EXPECT_TRUE(shared.authentication.GetComponent("pylo"));
  // The source is the file's: a reload reads the path again (and, the file
  // gone, keeps what it has).
  ASSERT_TRUE(shared.cli.Get("pylo"));
  EXPECT_EQ(shared.cli.Get("pylo")->filepath, std::optional<std::string>(path));
  EXPECT_FALSE(shared.cli.Reload(std::string("pylo")));
  EXPECT_EQ(shared.cli.Fingerprint("pylo"), own.cli.Fingerprint("pylo"));
  // A second addition of the id is refused as the area refuses it.
  EXPECT_EQ(Describe(file.AddTo("pylo", shared.cli)),
            Describe(Metadata::AddFileSource("pylo", path, own.cli)));
}

TEST(MetadataFileTest, AFileThatFailsFailsInEachAreasOwnWords) {
  const MetadataTest::TempDir dir;
  const struct {
    const char* name;
    std::string bytes;  // empty: no file
  } cases[] = {
      {"missing", ""},
      {"malformed", "{\"cli\": ["},
      {"too deep", std::string(200, '[') + std::string(200, ']')},
      {"not an object", "[1, 2]"},
      {"wrong kinds", R"({"cli": 1, "metamodel": "x", "authentication": []})"},
  };
  for (const auto& c : cases) {
    const std::string path =
        c.bytes.empty() ? dir.Path("absent.json") : dir.Write("file.json", c.bytes);
    Containers own;
    Containers shared;
    Metadata::MetadataFile file(path);
    const auto cli = Describe(file.AddTo("x", shared.cli));
    EXPECT_FALSE(cli.empty()) << c.name;
    EXPECT_EQ(cli, Describe(Metadata::AddFileSource("x", path, own.cli))) << c.name;
    EXPECT_EQ(Describe(file.AddTo("x", shared.metamodel)),
              Describe(Metadata::AddFileSource("x", path, own.metamodel)))
        << c.name;
    EXPECT_EQ(Describe(file.AddTo("x", shared.authentication)),
              Describe(Metadata::AddFileSource("x", path, own.authentication)))
        << c.name;
  }
}

}  // namespace
}  // namespace MetadataFileCases
