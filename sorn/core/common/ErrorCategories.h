#pragma once

#include <string>
#include <system_error>

#include <boost/system/error_code.hpp>

// The framework's own error categories and the text form of any error code.
// Each category has one process-wide instance, made on first use; codes of
// these categories compare by value and category. Any thread may use them.
namespace Sorn::Detail {

struct CodeText {
  int code;
  const char* text;
};

// A category whose name and messages are constants of Self: kName,
// kMessages (a CodeText array) and kFallback for any other code.
template <typename Self>
class TableCategory : public std::error_category {
 public:
  static const Self& Get() {
    static const Self instance;
    return instance;
  }

  const char* name() const noexcept override { return Self::kName; }

  std::string message(int code) const override {
    for (const CodeText& entry : Self::kMessages) {
      if (entry.code == code) return entry.text;
    }
    return Self::kFallback;
  }
};

}  // namespace Sorn::Detail

namespace Sorn {

// Codes of the template engines (sorn/core/Format.h).
class FormatCategory final : public Detail::TableCategory<FormatCategory> {
 public:
  static constexpr int kNamedArgumentNotFound = 1;
  static constexpr int kEmptyNamedSpecifier = 2;
  static constexpr int kMoreSpecifiersThanExpected = 3;

  static constexpr const char* kName = "Sorn Format Error";
  static constexpr const char* kFallback = "format error";
  static constexpr Detail::CodeText kMessages[] = {
      {kNamedArgumentNotFound, "Named argument not found."},
      {kEmptyNamedSpecifier, "Empty Named specifier found."},
      {kMoreSpecifiersThanExpected, "More specifiers than expected."},
  };
};

// Codes of the decimal-number reader of HTTP request heads.
class ToolsCategory final : public Detail::TableCategory<ToolsCategory> {
 public:
  static constexpr int kNotANumber = 1;
  static constexpr int kOutOfRange = 2;

  static constexpr const char* kName = "Sorn Tools Error";
  static constexpr const char* kFallback = "tools error";
  static constexpr Detail::CodeText kMessages[] = {
      {kNotANumber, "Named argument not found."},
      {kOutOfRange, "Empty Named specifier found."},
  };
};

// "<category name>:<value>(<message>)".
std::string ErrorCodeToString(const std::error_code& code);
std::string ErrorCodeToString(const boost::system::error_code& code);

}  // namespace Sorn

namespace Sorn::L10n {

// Codes of localisation; the value is read as unsigned.
class L10nCategory final : public Detail::TableCategory<L10nCategory> {
 public:
  static constexpr int kLocaleNotSupported = 1;
  static constexpr int kFormatLocaleNotSupported = 2;
  static constexpr int kBadLocaleHeader = 3;
  static constexpr int kNoFormatString = 4;
  static constexpr int kUnknownMessageId = 5;
  static constexpr int kBundleLoadFailed = 6;
  static constexpr int kErrorValueNotLocalized = 7;

  static constexpr const char* kName = "Sorn Localization Error";
  static constexpr const char* kFallback = "localization error";
  static constexpr Detail::CodeText kMessages[] = {
      {kLocaleNotSupported, "Requested locale not supported"},
      {kFormatLocaleNotSupported, "Requested format locale not supported"},
      {kBadLocaleHeader, "Incorrect value of accept-language or sorn-ctx-format-locale header"},
      {kNoFormatString, "Default message formatter - no formatString"},
      {kUnknownMessageId, "Unknown message ID"},
      {kBundleLoadFailed, "Failed to load localization bundle"},
      {kErrorValueNotLocalized, "Failed to localize ErrorValue"},
  };
};

std::error_code MakeL10nError(unsigned code);

}  // namespace Sorn::L10n

namespace Sorn::Asio {

// Codes of the connection streams.
class AsioCategory final : public Detail::TableCategory<AsioCategory> {
 public:
  static constexpr int kBufferMaxLen = 1;

  static constexpr const char* kName = "Sorn Asio Error";
  static constexpr const char* kFallback = "asio error";
  static constexpr Detail::CodeText kMessages[] = {
      {kBufferMaxLen, "Buffer max len error"},
  };
};

std::error_code MakeAsioError(int code);

}  // namespace Sorn::Asio

namespace Sorn::Provider {

// Codes of request handling.
class ProtocolCategory final : public Detail::TableCategory<ProtocolCategory> {
 public:
  static constexpr int kOperationIdMismatch = 1;

  static constexpr const char* kName = "Sorn Protocol Error";
  static constexpr const char* kFallback = "protocol error";
  static constexpr Detail::CodeText kMessages[] = {
      {kOperationIdMismatch, "Mismatching operation identifier in HTTP header and payload"},
  };
};

std::error_code MakeProtocolError(int code);

}  // namespace Sorn::Provider
