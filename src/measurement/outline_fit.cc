#include "measurement/outline_fit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "measurement/robust_statistics.h"

namespace gradcal {
namespace {

constexpr double pi = 3.14159265358979323846;

// The robust fits.
constexpr double rejection_sigmas = 3.0;
constexpr double least_rejection_mm = 0.1;
constexpr int most_fit_rounds = 30;
constexpr int most_rectangle_rounds = 15;
// A rectangle's side is fitted over this fraction of its length, centred.
constexpr double middle_fraction = 0.7;
// The start of a rectangle's fit tries this many lines for each side, and
// counts the points within this distance of each.
constexpr std::size_t start_lines = 24;
constexpr double start_inlier_mm = 0.5;
constexpr double least_used_fraction = 0.5;
constexpr int outline_points = 72;
// An ellipse that fits the edge points this well (median distance) leaves
// no room for a rectangle.
constexpr double clearly_round_mm = 0.25;

// Solves the n x n system a x = b in place (Gaussian elimination with
// partial pivoting). Returns false when it is singular.
bool solve(double* a, double* b, int n) {
  for (int col = 0; col < n; ++col) {
    int pivot = col;
    for (int r = col + 1; r < n; ++r) {
      if (std::fabs(a[r * n + col]) > std::fabs(a[pivot * n + col])) {
        pivot = r;
      }
    }
    if (!(std::fabs(a[pivot * n + col]) > 1e-300)) {
      return false;
    }
    if (pivot != col) {
      for (int k = 0; k < n; ++k) {
        std::swap(a[col * n + k], a[pivot * n + k]);
      }
      std::swap(b[col], b[pivot]);
    }
    for (int r = col + 1; r < n; ++r) {
      const double f = a[r * n + col] / a[col * n + col];
      for (int k = col; k < n; ++k) {
        a[r * n + k] -= f * a[col * n + k];
      }
      b[r] -= f * b[col];
    }
  }
  for (int r = n; r-- > 0;) {
    double sum = b[r];
    for (int k = r + 1; k < n; ++k) {
      sum -= a[r * n + k] * b[k];
    }
    b[r] = sum / a[r * n + r];
    if (!std::isfinite(b[r])) {
      return false;
    }
  }
  return true;
}

// Least squares through normal equations, one row of the design at a time.
template <int unknowns>
class least_squares {
 public:
  void add(const double* row, double target) {
    for (int i = 0; i < unknowns; ++i) {
      const double ri = row[i];
      if (ri == 0.0) {
        continue;
      }
      for (int j = i; j < unknowns; ++j) {
        ata_[i * unknowns + j] += ri * row[j];
      }
      atb_[i] += ri * target;
    }
  }
  // The same sums as add() for a row of finite values, without its tests:
  // a zero's products add a signed zero, which leaves every sum as it is
  // (the sums start at +0). For the dense rows of the ellipse's steps.
  void add_dense(const double* row, double target) {
    for (int i = 0; i < unknowns; ++i) {
      const double ri = row[i];
      for (int j = i; j < unknowns; ++j) {
        ata_[i * unknowns + j] += ri * row[j];
      }
      atb_[i] += ri * target;
    }
  }
  // Unknowns with no equation are pinned to zero.
  bool solve_into(std::array<double, unknowns>& x) {
    for (int i = 0; i < unknowns; ++i) {
      for (int j = 0; j < i; ++j) {
        ata_[i * unknowns + j] = ata_[j * unknowns + i];
      }
      if (ata_[i * unknowns + i] == 0.0) {
        ata_[i * unknowns + i] = 1.0;
      }
    }
    x = atb_;
    return solve(ata_.data(), x.data(), unknowns);
  }

