// gRPC's length-prefixed message as a call's DATA brings it, cut into
// pieces as frames would carry it (collector/grpc/GrpcMessage.h). The reader
// takes every byte until it refuses (too large, or bytes after the
// message); the message it gives is the bytes after the prefix, no more
// than declared.
//
// Input: the framed bytes, read in pieces of the first byte's size (1 to
// 256).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "collector/grpc/GrpcMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view whole(reinterpret_cast<const char*>(data), size);
  Grpc::MessageReader reader(1 << 20);
  const std::size_t piece = data[0] + 1;
  std::string body;
  auto state = Grpc::MessageReader::State::kPrefix;
  for (std::size_t at = 0; at < size; at += piece) {
    std::string_view rest = whole.substr(at, piece);
    std::string_view got;
    state = reader.Feed(rest, got);
    body.append(got);
    if (!rest.empty() && state != Grpc::MessageReader::State::kTooLarge &&
        state != Grpc::MessageReader::State::kExtra) {
      std::abort();  // the reader takes everything until it refuses
    }
    if (state == Grpc::MessageReader::State::kTooLarge ||
        state == Grpc::MessageReader::State::kExtra) {
      break;
    }
  }
  if (state == Grpc::MessageReader::State::kComplete ||
      state == Grpc::MessageReader::State::kExtra) {
    if (body.size() != reader.Length() || whole.substr(5, body.size()) != body) std::abort();
  } else if (state == Grpc::MessageReader::State::kBody &&
             body.size() + reader.Remaining() != reader.Length()) {
    std::abort();
  }
  return 0;
}
