// Literal addresses are taken as they are, one per family; a name that
// names nothing is an error with its reason.

#include "sorn/http/ListenAddress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Sorn::Transport::PicoHttp::ResolveListenAddress;

std::vector<std::string> Texts(const std::string& setting) {
  std::vector<std::string> texts;
  for (const auto& address : ResolveListenAddress(setting).addresses) {
    texts.push_back(address.to_string());
  }
  return texts;
}

TEST(ListenAddress, LiteralsAreTakenWithoutALookup) {
  EXPECT_EQ(Texts("127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(Texts("0.0.0.0"), std::vector<std::string>{"0.0.0.0"});
  EXPECT_EQ(Texts("::"), std::vector<std::string>{"::"});
  EXPECT_EQ(Texts("::ffff:127.0.0.1"), std::vector<std::string>{"::ffff:127.0.0.1"});
}

TEST(ListenAddress, NothingToListenOnSaysWhy) {
  const auto empty = ResolveListenAddress("");
  EXPECT_TRUE(empty.addresses.empty());
  EXPECT_EQ(empty.error, "an empty address");
  // Not a literal of either family, so looked up as a name, which a name
  // with a space never is.
  const auto invalid = ResolveListenAddress("256.1.1.1 x");
  EXPECT_TRUE(invalid.addresses.empty());
  EXPECT_FALSE(invalid.error.empty());
}

}  // namespace
