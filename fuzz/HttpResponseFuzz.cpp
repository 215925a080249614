// The HTTP client's response reading (head parse, Content-Length and chunked
// bodies) over a scripted socket. The first byte sets the size of the reads
// the rest is cut into, so the cuts move through heads and chunk framing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/HttpClient.h"
#include "collector/runtime/Service.h"
#include "tests/auth/ScriptedSocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    InitProcessObjects();
    return true;
  }();
  (void)init;
  if (size == 0) {
    return 0;
  }
  ScriptedSocket::Reset();
  const std::size_t piece = data[0] == 0 ? size : data[0];
  for (std::size_t i = 1; i < size; i += piece) {
    ScriptedSocket::script.emplace_back(reinterpret_cast<const char*>(data) + i,
                                        std::min(piece, size - i));
  }
  HttpClient<ScriptedSocket> client("localhost", 80);
  HttpClientResponse response;
  // A second request reads whatever the first left on a kept connection.
  for (int i = 0; i < 2; ++i) {
    client.Get("/", response);
    if (response.status == 200 &&
        response.body.size() > HttpClient<ScriptedSocket>::kMaxBodyBytes) {
      __builtin_trap();
    }
  }
  ScriptedSocket::Reset();
  return 0;
}
