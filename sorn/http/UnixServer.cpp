/*
 * Serves a local API over a Unix stream socket and looks after the socket's file from creation to
 * removal. Listen resolves the group, walks the path folder by folder to make it ready, then
 * binds, sets owner and mode, listens, records the file and starts the server, in that order. Path
 * checks report through a string that is empty on success, and Listen turns a non-empty one into a
 * logged failure. The recorded device and inode later let the file be removed only while it is
 * still the same socket. Accepted streams get their peer's credentials from the kernel.
 */
#include "sorn/http/UnixServer.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "sorn/core/common/Mutex.h"
#include "sorn/http/detail/Errors.h"

namespace Sorn::Transport::PicoHttp {

namespace {

// Sole owner of a descriptor, closed on destruction; -1 means none. It moves by assignment only,
// which is what the folder walk needs to step from parent to child.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep nothing.
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string ErrnoText(int error) { return std::strerror(error); }

// Splits on slashes and drops empty parts, so "/run//app" gives "run" and "app", and an empty
// string gives no parts.
std::vector<std::string> Components(const std::string& folder) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= folder.size()) {
    // With no slash left, find returns npos and min brings it down to the size; start then becomes
    // size + 1, which ends the loop.
    const std::size_t end = std::min(folder.find('/', start), folder.size());
    if (end > start) parts.push_back(folder.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Mode 1777, as /tmp usually has, passes; 0777 does not, since there any user could rename or
// delete another's entries.
bool WritableByAllWithoutSticky(const struct stat& st) {
  return (st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0;
}

// Whether a process answers on the socket at path: a non-blocking connect
// that succeeds, or finds the backlog full, means a listener.
enum class Answer { kLive, kStale, kUnknown };
Answer Probe(const std::string& path, int& error) {
  Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (probe.get() < 0) {
    error = errno;
    return Answer::kUnknown;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, which WalkSocketPath checks first; the zeroed address
  // supplies the terminating null.
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return Answer::kLive;
  }
  error = errno;
  if (error == EAGAIN || error == EINPROGRESS) return Answer::kLive;
  // Refused means the file is there but nobody listens on it. Other errors, such as a lack of
  // permission, prove nothing either way.
  if (error == ECONNREFUSED) return Answer::kStale;
  return Answer::kUnknown;
}

// The group id of a name or a number.
std::optional<gid_t> ResolveGroup(const std::string& group) {
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  // Names are tried first, so a group whose name is all digits wins over the id of that number.
  if (::getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    return found->gr_gid;
  }
  // At most nine digits are taken, so the largest value is 999999999: stoul cannot throw and the
  // id fits in 32 bits.
  if (!group.empty() && group.find_first_not_of("0123456789") == std::string::npos &&
      group.size() < 10) {
    return static_cast<gid_t>(std::stoul(group));
  }
  return std::nullopt;
}

}  // namespace

// Remembers which file was bound by device and inode, as the path alone could later lead to a
// different file. If lstat fails the record stays as it was.
void UnixSocketFile::Bound(const std::string& path) {
  struct stat st {};
  Sorn::MutexLock lock(mutex_);
  if (::lstat(path.c_str(), &st) != 0) return;
  path_ = path;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  bound_ = true;
}

void UnixSocketFile::Remove() {
  Sorn::MutexLock lock(mutex_);
  if (!bound_) return;
  // Cleared before the checks, so a record is used once, whatever their result; a second call does
  // nothing until Bound runs again.
  bound_ = false;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) return;
  // Another instance may have put its own socket at the path since; that one differs in inode or
  // device and must stay.
  if (st.st_dev != device_ || st.st_ino != inode_ || !S_ISSOCK(st.st_mode)) return;
  ::unlink(path_.c_str());
}

namespace {

// Prepare: make the missing folders and remove a stale socket. Otherwise
// nothing is touched: a missing folder is one the process may make in the
// last folder found, and any socket at the path is left for Listen to judge
// (live set when another process answers on it).
std::string WalkSocketPath(const std::string& path, bool prepare, bool& live) {
  if (path.empty() || path.front() != '/') return "the path is not absolute";
  // The size must leave room for the terminating null: with a sun_path of 108 bytes, 107 is the
  // longest path accepted.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return "the path is longer than " + std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) +
           " bytes";
  }
  const std::size_t slash = path.rfind('/');
  const std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return "the path names no file";
  const std::vector<std::string> folders = Components(path.substr(0, slash));

  // From here each folder is looked up relative to the open descriptor of its parent, so renaming
  // a folder already passed cannot redirect the rest of the walk.
  Fd dir(::open("/", O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  if (dir.get() < 0) return "cannot open /: " + ErrnoText(errno);
  std::string walked;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const std::string& part = folders[i];
    walked += "/" + part;
    if (part == "." || part == "..") return walked + " is not a plain folder name";
    // True for the last folder, the one that will hold the socket.
    const bool own = i + 1 == folders.size();
    struct stat st {};
    bool made = false;
    if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return "cannot examine " + walked + ": " + ErrnoText(errno);
      // Everything below a missing folder is missing too, so one test of write and search
      // permission here settles the check, with live left false.
      if (!prepare) {
        // The rest is made from here on, as this process.
        if (::faccessat(dir.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
          return "cannot make the folder " + walked + ": " + ErrnoText(errno);
        }
        return {};
      }
      // EEXIST is accepted because another process may have made the folder since fstatat looked.
      if (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
        return "cannot make the folder " + walked + ": " + ErrnoText(errno);
      }
      made = true;
    }
    int flags = O_DIRECTORY | O_RDONLY | O_CLOEXEC;
    // A link that root made (as /var/run) is the system's own; any other
    // link, and the socket's own folder as a link, would let its owner
    // choose where the socket goes.
    const bool systemLink = !made && S_ISLNK(st.st_mode) && st.st_uid == 0 && !own;
    if (!made && S_ISLNK(st.st_mode) && !systemLink) return walked + " is a symbolic link";
    // O_NOFOLLOW also covers a link swapped in between fstatat and openat.
    if (!systemLink) flags |= O_NOFOLLOW;
    Fd next(::openat(dir.get(), part.c_str(), flags));
    if (next.get() < 0) {
      const int error = errno;
      if (error == ELOOP) return walked + " is a symbolic link";
      if (error == ENOTDIR) return walked + " is not a folder";
      return "cannot open " + walked + ": " + ErrnoText(error);
    }
    // mkdir's mode passed through the umask.
    if (made && ::fchmod(next.get(), 0755) != 0) {
      return "cannot set the mode of " + walked + ": " + ErrnoText(errno);
    }
    // Read again from the open descriptor, so the mode judged is that of the folder itself, also
    // when a system link led to it.
    if (::fstat(next.get(), &st) != 0) return "cannot examine " + walked + ": " + ErrnoText(errno);
    if (WritableByAllWithoutSticky(st)) {
      return walked + " may be written by every user and has no sticky bit";
    }
    // Closes the parent and makes this folder the base for the next part.
    dir = std::move(next);
  }

  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return "cannot examine " + path + ": " + ErrnoText(errno);
  }
  if (!S_ISSOCK(st.st_mode)) return "a file that is not a socket is at the path; it is left alone";
  int error = 0;
  if (!prepare) {
    // An unknown answer counts as not live here, while in prepare mode it is an error, because
    // there the socket would be deleted.
    live = Probe(path, error) == Answer::kLive;
    return {};
  }
  switch (Probe(path, error)) {
    case Answer::kLive:
      return "another process answers on the socket (another instance?)";
    case Answer::kUnknown:
      return "cannot tell whether the socket at the path is in use: " + ErrnoText(error);
    case Answer::kStale:
      break;
  }
  // ENOENT is fine: the socket has gone already, which is the aim.
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return "cannot remove the stale socket: " + ErrnoText(errno);
  }
  return {};
}

}  // namespace

