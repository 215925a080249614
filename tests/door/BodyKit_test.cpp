/*
 * Inflates gzip bodies in one call and in steps, and expects the same bytes or the same refusal
 * from both.
 */
#include "door/BodyKit.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>

#include "tests/support/Gzip.h"

namespace BodyKitCases {
namespace {

using Testing::Gzip;

TEST(BodyKitGunzip, BoundsTheInflatedSize) {
  std::string out;
  bool tooLarge = false;
  EXPECT_TRUE(Gunzip(Gzip("hello"), 5, out, tooLarge));
  EXPECT_EQ(out, "hello");
  // Six bytes against a limit of five: the limit is inclusive, as "hello" just fitted.
  EXPECT_FALSE(Gunzip(Gzip("hello!"), 5, out, tooLarge));
  EXPECT_TRUE(tooLarge);
  const std::string whole = Gzip(std::string(100000, 'a'));
  // The cut falls in the gzip trailer, so the member never ends. tooLarge is still true from the
  // call above, so this also shows it being reset.
  EXPECT_FALSE(Gunzip(whole.substr(0, whole.size() - 4), 1 << 20, out, tooLarge));
  EXPECT_FALSE(tooLarge);
  EXPECT_FALSE(Gunzip(whole + "x", 1 << 20, out, tooLarge));  // bytes after the member
  EXPECT_FALSE(Gunzip("plain", 1 << 20, out, tooLarge));
  // A step at a time: the same body, or the same refusal at the limit.
  using State = Inflater::State;
  for (const auto& [limit, last] : {std::pair{std::size_t{1} << 20, State::kDone},
                                    std::pair{std::size_t{50000}, State::kTooLarge}}) {
    std::string stepped;
    Inflater inflater(whole, limit, stepped);
    int steps = 0;
    State state = State::kMore;
    while ((state = inflater.Step(4096)) == State::kMore) ++steps;
    EXPECT_EQ(state, last);
    // 50000 / 4096 is about 12 and 100000 / 4096 about 24, so ten holds for both limits.
    EXPECT_GE(steps, 10);
    if (last == State::kDone) {
      EXPECT_EQ(stepped, std::string(100000, 'a'));
    }
  }
}

}  // namespace
}  // namespace BodyKitCases
