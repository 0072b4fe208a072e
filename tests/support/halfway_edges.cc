#include "support/halfway_edges.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "measurement/edge_points.h"

namespace gradcal_test {
namespace {

using gradcal::image_plane;
using gradcal::image_point;
using gradcal::section_measurement;
using gradcal::section_shape;

constexpr double pi = 3.14159265358979323846;
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// Images of more rows or columns than this are not resampled.
constexpr std::size_t largest_side = 65536;
// The interpolation kernel's half width in pixels: a Lanczos window of this
// many lobes.
constexpr int lobes = 8;
constexpr int taps = 2 * lobes;
// The levels' samples are this far apart, in pixels.
constexpr double level_step = 0.5;
// The crossing is sought this far either side of the last estimate, in
// steps of this much, in pixels.
constexpr double search_reach = 3.0;
constexpr double search_step = 0.05;
// The fit.
constexpr std::size_t least_points = 24;
constexpr std::size_t least_side_points = 8;
constexpr double least_cut_mm = 0.1;
constexpr double cut_sigmas = 3.0;
constexpr double mad_to_sigma = 1.4826;
// A rectangle's side is fitted from the points within this fraction of its
// half length from its middle, away from the corners.
constexpr double middle_fraction = 0.6;

double lanczos(double u) {
  const double a = std::fabs(u);
  if (a >= lobes) {
    return 0.0;
  }
  if (a < 1e-12) {
    return 1.0;
  }
  const double z = pi * u;
  return lobes * std::sin(z) * std::sin(z / lobes) / (z * z);
}

// The image's value at (x, y) in pixels, interpolated with a separable
// Lanczos window whose weights are normalised to sum to one; NaN where the
// window leaves the image.
double sample(const image_plane& image, double x, double y) {
  const int columns = static_cast<int>(image.columns);
  const int rows = static_cast<int>(image.rows);
  if (!(x >= 0.0 && y >= 0.0 && x <= columns - 1.0 && y <= rows - 1.0)) {
    return not_a_number;
  }
  const int x0 = static_cast<int>(std::floor(x));
  const int y0 = static_cast<int>(std::floor(y));
  if (x0 - lobes + 1 < 0 || y0 - lobes + 1 < 0 || x0 + lobes >= columns ||
      y0 + lobes >= rows) {
    return not_a_number;
  }
  std::array<double, static_cast<std::size_t>(taps)> wx = {};
  std::array<double, static_cast<std::size_t>(taps)> wy = {};
  double sx = 0.0;
  double sy = 0.0;
  for (int k = 0; k < taps; ++k) {
    const auto i = static_cast<std::size_t>(k);
    wx[i] = lanczos(x - (x0 - lobes + 1 + k));
    wy[i] = lanczos(y - (y0 - lobes + 1 + k));
    sx += wx[i];
    sy += wy[i];
  }
  double value = 0.0;
  for (int r = 0; r < taps; ++r) {
    const std::size_t row =
        static_cast<std::size_t>(y0 - lobes + 1 + r) * image.columns;
    double line = 0.0;
    for (int c = 0; c < taps; ++c) {
      line += wx[static_cast<std::size_t>(c)] *
              image.pixels[row + static_cast<std::size_t>(x0 - lobes + 1 + c)];
    }
    value += wy[static_cast<std::size_t>(r)] * line;
  }
  return value / (sx * sy);
}

double median(std::vector<double> values) {
  if (values.empty()) {
    return not_a_number;
  }
  const std::size_t middle = values.size() / 2;
  const auto at_middle = values.begin() + static_cast<std::ptrdiff_t>(middle);
  std::nth_element(values.begin(), at_middle, values.end());
  const double upper = values[middle];
  if (values.size() % 2 == 1) {
    return upper;
  }
  return 0.5 * (upper + *std::max_element(values.begin(), at_middle));
}

// A line along a wall's outward normal, in mm from the centre of pixel
// (0, 0), with distances along it in pixels of `pixel_mm`.
struct normal_line {
  const image_plane* image;
  double x_mm;
  double y_mm;
  double nx;
  double ny;
  double pixel_mm;
  halfway_levels levels;

