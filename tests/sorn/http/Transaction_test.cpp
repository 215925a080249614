// The transaction in process: a server on its own loop thread over a test
// provider (a real local provider with a calculator interface, plus streaming
// and odd results the daemon cannot show yet). Clients are raw blocking
// sockets; every response is read back by the independent reader of
// HttpResponses.py.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "sorn/core/common/Log.h"
#include "sorn/core/data/DataValue.h"
#include "sorn/core/provider/AsyncLocalProvider.h"
#include "sorn/core/provider/OperationInput.h"
#include "sorn/http/Server.h"
#include "sorn/http/StreamHandler.h"
#include "sorn/http/detail/Transaction.h"
#include "tests/sorn/core/provider/ProviderTestSupport.h"
#include "tests/sorn/http/HttpTestSupport.h"
#include "tests/sorn/http/RecordingLogger.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using namespace Sorn::Transport::PicoHttp;
using namespace HttpTest;
using nlohmann::json;
using Sorn::Core::MethodResult;

// "demo.stream": results through continuations ("three": 1, 2 from another
// thread, 3; "failing": 1 then an error; "endless": until declined);
// "demo.odd.noerror": an error result without an error value; everything
// else goes to the local provider with "demo.calc" (add, bad).
constexpr std::size_t kBigAnswer = 2 << 20;

class TestProvider : public Sorn::Core::AsyncApiProvider {
 public:
  explicit TestProvider(Sorn::Core::AsyncApiProviderPtr next) : next_(std::move(next)) {}
  ~TestProvider() override {
    for (auto& t : threads_) t.join();
  }

  std::string GetName() const override { return "TestProvider"; }
  void Invoke(Sorn::Core::MethodIdentifierPtr methodId,
              std::shared_ptr<const Sorn::Data::DataValue> input,
              Sorn::Core::AsyncActivationPtr activation, Sorn::Core::ResultCallback cb) override {
    const std::string& service = methodId->GetInterfaceIdentifier()->GetName();
    const std::string& name = methodId->GetName();
    if (service == "demo.odd") {
      Sorn::Core::InvokeResultCb(cb, std::make_shared<MethodResult>(nullptr, nullptr, true),
                                 Sorn::Progress::Final());
    } else if (service == "demo.stream") {
      Deliver(name, 1, std::move(cb));
    } else {
      next_->Invoke(std::move(methodId), std::move(input), std::move(activation), std::move(cb));
    }
  }

  std::atomic<int> declined{0};
  std::atomic<int> delivered{0};

 private:
  void Deliver(const std::string& name, int n, Sorn::Core::ResultCallback cb) {
    ++delivered;
    Sorn::Core::MethodResultPtr result =
        name == "failing" && n == 2
            ? MethodResult::CreateError(
                  Sorn::Data::MakeStdError("com.morvex.sorn.std.errors.not_found", {}))
            : MethodResult::CreateOutput(Sorn::Data::IntegerValue::Create(n));
    Sorn::Core::ResultContinuation next;
    if (!(name == "three" && n == 3)) {
      next = [this, name, n](std::shared_ptr<Sorn::Core::AsyncApiResultCb> holder) {
        if (!holder) {
          ++declined;
          return;
        }
        if (n == 1) {
          // The second result comes from a thread of the provider's own.
          std::lock_guard lock(mutex_);
          threads_.emplace_back([this, name, holder] { Deliver(name, 2, holder->callback); });
          return;
        }
        Deliver(name, n + 1, holder->callback);
      };
    }
    Sorn::Core::InvokeResultCb(cb, result, Sorn::Progress::Final(), std::move(next));
  }

  Sorn::Core::AsyncApiProviderPtr next_;
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// The answers of "demo.calc" "paged" and "whole": the same list of
// kPagedItems structures, the first page its own elements and the rest in
// pages made as they are written, or all of it at once. Pages alive are
// counted (and the most at once).
constexpr int kItemsPerPage = 50;
constexpr int kPagedItems = 16'000;  // about 2.4 MB of text

std::atomic<int> livePages{0};
std::atomic<int> mostLivePages{0};

Sorn::Data::DataValuePtr PagedItem(int n) {
  auto item = Sorn::Data::StructValue::Create("demo.item");
  item->SetField("n", Sorn::Data::IntegerValue::Create(n));
  item->SetField("text", Sorn::Data::StringValue::Create(std::string(100, 't')));
  return item;
}

class CountedPages final : public Sorn::Data::ListPages {
 public:
  std::shared_ptr<const Sorn::Data::ListValue> Next() override {
    if (next_ >= kPagedItems) return nullptr;
    struct Held {
      ~Held() { --livePages; }
      std::shared_ptr<Sorn::Data::ListValue> list =
          Sorn::Data::ListValue::Create(Sorn::Data::ListValue::kUnspecified);
    };
    auto held = std::make_shared<Held>();
    for (int i = 0; i < kItemsPerPage && next_ < kPagedItems; ++i) {
      held->list->push_back(PagedItem(next_++));
    }
    const int live = ++livePages;
    for (int most = mostLivePages;
         live > most && !mostLivePages.compare_exchange_weak(most, live);) {
    }
    return {held, held->list.get()};
  }

