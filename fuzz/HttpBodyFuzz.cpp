// Reads arbitrary bytes as a request body through the Content-Length or the
// chunked body layer over an in-memory stream, once as one piece and once in
// pieces cut where the input says, with reads of varying size. Whatever the
// cuts, the body is refused or accepted alike, and an accepted body and the
// bytes left after it are the same; an accepted body stays within the limit.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sorn/http/BodyStreams.h"
#include "tests/sorn/http/MemoryStream.h"

using namespace Sorn::Transport::PicoHttp::PicoHttpDetail;

namespace {

struct Outcome {
  HttpTest::BodyRead read;
  std::string rest;
};

Outcome ReadBody(bool chunked, uint64_t length, uint64_t limit, std::vector<std::string> pieces,
                 std::size_t readSize) {
  auto inner = std::make_shared<HttpTest::MemoryStream>(std::move(pieces));
  std::shared_ptr<RequestStream> stream;
  if (chunked) {
    stream = std::make_shared<AsyncHttpChunkedBodyStream>(inner, limit);
  } else {
    stream = std::make_shared<AsyncHttpBodyStream>(inner, length);
  }
  Outcome out{HttpTest::ReadWholeBody(*stream, limit, readSize), {}};
  out.rest = inner->Rest();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool chunked = (data[0] & 1) == 0;
  const uint64_t length = data[1];
  const uint64_t limit = (data[2] & 0x80) ? 1'000'000 : 1 + data[2];
  const std::string input(reinterpret_cast<const char*>(data) + 3, size - 3);

  const Outcome whole = ReadBody(chunked, length, limit, {input}, 4096);
  std::vector<std::string> pieces;
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < input.size(); ++i) {
    const std::size_t n = 1 + static_cast<unsigned char>(input[i % input.size()]) % 7;
    pieces.push_back(input.substr(pos, n));
    pos += n;
  }
  const Outcome split = ReadBody(chunked, length, limit, pieces, 1 + data[0] % 13);

  if (static_cast<bool>(whole.read.error) != static_cast<bool>(split.read.error)) std::abort();
  if (!whole.read.error) {
    if (whole.read.body != split.read.body || whole.rest != split.rest) std::abort();
    if (whole.read.body.size() > limit) std::abort();
    if (!chunked && whole.read.body.size() != length) std::abort();
  }
  return 0;
}
