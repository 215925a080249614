#include "sorn/core/data/detail/ValueArena.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sorn/core/data/DataValue.h"
#include "sorn/core/data/DataValueHelper.h"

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

// Keeps the pointer that Accept hands over, as a visitor that stores a
// value beyond the visit does.
class Keeper final : public ValueVisitor {
 public:
  DataValuePtr kept;
  void Visit(const std::shared_ptr<const VoidValue>& v) override { kept = v; }
  void Visit(const std::shared_ptr<const IntegerValue>& v) override { kept = v; }
  void Visit(const std::shared_ptr<const DoubleValue>& v) override { kept = v; }
  void Visit(const std::shared_ptr<const BooleanValue>& v) override { kept = v; }
  void Visit(const std::shared_ptr<const BlobValue>& v) override { kept = v; }
  void Visit(const std::shared_ptr<const StringValue>& v) override { kept = v; }
  void Visit(const std::shared_ptr<const SecretValue>& v) override { kept = v; }
  void Visit(const std::shared_ptr<const ErrorValue>& v) override { kept = v; }
  void Visit(const std::shared_ptr<const OptionalValue>& v) override { kept = v; }
  void Visit(const std::shared_ptr<const ListValue>& v) override { kept = v; }
  void Visit(const std::shared_ptr<const StructValue>& v) override { kept = v; }
};

// Plain values share the arena's count: one kept through Accept, after the
// tree, the builder and the pointer it was visited through are gone, stays
// valid; a long string's own memory goes with the arena (the leak checker
// sees it otherwise).
TEST(ValueArenaTest, PlainValuesKeptThroughAcceptStayValid) {
  ValueArena* arena = ValueArena::Begin();
  const ValueFactory make(arena);
  auto list = make.List(ListValue::kUnspecified);
  const std::string longText(100, 'z');
  list->push_back(make.Plain<StringValue>(longText));
  list->push_back(make.Plain<IntegerValue>(42));
  list->push_back(make.Plain<DoubleValue>(0.5));
  list->push_back(make.Plain<BooleanValue>(true));
  list->push_back(make.Plain<VoidValue>());
  list->push_back(make.Plain<StringValue>(std::string("short")));
  std::vector<DataValuePtr> kept;
  for (const auto& element : *list) {
    Keeper keeper;
    element->Accept(keeper);
    ASSERT_EQ(keeper.kept.get(), element.get());
    kept.push_back(std::move(keeper.kept));
  }
  arena->EndBuild();
  list.reset();
  ASSERT_EQ(kept.size(), 6U);
  EXPECT_EQ(static_cast<const StringValue&>(*kept[0]).GetValue(), longText);
  EXPECT_EQ(kept[1]->ToString(), "42");
  EXPECT_EQ(kept[2]->ToString(), "0.500000");
  EXPECT_EQ(kept[3]->GetType(), kTypeBoolean);
  EXPECT_EQ(kept[4]->ToString(), "NULL");
  std::thread other([held = std::move(kept)]() mutable { held.clear(); });
  other.join();
}

// Plain elements and fields of a request: copies taken from the slots
// outlive the tree, the builder and each other on other threads; a repeated
// field drops its earlier plain value (a wrong count frees the arena early,
// which the sanitizers report, or never, which the leak checker reports).
TEST(ValueArenaTest, PlainSlotsCopiedOutStayValid) {
  for (int round = 0; round < 20; ++round) {
    ValueArena* arena = ValueArena::Begin();
    const ValueFactory make(arena);
    auto root = make.Struct("demo.root");
    auto list = make.List(ListValue::kList);
    const std::string longText(100, 'z');
    make.AppendPlain<StringValue>(*list, std::string(longText));
    make.AppendPlain<IntegerValue>(*list, std::int64_t{42});
    make.AppendPlain<VoidValue>(*list);
    list->push_back(make.Struct("demo.inner"));
    make.AppendPlain<BooleanValue>(*list, true);
    DataValuePtr& first = root->GetFields()["a"];
    make.PlainField<DoubleValue>(*root, first, 0.5);
    // "a" again: the earlier value goes, a plain one takes its place.
    ValueFactory::ClearField(*root, first);
    make.PlainField<StringValue>(*root, first, std::string("again"));
    DataValuePtr& second = root->GetFields()["b"];
    make.PlainField<IntegerValue>(*root, second, std::int64_t{7});
    // "b" again, now a container.
    ValueFactory::ClearField(*root, second);
    second = list;
    list.reset();
    std::vector<DataValuePtr> kept;
    for (const auto& [name, value] : root->GetFields()) kept.push_back(value);
    for (const auto& element : static_cast<const ListValue&>(*kept[1])) kept.push_back(element);
    ASSERT_EQ(kept.size(), 7U);
    arena->EndBuild();
    std::thread([held = DataValuePtr(std::move(root))]() mutable { held.reset(); }).join();
    EXPECT_EQ(static_cast<const StringValue&>(*kept[0]).GetValue(), "again");
    EXPECT_EQ(static_cast<const StringValue&>(*kept[2]).GetValue(), longText);
    EXPECT_EQ(kept[3]->ToString(), "42");
    EXPECT_EQ(kept[4]->ToString(), "NULL");
    EXPECT_EQ(kept[6]->GetType(), kTypeBoolean);
    kept.erase(kept.begin() + 1);
    std::vector<std::thread> threads;
    for (auto& value : kept) {
      threads.emplace_back([held = std::move(value)]() mutable { held.reset(); });
    }
    for (auto& thread : threads) thread.join();
  }
}

