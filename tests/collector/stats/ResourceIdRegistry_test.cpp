/*
 * Exercises a registry that hands out a running index for each service and operation pair and
 * keeps the entries in chunks of 1024. Add returns the index, or nothing once the capacity is
 * reached, and Get turns an index back into the two resource ids. The tests hold it to stable
 * addresses while it grows and to unchanged entries after a refusal.
 */
#include "collector/stats/ResourceIdRegistry.h"

#include <gtest/gtest.h>

#include <string>

namespace {

void ExpectId(const Com::Morvex::Stats::Provider::ResourceId& id, const char* key, const char* type,
              const std::string& name) {
  EXPECT_EQ(id.key, key);
  EXPECT_EQ(id.type, type);
  EXPECT_EQ(id.scheme, "name");
  EXPECT_EQ(id.id_value, name);
}

TEST(ResourceIdRegistry, IndexesAreConsecutiveAndEntriesNeverMoveAcrossChunks) {
  ResourceIdRegistry registry;
  EXPECT_EQ(registry.Size(), 0u);
  EXPECT_EQ(registry.Add("svc", "op0"), 0u);
  const auto* first = &registry.Get(0);

  // 1100 pairs go past the first chunk, so a store that moved its entries when growing would show
  // in the address compared below.
  for (int i = 1; i < 1100; ++i) {
    EXPECT_EQ(registry.Add("svc", "op" + std::to_string(i)), static_cast<std::uint32_t>(i));
  }
  EXPECT_EQ(registry.Size(), 1100u);
  EXPECT_EQ(&registry.Get(0), first);
  ExpectId(*registry.Get(0).service, "service", "SERVICE", "svc");
  ExpectId(*registry.Get(0).operation, "operation", "OPERATION", "op0");
  // The 1025th pair is the first of the second chunk.
  ExpectId(*registry.Get(1024).operation, "operation", "OPERATION", "op1024");
  ExpectId(*registry.Get(1023).operation, "operation", "OPERATION", "op1023");
}

TEST(ResourceIdRegistry, FullRegistryRefusesWithoutChangingEntries) {
  ResourceIdRegistry registry(2);
  EXPECT_EQ(registry.Add("a", "x"), 0u);
  EXPECT_EQ(registry.Add("a", "y"), 1u);
  // Indexes 0 and 1 fill the capacity of 2; the refused pair must not count in Size either.
  EXPECT_EQ(registry.Add("a", "z"), std::nullopt);
  EXPECT_EQ(registry.Size(), 2u);
  EXPECT_EQ(registry.Get(1).operation->id_value, "y");
  // A capacity above the chunk table is clamped to it.
  EXPECT_EQ(ResourceIdRegistry(ResourceIdRegistry::kCapacity + 5).Capacity(),
            ResourceIdRegistry::kCapacity);
}

TEST(ResourceIdRegistry, FillsAllChunksThenRefuses) {
  ResourceIdRegistry registry;
  const std::string empty;
  for (std::uint64_t i = 0; i < ResourceIdRegistry::kCapacity; ++i) {
    // The same pair every time: repeats are not merged, each gets the next index. ASSERT ends the
    // test at the first mismatch instead of reporting it for every later round.
    ASSERT_EQ(registry.Add(empty, empty), static_cast<std::uint32_t>(i));
  }
  EXPECT_EQ(registry.Add("late", "pair"), std::nullopt);
  EXPECT_EQ(registry.Size(), ResourceIdRegistry::kCapacity);
  EXPECT_EQ(registry.Get(ResourceIdRegistry::kCapacity - 1).service->id_value, "");
}

}  // namespace
