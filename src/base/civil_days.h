// Days of the civil calendar counted from 1970-01-01, for times worked out
// from their fields without the C library's timegm, which Windows lacks.
#ifndef GRADIENT_CALIBRATION_CIVIL_DAYS_H_
#define GRADIENT_CALIBRATION_CIVIL_DAYS_H_

namespace gradcal {

// Returns the days from 1970-01-01 to `year`-`month`-`day` in the
// proleptic Gregorian calendar, negative before it: 0 for 1970-01-01,
// 10957 for 2000-01-01. The date is not checked: callers pass dates they
// have checked or that the C library gave.
long days_from_civil(long year, long month, long day);

// Returns the seconds from 1970-01-01T00:00:00 to the given UTC time.
long long seconds_from_civil(long year, long month, long day, long hour,
                             long minute, long second);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_CIVIL_DAYS_H_
