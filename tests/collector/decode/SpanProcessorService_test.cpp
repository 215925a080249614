#include "collector/decode/SpanProcessorService.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "tests/support/AgentDatagram.h"
#include "tests/support/LogCapture.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes export it; GCC ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#define PYLO_SANITIZER_ALLOCATOR 1
#endif

// Named: a target's sources are compiled together (unity build), and this
// file's helpers keep their own names.
namespace SpanProcessorServiceCases {
namespace {

namespace jt = jaegertracing::thrift;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TCompactProtocol;
using apache::thrift::transport::TMemoryBuffer;

// Batches seen by a handler, awaitable from the test thread.
class Received {
 public:
  void Add(const SpanProcessorService::BatchPtr& batch) {
    std::lock_guard lock(mutex_);
    batches_.push_back(batch);
    changed_.notify_all();
  }
  bool WaitCount(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return batches_.size() >= n; });
  }
  std::vector<SpanProcessorService::BatchPtr> Batches() {
    std::lock_guard lock(mutex_);
    return batches_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SpanProcessorService::BatchPtr> batches_;
};

class SpanProcessorServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitProcessObjects();
    service_->AddHandler(&received_,
                         [this](const SpanProcessorService::BatchPtr& b) { received_.Add(b); });
  }
  void TearDown() override { StopThread(); }

  void StartThread() {
    thread_ = std::thread([s = service_] { s->Run(); });
    // Process drops datagrams until the loop runs; wait for that.
    std::promise<void> running;
    service_->Post([&] { running.set_value(); });
    running.get_future().wait();
  }
  void StopThread() {
    if (thread_.joinable()) {
      service_->Stop();
      thread_.join();
    }
  }

  // Copies the bytes into a pool buffer, as the UDP receiver would.
  void Send(const std::string& bytes, Scap::Format format = Scap::Format::kJaegerAgent) {
    auto buffer = pool_->GetBuffer();
    ASSERT_TRUE(buffer);
    ASSERT_LE(bytes.size(), buffer->size());
    std::memcpy(buffer->data(), bytes.data(), bytes.size());
    service_->Process(format, std::move(buffer), static_cast<std::uint16_t>(bytes.size()));
  }

  // Waits until every datagram sent so far was decoded.
  void Drain() {
    std::promise<void> done;
    service_->Post([&] { done.set_value(); });
    done.get_future().wait();
  }

  std::shared_ptr<BufferPool> pool_ = std::make_shared<BufferPool>(8);
  std::shared_ptr<SpanProcessorService> service_ = std::make_shared<SpanProcessorService>();
  Received received_;
  std::thread thread_;
};

TEST_F(SpanProcessorServiceTest, DeliversEveryFieldToEveryHandlerAsOneSharedBatch) {
  Received second;
  service_->AddHandler(&second, [&](const SpanProcessorService::BatchPtr& b) { second.Add(b); });
  StartThread();
  const jt::Batch sent = AgentDatagram::FullBatch(3);
  Send(AgentDatagram::EmitBatch(sent));
  ASSERT_TRUE(received_.WaitCount(1));
  ASSERT_TRUE(second.WaitCount(1));
  EXPECT_EQ(*received_.Batches()[0], sent);
  EXPECT_EQ(received_.Batches()[0], second.Batches()[0]);  // the same object
}

TEST_F(SpanProcessorServiceTest, ReleasesTheBufferBeforeHandlersRun) {
  std::vector<std::uint16_t> availableInHandler;
  service_->AddHandler(&received_, [&](const SpanProcessorService::BatchPtr& b) {
    availableInHandler.push_back(pool_->GetStats().available);
    received_.Add(b);
  });
  StartThread();
  Send(AgentDatagram::EmitBatch(AgentDatagram::FullBatch()));
  ASSERT_TRUE(received_.WaitCount(1));
  EXPECT_EQ(availableInHandler, std::vector<std::uint16_t>{8});
  EXPECT_EQ(pool_->GetStats().processed, 1u);
}

TEST_F(SpanProcessorServiceTest, ReleasedBatchObjectsAreReusedWithOnlyTheNewContents) {
  // The handler keeps what it saw, and the batch itself only when asked to.
  std::mutex mutex;
  std::vector<std::pair<const jt::Batch*, jt::Batch>> seen;
  std::vector<SpanProcessorService::BatchPtr> held;
  bool hold = false;
  service_->AddHandler(&received_, [&](const SpanProcessorService::BatchPtr& b) {
    std::lock_guard lock(mutex);
    seen.emplace_back(b.get(), *b);
    if (hold) {
      held.push_back(b);
    }
  });
  StartThread();
  auto sendAndWait = [&](const jt::Batch& batch) {
    Send(AgentDatagram::EmitBatch(batch));
    Drain();
  };
  jt::Batch big = AgentDatagram::FullBatch(3);
  jt::Batch small;
  small.process.serviceName = "small";
  small.spans.push_back(AgentDatagram::FullBatch(1).spans[0]);
  sendAndWait(big);
  sendAndWait(small);
  {
    std::lock_guard lock(mutex);
    hold = true;
  }
  sendAndWait(big);
  sendAndWait(small);  // the previous one is still held: another object
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].second, big);
  EXPECT_EQ(seen[1].second, small);  // nothing of the bigger batch before it
  EXPECT_EQ(seen[2].second, big);
  EXPECT_EQ(seen[3].second, small);
  EXPECT_EQ(seen[1].first, seen[0].first);  // released, so taken again
  EXPECT_EQ(seen[2].first, seen[0].first);
  EXPECT_NE(seen[3].first, seen[2].first);
  // A batch may outlive the service that decoded it.
  StopThread();
  service_.reset();
  EXPECT_EQ(*held[0], big);
  held.clear();
}

