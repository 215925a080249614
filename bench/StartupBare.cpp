// The floor of bench/startup_bench.py: a bare listener that does only what
// the daemon must do before the service manager may call it ready. It binds
// the agent's UDP port and the API's TCP port the way the daemon's doors do
// (both address families, one socket each), tells the service manager
// READY=1 through $NOTIFY_SOCKET, and waits for SIGINT or SIGTERM.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

constexpr int kUdpPort = 6831;
constexpr int kTcpPort = 6832;

int Bind(int family, int type, int port) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc = -1;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (rc == 0 && type == SOCK_STREAM) rc = ::listen(fd, SOMAXCONN);
  if (rc != 0) {
    std::perror("startup_bare: bind");
    std::exit(1);
  }
  return fd;
}

void NotifyReady() {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] != '/') return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  static const char kReady[] = "READY=1";
  ::sendto(fd, kReady, sizeof kReady - 1, 0, reinterpret_cast<const sockaddr*>(&address),
           sizeof address);
  ::close(fd);
}

}  // namespace

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  for (const int family : {AF_INET, AF_INET6}) {
    Bind(family, SOCK_DGRAM, kUdpPort);
    Bind(family, SOCK_STREAM, kTcpPort);
  }
  NotifyReady();
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
