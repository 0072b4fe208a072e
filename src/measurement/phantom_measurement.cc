#include "measurement/phantom_measurement.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "measurement/edge_points.h"
#include "measurement/halo_profile.h"
#include "measurement/measurement_status.h"
#include "measurement/outline_fit.h"
#include "measurement/phantom_region.h"
#include "measurement/robust_statistics.h"

namespace gradcal {
namespace {

// The region found and the outline fitted agree when, on each side, at
// least agreeing_fraction of the lines that cross it find the region's
// boundary within largest_region_difference_pixels (or, in images of fine
// pixels, whose edges blur over many of them, largest_region_difference_mm)
// of the outline, and at
// most beyond_fraction of them find it further outside: parts that the
// region lost (a dark wedge at low signal, a slot through the wall, an air
// bubble) may take many lines, but an outline that leaves out a part of
// the phantom's signal has not found its wall.
constexpr double largest_region_difference_pixels = 2.0;
constexpr double largest_region_difference_mm = 1.0;
constexpr double agreeing_fraction = 0.25;
constexpr double beyond_fraction = 0.1;
// The lines compared lie within this fraction of the outline's extent,
// centred, away from where its sides run along them.
constexpr double compared_fraction = 0.8;
// Beyond the outline, the region counts as the phantom's only where it is
// bright: at least this fraction of the line's level inside the wall above
// the background, taken from inside_level_first to inside_level_last
// pixels inside the outline. A low-signal halo just outside the wall (5 to
// 15 % of the signal in real scans) is grown into the region with the
// phantom's dark parts, but it is not the phantom; a wall that the outline
// missed is as bright as the wall it found.
constexpr double bright_fraction = 0.5;
constexpr int inside_level_first = 2;
constexpr int inside_level_last = 7;

// Whether the image's geometry can be measured: its sides, its pixel count
// and its spacings.
measurement_status check_geometry(const image_plane& image) {
  constexpr std::size_t largest_side =
      static_cast<std::size_t>(std::numeric_limits<int>::max() / 4);
  const std::size_t rows = image.rows;
  const std::size_t columns = image.columns;
  const std::string needed = std::to_string(smallest_image_side) + " needed";
  if (rows < smallest_image_side || columns < smallest_image_side) {
    return failure(measurement_fault::unusable_geometry,
                   "the image has " + std::to_string(rows) + " rows and " +
                       std::to_string(columns) + " columns, " + needed +
                       " each way");
  }
  if (rows > largest_side || columns > largest_side) {
    return failure(measurement_fault::unusable_geometry,
                   "the image has " + std::to_string(rows) + " rows and " +
                       std::to_string(columns) + " columns, at most " +
                       std::to_string(largest_side) + " each way");
  }
  if (image.pixels.size() / rows / columns != 1 ||
      image.pixels.size() != rows * columns) {
    return failure(measurement_fault::unusable_geometry,
                   "the image has " + std::to_string(image.pixels.size()) +
                       " pixel values for " + std::to_string(rows) +
                       " rows of " + std::to_string(columns));
  }
  const struct {
    const char* name;
    double value;
  } spacings[] = {{"row", image.row_spacing_mm},
                  {"column", image.column_spacing_mm}};
  for (const auto& s : spacings) {
    if (!std::isfinite(s.value) || !(s.value > 0.0)) {
      return failure(measurement_fault::unusable_geometry,
                     std::string("the ") + s.name + " spacing is " +
                         (std::isfinite(s.value) ? figure(s.value, 3) + " mm"
                                                 : "not a finite number") +
                         "; a positive number of mm is needed");
    }
    if (s.value < smallest_spacing_mm || s.value > largest_spacing_mm) {
      char shown[32];
      (void)std::snprintf(shown, sizeof shown, "%.3g", s.value);
      return failure(measurement_fault::unusable_geometry,
                     std::string("the ") + s.name + " spacing is " + shown +
                         " mm; from " + figure(smallest_spacing_mm, 4) +
                         " to " + figure(largest_spacing_mm, 0) +
                         " mm is needed");
    }
  }
  return {};
}

// Whether every pixel value is a finite number. A float is not finite when
// its exponent bits are all set, and adding one to them then carries into
// the sign bit: integer sums and ors over all the pixels, without branches
// and a fixed number of pixels at a time, which the compiler turns into
// vector instructions. Only an image that holds such a value is searched
// for the first one, to name it.
measurement_status check_pixels(const image_plane& image) {
  constexpr std::uint32_t exponent = 0x7f800000U;
  constexpr std::uint32_t exponent_one = 0x00800000U;
  constexpr std::size_t block = 32;
  const std::vector<float>& pixels = image.pixels;
  const auto carry = [&](std::size_t i) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &pixels[i], sizeof bits);
    return (bits & exponent) + exponent_one;
  };
  std::uint32_t carried = 0;
  std::size_t i = 0;
  for (; i + block <= pixels.size(); i += block) {
    for (std::size_t k = 0; k < block; ++k) {
      carried |= carry(i + k);
    }
  }
  for (; i < pixels.size(); ++i) {
    carried |= carry(i);
  }
  if ((carried & 0x80000000U) == 0) {
    return {};
  }
  for (std::size_t k = 0; k < pixels.size(); ++k) {
    if (!std::isfinite(pixels[k])) {
      return failure(measurement_fault::unusable_pixels,
                     "the pixel in row " + std::to_string(k / image.columns) +
                         ", column " + std::to_string(k % image.columns) +
                         " is not a finite number");
    }
  }
  return {};
}

