#pragma once

#include <regex>
#include <string>
#include <string_view>

#include "collector/runtime/Version.h"

namespace Testing {

// The header line that opens every log file, with this build's version
// text taken literally: a version from git ("1.0.0+g0123456789") holds
// characters a regular expression would read as operators.
inline std::regex LogHeaderLine() {
  std::string version;
  for (const char c : std::string(PYLO_VERSION)) {
    if (std::string_view(R"(\^$.|?*+()[]{})").find(c) != std::string_view::npos) {
      version += '\\';
    }
    version += c;
  }
  return std::regex(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) Section for pylo, pid=\d+, version=)" +
      version + R"(, build=)" PYLO_BUILD_NUMBER R"(, option=Release)");
}

}  // namespace Testing
