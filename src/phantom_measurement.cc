#include "phantom_measurement.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace gradcal {
namespace {

constexpr double pi = 3.14159265358979323846;

// The coarse search for the phantom.
constexpr std::size_t histogram_bins = 256;
constexpr double top_percentile = 0.995;  // of the grey values: the histogram's
                                          // top, above hot pixels
constexpr std::size_t smallest_phantom_pixels = 100;
constexpr std::size_t smallest_phantom_side = 10;  // pixels
// The phantom's level must stand this many robust standard deviations of
// the background above the background's level.
constexpr double least_contrast = 6.0;
// Background pixels for the noise estimate lie at least this far (in
// pixels) beyond the phantom's bounding box.
constexpr int background_distance = 4;
// The median of a Rayleigh distribution in units of its sigma.
constexpr double rayleigh_median = 1.1774100225154747;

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

// The robust fits.
constexpr double rejection_sigmas = 3.0;
constexpr double least_rejection_mm = 0.1;
constexpr int most_fit_rounds = 30;
constexpr int most_rectangle_rounds = 15;
// A rectangle's side is fitted over this fraction of its length, centred.
constexpr double middle_fraction = 0.7;
constexpr std::size_t least_side_points = 8;
// The start of a rectangle's fit tries this many lines for each side, and
// counts the points within this distance of each.
constexpr std::size_t start_lines = 24;
constexpr double start_inlier_mm = 0.5;
constexpr std::size_t least_round_points = 24;
constexpr double least_used_fraction = 0.5;
// The fitted size may differ from the coarse region's extent by at most
// this fraction of it.
constexpr double largest_extent_difference = 0.15;
constexpr int outline_points = 72;
// An ellipse that fits the edge points this well (median distance) leaves
// no room for a rectangle.
constexpr double clearly_round_mm = 0.25;
// A fit whose used edge points lie further than this from it (root mean
// square) has not found the outline.
constexpr double largest_residual_mm = 1.0;

double median_of(std::vector<double>& values) {
  const std::size_t n = values.size();
  const std::size_t half = n / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<long>(half),
                   values.end());
  const double upper = values[half];
  if (n % 2 == 1) {
    return upper;
  }
  const double lower = *std::max_element(
      values.begin(), values.begin() + static_cast<long>(half));
  return 0.5 * (lower + upper);
}

// The grey levels of the background and the phantom, and the threshold
// between them.
struct grey_levels {
  bool found = false;
  double background = 0.0;
  double phantom = 0.0;
  double threshold = 0.0;
};

// Splits the histogram of the grey values into two classes (Otsu) and takes
// the median of each class as its level.
grey_levels find_levels(const std::vector<float>& pixels) {
  grey_levels levels;
  // Every few pixels suffice for the histogram.
  const std::size_t every = std::max<std::size_t>(1, pixels.size() / 8192);
  std::vector<float> sorted;
  sorted.reserve(pixels.size() / every + 1);
  for (std::size_t i = 0; i < pixels.size(); i += every) {
    sorted.push_back(pixels[i]);
  }
  const auto top_index = static_cast<std::size_t>(
      top_percentile * static_cast<double>(sorted.size() - 1));
  std::nth_element(sorted.begin(),
                   sorted.begin() + static_cast<long>(top_index), sorted.end());
  const double high = sorted[top_index];
  const double low = *std::min_element(sorted.begin(), sorted.end());
  if (!(high > low) || !std::isfinite(high - low)) {
    return levels;
  }
  const double bin_width = (high - low) / static_cast<double>(histogram_bins);
  const double bins_per_value = 1.0 / bin_width;
  std::vector<double> counts(histogram_bins, 0.0);
  for (const float value : sorted) {
    const double bin =
        std::min((static_cast<double>(value) - low) * bins_per_value,
                 static_cast<double>(histogram_bins - 1));
    counts[static_cast<std::size_t>(std::max(bin, 0.0))] += 1.0;
  }
  const double total = static_cast<double>(sorted.size());
  double weighted_total = 0.0;
  for (std::size_t i = 0; i < histogram_bins; ++i) {
    weighted_total += static_cast<double>(i) * counts[i];
  }
  double below = 0.0;
  double weighted_below = 0.0;
  double best_variance = -1.0;
  std::size_t split = 0;  // the lower class is bins 0 to split
  for (std::size_t i = 0; i + 1 < histogram_bins; ++i) {
    below += counts[i];
    weighted_below += static_cast<double>(i) * counts[i];
    const double above = total - below;
    if (below <= 0.0 || above <= 0.0) {
      continue;
    }
    const double mean_below = weighted_below / below;
    const double mean_above = (weighted_total - weighted_below) / above;
    const double variance =
        below * above * (mean_above - mean_below) * (mean_above - mean_below);
    if (variance > best_variance) {
      best_variance = variance;
      split = i;
    }
  }
  if (best_variance < 0.0) {
    return levels;
  }
  // The median bin of each class.
  const auto class_median = [&](std::size_t first, std::size_t last) {
    double count = 0.0;
    for (std::size_t i = first; i <= last; ++i) {
      count += counts[i];
    }
    double running = 0.0;
    for (std::size_t i = first; i <= last; ++i) {
      running += counts[i];
      if (running >= 0.5 * count) {
        return low + (static_cast<double>(i) + 0.5) * bin_width;
      }
    }
    return low + (static_cast<double>(last) + 0.5) * bin_width;
  };
  levels.background = class_median(0, split);
  levels.phantom = class_median(split + 1, histogram_bins - 1);
  levels.threshold = 0.5 * (levels.background + levels.phantom);
  levels.found = levels.phantom > levels.background;
  return levels;
}

