#include "tests/e2e/Harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

using PyloE2e::Harness;

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What pylo sees at its fixed paths is what the test put in its directories,
// and a second harness in the same process starts from a clean state.
TEST(Harness, FixedPathsShowTheTestDirectories) {
  for (int round = 0; round < 2; ++round) {
    Harness pylo;
    pylo.WriteConfigText("{\"round\": " + std::to_string(round) + "}");
    std::ofstream(pylo.MetadataDir() / "pylo_api_metadata.json") << "{}";
    EXPECT_EQ(ReadAll("/etc/morvex-pylo/config.json"),
              "{\"round\": " + std::to_string(round) + "}");
    EXPECT_EQ(ReadAll("/usr/lib/morvex-pylo/metadata/pylo_api_metadata.json"), "{}");
    EXPECT_NE(ReadAll("/etc/hosts").find("::1 localhost"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists("/etc/passwd"));  // the rest of /etc stays visible
  }
}

}  // namespace
