// What a stage of the measurement found wrong with an image, in words.
#ifndef GRADIENT_CALIBRATION_MEASUREMENT_STATUS_H_
#define GRADIENT_CALIBRATION_MEASUREMENT_STATUS_H_

#include <string>

#include "base/status.h"
#include "measurement/section_types.h"

namespace gradcal {

// A stage's verdict: no fault, or the fault's category and a lower-case
// phrase that names the check that failed, with its figure and its limit.
using measurement_status = status<measurement_fault>;

// Returns a figure for a phrase: `value` with `decimals` digits after the
// point ("19.3"); a value that is not finite reads "not a number". No
// exponent, whatever the size: the phrases are read by people.
std::string figure(double value, int decimals = 1);

// Returns `value` as figure gives it, with `decimals` digits after the
// point or as many more (up to 6) as it takes to read apart from `limit`
// at as many: a tilt of 1.004 degrees against at most 1 reads "1.004", not
// "1.0". A value equal to its limit, or not finite, reads as figure gives
// it.
std::string figure_beyond(double value, double limit, int decimals = 1);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_MEASUREMENT_STATUS_H_
