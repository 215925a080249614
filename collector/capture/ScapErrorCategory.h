#pragma once

#include <string>
#include <system_error>

// Error codes (category "scap") for the ways a capture file can fail to be
// read. The service itself only writes capture files; readers report these.
namespace Scap {

enum class Error {
  kUnsupportedFileExtension = 1,
  kUnsupportedFileFormat = 2,
  kUnsupportedFileVersion = 3,
  kCorruptedFile = 4,
  kUnsupportedDataFormat = 5,
  kIncompleteData = 6,
};

class ErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

// The one instance; any thread.
const std::error_category& GetErrorCategory();
std::error_code make_error_code(Error error);

}  // namespace Scap

template <>
struct std::is_error_code_enum<Scap::Error> : std::true_type {};
