/*
 * Checks ReplayStore with hand-picked times passed as arguments, so expiry is tested without
 * waiting. The first test is one continuous story: each step relies on the entries left by the
 * steps before it. The second writes a pending record as text and reads it back.
 */
#include "auth/ReplayStore.h"

#include <gtest/gtest.h>

#include <string>

namespace ReplayStoreCases {
namespace {

using Sorn::Security::Filters::ReplayStore;
using Outcome = ReplayStore::Outcome;

// The remaining bytes stay zero, so two digests differ exactly when these arguments do.
ReplayStore::Digest D(unsigned char first, unsigned char second = 0) {
  ReplayStore::Digest d{};
  d[0] = first;
  d[1] = second;
  return d;
}

TEST(ReplayStore, EachKeyHasItsQuotaAndTheWholeIsBounded) {
  // Two entries for each key, five in the whole store.
  ReplayStore store(2, 5);
  const auto a = D(1);
  const auto b = D(2);
  const auto c = D(3);
  EXPECT_EQ(store.Record(a, D(10), 100, 0), Outcome::kRecorded);
  EXPECT_EQ(store.Record(a, D(10), 100, 0), Outcome::kReplayed);
  EXPECT_EQ(store.Record(a, D(11), 200, 0), Outcome::kRecorded);
  // Check gives the same answer as the Record that follows, but takes nothing in.
  EXPECT_EQ(store.Check(a, D(12), 0), Outcome::kKeyFull);
  EXPECT_EQ(store.Record(a, D(12), 100, 0), Outcome::kKeyFull);
  // A replay is told as such whatever the room.
  EXPECT_EQ(store.Record(a, D(11), 100, 0), Outcome::kReplayed);
  EXPECT_EQ(store.Record(b, D(20), 100, 0), Outcome::kRecorded);
  EXPECT_EQ(store.Record(b, D(21), 100, 0), Outcome::kRecorded);
  EXPECT_EQ(store.Record(c, D(30), 100, 0), Outcome::kRecorded);
  // Key c holds one entry of its two, but 2 + 2 + 1 already makes five, so the store's own limit
  // answers.
  EXPECT_EQ(store.Record(c, D(31), 100, 0), Outcome::kStoreFull);
  EXPECT_EQ(store.Size(), 5u);
  EXPECT_EQ(store.Keys(), 3u);
  // An entry is kept to the end of its last second, then forgotten, and its
  // key's count with it.
  EXPECT_EQ(store.Record(a, D(10), 300, 100), Outcome::kReplayed);
  // At 101 the entries that ran to 100 are gone; a still holds D(11), which runs to 200, and has
  // room for one more.
  EXPECT_EQ(store.Record(a, D(12), 300, 101), Outcome::kRecorded);
  // D(10) has been forgotten, so it is no replay, but D(11) and D(12) fill the quota of a.
  EXPECT_EQ(store.Record(a, D(10), 300, 101), Outcome::kKeyFull);
  EXPECT_EQ(store.Size(), 2u);
  EXPECT_EQ(store.Keys(), 1u);  // b and c are gone
  EXPECT_EQ(store.Record(b, D(10), 300, 201), Outcome::kRecorded);
  EXPECT_EQ(store.Size(), 2u);
  EXPECT_EQ(store.Keys(), 2u);
}

TEST(ReplayStore, APendingRecordReadsBackAndOnlyWhole) {
  // Two different bytes in each digest and a negative time would show swapped fields or a lost
  // sign.
  const std::string text = ReplayStore::Pending(D(1, 2), D(3, 4), -5);
  ReplayStore::Digest key{};
  ReplayStore::Digest digest{};
  int64_t until = 0;
  ASSERT_TRUE(ReplayStore::ReadPending(text, key, digest, until));
  EXPECT_EQ(key, D(1, 2));
  EXPECT_EQ(digest, D(3, 4));
  EXPECT_EQ(until, -5);
  // A record without its first character must be refused, not read in part.
  EXPECT_FALSE(ReplayStore::ReadPending(text.substr(1), key, digest, until));
}

}  // namespace
}  // namespace ReplayStoreCases
