#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <string>
#include <string_view>

#include <boost/iostreams/categories.hpp>

// MD5 of RFC 1321, for the definition checksum (not for security). Written
// here rather than taken from OpenSSL because a FIPS-mode OpenSSL refuses
// MD5, and the checksum must not depend on the host's crypto policy.
// A plain value: one thread at a time per object.
namespace Sorn {

class MD5Context {
 public:
  MD5Context() { Init(); }

  void Init();
  void Update(const unsigned char* bytes, std::size_t count);
  void Update(std::string_view bytes);

  // The digest of what was fed so far, computed on a copy: feeding may go on.
  std::array<unsigned char, 16> Final() const;
  std::string ToHexString() const;

 private:
  void Transform(const unsigned char* block);

  std::uint32_t bits_[2];   // message length in bits, low word first
  std::uint32_t state_[4];  // chaining words A, B, C, D
  unsigned char buffer_[64];
};

// boost::iostreams output device feeding an MD5Context it does not own. The
// stream over it buffers, so read the digest after flushing the stream.
class MD5Sink {
 public:
  using char_type = char;
  using category = boost::iostreams::sink_tag;

  explicit MD5Sink(MD5Context& context) : context_(&context) {}

  std::streamsize write(const char* s, std::streamsize n);

 private:
  MD5Context* context_;
};

}  // namespace Sorn
