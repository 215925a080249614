/*
 * Carries one message's framing across calls: each Feed resumes from the saved state, gathers the
 * prefix, then passes body bytes on as views without storing them.
 */
#include "collector/grpc/GrpcMessage.h"

#include <algorithm>

namespace Grpc {

MessageReader::State MessageReader::Feed(std::string_view& data, std::string_view& body) {
  body = {};
  if (state_ == State::kPrefix) {
    const std::size_t take = std::min(data.size(), sizeof prefix_ - prefixHave_);
    std::copy_n(data.data(), take, prefix_ + prefixHave_);
    prefixHave_ += take;
    data.remove_prefix(take);
    if (prefixHave_ < sizeof prefix_) return state_;
    // Big-endian: prefix bytes 0, 0, 1, 2 after the flag give 258.
    length_ = static_cast<std::uint32_t>(prefix_[1]) << 24 |
              static_cast<std::uint32_t>(prefix_[2]) << 16 |
              static_cast<std::uint32_t>(prefix_[3]) << 8 | static_cast<std::uint32_t>(prefix_[4]);
    if (length_ > maxLength_) return state_ = State::kTooLarge;
    remaining_ = length_;
    state_ = length_ == 0 ? State::kComplete : State::kBody;
  }
  // Not an else: the call that completes the prefix goes straight on to body bytes behind it.
  if (state_ == State::kBody) {
    const std::size_t take = std::min<std::size_t>(data.size(), remaining_);
    body = data.substr(0, take);
    data.remove_prefix(take);
    remaining_ -= static_cast<std::uint32_t>(take);
    if (remaining_ == 0) state_ = State::kComplete;
  }
  // Also reached by a later call, when bytes follow an already complete message.
  if (state_ == State::kComplete && !data.empty()) state_ = State::kExtra;
  return state_;
}

}  // namespace Grpc
