#include "measurement/halo_profile.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "measurement/band_limited_step.h"

namespace gradcal {
namespace {

constexpr double pi = 3.14159265358979323846;

// The profile is taken from profile_from pixels inside each edge point to
// profile_to outside it, in bins of 1 / fine_bins_per_pixel of a pixel up
// to fine_to, where it falls steeply and the mean of a wider bin would not
// be its value at the bin's mean distance, and of 1 / coarse_bins_per_pixel
// beyond, along lines whose cosine with the outline's normal is at least
// least_cosine.
constexpr double profile_from = -2.0;
constexpr double fine_to = 3.0;
constexpr double profile_to = 11.0;
constexpr int fine_bins_per_pixel = 8;
constexpr int coarse_bins_per_pixel = 2;
constexpr int fine_bin_count =
    static_cast<int>((fine_to - profile_from) * fine_bins_per_pixel);
constexpr int bin_count =
    fine_bin_count +
    static_cast<int>((profile_to - fine_to) * coarse_bins_per_pixel);
constexpr double least_cosine = 0.97;
// The level inside the wall: the median of the pixels from inside_near to
// inside_far pixels inside the edge point.
constexpr double inside_near = 1.5;
constexpr double inside_far = 7.5;
constexpr std::size_t least_profile_points = 24;
constexpr std::size_t most_profiles = 192;
// A bin counts with this many samples; its weight is its count over its
// variance, the variance at least least_bin_variance.
constexpr double least_bin_samples = 3.0;
constexpr double least_bin_variance = 1e-4;
// The widths tried at the start of the halo's fit, in mm, and the bounds
// of its level and width.
constexpr double start_widths_mm[] = {2.0, 4.0, 7.0};
constexpr double most_fitted_level = 0.6;
constexpr double most_width_mm = 14.0;
// A halo fits clearly better than none when it leaves at most this
// fraction of the weighted squares of the fit without it.
constexpr double clearly_better = 0.9;

// The mean profile near one distance from the edge points, along one image
// axis.
struct profile_bin {
  double count = 0.0;
  double u_sum = 0.0;
  double value_sum = 0.0;
  double square_sum = 0.0;
  double floor_sum = 0.0;
};

// A bin as the fit takes it: its mean distance, value and noise floor (all
// relative to the inside level), its weight and its axis.
struct profile_sample {
  double u;
  double value;
  double floor;
  double weight;
  int axis;
};

// The parameters: the halo's level and width (mm), and the edge points'
// shift outwards along the rows and the columns (pixels).
struct profile_model {
  double level = 0.0;
  double width_mm = 0.0;
  std::array<double, 2> shift = {0.0, 0.0};
};

enum class undershoot { rectified, clipped };

// The model's value at a sample, and its derivatives by level, width and
// the sample's axis's shift.
double predict(const profile_model& m, const profile_sample& s,
               const std::array<double, 2>& spacing, undershoot kind,
               std::array<double, 3>& derivatives) {
  const band_limited_step& step = step_function();
  const double x0 = s.u - m.shift[static_cast<std::size_t>(s.axis)];
  const double reach = m.width_mm / spacing[static_cast<std::size_t>(s.axis)];
  double b0 = 0.0;
  double slope0 = 0.0;
  double b1 = 0.0;
  double slope1 = 0.0;
  step.at(x0, b0, slope0);
  step.at(x0 - reach, b1, slope1);
  double signal = (1.0 - m.level) * b0 + m.level * b1;
  double gain = 1.0;
  if (kind == undershoot::clipped && signal < 0.0) {
    signal = 0.0;
    gain = 0.0;
  }
  const double predicted = std::sqrt(signal * signal + s.floor);
  const double by_signal = predicted > 0.0 ? gain * signal / predicted : 0.0;
  derivatives[0] = by_signal * (b1 - b0);
  derivatives[1] =
      -by_signal * m.level * slope1 / spacing[static_cast<std::size_t>(s.axis)];
  derivatives[2] = -by_signal * ((1.0 - m.level) * slope0 + m.level * slope1);
  return predicted;
}

// The weighted sum of squares of the model's residuals.
double squares_of(const profile_model& m,
                  const std::vector<profile_sample>& samples,
                  const std::array<double, 2>& spacing, undershoot kind) {
  double sum = 0.0;
  std::array<double, 3> unused = {};
  for (const profile_sample& s : samples) {
    const double r = s.value - predict(m, s, spacing, kind, unused);
    sum += s.weight * r * r;
  }
  return sum;
}

// Solves the n x n system a x = b in place, a symmetric positive definite
// (a Cholesky factorisation). False when it is not, or when the solution
// is not finite.
template <std::size_t n>
bool solve_normal(std::array<std::array<double, n>, n>& a,
                  std::array<double, n>& b) {
  for (std::size_t j = 0; j < n; ++j) {
    double d = a[j][j];
    for (std::size_t k = 0; k < j; ++k) {
      d -= a[j][k] * a[j][k];
    }
    if (!(d > 0.0)) {
      return false;
    }
    a[j][j] = std::sqrt(d);
    for (std::size_t i = j + 1; i < n; ++i) {
      double v = a[i][j];
      for (std::size_t k = 0; k < j; ++k) {
        v -= a[i][k] * a[j][k];
      }
      a[i][j] = v / a[j][j];
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    double v = b[i];
    for (std::size_t k = 0; k < i; ++k) {
      v -= a[i][k] * b[k];
    }
    b[i] = v / a[i][i];
  }
  for (std::size_t i = n; i-- > 0;) {
    double v = b[i];
    for (std::size_t k = i + 1; k < n; ++k) {
      v -= a[k][i] * b[k];
    }
    b[i] = v / a[i][i];
  }
  return std::all_of(b.begin(), b.end(),
                     [](double v) { return std::isfinite(v); });
}

// Gauss-Newton steps on the free parameters: the shifts always, the level
// when `with_level`, the width when `with_width`, each step bounded. Returns
// the weighted sum of squares after the last step.
double refine(profile_model& m, const std::vector<profile_sample>& samples,
              const std::array<double, 2>& spacing, undershoot kind,
              bool with_level, bool with_width, int steps) {
  // The unknowns: shift along rows, shift along columns, level, width.
  constexpr std::size_t n = 4;
  for (int step = 0; step < steps; ++step) {
    std::array<std::array<double, n>, n> normal = {};
    std::array<double, n> projected = {};
    std::array<double, 3> d = {};
    for (const profile_sample& s : samples) {
      const double r = s.value - predict(m, s, spacing, kind, d);
      std::array<double, n> row = {};
      row[static_cast<std::size_t>(s.axis)] = d[2];
      row[2] = with_level ? d[0] : 0.0;
      row[3] = with_width ? d[1] : 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j <= i; ++j) {
          normal[i][j] += s.weight * row[i] * row[j];
        }
        projected[i] += s.weight * row[i] * r;
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        normal[j][i] = normal[i][j];
      }
      // An unknown held fixed, or one the samples do not show, gets an
      // equation of its own.
      if (!(normal[i][i] > 0.0)) {
        normal[i][i] = 1.0;
      }
    }
    if (!solve_normal<n>(normal, projected)) {
      break;
    }
    m.shift[0] += std::clamp(projected[0], -0.5, 0.5);
    m.shift[1] += std::clamp(projected[1], -0.5, 0.5);
    m.level = std::clamp(m.level + std::clamp(projected[2], -0.1, 0.1), 0.0,
                         most_fitted_level);
    m.width_mm = std::clamp(m.width_mm + std::clamp(projected[3], -1.0, 1.0),
                            0.0, most_width_mm);
  }
  return squares_of(m, samples, spacing, kind);
}

// The cosine between the line of a point (a row or a column) and the
// outline's normal there; 1 when the outline gives no normal.
double line_cosine(const fitted_outline& fit, const wall_point& p, double dx,
                   double dy) {
  const bool along_row = p.side == left_side || p.side == right_side;
  if (fit.shape == section_shape::rectangular) {
    return std::fabs(std::cos(fit.rotation_degrees * pi / 180.0));
  }
  const std::array<image_point, 2>& across = fit.size_lines[along_rows];
  const double cx = 0.5 * (across[0].x + across[1].x) * dx;
  const double cy = 0.5 * (across[0].y + across[1].y) * dy;
  const double a = 0.5 * fit.size_mm[0];
  const double b = 0.5 * fit.size_mm[1];
  const double nx = (p.x_mm - cx) / (a * a);
  const double ny = (p.y_mm - cy) / (b * b);
  const double length = std::sqrt(nx * nx + ny * ny);
  if (!(length > 0.0) || !std::isfinite(length)) {
    return 1.0;
  }
  return (along_row ? std::fabs(nx) : std::fabs(ny)) / length;
}

// Whole pixels at or above, and at or below, a position that is not
// negative.
long at_or_above(double x) {
  const auto k = static_cast<long>(x);
  return static_cast<double>(k) < x ? k + 1 : k;
}
long at_or_below(double x) { return static_cast<long>(x); }

// The row or column of pixels through one edge point that its profile is
// taken along, and where the point lies on it.
struct wall_line {
  const float* start = nullptr;
  std::ptrdiff_t stride = 1;
  double position = 0.0;  // the edge point, in pixels along the line
  int outward = 1;        // the direction out of the phantom along it
  bool along_row = true;

