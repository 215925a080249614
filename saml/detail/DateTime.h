// UTC date-time of SAML tokens: the text exactly as read or formatted, and
// whole seconds since 1970-01-01T00:00:00Z.
#pragma once

#include <cstdint>
#include <string>

namespace Saml {

struct DateTime {
  std::string text = "1970-01-01T00:00:00.000Z";
  int64_t seconds = 0;

  // Accepts YYYY-MM-DDTHH:MM:SSZ and YYYY-MM-DDTHH:MM:SS.mmmZ, years 1400 to
  // 9999; on false, value must not be used.
  static bool Parse(const std::string& text, DateTime& value);
  static DateTime Now();
};

}  // namespace Saml
