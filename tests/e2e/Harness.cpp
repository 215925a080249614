/*
 * Runs the daemon binary as a child process inside private mount and network namespaces, where a
 * test can configure, signal and observe it. Constructing a Harness builds a tmpfs folder and
 * binds its parts over system paths; Start writes the configuration there and spawns the child
 * with stdout and stderr on one pipe. A reader thread splits that pipe into lines_, guarded by
 * mutex_, and the line waits sleep on changed_ until a match, the end of output or a timeout.
 * Reaping the child sets exitStatus_, after which no signal is sent to its pid. Free helpers and a
 * Prometheus child, queried through curl, complete the file.
 */
#include "tests/e2e/Harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/Shell.h"
#include "tests/support/WaitUntil.h"

extern char** environ;

namespace PyloE2e {

namespace fs = std::filesystem;

namespace {

// Output without a newline is cut into a line of its own once it passes this size, so the reader's
// buffer stays bounded.
constexpr std::size_t kMaxLineBytes = 64 * 1024;

// A log line of the levels a passing run is full of: its second word.
bool Routine(std::string_view line) {
  // For "12:00 info up" the spaces are at 5 and 10, so the length is 10 - 5 - 1 = 4: "info".
  // Without a second space the length is huge and substr stops at the end of the line.
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  const std::string_view level = line.substr(first + 1, line.find(' ', first + 1) - first - 1);
  return level == "info" || level == "debug";
}

// Reads errno on entry, so it must directly follow the failed call. posix_spawn returns its error
// instead and is handled without this.
[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::string NamespaceOf(const std::string& pid, const char* kind) {
  std::error_code ec;
  // The link text, such as "net:[4026531840]", is equal for two processes that share the
  // namespace. An unreadable link gives an empty string, not an exception.
  return fs::read_symlink("/proc/" + pid + "/ns/" + kind, ec).string();
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushing here brings out write errors that the stream's destructor would swallow.
  if (!out.flush()) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

}  // namespace

std::string Harness::PyloBinary() { return PYLO_BINARY; }

std::string Harness::CliBinary() {
  return (fs::path(PYLO_BINARY).parent_path() / "pylo-cli").string();
}

// Mounting in the host's namespaces would change the host: refuse. The
// namespaces of pid 1 may not be readable in a sandbox, so the test's parent
// (ctest, outside the namespaces that netns-run.sh made) is compared too.
void Harness::RequirePrivateNamespaces() {
  for (const char* kind : {"mnt", "net"}) {
    const std::string own = NamespaceOf("self", kind);
    // An unreadable link of pid 1 is empty and so differs from own; the parent's link then
    // decides.
    if (own.empty() || own == NamespaceOf("1", kind) ||
        own == NamespaceOf(std::to_string(::getppid()), kind)) {
      throw std::runtime_error(std::string("e2e test is not in a private ") + kind +
                               " namespace: run it through ctest (pylo_add_e2e_test)");
    }
  }
}

Harness::Harness() {
  RequirePrivateNamespaces();
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/pylo-e2e-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    ThrowErrno("mkdtemp");
  }
  dir_ = tmpl;
  // Everything below lives in a tmpfs of this namespace: nothing is left
  // behind in /tmp even when the test is killed.
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    ThrowErrno("mount tmpfs on " + dir_.string());
  }
  mounts_.push_back(dir_);
  // Made only after the tmpfs is mounted: folders made earlier would be hidden beneath it. They
  // must exist before they can serve as bind sources.
  for (const auto& sub :
       {ConfigDir(), MetadataDir(), CaptureDir(), LogDir(), RunDir(), dir_ / ".overlay"}) {
    fs::create_directory(sub);
  }
  // Both /etc targets may be missing (a root without /etc/hosts): one
  // overlay over /etc first, since an overlay made later would hide a bind
  // mount made below it before.
  std::error_code ec;
  if (!fs::exists(fs::symlink_status("/etc/hosts", ec)) ||
      !fs::exists(fs::symlink_status("/etc/morvex-pylo", ec))) {
    MountOverlay("/etc");
  }
  // A second Harness in the same namespace binds over the same targets and hides this one's files,
  // so this daemon must have read its configuration before the second is constructed.
  MountOver(ConfigDir(), "/etc/morvex-pylo");
  MountOver(MetadataDir(), "/usr/lib/morvex-pylo/metadata");
  // The local API socket's default folder: never the host's /run.
  MountOver(RunDir(), "/run/morvex-pylo");
  // The names a stock Debian host resolves locally, whatever the machine
  // running the tests has in its own /etc/hosts.
  WriteFile(dir_ / "hosts", "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n");
  MountOver(dir_ / "hosts", "/etc/hosts");
}

Harness::~Harness() {
  // Kill comes before the join: the reader returns only when its pipe ends, which needs the child
  // gone. After the join lines_ has no other writer and is read without the lock.
  Kill();
  if (reader_.joinable()) {
    reader_.join();
  }
  if (::testing::Test::HasFailure()) {
    std::cerr << "[pylo] --- the daemon's whole log ---\n";
    for (const auto& line : lines_) std::cerr << "[pylo] " << line << '\n';
  }
  // Undone in reverse, since later mounts lie on or below earlier ones. The tmpfs was mounted
  // first and goes last, which leaves dir_ an empty folder that a plain remove can delete.
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
    ::umount2(it->c_str(), MNT_DETACH);
  }
  std::error_code ec;
  fs::remove(dir_, ec);
}