TEST_F(SpanProcessorServiceTest, ARunOfDatagramsIsDecodedBeforeItsBatchesAreHandedOn) {
  std::vector<std::pair<std::string, std::uint64_t>> calls;  // service, buffers given back
  service_->AddHandler(&received_, [&](const SpanProcessorService::BatchPtr& b) {
    calls.emplace_back(b->process.serviceName, pool_->GetStats().processed);
    received_.Add(b);
  });
  // A run handler gets the same batches in one call.
  std::vector<std::vector<std::string>> runs;
  int runOwner = 0;
  service_->AddRunHandler(&runOwner, [&](const std::vector<SpanProcessorService::BatchPtr>& run) {
    auto& names = runs.emplace_back();
    for (const auto& b : run) {
      names.push_back(b->process.serviceName);
    }
  });
  StartThread();
  // The decoder is held busy while five datagrams queue up.
  std::promise<void> release;
  service_->Post([future = release.get_future().share()] { future.wait(); });
  for (int i = 0; i < 5; ++i) {
    jt::Batch batch;
    batch.process.serviceName = "svc-" + std::to_string(i);
    Send(AgentDatagram::EmitBatch(batch));
  }
  release.set_value();
  ASSERT_TRUE(received_.WaitCount(5));
  Drain();
  // In order, and each handler call came after all five were decoded.
  ASSERT_EQ(calls.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(calls[i], std::make_pair("svc-" + std::to_string(i), std::uint64_t{5}));
  }
  EXPECT_EQ(runs,
            (std::vector<std::vector<std::string>>{{"svc-0", "svc-1", "svc-2", "svc-3", "svc-4"}}));
}

// A run is handed on once its batches hold kFanOutBytes, so that the
// objects of a run stay in the decoding core's cache; nothing is lost or
// reordered for it, and every buffer still goes back.
TEST_F(SpanProcessorServiceTest, ARunIsHandedOnOnceItsBatchesHoldTheByteBound) {
  std::mutex mutex;
  std::vector<std::vector<std::string>> runs;
  int runOwner = 0;
  service_->AddRunHandler(&runOwner, [&](const std::vector<SpanProcessorService::BatchPtr>& run) {
    std::lock_guard lock(mutex);
    auto& names = runs.emplace_back();
    for (const auto& b : run) {
      names.push_back(b->process.serviceName);
    }
  });
  StartThread();
  // A big batch holds over half the bound (its one operation name), a small
  // one next to nothing: the bound is reached with the second big batch.
  const std::size_t nameBytes = SpanProcessorService::kFanOutBytes / 2 + 1;
  ASSERT_LT(nameBytes, 60000u) << "the big batch must fit a datagram";
  const std::vector<std::string> sent = {"big-0", "small-1", "small-2", "big-3", "small-4"};
  std::promise<void> release;
  service_->Post([future = release.get_future().share()] { future.wait(); });
  for (const auto& name : sent) {
    const std::string operation = name.starts_with("big") ? std::string(nameBytes, 'o') : "op";
    Send(AgentDatagram::EmitBatch(AgentDatagram::BatchOf(name, {operation})));
  }
  release.set_value();
  ASSERT_TRUE(received_.WaitCount(sent.size()));
  Drain();
  std::vector<std::string> delivered;
  for (const auto& b : received_.Batches()) {
    delivered.push_back(b->process.serviceName);
  }
  EXPECT_EQ(delivered, sent);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{{"big-0", "small-1", "small-2", "big-3"},
                                                           {"small-4"}}));
  }
  EXPECT_EQ(pool_->GetStats().processed, sent.size());
}

TEST_F(SpanProcessorServiceTest, EmptySpanListIsDelivered) {
  StartThread();
  jt::Batch batch;
  batch.process.serviceName = "idle";
  Send(AgentDatagram::EmitBatch(batch));
  ASSERT_TRUE(received_.WaitCount(1));
  EXPECT_EQ(received_.Batches()[0]->process.serviceName, "idle");
  EXPECT_TRUE(received_.Batches()[0]->spans.empty());
}

TEST_F(SpanProcessorServiceTest, HandlerRegistration) {
  int first = 0, replaced = 0, removed = 0;
  int ownerA = 0, ownerB = 0;
  service_->AddHandler(&ownerA, [&](const SpanProcessorService::BatchPtr&) { ++first; });
  service_->AddHandler(&ownerA, [&](const SpanProcessorService::BatchPtr&) { ++replaced; });
  service_->AddHandler(&ownerB, [&](const SpanProcessorService::BatchPtr&) { ++removed; });
  service_->RemoveHandler(&ownerB);
  service_->RemoveHandler(&removed);  // never added: nothing happens
  StartThread();
  Send(AgentDatagram::EmitBatch(AgentDatagram::FullBatch()));
  ASSERT_TRUE(received_.WaitCount(1));
  Drain();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(replaced, 1);
  EXPECT_EQ(removed, 0);
}

TEST_F(SpanProcessorServiceTest, DropsDatagramsUntilTheLoopRuns) {
  Send(AgentDatagram::EmitBatch(AgentDatagram::FullBatch()));
  EXPECT_EQ(pool_->GetStats().available, 8u);  // not held by a queued job
  StartThread();
  Drain();
  EXPECT_TRUE(received_.Batches().empty());
}

// Raw compact-protocol writers for messages the generated client never makes.
std::string Raw(const std::function<void(TCompactProtocol&)>& write) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  TCompactProtocol protocol(buffer);
  write(protocol);
  return buffer->getBufferAsString();
}