  double at(double t) const {
    const double along = t * pixel_mm;
    return sample(*image, (x_mm + along * nx) / image->column_spacing_mm,
                  (y_mm + along * ny) / image->row_spacing_mm);
  }

  // The median of the samples from levels.near to levels.far pixels beyond
  // `from` (outward for a positive sign); NaN when one leaves the image.
  double level(double from, double sign) const {
    std::vector<double> values;
    const int count = static_cast<int>(
        std::floor((levels.far - levels.near) / level_step + 1e-9));
    for (int k = 0; k <= count; ++k) {
      const double t = levels.near + k * level_step;
      const double v = at(from + sign * t);
      if (std::isnan(v)) {
        return not_a_number;
      }
      values.push_back(v);
    }
    return median(values);
  }
};

// The half-way crossing along the line nearest outside, within
// search_reach of `estimate`, in pixels; NaN where there is none.
double crossing_near(const normal_line& line, double estimate) {
  const double plateau = line.level(estimate, -1.0);
  const double background = line.level(estimate, 1.0);
  if (std::isnan(plateau) || std::isnan(background) ||
      !(plateau > background)) {
    return not_a_number;
  }
  const double half = 0.5 * (plateau + background);
  const int steps =
      static_cast<int>(std::lround(2.0 * search_reach / search_step));
  double outer = line.at(estimate + search_reach);
  if (std::isnan(outer) || outer >= half) {
    return not_a_number;
  }
  for (int k = 1; k <= steps; ++k) {
    const double t = estimate + search_reach - k * search_step;
    const double v = line.at(t);
    if (std::isnan(v)) {
      return not_a_number;
    }
    if (v >= half) {
      return t + search_step * (v - half) / (v - outer);
    }
    outer = v;
  }
  return not_a_number;
}

struct crossing_point {
  double x_mm;
  double y_mm;
  int side;
};

// The outward normal at a point, from the outline's nearest segment (in
// mm), pointing away from the outline's centroid.
bool outline_normal(const std::vector<std::array<double, 2>>& polygon,
                    const std::array<double, 2>& centroid, double x, double y,
                    double& nx, double& ny) {
  double nearest = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < polygon.size(); ++i) {
    const auto& a = polygon[i];
    const auto& b = polygon[(i + 1) % polygon.size()];
    const double ex = b[0] - a[0];
    const double ey = b[1] - a[1];
    const double length2 = ex * ex + ey * ey;
    if (!(length2 > 0.0)) {
      continue;
    }
    const double s =
        std::clamp(((x - a[0]) * ex + (y - a[1]) * ey) / length2, 0.0, 1.0);
    const double dx = x - (a[0] + s * ex);
    const double dy = y - (a[1] + s * ey);
    const double d2 = dx * dx + dy * dy;
    if (d2 < nearest) {
      nearest = d2;
      const double length = std::sqrt(length2);
      nx = ey / length;
      ny = -ex / length;
    }
  }
  if (!std::isfinite(nearest)) {
    return false;
  }
  if (nx * (x - centroid[0]) + ny * (y - centroid[1]) < 0.0) {
    nx = -nx;
    ny = -ny;
  }
  return true;
}

// Solves the n x n system `a` x = `b` (row-major) by elimination with
// partial pivoting; false when it is singular.
bool solve(std::vector<double> a, std::vector<double>& b, std::size_t n) {
  for (std::size_t col = 0; col < n; ++col) {
    std::size_t pivot = col;
    for (std::size_t r = col + 1; r < n; ++r) {
      if (std::fabs(a[r * n + col]) > std::fabs(a[pivot * n + col])) {
        pivot = r;
      }
    }
    if (!(std::fabs(a[pivot * n + col]) > 1e-12)) {
      return false;
    }
    for (std::size_t c = 0; c < n; ++c) {
      std::swap(a[col * n + c], a[pivot * n + c]);
    }
    std::swap(b[col], b[pivot]);
    for (std::size_t r = 0; r < n; ++r) {
      if (r == col) {
        continue;
      }
      const double f = a[r * n + col] / a[col * n + col];
      for (std::size_t c = col; c < n; ++c) {
        a[r * n + c] -= f * a[col * n + c];
      }
      b[r] -= f * b[col];
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    b[i] /= a[i * n + i];
  }
  return true;
}

// Least squares of rows `design` (n values each) against `target`.
bool least_squares(const std::vector<std::vector<double>>& design,
                   const std::vector<double>& target, std::size_t n,
                   std::vector<double>& solution) {
  std::vector<double> normal(n * n, 0.0);
  solution.assign(n, 0.0);
  for (std::size_t i = 0; i < design.size(); ++i) {
    for (std::size_t r = 0; r < n; ++r) {
      solution[r] += design[i][r] * target[i];
      for (std::size_t c = 0; c < n; ++c) {
        normal[r * n + c] += design[i][r] * design[i][c];
      }
    }
  }
  return solve(normal, solution, n);
}

// One fit of the points marked in `keep`: the sizes, and each point's
// distance from the outline in mm (NaN for points the model does not
// take). False when singular.
using fit_function = bool (*)(const std::vector<crossing_point>&,
                              const std::vector<char>&, std::array<double, 2>&,
                              std::vector<double>&);

// x^2 + B y^2 + C x + D y + E = 0, the axis-parallel ellipse, by algebraic
// least squares; distances along the radius.
bool fit_ellipse(const std::vector<crossing_point>& points,
                 const std::vector<char>& keep, std::array<double, 2>& size,
                 std::vector<double>& distance) {
  std::vector<std::vector<double>> design;
  std::vector<double> target;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (keep[i] != 0) {
      const double x = points[i].x_mm;
      const double y = points[i].y_mm;
      design.push_back({y * y, x, y, 1.0});
      target.push_back(-x * x);
    }
  }
  std::vector<double> p;
  if (design.size() < least_points || !least_squares(design, target, 4, p) ||
      !(p[0] > 0.0)) {
    return false;
  }
  const double cx = -0.5 * p[1];
  const double cy = -0.5 * p[2] / p[0];
  const double a2 = cx * cx + p[0] * cy * cy - p[3];
  if (!(a2 > 0.0)) {
    return false;
  }
  const double a = std::sqrt(a2);
  const double b = std::sqrt(a2 / p[0]);
  size = {2.0 * a, 2.0 * b};
  distance.assign(points.size(), 0.0);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double u = points[i].x_mm - cx;
    const double v = points[i].y_mm - cy;
    const double r = std::sqrt(u * u / a2 + v * v / (b * b));
    distance[i] = r > 0.0 ? (r - 1.0) * std::sqrt(u * u + v * v) / r : a;
  }
  return true;
}