 private:
  std::array<double, static_cast<std::size_t>(unknowns)* unknowns> ata_ = {};
  std::array<double, unknowns> atb_ = {};
};

// Keeps the points within rejection_sigmas robust standard deviations (at
// least least_rejection_mm) of the fit. Returns whether the set changed.
bool reject_outliers(const std::vector<double>& residuals,
                     const std::vector<char>& candidate,
                     std::vector<char>& used) {
  std::vector<double> magnitudes;
  magnitudes.reserve(residuals.size());
  for (std::size_t i = 0; i < residuals.size(); ++i) {
    if (used[i] != 0 && candidate[i] != 0) {
      magnitudes.push_back(std::fabs(residuals[i]));
    }
  }
  if (magnitudes.empty()) {
    return false;
  }
  const double sigma = mad_to_sigma * median_of(magnitudes);
  const double limit = std::max(rejection_sigmas * sigma, least_rejection_mm);
  bool changed = false;
  for (std::size_t i = 0; i < residuals.size(); ++i) {
    const char keep = static_cast<char>(candidate[i] != 0 &&
                                        std::fabs(residuals[i]) <= limit);
    if (keep != used[i]) {
      used[i] = keep;
      changed = true;
    }
  }
  return changed;
}

// An ellipse with axes along the image axes, in mm.
struct ellipse {
  double cx = 0.0;
  double cy = 0.0;
  double a = 0.0;  // half size along x
  double b = 0.0;  // half size along y
};

// Signed distance of a point from the ellipse (positive outside), to first
// order.
double distance_from(const ellipse& e, double x, double y) {
  const double u = x - e.cx;
  const double v = y - e.cy;
  const double g = std::sqrt(u * u / (e.a * e.a) + v * v / (e.b * e.b));
  const double gradient = std::sqrt(u * u / (e.a * e.a * e.a * e.a) +
                                    v * v / (e.b * e.b * e.b * e.b));
  if (!(gradient > 0.0)) {
    return -std::min(e.a, e.b);
  }
  return (g - 1.0) * g / gradient;
}

// The algebraic fit x^2 + beta y^2 + c x + d y + e = 0 about the points'
// mean, as a start.
bool algebraic_ellipse(const std::vector<wall_point>& points,
                       const std::vector<char>& used, ellipse& fit) {
  double mx = 0.0;
  double my = 0.0;
  double count = 0.0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (used[i] != 0) {
      mx += points[i].x_mm;
      my += points[i].y_mm;
      count += 1.0;
    }
  }
  if (count < 5.0) {
    return false;
  }
  mx /= count;
  my /= count;
  least_squares<4> system;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (used[i] == 0) {
      continue;
    }
    const double x = points[i].x_mm - mx;
    const double y = points[i].y_mm - my;
    const double row[4] = {y * y, x, y, 1.0};
    system.add(row, -x * x);
  }
  std::array<double, 4> p = {};
  if (!system.solve_into(p) || !(p[0] > 0.0)) {
    return false;
  }
  const double cx = -p[1] / 2.0;
  const double cy = -p[2] / (2.0 * p[0]);
  const double k = cx * cx + p[0] * cy * cy - p[3];
  if (!(k > 0.0)) {
    return false;
  }
  fit.cx = mx + cx;
  fit.cy = my + cy;
  fit.a = std::sqrt(k);
  fit.b = std::sqrt(k / p[0]);
  return std::isfinite(fit.a) && std::isfinite(fit.b);
}