// emitBatch whose argument record declares a list of `count` spans and then ends.
std::string DeclaredSpans(std::uint32_t count) {
  return Raw([&](TCompactProtocol& p) {
    p.writeMessageBegin("emitBatch", apache::thrift::protocol::T_ONEWAY, 1);
    p.writeStructBegin("args");
    p.writeFieldBegin("batch", apache::thrift::protocol::T_STRUCT, 1);
    p.writeStructBegin("Batch");
    p.writeFieldBegin("spans", apache::thrift::protocol::T_LIST, 2);
    p.writeListBegin(apache::thrift::protocol::T_STRUCT, count);
  });
}

TEST_F(SpanProcessorServiceTest, MalformedDatagramsCostOneLineAndTheNextDecodes) {
  const std::string good = AgentDatagram::EmitBatch(AgentDatagram::FullBatch());
  std::string wrongId = good;
  wrongId[0] = '\x80';  // binary protocol's first byte
  std::string longString =
      Raw([](TCompactProtocol& p) {
        p.writeMessageBegin("emitBatch", apache::thrift::protocol::T_ONEWAY, 1);
        p.writeStructBegin("args");
        p.writeFieldBegin("batch", apache::thrift::protocol::T_STRUCT, 1);
        p.writeStructBegin("Batch");
        p.writeFieldBegin("process", apache::thrift::protocol::T_STRUCT, 1);
        p.writeStructBegin("Process");
        p.writeFieldBegin("serviceName", apache::thrift::protocol::T_STRING, 1);
      }) +
      "\x80\x80\x80\x80\x04";  // a 1 GiB string declared in five bytes
  std::string missingRequired = Raw([](TCompactProtocol& p) {
    p.writeMessageBegin("emitBatch", apache::thrift::protocol::T_ONEWAY, 1);
    p.writeStructBegin("args");
    p.writeFieldBegin("batch", apache::thrift::protocol::T_STRUCT, 1);
    p.writeStructBegin("Batch");
    p.writeFieldStop();  // neither process nor spans
    p.writeStructEnd();
    p.writeFieldEnd();
    p.writeFieldStop();
    p.writeStructEnd();
    p.writeMessageEnd();
  });
  std::string deep = Raw([](TCompactProtocol& p) {
    p.writeMessageBegin("emitBatch", apache::thrift::protocol::T_ONEWAY, 1);
    p.writeStructBegin("args");
    for (int i = 0; i < 200; ++i) {  // unknown nested structures, skipped recursively
      p.writeFieldBegin("x", apache::thrift::protocol::T_STRUCT, 9);
      p.writeStructBegin("x");
    }
  });

  struct Case {
    const char* name;
    std::string bytes;
    std::size_t errorLines;
  } cases[] = {
      {"truncated", good.substr(0, good.size() / 2), 1},
      {"garbage", std::string(100, '\xa5'), 1},
      {"wrong protocol id", wrongId, 1},
      {"empty", "", 1},
      {"million spans declared", DeclaredSpans(1000000), 1},
      {"spans beyond the datagram", DeclaredSpans(60000), 1},
      {"huge string", longString, 1},
      {"nesting too deep", deep, 1},
      // The dispatch refuses these without an exception: no line at all.
      {"reply instead of call", Raw([](TCompactProtocol& p) {
         p.writeMessageBegin("emitBatch", apache::thrift::protocol::T_REPLY, 1);
       }),
       0},
      {"unknown method", Raw([](TCompactProtocol& p) {
         p.writeMessageBegin("emitSomething", apache::thrift::protocol::T_ONEWAY, 1);
         p.writeStructBegin("args");
         p.writeFieldStop();
         p.writeStructEnd();
         p.writeMessageEnd();
       }),
       0},
  };
  StartThread();
  std::size_t delivered = 0;
  for (const auto& c : cases) {
    LogCapture log;
    Send(c.bytes);
    Send(good);
    ASSERT_TRUE(received_.WaitCount(++delivered)) << c.name;
    EXPECT_EQ(*received_.Batches().back(), AgentDatagram::FullBatch()) << c.name;
    const auto lines = log.Lines("SpanProcessorService");
    EXPECT_EQ(lines.size(), c.errorLines) << c.name;
    for (const auto& line : lines) {
      EXPECT_EQ(line.severity, kError) << c.name;
      EXPECT_FALSE(line.message.empty()) << c.name;
    }
  }
  EXPECT_EQ(received_.Batches().size(), std::size(cases));
  EXPECT_EQ(pool_->GetStats().available, 8u);
}

// Raw binary-protocol writers (strict message headers).
std::string RawBinary(const std::function<void(TBinaryProtocol&)>& write) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol protocol(buffer);
  write(protocol);
  return buffer->getBufferAsString();
}

// The datagram's format picks the protocol: the same batch in either
// protocol decodes to the same batch, strict and old-style binary headers
// alike, and bytes given the other protocol's format are refused.
TEST_F(SpanProcessorServiceTest, EachFormatIsDecodedWithItsProtocol) {
  const jt::Batch sent = AgentDatagram::FullBatch(3);
  const std::string compact = AgentDatagram::EmitBatch(sent);
  const std::string strict = AgentDatagram::EmitBatchBinary(sent);
  const std::string oldStyle = AgentDatagram::EmitBatchBinary(sent, false);
  ASSERT_NE(strict, oldStyle);
  ASSERT_EQ(strict.substr(0, 2), std::string("\x80\x01", 2));
  StartThread();
  LogCapture log;
  Send(strict, Scap::Format::kJaegerAgentBinary);
  Send(compact, Scap::Format::kJaegerAgent);
  Send(oldStyle, Scap::Format::kJaegerAgentBinary);
  Send(strict, Scap::Format::kJaegerAgent);         // refused: not compact
  Send(compact, Scap::Format::kJaegerAgentBinary);  // refused: not binary
  // A door's fault, refused by name: a body's format, and a byte of none.
  Send(compact, Scap::Format::kOtlpJson);
  Send(compact, static_cast<Scap::Format>(Scap::kFormatCount));
  Send(compact, Scap::Format::kJaegerAgent);
  ASSERT_TRUE(received_.WaitCount(4));
  Drain();
  const auto batches = received_.Batches();
  ASSERT_EQ(batches.size(), 4u);
  for (const auto& batch : batches) {
    EXPECT_EQ(*batch, sent);
  }
  const auto lines = log.Lines("SpanProcessorService");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].message, "Bad protocol identifier");  // the compact line, unchanged
  EXPECT_EQ(lines[1].message.rfind("Thrift binary protocol: ", 0), 0u) << lines[1].message;
  EXPECT_EQ(lines[2].message, "a datagram of format otlp_json, which is no datagram format");
  EXPECT_EQ(lines[3].message, "a datagram of format unknown, which is no datagram format");
  EXPECT_EQ(pool_->GetStats().available, 8u);
}

