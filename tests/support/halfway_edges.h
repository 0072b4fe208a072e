// A second, independent definition of a phantom's wall, to compare the
// program's sizes with: where the signal crosses half-way between the local
// background outside the wall and the local plateau inside it, along the
// wall's normal, and the outline fitted to those crossings.
#ifndef GRADIENT_CALIBRATION_TESTS_HALFWAY_EDGES_H_
#define GRADIENT_CALIBRATION_TESTS_HALFWAY_EDGES_H_

#include <array>
#include <cstddef>

#include "base/patient_geometry.h"
#include "base/status.h"
#include "measurement/section_types.h"

namespace gradcal_test {

enum class halfway_fault {
  none,
  unusable_image,   // its pixels do not fill its rows and columns, more
                    // than 65536 of either, or a spacing that is not a
                    // positive finite number
  unusable_levels,  // the levels' reach is not 0 < near < far <= 32 pixels
  not_measured,     // the program gave no outline to start from
  few_crossings,    // too few edge points gave a half-way crossing
  no_fit,           // the crossings fit no outline
};

// The crossings' outline fitted as the program fits its own: an ellipse
// with its axes along the image axes, or four sides at right angles with
// a common rotation, each from the middle part of its side.
struct halfway_sizes {
  gradcal::status<halfway_fault> status;
  gradcal::section_shape shape = gradcal::section_shape::round;
  // Along the rows and along the columns, in mm, as
  // section_measurement::size_mm.
  std::array<double, 2> size_mm = {0.0, 0.0};
  double residual_mm = 0.0;   // root mean square, of the points kept
  std::size_t crossings = 0;  // edge points that gave a crossing
  std::size_t kept = 0;       // of them, those the fit kept
  // Per side (gradcal::side order: left, right, top, bottom), the median
  // distance in mm from the program's edge point to the crossing, along
  // the outward normal: positive where the crossing lies outside. The
  // sums of opposite sides are what the two definitions differ by along
  // each axis, without either fit.
  std::array<double, 4> side_shift_mm = {0.0, 0.0, 0.0, 0.0};
};

// Where the local levels are taken, in pixels from the crossing along the
// normal: the plateau from `near` to `far` inside, the background from
// `near` to `far` outside.
struct halfway_levels {
  double near = 3.0;
  double far = 8.0;
};

// Finds the half-way crossings of the wall along the outward normal of
// the program's outline at each of the program's edge points, and fits an
// outline of the program's shape to them.
//
// Along each normal the image is resampled by windowed-sinc interpolation
// (exact for a band-limited image to well under a hundredth of its
// contrast). The plateau is the median of the samples every half pixel
// from levels.near to levels.far inside, the background that outside; the
// crossing is the outermost point, within 3 pixels, where the signal rises
// through their mean, found twice, the second time with the levels about the
// first crossing. Points where the normal leaves the image, or no crossing lies
// within 3 pixels, give none. The fit leaves out, until the set stands,
// points further than three robust standard deviations (at least 0.1 mm).
// Fails, saying why, when the image's pixels or spacings are unusable,
// when the levels' reach is not 0 < near < far <= 32
// pixels, when the program gave no outline, when fewer than 24
// points cross (8 on each of a rectangle's sides) or when the fit is
// singular.
halfway_sizes measure_halfway(const gradcal::image_plane& image,
                              const gradcal::section_measurement& program,
                              const halfway_levels& levels = {});

}  // namespace gradcal_test

#endif  // GRADIENT_CALIBRATION_TESTS_HALFWAY_EDGES_H_
