/*
 * Converts between UTC timestamps as text and seconds since 1970-01-01. Parse checks the layout,
 * then the digits, then the calendar ranges before it computes anything, while Now takes the
 * system clock apart and formats it in the longer of the two layouts that Parse accepts. Both rest
 * on the same day arithmetic, in eras of 400 years that begin on 1 March.
 */
#include "saml/detail/DateTime.h"

#include <chrono>
#include <cstdio>

namespace Saml {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day last, so month lengths follow one formula. For
  // 1970-01-01 the year becomes 1969: era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080
  // - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Does no bounds check: the caller must have made sure that the text reaches at + count.
bool Digits(const std::string& text, size_t at, size_t count, int& value) {
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table; Parse tests it earlier in the same
// condition.
int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

}  // namespace

bool DateTime::Parse(const std::string& text, DateTime& value) {
  const bool millis = text.size() == 24;
  // The length is settled first, because the fixed positions read below rely on it.
  if (!millis && text.size() != 20) return false;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      text.back() != 'Z' || (millis && text[19] != '.')) {
    return false;
  }
  int year, month, day, hour, minute, second, fraction = 0;
  if (!Digits(text, 0, 4, year) || !Digits(text, 5, 2, month) || !Digits(text, 8, 2, day) ||
      !Digits(text, 11, 2, hour) || !Digits(text, 14, 2, minute) || !Digits(text, 17, 2, second) ||
      (millis && !Digits(text, 20, 3, fraction))) {
    return false;
  }
  // The calendar of the library starts at 1400, as boost's Gregorian calendar does.
  if (year < 1400 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  // Written only after every check, so a refused text leaves value unchanged.
  value.text = text;
  value.seconds =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second;
  // The fraction truncates toward zero: 1969-12-31T23:59:59.500Z is 0 seconds.
  if (value.seconds < 0 && fraction > 0) ++value.seconds;
  return true;
}

DateTime DateTime::Now() {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  int64_t seconds = micros / 1000000;
  int64_t subMicros = micros % 1000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -500000
  // microseconds becomes second -1 plus 500000. The days below are adjusted likewise.
  if (subMicros < 0) {
    subMicros += 1000000;
    --seconds;
  }
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Civil date from days (inverse of DaysFromCivil).
  days += 719468;
  // Day 0 gives 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, hence 1 January; January and
  // February add the year back, giving 1970.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  // Milliseconds are cut, not rounded, so 999999 microseconds print as 999 and never carry into
  // the seconds.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<long long>(y), m, d, static_cast<int>(rest / 3600),
                static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60),
                static_cast<int>(subMicros / 1000));
  DateTime now;
  now.text = buffer;
  now.seconds = seconds;
  return now;
}

}  // namespace Saml