// Gauss-Newton on the distances (g - 1) g / |grad g|, g the ellipse's
// normalised radius, with each point's factor g / |grad g| (its distance
// per unit of g) taken at the start and held, which leaves a least-squares
// problem in g alone that converges in a few steps.
bool refine_ellipse(const std::vector<wall_point>& points,
                    const std::vector<char>& used, int most_steps,
                    ellipse& fit) {
  std::vector<double> scales(points.size(), 0.0);
  {
    const double a2 = fit.a * fit.a;
    const double b2 = fit.b * fit.b;
    for (std::size_t i = 0; i < points.size(); ++i) {
      const double u = points[i].x_mm - fit.cx;
      const double v = points[i].y_mm - fit.cy;
      const double g = std::sqrt(u * u / a2 + v * v / b2);
      const double gradient = std::sqrt(u * u / (a2 * a2) + v * v / (b2 * b2));
      scales[i] = gradient > 0.0 ? g / gradient : 0.0;
    }
  }
  for (int step = 0; step < most_steps; ++step) {
    least_squares<4> system;
    const double ia2 = 1.0 / (fit.a * fit.a);
    const double ib2 = 1.0 / (fit.b * fit.b);
    const double ia3 = ia2 / fit.a;
    const double ib3 = ib2 / fit.b;
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (used[i] == 0 || !(scales[i] > 0.0)) {
        continue;
      }
      const double u = points[i].x_mm - fit.cx;
      const double v = points[i].y_mm - fit.cy;
      const double g = std::sqrt(u * u * ia2 + v * v * ib2);
      if (!(g > 0.0)) {
        continue;
      }
      const double k = scales[i] / g;
      const double row[4] = {-k * u * ia2, -k * v * ib2, -k * u * u * ia3,
                             -k * v * v * ib3};
      system.add_dense(row, -(g - 1.0) * scales[i]);
    }
    std::array<double, 4> delta = {};
    if (!system.solve_into(delta)) {
      return false;
    }
    fit.cx += delta[0];
    fit.cy += delta[1];
    fit.a += delta[2];
    fit.b += delta[3];
    if (!(fit.a > 0.0) || !(fit.b > 0.0) || !std::isfinite(fit.cx) ||
        !std::isfinite(fit.cy) || !std::isfinite(fit.a) ||
        !std::isfinite(fit.b)) {
      return false;
    }
    if (std::fabs(delta[0]) + std::fabs(delta[1]) + std::fabs(delta[2]) +
            std::fabs(delta[3]) <
        1e-7) {
      break;
    }
  }
  return true;
}

struct round_fit {
  bool found = false;
  ellipse shape;
  std::vector<char> used;
  std::vector<double> residuals;
};

round_fit fit_round(const std::vector<wall_point>& points) {
  round_fit fit;
  fit.used.assign(points.size(), 1);
  const std::vector<char> candidate(points.size(), 1);
  fit.residuals.assign(points.size(), 0.0);
  if (!algebraic_ellipse(points, fit.used, fit.shape)) {
    return fit;
  }
  // A step or two for each set of points; the outliers settle long before
  // the fit does.
  for (int round = 0; round < most_fit_rounds; ++round) {
    if (!refine_ellipse(points, fit.used, 2, fit.shape)) {
      return fit;
    }
    for (std::size_t i = 0; i < points.size(); ++i) {
      fit.residuals[i] =
          distance_from(fit.shape, points[i].x_mm, points[i].y_mm);
    }
    if (!reject_outliers(fit.residuals, candidate, fit.used)) {
      break;
    }
    // Once most points are left out, no ellipse fits: this is no round
    // section, and going on would only cost time.
    const auto used = static_cast<double>(
        std::count(fit.used.begin(), fit.used.end(), char{1}));
    if (used < least_used_fraction * static_cast<double>(points.size())) {
      break;
    }
  }
  if (!refine_ellipse(points, fit.used, 10, fit.shape)) {
    return fit;
  }
  for (std::size_t i = 0; i < points.size(); ++i) {
    fit.residuals[i] = distance_from(fit.shape, points[i].x_mm, points[i].y_mm);
  }
  fit.found = true;
  return fit;
}

// Four sides at right angles: the left and right ones satisfy
// u . p = offset + bend (t - t0)^2, the top and bottom ones
// w . p = offset + bend (t - t0)^2, where u = (cos, sin) of the rotation,
// w = (-sin, cos), t is the coordinate along the side and t0 the section's
// centre along it.
struct rectangle {
  double angle = 0.0;  // radians
  double cos_angle = 1.0;
  double sin_angle = 0.0;
  std::array<double, 4> offset = {};
  std::array<double, 4> bend = {};

  void turn_to(double radians) {
    angle = radians;
    cos_angle = std::cos(radians);
    sin_angle = std::sin(radians);
  }
};