// A binary image the size of the image.
using pixel_mask = std::vector<std::uint8_t>;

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

// The runs of the pixels above `threshold`.
run_image runs_above(const std::vector<float>& pixels, int rows, int columns,
                     double threshold) {
  run_image image;
  image.row_start.reserve(static_cast<std::size_t>(rows) + 1);
  for (int r = 0; r < rows; ++r) {
    image.row_start.push_back(image.runs.size());
    const float* row = pixels.data() + static_cast<std::size_t>(r) * columns;
    int c = 0;
    while (c < columns) {
      while (c < columns && !(row[c] > threshold)) {
        ++c;
      }
      if (c == columns) {
        break;
      }
      const int first = c;
      while (c < columns && row[c] > threshold) {
        ++c;
      }
      image.runs.push_back({r, first, c - 1});
    }
  }
  image.row_start.push_back(image.runs.size());
  return image;
}

// Disjoint sets of runs.
class run_sets {
 public:
  explicit run_sets(std::size_t count) : parent_(count) {
    for (std::size_t i = 0; i < count; ++i) {
      parent_[i] = i;
    }
  }
  std::size_t root(std::size_t i) {
    while (parent_[i] != i) {
      parent_[i] = parent_[parent_[i]];
      i = parent_[i];
    }
    return i;
  }
  void unite(std::size_t a, std::size_t b) {
    a = root(a);
    b = root(b);
    if (a != b) {
      parent_[std::max(a, b)] = std::min(a, b);
    }
  }

 private:
  std::vector<std::size_t> parent_;
};

// Joins the runs of adjacent rows that share a column (4-connected regions).
run_sets connect(const run_image& image) {
  run_sets sets(image.runs.size());
  const std::size_t rows = image.row_start.size() - 1;
  for (std::size_t r = 1; r < rows; ++r) {
    std::size_t a = image.row_start[r - 1];
    const std::size_t a_end = image.row_start[r];
    std::size_t b = image.row_start[r];
    const std::size_t b_end = image.row_start[r + 1];
    while (a < a_end && b < b_end) {
      const pixel_run& above = image.runs[a];
      const pixel_run& here = image.runs[b];
      if (above.first <= here.last && here.first <= above.last) {
        sets.unite(a, b);
      }
      if (above.last < here.last) {
        ++a;
      } else {
        ++b;
      }
    }
  }
  return sets;
}

// The largest 4-connected region of the runs, and its pixel count.
std::pair<run_image, std::size_t> largest_region(const run_image& image) {
  run_sets sets = connect(image);
  std::vector<std::size_t> sizes(image.runs.size(), 0);
  std::size_t best = 0;
  std::size_t best_size = 0;
  for (std::size_t i = 0; i < image.runs.size(); ++i) {
    const std::size_t root = sets.root(i);
    sizes[root] +=
        static_cast<std::size_t>(image.runs[i].last - image.runs[i].first + 1);
    if (sizes[root] > best_size) {
      best_size = sizes[root];
      best = root;
    }
  }
  run_image region;
  const std::size_t rows = image.row_start.size() - 1;
  for (std::size_t r = 0; r < rows; ++r) {
    region.row_start.push_back(region.runs.size());
    for (std::size_t i = image.row_start[r]; i < image.row_start[r + 1]; ++i) {
      if (best_size > 0 && sets.root(i) == best) {
        region.runs.push_back(image.runs[i]);
      }
    }
  }
  region.row_start.push_back(region.runs.size());
  return {region, best_size};
}

