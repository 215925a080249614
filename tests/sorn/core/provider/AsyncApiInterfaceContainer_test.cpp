/*
 * Tests a registry of API interfaces: what it accepts, how lookups fail, how its checksum behaves
 * and what readers see while another thread adds to it. The helpers build interfaces with two
 * fixed methods, so those they make differ by name alone. The last test first works out the
 * checksum of each step in a sequence of additions, then runs reader threads against a live
 * container and matches what they see to those steps.
 */
#include "sorn/core/provider/AsyncApiInterfaceConcurrentContainer.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sorn/core/provider/OperationInput.h"
#include "tests/sorn/core/provider/ProviderTestSupport.h"

namespace Sorn::Provider {
namespace {

using Testing::MakeMethod;

AsyncApiMethodPtr Method(const std::string& name, Data::DataDefinitionPtr output) {
  return MakeMethod(name, OperationInput::GetDefinition(), std::move(output), ErrorDefinitionList{},
                    [](const Data::DataValuePtr&) { return Testing::Answer{}; });
}

AsyncApiInterfacePtr Interface(const std::string& name) {
  return LockFreeAsyncApiInterface::Create(Core::InterfaceIdentifier::Create(name),
                                           {Method("get", Data::StringDefinition::Create()),
                                            Method("count", Data::IntegerDefinition::Create())});
}

std::vector<std::string> Names(const AsyncApiInterfaceContainer& container) {
  std::vector<std::string> names;
  container.ForEach([&](const AsyncApiInterfacePtr& iface) {
    names.push_back(iface->GetIdentifier()->GetName());
  });
  return names;
}

bool IsLowerHex32(const std::string& text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

TEST(LockFreeAsyncApiInterfaceTest, KeepsTheFirstMethodOfAName) {
  // Both methods are called get but differ in their output definition, and the pointer comparison
  // below tells which one was kept.
  auto first = Method("get", Data::StringDefinition::Create());
  auto second = Method("get", Data::IntegerDefinition::Create());
  const auto iface = LockFreeAsyncApiInterface::Create(Core::InterfaceIdentifier::Create("demo.a"),
                                                       {first, second});
  ASSERT_EQ(iface->GetMethods().size(), 1u);
  EXPECT_EQ(iface->GetMethods().at("get"), first);
  EXPECT_EQ(iface->GetDefinition()->GetMethodIdentifiers().size(), 1u);
  EXPECT_EQ((*iface->GetDefinition()->GetMethodIdentifiers().begin())->GetFullName(), "demo.a.get");

  AsyncApiMethodPtr found;
  BaseMessageList messages;
  EXPECT_FALSE(iface->GetMethod("put", found, messages));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].id, "sorn.async.api.interface.missing.method");
  EXPECT_EQ(messages[0].args, (std::vector<std::string>{"demo.a", "put"}));
}

TEST(AsyncApiInterfaceContainerTest, RegistersFindsAndRefusesDuplicates) {
  auto container =
      AsyncApiInterfaceConcurrentContainer<>::Create({Interface("demo.b"), Interface("demo.a")});
  // Created as b, a but listed as a, b: ForEach goes by name and not by order of registration.
  EXPECT_EQ(Names(*container), (std::vector<std::string>{"demo.a", "demo.b"}));
  const std::string checksum = container->GetChecksum();
  EXPECT_TRUE(IsLowerHex32(checksum));

  BaseMessageList messages;
  // This is a new object under a name already taken, so the refusal rests on the identifier and
  // not on the pointer. The checksum is compared afterwards to show that a refused addition leaves
  // the content as it was.
  EXPECT_FALSE(container->AddInterface(Interface("demo.a"), messages));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].id, "sorn.provider.interface.already.registered");
  EXPECT_EQ(messages[0].args, std::vector<std::string>{"demo.a"});
  EXPECT_EQ(container->GetChecksum(), checksum);

  messages.clear();
  AsyncApiInterfacePtr found;
  EXPECT_FALSE(container->Find(Core::InterfaceIdentifier::Create("demo.c"), found, messages));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].id, "sorn.provider.interface.unknown");
  EXPECT_EQ(messages[0].args, std::vector<std::string>{"demo.c"});

  messages.clear();
  EXPECT_TRUE(container->AddInterface(Interface("demo.c"), messages));
  EXPECT_TRUE(messages.empty());
  EXPECT_NE(container->GetChecksum(), checksum);
  EXPECT_TRUE(container->Find(Core::InterfaceIdentifier::Create("demo.c"), found, messages));
  EXPECT_EQ(found->GetIdentifier()->GetName(), "demo.c");
}