 private:
  int next_ = kItemsPerPage;
};

Sorn::Data::DataValuePtr PagedAnswer(bool paged) {
  auto list = Sorn::Data::ListValue::Create(Sorn::Data::ListValue::kUnspecified);
  for (int n = 0; n < (paged ? kItemsPerPage : kPagedItems); ++n) list->push_back(PagedItem(n));
  if (paged) list->SetPages(std::make_shared<CountedPages>());
  return list;
}

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace Sorn::Provider;
    std::vector<std::shared_ptr<AsyncApiMethod>> lists;
    for (const bool paged : {true, false}) {
      lists.push_back(Sorn::Provider::Testing::MakeMethod(
          paged ? "paged" : "whole", Sorn::OperationInput::GetDefinition(),
          Sorn::Data::OpaqueDefinition::Create(), {}, [paged](const Sorn::Data::DataValuePtr&) {
            return Sorn::Provider::Testing::Answer{PagedAnswer(paged), nullptr};
          }));
    }
    auto add = Sorn::Provider::Testing::MakeMethod(
        "add", Sorn::Provider::Testing::AddInputDefinition(),
        Sorn::Data::IntegerDefinition::Create(), {}, [](const Sorn::Data::DataValuePtr& input) {
          const auto& fields =
              std::static_pointer_cast<const Sorn::Data::StructValue>(input)->GetFields();
          auto value = [&](const char* name) {
            return std::static_pointer_cast<const Sorn::Data::IntegerValue>(fields.at(name))
                ->GetValue();
          };
          return Sorn::Provider::Testing::Answer{
              Sorn::Data::IntegerValue::Create(value("a") + value("b")), nullptr};
        });
    // Answers a string where its definition says integer.
    auto bad = Sorn::Provider::Testing::MakeMethod(
        "bad", Sorn::OperationInput::GetDefinition(), Sorn::Data::IntegerDefinition::Create(), {},
        [](const Sorn::Data::DataValuePtr&) {
          return Sorn::Provider::Testing::Answer{Sorn::Data::StringValue::Create("five"), nullptr};
        });
    // A text of kBigAnswer bytes: an answer far larger than socket buffers.
    auto big = Sorn::Provider::Testing::MakeMethod(
        "big", Sorn::OperationInput::GetDefinition(), Sorn::Data::StringDefinition::Create(), {},
        [](const Sorn::Data::DataValuePtr&) {
          return Sorn::Provider::Testing::Answer{
              Sorn::Data::StringValue::Create(std::string(kBigAnswer, 'b')), nullptr};
        });
    auto iface = LockFreeAsyncApiInterface::Create(
        Sorn::Core::InterfaceIdentifier::Create("demo.calc"),
        std::vector<std::shared_ptr<AsyncApiMethod>>{add, bad, big, lists[0], lists[1]});
    Sorn::Asio::Enqueuer enqueuer = [this](std::function<void()> task) {
      boost::asio::post(io_, std::move(task));
    };
    provider_ = std::make_shared<TestProvider>(
        AsyncLocalProvider<>::Create(enqueuer, std::vector<AsyncApiInterfacePtr>{iface}));
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    OnLoop([this] { server_.reset(); });
    work_.reset();
    io_.stop();
    thread_.join();
    provider_.reset();
  }

  void OnLoop(const std::function<void()>& fn) {
    std::promise<void> done;
    boost::asio::post(io_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  void Start(uint64_t limit = 2'500'000) {
    ServerConfig config;
    config.httpBodySizeLimitInBytes = limit;
    Start(config);
  }
  void Start(const ServerConfig& config) {
    OnLoop([&] {
      Sorn::Asio::Enqueuer enqueuer = [this](std::function<void()> task) {
        boost::asio::post(io_, std::move(task));
      };
      server_ = std::make_unique<TcpServer>(io_, 0, provider_, enqueuer, lines_, nullptr, config);
      ASSERT_FALSE(server_->Listen());
    });
  }
  uint16_t Port() const { return server_->Endpoint4().port(); }

  // One connection: bytes sent in one write, everything read to the close.
  Received Exchange(const std::string& bytes) {
    const int fd = Connect(Port());
    EXPECT_GE(fd, 0);
    SendAll(fd, bytes);
    Received r = ReadToClose(fd);
    ::close(fd);
    return r;
  }

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::thread thread_;
  std::shared_ptr<RecordingLogger> lines_ = std::make_shared<RecordingLogger>();
  std::shared_ptr<TestProvider> provider_;
  std::unique_ptr<TcpServer> server_;
};

std::string Add(int a, int b) {
  return Call("demo.calc", "add", R"("a":)" + std::to_string(a) + R"(,"b":)" + std::to_string(b));
}

const std::string kBadRequest(kBadRequestReply);

// Every kind of call and body on one kept-alive connection, sent in one
// write; the last request asks to close.
TEST_F(TransactionTest, CallsOfEveryFramingOnOneKeptAliveConnection) {
  Start();
  struct Case {
    const char* name;
    std::string request;
    std::string error;    // expected "sorn-error", "" for none
    std::string inBody;   // a text the body holds
    bool chunked = true;  // else a Content-Length reply
  };
  const std::vector<Case> cases = {
      {"content-length", Post(Add(2, 3)), "", R"("result":{"output":5})"},
      {"chunked, pieces of 7 with an extension",
       "POST /api HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: "
       "chunked\r\n\r\n" +
           std::string("4;ext=1\r\n") + Add(1, 1).substr(0, 4) + "\r\n" +
           Chunked(Add(1, 1).substr(4), 7, "0\r\nX-Trailer: t\r\n\r\n"),
       "", R"("output":2})"},
      {"100-continue", Post(Add(4, 4), "Expect: 100-continue\r\n"), "", R"("output":8})"},
      {"100-continue chunked", PostChunked(Add(5, 5), "Expect: 100-continue\r\n", 3), "",
       R"("output":10})"},
      {"output against its definition", Post(Call("demo.calc", "bad")),
       "com.morvex.sorn.std.errors.internal_server_error", "sorn.invoke.invalid.output"},
      {"error flag without an error", Post(Call("demo.odd", "noerror")),
       "com.morvex.sorn.std.errors.internal_server_error", "internal_server_error"},
      {"unknown service", Post(Call("demo.none", "get")),
       "com.morvex.sorn.std.errors.operation_not_found", "sorn.provider.interface.unknown"},
      {"empty body", Post(""), "invalid_request", "-32700", false},
      {"empty chunked body", PostChunked(""), "invalid_request", "-32700", false},
      {"not JSON", Post("{nope"), "invalid_request", "-32700", false},
      {"service header against the body", Post(Add(1, 2), "sorn-service: demo.other\r\n"),
       "invalid_request", "-31001", false},
      {"close", Post(Add(0, 0), "Connection: close\r\n"), "", R"("output":0})"},
  };
  std::string all;
  for (const auto& c : cases) all += c.request;
  const Received r = Exchange(all);
  EXPECT_TRUE(r.closed);
  const json responses = Responses(r.bytes);
  // Two interim replies for the two 100-continue requests.
  ASSERT_EQ(responses.size(), cases.size() + 2) << responses.dump(1);
  std::size_t i = 0;
  for (const auto& c : cases) {
    if (std::string(c.name).rfind("100-continue", 0) == 0) {
      EXPECT_EQ(responses[i].value("line", ""), "HTTP/1.1 100 Continue") << c.name;
      ++i;
    }
    const json& response = responses[i++];
    SCOPED_TRACE(std::string(c.name) + ": " + response.dump());
    EXPECT_EQ(response["status"], 200);
    EXPECT_TRUE(response["json"]);
    EXPECT_EQ(HeaderOf(response, "sorn-error"), c.error);
    EXPECT_NE(response["body"].get<std::string>().find(c.inBody), std::string::npos);
    EXPECT_EQ(HeaderOf(response, "Server"), "Sorn-PicoHttp");
    EXPECT_EQ(HeaderOf(response, "Content-Type"), "application/json");
    EXPECT_EQ(HeaderOf(response, "Connection"),
              std::string(c.name) == "close" ? "close" : "Keep-Alive");
    if (c.chunked) {
      EXPECT_EQ(HeaderOf(response, "Transfer-Encoding"), "chunked");
      EXPECT_EQ(HeaderOf(response, "Content-Length"), "");
    } else {
      EXPECT_EQ(HeaderOf(response, "Transfer-Encoding"), "");
      EXPECT_EQ(HeaderOf(response, "Content-Length"),
                std::to_string(response["body"].get<std::string>().size()));
    }
  }
  // The exact head of a call's response.
  EXPECT_EQ(r.bytes.substr(0, r.bytes.find("\r\n\r\n") + 4),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: application/json\r\n"
            "Connection: Keep-Alive\r\nServer: Sorn-PicoHttp\r\n\r\n");
  EXPECT_TRUE(lines_->WaitForLine("Request handled["));
  EXPECT_EQ(lines_->Count("Handle request error"), 0u);
}

TEST_F(TransactionTest, StreamedResultsAreFramedInOrderAndAskedForOneAtATime) {
  Start();
  const std::string stream = "Accept: application/vnd.morvex.sorn.stream.json\r\n";
  const Received r = Exchange(Post(Call("demo.stream", "three"), stream) +
                              Post(Call("demo.stream", "failing"), stream) +
                              Post(Call("demo.stream", "three"), "Connection: close\r\n"));
  const json responses = Responses(r.bytes);
  ASSERT_EQ(responses.size(), 3u) << r.bytes;
  const json& three = responses[0];
  EXPECT_EQ(HeaderOf(three, "Content-Type"), "application/vnd.morvex.sorn.stream.json");
  ASSERT_TRUE(three["frames"].is_array()) << three.dump();
  ASSERT_EQ(three["frames"].size(), 3u);
  for (int n = 1; n <= 3; ++n) {
    EXPECT_TRUE(three["framesJson"][n - 1]);
    EXPECT_NE(
        three["frames"][n - 1].get<std::string>().find(R"("output":)" + std::to_string(n) + "}"),
        std::string::npos);
  }
  // One chunk per frame, then the last chunk.
  EXPECT_EQ(three["chunks"].size(), 4u);
  const json& failing = responses[1];
  ASSERT_EQ(failing["frames"].size(), 2u) << failing.dump();
  EXPECT_NE(failing["frames"][1].get<std::string>().find("not_found"), std::string::npos);
  // Without a streaming type the first result is the whole answer.
  const json& plain = responses[2];
  EXPECT_TRUE(plain["json"]);
  EXPECT_NE(plain["body"].get<std::string>().find(R"("output":1})"), std::string::npos);
  // The error ended "failing"; the plain call declined what would follow.
  EXPECT_EQ(provider_->declined, 2);
  EXPECT_EQ(provider_->delivered, 3 + 2 + 1);
}

TEST_F(TransactionTest, BodyLimitIsExactForBothFramingsAndAHugeChunkIsRefusedAtOnce) {
  constexpr std::size_t kLimit = 1000;
  Start(kLimit);
  const std::string call = Add(20, 22);
  const std::string exact = call + std::string(kLimit - call.size(), ' ');
  struct Case {
    const char* name;
    std::string request;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"length at the limit", Post(exact, "Connection: close\r\n"), true},
      {"length one past", Post(exact + " "), false},
      {"chunked at the limit", PostChunked(exact, "Connection: close\r\n", 100), true},
      {"chunked one past", PostChunked(exact + " ", "", 100), false},
      {"chunked one past in one chunk", PostChunked(exact + " "), false},
  };
  for (const auto& c : cases) {
    const Received r = Exchange(c.request);
    EXPECT_TRUE(r.closed) << c.name;
    if (c.accepted) {
      const json responses = Responses(r.bytes);
      ASSERT_EQ(responses.size(), 1u) << c.name;
      EXPECT_NE(responses[0]["body"].get<std::string>().find(R"("output":42})"), std::string::npos)
          << c.name;
    } else {
      EXPECT_EQ(r.bytes, kBadRequest) << c.name;
    }
  }
  // A size of 2^64 - 1 is over the limit, not a wrap: refused before any data.
  const int fd = Connect(Port());
  SendAll(fd,
          "POST /api HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: "
          "chunked\r\n\r\nFFFFFFFFFFFFFFFF\r\n{}");
  const Received huge = ReadToClose(fd);
  ::close(fd);
  EXPECT_EQ(huge.bytes, kBadRequest);
  EXPECT_TRUE(lines_->WaitForLine("Error: Sorn Transport Http:2(message too long)"));
}

