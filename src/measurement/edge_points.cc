#include "measurement/edge_points.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "measurement/band_limited_step.h"

namespace gradcal {
namespace {

constexpr double pi = 3.14159265358979323846;

// The edge profiles: the local inside level is taken this many pixels
// (first, last) inside the first pixel of the phantom, the outside level
// this many pixels outside it.
constexpr int inside_first = 2;
constexpr int inside_last = 7;
constexpr int outside_first = 3;
constexpr int outside_last = 8;
constexpr int least_inside_samples = 3;
constexpr int least_outside_samples = 2;
// An edge whose step is less than this fraction of the phantom's contrast,
// or this many noise sigmas, is not used.
constexpr double least_step_fraction = 0.25;
constexpr double least_step_sigmas = 5.0;
// An outside level counts only above this many noise sigmas and this
// fraction of the step.
constexpr double least_outside_sigmas = 3.0;
constexpr double least_outside_fraction = 0.02;
// The step is fitted to the pixels from this far inside the edge to this
// far outside, where its undershoot begins.
constexpr double fit_inside_pixels = 1.5;
constexpr double fit_outside_pixels = 0.6;
static_assert(fit_inside_pixels < band_limited_step::table_reach &&
              fit_outside_pixels < band_limited_step::table_reach);

// One line of pixels (a row or a column) and the phantom's region on it.
struct pixel_line {
  const float* values;
  const std::uint8_t* inside;
  std::ptrdiff_t stride;
  int length;