// As the daemon registers counting: with a tally handler alone, compact
// datagrams are read into tallies and no batch is made; binary datagrams and
// those the fast readers refuse take the batch's road and give its tally;
// all in decoding order. A batch handler added later has batches made while
// it wants them, and each handler gets the same datagrams.
TEST_F(SpanProcessorServiceTest, ATallyHandlerGetsEveryBatchsTallyInOrder) {
  service_->RemoveHandler(&received_);
  std::mutex mutex;
  std::condition_variable changed;
  std::string tallied;
  std::size_t talliedBatches = 0;
  int tallyOwner = 0;
  service_->AddTallyHandler(&tallyOwner, [&](const SpanTally::Run& run) {
    std::lock_guard lock(mutex);
    tallied.append(run.Bytes().data(), run.Bytes().size());
    talliedBatches += run.Batches().size();
    changed.notify_all();
  });
  const auto waitTallied = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return talliedBatches >= n; });
  };
  const auto bytes = [](const SpanTally::Run& run) {
    return std::string(run.Bytes().data(), run.Bytes().size());
  };
  const jt::Batch first = AgentDatagram::FullBatch(3);
  const jt::Batch second = AgentDatagram::BatchOf("cart", {"add", "remove"});
  StartThread();
  Send(AgentDatagram::EmitBatch(first));
  Send(AgentDatagram::EmitBatchBinary(second), Scap::Format::kJaegerAgentBinary);
  Send(AgentDatagram::EmitBatch(first).substr(0, 40));  // refused
  Send(AgentDatagram::EmitBatch(second));
  ASSERT_TRUE(waitTallied(3));
  Drain();
  SpanTally::Run want;
  want.Append(first);
  want.Append(second);
  want.Append(second);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(tallied, bytes(want));
    EXPECT_EQ(talliedBatches, 3u);
  }
  const auto& counters = service_->GetDecodeCounters();
  EXPECT_EQ(counters.malformed.load(), 1u);
  EXPECT_EQ(counters.batches.load(), 3u);
  EXPECT_EQ(counters.spans.load(), 7u);

  // A batch handler that has no use for batches yet (a stream service
  // without a stream) has none made; once it wants them, it gets them.
  std::atomic<bool> wanted{false};
  service_->AddHandler(
      &received_, [this](const SpanProcessorService::BatchPtr& b) { received_.Add(b); },
      [&wanted] { return wanted.load(); });
  Send(AgentDatagram::EmitBatch(second));
  ASSERT_TRUE(waitTallied(4));
  Drain();
  EXPECT_TRUE(received_.Batches().empty());
  wanted = true;
  Send(AgentDatagram::EmitBatch(first));
  ASSERT_TRUE(received_.WaitCount(1));
  ASSERT_TRUE(waitTallied(5));
  Drain();
  want.Append(second);
  want.Append(first);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(tallied, bytes(want));
  }
  ASSERT_EQ(received_.Batches().size(), 1u);
  EXPECT_EQ(*received_.Batches().at(0), first);
  EXPECT_EQ(pool_->GetStats().available, 8u);
  service_->RemoveHandler(&received_);  // before `wanted` goes
}