TEST_F(TransactionTest, CutAndMalformedBodiesGetThe400) {
  Start();
  const std::string json = "POST /api HTTP/1.1\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // in the log line of the read
  };
  const std::vector<Case> cases = {
      {"length cut short", json + "Content-Length: 10\r\n\r\n{\"a\"", "incomplete body"},
      {"chunked cut short", json + "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"a\"",
       "incomplete body"},
      {"chunked without its last chunk", json + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n",
       "incomplete body"},
      {"bad chunk size", json + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
       "chunk parse error"},
      {"content type not JSON",
       "POST /api HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}",
       "Request is considered as bad"},
  };
  for (const auto& c : cases) {
    const int fd = Connect(Port());
    SendAll(fd, c.bytes);
    ::shutdown(fd, SHUT_WR);
    const Received r = ReadToClose(fd);
    ::close(fd);
    EXPECT_EQ(r.bytes, kBadRequest) << c.name;
    EXPECT_TRUE(r.closed) << c.name;
    EXPECT_TRUE(lines_->WaitForLine(c.error)) << c.name;
  }
  EXPECT_TRUE(lines_->WaitForLine("Sent InvalidRequest response:["));
  EXPECT_TRUE(lines_->WaitForLine("Handle request error: ["));
}

TEST_F(TransactionTest, ContinueIsSentOnlyWhenTheBodyIsRead) {
  Start();
  const std::string expect = "Expect: 100-continue\r\n";
  // Refused before its body: no interim reply.
  const Received refused = Exchange("POST /api HTTP/1.1\r\nContent-Type: text/plain\r\n" + expect +
                                    "Content-Length: 2\r\n\r\n");
  EXPECT_EQ(refused.bytes, kBadRequest);
  // Nothing to read: no interim reply either.
  const Received empty = Exchange(Post("", expect + "Connection: close\r\n"));
  EXPECT_EQ(empty.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << empty.bytes;
  // A client that waits for it before sending its body.
  const int fd = Connect(Port());
  const std::string body = Add(3, 4);
  SendAll(fd, "POST /api HTTP/1.1\r\nContent-Type: application/json\r\nConnection: close\r\n" +
                  expect + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_EQ(ReadUntil(fd, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  SendAll(fd, body);
  const Received answer = ReadToClose(fd);
  ::close(fd);
  const json responses = Responses(answer.bytes);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_NE(responses[0]["body"].get<std::string>().find(R"("output":7})"), std::string::npos);
  // Requests pipelined behind a body read after the interim reply are kept.
  const Received pipelined = Exchange(Post(Add(1, 0), expect) + PostChunked(Add(2, 0), expect) +
                                      Post(Add(3, 0), "Connection: close\r\n"));
  const json three = Responses(pipelined.bytes);
  ASSERT_EQ(three.size(), 5u) << pipelined.bytes;
  EXPECT_EQ(three[0]["status"], 100);
  EXPECT_EQ(three[2]["status"], 100);
  for (int i : {1, 3, 4}) {
    EXPECT_NE(three[i]["body"].get<std::string>().find(R"("output")"), std::string::npos);
  }
}

TEST_F(TransactionTest, AClientThatNeverReadsCannotMakeTheServerBuffer) {
  Start();
  const int fd = Connect(Port());
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::string request = Post(Add(1, 1));
  std::size_t sent = 0;
  bool blocked = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!blocked && sent < (64u << 20) && std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno != EAGAIN) break;
    // Full kernel buffers on both sides: the server has stopped reading.
    std::this_thread::sleep_for(200ms);
    blocked = ::send(fd, request.data(), 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }
  EXPECT_TRUE(blocked) << "sent " << sent << " bytes";
  // The loop goes on serving everyone else.
  const Received other = Exchange(Post(Add(2, 2), "Connection: close\r\n"));
  EXPECT_NE(other.bytes.find(R"("output":4})"), std::string::npos);
  ::close(fd);
}

// A large body is read on the reading thread: while it is read, the loop
// serves everyone else; then its call is made and answered as any other.
TEST_F(TransactionTest, LargeBodiesAreReadApartFromTheLoop) {
  std::mutex mutex;
  std::vector<std::function<void()>> tasks;
  ServerConfig config;
  config.readApart = [&](std::function<void()> task) {
    std::lock_guard lock(mutex);
    tasks.push_back(std::move(task));
  };
  Start(config);
  const auto taskCount = [&] {
    std::lock_guard lock(mutex);
    return tasks.size();
  };
  const int wide = Connect(Port());
  ASSERT_GE(wide, 0);
  // White space after the request is allowed: the body is large, the call small.
  ASSERT_TRUE(
      SendAll(wide, Post(Add(2, 3) + std::string(kReadApartBytes, ' '), "Connection: close\r\n")));
  ASSERT_TRUE(Testing::WaitUntil([&] { return taskCount() == 1; }));
  const Received other = Exchange(Post(Add(2, 2), "Connection: close\r\n"));
  EXPECT_NE(other.bytes.find(R"("output":4})"), std::string::npos);
  // A small body is read on the loop.
  EXPECT_EQ(taskCount(), 1u);
  // This thread reads the large one.
  std::function<void()> task;
  {
    std::lock_guard lock(mutex);
    task = std::move(tasks.front());
  }
  task();
  const Received answer = ReadToClose(wide);
  ::close(wide);
  EXPECT_NE(answer.bytes.find(R"("output":5})"), std::string::npos) << answer.bytes;
  // Once answered, what it was read into goes back to this thread to be freed.
  EXPECT_EQ(taskCount(), 2u);
  // A large body that is no request gets its parse error the same way.
  std::thread reader([&] {
    ASSERT_TRUE(Testing::WaitUntil([&] { return taskCount() == 3; }));
    std::function<void()> next;
    {
      std::lock_guard lock(mutex);
      next = std::move(tasks.back());
    }
    next();
  });
  const Received bad =
      Exchange(Post("[" + std::string(kReadApartBytes, ' '), "Connection: close\r\n"));
  reader.join();
  EXPECT_NE(bad.bytes.find("-32700"), std::string::npos) << bad.bytes;
  // The two hand-backs (after each parse) free the parses.
  for (const std::size_t i : {1u, 3u}) {
    ASSERT_TRUE(Testing::WaitUntil([&] { return taskCount() > i; }));
    std::function<void()> next;
    {
      std::lock_guard lock(mutex);
      next = std::move(tasks[i]);
    }
    next();
  }
  // A hand-back that finds its connection gone leaves the count to the
  // connection's end, which the loop may still be running.
  EXPECT_TRUE(Testing::WaitUntil([&] { return server_->Limiter().WideBodyBytes() == 0; }))
      << server_->Limiter().WideBodyBytes();
}

// Wide bodies count against their bound from their first byte read until
// their parse is freed: those past it wait with their bytes unread (in the
// kernel), and small calls pass all of them meanwhile.
TEST_F(TransactionTest, WideBodiesPastTheirBoundWaitUnreadWhileSmallCallsPass) {
  constexpr std::size_t kWide = 8;
  constexpr std::size_t kAtOnce = 3;
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  ServerConfig config;
  config.readApart = [&](std::function<void()> task) {
    std::lock_guard lock(mutex);
    tasks.push_back(std::move(task));
  };
  const std::string body = Add(2, 3) + std::string(2 * kReadApartBytes, ' ');
  config.bounds.wideBodyLimit =
      kAtOnce * body.size() * Sorn::Asio::ConnectionLimiter::kWideBodyWeight;
  Start(config);
  const auto taskCount = [&] {
    std::lock_guard lock(mutex);
    return tasks.size();
  };
  std::vector<int> clients;
  for (std::size_t i = 0; i < kWide; ++i) {
    const int fd = Connect(Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, Post(body, "Connection: close\r\n")));
    clients.push_back(fd);
  }
  const auto& limiter = server_->Limiter();
  ASSERT_TRUE(Testing::WaitUntil([&] {
    return taskCount() == kAtOnce && limiter.WideBodiesWaiting() == kWide - kAtOnce;
  })) << taskCount()
      << " read, " << limiter.WideBodiesWaiting() << " waiting";
  const Received small = Exchange(Post(Add(2, 2), "Connection: close\r\n"));
  EXPECT_NE(small.bytes.find(R"("output":4})"), std::string::npos) << small.bytes;
  EXPECT_EQ(taskCount(), kAtOnce);
  // The reading thread: each parse answers its call, whose parse comes back
  // to be freed, which lets the next body in.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> most{0};
  std::thread reader([&] {
    while (!stop) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex);
        if (!tasks.empty()) {
          task = std::move(tasks.front());
          tasks.pop_front();
        }
      }
      most = std::max<uint64_t>(most, limiter.WideBodyBytes());
      if (task) {
        task();
      } else {
        std::this_thread::yield();
      }
    }
  });
  for (int fd : clients) {
    const Received answer = ReadToClose(fd);
    EXPECT_NE(answer.bytes.find(R"("output":5})"), std::string::npos) << answer.bytes;
    ::close(fd);
  }
  EXPECT_TRUE(Testing::WaitUntil([&] { return limiter.WideBodyBytes() == 0; }));
  stop = true;
  reader.join();
  EXPECT_LE(most.load(), config.bounds.wideBodyLimit);
}

