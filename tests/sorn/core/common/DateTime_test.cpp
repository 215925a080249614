/*
 * Tests a time kept in two forms, its text and whole seconds since the epoch. Parse fills both
 * from a written time and SetTime from a Boost time; Now has to give a text that Parse reads back
 * to the same value. A failed Parse or SetTime returns false and leaves the object as it was.
 */
#include "sorn/core/common/DateTime.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

namespace {

namespace pt = boost::posix_time;

TEST(DateTime, DefaultIsTheEpoch) {
  const Sorn::DateTime epoch;
  EXPECT_EQ(epoch.text, "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(epoch.seconds, 0);
}

// Seconds computed with Python's datetime (integer microseconds, truncated).
TEST(DateTime, ParseAccepts) {
  struct Case {
    std::string text;
    std::string stored;
    std::int64_t seconds;
  };
  // An offset is subtracted: 01:00:00+01:00 is second 0. Fractions are dropped towards zero, so
  // half a second before the epoch gives 0 and 1.75 seconds before gives -1. Second 60 counts as
  // the next minute, here midnight of the following day. A small t or z is stored as a capital,
  // except before 1400, where the text stays as written.
  const Case cases[] = {
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z", 1709208000},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z", 951782400},
      {"1600-02-29T00:00:00Z", "1600-02-29T00:00:00Z", -11670998400},
      {"1970-01-01t00:00:01.999z", "1970-01-01T00:00:01.999Z", 1},
      {"1970-01-01T01:00:00+01:00", "1970-01-01T01:00:00+01:00", 0},
      {"1970-01-01T00:00:00-01:00", "1970-01-01T00:00:00-01:00", 3600},
      {"1969-12-31T23:59:59.500Z", "1969-12-31T23:59:59.500Z", 0},
      {"1969-12-31T23:59:58.25Z", "1969-12-31T23:59:58.25Z", -1},
      {"2024-01-01T23:59:60Z", "2024-01-01T23:59:60Z", 1704153600},
      {"2021-06-15T10:20:30.123456789+05:30", "2021-06-15T10:20:30.123456789+05:30", 1623732630},
      {"2024-03-10T01:02:03.-14:00", "2024-03-10T01:02:03.-14:00", 1710082923},
      {"1400-01-01T00:00:00Z", "1400-01-01T00:00:00Z", -17987443200},
      {"9999-12-31T23:59:59.999999Z", "9999-12-31T23:59:59.999999Z", 253402300799},
      // Before the calendar range: accepted, text as written, seconds unknown.
      {"1000-01-01T00:00:00z", "1000-01-01T00:00:00z", 0},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", 0},
  };
  for (const auto& c : cases) {
    Sorn::DateTime parsed;
    ASSERT_TRUE(Sorn::DateTime::Parse(c.text, parsed)) << c.text;
    EXPECT_EQ(parsed.text, c.stored);
    EXPECT_EQ(parsed.seconds, c.seconds) << c.text;
  }
}

TEST(DateTime, ParseRejectsWithoutTouchingDestination) {
  for (const std::string text : {
           "",
           "2023-02-29T12:00:00Z",
           "1900-02-29T00:00:00Z",
           "2024-04-31T00:00:00Z",
           "2024-01-01T00:00:00",
           "2024-01-01 00:00:00Z",
           "2024-1-01T00:00:00Z",
           "2024-01-01T00:00:00ZX",
           "2024-01-01T24:00:00Z",
           "2024-01-01T00:60:00Z",
           "2024-01-01T00:00:61Z",
           "2024-13-01T00:00:00Z",
           "2024-00-01T00:00:00Z",
           "2024-01-00T00:00:00Z",
           "0000-01-01T00:00:00Z",
           "2024-01-01T00:00:00+24:00",
           "2024-01-01T00:00:00+01:60",
           "2024-01-01T00:00:00+0100",
           "2024-01-01T00:00:00+01",
           "2024-01-01T00:00:00.5",
           "2024-01-01T00:00:00,5Z",
           "+2024-01-01T00:00:00Z",
           "2024-01-01T00:00:00 Z",
           "2024-01-01X00:00:00Z",
           "2O24-01-01T00:00:00Z",
       }) {
    Sorn::DateTime dest;
    // Values that no parse would leave behind, so even a partial write before the rejection shows.
    dest.text = "kept";
    dest.seconds = 42;
    EXPECT_FALSE(Sorn::DateTime::Parse(text, dest)) << text;
    EXPECT_EQ(dest.text, "kept");
    EXPECT_EQ(dest.seconds, 42);
  }
}

TEST(DateTime, SetTimeFormatsMillisecondsAndTruncatesSeconds) {
  Sorn::DateTime value;
  // Microseconds are cut, not rounded: .789999 becomes .789.
  ASSERT_TRUE(value.SetTime(pt::time_from_string("2024-02-29 12:34:56.789999")));
  EXPECT_EQ(value.text, "2024-02-29T12:34:56.789Z");
  EXPECT_EQ(value.seconds, 1709210096);
  ASSERT_TRUE(value.SetTime(pt::time_from_string("1969-12-31 23:59:59.500000")));
  EXPECT_EQ(value.text, "1969-12-31T23:59:59.500Z");
  EXPECT_EQ(value.seconds, 0);

  // Boost's special values name no point in time; each is refused and must leave the earlier value
  // whole.
  const Sorn::DateTime before = value;
  EXPECT_FALSE(value.SetTime(pt::ptime(pt::not_a_date_time)));
  EXPECT_FALSE(value.SetTime(pt::ptime(pt::pos_infin)));
  EXPECT_FALSE(value.SetTime(pt::ptime(pt::neg_infin)));
  EXPECT_EQ(value, before);
}

TEST(DateTime, NowReadsBackItsOwnText) {
  const Sorn::DateTime now = Sorn::DateTime::Now();
  // 24 characters is the form with exactly three fraction digits and a closing Z.
  ASSERT_EQ(now.text.size(), 24u);
  EXPECT_EQ(now.text.back(), 'Z');
  Sorn::DateTime parsed;
  ASSERT_TRUE(Sorn::DateTime::Parse(now.text, parsed));
  EXPECT_EQ(parsed.seconds, now.seconds);
  EXPECT_EQ(parsed.text, now.text);
}

}  // namespace