// The live flag is dropped because, when preparing, a live socket already comes back as a reason.
std::string PrepareUnixSocketPath(const std::string& path) {
  bool live = false;
  return WalkSocketPath(path, true, live);
}

// An empty result with live set means the path is sound but a process is answering on it.
std::string UnixSocketPathFault(const std::string& path, bool& live) {
  live = false;
  return WalkSocketPath(path, false, live);
}

// Asks the kernel who is at the other end and stores it on the stream; on false the stream has
// been given no credentials.
bool TuneUnixStream(Asio::TimeoutBaseStream& stream) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(stream.GetSocket().native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials,
                   &length) != 0 ||
      length != sizeof credentials) {
    return false;
  }
  stream.SetPeerCredentials(Core::PeerCredentials{static_cast<uint32_t>(credentials.uid),
                                                  static_cast<uint32_t>(credentials.gid),
                                                  static_cast<int32_t>(credentials.pid)});
  return true;
}

// Nothing is opened here: the acceptor stays closed until Listen, and server_ is built on that
// same acceptor.
UnixServer::UnixServer(boost::asio::io_context& io, std::string path, std::string group,
                       Core::AsyncApiProviderPtr provider, Asio::Enqueuer enqueuer,
                       std::shared_ptr<Log::Logger> logger, L10n::LocalizerPtr localizer,
                       ServerConfig config, std::shared_ptr<UnixSocketFile> file,
                       const HeadHandlerFactory& makeHeadHandler)
    : path_(std::move(path)),
      group_(std::move(group)),
      logger_(logger),
      core_(
          io, std::move(provider), std::move(enqueuer), std::move(logger), std::move(localizer),
          [&config] {
            // Zero stands for the default limit, filled in before core_ receives the config.
            if (config.maxConnections == 0) config.maxConnections = kDefaultMaxConnections;
            return config;
          }(),
          makeHeadHandler),
      acceptor_(std::make_shared<boost::asio::local::stream_protocol::acceptor>(io)),
      file_(std::move(file)) {
  server_ = std::make_shared<LocalStreamServer>(io, acceptor_, core_.Timeouts(), core_.Handler(),
                                                logger_, core_.Limiter(), TuneUnixStream,
                                                core_.AcceptWatch(false));
}