TEST_F(TransactionTest, APeerResetDuringAStreamEndsItAndClosesTheConnection) {
  Start();
  const int fd = Connect(Port());
  SendAll(fd, Post(Call("demo.stream", "endless"),
                   "Accept: application/vnd.morvex.sorn.stream.json\r\n"));
  ReadUntil(fd, "\r\n\r\n");  // the head has come
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);  // reset
  EXPECT_TRUE(lines_->WaitForLine("Handle request error: ["));
  EXPECT_TRUE(lines_->WaitForLine("sorn.send.failed"));
  ::Testing::WaitUntil([&] { return provider_->declined != 0; });
  EXPECT_EQ(provider_->declined, 1);
  const Received other = Exchange(Post(Add(2, 2), "Connection: close\r\n"));
  EXPECT_NE(other.bytes.find(R"("output":4})"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(TransactionTest, ABodyMustComeAtTheMinimumRateAfterItsGracePeriod) {
  ServerConfig config;
  config.bounds.bodyGrace = 400ms;
  config.bounds.bodyMinRate = 1000;
  Start(config);
  const std::string body = Add(1, 2);
  const std::string request = Post(body);
  const std::string head = request.substr(0, request.size() - body.size());
  // A body that keeps the rate is read whole, however it is cut.
  const int steady = Connect(Port());
  ASSERT_TRUE(SendAll(steady, head));
  for (std::size_t pos = 0; pos < body.size(); pos += 40) {
    ASSERT_TRUE(SendAll(steady, body.substr(pos, 40)));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(ReadUntil(steady, "0\r\n\r\n").find(R"("output":3})"), std::string::npos);
  ::close(steady);
  // One byte every 100 ms: the connection goes when the grace and the
  // second per 1000 bytes are used up, long before the read deadline.
  const int slow = Connect(Port());
  ASSERT_TRUE(SendAll(slow, head));
  const auto took = TrickleUntilClosed(slow, body, 100ms);
  ASSERT_TRUE(took.has_value());
  EXPECT_GE(*took, 400ms);
  EXPECT_LT(*took, 3s);
  ::close(slow);
}

TEST_F(TransactionTest, AnswersNotTakenAreBoundedInTotalAndTheSlowestReadersGo) {
  ServerConfig config;
  config.bounds.queuedAnswerLimit = 5 << 20;  // two and a half answers
  Start(config);
  const std::string request = Post(Call("demo.calc", "big"));
  std::vector<int> stalled;
  uint64_t most = 0;
  for (int i = 0; i < 6; ++i) {
    const int fd = Connect(Port(), true);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, request));
    stalled.push_back(fd);
    // Each answer is queued before the next client comes.
    ASSERT_TRUE(Testing::WaitUntil([&] {
      return server_->Limiter().QueuedAnswerBytes() >=
             std::min<uint64_t>((i + 1) * uint64_t{kBigAnswer} / 2,
                                config.bounds.queuedAnswerLimit / 2);
    }));
    most = std::max(most, server_->Limiter().QueuedAnswerBytes());
  }
  EXPECT_LE(most, config.bounds.queuedAnswerLimit);
  // Readers that stalled were closed (which ones depends on when the kernel
  // last took bytes of each); the last is still held.
  EXPECT_TRUE(Testing::WaitUntil([&] { return server_->Limiter().Count() < stalled.size(); }));
  EXPECT_GT(server_->Limiter().QueuedAnswerBytes(), 0u);
  // Everyone else is served meanwhile.
  const Received other = Exchange(Post(Add(2, 2), "Connection: close\r\n"));
  EXPECT_NE(other.bytes.find(R"("output":4})"), std::string::npos);
  // A client that reads gets the whole answer of many chunks.
  const Received whole = Exchange(Post(Call("demo.calc", "big"), "Connection: close\r\n"));
  const json responses = Responses(whole.bytes);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_GT(responses[0]["body"].get<std::string>().size(), kBigAnswer);
  for (int fd : stalled) ::close(fd);
  EXPECT_TRUE(Testing::WaitUntil([&] { return server_->Limiter().QueuedAnswerBytes() == 0; }));
}

// An answer made page by page leaves with the bytes of the same answer made
// at once, chunks included; while a reader that does not read holds it, the
// answer keeps a chunk or so queued and at most one page alive, and everyone
// else is served; read on, it arrives whole.
TEST_F(TransactionTest, AnAnswerMadeAsItIsWrittenLeavesAsOneMadeAtOnce) {
  Start();
  const Received whole = Exchange(Post(Call("demo.calc", "whole"), "Connection: close\r\n"));
  const Received paged = Exchange(Post(Call("demo.calc", "paged"), "Connection: close\r\n"));
  ASSERT_GT(whole.bytes.size(), std::size_t{kPagedItems} * 100);
  EXPECT_TRUE(paged.bytes == whole.bytes)
      << "paged " << paged.bytes.size() << " bytes, whole " << whole.bytes.size();
  EXPECT_EQ(livePages, 0);

  mostLivePages = 0;
  const int slow = Connect(Port(), true);
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(SendAll(slow, Post(Call("demo.calc", "paged"), "Connection: close\r\n")));
  ASSERT_TRUE(Testing::WaitUntil([&] { return server_->Limiter().QueuedAnswerBytes() > 0; }));
  uint64_t mostQueued = 0;
  for (int i = 0; i < 20; ++i) {
    const Received other = Exchange(Post(Add(i, 1), "Connection: close\r\n"));
    EXPECT_NE(other.bytes.find(R"("output":)" + std::to_string(i + 1) + "}"), std::string::npos);
    mostQueued = std::max(mostQueued, server_->Limiter().QueuedAnswerBytes());
  }
  EXPECT_LE(mostQueued, 2 * kMaxChunk);
  EXPECT_LE(mostLivePages, 1);
  const Received late = ReadToClose(slow);
  ::close(slow);
  EXPECT_TRUE(late.bytes == whole.bytes) << late.bytes.size() << " bytes";
  EXPECT_EQ(livePages, 0);
}

// The first requests of many new connections, each for a large answer made
// page by page and none read: every one is admitted, and what the answers
// hold in the server and in the kernel's send queues stays within the
// bound of queued answers plus a send buffer per connection.
TEST_F(TransactionTest, AFirstWaveOfLargeAnswersStaysWithinTheAnswerBound) {
  constexpr int kClients = 200;
  ServerConfig config;
  config.maxConnections = 256;
  config.bounds.queuedAnswerLimit = 16 << 20;
  Start(config);
  const std::string request = Post(Call("demo.calc", "paged"));
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    const int fd = Connect(Port(), true);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  for (int fd : clients) ASSERT_TRUE(SendAll(fd, request));
  uint64_t most = 0;
  const auto sample = [&] {
    most = std::max(most, server_->Limiter().QueuedAnswerBytes() + ServerSendQueues(Port()));
  };
  // Every one was admitted at once: its answer has begun to arrive.
  EXPECT_TRUE(Testing::WaitUntil([&] {
    sample();
    return std::all_of(clients.begin(), clients.end(), [](int fd) {
      char byte;
      return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
    });
  })) << "waiting "
      << server_->Limiter().AdmissionsWaiting();
  for (int i = 0; i < 50; ++i) sample();
  const uint64_t kernel = uint64_t{kClients} * 2 * static_cast<uint64_t>(config.bounds.sendBuffer);
  EXPECT_LE(most, config.bounds.queuedAnswerLimit + kernel);
  EXPECT_EQ(server_->Limiter().Count(), std::size_t{kClients}) << "a reader was closed";
  // Each is answered whole once it reads.
  const std::string one = ReadUntil(clients.back(), "\r\n0\r\n\r\n");
  EXPECT_GT(one.size(), std::size_t{kPagedItems} * 100);
  for (int fd : clients) ::close(fd);
}

}  // namespace
