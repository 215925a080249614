#include "tests/e2e/Harness.h"

#include <sys/mount.h>
#include <unistd.h>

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

// A root without /etc/hosts (and without /etc/morvex-pylo): the harness
// still shows every fixed path, none hiding another.
TEST(Harness, WorksOnARootWithoutEtcHosts) {
  namespace fs = std::filesystem;
  // Inside this test's own mount namespace: /etc seen through an overlay
  // whose upper layer deletes the two entries.
  Harness::RequirePrivateNamespaces();
  char tmpl[] = "/tmp/pylo-root-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path base = tmpl;
  ASSERT_EQ(::mount("tmpfs", base.c_str(), "tmpfs", 0, "mode=0755"), 0);
  fs::create_directories(base / "upper");
  fs::create_directories(base / "work");
  const std::string options = "lowerdir=/etc,upperdir=" + (base / "upper").string() +
                              ",workdir=" + (base / "work").string();
  ASSERT_EQ(::mount("overlay", "/etc", "overlay", 0, options.c_str()), 0);
  std::error_code ec;
  fs::remove("/etc/hosts", ec);
  fs::remove_all("/etc/morvex-pylo", ec);
  ASSERT_FALSE(fs::exists("/etc/hosts"));
  {
    Harness pylo;
    pylo.WriteConfigText("{}");
    EXPECT_EQ(ReadAll("/etc/morvex-pylo/config.json"), "{}");
    EXPECT_NE(ReadAll("/etc/hosts").find("::1 localhost"), std::string::npos);
    EXPECT_TRUE(fs::exists("/etc/passwd"));
  }
  ::umount2("/etc", MNT_DETACH);
  ::umount2(base.c_str(), MNT_DETACH);
  fs::remove(base, ec);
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