// Closing does not delete the socket file; that is left to UnixSocketFile::Remove. The error_code
// overload keeps the destructor from throwing.
UnixServer::~UnixServer() {
  boost::system::error_code ignored;
  acceptor_->close(ignored);
}

// Common exit for Listen's failures: the caller gets one error code for all of them, and the
// detail stays in failure_ and the log. It leaves the file alone, so steps after bind unlink it
// first.
std::error_code UnixServer::Fail(const std::string& reason) {
  SORN_LOG(logger_, 4) << "Local API socket " << path_ << " not offered: " << reason;
  failure_ = reason;
  boost::system::error_code ignored;
  acceptor_->close(ignored);
  return Error::MakeErrorCode(Error::kListenFailed);
}

std::error_code UnixServer::Listen() {
  std::optional<gid_t> group;
  if (!group_.empty()) {
    group = ResolveGroup(group_);
    if (!group) return Fail("no group \"" + group_ + "\"");
  }
  // Must come before bind, which fails if any file, even a stale socket, is at the path.
  const std::string reason = PrepareUnixSocketPath(path_);
  if (!reason.empty()) return Fail(reason);
  boost::system::error_code ec;
  if (acceptor_->open(boost::asio::local::stream_protocol(), ec)) {
    return Fail("open: " + ec.message());
  }
  if (acceptor_->bind(boost::asio::local::stream_protocol::endpoint(path_), ec)) {
    return Fail("bind: " + ec.message());
  }
  // Nobody can connect before listen, so the mode is right before anyone may.
  const mode_t mode = group ? 0660 : 0600;
  // A uid of -1 leaves the owner unchanged. The group is set first, so 0660 is never applied for
  // the wrong group.
  if ((group && ::chown(path_.c_str(), static_cast<uid_t>(-1), *group) != 0) ||
      ::chmod(path_.c_str(), mode) != 0) {
    // Saved first because unlink may overwrite errno.
    const int error = errno;
    ::unlink(path_.c_str());
    return Fail("cannot set the socket's owner and mode: " + ErrnoText(error));
  }
  if (acceptor_->listen(128, ec)) {
    ::unlink(path_.c_str());
    return Fail("listen: " + ec.message());
  }
  // Recorded only once listening has succeeded, so a failed Listen leaves no new record for Remove
  // to act on.
  if (file_) file_->Bound(path_);
  SORN_LOG(logger_, 2) << "Local API listening on: " << path_
                       << (group ? " (mode 0660, group " + group_ + ")" : " (mode 0600)");
  core_.LogBounds("Local API: ");
  server_->Start();
  return {};
}

}  // namespace Sorn::Transport::PicoHttp