nlohmann::json Harness::BaseConfig() const {
  return {
      {"bufferPool", {{"size", 64}}},
      {"logStats", {{"intervalInSeconds", 3600}}},
      {"spanCapture",
       {{"directory", CaptureDir().string()}, {"maxFileNum", 5}, {"maxFileSize", 1024 * 1024}}},
      {"sornServices", {{"enabled", true}}},
      {"edgerelay", {{"httpPort", "80"}}},
  };
}

void Harness::WriteConfig(const nlohmann::json& config) { WriteConfigText(config.dump(2)); }

void Harness::WriteConfigText(const std::string& text) {
  WriteFile(ConfigDir() / "config.json", text);
}

void Harness::MountOverlay(const fs::path& dir) {
  // Each overlay has its own numbered folder, the first being .overlay/0. Overlayfs needs upper
  // and work on one filesystem, here the tmpfs; the lower layer is the folder itself, so its
  // entries stay visible while changes land in the tmpfs.
  const fs::path base = dir_ / ".overlay" / std::to_string(overlayCount_++);
  fs::create_directories(base / "upper");
  fs::create_directories(base / "work");
  const std::string options = "lowerdir=" + dir.string() +
                              ",upperdir=" + (base / "upper").string() +
                              ",workdir=" + (base / "work").string();
  if (::mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) != 0) {
    ThrowErrno("mount overlay on " + dir.string());
  }
  mounts_.push_back(dir);
  overlaid_.push_back(dir);
}

void Harness::MountOver(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(target, ec))) {
    fs::path parent = target.parent_path();
    // Climbs to the nearest folder that exists. If /usr/lib exists but /usr/lib/morvex-pylo does
    // not, the overlay goes on /usr/lib, and the missing folders are then created inside it.
    while (!fs::exists(parent)) {
      parent = parent.parent_path();
    }
    // Below an overlay of this harness new entries can be made as they are.
    if (std::find(overlaid_.begin(), overlaid_.end(), parent) == overlaid_.end()) {
      MountOverlay(parent);
    }
    fs::create_directories(target.parent_path());
    // A bind mount needs a target of the same kind as its source: a folder for a folder, a file
    // for a file.
    if (fs::is_directory(source)) {
      fs::create_directory(target);
    } else {
      WriteFile(target, "");
    }
  }
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    ThrowErrno("bind " + source.string() + " over " + target.string());
  }
  mounts_.push_back(target);
}

void Harness::Start(const nlohmann::json& config, const std::vector<std::string>& env) {
  WriteConfig(config);
  Start(env);
}

void Harness::Start(const std::vector<std::string>& env) {
  // pid_ keeps its value after the daemon exits, so one Harness starts one daemon. A restart takes
  // another Harness given the same configuration.
  if (pid_ > 0) {
    throw std::logic_error("pylo already started");
  }
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& o : env) {
      // Compares the names before "=", so an inherited variable is dropped when the caller sets it
      // and the child does not get the name twice.
      overridden = overridden || o.substr(0, o.find('=')) == name;
    }
    if (!overridden) {
      environment.push_back(entry);
    }
  }
  environment.insert(environment.end(), env.begin(), env.end());
  // Holds pointers into the strings of environment, which must not be changed until the spawn is
  // done.
  std::vector<char*> envp;
  for (auto& e : environment) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps these ends out of other spawned processes. A stray copy of the write end
  // would hold back the end of output after the daemon has gone.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ThrowErrno("pipe2");
  }
  try {
    // One descriptor for both streams keeps the daemon's stdout and stderr in the order written.
    // Spawn closes it, also on failure, so only the read end is left to close below.
    pid_ = Spawn(args_, envp.data(), fds[1], fds[1]);
  } catch (...) {
    ::close(fds[0]);
    throw;
  }
  reader_ = std::thread([this, fd = fds[0]] { ReadOutput(fd); });
}

