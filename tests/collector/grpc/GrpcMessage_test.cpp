#include "collector/grpc/GrpcMessage.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace GrpcMessageCases {
namespace {

// The length-prefixed message, fed a byte at a time or whole: the bytes come
// out once; a length over the bound and bytes after the message are told.
TEST(GrpcMessage, ReadsOneLengthPrefixedMessage) {
  using State = Grpc::MessageReader::State;
  const std::string framed = std::string("\1\0\0\0\3", 5) + "abc";
  for (const std::size_t step : {std::size_t{1}, std::size_t{2}, framed.size()}) {
    Grpc::MessageReader reader(8);
    std::string out;
    State state = State::kPrefix;
    for (std::size_t at = 0; at < framed.size(); at += step) {
      std::string_view data = std::string_view(framed).substr(at, step);
      std::string_view body;
      state = reader.Feed(data, body);
      out.append(body);
      EXPECT_TRUE(data.empty());
    }
    EXPECT_EQ(state, State::kComplete) << step;
    EXPECT_EQ(out, "abc");
    EXPECT_TRUE(reader.Compressed());
    EXPECT_EQ(reader.Flag(), 1);
    std::string_view more = "x";
    std::string_view body;
    EXPECT_EQ(reader.Feed(more, body), State::kExtra);
  }
  Grpc::MessageReader small(2);
  std::string_view data = std::string_view(framed);
  std::string_view body;
  EXPECT_EQ(small.Feed(data, body), State::kTooLarge);
  EXPECT_EQ(small.Length(), 3u);
  Grpc::MessageReader empty(8);
  std::string_view none = std::string_view("\0\0\0\0\0", 5);
  EXPECT_EQ(empty.Feed(none, body), State::kComplete);
}

}  // namespace
}  // namespace GrpcMessageCases
