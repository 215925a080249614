#pragma once

// The requests' gzip, by ISA-L's igzip at its fastest level: on span
// requests it takes a third of the processor of zlib-compatible level 1
// compressors for a few per cent more bytes, and the request's gzip was most
// of the forwarder's processor. Its output is a plain gzip member that any
// gzip reader takes.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace Forward {

class Gzip {
 public:
  Gzip();
  ~Gzip();
  Gzip(const Gzip&) = delete;
  Gzip& operator=(const Gzip&) = delete;

  // Appends `data` as one gzip member to `out`, whose bytes before stay as
  // they were. False only when the compressor could not be made (out of
  // memory) or failed; `out` is then as it was. One thread at a time.
  bool Append(std::string_view data, std::string& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace Forward
