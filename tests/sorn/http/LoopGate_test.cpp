// Work a listener hands to another thread (a route's answer, a body read
// apart, a call answered elsewhere), let go of by that thread after the
// listener and its loop have ended, as an intake's decoder may: nothing of
// the loop may be touched then, and the connection that work was for goes
// with the loop instead of waiting for it.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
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

#include "sorn/core/call/AsyncApiProvider.h"
#include "sorn/core/call/MethodResult.h"
#include "sorn/core/data/DataValue.h"
#include "sorn/http/ResourceHandler.h"
#include "sorn/http/Server.h"
#include "sorn/http/detail/LoopGate.h"
#include "sorn/http/detail/Transaction.h"
#include "tests/sorn/http/HttpTestSupport.h"
#include "tests/sorn/http/RecordingLogger.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using namespace Sorn::Transport::PicoHttp;
using Sorn::Asio::LoopGate;
using Sorn::Asio::LoopTicket;

// A loop on a thread of its own that the test ends whole, as a door's owner
// does: the loop stopped, its thread joined, its server and then its
// io_context destroyed.
class Loop {
 public:
  Loop() : thread_([this] { io_->run(); }) {}
  ~Loop() { End(); }

  void OnLoop(const std::function<void()>& fn) {
    std::promise<void> done;
    boost::asio::post(*io_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }
  void Listen(ServerConfig config, Sorn::Core::AsyncApiProviderPtr provider,
              const HeadHandlerFactory& factory = MakeBodyHttpHandler) {
    OnLoop([&] {
      server_ = std::make_unique<TcpServer>(*io_, 0, std::move(provider), nullptr, lines_, nullptr,
                                            std::move(config), factory);
      ASSERT_FALSE(server_->Listen());
    });
  }
  uint16_t Port() const { return server_->Endpoint4().port(); }
  const TcpServer& Server() const { return *server_; }
  boost::asio::io_context& Io() { return *io_; }

  void End() {
    if (!io_) return;
    work_.reset();
    io_->stop();
    thread_.join();
    server_.reset();
    io_.reset();
  }

 private:
  std::unique_ptr<boost::asio::io_context> io_ = std::make_unique<boost::asio::io_context>();
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_->get_executor()};
  std::shared_ptr<HttpTest::RecordingLogger> lines_ = std::make_shared<HttpTest::RecordingLogger>();
  std::unique_ptr<TcpServer> server_;
  std::thread thread_;
};

// Notes the thread it ends on.
struct Noted {
  explicit Noted(std::promise<std::thread::id>& ended) : ended_(ended) {}
  ~Noted() { ended_.set_value(std::this_thread::get_id()); }
  std::promise<std::thread::id>& ended_;
};

