#include "forward/Gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <random>
#include <string>

namespace {

// What zlib's gzip reader (as a backend's would) makes of `member`; empty
// optional when it refuses it or finds bytes after it.
std::optional<std::string> Gunzip(std::string_view member) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  stream.avail_in = static_cast<uInt>(member.size());
  int code = Z_OK;
  char chunk[1 << 14];
  while (code == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    code = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - stream.avail_out);
  }
  const bool whole = code == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  return out;
}

std::string Random(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

std::string Spans(std::size_t size) {
  std::mt19937 random(7);
  std::string out;
  while (out.size() < size) {
    out += "\x0a\x10span-name-";
    for (int i = 0; i < 40; ++i) out += static_cast<char>('a' + random() % 26);
  }
  out.resize(size);
  return out;
}

// One compressor, many requests after one another (as the transport uses
// it): each is a whole member of its own, after what the body held before
// (a gRPC message's prefix), however its size stands to the room first made.
TEST(ForwardGzip, EachRequestIsOneMemberAfterThePrefix) {
  const struct {
    const char* name;
    std::string data;
  } rows[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"span-like, 600 KB", Spans(600 << 10)},
      {"incompressible, 300 KB", Random(300 << 10, 1)},
      {"long runs, 2 MB", std::string(2 << 20, 'a')},
      {"incompressible, 70 KB", Random(70 << 10, 2)},
      {"short after long", "abcabcabc"},
  };
  Forward::Gzip gzip;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string body("\1\0\0\0\0", 5);
    ASSERT_TRUE(gzip.Append(row.data, body));
    ASSERT_EQ(body.substr(0, 5), std::string("\1\0\0\0\0", 5));
    EXPECT_EQ(Gunzip(std::string_view(body).substr(5)), row.data);
  }
}

}  // namespace
