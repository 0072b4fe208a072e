/*
 * Tells whether an image's spacings and pixels can be used, and which patient axis a direction
 * lies nearest, without any shared state.
 */
#include "base/patient_geometry.h"

#include <algorithm>
#include <cmath>

namespace gradcal {
namespace {

constexpr double pi = 3.14159265358979323846;

}  // namespace

bool spacing_known(const image_plane& image) {
  return std::isfinite(image.row_spacing_mm) &&
         std::isfinite(image.column_spacing_mm) && image.row_spacing_mm > 0.0 &&
         image.column_spacing_mm > 0.0;
}

bool has_pixels(const image_plane& image) {
  return image.rows > 0 && image.columns > 0 &&
         image.pixels.size() == image.rows * image.columns;
}

axis_channel channel_of(const patient_vector& direction) {
  double largest = 0.0;
  for (const double component : direction) {
    if (!std::isfinite(component)) {
      return {};
    }
    largest = std::max(largest, std::fabs(component));
  }
  if (largest == 0.0) {
    return {};
  }
  std::size_t nearest = 0;
  for (std::size_t i = 1; i < channel_count; ++i) {
    // The strict comparison gives a tie to the lower index.
    if (std::fabs(direction[i]) > std::fabs(direction[nearest])) {
      nearest = i;
    }
  }
  double off_axis = 0.0;
  for (std::size_t i = 0; i < channel_count; ++i) {
    if (i != nearest) {
      // Dividing by the largest component keeps the squares from overflowing. For (0, 3, 4) the
      // nearest is index 2, off_axis is 0.5625 and on_axis 1, giving atan2(0.75, 1), about 36.9
      // degrees.
      const double scaled = direction[i] / largest;
      off_axis += scaled * scaled;
    }
  }
  const double on_axis = std::fabs(direction[nearest]) / largest;
  return {nearest, std::atan2(std::sqrt(off_axis), on_axis) * 180.0 / pi};
}

}  // namespace gradcal