// Four sides at right angles: x = a_left + s (y - yc) + q_left (y - yc)^2
// and the right side alike, y = a_top - s (x - xc) + q_top (x - xc)^2 and
// the bottom alike, from the middle parts of the sides; the sizes are the
// distances between opposite sides at the centre. Distances across each
// side.
bool fit_rectangle(const std::vector<crossing_point>& points,
                   const std::vector<char>& keep, std::array<double, 2>& size,
                   std::vector<double>& distance) {
  // The centre and the middle parts, from all the points of each pair of
  // sides, so that they stay as the fit leaves points out.
  std::array<std::vector<double>, 2>
      across;  // y of left/right, x of top/bottom
  for (const crossing_point& p : points) {
    const bool rows = p.side <= gradcal::right_side;
    across[rows ? 0 : 1].push_back(rows ? p.y_mm : p.x_mm);
  }
  if (across[0].empty() || across[1].empty()) {
    return false;
  }
  const double yc = median(across[0]);
  const double xc = median(across[1]);
  const auto [y_low, y_high] =
      std::minmax_element(across[0].begin(), across[0].end());
  const auto [x_low, x_high] =
      std::minmax_element(across[1].begin(), across[1].end());
  const double y_reach = middle_fraction * 0.5 * (*y_high - *y_low);
  const double x_reach = middle_fraction * 0.5 * (*x_high - *x_low);

  // The unknowns: four offsets, the common slope, four bends.
  std::vector<std::vector<double>> design;
  std::vector<double> target;
  std::array<std::size_t, 4> per_side = {0, 0, 0, 0};
  std::vector<char> middle(points.size(), 0);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const crossing_point& p = points[i];
    const bool rows = p.side <= gradcal::right_side;
    const double along = rows ? p.y_mm - yc : p.x_mm - xc;
    if (std::fabs(along) > (rows ? y_reach : x_reach)) {
      continue;
    }
    middle[i] = 1;
    if (keep[i] == 0) {
      continue;
    }
    std::vector<double> row(9, 0.0);
    const auto s = static_cast<std::size_t>(p.side);
    row[s] = 1.0;
    row[4] = rows ? along : -along;
    row[5 + s] = along * along;
    design.push_back(row);
    target.push_back(rows ? p.x_mm : p.y_mm);
    ++per_side[s];
  }
  for (const std::size_t count : per_side) {
    if (count < least_side_points) {
      return false;
    }
  }
  std::vector<double> q;
  if (!least_squares(design, target, 9, q)) {
    return false;
  }
  const double scale = 1.0 / std::sqrt(1.0 + q[4] * q[4]);
  size = {(q[gradcal::right_side] - q[gradcal::left_side]) * scale,
          (q[gradcal::bottom_side] - q[gradcal::top_side]) * scale};
  distance.assign(points.size(), not_a_number);
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (middle[i] == 0) {
      continue;
    }
    const crossing_point& p = points[i];
    const bool rows = p.side <= gradcal::right_side;
    const double along = rows ? p.y_mm - yc : p.x_mm - xc;
    const auto s = static_cast<std::size_t>(p.side);
    const double model =
        q[s] + (rows ? along : -along) * q[4] + along * along * q[5 + s];
    distance[i] = ((rows ? p.x_mm : p.y_mm) - model) * scale;
  }
  return true;
}

