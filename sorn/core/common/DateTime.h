#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace boost::posix_time {
class ptime;
}

// An ISO 8601 UTC date-time as the API carries it: the text as written and
// the seconds since 1970-01-01T00:00:00Z. A plain value type, owned by one
// thread at a time; the static functions may be called from any thread.
namespace Sorn {

class DateTime {
 public:
  // 1970-01-01T00:00:00.000Z, seconds 0.
  DateTime();

  // The current UTC time with millisecond text.
  static DateTime Now();

  // Reads an ISO 8601 date-time with a required zone ("Z" or "+hh:mm"). On
  // success dest gets the text (letters upper-cased) and the seconds and
  // true is returned; on failure dest is not touched.
  static bool Parse(std::string_view text, DateTime& dest);

  // Sets the text to "YYYY-MM-DDThh:mm:ss.mmmZ" and the seconds from a UTC
  // time point; false, with nothing changed, for a special time point.
  bool SetTime(const boost::posix_time::ptime& time);

  bool operator==(const DateTime&) const = default;

  std::string text;          // the date-time as written
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z, truncated toward zero
};

}  // namespace Sorn
