/*
 * Checks the work queue that lets tree walks run without recursion. A queue entry pairs a source
 * and a destination with a step function, and Run calls the steps until no entry is left; a step
 * gets the queue itself and can push more work or drop what is pending. Entries pushed at the back
 * run last in, first out, and entries pushed at the front wait until those are done. The tests log
 * the order of the steps, check the definition cache and the context, and finally walk a tree of
 * 100000 levels with one entry per value.
 */
#include "sorn/core/data/Deque.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sorn/core/data/DataDefinition.h"
#include "sorn/core/data/DataValue.h"

namespace Sorn::Data {
namespace {

// Source: a name; destination: the log the step appends it to.
using LogQueue = Deque<std::string, std::vector<std::string>*>;

// The plain step: it takes the four arguments that Run passes and uses only the source and the
// destination.
void Log(const std::string& name, std::vector<std::string>* const& log, LogQueue&,
         BaseMessageList&) {
  log->push_back(name);
}

TEST(DequeTest, LastPushedRunsFirstAndFrontEntriesRunLast) {
  // The queue stores a pointer to this log, so the log must live until Run has returned.
  std::vector<std::string> log;
  LogQueue queue;
  queue.PushFront("resolve", Log, &log);
  queue.PushBack("first", Log, &log);
  // A step's own pushes run before older entries.
  queue.PushBack(
      "parent",
      [](const std::string& name, std::vector<std::string>* const& out, LogQueue& q,
         BaseMessageList&) {
        out->push_back(name);
        // Pushed in reverse, because the entry pushed last runs first: child-1 comes out before
        // child-2.
        q.PushBack("child-2", Log, out);
        q.PushBack("child-1", Log, out);
      },
      &log);
  BaseMessageList messages;
  queue.Run(messages);
  EXPECT_EQ(log, (std::vector<std::string>{"parent", "child-1", "child-2", "first", "resolve"}));
  EXPECT_TRUE(queue.Empty());
}

// Front entries wait until the stack is empty and run in the order they
// were pushed; what one of them pushes at the back runs before the next.
TEST(DequeTest, FrontEntriesRunInTheirOrderAfterTheStack) {
  std::vector<std::string> log;
  LogQueue queue;
  queue.PushFront(
      "front-1",
      [](const std::string& name, std::vector<std::string>* const& out, LogQueue& q,
         BaseMessageList&) {
        out->push_back(name);
        q.PushBack("pushed-by-front-1", Log, out);
      },
      &log);
  queue.PushBack("back-1", Log, &log);
  queue.PushFront("front-2", Log, &log);
  queue.PushBack("back-2", Log, &log);
  // Size counts the entries of both ends together.
  EXPECT_EQ(queue.Size(), 4u);
  BaseMessageList messages;
  queue.Run(messages);
  EXPECT_EQ(log, (std::vector<std::string>{"back-2", "back-1", "front-1", "pushed-by-front-1",
                                           "front-2"}));
  EXPECT_TRUE(queue.Empty());
}

TEST(DequeTest, ClearPendingDropsQueuedWorkAfterAFailure) {
  std::vector<std::string> log;
  LogQueue queue;
  // Pushed first, so it lies beneath "fails" and is still waiting when that step clears the queue.
  queue.PushBack("never", Log, &log);
  queue.PushBack(
      "fails",
      [](const std::string& name, std::vector<std::string>* const& out, LogQueue& q,
         BaseMessageList& messages) {
        out->push_back(name);
        messages.push_back(MakeMessage("sorn.data.invalid.type"));
        // Drops the waiting entries only; the message just added stays in the list that the caller
        // reads after Run.
        q.ClearPending();
      },
      &log);
  BaseMessageList messages;
  queue.Run(messages);
  EXPECT_EQ(log, std::vector<std::string>{"fails"});
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].id, "sorn.data.invalid.type");
}

// Only its address is used, as a cache key; it is not called.
void BuildNothing() {}

