#pragma once

// The local front of the remote API: one Unix stream socket served by the
// same accept loop, head reader, body framing, bounds and deadlines as the
// TCP listener. Whoever the file's mode lets connect is served; each
// connection carries the kernel's account of its peer (SO_PEERCRED), which
// the provider chain of this listener turns into the caller's identity.
// All work runs on the event loop given to the constructor (the API thread).

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "sorn/core/common/Mutex.h"
#include "sorn/http/Server.h"

namespace Sorn::Transport::PicoHttp {

// The socket file one listener bound, so that a clean stop removes it, and
// only it: a file that replaced it since stays. Any thread.
class UnixSocketFile {
 public:
  // Remembers the file now at path (its device and inode).
  void Bound(const std::string& path);
  // Removes the file when the path still names the one bound; then forgets it.
  void Remove();

 private:
  Sorn::Mutex mutex_;
  std::string path_ GUARDED_BY(mutex_);
  dev_t device_ GUARDED_BY(mutex_) = 0;
  ino_t inode_ GUARDED_BY(mutex_) = 0;
  bool bound_ GUARDED_BY(mutex_) = false;
};

// Makes the socket's folder ready and the path free, or says why not:
// - missing folders are made (0755) one by one, never through a symbolic
//   link (only an existing link that root owns is followed, as /var/run);
//   the socket's own folder must not be a link at all;
// - a folder that every user may write without the sticky bit is refused;
// - a socket at the path that nobody answers on is removed; a live one
//   (another instance) and any other kind of file are left alone.
// Returns the empty text when the path is free.
std::string PrepareUnixSocketPath(const std::string& path);

// What PrepareUnixSocketPath would refuse, in its words, touching nothing:
// a missing folder is one this process may make in the last folder there;
// a socket at the path passes, and live says whether another process
// answers on it (Listen would then refuse it). For the start's checks
// before any door is made, and `pylo --check-config`'s.
std::string UnixSocketPathFault(const std::string& path, bool& live);

class UnixServer {
 public:
  // Connections at most, unless the configuration says otherwise: the
  // local callers are few.
  static constexpr std::size_t kDefaultMaxConnections = 32;

  // group: the name (or number) of the group that may connect besides the
  // owner, empty for none. file: told about the bound socket (may be null).
  UnixServer(boost::asio::io_context& io, std::string path, std::string group,
             Core::AsyncApiProviderPtr provider, Asio::Enqueuer enqueuer,
             std::shared_ptr<Log::Logger> logger, L10n::LocalizerPtr localizer, ServerConfig config,
             std::shared_ptr<UnixSocketFile> file = nullptr,
             const HeadHandlerFactory& makeHeadHandler = MakeBodyHttpHandler);
  ~UnixServer();
  UnixServer(const UnixServer&) = delete;
  UnixServer& operator=(const UnixServer&) = delete;

  // Prepares the path, binds, sets the file's mode (0600, or 0660 with the
  // group) and listens. On failure the reason is logged at error and
  // nothing listens; the TCP listener is not affected.
  std::error_code Listen();

  const std::string& Path() const { return path_; }
  // After a failed Listen: the reason it logged.
  const std::string& FailureText() const { return failure_; }
  const Asio::ConnectionLimiter& Limiter() const { return *core_.Limiter(); }

 private:
  using LocalStreamServer = Asio::StreamServer<boost::asio::local::stream_protocol>;

  std::error_code Fail(const std::string& reason);

  std::string path_;
  std::string group_;
  std::shared_ptr<Log::Logger> logger_;
  ListenerCore core_;
  std::shared_ptr<boost::asio::local::stream_protocol::acceptor> acceptor_;
  std::shared_ptr<LocalStreamServer> server_;
  std::shared_ptr<UnixSocketFile> file_;
  std::string failure_;
};

// Reads SO_PEERCRED into the stream; false when the kernel does not say.
bool TuneUnixStream(Asio::TimeoutBaseStream& stream);

}  // namespace Sorn::Transport::PicoHttp
