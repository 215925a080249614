/*
 * Defines the error categories of the library and turns error codes into text. Each category is
 * one static object, because std::error_code tells categories apart by address. Their message
 * methods look the code up in a small table and fall back to a general text. ErrorCodeToString
 * joins the category name, value and message for both standard and Boost codes.
 */
#include "sorn/core/ErrorCategories.h"

#include <initializer_list>
#include <utility>

#include "sorn/core/Format.h"

namespace Sorn {
namespace {

using MessageTable = std::initializer_list<std::pair<int, const char*>>;

// The first matching entry wins and an unlisted code gives the fallback. The text is copied into
// the result, so the table may be a temporary of the calling expression.
std::string Lookup(MessageTable table, int code, const char* fallback) {
    for (const auto& [value, text] : table) {
        if (value == code) return text;
    }
    return fallback;
}

// The category name and the value are one argument, the message another.
struct CodeHead {
    // Borrowed, not copied: the category must outlive the head.
    const char* name;
    int value;
};

// The value must point to a CodeHead, as the cast cannot check it. The unnamed parameters have no
// effect on the output.
void WriteCodeHead(std::ostream& out, const char*, std::size_t, const void* value) {
    const auto& head = *static_cast<const CodeHead*>(value);
    out << head.name << ':' << head.value;
}

// A head that writes "system:2" and the message "not found" give "system:2(not found)".
std::string CodeText(const Format::ArgDescriptor& head, const std::string& message) {
    const Format::ArgDescriptor args[] = {head, Format::MakeArg(message)};
    // Not examined, since the format's two placeholders and the two arguments are both fixed here.
    std::error_code ignored;
    return FormatToString("{}({})", args, 2, ignored);
}

}  // namespace

const FormatCategory& FormatCategory::Get() {
    // Built on first use, and by one thread only, so codes can be made even while other static
    // objects are still being initialized.
    static const FormatCategory instance;
    return instance;
}

const char* FormatCategory::name() const noexcept { return "Sorn Format Error"; }

std::string FormatCategory::message(int code) const {
    return Lookup({{kNamedArgumentNotFound, "Named argument not found."},
                   {kEmptyNamedSpecifier, "Empty Named specifier found."},
                   {kMoreSpecifiersThanExpected, "More specifiers than expected."}},
                  code, "format error");
}

const ToolsCategory& ToolsCategory::Get() {
    static const ToolsCategory instance;
    return instance;
}

const char* ToolsCategory::name() const noexcept { return "Sorn Tools Error"; }

std::string ToolsCategory::message(int code) const {
    return Lookup({{kNotANumber, "Named argument not found."},
                   {kOutOfRange, "Empty Named specifier found."}},
                  code, "tools error");
}

std::string ErrorCodeToString(const std::error_code& code) {
    return CodeText(Format::MakeArg(code), code.message());
}

std::string ErrorCodeToString(const boost::system::error_code& code) {
    // The argument holds only the address of head, which stays alive until CodeText has returned
    // the finished string.
    const CodeHead head{code.category().name(), code.value()};
    return CodeText({&head, &WriteCodeHead}, code.message());
}

}  // namespace Sorn

namespace Sorn::L10n {

const L10nCategory& L10nCategory::Get() {
    static const L10nCategory instance;
    return instance;
}

const char* L10nCategory::name() const noexcept { return "Sorn Localization Error"; }

// A code outside the table still gives a text, "localization error", so callers get no sign that
// it was unknown.
std::string L10nCategory::message(int code) const {
    return Lookup({{kLocaleNotSupported, "Requested locale not supported"},
                   {kFormatLocaleNotSupported, "Requested format locale not supported"},
                   {kBadLocaleHeader,
                    "Incorrect value of accept-language or sorn-ctx-format-locale header"},
                   {kNoFormatString, "Default message formatter - no formatString"},
                   {kUnknownMessageId, "Unknown message ID"},
                   {kBundleLoadFailed, "Failed to load localization bundle"},
                   {kErrorValueNotLocalized, "Failed to localize ErrorValue"}},
                  code, "localization error");
}

// std::error_code stores an int, hence the cast. A code of 0 would test as no error, whatever its
// category.
std::error_code MakeL10nError(unsigned code) {
    return {static_cast<int>(code), L10nCategory::Get()};
}

}  // namespace Sorn::L10n

namespace Sorn::Asio {

const AsioCategory& AsioCategory::Get() {
    static const AsioCategory instance;
    return instance;
}

const char* AsioCategory::name() const noexcept { return "Sorn Asio Error"; }

std::string AsioCategory::message(int code) const {
    return Lookup({{kBufferMaxLen, "Buffer max len error"}}, code, "asio error");
}

std::error_code MakeAsioError(int code) { return {code, AsioCategory::Get()}; }

}  // namespace Sorn::Asio

namespace Sorn::Provider {

const ProtocolCategory& ProtocolCategory::Get() {
    static const ProtocolCategory instance;
    return instance;
}

const char* ProtocolCategory::name() const noexcept { return "Sorn Protocol Error"; }

std::string ProtocolCategory::message(int code) const {
    return Lookup({{kOperationIdMismatch, "Mismatching operation identifier in HTTP header and payload"}},
                  code, "protocol error");
}

// The category is part of the code's identity: the same number from MakeAsioError does not compare
// equal to this one.
std::error_code MakeProtocolError(int code) { return {code, ProtocolCategory::Get()}; }

}  // namespace Sorn::Provider