// The region with its holes filled: every pixel that the image's border
// cannot reach through 4-connected pixels outside the region.
run_image fill_holes(const run_image& region, int columns) {
  // The runs outside the region: the gaps of each row.
  run_image outside;
  const std::size_t rows = region.row_start.size() - 1;
  for (std::size_t r = 0; r < rows; ++r) {
    outside.row_start.push_back(outside.runs.size());
    int next = 0;
    for (std::size_t i = region.row_start[r]; i < region.row_start[r + 1];
         ++i) {
      if (region.runs[i].first > next) {
        outside.runs.push_back(
            {static_cast<int>(r), next, region.runs[i].first - 1});
      }
      next = region.runs[i].last + 1;
    }
    if (next < columns) {
      outside.runs.push_back({static_cast<int>(r), next, columns - 1});
    }
  }
  outside.row_start.push_back(outside.runs.size());
  run_sets sets = connect(outside);
  std::vector<std::uint8_t> open(outside.runs.size(), 0);
  for (std::size_t i = 0; i < outside.runs.size(); ++i) {
    const pixel_run& run = outside.runs[i];
    if (run.row == 0 || run.row + 1 == static_cast<int>(rows) ||
        run.first == 0 || run.last == columns - 1) {
      open[sets.root(i)] = 1;
    }
  }
  run_image filled;
  for (std::size_t r = 0; r < rows; ++r) {
    filled.row_start.push_back(filled.runs.size());
    // Merge the region's runs and the holes of this row, in column order.
    std::size_t a = region.row_start[r];
    std::size_t b = outside.row_start[r];
    while (a < region.row_start[r + 1] || b < outside.row_start[r + 1]) {
      pixel_run run{};
      if (b >= outside.row_start[r + 1] ||
          (a < region.row_start[r + 1] &&
           region.runs[a].first < outside.runs[b].first)) {
        run = region.runs[a++];
      } else if (open[sets.root(b)] == 0) {
        run = outside.runs[b++];
      } else {
        ++b;
        continue;
      }
      if (filled.runs.size() > filled.row_start.back() &&
          filled.runs.back().last + 1 == run.first) {
        filled.runs.back().last = run.last;
      } else {
        filled.runs.push_back(run);
      }
    }
  }
  filled.row_start.push_back(filled.runs.size());
  return filled;
}

// One line of pixels (a row or a column) and the phantom's region on it.
struct pixel_line {
  const float* values;
  const std::uint8_t* inside;
  std::ptrdiff_t stride;
  int length;

  double value(int i) const { return values[i * stride]; }
  bool in(int i) const { return inside[i * stride] != 0; }
};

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

