#pragma once

// How the token readers refuse what they cannot take.

#include <string>

#include "saml/Exceptions.h"

namespace Saml::detail {

[[noreturn]] inline void Fail(const std::string& message) { throw ParseException(message); }

}  // namespace Saml::detail
