#include "sorn/core/data/ValueArena.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sorn/core/data/DataValue.h"

namespace {

using namespace Sorn::Data;

// A structure {"name": <long string>, "items": [1, 2, {"inner": "x"}]} built
// the way the request reader builds: every value in one arena.
struct Built {
  std::shared_ptr<StructValue> root;
  ValueArena* arena = nullptr;
};

Built Build() {
  Built built;
  built.arena = ValueArena::Begin();
  const ValueFactory make(built.arena);
  built.root = make.Struct("demo.root");
  built.root->SetField("name", make.Make<StringValue>(std::string(64, 'n')));
  auto items = make.List(ListValue::kUnspecified);
  items->push_back(make.Make<IntegerValue>(1));
  items->push_back(make.Make<IntegerValue>(2));
  auto inner = make.Struct("demo.inner");
  inner->SetField("inner", make.Make<StringValue>(std::string("x")));
  items->push_back(inner);
  built.root->SetField("items", items);
  return built;
}

const std::string& Text(const DataValuePtr& value) {
  return static_cast<const StringValue&>(*value).GetValue();
}

// The lifetime rule: a value kept after the builder and the tree are gone
// stays valid (under the sanitizers a freed arena fails these at once).
TEST(ValueArenaTest, ValueKeptAfterTheTreeIsGoneStaysValid) {
  Built built = Build();
  const DataValuePtr name = built.root->GetFields().at("name");
  const DataValuePtr items = built.root->GetFields().at("items");
  built.arena->EndBuild();
  built.root.reset();
  EXPECT_EQ(Text(name), std::string(64, 'n'));
  const auto& list = static_cast<const ListValue&>(*items);
  ASSERT_EQ(list.size(), 3U);
  EXPECT_EQ(static_cast<const IntegerValue&>(*list.front()).GetValue(), 1);
  const auto& inner = static_cast<const StructValue&>(*list.back());
  EXPECT_EQ(inner.GetName(), "demo.inner");
  EXPECT_EQ(Text(inner.GetFields().at("inner")), "x");
  EXPECT_EQ(list.back()->ToString(), "{{ demo.inner : { inner : x, } }} ");
}

// The builder may let go last, and values may go while it is still
// building (a replaced field).
TEST(ValueArenaTest, BuilderEndingLastAndReplacedValues) {
  Built built = Build();
  built.root->SetField("name", ValueFactory(built.arena).Make<IntegerValue>(7));
  built.root.reset();
  built.arena->EndBuild();
}

// Copies of a container's storage go to the heap: they outlive the arena.
TEST(ValueArenaTest, CopiedStorageDoesNotUseTheArena) {
  Built built = Build();
  CompoundValue::FieldMap fields = built.root->GetFields();
  EXPECT_EQ(fields.get_allocator().arena(), nullptr);
  ListValue::Elements elements = static_cast<const ListValue&>(*fields.at("items"));
  EXPECT_EQ(elements.get_allocator().arena(), nullptr);
  built.arena->EndBuild();
  built.root.reset();
  fields.clear();
  EXPECT_EQ(static_cast<const IntegerValue&>(*elements.front()).GetValue(), 1);
}

// The last holder may be on another thread than the builder; several
// threads release parts of one arena's tree at once.
TEST(ValueArenaTest, ReleasedOnOtherThreads) {
  for (int round = 0; round < 20; ++round) {
    Built built = Build();
    std::vector<DataValuePtr> parts;
    for (const auto& [name, value] : built.root->GetFields()) parts.push_back(value);
    const DataValuePtr root = built.root;
    built.root.reset();
    built.arena->EndBuild();
    std::vector<std::thread> threads;
    for (auto& part : parts) {
      threads.emplace_back([held = std::move(part)]() mutable {
        EXPECT_FALSE(held->ToString().empty());
        held.reset();
      });
    }
    threads.emplace_back([held = root]() mutable { held.reset(); });
    for (auto& thread : threads) thread.join();
  }
}

// A deep arena tree is released without recursion, like a heap one.
TEST(ValueArenaTest, DeepTreeReleasedWithoutRecursion) {
  ValueArena* arena = ValueArena::Begin();
  const ValueFactory make(arena);
  DataValuePtr value = make.Make<IntegerValue>(0);
  for (int i = 0; i < 200000; ++i) {
    auto list = make.List(ListValue::kList);
    list->push_back(value);
    value = list;
  }
  arena->EndBuild();
  EXPECT_GT(arena->Reserved(), 0U);
  value.reset();
}

}  // namespace
