/*
 * Turns the capture error values into standard error codes: make_error_code pairs a value with the
 * shared category, whose message gives its text.
 */
#include "collector/capture/ScapErrorCategory.h"

namespace Scap {

const char* ErrorCategory::name() const noexcept { return "scap"; }

std::string ErrorCategory::message(int value) const {
  switch (static_cast<Error>(value)) {
    case Error::kUnsupportedFileExtension:
      return "Unsupported file extension";
    case Error::kUnsupportedFileFormat:
      return "Unsupported file format";
    case Error::kUnsupportedFileVersion:
      return "Unsupported file version";
    case Error::kCorruptedFile:
      return "Corrupted file";
    case Error::kUnsupportedDataFormat:
      return "Unsupported data format";
    case Error::kIncompleteData:
      return "Incomplete data";
  }
  // Reached for a value outside the enumeration, such as 0 or 7.
  return "Unrecognized error";
}

const std::error_category& GetErrorCategory() {
  // Error codes compare their categories by address, so all of them must refer to this one object.
  static const ErrorCategory category;
  return category;
}

std::error_code make_error_code(Error error) {
  return {static_cast<int>(error), GetErrorCategory()};
}

}  // namespace Scap