// The ideal band-limited step: the image of an edge at 0 that a matrix of
// whole pixels gives, falling from 1 inside (u < 0) to 0 outside, in pixels
// along the line: 1/2 - Si(pi u) / pi. It is tabulated once, with its
// derivative -sinc(u), and interpolated with cubic Hermite pieces.
class band_limited_step {
 public:
  band_limited_step() : values_(table_size + 1), slopes_(table_size + 1) {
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
      slopes_[static_cast<std::size_t>(i)] = -sinc(u);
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
    const auto i = static_cast<std::size_t>(position);
    const double t = position - static_cast<double>(i);
    const double v0 = values_[i];
    const double v1 = values_[i + 1];
    const double m0 = slopes_[i] * table_step;
    const double m1 = slopes_[i + 1] * table_step;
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
  static constexpr int table_size = 1024;
  static constexpr double table_step = 1.0 / 64.0;

  static double sinc(double u) {
    if (u == 0.0) {
      return 1.0;
    }
    return std::sin(pi * u) / (pi * u);
  }

  std::vector<double> values_;
  std::vector<double> slopes_;
};

const band_limited_step& step_function() {
  static const band_limited_step step;
  return step;
}

// What is known of the image's levels when the edges are sought.
struct edge_levels {
  double noise_sigma;  // of the background's Gaussian components
  double least_step;
};

// Finds the wall's edge on a line to a fraction of a pixel. `first` is the
// phantom's first pixel coming from outside, `outward` (+1 or -1) the way
// out. Returns false when the line gives no clear edge there.
bool locate_edge(const pixel_line& line, int first, int outward,
                 const edge_levels& levels, double& position) {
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
    if (k < 0 || k >= line.length || line.in(k)) {
      break;
    }
    outside_squares += line.value(k) * line.value(k);
    ++outside_count;
  }
  if (inside_count < least_inside_samples ||
      outside_count < least_outside_samples) {
    return false;
  }
  std::sort(inside_values, inside_values + inside_count);
  const double inside_level = inside_count % 2 == 1
                                  ? inside_values[inside_count / 2]
                                  : 0.5 * (inside_values[inside_count / 2 - 1] +
                                           inside_values[inside_count / 2]);
  // A magnitude image's noise raises the mean square by 2 sigma^2.
  // Outside the wall is air. A level within the noise, or one as small as
  // the rectified ringing there, is taken as none.
  double outside_level = std::sqrt(
      std::max(0.0, outside_squares / outside_count -
                        2.0 * levels.noise_sigma * levels.noise_sigma));
  if (outside_level <= least_outside_sigmas * levels.noise_sigma ||
      outside_level <= least_outside_fraction * inside_level) {
    outside_level = 0.0;
  }
  const double step = inside_level - outside_level;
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
  // The edge's position is the least-squares position of the band-limited
  // step from the inside level to the outside level through the pixels
  // from 1.5 pixels inside it to 0.6 outside, where the step's undershoot
  // begins: exact for the edge of an image made of a whole matrix,
  // whatever its position between the pixels, and blind to what lies
  // further out, where magnitude images rectify the undershoot and some
  // scanners clip it. It starts from the straight line between the two
  // pixels around the crossing and takes a few Gauss-Newton steps.
  const band_limited_step& model = step_function();
  const double v0 = line.value(crossing);
  const double v1 = line.value(crossing + outward);
  double edge = crossing + outward * (v0 - half) / (v0 - v1);
  const double floor = 0.5 * pi * levels.noise_sigma * levels.noise_sigma;
  for (int round = 0; round < 6; ++round) {
    double normal = 0.0;
    double projected = 0.0;
    const int near = static_cast<int>(std::floor(edge));
    for (int k = near - 2; k <= near + 3; ++k) {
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
    edge += change;
    if (std::fabs(change) < 1e-4) {
      break;
    }
  }
  position = edge;
  return std::isfinite(position);
}

// The side of the section a point was found on: by the rows coming from the
// left or right, by the columns coming from the top or bottom.
enum side : int {
  left_side = 0,
  right_side = 1,
  top_side = 2,
  bottom_side = 3
};

struct wall_point {
  double x_mm;
  double y_mm;
  int side;
};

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
  for (std::size_t i = 0; i < residuals.size(); ++i) {
    if (used[i] != 0 && candidate[i] != 0) {
      magnitudes.push_back(std::fabs(residuals[i]));
    }
  }
  if (magnitudes.empty()) {
    return false;
  }
  const double sigma = 1.4826 * median_of(magnitudes);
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
      system.add(row, -(g - 1.0) * scales[i]);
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

rectangular_fit fit_rectangular(const std::vector<wall_point>& points) {
  rectangular_fit fit;
  const std::size_t n = points.size();
  fit.residuals.assign(n, 0.0);
  // The start: for each side, the line through two of its points, one in
  // its first third and one two thirds further, that most of its points lie
  // near; the rotation is the median of the four sides' rotations, each
  // side's offset the median of its near points.
  std::array<double, 4> angles = {};
  fit.used.assign(n, 0);
  for (int side = 0; side < 4; ++side) {
    std::vector<std::size_t> members;
    for (std::size_t i = 0; i < n; ++i) {
      if (points[i].side == side) {
        members.push_back(i);
      }
    }
    const std::size_t count = members.size();
    if (count < least_side_points) {
      return fit;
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
      const std::size_t first = members[k * (count / 3) / start_lines];
      const std::size_t second = members[std::min(
          count - 1, k * (count / 3) / start_lines + 2 * count / 3)];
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
      return fit;
    }
    for (const std::size_t i : members) {
      fit.used[i] = static_cast<char>(
          std::fabs(across(i) - best_across -
                    best_slope * (along(i) - best_at)) <= start_inlier_mm);
    }
    angles[static_cast<std::size_t>(side)] =
        side < top_side ? -std::atan(best_slope) : std::atan(best_slope);
  }
  std::sort(angles.begin(), angles.end());
  fit.shape.turn_to(0.5 * (angles[1] + angles[2]));
  for (int side = 0; side < 4; ++side) {
    std::vector<double> across;
    for (std::size_t i = 0; i < n; ++i) {
      if (points[i].side == side && fit.used[i] != 0) {
        across.push_back(frame_of(fit.shape, points[i]).normal);
      }
    }
    fit.shape.offset[side] = median_of(across);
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

}  // namespace

axis_channel channel_of(const patient_vector& direction) {
  double largest = 0.0;
  for (const double component : direction) {
    if (!std::isfinite(component)) {
      return {-1, 0.0};
    }
    largest = std::max(largest, std::fabs(component));
  }
  if (largest == 0.0) {
    return {-1, 0.0};
  }
  int nearest = 0;
  for (int i = 1; i < 3; ++i) {
    if (std::fabs(direction[static_cast<std::size_t>(i)]) >
        std::fabs(direction[static_cast<std::size_t>(nearest)])) {
      nearest = i;
    }
  }
  double off_axis = 0.0;
  for (int i = 0; i < 3; ++i) {
    if (i != nearest) {
      const double scaled = direction[static_cast<std::size_t>(i)] / largest;
      off_axis += scaled * scaled;
    }
  }
  const double on_axis =
      std::fabs(direction[static_cast<std::size_t>(nearest)]) / largest;
  return {nearest, std::atan2(std::sqrt(off_axis), on_axis) * 180.0 / pi};
}

const char* describe(measurement_fault fault) {
  switch (fault) {
    case measurement_fault::none:
      return "measured";
    case measurement_fault::unusable_geometry:
      return "the image is too small or has no usable pixel spacing";
    case measurement_fault::unusable_pixels:
      return "the image holds pixel values that are not finite numbers";
    case measurement_fault::no_phantom:
      return "no phantom in the image";
    case measurement_fault::touches_edge:
      return "the phantom touches the edge of the image";
    case measurement_fault::unclear_edge:
      return "the phantom's edge is not clear enough to measure";
  }
  return "unknown fault";
}

section_measurement measure_section(const image_plane& image) {
  section_measurement result;
  const std::size_t rows = image.rows;
  const std::size_t columns = image.columns;
  const double dx = image.column_spacing_mm;  // between columns: along x
  const double dy = image.row_spacing_mm;     // between rows: along y
  constexpr std::size_t largest_side =
      static_cast<std::size_t>(std::numeric_limits<int>::max() / 4);
  if (rows < smallest_image_side || columns < smallest_image_side ||
      rows > largest_side || columns > largest_side ||
      image.pixels.size() / rows / columns != 1 ||
      image.pixels.size() != rows * columns || !std::isfinite(dx) ||
      !std::isfinite(dy) || !(dx > 0.0) || !(dy > 0.0)) {
    result.fault = measurement_fault::unusable_geometry;
    return result;
  }
  for (const float value : image.pixels) {
    if (!std::isfinite(value)) {
      result.fault = measurement_fault::unusable_pixels;
      return result;
    }
  }
  const std::vector<float>& pixels = image.pixels;

  // The phantom, coarsely.
  const grey_levels levels = find_levels(pixels);
  if (!levels.found) {
    result.fault = measurement_fault::no_phantom;
    return result;
  }
  const int n_rows = static_cast<int>(rows);
  const int n_columns = static_cast<int>(columns);
  const auto [region, region_count] =
      largest_region(runs_above(pixels, n_rows, n_columns, levels.threshold));
  if (region_count < smallest_phantom_pixels) {
    result.fault = measurement_fault::no_phantom;
    return result;
  }
  const run_image filled_runs = fill_holes(region, n_columns);
  pixel_mask filled(pixels.size(), 0);
  int top = n_rows;
  int bottom = 0;
  int leftmost = n_columns;
  int rightmost = 0;
  for (const pixel_run& run : filled_runs.runs) {
    std::fill(filled.begin() +
                  static_cast<std::ptrdiff_t>(run.row) * n_columns + run.first,
              filled.begin() +
                  static_cast<std::ptrdiff_t>(run.row) * n_columns + run.last +
                  1,
              std::uint8_t{1});
    top = std::min(top, run.row);
    bottom = std::max(bottom, run.row);
    leftmost = std::min(leftmost, run.first);
    rightmost = std::max(rightmost, run.last);
  }
  if (bottom - top + 1 < static_cast<int>(smallest_phantom_side) ||
      rightmost - leftmost + 1 < static_cast<int>(smallest_phantom_side)) {
    result.fault = measurement_fault::no_phantom;
    return result;
  }
  // Its contrast against the background's noise: the background is what
  // lies beyond the phantom's bounding box widened by background_distance,
  // or, if that is too little, all that lies outside the phantom. Every few
  // pixels suffice for the medians.
  constexpr std::size_t most_samples = 4096;
  const std::size_t every =
      std::max<std::size_t>(1, pixels.size() / most_samples);
  // Every few rows and columns, for as many samples.
  int every_row = 1;
  int every_column = 1;
  while (static_cast<std::size_t>(every_row) *
             static_cast<std::size_t>(every_column) <
         every) {
    (every_row <= every_column ? every_row : every_column) *= 2;
  }
  std::vector<double> background;
  const int near_top = top - background_distance;
  const int near_bottom = bottom + background_distance;
  const int near_left = leftmost - background_distance;
  const int near_right = rightmost + background_distance;
  for (int r = 0; r < n_rows; r += every_row) {
    const float* row = pixels.data() + static_cast<std::size_t>(r) * columns;
    const bool beside = r >= near_top && r <= near_bottom;
    for (int c = 0; c < n_columns; c += every_column) {
      if (!beside || c < near_left || c > near_right) {
        background.push_back(row[c]);
      }
    }
  }
  if (background.size() < 64) {
    background.clear();
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      if (filled[i] == 0) {
        background.push_back(pixels[i]);
      }
    }
  }
  std::vector<double> phantom;
  const std::size_t phantom_every =
      std::max<std::size_t>(1, region_count / most_samples);
  const auto phantom_step = static_cast<int>(phantom_every);
  int skip = 0;  // to the next sample, carried from run to run
  for (const pixel_run& run : region.runs) {
    const float* row =
        pixels.data() + static_cast<std::size_t>(run.row) * columns;
    int c = run.first + skip;
    for (; c <= run.last; c += phantom_step) {
      phantom.push_back(row[c]);
    }
    skip = c - run.last - 1;
  }
  if (phantom.empty()) {
    result.fault = measurement_fault::no_phantom;
    return result;
  }
  if (background.empty()) {
    result.fault = measurement_fault::touches_edge;
    return result;
  }
  const double background_level = median_of(background);
  for (double& value : background) {
    value = std::fabs(value - background_level);
  }
  const double background_spread = 1.4826 * median_of(background);
  const double phantom_level = median_of(phantom);
  const double contrast = phantom_level - background_level;
  if (!(contrast > least_contrast * background_spread) || !(contrast > 0.0)) {
    result.fault = measurement_fault::no_phantom;
    return result;
  }
  constexpr int margin = static_cast<int>(edge_margin);
  if (top < margin || leftmost < margin || bottom + margin >= n_rows ||
      rightmost + margin >= n_columns) {
    result.fault = measurement_fault::touches_edge;
    return result;
  }

  // The edge points.
  edge_levels edge;
  edge.noise_sigma = std::max(0.0, background_level) / rayleigh_median;
  edge.least_step = least_step_fraction * contrast;
  std::vector<wall_point> points;
  // first[i], last[i]: the phantom's first and last pixel on line i, or -1.
  const auto extents = [&](bool along_row, std::vector<int>& first,
                           std::vector<int>& last) {
    const int lines = along_row ? n_rows : n_columns;
    first.assign(static_cast<std::size_t>(lines), -1);
    last.assign(static_cast<std::size_t>(lines), -1);
    for (const pixel_run& run : filled_runs.runs) {
      if (along_row) {
        const auto r = static_cast<std::size_t>(run.row);
        if (first[r] < 0) {
          first[r] = run.first;
        }
        last[r] = run.last;
      } else {
        for (int c = run.first; c <= run.last; ++c) {
          const auto k = static_cast<std::size_t>(c);
          if (first[k] < 0) {
            first[k] = run.row;
          }
          last[k] = run.row;
        }
      }
    }
  };
  for (const bool along_row : {true, false}) {
    std::vector<int> first;
    std::vector<int> last;
    extents(along_row, first, last);
    const int lines = static_cast<int>(first.size());
    for (int i = 2; i + 2 < lines; ++i) {
      const auto at = [&](const std::vector<int>& ends, int line) {
        return ends[static_cast<std::size_t>(line)];
      };
      if (at(first, i) < 0 || at(first, i - 2) < 0 || at(first, i + 2) < 0) {
        continue;
      }
      pixel_line line;
      if (along_row) {
        line = {pixels.data() + static_cast<std::size_t>(i) * columns,
                filled.data() + static_cast<std::size_t>(i) * columns, 1,
                n_columns};
      } else {
        line = {pixels.data() + i, filled.data() + i,
                static_cast<std::ptrdiff_t>(columns), n_rows};
      }
      // A line crosses the boundary steeply enough when the boundary moves
      // by less than a pixel per line (rows) or at most one (columns), so
      // that each part of it is taken once.
      const int steep = along_row ? 3 : 4;
      for (int end = 0; end < 2; ++end) {
        const std::vector<int>& ends = end == 0 ? first : last;
        if (std::abs(at(ends, i + 2) - at(ends, i - 2)) > steep) {
          continue;
        }
        double position = 0.0;
        if (!locate_edge(line, at(ends, i), end == 0 ? -1 : 1, edge,
                         position)) {
          continue;
        }
        wall_point p;
        if (along_row) {
          p = {position * dx, i * dy, end == 0 ? left_side : right_side};
        } else {
          p = {i * dx, position * dy, end == 0 ? top_side : bottom_side};
        }
        points.push_back(p);
      }
    }
  }
  if (points.size() < least_round_points) {
    result.fault = measurement_fault::unclear_edge;
    return result;
  }

  // The outline.
  const round_fit round = fit_round(points);
  double round_score = std::numeric_limits<double>::infinity();
  if (round.found) {
    std::vector<double> distances;
    distances.reserve(points.size());
    for (const wall_point& p : points) {
      distances.push_back(
          std::fabs(distance_from(round.shape, p.x_mm, p.y_mm)));
    }
    round_score = median_of(distances);
  }
  // A section that an ellipse fits this well is not a rectangle.
  const rectangular_fit rect = round_score < clearly_round_mm
                                   ? rectangular_fit{}
                                   : fit_rectangular(points);
  const auto median_distance = [&](auto distance_of) {
    std::vector<double> distances;
    distances.reserve(points.size());
    for (const wall_point& p : points) {
      distances.push_back(distance_of(p));
    }
    return median_of(distances);
  };
  double rect_score = std::numeric_limits<double>::infinity();
  if (rect.found) {
    rect_score = median_distance(
        [&](const wall_point& p) { return outline_distance(rect.shape, p); });
  }
  if (!(round_score < std::numeric_limits<double>::infinity()) &&
      !(rect_score < std::numeric_limits<double>::infinity())) {
    result.fault = measurement_fault::unclear_edge;
    return result;
  }
  const bool is_round = !(rect_score < round_score);
  const std::vector<char>& used = is_round ? round.used : rect.used;
  const std::vector<double>& residuals =
      is_round ? round.residuals : rect.residuals;
  std::size_t used_count = 0;
  double square_sum = 0.0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (used[i] != 0) {
      ++used_count;
      square_sum += residuals[i] * residuals[i];
    }
  }
  const auto to_pixel = [&](double x_mm, double y_mm) {
    return image_point{x_mm / dx, y_mm / dy};
  };
  const double extent_x = static_cast<double>(rightmost - leftmost + 1) * dx;
  const double extent_y = static_cast<double>(bottom - top + 1) * dy;
  if (is_round) {
    const ellipse& e = round.shape;
    result.shape = section_shape::round;
    result.size_mm = {2.0 * e.a, 2.0 * e.b};
    result.rotation_degrees = 0.0;
    for (int k = 0; k < outline_points; ++k) {
      const double phi = 2.0 * pi * k / outline_points;
      result.outline.push_back(
          to_pixel(e.cx + e.a * std::cos(phi), e.cy + e.b * std::sin(phi)));
    }
    result.size_lines[along_rows] = {to_pixel(e.cx - e.a, e.cy),
                                     to_pixel(e.cx + e.a, e.cy)};
    result.size_lines[along_columns] = {to_pixel(e.cx, e.cy - e.b),
                                        to_pixel(e.cx, e.cy + e.b)};
    if (used_count <
        std::max(least_round_points, static_cast<std::size_t>(
                                         least_used_fraction *
                                         static_cast<double>(points.size())))) {
      result.fault = measurement_fault::unclear_edge;
    }
  } else {
    const rectangle& r = rect.shape;
    result.shape = section_shape::rectangular;
    result.size_mm = {r.offset[right_side] - r.offset[left_side],
                      r.offset[bottom_side] - r.offset[top_side]};
    result.rotation_degrees = r.angle * 180.0 / pi;
    const double cs = r.cos_angle;
    const double sn = r.sin_angle;
    // From the section's own coordinates (u, w) to mm.
    const auto place = [&](double u, double w) {
      return to_pixel(cs * u - sn * w, sn * u + cs * w);
    };
    result.outline = {place(r.offset[left_side], r.offset[top_side]),
                      place(r.offset[right_side], r.offset[top_side]),
                      place(r.offset[right_side], r.offset[bottom_side]),
                      place(r.offset[left_side], r.offset[bottom_side])};
    const double cu = 0.5 * (r.offset[left_side] + r.offset[right_side]);
    const double cw = 0.5 * (r.offset[top_side] + r.offset[bottom_side]);
    result.size_lines[along_rows] = {place(r.offset[left_side], cw),
                                     place(r.offset[right_side], cw)};
    result.size_lines[along_columns] = {place(cu, r.offset[top_side]),
                                        place(cu, r.offset[bottom_side])};
    std::array<std::size_t, 4> side_used = {};
    std::size_t candidates = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
      const double length = side_length(r, points[i].side);
      if (std::fabs(frame_of(r, points[i]).along) <=
          0.5 * middle_fraction * std::fabs(length)) {
        ++candidates;
      }
      if (used[i] != 0) {
        ++side_used[static_cast<std::size_t>(points[i].side)];
      }
    }
    for (const std::size_t count : side_used) {
      if (count < least_side_points) {
        result.fault = measurement_fault::unclear_edge;
      }
    }
    if (static_cast<double>(used_count) <
        least_used_fraction * static_cast<double>(candidates)) {
      result.fault = measurement_fault::unclear_edge;
    }
  }
  result.residual_mm =
      used_count > 0 ? std::sqrt(square_sum / static_cast<double>(used_count))
                     : 0.0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    result.edges.push_back(
        {to_pixel(points[i].x_mm, points[i].y_mm), used[i] != 0});
  }
  if (!std::isfinite(result.size_mm[0]) || !std::isfinite(result.size_mm[1]) ||
      !(result.residual_mm <= largest_residual_mm) ||
      std::fabs(result.size_mm[0] - extent_x) >
          largest_extent_difference * extent_x ||
      std::fabs(result.size_mm[1] - extent_y) >
          largest_extent_difference * extent_y) {
    result.fault = measurement_fault::unclear_edge;
  }
  return result;
}

