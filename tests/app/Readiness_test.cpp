#include "app/detail/Readiness.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>

#include "collector/runtime/Service.h"

namespace {

// A service manager's notification socket: a path, or an abstract name
// ("@name" in $NOTIFY_SOCKET), as systemd gives in containers.
class NotifySocket {
 public:
  explicit NotifySocket(bool abstract = false) {
    char dir[] = "/tmp/readiness-XXXXXX";
    dir_ = ::mkdtemp(dir);
    path_ = dir_ + "/notify";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t size = sizeof address;
    if (abstract) {
      // Unique as the folder is; exactly its bytes, no terminating zero.
      const std::string name = "pylo-test" + path_;
      std::memcpy(address.sun_path + 1, name.data(), name.size());
      size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      ::setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
    } else {
      std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
      ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  // What was sent, or "" when nothing waits (sd_notify sends before it returns).
  std::string Take() {
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
};

TEST(Readiness, ReadyOnceEveryPartArrived) {
  for (const bool abstract : {false, true}) {
    NotifySocket manager(abstract);
    Readiness readiness(2);
    readiness.Arrived();
    EXPECT_EQ(manager.Take(), "") << abstract;
    readiness.Arrived();
    EXPECT_EQ(manager.Take(), "READY=1") << abstract;
    Readiness::Stopping();
    EXPECT_EQ(manager.Take(), "STOPPING=1") << abstract;
  }
}

// Without a service manager, or with a name no socket can have, the
// service goes on (the latter with a warning).
TEST(Readiness, WithoutAServiceManagerNothingHappens) {
  InitProcessObjects();  // the default logger, for the warnings
  for (const char* name :
       {static_cast<const char*>(nullptr), "", "relative/notify", "/nonexistent/notify"}) {
    if (name) {
      ::setenv("NOTIFY_SOCKET", name, 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
    Readiness readiness(1);
    readiness.Arrived();
    Readiness::Stopping();
  }
  ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
