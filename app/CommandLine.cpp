#include "app/detail/CommandLine.h"

#include <cstdio>
#include <string_view>

#include "admin/AdminSettings.h"
#include "api/ApiSettings.h"
#include "app/detail/Startup.h"
#include "collector/intake/IntakeSettings.h"
#include "collector/runtime/Version.h"
#include "otlp/OtlpSettings.h"
#include "otlp_grpc/GrpcSettings.h"
#include "sampling/SamplingSettings.h"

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
        line.configPath = argv[++i];
      } else {
        line.configPath = std::string(arg.substr(kConfigEq.size()));
      }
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

// One door of the list: its port as the declaration's default says, so the
// text cannot drift from what the service opens.
std::string DoorLine(std::string_view where, std::string_view what) {
  std::string line = "  ";
  line += where;
  line.append(where.size() < 11 ? 11 - where.size() : 1, ' ');
  line += what;
  line += '\n';
  return line;
}

std::string Port(std::string_view protocol, std::string_view defaultJson) {
  return std::string(protocol) + " " + std::string(defaultJson);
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
         DoorLine(Port("UDP", std::to_string(kAgentPort)), "Jaeger agent batches, Thrift compact") +
         DoorLine(Port("UDP", DeclaredKey<kIntakeKeys, "/udp/binaryPort">().defaultJson),
                  "Jaeger agent batches, Thrift binary (\"/udp/binaryPort\")") +
         DoorLine("TCP 6832", "the JSON-RPC API, on every address") +
         DoorLine(Port("TCP", DeclaredKey<Otlp::kKeys, "/otlp/port">().defaultJson),
                  "OTLP/HTTP (\"/otlp/port\")") +
         DoorLine(Port("TCP", DeclaredKey<OtlpGrpc::kKeys, "/otlpGrpc/port">().defaultJson),
                  "OTLP/gRPC (\"/otlpGrpc/port\")") +
         DoorLine(Port("TCP", DeclaredKey<Sampling::kKeys, "/sampling/port">().defaultJson),
                  "Jaeger sampling strategies (\"/sampling/port\")") +
         DoorLine(Port("TCP", DeclaredKey<Admin::kKeys, "/admin/port">().defaultJson),
                  "admin: /health and /metrics (\"/admin/port\")") +
         DoorLine(DeclaredText(DeclaredKey<kApiKeys, "/localApi/socketPath">().defaultJson),
                  "the API for local administrators (\"/localApi/socketPath\")") +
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
