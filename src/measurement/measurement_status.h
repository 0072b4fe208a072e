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

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_MEASUREMENT_STATUS_H_