  double value(int i) const { return values[i * stride]; }
  bool in(int i) const { return inside[i * stride] != 0; }
};

// What is known of the image's levels when the edges are sought.
struct edge_levels {
  double noise_sigma;  // of the background's Gaussian components
  double least_step;
  double background;  // the background's median level
  double contrast;    // the phantom's median level above it
};

// The levels on either side of an edge, from the pixels of a line. With a
// halo (halo_reach above 0), `outside` is the halo's level, which falls to
// no signal halo_reach pixels further out.
struct step_levels {
  double inside = 0.0;
  double outside = 0.0;
  double halo_reach = 0.0;
};

// The local level inside the wall (the median of the pixels from
// inside_first to inside_last within the region's first pixel `first`) and
// outside it (from the mean square of those from outside_first to
// outside_last beyond it, less the noise's share, the region's own pixels
// among them only `past_a_halo`). False when too few pixels lie on either
// side.
bool levels_across(const pixel_line& line, int first, int outward,
                   const edge_levels& levels, bool past_a_halo,
                   step_levels& found) {
  double inside_values[inside_last - inside_first + 1] = {};
  int inside_count = 0;
  for (int j = inside_first; j <= inside_last; ++j) {
    const int k = first - outward * j;
    if (k < 0 || k >= line.length || !line.in(k)) {
      break;
    }
    inside_values[inside_count++] = line.value(k);
  }
  double outside_squares = 0.0;
  int outside_count = 0;
  for (int j = outside_first; j <= outside_last; ++j) {
    const int k = first + outward * j;
    if (k < 0 || k >= line.length || (line.in(k) && !past_a_halo)) {
      break;
    }
    outside_squares += line.value(k) * line.value(k);
    ++outside_count;
  }
  if (inside_count < least_inside_samples ||
      outside_count < least_outside_samples) {
    return false;
  }
  // A few values: sorted by insertion.
  for (int i = 1; i < inside_count; ++i) {
    const double value = inside_values[i];
    int j = i;
    for (; j > 0 && inside_values[j - 1] > value; --j) {
      inside_values[j] = inside_values[j - 1];
    }
    inside_values[j] = value;
  }
  found.inside = inside_count % 2 == 1
                     ? inside_values[inside_count / 2]
                     : 0.5 * (inside_values[inside_count / 2 - 1] +
                              inside_values[inside_count / 2]);
  // A magnitude image's noise raises the mean square by 2 sigma^2.
  // Outside the wall is air. A level within the noise, or one as small as
  // the rectified ringing there, is taken as none.
  found.outside = std::sqrt(
      std::max(0.0, outside_squares / outside_count -
                        2.0 * levels.noise_sigma * levels.noise_sigma));
  if (found.outside <= least_outside_sigmas * levels.noise_sigma ||
      found.outside <= least_outside_fraction * found.inside) {
    found.outside = 0.0;
  }
  return true;
}

// The edge's position is the least-squares position of the band-limited
// step from the inside level to the outside level through the pixels from
// 1.5 pixels inside it to 0.6 outside, where the step's undershoot begins:
// exact for the edge of an image made of a whole matrix, whatever its
// position between the pixels, and blind to what lies further out, where
// magnitude images rectify the undershoot and some scanners clip it. It
// starts from the straight line between the two pixels around the crossing
// of the half level (`crossing` and the next one outward) and takes a few
// Gauss-Newton steps. False when they find no edge.
// With `with_halo`, the step's model holds the halo's own outer edge; the
// lines without a halo are fitted without its cost.
template <bool with_halo>
bool refine_edge(const pixel_line& line, int crossing, int outward,
                 const step_levels& found, double noise_sigma,
                 double& position) {
  const double outside_level = found.outside;
  const double step = found.inside - found.outside;
  const double half = outside_level + 0.5 * step;
  const band_limited_step& model = step_function();
  const double v0 = line.value(crossing);
  const double v1 = line.value(crossing + outward);
  double edge = crossing + outward * (v0 - half) / (v0 - v1);
  const double floor = 0.5 * pi * noise_sigma * noise_sigma;
  for (int round = 0; round < 6; ++round) {
    double normal = 0.0;
    double projected = 0.0;
    // floor(edge) without a call: the edge stays within a few pixels of
    // the line, so the conversion is in range.
    int near = static_cast<int>(edge);
    near -= static_cast<int>(static_cast<double>(near) > edge);
    // The pixels from 1.5 inside the edge to 0.6 outside: as near <= edge
    // < near + 1, from near - 1 to near + 1 going out to larger indices,
    // from near to near + 2 going out to smaller ones.
    const int from = outward > 0 ? near - 1 : near;
    for (int k = from; k <= from + 2; ++k) {
      const double u = outward * (k - edge);
      if (k < 0 || k >= line.length || u < -fit_inside_pixels ||
          u > fit_outside_pixels) {
        continue;
      }
      double s = 0.0;
      double slope = 0.0;
      model.at(u, s, slope);
      // The halo's own outer edge, which moves with the wall.
      double halo = 1.0;
      double halo_slope = 0.0;
      if constexpr (with_halo) {
        model.at(u - found.halo_reach, halo, halo_slope);
      }
      // A magnitude's mean over its noise: about sqrt(level^2 + (pi/2)
      // sigma^2), which keeps the noise from pushing the edge outwards.
      const double level = outside_level * halo + step * s;
      const double predicted = std::sqrt(level * level + floor);
      const double derivative =
          predicted > 0.0
              ? -outward * (slope * step + halo_slope * outside_level) * level /
                    predicted
              : 0.0;
      normal += derivative * derivative;
      projected += derivative * (line.value(k) - predicted);
    }
    if (!(normal > 0.0)) {
      return false;
    }
    const double change = std::clamp(projected / normal, -0.5, 0.5);
    if (std::isnan(change)) {
      return false;  // values so large that their squares overflow
    }
    edge += change;
    if (std::fabs(change) < 1e-4) {
      break;
    }
  }
  position = edge;
  return std::isfinite(position);
}

// A low-signal halo just outside the wall (5 to 15 % of the signal in real
// scans, a few millimetres wide) may be grown into the region with the
// phantom's dark parts. Where the region's outermost pixels on a line, at
// least halo_least_pixels of them, all lie at or below halo_fraction of
// the level deep inside (deep_first to deep_last pixels in, their median)
// and a brighter pixel follows within halo_most_pixels, they are a halo,
// not the phantom: the wall's first pixel is that brighter one. The
// phantom's own dark parts (a wedge, coil shading) are as dark deep inside
// as at the wall, and a wall's own blur is brighter than that.
constexpr int halo_least_pixels = 2;
constexpr int halo_most_pixels = 10;
constexpr double halo_fraction = 0.3;
constexpr int deep_first = 8;
constexpr int deep_last = 16;

// Returns the first pixel of the wall on a line whose region begins at
// `first`, past a halo that the region took in; `first` without one.
int past_halo(const pixel_line& line, int first, int outward,
              const edge_levels& levels) {
  const double background = levels.background;
  // Most lines have no halo: the pixel next to the region's first is the
  // wall's, far brighter than a halo's (exact unless the deep level lies
  // above 1 / (2 halo_fraction) of the contrast).
  const int next = first - outward;
  if (next < 0 || next >= line.length ||
      line.value(next) > background + 0.5 * levels.contrast) {
    return first;
  }
  double deep[deep_last - deep_first + 1] = {};
  int count = 0;
  for (int j = deep_first; j <= deep_last; ++j) {
    const int k = first - outward * j;
    if (k < 0 || k >= line.length || !line.in(k)) {
      break;
    }
    deep[count++] = line.value(k);
  }
  if (count < 3) {
    return first;
  }
  std::nth_element(deep, deep + count / 2, deep + count);
  const double dim =
      background + halo_fraction * (deep[count / 2] - background);
  // The halo's pixels need not all be the region's: it is grown into
  // where it happens to clear the region's threshold.
  for (int j = 0; j < halo_most_pixels; ++j) {
    const int k = first - outward * j;
    if (k < 0 || k >= line.length) {
      return first;
    }
    if (line.value(k) > dim) {
      return j >= halo_least_pixels ? k : first;
    }
  }
  return first;
}

// A halo that the wall's outward profile showed: its level, a fraction of
// the level inside the wall, and how far it reaches along the line, in
// pixels. A reach of 0 is no halo.
struct halo_on_line {
  double level = 0.0;
  double reach = 0.0;
};

// Finds the wall's edge on a line to a fraction of a pixel. `first` is the
// phantom's first pixel coming from outside, `outward` (+1 or -1) the way
// out. With a halo, the step falls to the halo's level at the wall and to
// no signal where it ends, whatever the pixels outside show. Returns false
// when the line gives no clear edge there.
bool locate_edge(const pixel_line& line, int region_first, int outward,
                 const edge_levels& levels, const halo_on_line& halo,
                 double& position) {
  const int first = past_halo(line, region_first, outward, levels);
  step_levels found;
  if (!levels_across(line, first, outward, levels, first != region_first,
                     found)) {
    return false;
  }
  if (halo.reach > 0.0) {
    found.outside = halo.level * found.inside;
    found.halo_reach = halo.reach;
  }
  const double outside_level = found.outside;
  const double step = found.inside - found.outside;
  if (!(step >= levels.least_step) ||
      !(step >= least_step_sigmas * levels.noise_sigma)) {
    return false;
  }
  const double half = outside_level + 0.5 * step;
  // The first crossing of the half level, going out from inside.
  int from = first - outward * inside_first;
  const int last = first + outward * outside_first;
  int crossing = -1;
  for (; from != last; from += outward) {
    const int next = from + outward;
    if (from < 0 || from >= line.length || next < 0 || next >= line.length) {
      return false;
    }
    if (line.value(from) >= half && line.value(next) < half) {
      crossing = from;
      break;
    }
  }
  if (crossing < 0) {
    return false;
  }
  if (found.halo_reach > 0.0) {
    return refine_edge<true>(line, crossing, outward, found, levels.noise_sigma,
                             position);
  }
  return refine_edge<false>(line, crossing, outward, found, levels.noise_sigma,
                            position);
}

// The points of the rows (along_row) or of the columns.
void place_on_lines(const image_plane& image, const phantom_region& region,
                    const edge_levels& levels, bool along_row,
                    std::vector<wall_point>& points) {
  const int rows = static_cast<int>(image.rows);
  const int columns = static_cast<int>(image.columns);
  const double dx = image.column_spacing_mm;
  const double dy = image.row_spacing_mm;
  const std::vector<int>& first =
      along_row ? region.row_first : region.column_first;
  const std::vector<int>& last =
      along_row ? region.row_last : region.column_last;
  const int lines = static_cast<int>(first.size());
  const auto at = [](const std::vector<int>& of, int line) {
    return of[static_cast<std::size_t>(line)];
  };
  // A line crosses the boundary steeply enough when the boundary moves by
  // less than a pixel per line (rows) or at most one (columns), so that
  // each part of it is taken once.
  const int steep = along_row ? 3 : 4;
  for (int i = 2; i + 2 < lines; ++i) {
    if (at(first, i) < 0 || at(first, i - 2) < 0 || at(first, i + 2) < 0) {
      continue;
    }
    pixel_line line;
    if (along_row) {
      const std::size_t start = static_cast<std::size_t>(i) * image.columns;
      line = {image.pixels.data() + start, region.mask.data() + start, 1,
              columns};
    } else {
      line = {image.pixels.data() + i, region.mask.data() + i,
              static_cast<std::ptrdiff_t>(image.columns), rows};
    }
    for (int end = 0; end < 2; ++end) {
      const std::vector<int>& of = end == 0 ? first : last;
      if (std::abs(at(of, i + 2) - at(of, i - 2)) > steep) {
        continue;
      }
      double position = 0.0;
      if (!locate_edge(line, at(of, i), end == 0 ? -1 : 1, levels, {},
                       position)) {
        continue;
      }
      if (along_row) {
        points.push_back(
            {position * dx, i * dy, end == 0 ? left_side : right_side});
      } else {
        points.push_back(
            {i * dx, position * dy, end == 0 ? top_side : bottom_side});
      }
    }
  }
}

// What the region tells of the image's levels.
edge_levels levels_of(const phantom_region& region) {
  edge_levels levels;
  levels.noise_sigma = region.noise_sigma;
  levels.least_step = least_step_fraction * region.contrast;
  levels.background = region.background_level;
  levels.contrast = region.contrast;
  return levels;
}

// Refuses a set of too few points, saying how many it has.
void check_count(edge_point_set& set) {
  if (set.points.size() < least_edge_points) {
    set.status = failure(measurement_fault::unclear_edge,
                         "only " + std::to_string(set.points.size()) +
                             " edge points show a clear step, " +
                             std::to_string(least_edge_points) + " needed");
  }
}

}  // namespace

edge_point_set place_edge_points(const image_plane& image,
                                 const phantom_region& region) {
  edge_point_set set;
  const edge_levels levels = levels_of(region);
  // At most one point for each end of each row and column.
  set.points.reserve(2 * (image.rows + image.columns));
  for (const bool along_row : {true, false}) {
    place_on_lines(image, region, levels, along_row, set.points);
  }
  check_count(set);
  return set;
}

edge_point_set place_edge_points_with_halo(
    const image_plane& image, const phantom_region& region,
    const std::vector<wall_point>& placed, double halo_level,
    const std::vector<double>& halo_reach) {
  edge_point_set set;
  const edge_levels levels = levels_of(region);
  const int rows = static_cast<int>(image.rows);
  const int columns = static_cast<int>(image.columns);
  const double dx = image.column_spacing_mm;
  const double dy = image.row_spacing_mm;
  set.points.reserve(placed.size());
  for (std::size_t k = 0; k < placed.size() && k < halo_reach.size(); ++k) {
    const wall_point& p = placed[k];
    const bool along_row = p.side == left_side || p.side == right_side;
    const double line_at = along_row ? p.y_mm / dy : p.x_mm / dx;
    const int lines = along_row ? rows : columns;
    if (!(line_at > -0.5 && line_at < lines - 0.5) || !(halo_reach[k] > 0.0)) {
      continue;
    }
    const int i = static_cast<int>(std::lround(line_at));
    const auto index = static_cast<std::size_t>(i);
    const bool low_end = p.side == left_side || p.side == top_side;
    const std::vector<int>& ends =
        along_row ? (low_end ? region.row_first : region.row_last)
                  : (low_end ? region.column_first : region.column_last);
    if (index >= ends.size() || ends[index] < 0) {
      continue;
    }
    pixel_line line;
    if (along_row) {
      const std::size_t start = index * image.columns;
      line = {image.pixels.data() + start, region.mask.data() + start, 1,
              columns};
    } else {
      line = {image.pixels.data() + i, region.mask.data() + i,
              static_cast<std::ptrdiff_t>(image.columns), rows};
    }
    double position = 0.0;
    if (!locate_edge(line, ends[index], low_end ? -1 : 1, levels,
                     {halo_level, halo_reach[k]}, position)) {
      continue;
    }
    if (along_row) {
      set.points.push_back({position * dx, i * dy, p.side});
    } else {
      set.points.push_back({i * dx, position * dy, p.side});
    }
  }
  check_count(set);
  return set;
}

}  // namespace gradcal
