#pragma once

// The writer objects of the JSON-RPC texts: a byte sink over an output range
// and RapidJSON's compact writer over that sink, plus the policies that the
// JSON adapters and serializers are instantiated with. A writer lives for one
// call on the calling thread.

#include <rapidjson/writer.h>

#include "sorn/core/common/ORange.h"

namespace Sorn::Protocol::Json {

// Puts every byte, one at a time, into the range's stream buffer; nothing is
// buffered in between, so there is nothing to flush.
template <typename Range>
class StreamSink {
 public:
  using Ch = char;

  explicit StreamSink(Range range) : range_(std::move(range)) {}

  void Put(Ch c) { range_.Put(c); }
  void Flush() {}

 private:
  Range range_;
};

// Compact (no white space), UTF-8 in and out without validation: bytes of
// 0x80 and above pass unchanged.
using RapidjsonWriter = rapidjson::Writer<StreamSink<Sorn::ORange>>;

// The policy of every JSON text that leaves the service: secret values are
// written with their text.
struct Secure {
  static constexpr bool kMaskSecrets = false;
};

// For texts that only go into log lines: secret values are written as
// "<secret>", the same as their debug text.
struct Masked {
  static constexpr bool kMaskSecrets = true;
};

}  // namespace Sorn::Protocol::Json