  double value(long k) const { return static_cast<double>(start[k * stride]); }
  // The pixel k lies u = outward (k - position) pixels outside the edge.
  double pixel_at(double u) const { return position + outward * u; }
};

// Returns false when the point's line leaves the image, or the profile and
// the inside level's pixels do not all lie on it; otherwise true, with
// `line` set.
bool wall_line_at(const image_plane& image, const wall_point& p,
                  wall_line& line) {
  line.along_row = p.side == left_side || p.side == right_side;
  line.outward = p.side == left_side || p.side == top_side ? -1 : 1;
  const bool along_row = line.along_row;
  const double dx = image.column_spacing_mm;
  const double dy = image.row_spacing_mm;
  const double line_at = along_row ? p.y_mm / dy : p.x_mm / dx;
  line.position = along_row ? p.x_mm / dx : p.y_mm / dy;
  const long length = static_cast<long>(along_row ? image.columns : image.rows);
  const long lines = static_cast<long>(along_row ? image.rows : image.columns);
  if (!(line_at > -0.5 && line_at < static_cast<double>(lines) - 0.5) ||
      !(line.position > 0.0 &&
        line.position < static_cast<double>(length) - 1.0)) {
    return false;
  }
  const auto index = static_cast<std::size_t>(std::lround(line_at));
  line.start =
      image.pixels.data() + (along_row ? index * image.columns : index);
  line.stride = along_row ? 1 : static_cast<std::ptrdiff_t>(image.columns);
  const double near = line.pixel_at(profile_from);
  const double far = line.pixel_at(profile_to);
  const double inner = line.pixel_at(-inside_far);
  const double lowest = std::min({near, far, inner});
  const double highest = std::max({near, far, inner});
  return lowest >= 0.0 && highest <= static_cast<double>(length - 1);
}

// Returns the level inside the wall along `line`: the median of its first
// eight whole pixels from inside_near to inside_far inside the edge point;
// NaN when fewer than three lie there.
double inside_level(const wall_line& line) {
  double inside[8] = {};
  int inside_count = 0;
  const double inner = line.pixel_at(-inside_far);
  const long inside_to =
      at_or_below(std::max(inner, line.pixel_at(-inside_near)));
  for (long k = at_or_above(std::min(inner, line.pixel_at(-inside_near)));
       k <= inside_to; ++k) {
    if (inside_count < 8) {
      inside[inside_count++] = line.value(k);
    }
  }
  if (inside_count < 3) {
    return std::nan("");
  }
  std::nth_element(inside, inside + inside_count / 2, inside + inside_count);
  return inside[inside_count / 2];
}

// Adds each pixel of `line` from profile_from to profile_to outside the
// edge point, relative to `level`, to the bin of its distance in `of_axis`,
// with the noise floor `floor` that it carries.
void add_to_bins(const wall_line& line, double level, double floor,
                 std::vector<profile_bin>& of_axis) {
  const double scale = 1.0 / level;
  const double near = line.pixel_at(profile_from);
  const double far = line.pixel_at(profile_to);
  const long from = at_or_above(std::min(near, far));
  const long to = at_or_below(std::max(near, far));
  for (long k = from; k <= to; ++k) {
    const double u = line.outward * (static_cast<double>(k) - line.position);
    if (!(u >= profile_from && u < profile_to)) {
      continue;
    }
    const int b =
        u < fine_to ? static_cast<int>((u - profile_from) * fine_bins_per_pixel)
                    : fine_bin_count + static_cast<int>((u - fine_to) *
                                                        coarse_bins_per_pixel);
    if (b < 0 || b >= bin_count) {
      continue;
    }
    const double v = line.value(k) * scale;
    profile_bin& bin = of_axis[static_cast<std::size_t>(b)];
    bin.count += 1.0;
    bin.u_sum += u;
    bin.value_sum += v;
    bin.square_sum += v * v;
    bin.floor_sum += floor;
  }
}

// Adds the profile across the wall at one point to the bins of its axis
// (of the rows, for square pixels).
// False when the line leaves the image or shows no level inside.
bool add_profile(const image_plane& image, const wall_point& p,
                 double noise_sigma,
                 std::array<std::vector<profile_bin>, 2>& bins) {
  wall_line line;
  if (!wall_line_at(image, p, line)) {
    return false;
  }
  const double level = inside_level(line);
  if (!(level > 0.0)) {
    return false;
  }
  const double scale = 1.0 / level;
  const double floor = 0.5 * pi * noise_sigma * noise_sigma * scale * scale;
  // Square pixels give the rows' and the columns' profiles on one scale.
  const bool square = image.column_spacing_mm == image.row_spacing_mm;
  add_to_bins(line, level, floor, bins[line.along_row || square ? 0 : 1]);
  return true;
}

// Returns how many of the used edge points whose line lies close enough to
// the outline's normal gave a profile, with the profiles added to `bins`:
// every k-th of them, spread around the outline, at most most_profiles.
std::size_t add_profiles(const image_plane& image, const phantom_region& region,
                         const std::vector<wall_point>& points,
                         const fitted_outline& fit,
                         std::array<std::vector<profile_bin>, 2>& bins) {
  const double dx = image.column_spacing_mm;
  const double dy = image.row_spacing_mm;
  std::vector<std::size_t> across;
  across.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (fit.used[i] != 0 &&
        line_cosine(fit, points[i], dx, dy) >= least_cosine) {
      across.push_back(i);
    }
  }
  const std::size_t every = across.size() / most_profiles + 1;
  std::size_t profiles = 0;
  for (std::size_t k = 0; k < across.size(); k += every) {
    if (add_profile(image, points[across[k]], region.noise_sigma, bins)) {
      ++profiles;
    }
  }
  return profiles;
}