// Where the lines of pixels (rows at whole y when along_row, columns at
// whole x otherwise) from 0 to `lines` - 1 enter and leave a closed
// polygon: low[k] > high[k] for a line that misses it. Each edge of the
// polygon is laid on the lines it spans.
void crossings(const std::vector<image_point>& polygon, bool along_row,
               std::size_t lines, std::vector<double>& low,
               std::vector<double>& high) {
  low.assign(lines, std::numeric_limits<double>::infinity());
  high.assign(lines, -std::numeric_limits<double>::infinity());
  const double last_line = static_cast<double>(lines) - 1.0;
  for (std::size_t i = 0; i < polygon.size(); ++i) {
    const image_point& p = polygon[i];
    const image_point& q = polygon[(i + 1) % polygon.size()];
    const double pa = along_row ? p.y : p.x;
    const double qa = along_row ? q.y : q.x;
    const double pb = along_row ? p.x : p.y;
    const double qb = along_row ? q.x : q.y;
    if (!(pa != qa) || !std::isfinite(pa + qa + pb + qb)) {
      continue;
    }
    const double from = std::max(0.0, std::ceil(std::min(pa, qa)));
    const double to = std::min(last_line, std::floor(std::max(pa, qa)));
    if (!(from <= to)) {
      continue;  // beyond the image, which also keeps the casts in range
    }
    const auto last = static_cast<std::size_t>(to);
    for (auto k = static_cast<std::size_t>(from); k <= last; ++k) {
      const double line = static_cast<double>(k);
      const double at = pb + (line - pa) / (qa - pa) * (qb - pb);
      low[k] = std::min(low[k], at);
      high[k] = std::max(high[k], at);
    }
  }
}

// How the region and the outline meet the rows (along_row) or the columns
// in the middle of the outline's extent.
struct line_comparison {
  std::vector<double> region_spans;   // pixels
  std::vector<double> outline_spans;  // pixels
  // How far the region's first and last pixel lie outside the outline
  // (negative inside).
  std::array<std::vector<double>, 2> gaps;
};

// The outermost pixel of the region beyond the outline's crossing `edge`
// (in pixels along the line, `outward` +1 or -1) that is bright as
// bright_fraction says, from the region's end `end` inwards; the pixel
// inside the crossing when none is, or when the line's inside level cannot
// be taken.
int bright_end(const image_plane& image, const phantom_region& region,
               bool along_row, std::size_t line, int end, double edge,
               int outward) {
  const int length = static_cast<int>(along_row ? image.columns : image.rows);
  const auto value = [&](int i) {
    const std::size_t k =
        along_row ? line * image.columns + i
                  : static_cast<std::size_t>(i) * image.columns + line;
    return static_cast<double>(image.pixels[k]);
  };
  const int inner = outward < 0 ? static_cast<int>(std::ceil(edge))
                                : static_cast<int>(std::floor(edge));
  double levels[inside_level_last - inside_level_first + 1] = {};
  std::size_t count = 0;
  for (int j = inside_level_first; j <= inside_level_last; ++j) {
    const int i = inner - outward * j;
    if (i >= 0 && i < length) {
      levels[count++] = value(i);
    }
  }
  if (count == 0) {
    return inner;
  }
  std::nth_element(levels, levels + count / 2, levels + count);
  const double bright =
      region.background_level +
      bright_fraction * (levels[count / 2] - region.background_level);
  for (int i = end; i != inner && i >= 0 && i < length; i -= outward) {
    if (value(i) >= bright) {
      return i;
    }
  }
  return inner;
}

