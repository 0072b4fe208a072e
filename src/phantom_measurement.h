// Measures a phantom's section in images given as plain pixel arrays with
// their geometry, and combines slices and series into one size per channel.
#ifndef GRADIENT_CALIBRATION_PHANTOM_MEASUREMENT_H_
#define GRADIENT_CALIBRATION_PHANTOM_MEASUREMENT_H_

#include <array>
#include <cstddef>
#include <vector>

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
// head-foot: patient axis i is channel i.
inline constexpr std::size_t channel_count = 3;
inline constexpr const char* channel_names[channel_count] = {"X/0", "Z/1",
                                                             "Y/2"};

// An image axis further than this from every patient axis is oblique.
inline constexpr double largest_axis_angle_degrees = 1.0;

struct axis_channel {
  int channel;           // 0 to 2; -1 for a zero or non-finite direction
  double angle_degrees;  // between the direction and that channel's axis
};

// Returns the channel whose patient axis lies nearest `direction` (either
// sign), and the angle between them. A direction of any length is
// normalised first; a zero or non-finite one gives channel -1.
axis_channel channel_of(const patient_vector& direction);

// Pixel coordinates: x is the column, y the row, pixel centres at whole
// numbers; (0, 0) is the centre of the first pixel.
struct image_point {
  double x = 0.0;
  double y = 0.0;
};

// An edge point of the phantom's wall. `used` is false for a point left out
// of the fit as an outlier (on an insert, the air bubble, a ghost).
struct edge_point {
  image_point at;
  bool used = true;
};

enum class section_shape { round, rectangular };

// Why an image gave no measurement.
enum class measurement_fault {
  none,
  unusable_geometry,  // no pixels, too few of them, or a spacing that is
                      // not a positive finite number
  no_phantom,         // nothing stands out from the noise
  touches_edge,       // the phantom reaches the border of the image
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
  section_shape shape = section_shape::round;
  // The section's size in mm along each image axis. A rotated rectangular
  // section is measured between its own edges, not along rows and columns.
  std::array<double, 2> size_mm = {0.0, 0.0};
  double rotation_degrees = 0.0;  // of the section's own axes; 0 when round
  double residual_mm = 0.0;       // root mean square distance of the used edge
                                  // points from the fitted outline
  std::vector<edge_point> edges;
  std::vector<image_point> outline;  // the fitted outline, a closed polygon
  // The two ends of each size, on the fitted outline.
  std::array<std::array<image_point, 2>, 2> size_lines = {};
};

// Measures the phantom's section in one image: the edge positions are found
// to a fraction of a pixel all around the wall, outliers are left out, and
// an outline is fitted to the rest. The geometry beyond the two spacings is
// not used. On a fault, only `fault` is meaningful.
section_measurement measure_section(const image_plane& image);

// A size taken over several measurements.
struct combined_size {
  bool measured = false;
  double size_mm = 0.0;
  std::size_t count = 0;  // measurements that entered it
};

// Returns each image axis' size over the slices of one series, given in
// their order along the normal. Slices with a fault are left out; an axis
// that no slice measured has measured false.
std::array<combined_size, 2> combine_slices(
    const std::vector<section_measurement>& slices);

// Several series that give one channel disagree when their sizes spread by
// more than this, in per cent of their median.
inline constexpr double series_disagreement_percent = 0.5;

struct channel_size {
  combined_size size;
  bool disagree = false;  // see series_disagreement_percent
};

// Returns one channel's size from the sizes that several series gave it,
// such that one bad series does not move it. No sizes: measured false.
channel_size combine_series(const std::vector<double>& sizes_mm);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_PHANTOM_MEASUREMENT_H_
