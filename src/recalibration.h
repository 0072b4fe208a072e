// Turns the calibration in force and a phantom measurement into a new one.
#ifndef GRADIENT_CALIBRATION_RECALIBRATION_H_
#define GRADIENT_CALIBRATION_RECALIBRATION_H_

#include "calibration_types.h"

namespace gradcal {

// Returns the corrected calibration:
//   new grdunt    = old grdunt * measured[1] / phantom[1]
//   new grnorm[i] = old grnorm[i] * phantom[i] / measured[i]
//                   * new grdunt / old grdunt
// Each is evaluated left to right in double precision from the stored
// single-precision operands and rounded to single precision once, when it is
// stored; the new grdunt enters the second formula as stored. A channel that
// images the phantom too large thus gets a smaller grnorm/grdunt ratio.
//
// Nothing is validated. A zero measured size, a zero phantom_size[1] or a
// zero old grdunt divides by zero and gives an infinity or a NaN in the
// affected values; infinities and NaNs in the input propagate the same way.
gradient_calibration recalibrate(const gradient_calibration& old,
                                 const size_triple& phantom_size,
                                 const size_triple& measured_size);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_RECALIBRATION_H_