// As the daemon feeds the streams: a selecting handler gets, in runs and in
// decoding order, a compact datagram's selected spans only and a binary
// one's whole batch, each of a service its selection selects, with the
// selection; every service's (spans or not) while an owner of the selection
// ended; nothing while it selects nothing or there is none; whole batches
// while a batch handler wants them. Counting gets every tally throughout.
TEST_F(SpanProcessorServiceTest, ASelectingHandlerGetsTheSpansItSelects) {
  service_->RemoveHandler(&received_);
  using SelectionPtr = SpanProcessorService::SelectionPtr;
  std::mutex mutex;
  SelectionPtr current;
  struct Got {
    std::string service;
    std::vector<std::string> operations;
    const SpanSelection* selection;
  };
  std::vector<Got> got;
  int owner = 0;
  service_->AddSelectingHandler(
      &owner,
      [&](const std::vector<SpanProcessorService::BatchPtr>& batches,
          const SelectionPtr& selection) {
        std::lock_guard lock(mutex);
        for (const auto& batch : batches) {
          Got one{batch->process.serviceName, {}, selection.get()};
          for (const auto& span : batch->spans) one.operations.push_back(span.operationName);
          got.push_back(std::move(one));
        }
      },
      [&] {
        std::lock_guard lock(mutex);
        return current;
      });
  std::atomic<std::size_t> tallied{0};
  int counting = 0;
  service_->AddTallyHandler(&counting,
                            [&](const SpanTally::Run& run) { tallied += run.Batches().size(); });
  const auto take = [&] {
    Drain();
    std::lock_guard lock(mutex);
    return std::exchange(got, {});
  };
  const auto select = [&](SelectionPtr selection) {
    std::lock_guard lock(mutex);
    current = std::move(selection);
  };
  using Ops = std::vector<std::string>;
  const std::string web =
      AgentDatagram::EmitBatch(AgentDatagram::BatchOf("web", {"get", "put", "get"}));
  const std::string db = AgentDatagram::EmitBatch(AgentDatagram::BatchOf("db", {"get"}));
  const std::string webBinary =
      AgentDatagram::EmitBatchBinary(AgentDatagram::BatchOf("web", {"put", "get"}));
  const std::string dbBinary =
      AgentDatagram::EmitBatchBinary(AgentDatagram::BatchOf("db", {"get"}));
  const auto sendAll = [&] {
    Send(web);
    Send(db);
    Send(webBinary, Scap::Format::kJaegerAgentBinary);
    Send(dbBinary, Scap::Format::kJaegerAgentBinary);
  };
  auto ended = std::make_shared<std::atomic<bool>>(false);
  const auto webGet = std::make_shared<const SpanSelection>(
      std::vector<SpanSelection::Filter>{{"web", "get"}}, std::vector<std::uint64_t>{1},
      std::vector<std::shared_ptr<const std::atomic<bool>>>{ended});
  StartThread();

  select(webGet);
  sendAll();
  auto runs = take();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].service, "web");
  EXPECT_EQ(runs[0].operations, (Ops{"get", "get"}));
  EXPECT_EQ(runs[1].service, "web");
  EXPECT_EQ(runs[1].operations, (Ops{"put", "get"}));  // a binary datagram's whole batch
  EXPECT_EQ(runs[0].selection, webGet.get());
  EXPECT_EQ(runs[1].selection, webGet.get());

  ended->store(true);
  sendAll();
  runs = take();
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[1].service, "db");
  EXPECT_EQ(runs[1].operations, Ops{});
  EXPECT_EQ(runs[3].operations, Ops{"get"});  // whole

  // A selection of nothing whose owners live, and none at all: no batch.
  select(std::make_shared<const SpanSelection>(std::vector<SpanSelection::Filter>{},
                                               std::vector<std::uint64_t>{1}));
  sendAll();
  EXPECT_TRUE(take().empty());
  select(nullptr);
  sendAll();
  EXPECT_TRUE(take().empty());

  // Whole batches while another handler wants them, still by service.
  select(webGet);
  ended->store(false);
  service_->AddHandler(&received_,
                       [this](const SpanProcessorService::BatchPtr& b) { received_.Add(b); });
  sendAll();
  runs = take();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].operations, (Ops{"get", "put", "get"}));
  EXPECT_EQ(received_.Batches().size(), 4u);
  service_->RemoveHandler(&received_);

  Drain();
  EXPECT_EQ(tallied.load(), 20u);
  EXPECT_EQ(service_->GetDecodeCounters().spans.load(), 35u);
  EXPECT_EQ(pool_->GetStats().available, 8u);
  service_->RemoveHandler(&owner);
  service_->RemoveHandler(&counting);
}

