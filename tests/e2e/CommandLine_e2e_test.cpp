// The daemon's command line and where its start-up faults go: options that
// start nothing, --config with a path of its own, --check-config, and fatal
// lines on standard error whatever the log sink.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/Harness.h"

namespace {

using nlohmann::json;
using PyloE2e::Harness;
namespace fs = std::filesystem;

void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

void InstallMetadata(const Harness& pylo) {
  for (const char* name : {"pylo_api_metadata.json", "pylo_stats_api_metadata.json"}) {
    fs::copy_file(fs::path(PYLO_METADATA_BUILD_DIR) / name, pylo.MetadataDir() / name);
  }
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> err;  // texts standard error must hold, in this order
  std::vector<std::string> out;  // texts standard output must hold
  bool quietErr;                 // nothing at all on standard error
};

// Every case runs pylo to its end; none may start the service.
TEST(CommandLine, OptionsAndStartupFaults) {
  Harness pylo;
  const fs::path dir = pylo.Dir();
  json good = pylo.BaseConfig();
  WriteText(dir / "good.json", good.dump());
  WriteText(dir / "broken.json", R"({"bufferPool": {"size": 8},})");
  json wrongType = good;
  wrongType["bufferPool"]["size"] = "8";
  WriteText(dir / "wrong-type.json", wrongType.dump());
  // Three faults at once, for the check to list them all.
  json faults = wrongType;
  faults["spanCapture"].erase("directory");
  faults["logStats"]["intervalInSeconds"] = 0;
  WriteText(dir / "faults.json", faults.dump());
  const std::string usage = "Usage: pylo [--config PATH] [--check-config]";
  const std::string terminating = "Terminating application.";
  const std::string path = (dir / "x").string();
  const std::string wrongTypeLine =
      "Key `/bufferPool/size`: Error: [json.exception.type_error.302] type must be number, but is "
      "string";

  const Case cases[] = {
      {"unknown option", {"--bogus"}, 2, {"pylo: unknown option '--bogus'", usage}, {}, false},
      {"unknown option after a good one",
       {"--config", (dir / "good.json").string(), "-x"},
       2,
       {"pylo: unknown option '-x'", usage},
       {},
       false},
      {"argument", {"extra"}, 2, {"pylo: unexpected argument 'extra'", usage}, {}, false},
      {"config without its path", {"--config"}, 2, {"pylo: --config needs a path"}, {}, false},
      {"config twice",
       {"--config=/a", "--config", "/b"},
       2,
       {"pylo: --config given more than once"},
       {},
       false},
      {"help", {"--help"}, 0, {}, {usage, "--check-config"}, true},
      {"help wins", {"--check-config", "--help"}, 0, {}, {usage}, true},
      {"version", {"--version"}, 0, {}, {"pylo 1.0.0 (build "}, true},
      {"missing file",
       {"--config", path},
       1,
       {"warning", "No json configuration file present on `" + path + "`.", terminating},
       {},
       false},
      {"broken file",
       {"--config", (dir / "broken.json").string()},
       1,
       {"Json format in file `" + (dir / "broken.json").string() + "` is wrong. Error: ",
        terminating},
       {},
       false},
      {"wrong type",
       {"--config", (dir / "wrong-type.json").string()},
       1,
       {wrongTypeLine, terminating},
       {},
       false},
      {"check: every fault, no metadata",
       {"--check-config", "--config", (dir / "faults.json").string()},
       1,
       {"pylo: " + wrongTypeLine,
        "pylo: Key `/logStats/intervalInSeconds` must be between 1 and 9223372036854 seconds, not "
        "0.",
        "pylo: Key `/spanCapture/directory` is not present in the config file.",
        "pylo: Error loading CLI pylo from /usr/lib/morvex-pylo/metadata/pylo_api_metadata.json"},
       {},
       false},
      {"check: missing file",
       {"--check-config", "--config", path},
       1,
       {"pylo: No json configuration file present on `" + path + "`."},
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Harness::Ended ended = Harness::RunToEnd(c.args);
    EXPECT_EQ(ended.status, c.status) << ended.err;
    std::size_t at = 0;
    for (const std::string& text : c.err) {
      const std::size_t found = ended.err.find(text, at);
      EXPECT_NE(found, std::string::npos) << "no \"" << text << "\" in:\n" << ended.err;
      at = found == std::string::npos ? at : found + text.size();
    }
    for (const std::string& text : c.out) {
      EXPECT_NE(ended.out.find(text), std::string::npos) << ended.out;
    }
    if (c.quietErr) {
      EXPECT_EQ(ended.err, "");
    }
    if (c.status != 0) {
      EXPECT_EQ(ended.out, "");
    }
    // Options and checks start nothing: no signal handler, no capture file.
    if (c.status != 1 || c.args.front() == "--check-config") {
      EXPECT_EQ(ended.err.find("Successfully registered handler"), std::string::npos) << ended.err;
    }
    EXPECT_TRUE(fs::is_empty(pylo.CaptureDir()));
  }

  // A check that finds nothing wrong says so on standard output alone.
  InstallMetadata(pylo);
  const Harness::Ended valid =
      Harness::RunToEnd({"--check-config", "--config", (dir / "good.json").string()});
  EXPECT_EQ(valid.status, 0) << valid.err;
  EXPECT_EQ(valid.out,
            "pylo: " + (dir / "good.json").string() + " and the API metadata files are valid.\n");
  EXPECT_EQ(valid.err.find("pylo: "), std::string::npos) << valid.err;
}

// The service reads the file --config names, and nothing at the default path.
TEST(CommandLine, ConfigPathIsUsed) {
  Harness pylo;
  json config = pylo.BaseConfig();
  const fs::path path = pylo.Dir() / "elsewhere.json";
  WriteText(path, config.dump());
  pylo.SetArguments({"--config", path.string()});
  pylo.Start();
  ASSERT_TRUE(pylo.WaitForLine(PyloE2e::kRunning));
  pylo.Signal(SIGTERM);
  EXPECT_EQ(pylo.WaitExit(), 0);
  EXPECT_FALSE(fs::exists(pylo.ConfigDir() / "config.json"));
}

// Once the log file takes over, the lines of a fatal fault still reach
// standard error (the journal under systemd), and only those.
TEST(CommandLine, FatalLinesAfterFileLogSetUpGoToStandardErrorToo) {
  Harness pylo;
  json config = pylo.BaseConfig();
  config["fileLog"] = {{"directory", pylo.LogDir().string()},
                       {"maxFileNum", 2},
                       {"maxFileSize", 65535},
                       {"level", "debug"}};
  config["spanCapture"]["maxFileNum"] = "5";
  pylo.Start(config);
  ASSERT_EQ(pylo.WaitExit(), 1);
  const std::string fault =
      "Key `/spanCapture/maxFileNum`: Error: [json.exception.type_error.302] type must be number, "
      "but is string";
  EXPECT_EQ(pylo.CountLines(fault), 1u);
  EXPECT_EQ(pylo.CountLines("Terminating application."), 1u);
  EXPECT_EQ(pylo.CountLines("Successfully registered handler"), 0u);
  std::ifstream log(pylo.LogDir() / "pylo.log");
  const std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(logged.find(fault), std::string::npos);
  EXPECT_NE(logged.find("Successfully registered handler"), std::string::npos);
}

}  // namespace