// Returns the samples the fit takes: each bin of either axis with at least
// least_bin_samples, as its means and the weight of its variance.
std::vector<profile_sample> samples_of(
    const std::array<std::vector<profile_bin>, 2>& bins) {
  std::vector<profile_sample> samples;
  samples.reserve(2 * static_cast<std::size_t>(bin_count));
  for (int axis = 0; axis < 2; ++axis) {
    for (const profile_bin& bin : bins[static_cast<std::size_t>(axis)]) {
      if (bin.count < least_bin_samples) {
        continue;
      }
      const double mean = bin.value_sum / bin.count;
      const double variance = std::max(
          least_bin_variance, bin.square_sum / bin.count - mean * mean);
      samples.push_back({bin.u_sum / bin.count, mean, bin.floor_sum / bin.count,
                         bin.count / variance, axis});
    }
  }
  return samples;
}

// Returns the weighted squares of the better fit without a halo, with
// `plain` its model and `kind` the kind of undershoot that gave it: the kind
// decides how the profile beyond the wall looks, and the better fit tells
// it.
double fit_without_halo(const std::vector<profile_sample>& samples,
                        const std::array<double, 2>& spacing,
                        profile_model& plain, undershoot& kind) {
  plain = profile_model{};
  double plain_squares =
      refine(plain, samples, spacing, undershoot::rectified, false, false, 1);
  kind = undershoot::rectified;
  profile_model clipped;
  const double clipped_squares =
      refine(clipped, samples, spacing, undershoot::clipped, false, false, 1);
  if (clipped_squares < plain_squares) {
    kind = undershoot::clipped;
    plain = clipped;
    plain_squares = clipped_squares;
  }
  return plain_squares;
}

