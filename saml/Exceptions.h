// The exception family of the SAML token library. Every failure of the
// library is thrown as one of these (by value, caught by reference), so a
// caller that catches Saml::Exception catches them all.
#pragma once

#include <exception>
#include <string>
#include <typeinfo>

namespace Saml {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// A node of the wrong kind where a document, an element or a text is required.
class TypeMismatchException : public Exception {
 public:
  using Exception::Exception;
  static TypeMismatchException Make(const std::type_info& expected, const std::type_info& found);
};

class SsoException : public Exception {
 public:
  using Exception::Exception;
};

class InvalidTokenException : public SsoException {
 public:
  using SsoException::SsoException;
};

// A token that is malformed or not valid.
class ParseException : public InvalidTokenException {
 public:
  using InvalidTokenException::InvalidTokenException;
};

// A well-formed token outside its validity period: not yet valid, or expired.
class ValidityException : public ParseException {
 public:
  using ParseException::ParseException;
};

// A token whose signature does not verify.
class InvalidSignatureException : public InvalidTokenException {
 public:
  using InvalidTokenException::InvalidTokenException;
};

class InvalidArgumentException : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace Saml