// Without an arena, the plain stores make ordinary values.
TEST(ValueArenaTest, PlainStoresWithoutArena) {
  const ValueFactory make(nullptr);
  auto root = StructValue::Create("demo.root");
  auto list = ListValue::Create(ListValue::kList);
  make.AppendPlain<IntegerValue>(*list, std::int64_t{1});
  make.PlainField<IntegerValue>(*root, root->GetFields()["x"], std::int64_t{2});
  EXPECT_EQ(list->front().use_count(), 1);
  EXPECT_EQ(root->GetFields().at("x")->ToString(), "2");
}

// Without an arena, Plain makes ordinary values.
TEST(ValueArenaTest, PlainWithoutArenaIsAnOrdinaryValue) {
  const DataValuePtr value = ValueFactory(nullptr).Plain<IntegerValue>(3);
  Keeper keeper;
  value->Accept(keeper);
  EXPECT_EQ(keeper.kept, value);
  EXPECT_EQ(value.use_count(), 2);
}

// A deep arena tree is released without recursion, like a heap one.
TEST(ValueArenaTest, DeepTreeReleasedWithoutRecursion) {
  ValueArena* arena = ValueArena::Begin();
  const ValueFactory make(arena);
  DataValuePtr value = make.Make<IntegerValue>(0);
  for (int i = 0; i < 200000; ++i) {
    auto list = make.List(ListValue::kList);
    make.AppendPlain<IntegerValue>(*list, std::int64_t{i});
    list->push_back(value);
    value = list;
    if (i % 2 == 0) {
      auto level = make.Struct("demo.level");
      make.PlainField<StringValue>(*level, level->GetFields()["a"], std::string(20, 'a'));
      level->GetFields()["b"] = value;
      value = level;
    }
  }
  arena->EndBuild();
  EXPECT_GT(arena->Reserved(), 0U);
  value.reset();
}

// Texts longer than a std::string holds in place stay in the arena's
// memory until someone asks for a std::string: View and native reads give
// the bytes without one, GetValue makes one per value (the same one for
// threads that ask at once) that lives until the arena goes (the leak
// checker sees it otherwise).
TEST(ValueArenaTest, LongTextsKeptInTheArena) {
  static constexpr char kOdd[] = "nul\0and\xff high bytes";
  const std::string lengths[] = {"",
                                 "a",
                                 std::string(15, 'b'),
                                 std::string(16, 'c'),
                                 std::string(kOdd, sizeof kOdd - 1),
                                 std::string(5000, 'd')};
  for (int round = 0; round < 10; ++round) {
    ValueArena* arena = ValueArena::Begin();
    const ValueFactory make(arena);
    auto list = make.List(ListValue::kList);
    for (const auto& text : lengths) make.AppendPlain<StringValue>(*list, std::string_view(text));
    make.AppendPlain<StringValue>(*list, std::string(300, 'e'));
    std::vector<DataValuePtr> kept(list->begin(), list->end());
    arena->EndBuild();
    std::thread([held = DataValuePtr(std::move(list))]() mutable { held.reset(); }).join();

    for (std::size_t i = 0; i < std::size(lengths); ++i) {
      const auto& value = static_cast<const StringValue&>(*kept[i]);
      EXPECT_EQ(value.View(), lengths[i]);
      std::string native;
      Sorn::BaseMessageList messages;
      ASSERT_TRUE(DataValueHelper::ToNative<DataValueHelper::Strict>(kept[i], native, messages));
      EXPECT_EQ(native, lengths[i]);
    }
    const auto& last = static_cast<const StringValue&>(*kept.back());
    std::vector<const std::string*> made(4);
    std::vector<std::thread> threads;
    for (auto& slot : made) threads.emplace_back([&last, &slot] { slot = &last.GetValue(); });
    for (auto& thread : threads) thread.join();
    for (const auto* text : made) {
      EXPECT_EQ(text, made[0]);
      EXPECT_EQ(*text, std::string(300, 'e'));
    }
    EXPECT_EQ(static_cast<const StringValue&>(*kept[3]).GetValue(), lengths[3]);
    threads.clear();
    for (auto& value : kept) {
      threads.emplace_back([held = std::move(value)]() mutable { held.reset(); });
    }
    for (auto& thread : threads) thread.join();
  }
}

// A long digit text read as a number in the loose form comes from the
// arena's bytes too.
TEST(ValueArenaTest, LongTextReadAsNumber) {
  ValueArena* arena = ValueArena::Begin();
  const DataValuePtr text =
      ValueFactory(arena).Plain<StringValue>(std::string_view("000000000000000000042"));
  arena->EndBuild();
  long long number = 0;
  Sorn::BaseMessageList messages;
  ASSERT_TRUE(DataValueHelper::ToNative<DataValueHelper::Loose>(text, number, messages));
  EXPECT_EQ(number, 42);
}

}  // namespace
