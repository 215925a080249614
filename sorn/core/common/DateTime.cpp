/*
 * Turns ISO 8601 text into seconds since the epoch, and a UTC time point into such text. Parse
 * lets ReadFields walk the input with a Reader, which checks each field's digits and range, then
 * has Boost do the calendar arithmetic and subtracts the zone offset. SetTime goes the other way
 * and also serves Now. Both fill text and seconds together, and both leave the object alone when
 * they return false.
 */
#include "sorn/core/common/DateTime.h"

#include <cctype>
#include <cstdio>
#include <exception>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

namespace Sorn {
namespace {

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

const pt::ptime& Epoch() {
  static const pt::ptime epoch(gr::date(1970, 1, 1));
  return epoch;
}

// Whole seconds since the epoch, truncated toward zero.
std::int64_t SecondsSinceEpoch(const pt::ptime& time) {
  // 1969-12-31T23:59:58.500Z is -1500000 microseconds and gives -1, not -2.
  return (time - Epoch()).total_microseconds() / 1000000;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  switch (month) {
    case 2:
      return IsLeapYear(year) ? 29 : 28;
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    default:
      return 31;
  }
}

// Reads the ISO 8601 form field by field; every numeric field has exactly
// the digits shown.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool Number(int digits, int min, int max, int& value) {
    // pos_ never passes the end, so this unsigned subtraction cannot wrap.
    if (text_.size() - pos_ < static_cast<std::size_t>(digits)) return false;
    value = 0;
    for (int i = 0; i < digits; ++i) {
      const char c = text_[pos_ + static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += static_cast<std::size_t>(digits);
    // An out-of-range field has already moved pos_ and set value; ReadFields gives up at the first
    // failure, so neither is used again.
    return value >= min && value <= max;
  }

  bool Char(char expected) { return Peek() == expected ? (++pos_, true) : false; }

  // Case-insensitive for the letters T and Z.
  bool Letter(char upper) {
    return std::toupper(static_cast<unsigned char>(Peek())) == upper ? (++pos_, true) : false;
  }

  // A run of digits, possibly empty; the first six are microseconds.
  int Fraction() {
    int micros = 0;
    int scale = 100000;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      micros += (text_[pos_] - '0') * scale;
      // After six digits scale is 0, so further digits are consumed but add nothing: "25" gives
      // 250000, "1234567" gives 123456.
      scale /= 10;
      ++pos_;
    }
    return micros;
  }

  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool AtEnd() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct Fields {
  int year = 0, month = 0, day = 0, hours = 0, minutes = 0, seconds = 0, micros = 0;
  int offsetMinutes = 0;  // of the written local time from UTC
};

bool ReadFields(std::string_view text, Fields& f) {
  Reader r(text);
  // The order matters: the day's upper limit needs the year and month already read and checked,
  // and || stops at the first mismatch.
  if (!r.Number(4, 1, 9999, f.year) || !r.Char('-') || !r.Number(2, 1, 12, f.month) ||
      !r.Char('-') || !r.Number(2, 1, DaysInMonth(f.year, f.month), f.day) || !r.Letter('T') ||
      !r.Number(2, 0, 23, f.hours) || !r.Char(':') || !r.Number(2, 0, 59, f.minutes) ||
      !r.Char(':') || !r.Number(2, 0, 60, f.seconds)) {
    return false;
  }
  if (r.Char('.')) f.micros = r.Fraction();
  if (!r.Letter('Z')) {
    const char sign = r.Peek();
    int hours = 0;
    int minutes = 0;
    if ((sign != '+' && sign != '-') || !r.Char(sign) || !r.Number(2, 0, 23, hours) ||
        !r.Char(':') || !r.Number(2, 0, 59, minutes)) {
      return false;
    }
    // The sign covers hours and minutes alike: "-05:30" gives -330.
    f.offsetMinutes = (sign == '-' ? -1 : 1) * (hours * 60 + minutes);
  }
  return r.AtEnd();
}

}  // namespace

DateTime::DateTime() : text("1970-01-01T00:00:00.000Z") {}

DateTime DateTime::Now() {
  DateTime now;
  now.SetTime(pt::microsec_clock::universal_time());
  return now;
}

bool DateTime::SetTime(const pt::ptime& time) {
  if (time.is_special()) return false;
  const gr::date::ymd_type ymd = time.date().year_month_day();
  const pt::time_duration clock = time.time_of_day();
  // Ticks are scaled by their rate, since their resolution is a Boost build option, and cut rather
  // than rounded: 0.9996 s gives 999.
  const long long millis =
      clock.fractional_seconds() * 1000 / pt::time_duration::ticks_per_second();
  char formatted[64];
  std::snprintf(formatted, sizeof(formatted), "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ",
                static_cast<int>(ymd.year), static_cast<int>(ymd.month), static_cast<int>(ymd.day),
                static_cast<int>(clock.hours()), static_cast<int>(clock.minutes()),
                static_cast<int>(clock.seconds()), millis);
  text = formatted;
  seconds = SecondsSinceEpoch(time);
  return true;
}

bool DateTime::Parse(std::string_view input, DateTime& dest) {
  Fields f;
  if (!ReadFields(input, f)) return false;
  try {
    // A leap second 60 carries into the next minute.
    const pt::ptime local(
        gr::date(static_cast<unsigned short>(f.year), static_cast<unsigned short>(f.month),
                 static_cast<unsigned short>(f.day)),
        pt::hours(f.hours) + pt::minutes(f.minutes) + pt::seconds(f.seconds) +
            pt::microseconds(f.micros));
    // Local time is ahead of UTC for a positive offset: 12:00+02:00 is 10:00 UTC.
    const pt::ptime instant = local - pt::minutes(f.offsetMinutes);
    dest.seconds = SecondsSinceEpoch(instant);
  } catch (const std::exception&) {
    // Years before 1400 are outside the calendar arithmetic: the text is
    // kept as written and the instant is not known.
    dest.text = std::string(input);
    dest.seconds = 0;
    return true;
  }
  dest.text = std::string(input);
  // Only T and Z can be letters here. A written offset stays in the text, so two spellings of one
  // instant have equal seconds but do not compare equal.
  for (char& c : dest.text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return true;
}

}  // namespace Sorn
