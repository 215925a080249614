// Byte streams of the SAML library: the parser reads through a Reader, the
// serialiser and the canonicaliser write through a Writer.
#pragma once

#include <cstdint>
#include <string>

namespace Saml {

class Reader {
 public:
  // Copies up to maxLength bytes into buffer; returns how many, or -1 once
  // the source is exhausted.
  virtual int32_t Read(char* buffer, int32_t maxLength) = 0;
  virtual ~Reader() = default;
};

class StringReader final : public Reader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  int32_t Read(char* buffer, int32_t maxLength) override;

 private:
  std::string text_;
  int32_t position_ = 0;
};

class Writer {
 public:
  virtual void Write(const char* data, int32_t length) = 0;
  virtual ~Writer() = default;
};

class StringWriter final : public Writer {
 public:
  void Write(const char* data, int32_t length) override;
  const std::string& GetString() const { return text_; }
  std::string& GetString() { return text_; }

 private:
  std::string text_;
};

}  // namespace Saml
