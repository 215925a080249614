// docs/configuration.md is what the declarations write: a key added, changed
// or removed in any part reaches the reference, or this fails.

#include "app/detail/ConfigReference.h"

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

TEST(ConfigReference, CommittedFileIsTheGeneratedOne) {
  std::ifstream file(std::string(PYLO_SOURCE_DIR) + "/docs/configuration.md");
  std::ostringstream committed;
  committed << file.rdbuf();
  const std::string generated = ConfigurationReference();
  if (committed.str() == generated) return;
  // The first line that differs, rather than two whole files.
  const std::vector<std::string> have = Lines(committed.str());
  const std::vector<std::string> want = Lines(generated);
  std::size_t line = 0;
  while (line < have.size() && line < want.size() && have[line] == want[line]) ++line;
  ADD_FAILURE() << "docs/configuration.md differs from the declarations at line " << line + 1
                << ":\n  committed: " << (line < have.size() ? have[line] : "(end of file)")
                << "\n  declared:  " << (line < want.size() ? want[line] : "(end of file)")
                << "\nRun `build/test/app/pylo-config-reference > docs/configuration.md`.";
}

}  // namespace
