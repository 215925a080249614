/*
 * Finds out whether the service's user can read the configured files and write in the configured
 * folders, while the check itself runs as root. CheckAsServiceUser first tries each one as root
 * and keeps those that work, then ErrorsAs repeats these in a forked child that has taken on the
 * identity IdentityOf looked up. The child sends one errno per try through a pipe, in order. A
 * refusal becomes a fault of the configuration key, while an identity that cannot be found or
 * taken gives only a warning.
 */
#include "app/detail/ServiceUser.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collector/runtime/FolderProbe.h"
#include "collector/runtime/JsonConfig.h"

namespace {

// Who the unit makes the process: its user, group and every group it is in.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

std::optional<Identity> IdentityOf(const std::string& user) {
  // The strings of `entry` point into this buffer, which the group lookups below overwrite; only
  // the numeric ids, copied before that, are used afterwards.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  Identity identity{.uid = entry.pw_uid, .gid = entry.pw_gid, .groups = {}};
  int count = 64;
  identity.groups.resize(static_cast<std::size_t>(count));
  // With too little room the call returns -1 and sets count to the number needed: a user in 80
  // groups fails with 64 slots and gets 80 for the second call. On success count is the number
  // filled in, and the resize below drops the rest.
  if (::getgrouplist(user.c_str(), entry.pw_gid, identity.groups.data(), &count) < 0) {
    identity.groups.resize(static_cast<std::size_t>(count));
    ::getgrouplist(user.c_str(), entry.pw_gid, identity.groups.data(), &count);
  }
  identity.groups.resize(static_cast<std::size_t>(count));
  // Added on top of the user's own groups; a name this host has no group for is skipped.
  for (const std::string_view name : kServiceGroups) {
    group groupEntry{};
    group* group = nullptr;
    if (::getgrnam_r(std::string(name).c_str(), &groupEntry, buffer.data(), buffer.size(),
                     &group) == 0 &&
        group != nullptr) {
      identity.groups.push_back(group->gr_gid);
    }
  }
  return identity;
}

// The errno of each of count tries as `identity` (0: it went well), from a
// child that takes that identity; empty when the child could not. A try
// makes only system calls: the child of a threaded process may do no more.
template <typename Try>
std::vector<int> ErrorsAs(const Identity& identity, std::size_t count, const Try& attempt) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe[0]);
    // setuid comes last: once root is given up, the process may no longer set its groups.
    if (::setgroups(identity.groups.size(), identity.groups.data()) != 0 ||
        ::setgid(identity.gid) != 0 || ::setuid(identity.uid) != 0) {
      ::_exit(1);
    }
    for (std::size_t i = 0; i < count; ++i) {
      const int error = attempt(i);
      if (::write(pipe[1], &error, sizeof error) != sizeof error) ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(pipe[1]);
  // The parent has closed its write end by now, so a child that dies early gives end of file here,
  // not an endless wait. If fork failed, child is -1 and both loops are skipped.
  std::vector<int> errors;
  int error = 0;
  while (child > 0 && errors.size() < count) {
    const ssize_t got = ::read(pipe[0], &error, sizeof error);
    if (got < 0 && errno == EINTR) continue;
    if (got != sizeof error) break;
    errors.push_back(error);
  }
  ::close(pipe[0]);
  int status = 0;
  while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // All or nothing: three results out of five are dropped, as the caller matches errors to its
  // tries by index.
  if (errors.size() != count) errors.clear();
  return errors;
}

int OpenError(const char* path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

}  // namespace

void CheckAsServiceUser(const JsonConfig& config, std::span<const ComponentFile> files,
                        std::span<const ServiceFolder> folders, std::string_view user) {
  if (files.empty() && folders.empty()) return;
  const std::string name(user);
  const std::optional<Identity> identity = IdentityOf(name);
  const uid_t self = ::geteuid();
  if (identity && self == identity->uid) return;  // the start's checks tried them as it
  const std::string unknown =
      "whether the service's user can read the files and write in the folders the "
      "configuration names is not known.";
  if (!identity) {
    config.Warn("There is no user `" + name + "` on this host (the package makes it, and its " +
                "unit runs the service as it): " + unknown);
    return;
  }
  if (self != 0) {
    config.Warn("`pylo --check-config` runs as user " + std::to_string(self) +
                ", neither root nor the service's user `" + name + "`: " + unknown);
    return;
  }
  // Those root cannot use either are the start's own faults already. The
  // probes' names are made before the child is.
  struct Tried {
    std::string_view key;
    std::string path;
    const FolderProbe* probe;  // null: a file to read
    bool mayMake;
  };
  std::vector<Tried> tried;
  for (const ComponentFile& file : files) {
    if (OpenError(file.path.c_str()) == 0) tried.push_back({file.key, file.path, nullptr, false});
  }
  // Held by pointer, so a growing vector moves only the pointers, and the raw ones kept in `tried`
  // stay valid.
  std::vector<std::unique_ptr<FolderProbe>> probes;
  for (const ServiceFolder& folder : folders) {
    probes.push_back(std::make_unique<FolderProbe>(folder.path.c_str()));
    if (FolderWriteError(*probes.back(), folder.mayMake) == 0) {
      tried.push_back({folder.key, folder.path, probes.back().get(), folder.mayMake});
    }
  }
  if (tried.empty()) return;
  const std::vector<int> errors = ErrorsAs(*identity, tried.size(), [&tried](std::size_t i) {
    return tried[i].probe ? FolderWriteError(*tried[i].probe, tried[i].mayMake)
                          : OpenError(tried[i].path.c_str());
  });
  // `tried` has at least one entry here, so no errors at all means the tries could not be
  // completed, not that they went well.
  if (errors.empty()) {
    config.Warn("Cannot take the identity of the service's user `" + name + "`: " + unknown);
    return;
  }
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (errors[i] == 0) continue;
    config.Fault(kError, "Key `" + std::string(tried[i].key) + "`: the service's user `" + name +
                             "` cannot " + (tried[i].probe ? "write in `" : "read `") +
                             tried[i].path + "`: " + std::strerror(errors[i]) + ".");
  }
}
