// The local listener in process: the socket file's preparation (folders,
// links, stale and live sockets, other files), its mode, its removal, and
// the kernel's peer credentials reaching the provider, which no TCP call
// and nothing a client sends can produce.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "sorn/core/call/AsyncActivation.h"
#include "sorn/core/call/MethodResult.h"
#include "sorn/core/data/DataValue.h"
#include "sorn/http/Server.h"
#include "sorn/http/UnixServer.h"
#include "tests/sorn/http/HttpTestSupport.h"
#include "tests/sorn/http/RecordingLogger.h"

namespace {

namespace fs = std::filesystem;
using namespace Sorn::Transport::PicoHttp;

// A temporary folder, removed with everything in it.
struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "pylo-unix-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::string path;
};

int ConnectUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A socket bound at path; listening (live) or not (stale once closed).
int BindUnix(const std::string& path, bool listen) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  if (listen) {
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  return fd;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

TEST(UnixSocketPath, FoldersAreMadeWithoutFollowingLinksAndOnlyStaleSocketsReplaced) {
  TempDir dir;
  // Missing folders are made, 0755 whatever the umask.
  const mode_t old = ::umask(0077);
  EXPECT_EQ(PrepareUnixSocketPath(dir.path + "/a/b/api.sock"), "");
  ::umask(old);
  EXPECT_TRUE(fs::is_directory(dir.path + "/a/b"));
  EXPECT_EQ(ModeOf(dir.path + "/a/b") & 07777, 0755u);

  // The socket's folder as a link (even to a good folder) and a link below
  // it that is not root's are refused; nothing is made behind them.
  fs::create_directory(dir.path + "/real");
  fs::create_directory_symlink(dir.path + "/real", dir.path + "/link");
  const bool root = ::geteuid() == 0;
  EXPECT_NE(PrepareUnixSocketPath(dir.path + "/link/api.sock").find("symbolic link"),
            std::string::npos);
  if (!root) {
    EXPECT_NE(PrepareUnixSocketPath(dir.path + "/link/x/api.sock").find("symbolic link"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path + "/real/x"));
  }

  // A folder every user may write: refused without the sticky bit only.
  fs::create_directory(dir.path + "/open");
  ::chmod((dir.path + "/open").c_str(), 0777);
  EXPECT_NE(PrepareUnixSocketPath(dir.path + "/open/api.sock").find("sticky"), std::string::npos);
  ::chmod((dir.path + "/open").c_str(), 01777);
  EXPECT_EQ(PrepareUnixSocketPath(dir.path + "/open/api.sock"), "");

  // What is at the path.
  const std::string live = dir.path + "/live.sock";
  const int liveFd = BindUnix(live, true);
  EXPECT_NE(PrepareUnixSocketPath(live).find("another process"), std::string::npos);
  EXPECT_TRUE(fs::exists(live));
  ::close(liveFd);

  const std::string stale = dir.path + "/stale.sock";
  ::close(BindUnix(stale, false));
  EXPECT_EQ(PrepareUnixSocketPath(stale), "");
  EXPECT_FALSE(fs::exists(stale));

  const std::string file = dir.path + "/file.sock";
  std::ofstream(file) << "keep";
  EXPECT_NE(PrepareUnixSocketPath(file).find("not a socket"), std::string::npos);
  EXPECT_TRUE(fs::exists(file));

  fs::create_symlink(stale, dir.path + "/dangling.sock");
  EXPECT_NE(PrepareUnixSocketPath(dir.path + "/dangling.sock").find("not a socket"),
            std::string::npos);

  EXPECT_NE(PrepareUnixSocketPath("relative.sock"), "");
  EXPECT_NE(PrepareUnixSocketPath(dir.path + "/" + std::string(120, 'x')), "");
}

// Answers every call with the caller's uid as the kernel gave it, or -1.
class PeerProvider : public Sorn::Core::AsyncApiProvider {
 public:
  std::string GetName() const override { return "PeerProvider"; }
  void Invoke(Sorn::Core::MethodIdentifierPtr, std::shared_ptr<const Sorn::Data::DataValue>,
              Sorn::Core::AsyncActivationPtr activation, Sorn::Core::ResultCallback cb) override {
    const auto& peer = activation->GetPeerCredentials();
    if (peer) {
      std::lock_guard lock(mutex);
      pids.push_back(peer->pid);
    }
    Sorn::Core::InvokeResultCb(
        cb,
        Sorn::Core::MethodResult::CreateOutput(
            Sorn::Data::IntegerValue::Create(peer ? static_cast<int64_t>(peer->uid) : -1)),
        Sorn::Progress::Final());
  }
  std::mutex mutex;
  std::vector<int32_t> pids;
};

class UnixServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    OnLoop([this] {
      unix_.reset();
      tcp_.reset();
    });
    work_.reset();
    io_.stop();
    thread_.join();
  }
  void OnLoop(const std::function<void()>& fn) {
    std::promise<void> done;
    boost::asio::post(io_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }
  Sorn::Asio::Enqueuer Enqueuer() {
    return [this](std::function<void()> task) { boost::asio::post(io_, std::move(task)); };
  }

  // One call on fd; the answer's output text.
  static std::string Output(int fd, const std::string& extraHeaders = "") {
    HttpTest::SendAll(fd, HttpTest::Post(HttpTest::Call("demo.peer", "who"),
                                         extraHeaders + "Connection: close\r\n"));
    const HttpTest::Received r = HttpTest::ReadToClose(fd);
    ::close(fd);
    const auto at = r.bytes.find("\"output\":");
    if (at == std::string::npos) return r.bytes;
    return r.bytes.substr(at + 9, r.bytes.find('}', at) - at - 9);
  }

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::thread thread_;
  std::shared_ptr<HttpTest::RecordingLogger> lines_ = std::make_shared<HttpTest::RecordingLogger>();
  std::shared_ptr<PeerProvider> provider_ = std::make_shared<PeerProvider>();
  std::unique_ptr<UnixServer> unix_;
  std::unique_ptr<TcpServer> tcp_;
};