// Fits robustly: leaves out the points further than cut_sigmas robust
// standard deviations (at least least_cut_mm) from the fit, and fits
// again, until the set stands.
bool fit_robustly(const std::vector<crossing_point>& points, fit_function fit,
                  halfway_sizes& sizes) {
  std::vector<char> keep(points.size(), 1);
  std::vector<double> distance;
  std::array<double, 2> size = {0.0, 0.0};
  for (int round = 0; round < 50; ++round) {
    if (!fit(points, keep, size, distance)) {
      return false;
    }
    std::vector<double> absolute;
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (keep[i] != 0 && !std::isnan(distance[i])) {
        absolute.push_back(std::fabs(distance[i]));
      }
    }
    const double cut =
        std::max(least_cut_mm, cut_sigmas * mad_to_sigma * median(absolute));
    bool changed = false;
    for (std::size_t i = 0; i < points.size(); ++i) {
      const char wanted =
          !std::isnan(distance[i]) && std::fabs(distance[i]) <= cut ? 1 : 0;
      changed = changed || wanted != keep[i];
      keep[i] = wanted;
    }
    if (!changed) {
      double squares = 0.0;
      std::size_t kept = 0;
      for (std::size_t i = 0; i < points.size(); ++i) {
        if (keep[i] != 0) {
          squares += distance[i] * distance[i];
          ++kept;
        }
      }
      sizes.size_mm = size;
      sizes.kept = kept;
      sizes.residual_mm = std::sqrt(squares / static_cast<double>(kept));
      return true;
    }
  }
  return false;
}

}  // namespace