TEST(DequeTest, DefinitionCacheAndContext) {
  Deque<int, int, std::string> queue(std::string("ctx"));
  EXPECT_EQ(queue.GetContext(), "ctx");
  auto& cache = queue.GetDefinitionCache();
  const auto key = reinterpret_cast<Deque<int, int, std::string>::CacheKey>(&BuildNothing);
  EXPECT_EQ(cache.count(key), 0u);
  // A null entry is not the same as no entry: count tells whether the key is known, and null marks
  // a definition that was begun but not finished.
  cache[key] = nullptr;  // being built
  EXPECT_EQ(cache.at(key), nullptr);
  cache[key] = StringDefinition::Create();
  EXPECT_EQ(cache.at(key)->ToString(), "STRING");
}

// A walk in the framework's style: one entry per nested value, so the depth
// of the tree costs queue entries, not native stack. The queue's context
// keeps the deepest level reached.
class DepthStep final : public ValueVisitor {
 public:
  using Queue = Deque<DataValuePtr, int, int>;

  // The step object lives for one entry only. Accept calls the Visit for the value's kind, which
  // queues the children and returns, so native stack use does not grow with the tree. Accept is
  // called without a check, so a queued value must not be null.
  static void Run(const DataValuePtr& value, const int& depth, Queue& queue, BaseMessageList&) {
    DepthStep step(queue, depth);
    value->Accept(step);
  }

  void Visit(const std::shared_ptr<const VoidValue>&) override { Leaf(); }
  void Visit(const std::shared_ptr<const IntegerValue>&) override { Leaf(); }
  void Visit(const std::shared_ptr<const DoubleValue>&) override { Leaf(); }
  void Visit(const std::shared_ptr<const BooleanValue>&) override { Leaf(); }
  void Visit(const std::shared_ptr<const BlobValue>&) override { Leaf(); }
  void Visit(const std::shared_ptr<const StringValue>&) override { Leaf(); }
  void Visit(const std::shared_ptr<const SecretValue>&) override { Leaf(); }
  // Errors and structures are both compound values, so their fields are queued in the same way.
  void Visit(const std::shared_ptr<const ErrorValue>& v) override { Fields(*v); }
  void Visit(const std::shared_ptr<const StructValue>& v) override { Fields(*v); }
  void Visit(const std::shared_ptr<const OptionalValue>& v) override {
    if (v->IsSet()) queue_.PushBack(v->GetValue(), Run, depth_ + 1);
  }
  void Visit(const std::shared_ptr<const ListValue>& v) override {
    for (const auto& element : *v) queue_.PushBack(element, Run, depth_ + 1);
  }

 private:
  DepthStep(Queue& queue, int depth) : queue_(queue), depth_(depth) {}
  // Only leaves record a depth. An empty list or an unset optional has no children to queue and
  // leaves the context as it is.
  void Leaf() { queue_.GetContext() = std::max(queue_.GetContext(), depth_); }
  void Fields(const CompoundValue& v) {
    for (const auto& [name, field] : v.GetFields()) queue_.PushBack(field, Run, depth_ + 1);
  }

  Queue& queue_;
  int depth_;
};

TEST(DequeTest, WalksAHundredThousandLevelsWithoutRecursion) {
  DataValuePtr value = StringValue::Create("leaf");
  for (int i = 0; i < 100000; ++i) {
    if (i % 2 == 0) {
      value = OptionalValue::Create(value);
    } else {
      auto list = ListValue::Create(ListValue::kList);
      list->push_back(value);
      value = list;
    }
  }
  DepthStep::Queue queue;
  queue.PushBack(value, DepthStep::Run, 0);
  BaseMessageList messages;
  queue.Run(messages);
  // The root is queued at depth 0 and each of the 100000 wrappers adds one, so the leaf is reached
  // at depth 100000.
  EXPECT_EQ(queue.GetContext(), 100000);
}

}  // namespace
}  // namespace Sorn::Data