// Takes ownership of outFd and errFd and closes both in the parent whether or not the spawn works;
// otherwise the parent's own copy would keep the pipe from ever ending. Equal descriptors are
// closed once. The arguments come by value because argv needs writable strings.
pid_t Harness::Spawn(std::vector<std::string> args, char** envp, int outFd, int errFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  std::string binary = PyloBinary();
  std::vector<char*> argv{binary.data()};
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outFd);
  if (errFd != outFd) {
    ::close(errFd);
  }
  // posix_spawn reports failure through its return value, not through errno.
  if (rc != 0) {
    throw std::system_error(rc, std::generic_category(), "spawn " + binary);
  }
  return pid;
}

// Runs a separate child from start to end without touching pid_, lines_ or the reader thread, and
// keeps its two output streams apart.
Harness::Ended Harness::RunToEnd(const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ThrowErrno("pipe2");
  }
  pid_t pid = -1;
  try {
    pid = Spawn(args, environ, out[1], err[1]);
  } catch (...) {
    ::close(out[0]);
    ::close(err[0]);
    throw;
  }
  Ended ended;
  // Both pipes are polled together: draining one to its end first could leave the child blocked on
  // the other once that pipe is full.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&ended.out, &ended.err};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool killed = false;
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Past the deadline the child is killed once, but the loop goes on to collect what is still in
    // the pipes. The time left is then negative, which poll would take as no limit, hence the
    // fixed 1000 ms.
    if (left.count() <= 0 && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    if (::poll(fds, 2, killed ? 1000 : static_cast<int>(left.count())) < 0 && errno != EINTR) {
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          ::close(fds[i].fd);
          // poll skips negative descriptors, so a finished stream drops out while the other is
          // still read.
          fds[i].fd = -1;
          --open;
        }
      }
    }
  }
  for (const auto& fd : fds) {
    if (fd.fd >= 0) {
      ::close(fd.fd);
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // -1 means the timeout struck. Otherwise it is the exit code, or 128 plus the signal: a child
  // ended by SIGSEGV (11) gives 139.
  ended.status = killed ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ended;
}

void Harness::ReadOutput(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    std::vector<std::string> complete;
    // With "a\nb\nc" pending, "a" and "b" are complete and start ends at 4; the erase leaves "c"
    // to be joined with the next read.
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      complete.push_back(pending.substr(start, nl - start));
    }
    pending.erase(0, start);
    if (pending.size() > kMaxLineBytes) {
      complete.push_back(std::move(pending));
      // A moved-from string has no specified content, so it is emptied explicitly.
      pending.clear();
    }
    if (!complete.empty()) {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& line : complete) {
        // Warnings, errors and anything not a log line (a sanitizer's
        // report) as they come; the whole log once the test has failed
        // (~Harness), so that a failure's own message comes first.
        if (!Routine(line)) std::cerr << "[pylo] " << line << '\n';
        lines_.push_back(std::move(line));
      }
      changed_.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  // A last line without a newline is kept too. It is added under the same lock as outputEnded_, so
  // a waiter that sees the end also sees every line.
  if (!pending.empty()) {
    lines_.push_back(std::move(pending));
  }
  outputEnded_ = true;
  changed_.notify_all();
}

void Harness::Signal(int signal) {
  // Once the child is reaped its pid may belong to another process, so a known exit status blocks
  // the signal.
  if (pid_ > 0 && !exitStatus_) {
    ::kill(pid_, signal);
  }
}

bool Harness::WaitForSignalHandler(int signal, std::chrono::milliseconds timeout) {
  // /proc/<pid>/status lists the caught signals as a hexadecimal mask.
  const std::string path = "/proc/" + std::to_string(pid_) + "/status";
  bool caught = false;
  Testing::WaitUntil(
      [&] {
        // True here only ends the wait early when there is no running child; caught stays false
        // and is what the caller gets.
        if (pid_ <= 0 || exitStatus_) {
          return true;
        }
        std::ifstream status(path);
        for (std::string line; std::getline(status, line);) {
          // Signal n is bit n - 1 of the mask: SIGTERM (15) is caught when bit 14, 0x4000, is set.
          if (line.rfind("SigCgt:", 0) == 0 &&
              (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1) {
            caught = true;
          }
        }
        return caught;
      },
      timeout);
  return caught;
}

// Gives nullopt on timeout and may then be called again. Once the exit is known the stored status
// is returned at once. On success the reader has been joined, so lines_ holds the whole output.
std::optional<int> Harness::WaitExit(std::chrono::milliseconds timeout) {
  if (exitStatus_ || pid_ <= 0) {
    return exitStatus_;
  }
  // A pidfd turns "wait with a timeout" into one poll.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd < 0) {
    ThrowErrno("pidfd_open");
  }
  pollfd p{pidfd, POLLIN, 0};
  // A pidfd becomes readable when the process ends, so the waitpid below does not hang.
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  ::close(pidfd);
  if (ready <= 0) {
    return std::nullopt;
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (reader_.joinable()) {
    reader_.join();
  }
  return exitStatus_;
}

void Harness::Kill() {
  if (pid_ > 0 && !exitStatus_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exitStatus_ = 128 + SIGKILL;
  }
}

// The match runs with mutex_ held, so it must not call Lines, LineCount or CountLines, which lock
// it too. next survives each wake-up, so a line is tested once.
template <typename Match>
std::optional<std::string> Harness::WaitFor(Match match, std::chrono::milliseconds timeout,
                                            std::size_t fromLine) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  std::size_t next = fromLine;
  for (;;) {
    for (; next < lines_.size(); ++next) {
      if (match(lines_[next])) {
        return lines_[next];
      }
    }
    // Checked after the scan, so lines that came with the end of output are still tested before
    // giving up.
    if (outputEnded_ || (pid_ <= 0)) {
      return std::nullopt;
    }
    // A timeout ends the wait only if no line is untested; lines added just before the deadline
    // get one more pass.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && next == lines_.size()) {
      return std::nullopt;
    }
  }
}