std::array<combined_size, 2> combine_slices(
    const std::vector<section_measurement>& slices) {
  std::array<combined_size, 2> sizes;
  std::vector<const section_measurement*> measured;
  for (const section_measurement& slice : slices) {
    if (slice.fault == measurement_fault::none &&
        std::isfinite(slice.residual_mm) && std::isfinite(slice.size_mm[0]) &&
        std::isfinite(slice.size_mm[1])) {
      measured.push_back(&slice);
    }
  }
  if (measured.empty()) {
    return sizes;
  }
  std::vector<double> residuals;
  residuals.reserve(measured.size());
  for (const section_measurement* slice : measured) {
    residuals.push_back(slice->residual_mm);
  }
  const double residual_limit = std::max(
      slice_residual_factor * median_of(residuals), slice_residual_floor_mm);
  std::vector<const section_measurement*> trusted;
  for (const section_measurement* slice : measured) {
    if (slice->residual_mm <= residual_limit) {
      trusted.push_back(slice);
    }
  }
  std::size_t round_count = 0;
  for (const section_measurement* slice : trusted) {
    round_count += slice->shape == section_shape::round ? 1 : 0;
  }
  const bool mostly_round = 2 * round_count > trusted.size();
  for (std::size_t axis = 0; axis < 2; ++axis) {
    double largest = -std::numeric_limits<double>::infinity();
    for (const section_measurement* slice : trusted) {
      largest = std::max(largest, slice->size_mm[axis]);
    }
    const double tolerance = mostly_round ? round_slice_tolerance * largest
                                          : slice_size_tolerance_mm;
    std::vector<double> full;
    std::vector<double> full_residuals;
    for (const section_measurement* slice : trusted) {
      if (slice->size_mm[axis] >= largest - tolerance) {
        full.push_back(slice->size_mm[axis]);
        full_residuals.push_back(slice->residual_mm);
      }
    }
    if (full.empty()) {
      continue;
    }
    sizes[axis].measured = true;
    sizes[axis].count = full.size();
    sizes[axis].size_mm = median_of(full);
    sizes[axis].residual_mm = median_of(full_residuals);
  }
  return sizes;
}

