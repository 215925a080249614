#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace PyloE2e {

using namespace std::chrono_literals;

// The line pylo writes once it is up.
inline constexpr const char* kRunning = "Pylo Service is running in non-FIPS mode.";
// pylo's API port (HTTP).
inline constexpr std::uint16_t kApiPort = 6832;

// Runs the real pylo binary for one end-to-end test.
//
// The test executable runs in its own network and mount namespaces (the
// CTest wrapper of pylo_add_e2e_test does that, with the loopback up), so
// ports and mounts never collide with other tests or the host. The harness
// refuses to mount anything when it finds itself in the host's namespaces.
//
// Construction makes a temporary directory (a tmpfs, gone with the
// namespace) with the sub-directories config/, metadata/, capture/ and log/,
// and mounts config/ over /etc/morvex-pylo and metadata/ over
// /usr/lib/morvex-pylo/metadata. Missing mount points are made inside an
// overlay private to the namespace; the host stays untouched. /etc/hosts is
// replaced by a stock one (localhost is 127.0.0.1 and ::1).
// Destruction kills pylo if it still runs and undoes the mounts.
//
// One test thread uses a Harness; its output lines are collected by a thread
// of its own, so the Wait* calls may be made while pylo runs.
class Harness {
 public:
  Harness();
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path ConfigDir() const { return dir_ / "config"; }
  std::filesystem::path MetadataDir() const { return dir_ / "metadata"; }
  std::filesystem::path CaptureDir() const { return dir_ / "capture"; }
  std::filesystem::path LogDir() const { return dir_ / "log"; }
  // Mounted over /run/morvex-pylo, where the local API socket is by default.
  std::filesystem::path RunDir() const { return dir_ / "run"; }

  // A complete, valid configuration: capture files in CaptureDir(), no log
  // sink (lines come on standard error, where the harness reads them), API
  // enabled. Tests change what they need and pass it to WriteConfig/Start.
  nlohmann::json BaseConfig() const;

  // Writes /etc/morvex-pylo/config.json (through ConfigDir()).
  void WriteConfig(const nlohmann::json& config);
  void WriteConfigText(const std::string& text);

  // Makes source visible at target (file or directory) for the rest of the
  // test, e.g. a unix socket at /dev/log. A missing target is made inside
  // a private overlay of its nearest existing parent; mounts made earlier
  // below that parent are then hidden, so mount parents first.
  void MountOver(const std::filesystem::path& source, const std::filesystem::path& target);

  // Starts pylo with the current environment plus "NAME=value" overrides
  // (e.g. "TZ=UTC"). Standard output and error are collected as lines.
  void Start(const std::vector<std::string>& env = {});
  // WriteConfig, then Start.
  void Start(const nlohmann::json& config, const std::vector<std::string>& env = {});

  // Command-line arguments of the next Start (none by default).
  void SetArguments(std::vector<std::string> args) { args_ = std::move(args); }

  // What a run of pylo to its end gave: exit status (128 + N when killed by
  // signal N, -1 when it had to be killed after the timeout), standard
  // output and standard error apart.
  struct Ended {
    int status = -1;
    std::string out;
    std::string err;
  };
  // Runs pylo with args, standard input /dev/null, until it ends or the
  // timeout passes (then it is killed).
  static Ended RunToEnd(const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout = 60s);

  pid_t Pid() const { return pid_; }
  void Signal(int signal);
  // Waits until pylo catches the signal (its handler is installed), for
  // tests whose log level hides the "Successfully registered" lines. A
  // signal sent earlier would still have its default effect.
  bool WaitForSignalHandler(int signal, std::chrono::milliseconds timeout = 30s);
  // The exit status (128 + N when killed by signal N), or nothing on
  // timeout. Once it returns a status, every output line has been read.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = 60s);

  // The first line (at index fromLine or later) containing the text or
  // matching the pattern; nothing when pylo's output ended or the timeout
  // passed without one. The default timeouts are generous: a sanitised
  // build on a loaded machine may take many seconds to start.
  std::optional<std::string> WaitForLine(const std::string& text,
                                         std::chrono::milliseconds timeout = 30s,
                                         std::size_t fromLine = 0);
  std::optional<std::string> WaitForLineMatching(const std::regex& pattern,
                                                 std::chrono::milliseconds timeout = 30s,
                                                 std::size_t fromLine = 0);
  std::vector<std::string> Lines() const;
  std::size_t LineCount() const;
  // Lines containing the text, among those read so far.
  std::size_t CountLines(const std::string& text) const;

  // One UDP datagram to pylo's intake (127.0.0.1 or ::1). False when the
  // send failed.
  static bool SendUdp(const std::string& payload, bool ipv6 = false, uint16_t port = 6831);

  // Path of the pylo binary under test.
  static std::string PyloBinary();
  // pylo-cli beside pylo in the build tree.
  static std::string CliBinary();
  // Throws unless the caller runs in mount and network namespaces of its own
  // (those of netns-run.sh): a test that mounts checks this first.
  static void RequirePrivateNamespaces();

 private:
  template <typename Match>
  std::optional<std::string> WaitFor(Match match, std::chrono::milliseconds timeout,
                                     std::size_t fromLine);
  void ReadOutput(int fd);
  // Starts pylo with args and envp, standard output and error on the two
  // descriptors (closed here, in the parent).
  static pid_t Spawn(std::vector<std::string> args, char** envp, int outFd, int errFd);
  void Kill();
  void MountOverlay(const std::filesystem::path& dir);

  std::filesystem::path dir_;
  std::vector<std::filesystem::path> mounts_;    // unmounted in reverse order
  std::vector<std::filesystem::path> overlaid_;  // directories under an overlay of ours
  int overlayCount_ = 0;

  std::vector<std::string> args_;
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  std::thread reader_;

  mutable std::mutex mutex_;  // guards lines_ and outputEnded_
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool outputEnded_ = false;
};

// Bytes waiting in the receive queues of the service's UDP sockets (port
// 6831 in this test's own network namespace), so a sender can wait until
// pylo took them.
std::uint64_t UdpQueued();

// A file's whole text; empty when it cannot be read.
std::string ReadText(const std::filesystem::path& path);

// A real Prometheus on 127.0.0.1:9090, scraping every second as the given
// scrape_configs text says, its files in dir; stopped and reaped with the
// object, so that a failed assertion leaves no server behind.
class Prometheus {
 public:
  Prometheus(const std::filesystem::path& dir, const std::string& scrapeConfigs);
  ~Prometheus();
  Prometheus(const Prometheus&) = delete;
  Prometheus& operator=(const Prometheus&) = delete;
  bool Started() const { return pid_ > 0; }
  // The first sample's value of an instant query; nullopt while there is none.
  std::optional<std::string> Query(const std::string& promql) const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = 0;
};

}  // namespace PyloE2e
