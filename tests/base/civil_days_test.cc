// The days of the civil calendar, on both sides of the epoch, of leap days
// and of the century rules; the expected counts are worked out by hand
// (365 days a year, a leap day every fourth year but in 1700, 1800, 1900
// and 2100).
#include "base/civil_days.h"

#include <gtest/gtest.h>

namespace gradcal {
namespace {

TEST(CivilDays, CountsFromTheEpoch) {
  const struct {
    long year, month, day;
    long days;
  } cases[] = {
      {1970, 1, 1, 0},       {1969, 12, 31, -1},
      {1970, 3, 1, 59},      {2000, 1, 1, 10957},    // 30 * 365 + 7 leap days
      {2000, 2, 29, 11016},                          // 2000 is a leap year
      {2000, 3, 1, 11017},   {2100, 2, 28, 47540},   // 2100 is not
      {2100, 3, 1, 47541},   {2026, 12, 18, 20805},  // 56 * 365 + 14 + 334 + 17
      {1600, 1, 1, -135140},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days)
        << c.year << "-" << c.month << "-" << c.day;
  }
}

TEST(CivilDays, SecondsOfAUtcTime) {
  // 20805 days and 10:15:00.
  EXPECT_EQ(seconds_from_civil(2026, 12, 18, 10, 15, 0), 1797588900LL);
  EXPECT_EQ(seconds_from_civil(1970, 1, 1, 0, 0, 0), 0LL);
  EXPECT_EQ(seconds_from_civil(1969, 12, 31, 23, 59, 59), -1LL);
}

}  // namespace
}  // namespace gradcal
