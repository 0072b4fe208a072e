// The picture kept of one measured slice for the report: the slice reduced
// to a page's size, its grey window, its overlays and close-ups of the wall.
#ifndef GRADIENT_CALIBRATION_SLICE_PICTURE_H_
#define GRADIENT_CALIBRATION_SLICE_PICTURE_H_

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "base/patient_geometry.h"
#include "measurement/section_types.h"

namespace gradcal {

// The grey window that a picture is shown with: values at or below `low`
// are black, at or above `high` white.
struct display_window {
  double low = 0.0;
  double high = 1.0;
};

// A picture's long side is at most this many pixels: a larger slice is
// reduced, so that neither the run's memory nor the page grows with the
// image.
inline constexpr std::size_t report_picture_side = 1024;

// A close-up of the wall around one end of a measured size, at the slice's
// full resolution.
struct report_close_up {
  std::size_t axis = 0;  // along_rows or along_columns
  std::size_t end = 0;   // which end of size_lines[axis]: 0 or 1
  image_plane image;     // the slice's own pixels around that end
  // In the close-up's pixel coordinates: the size's line, the edge points
  // that lie in the close-up, and the whole fitted outline.
  std::array<image_point, 2> size_line = {};
  std::vector<edge_point> edges;
  std::vector<image_point> outline;
};

// What the report keeps of the slice it shows for a series.
struct report_picture {
  std::string file;  // untrusted: the slice's file, as found; may be empty
  int frame = 1;     // DICOM's frame number of the slice in that file
  bool multi_frame = false;  // the file holds several frames
  image_plane image;       // the slice, reduced by `factor` (spacing included)
  std::size_t factor = 1;  // slice pixels per picture pixel along each side
  std::size_t slice_rows = 0;
  std::size_t slice_columns = 0;
  double slice_row_spacing_mm = 0.0;
  double slice_column_spacing_mm = 0.0;
  display_window window;  // chosen on the whole slice
  // The slice's measurement with its points in the picture's pixel
  // coordinates; in the main picture, of the edge points used only every
  // factor-th is kept (a reduced picture cannot show them apart), those left
  // out all. Sizes, residual and counts are the slice's own.
  section_measurement measurement;
  std::size_t edges_used = 0;  // of the slice's measurement
  std::size_t edges_left_out = 0;
  std::vector<report_close_up> close_ups;  // measured sizes only
};

// Returns what the report keeps of `slice` and its measurement `measured`:
// the slice reduced by the smallest whole factor that brings its long side
// to at most report_picture_side, each picture pixel the mean of the finite
// values of its block (a block at the bottom or right edge may be smaller;
// one with no finite value is NaN); the overlays moved to the picture's
// coordinates; and, when the slice was measured, one close-up at each end of
// each size, cut from the slice at full resolution: 10 mm either side of the
// end, at most 200 pixels, clipped to the slice. A slice without pixels or
// with a pixel count other than rows * columns gives an empty image.
report_picture picture_for_report(const image_plane& slice,
                                  const section_measurement& measured);

// Returns the window that shows the phantom's edge: from a low percentile
// of the image's values (the background) to a high one (the phantom), so
// that the wall is mid-grey and noise and ringing do not set the range. Non-
// finite values are left out. An image with no finite value gives 0 to 1;
// one whose percentiles coincide gives a window around that value.
display_window choose_window(const image_plane& image);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_SLICE_PICTURE_H_
