// Tells whether what the images show fits the phantom the operator chose: a
// measured size far off its true size, or sections of another shape, are
// not a gradient error to correct but another phantom.
#ifndef GRADIENT_CALIBRATION_PHANTOM_CHECK_H_
#define GRADIENT_CALIBRATION_PHANTOM_CHECK_H_

#include <string>

#include "calculator/calibration_types.h"
#include "calculator/phantom_catalogue.h"
#include "study/run_result.h"

namespace gradcal {

// Returns "" when the images of `measurement` fit the menu entry `chosen`
// whose true sizes are `phantom_size`. Otherwise, as a lower-case phrase,
// what the images show, which entry does not fit and which one would:
//   "the images show a round section 190.0 mm across (series 5 "axial",
//   axial), not the box of entry 1 (F2 axially); entry 3 (ACR phantom)
//   fits them"
// The sections are looked at first: a box shows rectangular sections in
// every plane, a cylinder (its axis along Y/2) round axial ones and
// rectangular others; an entry of any shape (typed in) is held to its sizes
// only. Then each measured channel, its size as printed (two decimals): more
// than plausible_difference_percent off the true size does not fit.
// Channels not measured, and true sizes that are not positive numbers (the
// dialogue warns of those), are passed over.
std::string images_contradict(const image_measurement& measurement,
                              const phantom_entry& chosen,
                              const size_triple& phantom_size);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_PHANTOM_CHECK_H_
