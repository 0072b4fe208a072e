/*
 * Measures a phantom's section in one image and reduces many such measurements to one size per
 * axis and per channel. measure_section runs a chain in which each stage relies on the one before:
 * geometry, pixels, region, edge points, outline fit, and a check of the fit against the region.
 * The first stage to fail decides the fault. combine_slices then picks the well-fitted, full-sized
 * slices of a series, and combine_series takes a median across series. channel_of is independent
 * of that chain and maps an image direction to the patient axis nearest to it. Nothing here keeps
 * state between calls.
 */
#include "phantom_measurement.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "edge_points.h"
#include "measurement_status.h"
#include "outline_fit.h"
#include "phantom_region.h"
#include "robust_statistics.h"

namespace gradcal {
namespace {

constexpr double pi = 3.14159265358979323846;

// The fitted size may differ from the coarse region's extent by at most
// this fraction of it.
constexpr double largest_extent_difference = 0.15;

// Whether the image's geometry can be measured: its sides, its pixel count
// and its spacings.
measurement_status check_geometry(const image_plane& image) {
  // A quarter of the int range leaves room for later int arithmetic on row and column indices.
  constexpr std::size_t largest_side =
      static_cast<std::size_t>(std::numeric_limits<int>::max() / 4);
  const std::size_t rows = image.rows;
  const std::size_t columns = image.columns;
  const std::string needed = std::to_string(smallest_image_side) + " needed";
  if (rows < smallest_image_side || columns < smallest_image_side) {
    return refuse(measurement_fault::unusable_geometry,
                  "the image has " + std::to_string(rows) + " rows and " +
                      std::to_string(columns) + " columns, " + needed +
                      " each way");
  }
  if (rows > largest_side || columns > largest_side) {
    return refuse(measurement_fault::unusable_geometry,
                  "the image has " + std::to_string(rows) + " rows and " +
                      std::to_string(columns) + " columns, at most " +
                      std::to_string(largest_side) + " each way");
  }
  // The product alone could wrap around where size_t is narrow and match by accident. A quotient
  // of 1 proves that the true product is no larger than the pixel count, so it cannot have
  // wrapped; the exact comparison then catches a remainder, such as 65537 values for 256 by 256.
  if (image.pixels.size() / rows / columns != 1 ||
      image.pixels.size() != rows * columns) {
    return refuse(measurement_fault::unusable_geometry,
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
    // Infinity would pass the test for a positive number, so finiteness is tested as well.
    if (!std::isfinite(s.value) || !(s.value > 0.0)) {
      return refuse(measurement_fault::unusable_geometry,
                    std::string("the ") + s.name + " spacing is " +
                        (std::isfinite(s.value) ? figure(s.value, 3) + " mm"
                                                : "not a finite number") +
                        "; a positive number of mm is needed");
    }
  }
  return {};
}

// Whether every pixel value is a finite number.
measurement_status check_pixels(const image_plane& image) {
  // Pixels are stored row by row, so quotient and remainder by the column count give the position,
  // counted from zero. check_geometry must have passed first, or the division could be by zero.
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    if (!std::isfinite(image.pixels[i])) {
      return refuse(measurement_fault::unusable_pixels,
                    "the pixel in row " + std::to_string(i / image.columns) +
                        ", column " + std::to_string(i % image.columns) +
                        " is not a finite number");
    }
  }
  return {};
}

// Whether the outline fitted agrees with the extent of the region found.
measurement_status compare_with_region(const fitted_outline& fit,
                                       const phantom_region& region,
                                       const image_plane& image) {
  // Both border pixels belong to the region, hence the + 1: columns 10 to 109 are 100 pixels, or
  // 50 mm at a spacing of 0.5 mm. Widths run across columns and so use the column spacing.
  const double extent_x =
      static_cast<double>(region.rightmost - region.leftmost + 1) *
      image.column_spacing_mm;
  const double extent_y = static_cast<double>(region.bottom - region.top + 1) *
                          image.row_spacing_mm;
  const struct {
    const char* way;
    double region_mm;
    double outline_mm;
  } extents[] = {{"wide", extent_x, fit.size_mm[along_rows]},
                 {"tall", extent_y, fit.size_mm[along_columns]}};
  for (const auto& e : extents) {
    // The difference is relative to the region, not to the outline: a region of 200 mm accepts
    // outlines from about 170 to 230 mm. This catches a fit that is good in itself but follows
    // something other than the region found.
    if (std::fabs(e.outline_mm - e.region_mm) >
        largest_extent_difference * e.region_mm) {
      return refuse(measurement_fault::unclear_edge,
                    "the region found is " + figure(e.region_mm) + " mm " +
                        e.way + ", the outline " + figure(e.outline_mm) +
                        " mm");
    }
  }
  return {};
}

}  // namespace

// The direction need not have unit length, and its sign is ignored: (-2, 0, 0) gives channel 0 at
// 0 degrees. (0.1, 0, 1) gives channel 2 at about 5.7 degrees. A zero or non-finite direction
// gives the default result, whose missing channel image_channels tests for.
axis_channel channel_of(const patient_vector& direction) {
  double largest = 0.0;
  for (const double component : direction) {
    if (!std::isfinite(component)) {
      return {};
    }
    largest = std::max(largest, std::fabs(component));
  }
  if (largest == 0.0) {
    return {};
  }
  std::size_t nearest = 0;
  for (std::size_t i = 1; i < channel_count; ++i) {
    // The strict comparison lets the lower index win a tie, so (1, 1, 0) gives channel 0 at 45
    // degrees.
    if (std::fabs(direction[i]) > std::fabs(direction[nearest])) {
      nearest = i;
    }
  }
  double off_axis = 0.0;
  for (std::size_t i = 0; i < channel_count; ++i) {
    if (i != nearest) {
      // Dividing by the largest component before squaring keeps very large or very small
      // directions from overflowing or vanishing. The angle depends on the ratio alone, so it is
      // unchanged.
      const double scaled = direction[i] / largest;
      off_axis += scaled * scaled;
    }
  }
  const double on_axis = std::fabs(direction[nearest]) / largest;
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
  // Reached only by a value that is none of the enumerators. Without a default case, compilers can
  // warn when a new fault is not handled above.
  return "unknown fault";
}

// Failures come back in two ways. Up to the outline fit, a refused result holds only the fault and
// its text. Once the fit has used points, sizes, outline and edges are filled in even if a fault
// is set, so callers must test fault before they use the numbers.
section_measurement measure_section(const image_plane& image) {
  section_measurement result;
  const auto refused = [&](const measurement_status& status) {
    result.fault = status.fault;
    result.fault_text = status.text;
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
  const edge_point_set edges = place_edge_points(image, region);
  if (!edges.status.ok()) {
    return refused(edges.status);
  }
  const double dx = image.column_spacing_mm;
  const double dy = image.row_spacing_mm;
  fitted_outline fit = fit_outline(edges.points, dx, dy);
  if (fit.used.empty()) {
    return refused(fit.status);
  }
  // The comparison runs only on a fit without a fault, so that an earlier fault and its text are
  // not overwritten.
  if (fit.status.ok()) {
    fit.status = compare_with_region(fit, region, image);
  }
  result.fault = fit.status.fault;
  result.fault_text = fit.status.text;
  result.shape = fit.shape;
  result.size_mm = fit.size_mm;
  result.rotation_degrees = fit.rotation_degrees;
  result.residual_mm = fit.residual_mm;
  result.outline = std::move(fit.outline);
  result.size_lines = fit.size_lines;
  result.edges.reserve(edges.points.size());
  for (std::size_t i = 0; i < edges.points.size(); ++i) {
    const wall_point& p = edges.points[i];
    // Edge points are fitted in mm but returned in pixels: x = 50 mm at a column spacing of 0.5 mm
    // becomes 100. fit.used is read by the same index as edges.points, so the two must keep the
    // same order and length.
    result.edges.push_back({{p.x_mm / dx, p.y_mm / dy}, fit.used[i] != 0});
  }
  return result;
}

// Slices are filtered twice: first by how well their outline fitted, then, for each axis on its
// own, by how close they come to the largest size. The two axes can therefore rest on different
// slices and have different counts. An axis left without slices stays unmeasured.
std::array<combined_size, 2> combine_slices(
    const std::vector<section_measurement>& slices) {
  std::array<combined_size, 2> sizes;
  std::vector<const section_measurement*> measured;
  for (const section_measurement& slice : slices) {
    if (slice.fault == measurement_fault::none &&
        std::isfinite(slice.residual_mm) && std::isfinite(slice.size_mm[0]) &&
        std::isfinite(slice.size_mm[1])) {
      // The pointers refer to the caller's vector, which stays unchanged during the call.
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
  // The limit follows the series' own median residual, so a noisy series is not rejected
  // wholesale. The floor stops a series of very small residuals from losing slices over negligible
  // differences.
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
  // A strict majority is needed: 2 round slices of 4 are not mostly round, 3 of 5 are.
  const bool mostly_round = 2 * round_count > trusted.size();
  for (std::size_t axis = 0; axis < 2; ++axis) {
    // The largest size is sought only among slices that passed the residual limit; a badly fitted,
    // oversized one would otherwise raise the bar and push the good slices out.
    double largest = -std::numeric_limits<double>::infinity();
    for (const section_measurement* slice : trusted) {
      largest = std::max(largest, slice->size_mm[axis]);
    }
    // Round slices get a tolerance that grows with the size, others a fixed one in mm.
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

// Takes the median size, and with an even count prefers the better fitted of the two middle ones.
// Sizes 200.0 and 200.4 mm with residuals 0.10 and 0.05 give 200.4; with equal or no residuals
// they give 200.2. Residuals may be left out altogether, but a list of another length, or one bad
// value in either list, leaves the whole result unmeasured.
channel_size combine_series(const std::vector<double>& sizes_mm,
                            const std::vector<double>& residuals_mm) {
  channel_size result;
  const std::size_t n = sizes_mm.size();
  if (n == 0 || (!residuals_mm.empty() && residuals_mm.size() != n)) {
    return result;
  }
  // This has to precede the sort, because a NaN would break the ordering that std::sort requires.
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
  // Indices are sorted instead of sizes so that each size keeps its residual.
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
  // Counts every size given, although the result itself comes from one or two of them.
  result.size.count = n;
  result.size.residual_mm = residual;
  const double spread = sizes_mm[order[n - 1]] - sizes_mm[order[0]];
  // The spread covers all sizes, outliers included, and is judged against the chosen size.
  // Disagreement only sets a flag: the size remains measured, and measure_images writes a note.
  result.disagree = spread > series_disagreement_percent / 100.0 * size;
  return result;
}

}  // namespace gradcal