struct rectangle_frame {
  double normal;  // coordinate across the side
  double along;   // coordinate along it, from the section's centre
};

rectangle_frame frame_of(const rectangle& r, const wall_point& p) {
  const double cs = r.cos_angle;
  const double sn = r.sin_angle;
  const double u = cs * p.x_mm + sn * p.y_mm;
  const double w = -sn * p.x_mm + cs * p.y_mm;
  if (p.side == left_side || p.side == right_side) {
    return {u, w - 0.5 * (r.offset[top_side] + r.offset[bottom_side])};
  }
  return {w, u - 0.5 * (r.offset[left_side] + r.offset[right_side])};
}

double side_length(const rectangle& r, int side) {
  return side == left_side || side == right_side
             ? r.offset[bottom_side] - r.offset[top_side]
             : r.offset[right_side] - r.offset[left_side];
}

double residual_of(const rectangle& r, const wall_point& p) {
  const rectangle_frame f = frame_of(r, p);
  return f.normal - r.offset[p.side] - r.bend[p.side] * f.along * f.along;
}

// Distance from the rectangle's straight outline, ignoring the bends.
double outline_distance(const rectangle& r, const wall_point& p) {
  const double cs = r.cos_angle;
  const double sn = r.sin_angle;
  const double u = cs * p.x_mm + sn * p.y_mm;
  const double w = -sn * p.x_mm + cs * p.y_mm;
  const double cu = 0.5 * (r.offset[left_side] + r.offset[right_side]);
  const double cw = 0.5 * (r.offset[top_side] + r.offset[bottom_side]);
  const double hu = 0.5 * (r.offset[right_side] - r.offset[left_side]);
  const double hw = 0.5 * (r.offset[bottom_side] - r.offset[top_side]);
  const double qu = std::fabs(u - cu) - hu;
  const double qw = std::fabs(w - cw) - hw;
  const double outside = std::hypot(std::max(qu, 0.0), std::max(qw, 0.0));
  return std::fabs(outside + std::min(std::max(qu, qw), 0.0));
}

struct rectangular_fit {
  bool found = false;
  rectangle shape;
  std::vector<char> used;
  std::vector<double> residuals;
};

// The start of one side: the line through two of its points a third of
// them apart, the first anywhere in its first two thirds, that most of its
// points lie near; a third of the side that lies elsewhere (a corner cut
// off, a dark end) cannot then spoil every line tried.
// Marks those points used and gives the side's rotation; false when the
// side has too few points or no line has enough of them near it.
bool start_side(const std::vector<wall_point>& points, int side,
                std::vector<char>& used, double& angle) {
  std::vector<std::size_t> members;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (points[i].side == side) {
      members.push_back(i);
    }
  }
  const std::size_t count = members.size();
  if (count < least_side_points) {
    return false;
  }
  // Across and along the side, before any rotation.
  const auto across = [&](std::size_t i) {
    return side < top_side ? points[i].x_mm : points[i].y_mm;
  };
  const auto along = [&](std::size_t i) {
    return side < top_side ? points[i].y_mm : points[i].x_mm;
  };
  std::size_t best_inliers = 0;
  double best_slope = 0.0;
  double best_at = 0.0;
  double best_across = 0.0;
  for (std::size_t k = 0; k < start_lines; ++k) {
    const std::size_t from = k * (2 * count / 3) / start_lines;
    const std::size_t first = members[from];
    const std::size_t second = members[std::min(count - 1, from + count / 3)];
    const double run = along(second) - along(first);
    if (!(std::fabs(run) > 0.0)) {
      continue;
    }
    const double slope = (across(second) - across(first)) / run;
    std::size_t inliers = 0;
    for (const std::size_t i : members) {
      if (std::fabs(across(i) - across(first) -
                    slope * (along(i) - along(first))) <= start_inlier_mm) {
        ++inliers;
      }
    }
    if (inliers > best_inliers) {
      best_inliers = inliers;
      best_slope = slope;
      best_at = along(first);
      best_across = across(first);
    }
  }
  if (best_inliers < least_side_points) {
    return false;
  }
  for (const std::size_t i : members) {
    used[i] = static_cast<char>(std::fabs(across(i) - best_across -
                                          best_slope * (along(i) - best_at)) <=
                                start_inlier_mm);
  }
  angle = side < top_side ? -std::atan(best_slope) : std::atan(best_slope);
  return true;
}

