// The scrape over every part the daemon can have (AllSources), against the
// text the writer gave before the families were declared beside their
// counters (tests/admin/scrape.txt): no name, help, label, order or value
// may move. And the families a scrape writes are exactly those declared,
// in their order, as docs/metrics.md lists them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "collector/runtime/Version.h"
#include "tests/admin/AllSources.h"

namespace {

std::string ReadSource(const std::string& path) {
  std::ifstream in(std::string(PYLO_SOURCE_DIR) + "/" + path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// process_* sample lines keep their name and labels; the value changes from
// run to run and is masked. So is the version, which changes with each commit.
std::string MaskProcessValues(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  const std::string buildInfo = "pylo_build_info{version=\"" PYLO_VERSION "\"}";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("process_")) line = line.substr(0, line.rfind(' ')) + " <value>";
    if (line.starts_with(buildInfo)) {
      line = "pylo_build_info{version=\"<version>\"}" + line.substr(buildInfo.size());
    }
    out += line + '\n';
  }
  return out;
}

class ScrapeBytes : public ::testing::Test {
 protected:
  void SetUp() override {
    StatsTest::RunMainServiceJobs();
    dir_ = std::filesystem::temp_directory_path() /
           ("pylo-scrape-bytes-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    StatsTest::RunMainServiceJobs();
  }
  std::filesystem::path dir_;
};

TEST_F(ScrapeBytes, EveryPartAsItWasWritten) {
  const AdminTest::AllSources all(dir_);
  EXPECT_EQ(MaskProcessValues(all.Scrape()), ReadSource("tests/admin/scrape.txt"));
}

// A family written and not declared, or declared and never written, fails
// here: each head's name and type against the declarations, in order.
TEST_F(ScrapeBytes, TheScrapeWritesEveryDeclaredFamilyAndNoOther) {
  const AdminTest::AllSources all(dir_);
  std::vector<std::string> declared;
  for (const auto& f : Admin::MetricsWriter::Families(*all.Sources())) {
    declared.push_back(std::string(f.name) + " " + std::string(Metrics::TypeName(f.type)));
  }
  std::vector<std::string> written;
  std::istringstream in(all.Scrape());
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("# TYPE ")) written.push_back(line.substr(7));
  }
  EXPECT_EQ(written, declared);
}

}  // namespace
