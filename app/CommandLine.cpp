/*
 * Turns the arguments into a CommandLine and answers the ones that need only text.
 * ParseCommandLine records an action with the configuration path, or a usage error, and prints
 * nothing itself. AnswerTextOnlyLines then prints the usage error, help or version and ends the
 * process; for the other two actions it returns, which leaves them to its caller. The help text
 * takes its door lines from the component list.
 */
#include "app/detail/CommandLine.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "app/detail/Components.h"
#include "app/detail/Startup.h"
#include "collector/runtime/Version.h"

// The first argument that cannot be read ends the parsing with a usage error, even after `--help`.
// The three flags are only noted in the loop and ranked after it, so their order does not matter
// and one may be repeated.
CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  bool help = false;
  bool version = false;
  bool check = false;
  bool configGiven = false;
  const auto fail = [&line](std::string error) {
    line.action = CommandLine::Action::kUsageError;
    line.error = std::move(error);
    return line;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    constexpr std::string_view kConfigEq = "--config=";
    if (arg == "--help") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else if (arg == "--check-config") {
      check = true;
    } else if (arg == "--config" || arg.substr(0, kConfigEq.size()) == kConfigEq) {
      if (configGiven) {
        return fail("--config given more than once");
      }
      configGiven = true;
      if (arg == "--config") {
        if (i + 1 >= argc) {
          return fail("--config needs a path");
        }
        // The next argument is the path whatever it looks like: `--config --help` names a file
        // `--help` and does not ask for help. The increment keeps the loop from reading the path
        // as an option.
        line.configPath = argv[++i];
      } else {
        line.configPath = std::string(arg.substr(kConfigEq.size()));
      }
      // Reached by `--config=` as well as by an empty argument after `--config`.
      if (line.configPath.empty()) {
        return fail("--config needs a path");
      }
    } else {
      return fail(std::string(arg.substr(0, 2) == "--" || arg.substr(0, 1) == "-"
                                  ? "unknown option "
                                  : "unexpected argument ") +
                  "'" + std::string(arg.substr(0, 200)) + "'");
    }
  }
  // Help outranks version, and version outranks the check: `--check-config --version` prints the
  // version and checks nothing. With none of them the action stays as CommandLine starts it.
  if (help) {
    line.action = CommandLine::Action::kHelp;
  } else if (version) {
    line.action = CommandLine::Action::kVersion;
  } else if (check) {
    line.action = CommandLine::Action::kCheckConfig;
  }
  return line;
}

namespace {

// The component list's doors, each at its port as the declaration's
// default says, so the text cannot drift from what the service opens.
std::string DoorLines() {
  DoorEntries doors;
  ForEachComponent([&doors](const auto& component, auto) {
    if (component.doors) component.doors(doors);
  });
  std::string text;
  for (const DoorEntry& door : doors) {
    const std::string at = door.At();
    // A socket is its path.
    const std::string where =
        door.transport == "Unix socket" ? at : std::string(door.transport) + " " + at;
    std::string what(door.what);
    if (door.key) what += " (\"" + std::string(door.key->key) + "\")";
    text += "  " + where;
    // Pads to 11 characters: a text of 8 gets 3 spaces, one of 11 or more gets a single space, so
    // the description never runs into it.
    text.append(where.size() < 11 ? 11 - where.size() : 1, ' ');
    text += what + "\n";
  }
  return text;
}

}  // namespace

std::string UsageText() {
  return std::string(
             "Usage: pylo [--config PATH] [--check-config]\n"
             "       pylo --help | --version\n"
             "\n"
             "Collects Jaeger agent batches and OTLP traces, keeps every datagram and export\n"
             "in capture files, serves the counts through the API and, once\n"
             "\"/forward/endpoint\" names a backend, forwards every captured span to it over\n"
             "OTLP (gRPC or HTTP).\n"
             "\n"
             "Doors by default (a key in quotes moves one; port 0 closes it):\n") +
         DoorLines() +
         "\n"
         "  --config PATH    the configuration file (default " +
         kDefaultConfigPath +
         ")\n"
         "  --check-config   read and check the configuration and the API metadata files,\n"
         "                   print every fault to standard error, start nothing;\n"
         "                   exit status 0 when all is well, 1 otherwise\n"
         "  --help           this text\n"
         "  --version        the version and build number\n"
         "\n"
         "Without --check-config the service runs in the foreground until SIGINT,\n"
         "SIGTERM or SIGHUP. Exit status 2: a command line it cannot read.\n";
}

std::string VersionText() {
  return std::string("pylo ") + PYLO_VERSION + " (build " + PYLO_BUILD_NUMBER + ")";
}

void AnswerTextOnlyLines(const CommandLine& line) {
  switch (line.action) {
    case CommandLine::Action::kUsageError:
      std::fprintf(stderr, "pylo: %s\n%s", line.error.c_str(), UsageText().c_str());
      // ExitProcess flushes stdio and calls _exit, so control does not run on into the next case.
      ExitProcess(2);
    case CommandLine::Action::kHelp:
      std::fputs(UsageText().c_str(), stdout);
      ExitProcess(0);
    case CommandLine::Action::kVersion:
      std::printf("%s\n", VersionText().c_str());
      ExitProcess(0);
    case CommandLine::Action::kCheckConfig:
    case CommandLine::Action::kRun:
      break;
  }
}
