#pragma once

#include <memory>
#include <string>
#include <system_error>

#include <boost/system/error_code.hpp>

#include "sorn/core/data/DataValue.h"

// Turns an I/O or parse failure code into the error value "system_error"
// that the HTTP transport answers with. Any thread.
namespace Sorn {

// Null for a zero code; otherwise an ErrorValue "system_error" whose one
// message has the id messageId and the code's text as its argument.
std::shared_ptr<const Data::ErrorValue> MakeSystemError(const std::error_code& code,
                                                        const std::string& messageId);
std::shared_ptr<const Data::ErrorValue> MakeSystemError(const boost::system::error_code& code,
                                                        const std::string& messageId);

}  // namespace Sorn