// The start of the rectangle: each side started alone, the rotation the
// median of the four sides' rotations, each side's offset the median of its
// near points. False when a side gives no start.
bool start_rectangle(const std::vector<wall_point>& points,
                     rectangular_fit& fit) {
  std::array<double, 4> angles = {};
  fit.used.assign(points.size(), 0);
  for (int side = 0; side < 4; ++side) {
    if (!start_side(points, side, fit.used,
                    angles[static_cast<std::size_t>(side)])) {
      return false;
    }
  }
  std::sort(angles.begin(), angles.end());
  fit.shape.turn_to(0.5 * (angles[1] + angles[2]));
  for (int side = 0; side < 4; ++side) {
    std::vector<double> across;
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (points[i].side == side && fit.used[i] != 0) {
        across.push_back(frame_of(fit.shape, points[i]).normal);
      }
    }
    fit.shape.offset[side] = median_of(across);
  }
  return true;
}

rectangular_fit fit_rectangular(const std::vector<wall_point>& points) {
  rectangular_fit fit;
  const std::size_t n = points.size();
  fit.residuals.assign(n, 0.0);
  if (!start_rectangle(points, fit)) {
    return fit;
  }
  std::vector<char> candidate(n, 1);
  for (int round = 0; round < most_rectangle_rounds; ++round) {
    // The middle part of each side.
    for (std::size_t i = 0; i < n; ++i) {
      const double length = side_length(fit.shape, points[i].side);
      candidate[i] =
          static_cast<char>(std::fabs(frame_of(fit.shape, points[i]).along) <=
                            0.5 * middle_fraction * std::fabs(length));
    }
    // Gauss-Newton on the rotation, linear in the offsets and bends.
    std::array<std::size_t, 4> counts = {};
    least_squares<9> system;
    for (std::size_t i = 0; i < n; ++i) {
      if (fit.used[i] == 0 || candidate[i] == 0) {
        continue;
      }
      const wall_point& p = points[i];
      const rectangle_frame f = frame_of(fit.shape, p);
      const double cs = fit.shape.cos_angle;
      const double sn = fit.shape.sin_angle;
      // d(normal)/d(angle): w . p for the left and right sides, -u . p for
      // the others.
      const double slope = p.side < top_side ? -sn * p.x_mm + cs * p.y_mm
                                             : -(cs * p.x_mm + sn * p.y_mm);
      double row[9] = {};
      row[0] = -slope;
      row[1 + p.side] = 1.0;
      row[5 + p.side] = f.along * f.along;
      system.add(row, f.normal);
      ++counts[static_cast<std::size_t>(p.side)];
    }
    for (const std::size_t count : counts) {
      if (count < least_side_points) {
        return fit;
      }
    }
    // The unknowns: the change of the angle, the offsets and the bends, in
    // offset + bend t^2 - slope change = normal, with the normal coordinate
    // linearised about the present angle.
    std::array<double, 9> x = {};
    if (!system.solve_into(x)) {
      return fit;
    }
    const double delta = x[0];
    fit.shape.turn_to(fit.shape.angle + delta);
    for (int side = 0; side < 4; ++side) {
      fit.shape.offset[side] = x[1 + side];
      fit.shape.bend[side] = x[5 + side];
    }
    if (!std::isfinite(fit.shape.angle) || std::fabs(fit.shape.angle) > 0.5) {
      return fit;
    }
    for (std::size_t i = 0; i < n; ++i) {
      fit.residuals[i] = residual_of(fit.shape, points[i]);
    }
    const bool changed = reject_outliers(fit.residuals, candidate, fit.used);
    if (!changed && std::fabs(delta) < 1e-8) {
      break;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    fit.used[i] = static_cast<char>(fit.used[i] != 0 && candidate[i] != 0);
  }
  fit.found = true;
  return fit;
}

// The median distance of the points from an outline.
template <typename distance_of>
double median_distance(const std::vector<wall_point>& points,
                       distance_of distance) {
  std::vector<double> distances;
  distances.reserve(points.size());
  for (const wall_point& p : points) {
    distances.push_back(distance(p));
  }
  return median_of(distances);
}

// The ellipse's outline, sizes and size lines, in pixels.
void describe_round(const ellipse& e, double dx, double dy,
                    fitted_outline& fit) {
  const auto to_pixel = [&](double x_mm, double y_mm) {
    return image_point{x_mm / dx, y_mm / dy};
  };
  fit.shape = section_shape::round;
  fit.size_mm = {2.0 * e.a, 2.0 * e.b};
  fit.rotation_degrees = 0.0;
  for (int k = 0; k < outline_points; ++k) {
    const double phi = 2.0 * pi * k / outline_points;
    fit.outline.push_back(
        to_pixel(e.cx + e.a * std::cos(phi), e.cy + e.b * std::sin(phi)));
  }
  fit.size_lines[along_rows] = {to_pixel(e.cx - e.a, e.cy),
                                to_pixel(e.cx + e.a, e.cy)};
  fit.size_lines[along_columns] = {to_pixel(e.cx, e.cy - e.b),
                                   to_pixel(e.cx, e.cy + e.b)};
}

// The rectangle's outline, sizes and size lines, in pixels.
void describe_rectangular(const rectangle& r, double dx, double dy,
                          fitted_outline& fit) {
  fit.shape = section_shape::rectangular;
  fit.size_mm = {r.offset[right_side] - r.offset[left_side],
                 r.offset[bottom_side] - r.offset[top_side]};
  fit.rotation_degrees = r.angle * 180.0 / pi;
  const double cs = r.cos_angle;
  const double sn = r.sin_angle;
  // From the section's own coordinates (u, w) to pixels.
  const auto place = [&](double u, double w) {
    return image_point{(cs * u - sn * w) / dx, (sn * u + cs * w) / dy};
  };
  fit.outline = {place(r.offset[left_side], r.offset[top_side]),
                 place(r.offset[right_side], r.offset[top_side]),
                 place(r.offset[right_side], r.offset[bottom_side]),
                 place(r.offset[left_side], r.offset[bottom_side])};
  const double cu = 0.5 * (r.offset[left_side] + r.offset[right_side]);
  const double cw = 0.5 * (r.offset[top_side] + r.offset[bottom_side]);
  fit.size_lines[along_rows] = {place(r.offset[left_side], cw),
                                place(r.offset[right_side], cw)};
  fit.size_lines[along_columns] = {place(cu, r.offset[top_side]),
                                   place(cu, r.offset[bottom_side])};
}

std::size_t count_used(const std::vector<char>& used) {
  return static_cast<std::size_t>(std::count(used.begin(), used.end(), 1));
}

// Whether a round fit uses enough of the points.
measurement_status check_round(const std::vector<wall_point>& points,
                               const std::vector<char>& used) {
  const std::size_t needed =
      std::max(least_edge_points,
               static_cast<std::size_t>(least_used_fraction *
                                        static_cast<double>(points.size())));
  const std::size_t count = count_used(used);
  if (count < needed) {
    return failure(measurement_fault::unclear_edge,
                   "the ellipse fits only " + std::to_string(count) + " of " +
                       std::to_string(points.size()) + " edge points, " +
                       std::to_string(needed) + " needed");
  }
  return {};
}

// Whether a rectangle's fit uses enough points on each side, and of the
// sides' middle parts.
measurement_status check_rectangular(const std::vector<wall_point>& points,
                                     const rectangular_fit& fit) {
  std::array<std::size_t, 4> side_used = {};
  std::size_t candidates = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double length = side_length(fit.shape, points[i].side);
    if (std::fabs(frame_of(fit.shape, points[i]).along) <=
        0.5 * middle_fraction * std::fabs(length)) {
      ++candidates;
    }
    if (fit.used[i] != 0) {
      ++side_used[static_cast<std::size_t>(points[i].side)];
    }
  }
  for (std::size_t side = 0; side < side_used.size(); ++side) {
    if (side_used[side] < least_side_points) {
      return failure(measurement_fault::unclear_edge,
                     "only " + std::to_string(side_used[side]) +
                         " edge points on the " + side_names[side] + " side, " +
                         std::to_string(least_side_points) + " needed");
    }
  }
  const std::size_t count = count_used(fit.used);
  if (static_cast<double>(count) <
      least_used_fraction * static_cast<double>(candidates)) {
    return failure(measurement_fault::unclear_edge,
                   "the sides fit only " + std::to_string(count) + " of the " +
                       std::to_string(candidates) +
                       " edge points along their middle parts, half needed");
  }
  return {};
}