line_comparison compare_lines(const fitted_outline& fit,
                              const phantom_region& region,
                              const image_plane& image, bool along_row,
                              double limit_pixels) {
  double first_line = std::numeric_limits<double>::infinity();
  double last_line = -first_line;
  for (const image_point& p : fit.outline) {
    first_line = std::min(first_line, along_row ? p.y : p.x);
    last_line = std::max(last_line, along_row ? p.y : p.x);
  }
  const double middle = 0.5 * (first_line + last_line);
  const double reach = 0.5 * compared_fraction * (last_line - first_line);
  const std::size_t lines =
      along_row ? region.row_first.size() : region.column_first.size();
  // Clamped to the image's lines before the conversion: an outline fitted
  // far outside the image (or not a number) meets none of them.
  const double last_index = static_cast<double>(lines) - 1.0;
  const double lowest = std::max(0.0, std::ceil(middle - reach));
  const double highest = std::min(last_index, std::floor(middle + reach));
  int from = 0;
  int to = -1;
  if (lowest <= highest) {
    from = static_cast<int>(lowest);
    to = static_cast<int>(highest);
  }
  const std::vector<int>& first =
      along_row ? region.row_first : region.column_first;
  const std::vector<int>& last =
      along_row ? region.row_last : region.column_last;
  std::vector<double> low;
  std::vector<double> high;
  crossings(fit.outline, along_row, lines, low, high);
  line_comparison lines_met;
  const auto most = static_cast<std::size_t>(std::max(0, to - from + 1));
  for (std::vector<double>* values :
       {&lines_met.region_spans, &lines_met.outline_spans, &lines_met.gaps[0],
        &lines_met.gaps[1]}) {
    values->reserve(most);
  }
  for (int line = from; line <= to; ++line) {
    const auto k = static_cast<std::size_t>(line);
    if (first[k] < 0 || !(high[k] > low[k])) {
      continue;
    }
    // Where the region reaches beyond the outline by more than the limit,
    // only its bright part counts: a gap within the limit passes as it is.
    const int begin =
        low[k] - (first[k] - 0.5) > limit_pixels
            ? bright_end(image, region, along_row, k, first[k], low[k], -1)
            : first[k];
    const int end =
        last[k] + 0.5 - high[k] > limit_pixels
            ? bright_end(image, region, along_row, k, last[k], high[k], 1)
            : last[k];
    lines_met.region_spans.push_back(end - begin + 1);
    lines_met.outline_spans.push_back(high[k] - low[k]);
    // A pixel's centre lies half a pixel inside the region's boundary.
    lines_met.gaps[0].push_back(low[k] - (begin - 0.5));
    lines_met.gaps[1].push_back(end + 0.5 - high[k]);
  }
  return lines_met;
}

// The distance that agreeing_fraction of the lines stay within.
double agreeing_gap(const std::vector<double>& gaps) {
  std::vector<double> distances;
  distances.reserve(gaps.size());
  for (const double gap : gaps) {
    distances.push_back(std::fabs(gap));
  }
  const auto k = static_cast<std::size_t>(
      agreeing_fraction * static_cast<double>(distances.size() - 1));
  std::nth_element(distances.begin(), distances.begin() + static_cast<long>(k),
                   distances.end());
  return distances[k];
}

// The number of lines whose region reaches further than the limit outside
// the outline.
std::size_t lines_beyond(const std::vector<double>& gaps, double limit) {
  return static_cast<std::size_t>(std::count_if(
      gaps.begin(), gaps.end(), [limit](double gap) { return gap > limit; }));
}

