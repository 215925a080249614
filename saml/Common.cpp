// Exceptions, string streams and the warning sink.
#include <cstring>
#include <iostream>
#include <memory>

#include "saml/Exceptions.h"
#include "saml/detail/Streams.h"
#include "saml/detail/Warnings.h"
#include "sorn/core/common/Mutex.h"

namespace Saml {

namespace {

// The name is returned as the implementation spells it, so GCC and Clang give the mangled form; a
// leading '*' is dropped.
std::string ClassName(const std::type_info& type) {
  const char* name = type.name();
  if (*name == '*') ++name;
  return name;
}

Sorn::Mutex sinkMutex;
std::shared_ptr<const WarningSink> sink GUARDED_BY(sinkMutex);

}  // namespace

TypeMismatchException TypeMismatchException::Make(const std::type_info& expected,
                                                  const std::type_info& found) {
  return TypeMismatchException("Type Mismatch: expected: " + ClassName(expected) +
                               ", found: " + ClassName(found));
}

// Ten characters read with a maxLength of 4 give 4, 4, 2 and then -1. A result of 0 means that
// text is left but maxLength was not positive.
int32_t StringReader::Read(char* buffer, int32_t maxLength) {
  const int32_t remaining = static_cast<int32_t>(text_.size()) - position_;
  if (remaining <= 0) return -1;
  const int32_t count = remaining < maxLength ? remaining : maxLength;
  if (count <= 0) return 0;
  std::memcpy(buffer, text_.data() + position_, static_cast<size_t>(count));
  position_ += count;
  return count;
}

void StringWriter::Write(const char* data, int32_t length) {
  if (length > 0) text_.append(data, static_cast<size_t>(length));
}

void SetWarningSink(WarningSink newSink) {
  // An empty sink becomes a null pointer, which sends Warn to stderr.
  auto shared = newSink ? std::make_shared<const WarningSink>(std::move(newSink)) : nullptr;
  Sorn::MutexLock lock(sinkMutex);
  sink = std::move(shared);
}

void Warn(std::string_view message) {
  std::shared_ptr<const WarningSink> current;
  {
    // The lock covers only the copy of the pointer. The sink runs outside it, so it may itself
    // call SetWarningSink, and the copy keeps a replaced sink alive until the call ends.
    Sorn::MutexLock lock(sinkMutex);
    current = sink;
  }
  if (current) {
    (*current)(message);
  } else {
    std::cerr << "saml: " << message << '\n';
  }
}

}  // namespace Saml
