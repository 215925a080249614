// The standard output of a shell command in tests, for the independent
// readers they run (python3, xmllint, ...).
#pragma once

#include <cstdio>
#include <string>

namespace Testing {

// What command wrote on its standard output (add " 2>&1" for its errors
// too); empty when it could not be run. The command is made of fixed parts
// and the test's own paths, never of outside input.
inline std::string Shell(const std::string& command) {
  std::string out;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

}  // namespace Testing