// Pass an earlier LineCount() as fromLine to ignore lines logged before that moment.
std::optional<std::string> Harness::WaitForLine(const std::string& text,
                                                std::chrono::milliseconds timeout,
                                                std::size_t fromLine) {
  return WaitFor([&](const std::string& line) { return line.find(text) != std::string::npos; },
                 timeout, fromLine);
}

std::optional<std::string> Harness::WaitForLineMatching(const std::regex& pattern,
                                                        std::chrono::milliseconds timeout,
                                                        std::size_t fromLine) {
  return WaitFor([&](const std::string& line) { return std::regex_search(line, pattern); }, timeout,
                 fromLine);
}

std::vector<std::string> Harness::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::size_t Harness::LineCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_.size();
}

std::size_t Harness::CountLines(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t count = 0;
  for (const auto& line : lines_) {
    count += line.find(text) != std::string::npos ? 1 : 0;
  }
  return count;
}

// Sends to the loopback address. True means the kernel took the whole datagram, not that a
// receiver has read it.
bool Harness::SendUdp(const std::string& payload, bool ipv6, uint16_t port) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  ssize_t sent = -1;
  if (ipv6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_loopback;
    sent = ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                    sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sent = ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                    sizeof addr);
  }
  ::close(fd);
  return sent == static_cast<ssize_t>(payload.size());
}

// Sums the bytes waiting unread on UDP port 6831, which these tables print as hexadecimal 1AAF,
// over IPv4 and IPv6. The first line of each table is a heading. The queue field is "tx:rx" in
// hexadecimal, so "00000000:00000300" adds 768.
std::uint64_t UdpQueued() {
  std::uint64_t queued = 0;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      if (local.ends_with(":1AAF")) {
        queued += std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
      }
    }
  }
  return queued;
}

// A file that cannot be opened gives an empty string.
std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Prometheus::Prometheus(const std::filesystem::path& dir, const std::string& scrapeConfigs)
    : dir_(dir) {
  const auto config = dir_ / "prometheus.yml";
  // A scrape's timeout is at most its interval; one second was too short
  // for a sanitizer build's scrape on a loaded machine, read as the target
  // down.
  std::ofstream(config) << "global:\n  scrape_interval: 2s\n  scrape_timeout: 2s\n"
                        << scrapeConfigs;
  // Named strings, because argv points into them until the spawn returns.
  const std::string configArg = "--config.file=" + config.string();
  const std::string dataArg = "--storage.tsdb.path=" + (dir_ / "tsdb").string();
  const char* argv[] = {"prometheus",       configArg.c_str(),
                        dataArg.c_str(),    "--web.listen-address=127.0.0.1:9090",
                        "--log.level=warn", nullptr};
  if (::posix_spawnp(&pid_, "prometheus", nullptr, nullptr, const_cast<char**>(argv), environ) !=
      0) {
    // A failed spawn leaves pid_ at 0, so the destructor signals nothing.
    pid_ = 0;
  }
}

Prometheus::~Prometheus() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

// Returns the value of the first series only, or nullopt when there is no answer or no result. The
// query is put between single quotes in a shell command, so it must not contain one.
std::optional<std::string> Prometheus::Query(const std::string& promql) const {
  const auto answer = dir_ / "query.json";
  // Without this, a failed curl would leave the previous answer to be read as the new one.
  std::filesystem::remove(answer);
  Testing::Shell("curl -s -m 5 -G -o " + answer.string() +
                 " http://127.0.0.1:9090/api/v1/query --data-urlencode 'query=" + promql + "'");
  const auto json = nlohmann::json::parse(ReadText(answer), nullptr, false);
  if (json.is_discarded() || !json.contains("data") || json["data"]["result"].empty()) {
    return std::nullopt;
  }
  // A sample is a pair of time and text: [1700000000, "3"] gives "3".
  return json["data"]["result"][0]["value"][1].get<std::string>();
}

}  // namespace PyloE2e
