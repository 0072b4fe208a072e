// Turns the calibration in force and a phantom measurement into a new one.
#ifndef GRADIENT_CALIBRATION_RECALIBRATION_H_
#define GRADIENT_CALIBRATION_RECALIBRATION_H_

#include <array>

#include "calculator/calibration_types.h"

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

// The standard uncertainties of the values that recalibrate gives.
struct calibration_uncertainty {
  double grdunt = 0.0;
  std::array<double, 3> grnorm = {0.0, 0.0, 0.0};
};

// Returns the standard uncertainty of each new value that recalibrate gives
// for these inputs, from the standard uncertainties of the measured sizes
// (in mm, in channel order; 0 for a size typed by the operator, which
// counts as exact). The calibration in force and the phantom's true sizes
// are exact. To first order, with the channels' errors independent, and
// with the two formulas written out,
//   new grdunt    = old grdunt * m1 / p1
//   new grnorm[i] = old grnorm[i] * (p[i] / m[i]) * (m1 / p1),
// the relative uncertainties are
//   grdunt:            u1 / m1
//   grnorm[0], [2]:    sqrt((ui / mi)^2 + (u1 / m1)^2)
//   grnorm[1]:         0, since m1 cancels: it is old grnorm[1] whatever
//                      Z/1 measured.
// Each is that times the magnitude of its value. A measured size that is
// zero or not finite, a phantom size of zero or not finite, or a negative or
// non-finite uncertainty gives NaN for every value it enters (grnorm[1]
// counts as entered by Z/1); a non-finite old value gives NaN for the values
// it enters, and an old grdunt of zero NaN for every grnorm, as recalibrate
// gives.
calibration_uncertainty recalibration_uncertainty(
    const gradient_calibration& old, const size_triple& phantom_size,
    const size_triple& measured_size,
    const std::array<double, 3>& measured_uncertainty_mm);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_RECALIBRATION_H_
