// Positions and directions in the patient, an image placed among them, and
// which gradient channel an image axis follows.
#ifndef GRADIENT_CALIBRATION_PATIENT_GEOMETRY_H_
#define GRADIENT_CALIBRATION_PATIENT_GEOMETRY_H_

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "base/channels.h"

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

// Returns true when `image` holds rows * columns pixels, at least one.
bool has_pixels(const image_plane& image);

// Returns true when both of the image's spacings are positive finite numbers.
bool spacing_known(const image_plane& image);

// An image axis further than this from every patient axis is oblique.
inline constexpr double largest_axis_angle_degrees = 1.0;
// An oblique image, its plane tilted about an in-plane axis, is measured
// with its normal up to this far from its patient axis: a round section's
// diameters are then corrected for the tilt, a rectangular one is refused.
inline constexpr double largest_oblique_degrees = 10.0;
// An image turned about its normal, the normal within
// largest_axis_angle_degrees of a patient axis, is measured with its rows
// and columns up to this far from their patient axes.
inline constexpr double largest_turn_degrees = 10.0;

struct axis_channel {
  // 0 to channel_count - 1; none for a zero or non-finite direction.
  std::optional<std::size_t> channel;
  double angle_degrees = 0.0;  // between the direction and that channel's axis
};

// Returns the channel whose patient axis lies nearest `direction` (either
// sign), and the angle between them. A direction of any length is
// normalised first; a zero or non-finite one gives no channel and angle 0.
axis_channel channel_of(const patient_vector& direction);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_PATIENT_GEOMETRY_H_