// Refused binary datagrams cost one line each, naming the protocol, and the
// next datagram decodes (also after a refusal deep in nested structures);
// a compact refusal after them is still the bare text. (The cases that do
// not depend on the protocol are the compact test's; the lines of one
// service are limited to 10 a minute.)
TEST_F(SpanProcessorServiceTest, RefusedBinaryDatagramsAreLoggedWithTheirProtocol) {
  const std::string good = AgentDatagram::EmitBatchBinary(AgentDatagram::FullBatch());
  const auto declaredSpans = [](std::int32_t count) {
    return RawBinary([&](TBinaryProtocol& p) {
      p.writeMessageBegin("emitBatch", apache::thrift::protocol::T_ONEWAY, 1);
      p.writeStructBegin("args");
      p.writeFieldBegin("batch", apache::thrift::protocol::T_STRUCT, 1);
      p.writeStructBegin("Batch");
      p.writeFieldBegin("spans", apache::thrift::protocol::T_LIST, 2);
      p.writeListBegin(apache::thrift::protocol::T_STRUCT, count);
    });
  };
  const std::string hugeString = RawBinary([](TBinaryProtocol& p) {
    p.writeMessageBegin("emitBatch", apache::thrift::protocol::T_ONEWAY, 1);
    p.writeStructBegin("args");
    p.writeFieldBegin("batch", apache::thrift::protocol::T_STRUCT, 1);
    p.writeStructBegin("Batch");
    p.writeFieldBegin("process", apache::thrift::protocol::T_STRUCT, 1);
    p.writeStructBegin("Process");
    p.writeFieldBegin("serviceName", apache::thrift::protocol::T_STRING, 1);
    p.writeI32(1 << 30);
  });
  const std::string deep = RawBinary([](TBinaryProtocol& p) {
    p.writeMessageBegin("emitBatch", apache::thrift::protocol::T_ONEWAY, 1);
    p.writeStructBegin("args");
    for (int i = 0; i < 200; ++i) {
      p.writeFieldBegin("x", apache::thrift::protocol::T_STRUCT, 9);
      p.writeStructBegin("x");
    }
  });
  std::string wrongVersion = good;
  wrongVersion[1] = '\x02';
  // An old-style header whose name length runs past the datagram.
  const std::string longName = std::string("\x00\x01\x00\x00", 4) + "emitBatch";
  twitter::zipkin::thrift::Span zipkin;
  zipkin.name = "op";

  const struct {
    const char* name;
    std::string bytes;
    std::size_t errorLines;
  } cases[] = {
      {"truncated", good.substr(0, good.size() / 2), 1},
      {"empty", "", 1},
      {"wrong version", wrongVersion, 1},
      {"old-style name beyond the datagram", longName, 1},
      {"million spans declared", declaredSpans(1000000), 1},
      {"negative list size", declaredSpans(-1), 1},
      {"huge string", hugeString, 1},
      {"nesting too deep", deep, 1},
      {"zipkin", AgentDatagram::EmitZipkinBatchBinary({zipkin}), 1},
      // Refused by the dispatch without an exception: no line of this
      // service (Thrift's own line below).
      {"reply instead of call", RawBinary([](TBinaryProtocol& p) {
         p.writeMessageBegin("emitBatch", apache::thrift::protocol::T_REPLY, 1);
       }),
       0},
      {"unknown method", RawBinary([](TBinaryProtocol& p) {
         p.writeMessageBegin("emitSomething", apache::thrift::protocol::T_ONEWAY, 1);
         p.writeStructBegin("args");
         p.writeFieldStop();
         p.writeStructEnd();
         p.writeMessageEnd();
       }),
       0},
  };
  StartThread();
  std::size_t delivered = 0;
  std::size_t thriftLines = 0;
  for (const auto& c : cases) {
    LogCapture log;
    Send(c.bytes, Scap::Format::kJaegerAgentBinary);
    Send(good, Scap::Format::kJaegerAgentBinary);
    ASSERT_TRUE(received_.WaitCount(++delivered)) << c.name;
    EXPECT_EQ(*received_.Batches().back(), AgentDatagram::FullBatch()) << c.name;
    const auto lines = log.Lines("SpanProcessorService");
    EXPECT_EQ(lines.size(), c.errorLines) << c.name;
    for (const auto& line : lines) {
      EXPECT_EQ(line.severity, kError) << c.name;
      EXPECT_EQ(line.message.rfind("Thrift binary protocol: ", 0), 0u)
          << c.name << ": " << line.message;
      EXPECT_GT(line.message.size(), std::strlen("Thrift binary protocol: ")) << c.name;
    }
    for (const auto& line : log.Lines("Thrift")) {
      ++thriftLines;
      EXPECT_EQ(line.message.rfind("Thrift binary protocol: received invalid message type", 0), 0u)
          << c.name << ": " << line.message;
    }
  }
  EXPECT_EQ(thriftLines, 1u);
  LogCapture log;
  Send(AgentDatagram::EmitZipkinBatch({zipkin}));
  Send(Raw([](TCompactProtocol& p) {
    p.writeMessageBegin("emitBatch", apache::thrift::protocol::T_REPLY, 1);
  }));
  Drain();
  const auto lines = log.Lines("SpanProcessorService");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Zipkin batches are not supported.");
  // Thrift's own line about a binary reply names the protocol; about a
  // compact one it is the library's bare text.
  const auto thrift = log.Lines("Thrift");
  ASSERT_EQ(thrift.size(), 1u);
  EXPECT_EQ(thrift[0].message.rfind("received invalid message type", 0), 0u) << thrift[0].message;
  EXPECT_EQ(pool_->GetStats().available, 8u);
}

// A type byte that names no type, wherever the binary reader meets one (a
// field, a container's element types, a container in a skipped struct, the
// message header) refuses the datagram as malformed before the library takes
// it as a type (which, past the enumeration's range, is undefined behaviour
// that the sanitizer build stops at); the next datagram decodes. Each
// datagram is whole otherwise (its containers empty), so only the type byte
// refuses it.
TEST_F(SpanProcessorServiceTest, BinaryTypeBytesThatNameNoTypeAreRefused) {
  const auto bytes = [](std::initializer_list<int> values) {
    std::string out;
    for (const int v : values) out.push_back(static_cast<char>(v));
    return out;
  };
  // An "emitBatch" call whose batch has its process ("s") and no spans, then
  // field 9 (unknown, so skipped) as given, then the ends of both structs.
  const auto withField9 = [&](const std::string& field) {
    auto buffer = std::make_shared<TMemoryBuffer>();
    TBinaryProtocol p(buffer);
    p.writeMessageBegin("emitBatch", apache::thrift::protocol::T_ONEWAY, 1);
    p.writeStructBegin("args");
    p.writeFieldBegin("batch", apache::thrift::protocol::T_STRUCT, 1);
    return buffer->getBufferAsString() + bytes({12, 0, 1, 11, 0, 1, 0, 0, 0, 1, 's', 0}) +
           bytes({15, 0, 2, 12, 0, 0, 0, 0}) + field + bytes({0, 0});
  };
  const std::string good = AgentDatagram::EmitBatchBinary(AgentDatagram::FullBatch());
  const std::string oldStyle = AgentDatagram::EmitBatchBinary(AgentDatagram::FullBatch(), false);
  ASSERT_EQ(oldStyle.substr(4, 9), "emitBatch");
  StartThread();
  LogCapture log;
  // The frame itself is good.
  Send(withField9(bytes({15, 0, 9, 8, 0, 0, 0, 0})), Scap::Format::kJaegerAgentBinary);
  ASSERT_TRUE(received_.WaitCount(1));
  std::size_t delivered = 1;
  for (const int type : {0x7f, 0x80, 0xff, 0x12, 0x05}) {
    std::string strict = good;
    strict[3] = static_cast<char>(type);
    std::string old = oldStyle;
    old[13] = static_cast<char>(type);
    const struct {
      const char* where;
      std::string datagram;
    } cases[] = {
        {"field", withField9(bytes({type, 0, 9}))},
        {"list element", withField9(bytes({15, 0, 9, type, 0, 0, 0, 0}))},
        {"set element", withField9(bytes({14, 0, 9, type, 0, 0, 0, 0}))},
        {"map key", withField9(bytes({13, 0, 9, type, 8, 0, 0, 0, 0}))},
        {"map value", withField9(bytes({13, 0, 9, 8, type, 0, 0, 0, 0}))},
        {"list in a skipped struct", withField9(bytes({12, 0, 9, 15, 0, 1, type, 0, 0, 0, 0, 0}))},
        {"strict message type", strict},
        {"old-style message type", old},
    };
    for (const auto& c : cases) {
      const std::uint64_t malformed = service_->GetDecodeCounters().malformed.load();
      Send(c.datagram, Scap::Format::kJaegerAgentBinary);
      Send(good, Scap::Format::kJaegerAgentBinary);
      ASSERT_TRUE(received_.WaitCount(++delivered)) << c.where << " " << type;
      EXPECT_EQ(*received_.Batches().back(), AgentDatagram::FullBatch()) << c.where << " " << type;
      EXPECT_EQ(service_->GetDecodeCounters().malformed.load(), malformed + 1)
          << c.where << " " << type;
    }
  }
  EXPECT_EQ(received_.Batches().size(), delivered);
  const auto lines = log.Lines("SpanProcessorService");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].message, "Thrift binary protocol: unknown type byte 127");
  EXPECT_EQ(pool_->GetStats().available, 8u);
}

