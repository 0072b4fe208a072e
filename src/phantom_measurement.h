// Measures a phantom's section in images given as plain pixel arrays with
// their geometry, and combines slices and series into one size per channel.
#ifndef GRADIENT_CALIBRATION_PHANTOM_MEASUREMENT_H_
#define GRADIENT_CALIBRATION_PHANTOM_MEASUREMENT_H_

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "calibration_types.h"

namespace gradcal {

// A direction or a position in the patient's coordinates, in millimetres:
// x towards the patient's left, y towards posterior, z towards the head.
using patient_vector = std::array<double, 3>;

// One image: its grey values and the geometry that places them in the
// patient. Pixel (r, c) is pixels[r * columns + c].
struct image_plane {
  std::size_t rows = 0;
  std::size_t columns = 0;
  std::vector<float> pixels;
  double row_spacing_mm = 0.0;     // centre to centre of adjacent rows
  double column_spacing_mm = 0.0;  // centre to centre of adjacent columns
  // Unit vectors: along a row (the way the column index grows) and along a
  // column (the way the row index grows).
  patient_vector row_direction = {1.0, 0.0, 0.0};
  patient_vector column_direction = {0.0, 1.0, 0.0};
  patient_vector position_mm = {0.0, 0.0, 0.0};  // centre of pixel (0, 0)
};

// The gradient channels in channel order, named as the prompts name them.
// X/0 is the patient's left-right direction, Z/1 anterior-posterior and Y/2
// head-foot: patient axis i is channel i. channel_count is in
// calibration_types.h, which the dialogue shares.
inline constexpr const char* channel_names[channel_count] = {"X/0", "Z/1",
                                                             "Y/2"};

// An image axis further than this from every patient axis is oblique.
inline constexpr double largest_axis_angle_degrees = 1.0;

struct axis_channel {
  // 0 to channel_count - 1; none for a zero or non-finite direction.
  std::optional<std::size_t> channel;
  double angle_degrees = 0.0;  // between the direction and that channel's axis
};

// Returns the channel whose patient axis lies nearest `direction` (either
// sign), and the angle between them. A direction of any length is
// normalised first; a zero or non-finite one gives no channel and angle 0.
axis_channel channel_of(const patient_vector& direction);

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
// A phantom with a pixel in the outermost this many rows or columns of the
// image touches its edge: part of it may lie outside, and its edges cannot
// be sampled on both sides.
inline constexpr std::size_t edge_margin = 2;

// Why an image gave no measurement.
enum class measurement_fault {
  none,
  unusable_geometry,  // fewer than smallest_image_side rows or columns, a
                      // pixel count that does not match them, or a spacing
                      // that is not a positive finite number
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

// Measures the phantom's section in one image.
//
// The phantom is found as the largest connected region above a threshold
// halfway between the background and phantom levels (of a two-class split
// of the histogram), grown into the connected pixels that stand clear of
// the background's noise, so that its dark parts belong to it, with its
// holes filled; it must stand out from the background's noise. Each row and
// column that crosses its boundary steeply (within about 45 degrees of the
// boundary's normal) gives one edge point on each side, found along that line
// of pixels: the least-squares position of the ideal band-limited step (the
// image of an edge that a matrix of whole pixels gives) from the local level
// inside the wall to the one outside, through the pixels from 1.5 pixels inside
// the edge to 0.6 outside. That is exact for a band-limited image whatever the
// edge's position between the pixels, and blind to the undershoot further out,
// which magnitude images rectify and some scanners clip. Air outside counts
// as no signal, and the fit expects the noise floor of a magnitude image,
// whose noise is estimated from the background. Both outlines are fitted
// robustly in mm, leaving out edge points further than three robust
// standard deviations (at least 0.1 mm) until the set stands; an ellipse
// that fits the points well is kept, otherwise the outline that fits them
// better. A fit whose residual_mm exceeds 1 mm is an unclear edge, and so is
// one that does not match the region found: on each side, a quarter of the
// rows or columns crossing its middle must find the region's boundary
// within 2 pixels (1 mm in images of finer pixels) of the outline, and no
// more than a tenth may find it further outside (an outline that leaves
// out part of the phantom's signal). fault_text then gives both sizes.
//
// The geometry beyond the two spacings is not used. Never fails on any input
// (any size, NaN, infinities, constant images); on a fault, only `fault` is
// meaningful.
section_measurement measure_section(const image_plane& image);

// A size taken over several measurements.
struct combined_size {
  bool measured = false;
  double size_mm = 0.0;
  std::size_t count = 0;     // measurements that entered it
  double residual_mm = 0.0;  // the median residual_mm of those measurements
};

// Of a series of rectangular sections, the slices whose size lies within
// this of the largest enter its size; of a series of round ones, those
// within this fraction of the largest.
inline constexpr double slice_size_tolerance_mm = 0.1;
inline constexpr double round_slice_tolerance = 0.01;
// A slice whose residual_mm exceeds both this many times the series' median
// residual and slice_residual_floor_mm is left out of its series.
inline constexpr double slice_residual_factor = 3.0;
inline constexpr double slice_residual_floor_mm = 0.1;

// Returns each image axis' size over the slices of one series (in any
// order). A cut through a convex phantom is never wider than the phantom,
// so a slice that cuts part of the section reads short, never long: an
// off-centre sagittal slice through a cylinder gives a shorter chord. A
// round section, a cylinder cut across its axis, is the whole section in
// every slice that shows it; its size drifts a little from slice to slice
// with the gradients' non-linearity, so all of them count. The rule, for
// each axis:
//   1. slices with a fault are left out, and so are slices whose residual_mm
//      exceeds both slice_residual_factor times the median residual of the
//      slices without a fault and slice_residual_floor_mm (an artefact that
//      the fit could not reject);
//   2. the slices that cut the full section are those within
//      slice_size_tolerance_mm of the largest size when most slices are
//      rectangular, within round_slice_tolerance of it (1 %) when most are
//      round;
//   3. the size is the median of those (the mean of the middle two for an
//      even count).
// An axis that no slice measured has measured false.
std::array<combined_size, 2> combine_slices(
    const std::vector<section_measurement>& slices);

// Several series that give one channel disagree when their sizes spread
// (largest minus smallest) by more than this, in per cent of the result.
inline constexpr double series_disagreement_percent = 0.5;

struct channel_size {
  combined_size size;
  bool disagree = false;  // see series_disagreement_percent
};

// Returns one channel's size from the sizes that several series gave it, and
// their residuals (the combined_size residual_mm of each series; empty when
// not known, otherwise as many as sizes). The rule: the median size, so that
// one bad series among three or more does not move it. For an even count,
// of the two middle sizes the one whose series fitted better (smaller
// residual) is taken, so that the result is always one series' own value:
// with two series that is the better fitting one. Without residuals, or
// with equal ones, an even count takes the mean of the two middle sizes.
// count is the number of series; residual_mm is that of the chosen series
// (0 without residuals). No sizes, residuals of another count, a size that
// is not a positive finite number or a residual that is negative or not
// finite: measured false.
channel_size combine_series(const std::vector<double>& sizes_mm,
                            const std::vector<double>& residuals_mm = {});

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_PHANTOM_MEASUREMENT_H_
