#include "forward/Gzip.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace Forward {
namespace {

// What one call of the compressor takes and gives at most: its counts are
// 32 bits wide.
constexpr std::size_t kMaxStep = std::size_t{1} << 30;

// Room for a member of `size` bytes: igzip stores a block it cannot shrink,
// so a member outgrows its input by a few bytes a block and the gzip header
// and trailer; more is made when it is not enough.
std::size_t Room(std::size_t size) { return size + size / 64 + 256; }

}  // namespace

struct Gzip::State {
  isal_zstream stream{};
  // The level's hash tables, kept from one request to the next.
  std::unique_ptr<std::uint8_t[]> levelBuffer{new (std::nothrow)
                                                  std::uint8_t[ISAL_DEF_LVL1_DEFAULT]};
};

Gzip::Gzip() : state_(std::make_unique<State>()) {}

Gzip::~Gzip() = default;

bool Gzip::Append(std::string_view data, std::string& out) {
  if (state_->levelBuffer == nullptr) {
    return false;
  }
  isal_zstream& stream = state_->stream;
  isal_deflate_init(&stream);
  stream.level = 1;
  stream.level_buf = state_->levelBuffer.get();
  stream.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
  stream.gzip_flag = IGZIP_GZIP;

  const std::size_t start = out.size();
  // The compressor reads the input and never writes it.
  auto* next = reinterpret_cast<std::uint8_t*>(const_cast<char*>(data.data()));
  std::size_t left = data.size();
  std::size_t produced = 0;
  out.resize(start + Room(data.size()));
  while (stream.internal_state.state != ZSTATE_END) {
    if (stream.avail_in == 0) {
      const std::size_t step = std::min(left, kMaxStep);
      stream.next_in = next;
      stream.avail_in = static_cast<std::uint32_t>(step);
      next += step;
      left -= step;
    }
    stream.end_of_stream = left == 0 ? 1 : 0;
    if (out.size() - start - produced < 64) {
      out.resize(out.size() + out.size() / 2 + 256);
    }
    const std::size_t room = std::min(out.size() - start - produced, kMaxStep);
    stream.next_out = reinterpret_cast<std::uint8_t*>(out.data() + start + produced);
    stream.avail_out = static_cast<std::uint32_t>(room);
    const std::uint32_t before = stream.avail_in;
    if (isal_deflate(&stream) != COMP_OK) {
      out.resize(start);
      return false;
    }
    const std::size_t wrote = room - stream.avail_out;
    produced += wrote;
    // A call that neither read nor wrote would loop for ever.
    if (wrote == 0 && stream.avail_in == before && stream.internal_state.state != ZSTATE_END) {
      out.resize(start);
      return false;
    }
  }
  out.resize(start + produced);
  return true;
}

}  // namespace Forward
