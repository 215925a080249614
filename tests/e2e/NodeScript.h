#pragma once
// Runs one of the tests' Node.js scripts (the npm clients pinned under
// tests/e2e, installed into the build folder by a set-up test) and reads the
// report it writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/Shell.h"

namespace PyloE2e {

// What a script reported as sent: per "service/operation" pair its
// invocations and errors, and its own count of what carried them.
struct NodeReport {
  std::map<std::string, double> invocations, errors;
  std::uint64_t carriers = 0;
};

// Reads the report a client script wrote to `out` (its argument names it
// in a failure): {"spans": {"service/operation": [invocations, errors]},
// countKey: N}.
inline NodeReport ReadClientReport(const std::filesystem::path& out, const std::string& countKey,
                                   const std::string& argument) {
  NodeReport sent;
  std::ifstream in(out);
  const nlohmann::json report = nlohmann::json::parse(in, nullptr, false);
  if (!report.is_object()) {
    ADD_FAILURE() << argument << ": no report";
    return sent;
  }
  for (const auto& [pair, counts] : report["spans"].items()) {
    sent.invocations[pair] = counts[0].get<double>();
    sent.errors[pair] = counts[1].get<double>();
  }
  sent.carriers = report[countKey].get<std::uint64_t>();
  return sent;
}

// Runs `node <source>/<script> <argument> <out>` with the modules installed
// in modulesDir and `environment` ("NAME=value " settings) before it; fails
// the test when the script does not end well or writes no report. The
// report's member countKey ("datagrams", "requests") is the carriers count.
inline NodeReport RunNodeScript(const std::string& environment, const std::string& modulesDir,
                                const std::string& script, const std::string& argument,
                                const std::filesystem::path& out, const std::string& countKey) {
  const std::string output =
      ::Testing::Shell(environment + "NODE_PATH='" + modulesDir +
                       "/node_modules' timeout 120 node " + std::string(PYLO_SOURCE_DIR) + "/" +
                       script + " " + argument + " '" + out.string() + "' 2>&1 && echo sent");
  EXPECT_EQ(output, "sent\n") << argument;
  return ReadClientReport(out, countKey, argument);
}

}  // namespace PyloE2e