channel_size combine_series(const std::vector<double>& sizes_mm,
                            const std::vector<double>& residuals_mm) {
  channel_size result;
  const std::size_t n = sizes_mm.size();
  if (n == 0 || (!residuals_mm.empty() && residuals_mm.size() != n)) {
    return result;
  }
  for (const double size : sizes_mm) {
    if (!std::isfinite(size) || !(size > 0.0)) {
      return result;
    }
  }
  for (const double residual : residuals_mm) {
    if (!std::isfinite(residual) || residual < 0.0) {
      return result;
    }
  }
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) {
    order[i] = i;
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return sizes_mm[a] < sizes_mm[b];
  });
  const bool residuals_known = !residuals_mm.empty();
  double size = 0.0;
  double residual = 0.0;
  if (n % 2 == 1) {
    size = sizes_mm[order[n / 2]];
    residual = residuals_known ? residuals_mm[order[n / 2]] : 0.0;
  } else {
    const std::size_t lower = order[n / 2 - 1];
    const std::size_t upper = order[n / 2];
    if (residuals_known && residuals_mm[lower] != residuals_mm[upper]) {
      const std::size_t better =
          residuals_mm[lower] < residuals_mm[upper] ? lower : upper;
      size = sizes_mm[better];
      residual = residuals_mm[better];
    } else {
      size = 0.5 * (sizes_mm[lower] + sizes_mm[upper]);
      residual = residuals_known ? residuals_mm[lower] : 0.0;
    }
  }
  result.size.measured = true;
  result.size.size_mm = size;
  result.size.count = n;
  result.size.residual_mm = residual;
  const double spread = sizes_mm[order[n - 1]] - sizes_mm[order[0]];
  result.disagree = spread > series_disagreement_percent / 100.0 * size;
  return result;
}

}  // namespace gradcal