TEST(AsyncApiInterfaceContainerTest, ChecksumDoesNotDependOnRegistrationOrder) {
  const std::vector<std::string> names = {"demo.c", "demo.a", "demo.b"};
  std::set<std::string> checksums;
  std::vector<std::string> order = names;
  // next_permutation stops once it wraps round to the smallest order, so an unsorted start would
  // skip some. From the sorted start the loop visits all 3! = 6 orders.
  std::sort(order.begin(), order.end());
  do {
    auto container = std::make_shared<AsyncApiInterfaceConcurrentContainer<>>();
    BaseMessageList messages;
    for (const std::string& name : order) {
      ASSERT_TRUE(container->AddInterface(Interface(name), messages));
    }
    checksums.insert(container->GetChecksum());
  } while (std::next_permutation(order.begin(), order.end()));
  // Building in one call, here in the order c, a, b, has to agree with adding one by one. The set
  // has now been given seven checksums, and a size of one means they were all equal.
  checksums.insert(AsyncApiInterfaceConcurrentContainer<>::Create(
                       {Interface(names[0]), Interface(names[1]), Interface(names[2])})
                       ->GetChecksum());
  EXPECT_EQ(checksums.size(), 1u);
  // Different definitions give a different checksum.
  EXPECT_EQ(
      checksums.count(
          AsyncApiInterfaceConcurrentContainer<>::Create({Interface("demo.a")})->GetChecksum()),
      0u);
}

// Readers on other threads see each registry whole: the interfaces, each
// interface's methods and the checksum always belong to one of the states the
// additions went through, and what a reader once found stays found.
TEST(AsyncApiInterfaceContainerTest, ReadersNeverSeeAHalfBuiltRegistry) {
  constexpr int kInterfaces = 40;
  std::vector<AsyncApiInterfacePtr> interfaces;
  std::vector<std::string> expectedChecksums;
  for (int i = 0; i < kInterfaces; ++i) {
    // Starting at 100 keeps the numbers at three digits, demo.i100 to demo.i139, so name order
    // equals the order of addition. With plain 0 to 39, demo.i10 would sort before demo.i2.
    interfaces.push_back(Interface("demo.i" + std::to_string(100 + i)));
  }
  // Entry n is the checksum of the first n interfaces, from 0 for the empty registry up to 40,
  // which makes 41 entries. The readers use the index as a count of interfaces.
  for (int n = 0; n <= kInterfaces; ++n) {
    expectedChecksums.push_back(
        AsyncApiInterfaceConcurrentContainer<>::Create(
            std::vector<AsyncApiInterfacePtr>(interfaces.begin(), interfaces.begin() + n))
            ->GetChecksum());
  }

  auto container = std::make_shared<AsyncApiInterfaceConcurrentContainer<>>();
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  auto reader = [&] {
    std::size_t seen = 0;
    while (!done.load()) {
      std::vector<std::string> names;
      container->ForEach([&](const AsyncApiInterfacePtr& iface) {
        if (iface->GetMethods().size() != 2) ++failures;
        names.push_back(iface->GetIdentifier()->GetName());
      });
      // Additions go in name order, so a snapshot is always a prefix.
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] != interfaces[i]->GetIdentifier()->GetName()) ++failures;
      }
      // seen carries over from the previous round, so a shorter list means that an interface
      // vanished.
      if (names.size() < seen) ++failures;
      seen = names.size();
      const std::string checksum = container->GetChecksum();
      const auto at = std::find(expectedChecksums.begin(), expectedChecksums.end(), checksum);
      // The checksum is read after the names and additions may land in between, so its index may
      // be larger than seen but not smaller. With 5 names seen, the checksum of 5 or 7 interfaces
      // passes, while that of 4, or one not in the list, counts as a failure.
      if (at == expectedChecksums.end() ||
          static_cast<std::size_t>(at - expectedChecksums.begin()) < seen) {
        ++failures;
      }
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  BaseMessageList messages;
  for (const auto& iface : interfaces) {
    EXPECT_TRUE(container->AddInterface(iface, messages));
    std::this_thread::yield();
  }
  // The readers loop until this is set, so it has to come before the joins, which would otherwise
  // never return.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(container->GetChecksum(), expectedChecksums.back());
}

}  // namespace
}  // namespace Sorn::Provider
