#pragma once

// gRPC's length-prefixed message, above HTTP/2: a 1-byte flag (compressed
// or not), a 4-byte big-endian length and the bytes. The OTLP/gRPC door
// reads a call's request with it as the DATA arrives, the forwarder the
// backend's answer whole. One small state machine, fuzzed apart from both.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Grpc {

// Reads one message, fed in pieces. The bytes go to the caller (Feed
// returns them piece by piece), so that they land in memory the caller
// bounds.
class MessageReader {
 public:
  enum class State {
    kPrefix,    // reading the 5-byte prefix
    kBody,      // reading the declared bytes
    kComplete,  // one whole message read
    kTooLarge,  // the declared length is over the bound
    kExtra,     // bytes after the message: a second message in a unary call
  };

  explicit MessageReader(std::uint32_t maxLength) : maxLength_(maxLength) {}

  // Takes what it can of data; body: the message bytes found in it (a view
  // into data), possibly empty. Once the state is kTooLarge or kExtra,
  // nothing more is taken.
  State Feed(std::string_view& data, std::string_view& body);

  State GetState() const { return state_; }
  // The prefix's flag byte, once the prefix is in: 0 plain, 1 compressed
  // (with the call's grpc-encoding); anything else is no gRPC message.
  std::uint8_t Flag() const { return prefix_[0]; }
  bool Compressed() const { return prefix_[0] != 0; }
  // The declared length, once the prefix is in.
  std::uint32_t Length() const { return length_; }
  // Message bytes still to come.
  std::uint32_t Remaining() const { return remaining_; }

 private:
  std::uint32_t maxLength_;
  State state_ = State::kPrefix;
  unsigned char prefix_[5] = {};
  std::size_t prefixHave_ = 0;
  std::uint32_t length_ = 0;
  std::uint32_t remaining_ = 0;
};

}  // namespace Grpc
