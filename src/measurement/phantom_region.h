// Finds the phantom in an image: the region it covers, and the grey levels
// of the phantom, the background and its noise.
#ifndef GRADIENT_CALIBRATION_PHANTOM_REGION_H_
#define GRADIENT_CALIBRATION_PHANTOM_REGION_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/patient_geometry.h"
#include "measurement/measurement_status.h"
#include "measurement/section_types.h"

namespace gradcal {

// A run of pixels in one row, from column `first` to column `last`.
struct pixel_run {
  int row;
  int first;
  int last;
};

// Runs in row order, and where each row's runs begin: row r's are
// runs[row_start[r]] to runs[row_start[r + 1] - 1].
struct run_image {
  std::vector<pixel_run> runs;
  std::vector<std::size_t> row_start;
};

// What finding the phantom gives. When status is not ok, only status is
// meaningful.
struct phantom_region {
  measurement_status status;
  run_image filled;                // the region, its holes filled
  std::vector<std::uint8_t> mask;  // 1 for the pixels of `filled`
  // Its first and last pixel on each row (a column index) and on each
  // column (a row index); -1 where the line misses it.
  std::vector<int> row_first;
  std::vector<int> row_last;
  std::vector<int> column_first;
  std::vector<int> column_last;
  int top = 0;  // its bounding box, in whole pixels
  int bottom = 0;
  int leftmost = 0;
  int rightmost = 0;
  double background_level = 0.0;  // median grey value of the background
  double contrast = 0.0;          // phantom's median level minus that
  // The sigma of each of the noise's two Gaussian components, from the
  // background's median as a magnitude image's Rayleigh noise gives it.
  double noise_sigma = 0.0;
};

// Finds the phantom in an image whose geometry and pixels have been checked
// (at least smallest_image_side on each side, finite pixels). The phantom's
// bright core is the largest 4-connected region above a threshold halfway
// between the background and phantom levels of a two-class split of the
// histogram; the region grows from it into the connected pixels that stand
// four robust standard deviations of the background's noise, and 15 % of
// the phantom's contrast, above the background, so that its dark but
// present parts (a wedge, coil shading down to a quarter of the peak)
// belong to it; its holes are filled. Refuses, naming the figure and its
// limit: an image
// with no spread of grey values, a region under 100 pixels or 10 pixels
// along a side, one that does not stand out from the background's noise,
// and one that reaches into the outermost edge_margin rows or columns.
phantom_region find_phantom(const image_plane& image);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_PHANTOM_REGION_H_