// The root mean square of the used points' residuals.
double rms_of_used(const std::vector<double>& residuals,
                   const std::vector<char>& used) {
  std::size_t count = 0;
  double square_sum = 0.0;
  for (std::size_t i = 0; i < residuals.size(); ++i) {
    if (used[i] != 0) {
      ++count;
      square_sum += residuals[i] * residuals[i];
    }
  }
  return count > 0 ? std::sqrt(square_sum / static_cast<double>(count)) : 0.0;
}

}  // namespace

fitted_outline fit_outline(const std::vector<wall_point>& points, double dx,
                           double dy) {
  fitted_outline fit;
  const round_fit round = fit_round(points);
  double round_score = std::numeric_limits<double>::infinity();
  if (round.found) {
    // The residuals are the points' distances from the final ellipse.
    std::vector<double> distances;
    distances.reserve(round.residuals.size());
    for (const double residual : round.residuals) {
      distances.push_back(std::fabs(residual));
    }
    round_score = median_of(distances);
  }
  // A section that an ellipse fits this well is not a rectangle.
  const rectangular_fit rect = round_score < clearly_round_mm
                                   ? rectangular_fit{}
                                   : fit_rectangular(points);
  double rect_score = std::numeric_limits<double>::infinity();
  if (rect.found) {
    rect_score = median_distance(points, [&](const wall_point& p) {
      return outline_distance(rect.shape, p);
    });
  }
  if (!(round_score < std::numeric_limits<double>::infinity()) &&
      !(rect_score < std::numeric_limits<double>::infinity())) {
    fit.status = failure(measurement_fault::unclear_edge,
                         "neither an ellipse nor a rectangle fits the " +
                             std::to_string(points.size()) + " edge points");
    return fit;
  }
  const bool is_round = !(rect_score < round_score);
  if (is_round) {
    describe_round(round.shape, dx, dy, fit);
    fit.used = round.used;
    fit.residual_mm = rms_of_used(round.residuals, round.used);
    fit.status = check_round(points, round.used);
  } else {
    describe_rectangular(rect.shape, dx, dy, fit);
    fit.used = rect.used;
    fit.residual_mm = rms_of_used(rect.residuals, rect.used);
    fit.status = check_rectangular(points, rect);
  }
  if (!std::isfinite(fit.size_mm[0]) || !std::isfinite(fit.size_mm[1])) {
    fit.status = failure(measurement_fault::unclear_edge,
                         "the outline fitted has no finite size");
  } else if (fit.status.ok() && !(fit.residual_mm <= largest_residual_mm)) {
    fit.status =
        failure(measurement_fault::unclear_edge,
                "no outline fits the edge points: residual " +
                    figure_beyond(fit.residual_mm, largest_residual_mm) +
                    " mm, " + figure(largest_residual_mm) + " mm allowed");
  }
  return fit;
}

}  // namespace gradcal
