#pragma once

#include <string>

// The daemon's command line. Read before anything starts: an option that
// asks for text (help, version) or a line that cannot be read starts nothing.

inline constexpr const char* kDefaultConfigPath = "/etc/morvex-pylo/config.json";

struct CommandLine {
  enum class Action {
    kRun,          // start the service
    kHelp,         // --help: the usage on standard output
    kVersion,      // --version
    kCheckConfig,  // --check-config: check the configuration and the metadata files
    kUsageError,   // anything else: the usage on standard error, status 2
  };
  Action action = Action::kRun;
  std::string configPath = kDefaultConfigPath;
  // What was wrong, for kUsageError.
  std::string error;
};

// Options: --help, --version, --config PATH (or --config=PATH),
// --check-config. --help and --version win over the others; an unknown
// option, an argument that is no option, a repeated --config or one
// without its path is a usage error.
CommandLine ParseCommandLine(int argc, const char* const* argv);

// The usage text, ending with a line end.
std::string UsageText();

// "pylo 1.0.0 (build 17)".
std::string VersionText();

// A line that asks only for text (help, version) is answered, and one that
// cannot be read refused with the usage (status 2); either ends the process.
// Returns for --check-config and a run.
void AnswerTextOnlyLines(const CommandLine& line);
