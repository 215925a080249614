#include "app/detail/Readiness.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace {

// A service manager's notification socket.
class NotifySocket {
 public:
  NotifySocket() {
    char dir[] = "/tmp/readiness-XXXXXX";
    dir_ = ::mkdtemp(dir);
    path_ = dir_ + "/notify";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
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
  NotifySocket manager;
  Readiness readiness(2);
  readiness.Arrived();
  EXPECT_EQ(manager.Take(), "");
  readiness.Arrived();
  EXPECT_EQ(manager.Take(), "READY=1");
  Readiness::Stopping();
  EXPECT_EQ(manager.Take(), "STOPPING=1");
}

TEST(Readiness, WithoutAServiceManagerNothingHappens) {
  ::unsetenv("NOTIFY_SOCKET");
  Readiness readiness(1);
  readiness.Arrived();
  Readiness::Stopping();
}

}  // namespace
