// Places the points of the phantom's wall along the rows and columns that
// cross it, each to a fraction of a pixel.
#ifndef GRADIENT_CALIBRATION_EDGE_POINTS_H_
#define GRADIENT_CALIBRATION_EDGE_POINTS_H_

#include <cstddef>
#include <vector>

#include "base/patient_geometry.h"
#include "measurement/measurement_status.h"
#include "measurement/phantom_region.h"
#include "measurement/section_types.h"

namespace gradcal {

// The side of the section a point was found on: by the rows coming from the
// left or right, by the columns coming from the top or bottom.
enum side : int {
  left_side = 0,
  right_side = 1,
  top_side = 2,
  bottom_side = 3
};

// The names of the sides for messages, indexed by side.
inline constexpr const char* side_names[4] = {"left", "right", "top", "bottom"};

// An edge point in mm from the centre of pixel (0, 0), and its side.
struct wall_point {
  double x_mm;
  double y_mm;
  int side;
};

// Fewer edge points than this make no outline.
inline constexpr std::size_t least_edge_points = 24;

struct edge_point_set {
  measurement_status status;
  std::vector<wall_point> points;  // rows' points first, then columns'
};

// Places the edge points of the region found in `image`. Each row and
// column that crosses the region's boundary steeply (within about 45
// degrees of its normal) gives one point on each side where the line
// shows a clear step: the least-squares position of the ideal
// band-limited step (the image of an edge that a matrix of whole pixels
// gives) from the local level inside the wall to the one outside, through
// the pixels from 1.5 pixels inside the edge to 0.6 outside. Air outside
// counts as no signal, and the fit expects the noise floor of a magnitude
// image. A step under a quarter of the region's contrast, or five noise
// sigmas, gives no point. Refuses an image with fewer than
// least_edge_points points, saying how many it has.
edge_point_set place_edge_points(const image_plane& image,
                                 const phantom_region& region);

// Places the points of `placed` again, each on its own line and side, with
// a low-signal halo outside the wall: the step falls from the local level
// inside the wall to halo_level times it, and from there to no signal
// halo_reach[i] pixels further out along point i's line, whatever the
// pixels outside show. A point whose line then shows no clear step, or
// whose reach is not a positive number (or missing), is left out. Refuses
// a set of fewer than least_edge_points points, as place_edge_points does.
edge_point_set place_edge_points_with_halo(
    const image_plane& image, const phantom_region& region,
    const std::vector<wall_point>& placed, double halo_level,
    const std::vector<double>& halo_reach);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_EDGE_POINTS_H_