// Returns the halo's model to start its fit from: `plain` with a halo of
// 10 % at the best of start_widths_mm, each refined once.
profile_model halo_start(const profile_model& plain,
                         const std::vector<profile_sample>& samples,
                         const std::array<double, 2>& spacing,
                         undershoot kind) {
  profile_model start;
  double start_squares = -1.0;
  for (const double width : start_widths_mm) {
    profile_model tried = plain;
    tried.level = 0.1;
    tried.width_mm = width;
    const double squares =
        refine(tried, samples, spacing, kind, true, false, 1);
    if (start_squares < 0.0 || squares < start_squares) {
      start = tried;
      start_squares = squares;
    }
  }
  return start;
}

}  // namespace

halo_band find_halo(const image_plane& image, const phantom_region& region,
                    const std::vector<wall_point>& points,
                    const fitted_outline& fit) {
  halo_band found;
  const double dx = image.column_spacing_mm;
  const double dy = image.row_spacing_mm;
  if (!std::isfinite(fit.size_mm[0]) || !std::isfinite(fit.size_mm[1]) ||
      fit.used.size() != points.size() || !(dx > 0.0) || !(dy > 0.0)) {
    return found;
  }
  std::array<std::vector<profile_bin>, 2> bins;
  bins[0].resize(static_cast<std::size_t>(bin_count));
  bins[1].resize(static_cast<std::size_t>(bin_count));
  if (add_profiles(image, region, points, fit, bins) < least_profile_points) {
    return found;
  }
  const std::vector<profile_sample> samples = samples_of(bins);
  const std::array<double, 2> spacing = {dx, dy};
  // The halo's fit takes the kind of undershoot of the better fit without
  // one and starts from the best of a few widths.
  profile_model plain;
  undershoot plain_kind = undershoot::rectified;
  const double plain_squares =
      fit_without_halo(samples, spacing, plain, plain_kind);
  profile_model halo = halo_start(plain, samples, spacing, plain_kind);
  const double halo_squares =
      refine(halo, samples, spacing, plain_kind, true, true, 5);
  found.found = halo.level >= least_halo_level &&
                halo.level <= most_halo_level &&
                halo.width_mm >= least_halo_width_pixels * 0.5 * (dx + dy) &&
                halo_squares <= clearly_better * plain_squares;
  found.level = halo.level;
  found.width_mm = halo.width_mm;
  return found;
}

std::vector<double> halo_reach_pixels(const std::vector<wall_point>& points,
                                      const fitted_outline& fit,
                                      double width_mm, double dx, double dy) {
  std::vector<double> reach;
  reach.reserve(points.size());
  for (const wall_point& p : points) {
    const bool along_row = p.side == left_side || p.side == right_side;
    const double cosine = std::max(0.5, line_cosine(fit, p, dx, dy));
    reach.push_back(width_mm / ((along_row ? dx : dy) * cosine));
  }
  return reach;
}

}  // namespace gradcal
