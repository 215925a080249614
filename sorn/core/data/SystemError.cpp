/*
 * Turns error codes from the standard library and from Boost into error values, both overloads
 * sharing one template that treats a zero code as no error.
 */
#include "sorn/core/data/SystemError.h"

#include "sorn/core/common/BaseMessage.h"
#include "sorn/core/common/ErrorCategories.h"

namespace Sorn {
namespace {

template <typename Code>
std::shared_ptr<const Data::ErrorValue> MakeFromCode(const Code& code,
                                                     const std::string& messageId) {
  // Only the number is tested, not the category, so zero in any category gives null.
  if (code.value() == 0) return nullptr;
  return Data::MakeStdError("system_error", {MakeMessage(messageId, ErrorCodeToString(code))});
}

}  // namespace

std::shared_ptr<const Data::ErrorValue> MakeSystemError(const std::error_code& code,
                                                        const std::string& messageId) {
  return MakeFromCode(code, messageId);
}

std::shared_ptr<const Data::ErrorValue> MakeSystemError(const boost::system::error_code& code,
                                                        const std::string& messageId) {
  return MakeFromCode(code, messageId);
}

}  // namespace Sorn
