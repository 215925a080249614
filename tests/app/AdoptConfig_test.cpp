// pylo-adopt-config as postinst runs it, on the configurations an earlier
// install may have left.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

// The status stays -1 when the command could not be started or did not exit normally, so it
// matches neither of the expected codes, 0 and 1.
struct Outcome {
  int status = -1;
  std::string out;
};

// Only standard output is collected. The quotes keep a path with spaces a single argument to the
// shell.
Outcome Adopt(const std::string& path) {
  Outcome run;
  const std::string command = std::string(PYLO_ADOPT_CONFIG) + " '" + path + "' pylo-admin";
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.out.append(buf, n);
    // pclose gives a wait status, not the exit code: an exit with 1 arrives as 256 and has to be
    // unpacked.
    const int wait = ::pclose(pipe);
    run.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
  }
  return run;
}

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class AdoptConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "pylo-adopt-XXXXXX").string();
    // mkdtemp replaces the X's in place, so templ holds the real directory name only after this
    // call.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Write(const std::string& text) {
    const fs::path path = dir_ / "config.json";
    // The temporary stream is flushed and closed at the end of this statement, so the tool run
    // later sees the whole text.
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), 0640);
    return path;
  }

  fs::path dir_;
};

TEST_F(AdoptConfig, AddsTheGroupWhereNoneIsNamedAndKeepsTheRest) {
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"no localApi section (scripts/run.sh's file)",
       R"({"spanCapture": {"directory": "/c"}, "bufferPool": {"size": 8}})"},
      {"a section without the group", R"({"localApi": {"socketPath": "/run/x.sock"}, "z": 1})"},
      {"the empty group, which names none", R"({"localApi": {"group": ""}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = Write(c.text);
    const Outcome run = Adopt(path.string());
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("\"/localApi/group\" set to \"pylo-admin\""), std::string::npos)
        << run.out;
    // ordered_json keeps keys in file order, so comparing the dumps also catches a reordering,
    // which plain json would hide by sorting.
    const auto before = nlohmann::ordered_json::parse(c.text);
    auto after = nlohmann::ordered_json::parse(Read(path));
    EXPECT_EQ(after["localApi"]["group"], "pylo-admin");
    // Everything else as it was, in its order.
    after["localApi"].erase("group");
    // A section that was absent before is taken out again once empty. In the third case the file
    // already had localApi, so it stays as {} on both sides of the comparison.
    if (after["localApi"].empty() && !before.contains("localApi")) {
      after.erase("localApi");
    }
    auto expected = before;
    if (expected.contains("localApi")) expected["localApi"].erase("group");
    EXPECT_EQ(after.dump(), expected.dump());
    // The mode must still be the 0640 that Write set, even if the tool replaced the file rather
    // than rewriting it.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(fs::exists(path.string() + ".dpkg-new-group"));
  }
}

TEST_F(AdoptConfig, LeavesAFileThatNamesAGroupOrCannotBeReadAsItWas) {
  // A group that is already named counts as success with nothing to do (0); a file whose structure
  // cannot be used is a failure (1). Either way the bytes must stay the same.
  const struct {
    const char* name;
    const char* text;
    int status;
  } cases[] = {
      {"another group", R"({"localApi": {"group": "adm"}})", 0},
      {"a group by number", R"({"localApi": {"group": 4}})", 0},
      {"broken JSON", R"({"localApi": )", 1},
      {"not an object", R"([1, 2])", 1},
      {"a section that is no object", R"({"localApi": "pylo-admin"})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = Write(c.text);
    const Outcome run = Adopt(path.string());
    EXPECT_EQ(run.status, c.status) << run.out;
    EXPECT_EQ(Read(path), c.text);
    EXPECT_EQ(run.out.find("set to"), std::string::npos) << run.out;
  }
  // A path with no file behind it fails like an unreadable one.
  EXPECT_EQ(Adopt((dir_ / "missing.json").string()).status, 1);
}

}  // namespace