// The same provider behind both listeners: only the local one's calls carry
// the kernel's account of the caller, and no header or body can add it.
TEST_F(UnixServerTest, LocalCallsCarryTheKernelsPeerAndTcpCallsNever) {
  TempDir dir;
  const std::string path = dir.path + "/run/api.sock";
  auto file = std::make_shared<UnixSocketFile>();
  OnLoop([&] {
    unix_ = std::make_unique<UnixServer>(io_, path, "", provider_, Enqueuer(), lines_, nullptr,
                                         ServerConfig{}, file);
    EXPECT_FALSE(unix_->Listen());
    tcp_ =
        std::make_unique<TcpServer>(io_, 0, provider_, Enqueuer(), lines_, nullptr, ServerConfig{});
    EXPECT_FALSE(tcp_->Listen());
  });
  EXPECT_EQ(ModeOf(path) & 07777, 0600u);
  EXPECT_TRUE(S_ISSOCK(ModeOf(path)));
  EXPECT_EQ(unix_->Limiter().Cap(), UnixServer::kDefaultMaxConnections);

  const int local = ConnectUnix(path);
  ASSERT_GE(local, 0);
  EXPECT_EQ(Output(local), std::to_string(::getuid()));
  {
    std::lock_guard lock(provider_->mutex);
    ASSERT_EQ(provider_->pids.size(), 1u);
    EXPECT_EQ(provider_->pids[0], ::getpid());
  }

  const std::string claims = "Authorization: Bearer x\r\nsorn-ctx-uid: 0\r\nX-Peer-Uid: 0\r\n";
  const int remote = HttpTest::Connect(tcp_->Endpoint4().port());
  ASSERT_GE(remote, 0);
  EXPECT_EQ(Output(remote, claims), "-1");

  // A second listener at the same path finds the first one alive.
  OnLoop([&] {
    UnixServer second(io_, path, "", provider_, Enqueuer(), lines_, nullptr, ServerConfig{});
    EXPECT_TRUE(second.Listen());
  });
  EXPECT_TRUE(fs::exists(path));

  file->Remove();
  EXPECT_FALSE(fs::exists(path));
  // Only the file it bound: a new one at the path stays.
  std::ofstream(path) << "another";
  file->Remove();
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(UnixServerTest, AGroupGivesMode0660AndAnUnknownGroupNoSocket) {
  TempDir dir;
  OnLoop([&] {
    unix_ = std::make_unique<UnixServer>(io_, dir.path + "/g.sock", std::to_string(::getgid()),
                                         provider_, Enqueuer(), lines_, nullptr, ServerConfig{});
    EXPECT_FALSE(unix_->Listen());
    UnixServer unknown(io_, dir.path + "/u.sock", "no-such-group-here", provider_, Enqueuer(),
                       lines_, nullptr, ServerConfig{});
    EXPECT_TRUE(unknown.Listen());
  });
  EXPECT_EQ(ModeOf(dir.path + "/g.sock") & 07777, 0660u);
  struct stat st {};
  ::lstat((dir.path + "/g.sock").c_str(), &st);
  EXPECT_EQ(st.st_gid, ::getgid());
  EXPECT_FALSE(fs::exists(dir.path + "/u.sock"));
}

}  // namespace
