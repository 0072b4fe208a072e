#include "base/civil_days.h"

namespace gradcal {

long days_from_civil(long year, long month, long day) {
  // Years counted from March, so that the leap day ends the year; eras of
  // 400 years, 146097 days each.
  year -= month <= 2 ? 1 : 0;
  const long era = (year >= 0 ? year : year - 399) / 400;
  const long year_of_era = year - era * 400;
  const long day_of_year =
      (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const long day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

long long seconds_from_civil(long year, long month, long day, long hour,
                             long minute, long second) {
  return static_cast<long long>(days_from_civil(year, month, day)) * 86400 +
         hour * 3600LL + minute * 60LL + second;
}

}  // namespace gradcal
