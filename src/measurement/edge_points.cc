#include "measurement/edge_points.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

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

// One line of pixels (a row or a column) and the phantom's region on it.
struct pixel_line {
  const float* values;
  const std::uint8_t* inside;
  std::ptrdiff_t stride;
  int length;

  double value(int i) const { return values[i * stride]; }
  bool in(int i) const { return inside[i * stride] != 0; }
};

// The ideal band-limited step: the image of an edge at 0 that a matrix of
// whole pixels gives, falling from 1 inside (u < 0) to 0 outside, in pixels
// along the line: 1/2 - Si(pi u) / pi. It is tabulated once, with its
// derivative -sinc(u), and interpolated with cubic Hermite pieces, over the
// pixels that an edge's fit takes and a little more; beyond them its
// asymptotic form holds it to about 0.003.
class band_limited_step {
 public:
  band_limited_step() {
    // The integral of sinc from 0 to u, five-point Gauss-Legendre on each
    // table step.
    constexpr double nodes[5] = {-0.9061798459386640, -0.5384693101056831, 0.0,
                                 0.5384693101056831, 0.9061798459386640};
    constexpr double weights[5] = {0.2369268850561891, 0.4786286704993665,
                                   0.5688888888888889, 0.4786286704993665,
                                   0.2369268850561891};
    double integral = 0.0;
    for (int i = 0; i <= table_size; ++i) {
      const double u = i * table_step;
      if (i > 0) {
        const double middle = u - 0.5 * table_step;
        for (int k = 0; k < 5; ++k) {
          integral += 0.5 * table_step * weights[k] *
                      sinc(middle + 0.5 * table_step * nodes[k]);
        }
      }
      values_[static_cast<std::size_t>(i)] = 0.5 - integral;
      step_slopes_[static_cast<std::size_t>(i)] = -sinc(u) * table_step;
    }
  }

  // The step's value and its derivative at u.
  void at(double u, double& value, double& slope) const {
    const double a = std::fabs(u);
    if (a >= table_size * table_step) {
      // Si(z) = pi/2 - cos(z)/z - sin(z)/z^2 for large z.
      const double z = pi * a;
      const double tail = std::cos(z) / (pi * z) + std::sin(z) / (pi * z * z);
      value = u > 0.0 ? tail : 1.0 - tail;
      slope = -std::sin(z) / z;
      return;
    }
    const double position = a / table_step;
    const int whole = static_cast<int>(position);  // below table_size
    const double t = position - whole;
    const auto i = static_cast<std::size_t>(whole);
    const double v0 = values_[i];
    const double v1 = values_[i + 1];
    const double m0 = step_slopes_[i];
    const double m1 = step_slopes_[i + 1];
    const double t2 = t * t;
    const double t3 = t2 * t;
    const double v = (2 * t3 - 3 * t2 + 1) * v0 + (t3 - 2 * t2 + t) * m0 +
                     (-2 * t3 + 3 * t2) * v1 + (t3 - t2) * m1;
    const double dv = ((6 * t2 - 6 * t) * v0 + (3 * t2 - 4 * t + 1) * m0 +
                       (-6 * t2 + 6 * t) * v1 + (3 * t2 - 2 * t) * m1) /
                      table_step;
    // The step is odd about (0, 1/2).
    value = u >= 0.0 ? v : 1.0 - v;
    slope = dv;
  }

 private:
  static constexpr int table_size = 128;
  static constexpr double table_step = 1.0 / 64.0;
  static_assert(fit_inside_pixels < table_size * table_step &&
                fit_outside_pixels < table_size * table_step);

  static double sinc(double u) {
    if (u == 0.0) {
      return 1.0;
    }
    return std::sin(pi * u) / (pi * u);
  }

  std::array<double, table_size + 1> values_ = {};
  // The derivative times table_step, exactly, as a power of two.
  std::array<double, table_size + 1> step_slopes_ = {};
};

const band_limited_step& step_function() {
  static const band_limited_step step;
  return step;
}

// What is known of the image's levels when the edges are sought.
struct edge_levels {
  double noise_sigma;  // of the background's Gaussian components
  double least_step;
  double background;  // the background's median level
  double contrast;    // the phantom's median level above it
};

// The levels on either side of an edge, from the pixels of a line.
struct step_levels {
  double inside = 0.0;
  double outside = 0.0;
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
      // A magnitude's mean over its noise: about sqrt(level^2 + (pi/2)
      // sigma^2), which keeps the noise from pushing the edge outwards.
      const double level = outside_level + step * s;
      const double predicted = std::sqrt(level * level + floor);
      const double derivative =
          predicted > 0.0 ? -outward * slope * step * level / predicted : 0.0;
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

// Finds the wall's edge on a line to a fraction of a pixel. `first` is the
// phantom's first pixel coming from outside, `outward` (+1 or -1) the way
// out. Returns false when the line gives no clear edge there.
bool locate_edge(const pixel_line& line, int region_first, int outward,
                 const edge_levels& levels, double& position) {
  const int first = past_halo(line, region_first, outward, levels);
  step_levels found;
  if (!levels_across(line, first, outward, levels, first != region_first,
                     found)) {
    return false;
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
  return refine_edge(line, crossing, outward, found, levels.noise_sigma,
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
      if (!locate_edge(line, at(of, i), end == 0 ? -1 : 1, levels, position)) {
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

}  // namespace

edge_point_set place_edge_points(const image_plane& image,
                                 const phantom_region& region) {
  edge_point_set set;
  edge_levels levels;
  levels.noise_sigma = region.noise_sigma;
  levels.least_step = least_step_fraction * region.contrast;
  levels.background = region.background_level;
  levels.contrast = region.contrast;
  // At most one point for each end of each row and column.
  set.points.reserve(2 * (image.rows + image.columns));
  for (const bool along_row : {true, false}) {
    place_on_lines(image, region, levels, along_row, set.points);
  }
  if (set.points.size() < least_edge_points) {
    set.status = failure(measurement_fault::unclear_edge,
                         "only " + std::to_string(set.points.size()) +
                             " edge points show a clear step, " +
                             std::to_string(least_edge_points) + " needed");
  }
  return set;
}

}  // namespace gradcal
