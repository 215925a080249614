// docs/configuration.md and docs/metrics.md are what the declarations
// write: a key, or a family, added, changed or removed in any part reaches
// its reference, or this fails.

#include "app/detail/ConfigReference.h"
#include "app/detail/MetricsReference.h"
#include "tests/support/EndWithoutDestructors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(References, CommittedFilesAreTheGeneratedOnes) {
  InitProcessObjects();
  const struct {
    const char* name;
    std::string generated;
  } references[] = {{"configuration", ConfigurationReference()},
                    {"metrics", MetricsReference(DaemonMetricFamilies())}};
  for (const auto& [name, generated] : references) {
    std::ifstream file(std::string(PYLO_SOURCE_DIR) + "/docs/" + name + ".md");
    std::ostringstream committed;
    committed << file.rdbuf();
    if (committed.str() == generated) continue;
    // The first line that differs, rather than two whole files.
    const std::vector<std::string> have = Lines(committed.str());
    const std::vector<std::string> want = Lines(generated);
    std::size_t line = 0;
    while (line < have.size() && line < want.size() && have[line] == want[line]) ++line;
    ADD_FAILURE() << "docs/" << name << ".md differs from the declarations at line " << line + 1
                  << ":\n  committed: " << (line < have.size() ? have[line] : "(end of file)")
                  << "\n  declared:  " << (line < want.size() ? want[line] : "(end of file)")
                  << "\nRun `build/test/app/pylo-"
                  << (std::string(name) == "metrics" ? "metrics" : "config") << "-reference > docs/"
                  << name << ".md`.";
  }
}

}  // namespace
