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
// Nothing is validated, and the IEEE rules decide the odd cases. A zero
// measured size gives an infinite grnorm for that channel (a zero measured
// Z/1 also a zero grdunt, and so NaN for grnorm[1]); a zero phantom_size[1]
// gives an infinite grdunt; a zero old grdunt gives NaN for every grnorm.
// An infinite measured size gives 0 for that channel, an infinite old grdunt
// NaN for every grnorm, and a NaN anywhere NaN where it enters. A result
// beyond float's range is stored as an infinity, a tiny one as a subnormal
// or 0.
gradient_calibration recalibrate(const gradient_calibration& old,
                                 const size_triple& phantom_size,
                                 const size_triple& measured_size);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_RECALIBRATION_H_
