#pragma once

#include <string>
#include <system_error>

#include <boost/system/error_code.hpp>

// The framework's own error categories and the text form of any error code.
// Each category has one process-wide instance, made on first use; codes of
// these categories compare by value and category. Any thread may use them.
namespace Sorn {

// Codes of the template engines (Sorn/Format.h).
class FormatCategory final : public std::error_category {
public:
    static constexpr int kNamedArgumentNotFound = 1;
    static constexpr int kEmptyNamedSpecifier = 2;
    static constexpr int kMoreSpecifiersThanExpected = 3;

    static const FormatCategory& Get();
    const char* name() const noexcept override;
    std::string message(int code) const override;
};

// Codes of the decimal-number reader of HTTP request heads.
class ToolsCategory final : public std::error_category {
public:
    static constexpr int kNotANumber = 1;
    static constexpr int kOutOfRange = 2;

    static const ToolsCategory& Get();
    const char* name() const noexcept override;
    std::string message(int code) const override;
};

// "<category name>:<value>(<message>)".
std::string ErrorCodeToString(const std::error_code& code);
std::string ErrorCodeToString(const boost::system::error_code& code);

}  // namespace Sorn

namespace Sorn::L10n {

// Codes of localisation; the value is read as unsigned.
class L10nCategory final : public std::error_category {
public:
    static constexpr int kLocaleNotSupported = 1;
    static constexpr int kFormatLocaleNotSupported = 2;
    static constexpr int kBadLocaleHeader = 3;
    static constexpr int kNoFormatString = 4;
    static constexpr int kUnknownMessageId = 5;
    static constexpr int kBundleLoadFailed = 6;
    static constexpr int kErrorValueNotLocalized = 7;

    static const L10nCategory& Get();
    const char* name() const noexcept override;
    std::string message(int code) const override;
};

std::error_code MakeL10nError(unsigned code);

}  // namespace Sorn::L10n

namespace Sorn::Asio {

// Codes of the connection streams.
class AsioCategory final : public std::error_category {
public:
    static constexpr int kBufferMaxLen = 1;

    static const AsioCategory& Get();
    const char* name() const noexcept override;
    std::string message(int code) const override;
};

std::error_code MakeAsioError(int code);

}  // namespace Sorn::Asio

namespace Sorn::Provider {

// Codes of request handling.
class ProtocolCategory final : public std::error_category {
public:
    static constexpr int kOperationIdMismatch = 1;

    static const ProtocolCategory& Get();
    const char* name() const noexcept override;
    std::string message(int code) const override;
};

std::error_code MakeProtocolError(int code);

}  // namespace Sorn::Provider
