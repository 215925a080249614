#pragma once

// Sorn::StringAppendBuffer: a stream buffer that appends what is written to
// a text it does not own, so a writer's output lands where its owner keeps
// it (a key made in place, an answer taken from the front in pieces)
// without the copy a std::stringbuf makes to hand its text out.

#include <streambuf>
#include <string>

namespace Sorn {

class StringAppendBuffer final : public std::streambuf {
 public:
  explicit StringAppendBuffer(std::string& text) : text_(text) {}
  StringAppendBuffer(const StringAppendBuffer&) = delete;
  StringAppendBuffer& operator=(const StringAppendBuffer&) = delete;

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) text_.push_back(static_cast<char>(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    text_.append(text, static_cast<std::size_t>(count));
    return count;
  }

 private:
  std::string& text_;
};

}  // namespace Sorn
