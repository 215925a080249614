#pragma once

// What the OTLP/gRPC door reads and writes of gRPC itself, above HTTP/2:
// the length-prefixed message of a call's DATA, the "grpc-timeout" header
// and the percent-encoding of "grpc-message". Pure functions and one small
// state machine, so that each can be fuzzed apart from the server.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace OtlpGrpc {

// "grpc-timeout": 1 to 8 digits and a unit (H, M, S, m, u, n). nullopt when
// malformed; a timeout that does not fit is the longest one.
std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view value);

// "grpc-message": everything outside printable ASCII, and '%', as %XX.
std::string PercentEncode(std::string_view text);

// Reads a unary call's request: one message of a 1-byte compressed flag, a
// 4-byte big-endian length and the bytes, fed as the DATA arrives. The
// bytes go to the caller (Feed returns them piece by piece), so that they
// land in memory the caller bounds.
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
  bool Compressed() const { return compressed_; }
  // The declared length, once the prefix is in.
  std::uint32_t Length() const { return length_; }
  // Message bytes still to come.
  std::uint32_t Remaining() const { return remaining_; }

 private:
  std::uint32_t maxLength_;
  State state_ = State::kPrefix;
  unsigned char prefix_[5] = {};
  std::size_t prefixHave_ = 0;
  bool compressed_ = false;
  std::uint32_t length_ = 0;
  std::uint32_t remaining_ = 0;
};

}  // namespace OtlpGrpc