// Heap bytes in use right now (freed blocks excluded, whichever allocator).
std::size_t HeapInUse() {
#ifdef PYLO_SANITIZER_ALLOCATOR
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// The decoder is made once and reused, so nothing a bad datagram leaves
// behind may pile up or reach the next datagram: not the replies to unknown
// methods (written, never sent), not the nesting a failed decode stopped in
// (left behind, it spoils the next good batch).
TEST_F(SpanProcessorServiceTest, BadDatagramsLeaveNothingBehindThatGrows) {
  // The reply repeats the method name, so each one is about twice the datagram.
  const std::string unknownLongMethod = Raw([](TCompactProtocol& p) {
    p.writeMessageBegin(std::string(60000, 'm'), apache::thrift::protocol::T_ONEWAY, 1);
    p.writeStructBegin("args");
    p.writeFieldStop();
    p.writeStructEnd();
    p.writeMessageEnd();
  });
  // Refused at the nesting limit with every level still open.
  const std::string deepAndCut = Raw([](TCompactProtocol& p) {
    p.writeMessageBegin("emitBatch", apache::thrift::protocol::T_ONEWAY, 1);
    p.writeStructBegin("args");
    for (int i = 0; i < 100; ++i) {
      p.writeFieldBegin("x", apache::thrift::protocol::T_STRUCT, 9);
      p.writeStructBegin("x");
    }
  });
  struct Case {
    const char* name;
    const std::string& bytes;
    int count;  // enough that what each one leaves adds up to far more than the margin
  } cases[] = {
      {"unknown method with a long name", unknownLongMethod, 200},
      {"nested deeper than the limit, cut", deepAndCut, 6000},
  };
  constexpr std::size_t kBatch = 64;
  pool_ = std::make_shared<BufferPool>(kBatch);
  StartThread();
  const auto sendMany = [&](const std::string& bytes, int count) {
    for (int i = 0; i < count; ++i) {
      Send(bytes);
      if ((i + 1) % kBatch == 0) {
        Drain();
      }
    }
    Drain();
  };
  std::size_t delivered = 0;
  for (const auto& c : cases) {
    // Every pool buffer and every reused decoder buffer reaches its size.
    sendMany(c.bytes, std::max<int>(c.count / 10, 2 * kBatch));
    const std::size_t before = HeapInUse();
    sendMany(c.bytes, c.count);
    const std::size_t after = HeapInUse();
    // The margin leaves room for the sanitizers' own allocator bookkeeping; a
    // leftover per datagram adds up to tens of megabytes over the count.
    EXPECT_LT(after, before + 4 * 1024 * 1024) << c.name << ": " << before << " -> " << after;

    Send(AgentDatagram::EmitBatch(AgentDatagram::FullBatch()));
    ASSERT_TRUE(received_.WaitCount(++delivered)) << c.name;
    EXPECT_EQ(*received_.Batches().back(), AgentDatagram::FullBatch()) << c.name;
  }
  EXPECT_EQ(pool_->GetStats().available, kBatch);
}

// Recycled batch objects keep what they hold for the next datagrams, but one
// that a many-valued datagram made large is emptied before it is reused: the
// waiting objects cannot keep tens of megabytes for batches long gone.
TEST_F(SpanProcessorServiceTest, RecycledBatchObjectsHoldBoundedMemory) {
  constexpr std::size_t kObjects = 64;  // as many as the service keeps
  std::mutex mutex;
  std::vector<SpanProcessorService::BatchPtr> held;
  service_->AddHandler(&received_, [&](const SpanProcessorService::BatchPtr& b) {
    std::lock_guard lock(mutex);
    held.push_back(b);
  });
  pool_ = std::make_shared<BufferPool>(kObjects);
  StartThread();
  // One span with thousands of empty tags: some 20 KB on the wire, several
  // hundred KB of tag objects once decoded.
  jt::Batch many = AgentDatagram::BatchOf("many", {"op"});
  many.spans[0].__set_tags(std::vector<jt::Tag>(4000));
  const std::string manyBytes = AgentDatagram::EmitBatch(many);
  const std::string smallBytes = AgentDatagram::EmitBatch(AgentDatagram::BatchOf("small", {"op"}));
  auto round = [&](const std::string& bytes) {
    for (std::size_t i = 0; i < kObjects; ++i) {
      Send(bytes);
    }
    Drain();
    std::lock_guard lock(mutex);
    ASSERT_EQ(held.size(), kObjects);
    held.clear();  // all objects back at once
  };
  round(smallBytes);
  const std::size_t before = HeapInUse();
  round(manyBytes);
  round(smallBytes);
  const std::size_t after = HeapInUse();
  EXPECT_LT(after, before + 8 * 1024 * 1024) << before << " -> " << after;
}

// Sizes are checked against the datagram when they are declared, before
// anything is allocated for them.
TEST_F(SpanProcessorServiceTest, DeclaredSizesBeyondTheDatagramAreRefusedAtOnce) {
  const std::string longString =
      Raw([](TCompactProtocol& p) {
        p.writeMessageBegin("emitBatch", apache::thrift::protocol::T_ONEWAY, 1);
        p.writeStructBegin("args");
        p.writeFieldBegin("batch", apache::thrift::protocol::T_STRUCT, 1);
        p.writeStructBegin("Batch");
        p.writeFieldBegin("process", apache::thrift::protocol::T_STRUCT, 1);
        p.writeStructBegin("Process");
        p.writeFieldBegin("serviceName", apache::thrift::protocol::T_STRING, 1);
      }) +
      std::string(
          "\x80\x80\x80\x80\x04"
          "abc",
          8);  // 1 GiB declared, three bytes present
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a million spans", DeclaredSpans(1000000)},
      {"spans beyond the datagram", DeclaredSpans(1000)},
      {"1 GiB string", longString},
  };
  StartThread();
  std::size_t delivered = 0;
  for (const auto& c : cases) {
    LogCapture log;
    Send(c.bytes);
    Send(AgentDatagram::EmitBatch(AgentDatagram::FullBatch()));
    ASSERT_TRUE(received_.WaitCount(++delivered)) << c.name;
    const auto lines = log.Lines("SpanProcessorService");
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].message.find("Exceeded size limit"), std::string::npos)
        << c.name << ": " << lines[0].message;
  }
}

