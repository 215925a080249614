#include "app/detail/Readiness.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"

namespace {

// The service manager's notification protocol (sd_notify(3)): one datagram
// of text to the AF_UNIX socket that $NOTIFY_SOCKET names, a path or, after
// an '@', an abstract name. Written here rather than taken from libsystemd,
// whose loading (seven libraries with their relocations) cost every start
// 3-4 ms for this one call. 0, or a negative errno.
int SendToServiceManager(const char* state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || name[0] == '\0') return 0;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(name);
  if ((name[0] != '/' && name[0] != '@') || length > sizeof address.sun_path) {
    return -EAFNOSUPPORT;
  }
  std::memcpy(address.sun_path, name, length);
  if (name[0] == '@') address.sun_path[0] = '\0';
  // A path is given with its terminating zero where it fits; an abstract
  // name is exactly its bytes.
  const socklen_t size =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length +
                             (name[0] == '/' && length < sizeof address.sun_path ? 1 : 0));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  const ssize_t sent = ::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), size);
  const int err = sent < 0 ? errno : 0;
  ::close(fd);
  return -err;
}

// The environment is left as it is: other threads may read it, and
// unsetenv is not safe beside them.
void Notify(const char* state) {
  const int rc = SendToServiceManager(state);
  if (rc < 0) {
    PYLO_LOG(GetDefaultLogger(), kWarning)
        << "Could not notify the service manager (" << state << "): error " << -rc;
  }
}

}  // namespace

void Readiness::Arrived() {
  if (pending_.fetch_sub(1) == 1) {
    Notify("READY=1");
  }
}

void Readiness::Stopping() { Notify("STOPPING=1"); }