TEST(LoopGate, ATicketsObjectIsUsedAndEndsOnItsLoopOrWithIt) {
  Loop loop;
  std::thread::id loopThread;
  std::promise<std::thread::id> firstEnded;
  std::promise<std::thread::id> secondEnded;
  std::optional<LoopTicket<Noted>> first;
  std::optional<LoopTicket<Noted>> second;
  loop.OnLoop([&] {
    loopThread = std::this_thread::get_id();
    auto gate = LoopGate::Of(loop.Io());
    first = gate->Lend(std::make_shared<Noted>(firstEnded));
    second = gate->Lend(std::make_shared<Noted>(secondEnded));
  });
  auto gate = LoopGate::Of(loop.Io());
  EXPECT_EQ(gate->Lent(), 2u);

  // Another thread uses its ticket and lets go of it: both on the loop.
  std::promise<std::thread::id> usedOn;
  std::thread([&, ticket = std::move(*first)] {
    ticket.Post(
        [&](const std::shared_ptr<Noted>&) { usedOn.set_value(std::this_thread::get_id()); });
  }).join();
  first.reset();
  EXPECT_EQ(usedOn.get_future().get(), loopThread);
  EXPECT_EQ(firstEnded.get_future().get(), loopThread);

  // A ticket held past the loop's end: its object went with the io_context,
  // and the ticket does nothing after.
  auto secondEnd = secondEnded.get_future();
  loop.End();
  ASSERT_EQ(secondEnd.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(secondEnd.get(), std::this_thread::get_id());
  EXPECT_EQ(gate->Lent(), 0u);
  bool used = false;
  second->Post([&](const std::shared_ptr<Noted>&) { used = true; });
  second.reset();
  EXPECT_FALSE(gate->Post([&] { used = true; }));
  EXPECT_FALSE(used);
}

// Sends bytes on a new connection (a safety timeout of 10 s on its reads).
int Send(uint16_t port, const std::string& bytes) {
  const int fd = HttpTest::Connect(port, false, 10);
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(HttpTest::SendAll(fd, bytes));
  return fd;
}

// The connection ends with no answer: closed by the loop's end.
void ExpectClosedUnanswered(int fd, const char* what) {
  const HttpTest::Received received = HttpTest::ReadToClose(fd);
  ::close(fd);
  EXPECT_TRUE(received.closed) << what << ": still open after the loop ended";
  EXPECT_EQ(received.bytes, "") << what;
}

// An intake's route hands its body to another thread, which answers (and
// lets go of the answer) only after the listener's loop has ended.
TEST(LoopGateDoors, ARouteAnswerLetGoAfterTheLoopEndedTouchesNothingOfIt) {
  std::mutex mutex;
  std::vector<BodyRoute::Answer> held;
  BodyRoute route;
  route.check = [](const ServerDetail::Request&) -> std::optional<Resource> { return {}; };
  route.take = [&](const ServerDetail::Request&, std::string, BodyRoute::Answer answer) {
    std::lock_guard lock(mutex);
    held.push_back(std::move(answer));
  };
  route.tooLarge = [] { return Resource{}; };
  Loop loop;
  loop.Listen({}, nullptr, MakeBodyResourceHandlerFactory(std::move(route), 1 << 20, 30s));
  const int fd = Send(loop.Port(), HttpTest::Post("{}"));
  ASSERT_TRUE(Testing::WaitUntil([&] {
    std::lock_guard lock(mutex);
    return held.size() == 1;
  }));
  loop.End();
  ExpectClosedUnanswered(fd, "the route's");
  std::thread([&] {
    held.front()(Resource{});
    held.clear();
  }).join();
}

// Keeps every call's result callback and answers none.
class HoldingProvider : public Sorn::Core::AsyncApiProvider {
 public:
  std::string GetName() const override { return "HoldingProvider"; }
  void Invoke(Sorn::Core::MethodIdentifierPtr, std::shared_ptr<const Sorn::Data::DataValue>,
              Sorn::Core::AsyncActivationPtr, Sorn::Core::ResultCallback cb) override {
    std::lock_guard lock(mutex);
    held.push_back(std::move(cb));
  }
  std::size_t Held() {
    std::lock_guard lock(mutex);
    return held.size();
  }
  std::mutex mutex;
  std::vector<Sorn::Core::ResultCallback> held;
};

// The API's two hand-offs: a wide body read on the reading thread, and a
// call answered on a thread of its service's own; and a wide body waiting
// for room behind the first, held by nothing but its wait.
TEST(LoopGateDoors, ABodyReadApartAndACallAnsweredAfterTheLoopEndedTouchNothingOfIt) {
  std::mutex mutex;
  std::vector<std::function<void()>> tasks;
  ServerConfig config;
  config.bounds.wideBodyLimit = 1;  // one wide body at a time
  config.readApart = [&](std::function<void()> task) {
    std::lock_guard lock(mutex);
    tasks.push_back(std::move(task));
  };
  auto provider = std::make_shared<HoldingProvider>();
  Loop loop;
  loop.Listen(config, provider);
  const std::string call = HttpTest::Call("demo.calc", "add", R"("a":1,"b":2)");
  const int wide = Send(loop.Port(), HttpTest::Post(call + std::string(kReadApartBytes, ' ')));
  const int small = Send(loop.Port(), HttpTest::Post(call));
  ASSERT_TRUE(Testing::WaitUntil([&] {
    std::lock_guard lock(mutex);
    return tasks.size() == 1 && provider->Held() == 1;
  }));
  const int waiting = Send(loop.Port(), HttpTest::Post(call + std::string(kReadApartBytes, ' ')));
  ASSERT_TRUE(Testing::WaitUntil([&] {
    std::size_t waits = 0;
    loop.OnLoop([&] { waits = loop.Server().Limiter().WideBodiesWaiting(); });
    return waits == 1;
  }));
  loop.End();
  ExpectClosedUnanswered(wide, "the wide body's");
  ExpectClosedUnanswered(small, "the call's");
  ExpectClosedUnanswered(waiting, "the waiting body's");
  std::thread([&] {
    tasks.front()();
    tasks.clear();
    Sorn::Core::InvokeResultCb(
        provider->held.front(),
        Sorn::Core::MethodResult::CreateOutput(Sorn::Data::IntegerValue::Create(3)),
        Sorn::Progress::Final());
    provider->held.clear();
  }).join();
}

}  // namespace
