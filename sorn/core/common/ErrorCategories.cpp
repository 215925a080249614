/*
 * Renders error codes as text and builds codes of the framework's own categories. Both
 * ErrorCodeToString overloads prepare a head argument for the name and value and leave joining it
 * with the message to CodeText; the Make functions pair a number with the category's shared
 * instance.
 */
#include "sorn/core/common/ErrorCategories.h"

#include "sorn/core/common/Format.h"

namespace Sorn {
namespace {

// The category name and the value are one argument, the message another.
struct CodeHead {
  const char* name;
  int value;
};

void WriteCodeHead(std::ostream& out, const char*, std::size_t, const void* value) {
  const auto& head = *static_cast<const CodeHead*>(value);
  out << head.name << ':' << head.value;
}

std::string CodeText(const Format::ArgDescriptor& head, const std::string& message) {
  const Format::ArgDescriptor args[] = {head, Format::MakeArg(message)};
  std::error_code ignored;
  // The message goes in as an argument, so braces inside it are not read as placeholders.
  return FormatToString("{}({})", args, 2, ignored);
}

}  // namespace

std::string ErrorCodeToString(const std::error_code& code) {
  return CodeText(Format::MakeArg(code), code.message());
}

std::string ErrorCodeToString(const boost::system::error_code& code) {
  // The descriptor holds only a pointer to head, which must therefore live until CodeText returns.
  const CodeHead head{code.category().name(), code.value()};
  return CodeText({&head, &WriteCodeHead}, code.message());
}

}  // namespace Sorn

namespace Sorn::L10n {

std::error_code MakeL10nError(unsigned code) {
  return {static_cast<int>(code), L10nCategory::Get()};
}

}  // namespace Sorn::L10n

namespace Sorn::Asio {

std::error_code MakeAsioError(int code) { return {code, AsioCategory::Get()}; }

}  // namespace Sorn::Asio

namespace Sorn::Provider {

std::error_code MakeProtocolError(int code) { return {code, ProtocolCategory::Get()}; }

}  // namespace Sorn::Provider
