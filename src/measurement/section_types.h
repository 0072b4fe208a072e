// What the stages of a section's measurement pass on: points in an image,
// the edge points of the wall, the faults, and the measurement of a section.
#ifndef GRADIENT_CALIBRATION_SECTION_TYPES_H_
#define GRADIENT_CALIBRATION_SECTION_TYPES_H_

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace gradcal {

// Pixel coordinates: x is the column, y the row, pixel centres at whole
// numbers; (0, 0) is the centre of the first pixel.
struct image_point {
  double x = 0.0;
  double y = 0.0;
};

// An edge point of the phantom's wall. `used` is false for a point left out
// of the fit: an outlier (on an insert, the air bubble, a ghost), or, for a
// rectangular section, a point near a corner, outside the middle part of
// its side.
struct edge_point {
  image_point at;
  bool used = true;
};

enum class section_shape { round, rectangular };

// Images smaller than this along either side are not measured.
inline constexpr std::size_t smallest_image_side = 16;
// Pixel spacings outside these, far beyond any scanner's, are not measured:
// sizes in mm made from a spacing near the smallest double lose their sign
// and value in the rounding.
inline constexpr double smallest_spacing_mm = 1e-4;
inline constexpr double largest_spacing_mm = 1e4;
// A phantom with a pixel in the outermost this many rows or columns of the
// image touches its edge: part of it may lie outside, and its edges cannot
// be sampled on both sides.
inline constexpr std::size_t edge_margin = 2;

// Why an image gave no measurement.
enum class measurement_fault {
  none,
  unusable_geometry,  // fewer than smallest_image_side rows or columns, a
                      // pixel count that does not match them, or a spacing
                      // that is not a positive finite number or lies
                      // outside smallest_spacing_mm to largest_spacing_mm
  unusable_pixels,    // a pixel value that is not a finite number
  no_phantom,         // nothing stands out from the noise, or what does is
                      // too small to measure
  touches_edge,       // the phantom reaches into the outermost edge_margin
                      // rows or columns of the image
  unclear_edge,       // too few edge points agree on an outline
};

// Returns a short lower-case phrase for a message: "no phantom in the
// image", "the phantom touches the edge of the image", ... and "measured"
// for none.
const char* describe(measurement_fault fault);

// The image axes: along the rows (x, the column index) and along the columns
// (y, the row index).
inline constexpr std::size_t along_rows = 0;
inline constexpr std::size_t along_columns = 1;

// What one image gives.
struct section_measurement {
  measurement_fault fault = measurement_fault::none;
  // Which check refused the image, for a physicist: a lower-case phrase with
  // the figure that failed and its limit ("only 12 edge points on the top
  // side, 8 needed", "no outline fits the edge points: residual 19.3 mm,
  // 1.0 mm allowed"). Empty when fault is none.
  std::string fault_text;
  section_shape shape = section_shape::round;
  // The section's size in mm along each image axis. A round section is
  // fitted with an ellipse whose axes are the image axes; size_mm holds its
  // two diameters. A rectangular section is fitted with four lines at right
  // angles (in mm) with a common rotation, each from the middle part of its
  // side and with a quadratic term for ends bent by gradient non-linearity;
  // size_mm holds the distances between opposite sides at the section's
  // centre, measured between its own sides: along_rows between the two
  // sides met by the rows, along_columns between the two met by the columns.
  std::array<double, 2> size_mm = {0.0, 0.0};
  // Of the section's own axes in mm, in degrees; positive turns the row axis
  // towards the column axis (clockwise as displayed, with row 0 on top).
  // 0 when round.
  double rotation_degrees = 0.0;
  double residual_mm = 0.0;  // root mean square distance of the used edge
                             // points from the fitted outline
  std::vector<edge_point> edges;
  std::vector<image_point> outline;  // the fitted outline, a closed polygon
  // The two ends of each size, on the fitted outline, indexed by along_rows
  // and along_columns.
  std::array<std::array<image_point, 2>, 2> size_lines = {};
};

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_SECTION_TYPES_H_