halfway_sizes measure_halfway(const image_plane& image,
                              const section_measurement& program,
                              const halfway_levels& levels) {
  halfway_sizes sizes;
  sizes.shape = program.shape;
  if (image.rows > largest_side || image.columns > largest_side ||
      !gradcal::has_pixels(image) || !gradcal::spacing_known(image)) {
    sizes.status = gradcal::failure(
        halfway_fault::unusable_image,
        "the image has " + std::to_string(image.pixels.size()) +
            " pixel values for " + std::to_string(image.rows) + " rows of " +
            std::to_string(image.columns) + ", spacings " +
            std::to_string(image.row_spacing_mm) + " and " +
            std::to_string(image.column_spacing_mm) + " mm");
    return sizes;
  }
  if (!(levels.near > 0.0 && levels.near < levels.far && levels.far <= 32.0)) {
    sizes.status = gradcal::failure(
        halfway_fault::unusable_levels,
        "the levels are taken from " + std::to_string(levels.near) + " to " +
            std::to_string(levels.far) +
            " pixels from the crossing: 0 < near < far <= 32 needed");
    return sizes;
  }
  if (program.fault != gradcal::measurement_fault::none ||
      program.outline.size() < 3) {
    sizes.status = gradcal::failure(
        halfway_fault::not_measured,
        "the program gave no outline to start from" +
            (program.fault_text.empty() ? std::string()
                                        : ": " + program.fault_text));
    return sizes;
  }
  const double dx = image.column_spacing_mm;
  const double dy = image.row_spacing_mm;
  std::vector<std::array<double, 2>> polygon;
  std::array<double, 2> centroid = {0.0, 0.0};
  for (const image_point& p : program.outline) {
    polygon.push_back({p.x * dx, p.y * dy});
    centroid[0] += p.x * dx / static_cast<double>(program.outline.size());
    centroid[1] += p.y * dy / static_cast<double>(program.outline.size());
  }

  // The crossings along each edge point's normal.
  std::vector<crossing_point> points;
  std::array<std::vector<double>, 4> shifts;
  for (const gradcal::edge_point& edge : program.edges) {
    const double x = edge.at.x * dx;
    const double y = edge.at.y * dy;
    double nx = 0.0;
    double ny = 0.0;
    if (!outline_normal(polygon, centroid, x, y, nx, ny)) {
      continue;
    }
    const normal_line line{
        &image, x, y, nx, ny, std::sqrt(nx * nx * dx * dx + ny * ny * dy * dy),
        levels};
    const double first = crossing_near(line, 0.0);
    const double t = std::isnan(first) ? first : crossing_near(line, first);
    if (std::isnan(t) || std::fabs(t) > search_reach) {
      continue;
    }
    const int side =
        std::fabs(nx) >= std::fabs(ny)
            ? (nx < 0.0 ? gradcal::left_side : gradcal::right_side)
            : (ny < 0.0 ? gradcal::top_side : gradcal::bottom_side);
    const double shift = t * line.pixel_mm;
    points.push_back({x + shift * nx, y + shift * ny, side});
    shifts[static_cast<std::size_t>(side)].push_back(shift);
  }
  sizes.crossings = points.size();
  for (std::size_t s = 0; s < 4; ++s) {
    sizes.side_shift_mm[s] = median(shifts[s]);
  }
  if (points.size() < least_points) {
    sizes.status =
        gradcal::failure(halfway_fault::few_crossings,
                         "only " + std::to_string(points.size()) +
                             " edge points show a half-way crossing, " +
                             std::to_string(least_points) + " needed");
    return sizes;
  }
  const bool round = program.shape == section_shape::round;
  if (!fit_robustly(points, round ? fit_ellipse : fit_rectangle, sizes)) {
    sizes.status = gradcal::failure(
        halfway_fault::no_fit,
        std::string("the half-way crossings fit no ") +
            (round ? "ellipse" : "rectangle with 8 points on each side"));
  }
  return sizes;
}

}  // namespace gradcal_test