// Whether the outline fitted agrees with the region found, side by side.
measurement_status compare_with_region(const fitted_outline& fit,
                                       const phantom_region& region,
                                       const image_plane& image) {
  const struct {
    bool along_row;
    const char* way;
    const char* lines;
    const char* sides[2];
    double spacing_mm;
  } directions[] = {
      {true, "wide", "rows", {"left", "right"}, image.column_spacing_mm},
      {false, "tall", "columns", {"top", "bottom"}, image.row_spacing_mm}};
  for (const auto& d : directions) {
    const double limit_pixels =
        std::max(largest_region_difference_pixels,
                 largest_region_difference_mm / d.spacing_mm);
    line_comparison lines =
        compare_lines(fit, region, image, d.along_row, limit_pixels);
    if (lines.region_spans.empty()) {
      return failure(measurement_fault::unclear_edge,
                     "the outline fitted misses the region found");
    }
    // Only a refusal names the sizes and the limit: "the wall was not found
    // on the left side: the bright region reaches more than 2.0 mm beyond
    // the fitted outline on 45 of 157 rows (the region 175.8 mm wide, the
    // outline 174.2 mm)".
    const auto sizes = [&] {
      return " (the region " +
             figure(median_of(lines.region_spans) * d.spacing_mm) + " mm " +
             d.way + ", the outline " +
             figure(median_of(lines.outline_spans) * d.spacing_mm) + " mm)";
    };
    const double limit_mm = limit_pixels * d.spacing_mm;
    for (std::size_t end = 0; end < 2; ++end) {
      const std::string not_found =
          std::string("the wall was not found on the ") + d.sides[end] +
          " side: ";
      const std::size_t beyond = lines_beyond(lines.gaps[end], limit_pixels);
      const std::size_t count = lines.gaps[end].size();
      if (static_cast<double>(beyond) >
          beyond_fraction * static_cast<double>(count)) {
        return failure(measurement_fault::unclear_edge,
                       not_found + "the bright region reaches more than " +
                           figure(limit_mm) +
                           " mm beyond the fitted outline on " +
                           std::to_string(beyond) + " of " +
                           std::to_string(count) + " " + d.lines + sizes());
      }
      const double gap = agreeing_gap(lines.gaps[end]);
      if (!(gap <= limit_pixels)) {
        return failure(measurement_fault::unclear_edge,
                       not_found + "the fitted outline lies " +
                           figure_beyond(gap * d.spacing_mm, limit_mm) +
                           " mm from the region's edge on most " + d.lines +
                           ", at most " + figure(limit_mm) + " mm allowed" +
                           sizes());
      }
    }
  }
  return {};
}

}  // namespace

section_measurement measure_section(const image_plane& image) {
  section_measurement result;
  const auto refused = [&](const measurement_status& status) {
    result.fault = status.fault;
    result.fault_text = status.phrase;
    return result;
  };
  measurement_status status = check_geometry(image);
  if (!status.ok()) {
    return refused(status);
  }
  status = check_pixels(image);
  if (!status.ok()) {
    return refused(status);
  }
  const phantom_region region = find_phantom(image);
  if (!region.status.ok()) {
    return refused(region.status);
  }
  edge_point_set edges = place_edge_points(image, region);
  if (!edges.status.ok()) {
    return refused(edges.status);
  }
  const double dx = image.column_spacing_mm;
  const double dy = image.row_spacing_mm;
  fitted_outline fit = fit_outline(edges.points, dx, dy);
  if (fit.used.empty()) {
    return refused(fit.status);
  }
  // A halo outside the wall moves every edge point outwards: where the
  // wall's profile shows one, the points are placed again with it in the
  // step's model and the outline fitted again, unless that fit fails where
  // the first one did not.
  if (fit.status.ok()) {
    const halo_band halo = find_halo(image, region, edges.points, fit);
    if (halo.found) {
      edge_point_set again = place_edge_points_with_halo(
          image, region, edges.points, halo.level,
          halo_reach_pixels(edges.points, fit, halo.width_mm, dx, dy));
      if (again.status.ok()) {
        fitted_outline refit = fit_outline(again.points, dx, dy);
        if (refit.status.ok()) {
          edges = std::move(again);
          fit = std::move(refit);
        }
      }
    }
  }
  // A region that the outline does not match explains what went wrong
  // better than the fit's own figures.
  if (std::isfinite(fit.size_mm[0]) && std::isfinite(fit.size_mm[1])) {
    const measurement_status matched = compare_with_region(fit, region, image);
    if (!matched.ok()) {
      fit.status = matched;
    }
  }
  result.fault = fit.status.fault;
  result.fault_text = fit.status.phrase;
  result.shape = fit.shape;
  result.size_mm = fit.size_mm;
  result.rotation_degrees = fit.rotation_degrees;
  result.residual_mm = fit.residual_mm;
  result.outline = std::move(fit.outline);
  result.size_lines = fit.size_lines;
  result.edges.reserve(edges.points.size());
  for (std::size_t i = 0; i < edges.points.size(); ++i) {
    const wall_point& p = edges.points[i];
    result.edges.push_back({{p.x_mm / dx, p.y_mm / dy}, fit.used[i] != 0});
  }
  return result;
}

}  // namespace gradcal
