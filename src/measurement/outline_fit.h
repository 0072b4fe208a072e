// Fits the phantom's outline to its edge points: an ellipse, or four sides
// at right angles, whichever fits them better.
#ifndef GRADIENT_CALIBRATION_OUTLINE_FIT_H_
#define GRADIENT_CALIBRATION_OUTLINE_FIT_H_

#include <array>
#include <vector>

#include "base/patient_geometry.h"
#include "measurement/edge_points.h"
#include "measurement/measurement_status.h"
#include "measurement/section_types.h"

namespace gradcal {

// A fit whose used edge points lie further than this from it (root mean
// square) has not found the outline.
inline constexpr double largest_residual_mm = 1.0;
// A rectangle's side needs this many used points.
inline constexpr std::size_t least_side_points = 8;

// The outline fitted, in the terms of section_measurement.
struct fitted_outline {
  measurement_status status;
  section_shape shape = section_shape::round;
  std::array<double, 2> size_mm = {0.0, 0.0};
  double rotation_degrees = 0.0;
  double residual_mm = 0.0;
  std::vector<char> used;            // for each point: 1 when fitted
  std::vector<image_point> outline;  // in pixels, a closed polygon
  std::array<std::array<image_point, 2>, 2> size_lines = {};
};

// Fits both outlines to the points (in mm; dx and dy the spacing of the
// columns and rows, for the results in pixels) robustly, leaving out points
// further than three robust standard deviations (at least 0.1 mm) until the
// set stands; an ellipse that fits the points well is kept, otherwise the
// outline that fits them better. Refuses, with the figure and its limit:
// points that neither outline fits, a round fit that uses fewer than half
// the points (at least 24), a rectangle with a side of fewer than
// least_side_points used points or one that uses fewer than half the points
// of the sides' middle parts, and a residual over largest_residual_mm. On a
// refusal after a fit, the outline, the sizes and `used` are still those
// of the fit, for a picture of what went wrong.
fitted_outline fit_outline(const std::vector<wall_point>& points, double dx,
                           double dy);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_OUTLINE_FIT_H_