TEST_F(SpanProcessorServiceTest, ZipkinBatchesAreLoggedAndDropped) {
  LogCapture log;
  StartThread();
  twitter::zipkin::thrift::Span span;
  span.trace_id = 1;
  span.id = 2;
  span.name = "op";
  Send(AgentDatagram::EmitZipkinBatch({span}));
  Send(AgentDatagram::EmitBatch(AgentDatagram::FullBatch()));
  ASSERT_TRUE(received_.WaitCount(1));
  const auto lines = log.Lines("SpanProcessorService");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, kError);
  EXPECT_EQ(lines[0].message, "Zipkin batches are not supported.");
  EXPECT_EQ(received_.Batches().size(), 1u);
}

TEST_F(SpanProcessorServiceTest, BadDatagramLinesAndThriftOutputAreBoundedAndEscaped) {
  LogCapture log;
  StartThread();
  // A reply instead of a call: Thrift itself reports it, through its own
  // output function, which must land in the log and not on standard error.
  const std::string reply(
      "\x82\x41\x00\x09"
      "emitBatch",
      13);
  const std::string garbage(300, '\x5a');
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 30; ++i) {
    Send(reply);
    Send(garbage);
    Drain();
  }
  Send(AgentDatagram::EmitBatch(AgentDatagram::FullBatch()));
  ASSERT_TRUE(received_.WaitCount(1));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // The first ten of each within the interval, the rest only counted.
  const auto thrift = log.Lines("Thrift");
  ASSERT_EQ(thrift.size(), 10u);
  EXPECT_NE(thrift[0].message.find("invalid message type"), std::string::npos) << thrift[0].message;
  const auto errors = log.Lines("SpanProcessorService");
  ASSERT_EQ(errors.size(), 10u);
  EXPECT_EQ(errors[0].severity, kError);
}

TEST_F(SpanProcessorServiceTest, FieldsOfLaterBatchVersionsAreSkipped) {
  StartThread();
  const std::string bytes = Raw([](TCompactProtocol& p) {
    jt::Batch batch = AgentDatagram::FullBatch();
    p.writeMessageBegin("emitBatch", apache::thrift::protocol::T_ONEWAY, 1);
    p.writeStructBegin("args");
    p.writeFieldBegin("batch", apache::thrift::protocol::T_STRUCT, 1);
    p.writeStructBegin("Batch");
    p.writeFieldBegin("process", apache::thrift::protocol::T_STRUCT, 1);
    batch.process.write(&p);
    p.writeFieldEnd();
    p.writeFieldBegin("spans", apache::thrift::protocol::T_LIST, 2);
    p.writeListBegin(apache::thrift::protocol::T_STRUCT,
                     static_cast<std::uint32_t>(batch.spans.size()));
    for (const auto& s : batch.spans) {
      s.write(&p);
    }
    p.writeListEnd();
    p.writeFieldEnd();
    p.writeFieldBegin("seqNo", apache::thrift::protocol::T_I64, 3);
    p.writeI64(42);
    p.writeFieldEnd();
    p.writeFieldBegin("stats", apache::thrift::protocol::T_STRUCT, 4);
    p.writeStructBegin("ClientStats");
    p.writeFieldBegin("fullQueueDroppedSpans", apache::thrift::protocol::T_I64, 1);
    p.writeI64(5);
    p.writeFieldEnd();
    p.writeFieldStop();
    p.writeStructEnd();
    p.writeFieldEnd();
    p.writeFieldStop();
    p.writeStructEnd();
    p.writeFieldEnd();
    p.writeFieldStop();
    p.writeStructEnd();
    p.writeMessageEnd();
  });
  Send(bytes);
  ASSERT_TRUE(received_.WaitCount(1));
  EXPECT_EQ(*received_.Batches()[0], AgentDatagram::FullBatch());
}

}  // namespace

}  // namespace SpanProcessorServiceCases
