#include "measurement/phantom_combination.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/channels.h"
#include "measurement/measurement_status.h"
#include "measurement/robust_statistics.h"

namespace gradcal {
namespace {

// Where a section's size lines do not give its pixels' size (a measurement
// made without them), a pixel counts as this.
constexpr double assumed_pixel_mm = 1.0;

// One axis of one usable slice, with what the combination needs of it.
struct axis_reading {
  const stack_slice* slice = nullptr;
  double size_mm = 0.0;
  double pixel_mm = assumed_pixel_mm;
  double noise_mm = 0.0;  // the slice's own standard uncertainty
};

// The size of one pixel along the measured axis: the size in mm over the
// length of its size line in pixels.
double pixel_size(const section_measurement& section, std::size_t axis) {
  const auto& line = section.size_lines[axis];
  const double pixels =
      std::hypot(line[1].x - line[0].x, line[1].y - line[0].y);
  const double pixel = section.size_mm[axis] / pixels;
  return std::isfinite(pixel) && pixel > 0.0 ? pixel : assumed_pixel_mm;
}

// A round section's diameters along the patient axes of an image turned by
// `turn_degrees` about its normal. The ellipse fitted with the image's axes
// to an ellipse of diameters A and B along the patient axes reads
// A cos^2 t + B sin^2 t along the rows, and the columns likewise with the
// two exchanged: solved for A and B, the share of the other channel that
// the turn mixes in is taken out. (Synthetic images read so; taken as the
// fitted conic's 1/a^2 = cos^2 t / A^2 + sin^2 t / B^2 instead, both
// diameters of channels 4 % apart read 0.015 mm long at 10 degrees.) The
// sizes as measured where there is no turn, or the solution is not a
// positive finite number.
std::array<double, 2> unturned_sizes(const std::array<double, 2>& measured,
                                     double turn_degrees) {
  const double turn = turn_degrees * std::acos(-1.0) / 180.0;
  const double c2 = std::cos(turn) * std::cos(turn);
  const double s2 = std::sin(turn) * std::sin(turn);
  if (!(s2 > 0.0) || !(c2 > s2)) {
    return measured;
  }
  const std::array<double, 2> sizes = {
      (c2 * measured[0] - s2 * measured[1]) / (c2 - s2),
      (c2 * measured[1] - s2 * measured[0]) / (c2 - s2)};
  for (const double size : sizes) {
    if (!std::isfinite(size) || !(size > 0.0)) {
      return measured;
    }
  }
  return sizes;
}

patient_vector cross_of(const patient_vector& a, const patient_vector& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
          a[0] * b[1] - a[1] * b[0]};
}

double dot_of(const patient_vector& a, const patient_vector& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// The unit normal of a stack's images, or nothing when their directions
// are zero, parallel or not finite.
std::optional<patient_vector> unit_normal(const stack_input& stack) {
  patient_vector normal = cross_of(stack.directions[0], stack.directions[1]);
  const double length = std::sqrt(dot_of(normal, normal));
  if (!std::isfinite(length) || !(length > 0.0)) {
    return std::nullopt;
  }
  for (double& component : normal) {
    component /= length;
  }
  return normal;
}

// The unit patient axis nearest `direction`, with its sign.
patient_vector nearest_axis(const patient_vector& direction) {
  std::size_t nearest = 0;
  for (std::size_t i = 1; i < 3; ++i) {
    if (std::fabs(direction[i]) > std::fabs(direction[nearest])) {
      nearest = i;
    }
  }
  patient_vector axis = {0.0, 0.0, 0.0};
  axis[nearest] = direction[nearest] < 0.0 ? -1.0 : 1.0;
  return axis;
}

// The turn of a stack's images about their normal, in degrees: the angle
// in the plane between the rows and their nearest patient axis as it
// projects into the plane. A plane tilted about its columns moves its rows
// off their patient axis without turning them: that is the tilt's, not a
// turn's. 0 for directions without a normal or not finite.
double turn_of(const stack_input& stack) {
  const std::optional<patient_vector> normal = unit_normal(stack);
  if (!normal) {
    return 0.0;
  }
  const patient_vector& rows = stack.directions[0];
  const patient_vector axis = nearest_axis(rows);
  patient_vector in_plane = axis;
  const double across = dot_of(axis, *normal);
  for (std::size_t i = 0; i < 3; ++i) {
    in_plane[i] -= across * (*normal)[i];
  }
  const double along = dot_of(rows, in_plane);
  const double sideways = dot_of(cross_of(rows, in_plane), *normal);
  const double degrees = std::atan2(std::fabs(sideways), std::fabs(along)) *
                         180.0 / std::acos(-1.0);
  return std::isfinite(degrees) ? degrees : 0.0;
}

// The patient axes nearest a stack's rows and columns, each projected into
// the images' plane, as unit vectors in the image (along the rows, down the
// columns); the image's own axes for directions without a normal.
std::array<std::array<double, 2>, 2> patient_axes_in_plane(
    const stack_input& stack) {
  std::array<std::array<double, 2>, 2> axes = {{{1.0, 0.0}, {0.0, 1.0}}};
  const std::optional<patient_vector> normal = unit_normal(stack);
  if (!normal) {
    return axes;
  }
  for (std::size_t i = 0; i < 2; ++i) {
    patient_vector axis = nearest_axis(stack.directions[i]);
    const double across = dot_of(axis, *normal);
    for (std::size_t k = 0; k < 3; ++k) {
      axis[k] -= across * (*normal)[k];
    }
    const double u = dot_of(axis, stack.directions[0]);
    const double v = dot_of(axis, stack.directions[1]);
    const double length = std::hypot(u, v);
    if (std::isfinite(length) && length > 0.0) {
      axes[i] = {u / length, v / length};
    }
  }
  return axes;
}

// How far a stack's normal lies from its nearest patient axis, in degrees;
// 0 without a normal.
double obliquity_of(const stack_input& stack) {
  const std::optional<patient_vector> normal = unit_normal(stack);
  if (!normal) {
    return 0.0;
  }
  const double cosine =
      std::min(1.0, std::fabs(dot_of(*normal, nearest_axis(*normal))));
  const double degrees = std::acos(cosine) * 180.0 / std::acos(-1.0);
  return std::isfinite(degrees) ? degrees : 0.0;
}

// What a round section's reading is corrected for before it enters a
// size: how much longer a tilted cylinder's section reads along each image
// axis (the tilt's lengthening, along the image axes since the sections'
// centres give the tilt in them), and then the turn of the images about
// their normal. The lengthening comes out first: the turn's solution reads
// an ellipse whose axes lie along the patient axes, which the lengthening
// along the tilt's direction would turn away from them (a plane tilted and
// turned by 10 degrees each would otherwise read X/0 0.09 mm long and Z/1
// as much short).
struct section_correction {
  double turn_degrees = 0.0;
  std::array<double, 2> lengthening = {1.0, 1.0};
  // The patient axes of the two channels as they lie in the image (unit
  // vectors along the rows and down the columns), and the tilt's direction
  // there with its lengthening less 1: what makes the section's own axes
  // other than the image's.
  std::array<std::array<double, 2>, 2> axes = {{{1.0, 0.0}, {0.0, 1.0}}};
  std::array<double, 2> tilt_direction = {0.0, 0.0};
  double tilt_excess = 0.0;
  // What a stated filter makes the edge model read short, in pixels of
  // each image axis (round_filter_shortfall).
  double shortfall_pixels = 0.0;
};

// How far, root mean square, an ellipse fitted with the image's axes lies
// from a round section whose own axes are turned away from them: of its
// diameters `sizes` along the patient axes and the tilt's lengthening, q
// the off-diagonal term of the diameters' tensor in the image's axes, the
// section's radius carries q / 2 sin 2 psi, which such an ellipse cannot
// follow: |q| / (2 sqrt 2). For a 2 % difference between the channels
// turned by 10 degrees, 0.23 mm: part of the fit's residual that is no
// noise of the edges.
double fit_misfit_mm(const std::array<double, 2>& sizes,
                     const section_correction& correction) {
  const double mean = 0.5 * (sizes[0] + sizes[1]);
  const double q = sizes[0] * correction.axes[0][0] * correction.axes[0][1] +
                   sizes[1] * correction.axes[1][0] * correction.axes[1][1] +
                   mean * correction.tilt_excess *
                       correction.tilt_direction[0] *
                       correction.tilt_direction[1];
  const double misfit = std::fabs(q) / (2.0 * std::sqrt(2.0));
  return std::isfinite(misfit) ? misfit : 0.0;
}

// The sizes of a slice along its image axes with the filter's shortfall
// added and without the tilt's lengthening.
std::array<double, 2> shortened_sizes(const section_measurement& section,
                                      const section_correction& correction) {
  std::array<double, 2> sizes{};
  for (std::size_t i = 0; i < 2; ++i) {
    sizes[i] = (section.size_mm[i] +
                correction.shortfall_pixels * pixel_size(section, i)) /
               correction.lengthening[i];
  }
  return sizes;
}

// Reads one axis of a slice; of a round section, corrected as `correction`
// says: in images turned about their normal, the diameter along the patient
// axis.
axis_reading read_axis(const stack_slice& slice, std::size_t axis,
                       const section_correction& correction = {}) {
  const section_measurement& section = slice.section;
  axis_reading reading;
  reading.slice = &slice;
  const bool round = section.shape == section_shape::round;
  const std::array<double, 2> sizes =
      round ? shortened_sizes(section, correction) : section.size_mm;
  const std::array<double, 2> along_patient =
      round && correction.turn_degrees > 0.0
          ? unturned_sizes(sizes, correction.turn_degrees)
          : sizes;
  reading.size_mm = along_patient[axis];
  reading.pixel_mm = pixel_size(section, axis);
  std::size_t used = 0;
  for (const edge_point& edge : section.edges) {
    used += edge.used ? 1 : 0;
  }
  // The edges' noise is what the residual holds beyond the misfit that the
  // section's turned axes leave.
  const double misfit = round ? fit_misfit_mm(along_patient, correction) : 0.0;
  const double residual = std::sqrt(std::max(
      0.0, section.residual_mm * section.residual_mm - misfit * misfit));
  double noise = 0.0;
  if (used > 0) {
    const double factor = section.shape == section_shape::round
                              ? round_noise_factor
                              : rectangular_noise_factor;
    noise = factor * residual * std::sqrt(8.0 / static_cast<double>(used));
  }
  reading.noise_mm = std::max(noise, slice_error_pixels * reading.pixel_mm);
  return reading;
}

// The slices that may enter a size: measured, finite, and not fitted far
// worse than the others; those left out, with why, are added to
// `left_out`.
std::vector<const stack_slice*> usable_slices(
    const stack_input& stack, std::vector<left_out_slice>& left_out) {
  std::vector<const stack_slice*> measured;
  for (const stack_slice& slice : stack.slices) {
    const section_measurement& s = slice.section;
    if (s.fault == measurement_fault::none && std::isfinite(s.residual_mm) &&
        s.residual_mm >= 0.0 && std::isfinite(s.size_mm[0]) &&
        std::isfinite(s.size_mm[1]) && s.size_mm[0] > 0.0 &&
        s.size_mm[1] > 0.0 && std::isfinite(slice.position_mm)) {
      measured.push_back(&slice);
    } else {
      left_out.push_back(
          {slice.position_mm, "its size or residual is not a finite number"});
    }
  }
  std::vector<double> residuals;
  residuals.reserve(measured.size());
  for (const stack_slice* slice : measured) {
    residuals.push_back(slice->section.residual_mm);
  }
  const double limit = std::max(slice_residual_factor * median_of(residuals),
                                slice_residual_floor_mm);
  std::vector<const stack_slice*> usable;
  for (const stack_slice* slice : measured) {
    if (slice->section.residual_mm <= limit) {
      usable.push_back(slice);
    } else {
      left_out.push_back(
          {slice->position_mm,
           "its fit's residual " +
               figure_beyond(slice->section.residual_mm, limit, 3) +
               " mm is above the " + figure(limit, 3) + " mm allowed (" +
               figure(slice_residual_factor, 0) +
               " times the stack's median, at least " +
               figure(slice_residual_floor_mm, 1) + " mm): the residual rule"});
    }
  }
  return usable;
}

std::vector<axis_reading> read_axis(
    const std::vector<const stack_slice*>& slices, std::size_t axis,
    const section_correction& correction = {}) {
  std::vector<axis_reading> readings;
  readings.reserve(slices.size());
  for (const stack_slice* slice : slices) {
    readings.push_back(read_axis(*slice, axis, correction));
  }
  return readings;
}

// The uncertainty of the turn's correction: turn_error_fraction of how far
// it moved the slices' mean size (beyond the tilt's correction, made with
// it in `correction`).
double turn_error(const std::vector<axis_reading>& corrected, std::size_t axis,
                  const section_correction& correction = {}) {
  double moved = 0.0;
  for (const axis_reading& r : corrected) {
    moved += std::fabs(r.size_mm -
                       shortened_sizes(r.slice->section, correction)[axis]);
  }
  return corrected.empty() ? 0.0
                           : turn_error_fraction * moved /
                                 static_cast<double>(corrected.size());
}

double mean_pixel(const std::vector<axis_reading>& readings) {
  double sum = 0.0;
  for (const axis_reading& r : readings) {
    sum += r.pixel_mm;
  }
  return readings.empty() ? assumed_pixel_mm
                          : sum / static_cast<double>(readings.size());
}

double median_residual(const std::vector<axis_reading>& readings) {
  std::vector<double> residuals;
  residuals.reserve(readings.size());
  for (const axis_reading& r : readings) {
    residuals.push_back(r.slice->section.residual_mm);
  }
  return median_of(residuals);
}

// What each slice's size is expected to be, to tell an outlier: a straight
// line through the sizes against the position, since the gradients'
// non-linearity lets a size drift along the stack. The line is the repeated
// median (the median over the slices of the median slope to every other
// slice), which an outlier among three or more slices does not move; the
// median where the positions do not spread.
std::vector<double> size_trend(const std::vector<axis_reading>& readings) {
  constexpr double least_distance_mm = 1.0;
  std::vector<double> slopes;
  std::vector<double> to_others;
  for (const axis_reading& r : readings) {
    to_others.clear();
    for (const axis_reading& o : readings) {
      const double distance = o.slice->position_mm - r.slice->position_mm;
      if (std::fabs(distance) >= least_distance_mm) {
        to_others.push_back((o.size_mm - r.size_mm) / distance);
      }
    }
    if (!to_others.empty()) {
      slopes.push_back(median_of(to_others));
    }
  }
  const double slope =
      readings.size() >= 3 && slopes.size() >= 3 ? median_of(slopes) : 0.0;
  std::vector<double> offsets;
  offsets.reserve(readings.size());
  for (const axis_reading& r : readings) {
    offsets.push_back(r.size_mm - slope * r.slice->position_mm);
  }
  const double offset = median_of(offsets);
  std::vector<double> expected;
  expected.reserve(readings.size());
  for (const axis_reading& r : readings) {
    expected.push_back(offset + slope * r.slice->position_mm);
  }
  return expected;
}

// A straight line through the sizes against the position, fitted by least
// squares, when the positions spread (at least 1 mm^2 of squared deviation).
struct size_line {
  bool fitted = false;
  double mean_position = 0.0;
  double mean_size = 0.0;
  double slope = 0.0;
  double position_squares = 0.0;   // sum of (p - mean p)^2
  double residual_variance = 0.0;  // about the line (or the mean)
};

size_line fit_size_line(const std::vector<axis_reading>& readings) {
  size_line line;
  const double n = static_cast<double>(readings.size());
  for (const axis_reading& r : readings) {
    line.mean_position += r.slice->position_mm;
    line.mean_size += r.size_mm;
  }
  line.mean_position /= n;
  line.mean_size /= n;
  double product = 0.0;
  for (const axis_reading& r : readings) {
    const double t = r.slice->position_mm - line.mean_position;
    line.position_squares += t * t;
    product += t * (r.size_mm - line.mean_size);
  }
  constexpr double least_spread_mm2 = 1.0;
  line.fitted =
      readings.size() >= 2 && line.position_squares >= least_spread_mm2;
  line.slope = line.fitted ? product / line.position_squares : 0.0;
  double squares = 0.0;
  for (const axis_reading& r : readings) {
    const double model = line.mean_size + line.slope * (r.slice->position_mm -
                                                        line.mean_position);
    squares += (r.size_mm - model) * (r.size_mm - model);
  }
  // Two slices fit any line exactly: their difference, which may be noise
  // as well as drift, is taken as their spread about their mean instead.
  if (line.fitted && readings.size() > 2) {
    line.residual_variance = squares / (n - 2.0);
  } else if (readings.size() > 1) {
    double about_mean = 0.0;
    for (const axis_reading& r : readings) {
      about_mean += (r.size_mm - line.mean_size) * (r.size_mm - line.mean_size);
    }
    line.residual_variance = about_mean / (n - 1.0);
  }
  return line;
}

// A stack's slices split by the outlier rule: those kept for its size, the
// points of every slice for the drift plot (outliers marked not used), and
// the outliers with why.
struct sorted_slices {
  std::vector<axis_reading> kept;
  std::vector<size_point> points;
  std::vector<left_out_slice> outliers;
};

// Splits the slices by how far each lies off the trend that the repeated
// median fits: further than size_outlier_factor times the larger of the
// robust spread of all deviations and the slice's own uncertainty (its
// noise with the slice phase error), and than size_outlier_floor_mm, is an
// outlier.
sorted_slices sort_outliers(const std::vector<axis_reading>& readings) {
  const std::vector<double> expected = size_trend(readings);
  std::vector<double> deviations;
  deviations.reserve(readings.size());
  for (std::size_t i = 0; i < readings.size(); ++i) {
    deviations.push_back(std::fabs(readings[i].size_mm - expected[i]));
  }
  std::vector<double> ordered = deviations;
  const double robust_sigma = mad_to_sigma * median_of(ordered);
  const double phase = slice_phase_error_pixels * mean_pixel(readings);
  sorted_slices sorted;
  sorted.points.reserve(readings.size());
  for (std::size_t i = 0; i < readings.size(); ++i) {
    const double own = std::hypot(readings[i].noise_mm, phase);
    const double allowed =
        std::max(size_outlier_factor * std::max(robust_sigma, own),
                 size_outlier_floor_mm);
    const bool keep = deviations[i] <= allowed;
    if (keep) {
      sorted.kept.push_back(readings[i]);
    } else {
      sorted.outliers.push_back(
          {readings[i].slice->position_mm,
           "size " + figure(readings[i].size_mm, 2) + " mm lies " +
               figure_beyond(deviations[i], allowed, 2) +
               " mm off the slices' trend, more than the " +
               figure(allowed, 2) + " mm allowed: the outlier rule"});
    }
    sorted.points.push_back({readings[i].slice->position_mm,
                             readings[i].size_mm, readings[i].noise_mm, keep});
  }
  return sorted;
}

// The kept slices' line and where its size is given: the slices' mean
// noise variance, the span of their positions, the least-squares line, the
// position nearest the isocentre that they reach and the line's size there.
struct size_fit {
  double noise_variance = 0.0;  // of one slice
  double lowest = std::numeric_limits<double>::infinity();
  double highest = -std::numeric_limits<double>::infinity();
  size_line line;
  double at = 0.0;
  double value = 0.0;
};

// Returns the fit of the kept slices, of which there is one at least: the
// outlier rule keeps every slice that lies no further off than the median.
size_fit fit_kept(const std::vector<axis_reading>& kept) {
  size_fit fit;
  const double n = static_cast<double>(kept.size());
  double noise_squares = 0.0;
  for (const axis_reading& r : kept) {
    noise_squares += r.noise_mm * r.noise_mm;
    fit.lowest = std::min(fit.lowest, r.slice->position_mm);
    fit.highest = std::max(fit.highest, r.slice->position_mm);
  }
  fit.noise_variance = noise_squares / n;
  fit.line = fit_size_line(kept);
  fit.at = std::clamp(0.0, fit.lowest, fit.highest);
  fit.value =
      fit.line.mean_size + fit.line.slope * (fit.at - fit.line.mean_position);
  return fit;
}

// The factor of the slices' noise that the sampling term carries for the
// edge model's error under `filter`.
double edge_model_noise_factor_of(k_space_filter filter) {
  return filter == k_space_filter::none ? 0.0 : edge_model_noise_factor;
}

// The budget of a size fitted to the kept slices of sections of `shape`
// under `filter`: edges and spread over the root of the slices' count,
// sampling and edge definition of their mean pixel, and the trend where a
// line was fitted.
uncertainty_budget constant_budget(const std::vector<axis_reading>& kept,
                                   const size_fit& fit, section_shape shape,
                                   k_space_filter filter) {
  const double n = static_cast<double>(kept.size());
  const size_line& line = fit.line;
  const double slice_variance =
      std::max(line.residual_variance, fit.noise_variance);
  uncertainty_budget budget;
  budget.edges_mm = std::sqrt(fit.noise_variance / n);
  budget.spread_mm =
      std::sqrt(std::max(0.0, line.residual_variance - fit.noise_variance) / n);
  const double phase_pixels = shape == section_shape::round
                                  ? round_phase_error_pixels
                                  : rectangular_phase_error_pixels;
  budget.sampling_mm = std::hypot(
      phase_pixels * mean_pixel(kept),
      edge_model_noise_factor_of(filter) * std::sqrt(fit.noise_variance));
  budget.edge_definition_mm =
      edge_definition_pixels(shape, filter) * mean_pixel(kept);
  if (line.fitted) {
    const double carried = fit.at - line.mean_position;
    budget.trend_mm =
        std::sqrt(slice_variance * carried * carried / line.position_squares);
  }
  return budget;
}

// A size of `meaning` that is not used, and why.
stack_size unused_size(size_meaning meaning, const char* why) {
  stack_size size;
  size.meaning = meaning;
  size.why_not = why;
  return size;
}

// A size that every slice shows whole, at the position nearest the
// magnet's isocentre that the slices reach: the straight line through the
// slices without outliers, at that position. Its budget: the slices' noise
// and their spread about the line beyond it, each over the root of their
// count, the line carried from the slices' mean position to the size's
// (trend), and the sampling and edge definition errors that they share, of
// sections of `shape` under `filter`.
stack_size constant_size(const std::vector<axis_reading>& readings,
                         size_meaning meaning, section_shape shape,
                         k_space_filter filter) {
  if (readings.empty()) {
    return unused_size(meaning, "no slice of the stack was measured");
  }
  sorted_slices sorted = sort_outliers(readings);
  const size_fit fit = fit_kept(sorted.kept);
  stack_size size;
  size.meaning = meaning;
  size.budget = constant_budget(sorted.kept, fit, shape, filter);
  const double uncertainty = total_of(size.budget);
  if (!std::isfinite(fit.value) || !std::isfinite(uncertainty)) {
    return unused_size(meaning, "the slices' sizes are too large to combine");
  }
  if (!(uncertainty > 0.0)) {
    return unused_size(meaning, "the slices' pixels are too small to combine");
  }
  size.used = true;
  size.size_mm = fit.value;
  size.uncorrected_mm = fit.value;
  size.slices = sorted.kept.size();
  size.residual_mm = median_residual(sorted.kept);
  size.uncertainty_mm = uncertainty;
  size.position_mm = fit.at;
  size.at_isocentre = fit.lowest <= 0.0 && fit.highest >= 0.0;
  size.drift_known = fit.line.fitted;
  size.drift_mm_per_100mm = 100.0 * fit.line.slope;
  size.points = std::move(sorted.points);
  size.outliers = std::move(sorted.outliers);
  return size;
}

// A weighted least-squares parabola y = a + b t + c t^2, with t the position
// less the positions' mean, and the covariance of (a, b, c).
struct parabola {
  double centre_mm = 0.0;  // the positions' mean
  std::array<double, 3> coefficients = {};
  std::array<std::array<double, 3>, 3> covariance = {};
};

// Returns the inverse of a symmetric 3 x 3 matrix, or nothing when it is
// singular or nearly so.
std::optional<std::array<std::array<double, 3>, 3>> inverse_of(
    const std::array<std::array<double, 3>, 3>& m) {
  std::array<std::array<double, 3>, 3> cofactor = {};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      const std::size_t i1 = (i + 1) % 3;
      const std::size_t i2 = (i + 2) % 3;
      const std::size_t j1 = (j + 1) % 3;
      const std::size_t j2 = (j + 2) % 3;
      cofactor[j][i] = m[i1][j1] * m[i2][j2] - m[i1][j2] * m[i2][j1];
    }
  }
  const double determinant = m[0][0] * cofactor[0][0] +
                             m[0][1] * cofactor[1][0] +
                             m[0][2] * cofactor[2][0];
  double scale = 0.0;
  for (const auto& row : m) {
    for (const double value : row) {
      scale = std::max(scale, std::fabs(value));
    }
  }
  if (!std::isfinite(determinant) ||
      !(std::fabs(determinant) > 1e-12 * scale * scale * scale)) {
    return std::nullopt;
  }
  for (auto& row : cofactor) {
    for (double& value : row) {
      value /= determinant;
    }
  }
  return cofactor;
}

// Fits (size / 2)^2 against the position, each slice weighed by its own
// uncertainty carried to the square. Needs three positions at least 1 mm
// apart; the covariance is widened by the scatter about the fit when that
// exceeds the slices' uncertainties.
std::optional<parabola> fit_half_size_squared(
    const std::vector<axis_reading>& readings) {
  std::vector<double> positions;
  positions.reserve(readings.size());
  for (const axis_reading& r : readings) {
    positions.push_back(r.slice->position_mm);
  }
  std::sort(positions.begin(), positions.end());
  std::size_t distinct = 0;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (i == 0 || positions[i] - positions[i - 1] >= 1.0) {
      ++distinct;
    }
  }
  if (distinct < 3) {
    return std::nullopt;
  }
  double centre = 0.0;
  for (const double p : positions) {
    centre += p;
  }
  centre /= static_cast<double>(positions.size());
  std::array<std::array<double, 3>, 3> normal = {};
  std::array<double, 3> right = {};
  for (const axis_reading& r : readings) {
    const double t = r.slice->position_mm - centre;
    const double half = 0.5 * r.size_mm;
    const double sigma = half * r.noise_mm;  // of half^2, from the size's
    const double weight = 1.0 / (sigma * sigma);
    const std::array<double, 3> basis = {1.0, t, t * t};
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < 3; ++j) {
        normal[i][j] += weight * basis[i] * basis[j];
      }
      right[i] += weight * basis[i] * half * half;
    }
  }
  const auto inverse = inverse_of(normal);
  if (!inverse) {
    return std::nullopt;
  }
  parabola fit;
  fit.centre_mm = centre;
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      fit.coefficients[i] += (*inverse)[i][j] * right[j];
    }
  }
  double chi_square = 0.0;
  for (const axis_reading& r : readings) {
    const double t = r.slice->position_mm - centre;
    const double half = 0.5 * r.size_mm;
    const double sigma = half * r.noise_mm;
    const double model = fit.coefficients[0] + fit.coefficients[1] * t +
                         fit.coefficients[2] * t * t;
    chi_square +=
        (half * half - model) * (half * half - model) / (sigma * sigma);
  }
  const std::size_t freedom = readings.size() - 3;
  const double widening =
      freedom > 0 ? std::max(1.0, chi_square / static_cast<double>(freedom))
                  : 1.0;
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      fit.covariance[i][j] = (*inverse)[i][j] * widening;
    }
  }
  return fit;
}

// How a section's size changes from slice to slice.
enum class size_change { falls_like_chord, stays, unknown };

size_change change_of(const std::optional<parabola>& fit) {
  if (!fit) {
    return size_change::unknown;
  }
  const double c = fit->coefficients[2];
  const double error = std::sqrt(fit->covariance[2][2]);
  if (!(error <= largest_curvature_error)) {
    return size_change::unknown;
  }
  if (c < -0.5) {
    return size_change::falls_like_chord;
  }
  return c < 0.5 ? size_change::stays : size_change::unknown;
}

// The readings of a sphere that enter its fit: those not far below the
// largest.
std::vector<axis_reading> sphere_readings(
    const std::vector<axis_reading>& readings) {
  double largest = 0.0;
  for (const axis_reading& r : readings) {
    largest = std::max(largest, r.size_mm);
  }
  std::vector<axis_reading> kept;
  for (const axis_reading& r : readings) {
    if (r.size_mm >= sphere_least_size_fraction * largest) {
      kept.push_back(r);
    }
  }
  return kept;
}

// A sphere's diameter: twice the root of the fitted parabola's top.
stack_size sphere_size(const std::vector<axis_reading>& readings,
                       const parabola& fit, k_space_filter filter) {
  const double a = fit.coefficients[0];
  const double b = fit.coefficients[1];
  const double c = fit.coefficients[2];
  const double top = a - b * b / (4.0 * c);
  const std::array<double, 3> gradient = {1.0, -b / (2.0 * c),
                                          b * b / (4.0 * c * c)};
  double top_variance = 0.0;
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      top_variance += gradient[i] * fit.covariance[i][j] * gradient[j];
    }
  }
  stack_size size;
  size.meaning = size_meaning::diameter;
  if (!(top > 0.0) || !std::isfinite(top) || !std::isfinite(top_variance)) {
    size.why_not = "the sizes of the sphere's sections fit no sphere";
    return size;
  }
  const double radius = std::sqrt(top);
  size.used = true;
  size.size_mm = 2.0 * radius;
  size.uncorrected_mm = size.size_mm;
  size.slices = readings.size();
  size.residual_mm = median_residual(readings);
  // d = 2 sqrt(top): u(d) = u(top) / sqrt(top). The fit carries the
  // slices' own errors and their scatter about it.
  size.budget.edges_mm = std::sqrt(top_variance / top);
  // The sampling as a stack of one size carries it: the phase error, and
  // the edge model's error that grows with the slices' noise under a
  // filter, the same in every slice.
  double noise_squares = 0.0;
  for (const axis_reading& r : readings) {
    noise_squares += r.noise_mm * r.noise_mm;
  }
  const double noise =
      std::sqrt(noise_squares / static_cast<double>(readings.size()));
  size.budget.sampling_mm =
      std::hypot(round_phase_error_pixels * mean_pixel(readings),
                 edge_model_noise_factor_of(filter) * noise);
  size.budget.edge_definition_mm =
      edge_definition_pixels(section_shape::round, filter) *
      mean_pixel(readings);
  size.uncertainty_mm = total_of(size.budget);
  size.position_mm = fit.centre_mm - b / (2.0 * c);
  if (!(size.uncertainty_mm > 0.0) || !std::isfinite(size.uncertainty_mm)) {
    stack_size none;
    none.meaning = size_meaning::diameter;
    none.why_not = "the sizes of the sphere's sections fit no sphere";
    return none;
  }
  for (const axis_reading& r : readings) {
    size.points.push_back({r.slice->position_mm, r.size_mm, r.noise_mm, true});
  }
  return size;
}

// The phantom's axis from the round sections' centres: a straight line
// through them against the position, along each image axis. Each centre's
// scatter about it gives the slopes' uncertainty, with at least
// least_centre_error_pixels for each centre.
phantom_tilt tilt_of(const stack_input& stack,
                     const std::vector<const stack_slice*>& slices) {
  constexpr double least_centre_error_pixels = 0.05;
  phantom_tilt tilt;
  std::vector<std::array<double, 3>> points;  // position, along each axis
  double pixel = 0.0;
  for (const stack_slice* slice : slices) {
    std::array<double, 3> point = {slice->position_mm, 0.0, 0.0};
    bool finite = std::isfinite(point[0]);
    for (std::size_t axis = 0; axis < 2; ++axis) {
      for (std::size_t i = 0; i < 3; ++i) {
        point[axis + 1] += slice->centre_mm[i] * stack.directions[axis][i];
      }
      finite = finite && std::isfinite(point[axis + 1]);
    }
    if (finite) {
      points.push_back(point);
      pixel +=
          0.5 * (pixel_size(slice->section, 0) + pixel_size(slice->section, 1));
    }
  }
  if (points.size() < 2) {
    return tilt;
  }
  const double n = static_cast<double>(points.size());
  pixel /= n;
  std::array<double, 3> mean = {};
  for (const auto& point : points) {
    for (std::size_t i = 0; i < 3; ++i) {
      mean[i] += point[i] / n;
    }
  }
  double squares = 0.0;
  std::array<double, 2> products = {};
  for (const auto& point : points) {
    const double t = point[0] - mean[0];
    squares += t * t;
    for (std::size_t axis = 0; axis < 2; ++axis) {
      products[axis] += t * (point[axis + 1] - mean[axis + 1]);
    }
  }
  constexpr double least_spread_mm2 = 1.0;
  if (!(squares >= least_spread_mm2) || !std::isfinite(squares)) {
    return tilt;
  }
  std::array<double, 2> errors = {};
  for (std::size_t axis = 0; axis < 2; ++axis) {
    tilt.slope[axis] = products[axis] / squares;
    double residuals = 0.0;
    for (const auto& point : points) {
      const double model =
          mean[axis + 1] + tilt.slope[axis] * (point[0] - mean[0]);
      residuals += (point[axis + 1] - model) * (point[axis + 1] - model);
    }
    const double floor = least_centre_error_pixels * pixel;
    const double centre_variance = std::max(
        points.size() > 2 ? residuals / (n - 2.0) : 0.0, floor * floor);
    errors[axis] = std::sqrt(centre_variance / squares);
  }
  const double tangent = std::hypot(tilt.slope[0], tilt.slope[1]);
  // The tangent's uncertainty from the slopes'; at no tilt, that of either
  // slope.
  const double tangent_error =
      tangent > 0.0
          ? std::hypot(tilt.slope[0] * errors[0], tilt.slope[1] * errors[1]) /
                tangent
          : std::hypot(errors[0], errors[1]) / std::sqrt(2.0);
  const double radians_per_degree = std::acos(-1.0) / 180.0;
  tilt.degrees = std::atan(tangent) / radians_per_degree;
  tilt.uncertainty_degrees =
      tangent_error / (1.0 + tangent * tangent) / radians_per_degree;
  tilt.known =
      std::isfinite(tilt.degrees) && std::isfinite(tilt.uncertainty_degrees);
  return tilt;
}

// How much longer a tilted cylinder's section reads along an image axis
// than its diameter, at the tilt plus `change_degrees`: the section is an
// ellipse of D / cos(tilt) along the tilt's direction in the plane and D
// across it, and an ellipse fitted with the image's axes reads
// D + (D / cos(tilt) - D) cos^2(phi) along an axis at phi from that
// direction. 1 when the tilt is not known.
double tilt_factor(const phantom_tilt& tilt, std::size_t axis,
                   double change_degrees) {
  if (!tilt.known) {
    return 1.0;
  }
  const double radians_per_degree = std::acos(-1.0) / 180.0;
  const double angle =
      std::max(0.0, tilt.degrees + change_degrees) * radians_per_degree;
  const double squares =
      tilt.slope[0] * tilt.slope[0] + tilt.slope[1] * tilt.slope[1];
  const double share =
      squares > 0.0 ? tilt.slope[axis] * tilt.slope[axis] / squares : 1.0;
  return 1.0 + (1.0 / std::cos(angle) - 1.0) * share;
}

// The tilt that an oblique stack's orientation alone gives a cylinder lying
// along the patient axis nearest the stack's normal: its slope along each
// image axis per mm along the normal, uncertain by the phantom's own tilt
// within largest_axis_angle_degrees, which the slices do not show. Not
// known for a stack within largest_axis_angle_degrees of its patient axis,
// measured as a straight one.
phantom_tilt orientation_tilt(const stack_input& stack) {
  phantom_tilt tilt;
  const std::optional<patient_vector> normal = unit_normal(stack);
  if (!normal || !(obliquity_of(stack) > largest_axis_angle_degrees)) {
    return tilt;
  }
  const patient_vector axis = nearest_axis(*normal);
  const double along = dot_of(axis, *normal);
  for (std::size_t i = 0; i < 2; ++i) {
    tilt.slope[i] = dot_of(axis, stack.directions[i]) / along;
  }
  const double radians_per_degree = std::acos(-1.0) / 180.0;
  tilt.degrees =
      std::atan(std::hypot(tilt.slope[0], tilt.slope[1])) / radians_per_degree;
  // The phantom lies within largest_axis_angle_degrees of the axis, any
  // tilt up to it as likely as another: a standard uncertainty of the
  // bound over the root of 3.
  tilt.uncertainty_degrees = largest_axis_angle_degrees / std::sqrt(3.0);
  tilt.known = std::isfinite(tilt.degrees);
  return tilt;
}

// The share of the normal's patient axis in the direction of a stack's
// image axis (along_rows or along_columns): the square of its component,
// sin^2 of how far that axis is tilted out of the patient plane. 0 for a
// stack whose images lie in a patient plane, turned or not, and for
// directions without a normal.
double normal_share(const stack_input& stack, std::size_t axis) {
  const std::optional<patient_vector> normal = unit_normal(stack);
  const patient_vector& direction = stack.directions[axis];
  const double squares = dot_of(direction, direction);
  if (!normal || !std::isfinite(squares) || !(squares > 0.0)) {
    return 0.0;
  }
  const double along = dot_of(nearest_axis(*normal), direction);
  return along * along / squares;
}

// A sphere cut by planes tilted off their patient plane. The gradients make
// the sphere an ellipsoid whose half-axes are its radius times each
// channel's scale; an image axis that runs partly along the normal's
// patient axis, by the share m, reads the half-axis of its own channel
// (scale s) mixed with the normal channel's (scale s_n): longer by the
// factor 1 + m (1 - s / s_n), to first order. The slices show s / s_n: the
// sections' (size / 2)^2 fall with the prescribed position p as
// top + c p^2 with c = -(s / s_n)^2. Divides `size` by that factor and adds
// the uncertainty that the fitted c's carries to the tilt's term. Leaves a
// size of an axis with no share, or whose c is not negative, as it is.
void correct_sphere_obliquity(const stack_input& stack, std::size_t axis,
                              const parabola& fit, stack_size& size) {
  const double share = normal_share(stack, axis);
  const double c = fit.coefficients[2];
  if (!(share > 0.0) || !(c < 0.0)) {
    return;
  }
  const double ratio = std::sqrt(-c);  // s / s_n
  const double ratio_error = std::sqrt(fit.covariance[2][2]) / (2.0 * ratio);
  const double factor = 1.0 + share * (1.0 - ratio);
  if (!std::isfinite(factor) || !std::isfinite(ratio_error)) {
    return;
  }
  size.uncorrected_mm = size.size_mm;
  size.size_mm /= factor;
  size.budget.tilt_mm =
      std::hypot(size.budget.tilt_mm, size.size_mm * share * ratio_error);
  size.uncertainty_mm = total_of(size.budget);
}

// The correction of a round section's reading for a cylinder tilted by
// `used` (known or not) in images turned by `turn` degrees: the tilt's
// lengthening along each image axis and its direction, the turn, the
// patient axes in the plane and a stated filter's shortfall.
section_correction tilted_correction(const stack_input& stack,
                                     const phantom_tilt& used, double turn) {
  section_correction correction;
  correction.turn_degrees = turn;
  correction.lengthening = {tilt_factor(used, 0, 0.0),
                            tilt_factor(used, 1, 0.0)};
  correction.axes = patient_axes_in_plane(stack);
  correction.shortfall_pixels = round_filter_shortfall(stack.filter);
  const double slope = std::hypot(used.slope[0], used.slope[1]);
  if (used.known && slope > 0.0) {
    correction.tilt_direction = {used.slope[0] / slope, used.slope[1] / slope};
    correction.tilt_excess =
        1.0 / std::cos(used.degrees * std::acos(-1.0) / 180.0) - 1.0;
  }
  return correction;
}

// A cylinder's diameter along one image axis from its round sections,
// corrected for the tilt `used` and the turn, with both corrections'
// uncertainties in the tilt's term.
stack_size cylinder_diameter(const stack_input& stack,
                             const std::vector<const stack_slice*>& slices,
                             std::size_t axis, const phantom_tilt& used,
                             double turn) {
  const section_correction correction = tilted_correction(stack, used, turn);
  const double factor = correction.lengthening[axis];
  const std::vector<axis_reading> corrected =
      read_axis(slices, axis, correction);
  const double turned = turn_error(corrected, axis, correction);
  stack_size size = constant_size(corrected, size_meaning::diameter,
                                  section_shape::round, stack.filter);
  if (size.used && used.known) {
    // The correction at the tilt less its uncertainty and more: the
    // larger change is carried, which at no tilt is the second-order
    // lengthening an unseen tilt of that size would give.
    const double u = used.uncertainty_degrees;
    const double low = tilt_factor(used, axis, -u);
    const double high = tilt_factor(used, axis, u);
    size.uncorrected_mm = size.size_mm * factor;
    size.budget.tilt_mm =
        size.uncorrected_mm * std::max(std::fabs(1.0 / low - 1.0 / factor),
                                       std::fabs(1.0 / high - 1.0 / factor));
    size.uncertainty_mm = total_of(size.budget);
  }
  if (size.used && turned > 0.0) {
    size.budget.tilt_mm = std::hypot(size.budget.tilt_mm, turned);
    size.uncertainty_mm = total_of(size.budget);
  }
  return size;
}

stack_result round_stack(const stack_input& stack,
                         const std::vector<const stack_slice*>& slices) {
  stack_result result;
  std::array<std::vector<axis_reading>, 2> readings;
  std::array<std::optional<parabola>, 2> fits;
  bool sphere = true;
  const double turn = turn_of(stack);
  for (std::size_t axis = 0; axis < 2; ++axis) {
    section_correction correction;
    correction.turn_degrees = turn;
    correction.axes = patient_axes_in_plane(stack);
    correction.shortfall_pixels = round_filter_shortfall(stack.filter);
    readings[axis] = sphere_readings(read_axis(slices, axis, correction));
    fits[axis] = fit_half_size_squared(readings[axis]);
    sphere = sphere && change_of(fits[axis]) == size_change::falls_like_chord;
  }
  if (sphere) {
    result.form = phantom_form::sphere;
    for (std::size_t axis = 0; axis < 2; ++axis) {
      stack_size& size = result.sizes[axis];
      size = sphere_size(readings[axis], *fits[axis], stack.filter);
      if (size.used) {
        size.budget.tilt_mm = turn_error(readings[axis], axis);
        size.uncertainty_mm = total_of(size.budget);
        correct_sphere_obliquity(stack, axis, *fits[axis], size);
      }
    }
    return result;
  }
  result.form = phantom_form::cylinder_across;
  // The sections' centres give the phantom's axis against the slices'
  // normal, which an oblique stack's tilt is part of; only without them is
  // the tilt taken from the orientation, so that it is not corrected twice.
  result.tilt = tilt_of(stack, slices);
  const phantom_tilt oblique =
      result.tilt.known ? phantom_tilt{} : orientation_tilt(stack);
  for (std::size_t axis = 0; axis < 2; ++axis) {
    if (result.tilt.known && result.tilt.degrees > largest_tilt_degrees) {
      result.sizes[axis].meaning = size_meaning::diameter;
      result.sizes[axis].why_not =
          "the phantom's axis is tilted " +
          figure_beyond(result.tilt.degrees, largest_tilt_degrees) +
          " degrees from the stack's normal, at most " +
          figure(largest_tilt_degrees) + " allowed";
      continue;
    }
    result.sizes[axis] = cylinder_diameter(
        stack, slices, axis, result.tilt.known ? result.tilt : oblique, turn);
  }
  return result;
}

// Where round sections across a cylinder place its axis: their centres, and
// the channel the axis runs along.
struct located_axis {
  std::size_t channel = 0;
  std::vector<patient_vector> centres;
};

// The axis' offset along `across` at the point `along_value` along the
// axis: a straight line through the centres, or their mean when they do not
// spread along it.
double axis_offset(const located_axis& axis, std::size_t across,
                   double along_value) {
  const double n = static_cast<double>(axis.centres.size());
  double mean_along = 0.0;
  double mean_across = 0.0;
  for (const patient_vector& c : axis.centres) {
    mean_along += c[axis.channel];
    mean_across += c[across];
  }
  mean_along /= n;
  mean_across /= n;
  double spread = 0.0;
  double product = 0.0;
  for (const patient_vector& c : axis.centres) {
    spread += (c[axis.channel] - mean_along) * (c[axis.channel] - mean_along);
    product += (c[axis.channel] - mean_along) * (c[across] - mean_across);
  }
  constexpr double least_spread_mm2 = 1.0;
  if (!(spread >= least_spread_mm2)) {
    return mean_across;
  }
  return mean_across + product / spread * (along_value - mean_along);
}

// The width of a cylinder cut along its axis, from the slices near the
// located axis.
stack_size width_size(const stack_input& stack,
                      const std::vector<axis_reading>& readings,
                      const located_axis& axis) {
  const std::size_t across = stack.normal_channel;
  std::vector<axis_reading> near;
  double nearest = std::numeric_limits<double>::infinity();
  for (const axis_reading& r : readings) {
    const patient_vector& centre = r.slice->centre_mm;
    const double distance = std::fabs(
        centre[across] - axis_offset(axis, across, centre[axis.channel]));
    nearest = std::min(nearest, distance);
    if (distance <= largest_axis_distance_mm) {
      axis_reading full = r;
      full.size_mm = 2.0 * std::hypot(0.5 * r.size_mm, distance);
      near.push_back(full);
    }
  }
  if (near.empty()) {
    stack_size size;
    size.meaning = size_meaning::chord;
    if (std::isfinite(nearest)) {
      size.why_not = "the plane lies " +
                     figure_beyond(nearest, largest_axis_distance_mm) +
                     " mm from the cylinder's axis, at most " +
                     figure(largest_axis_distance_mm) + " mm allowed";
    } else {
      size.why_not =
          "the plane's distance from the cylinder's axis is not "
          "known";
    }
    return size;
  }
  return constant_size(near, size_meaning::width, section_shape::rectangular,
                       stack.filter);
}

// The axes of a rectangular stack: which one is the cylinder's width, or
// none when it cannot be told.
std::optional<std::size_t> width_axis(const stack_input& stack,
                                      const std::array<size_change, 2>& changes,
                                      const std::optional<located_axis>& axis) {
  if (axis) {
    for (std::size_t i = 0; i < 2; ++i) {
      if (stack.channels[i] == axis->channel) {
        return 1 - i;
      }
    }
  }
  const bool first = changes[0] == size_change::falls_like_chord;
  const bool second = changes[1] == size_change::falls_like_chord;
  if (first != second) {
    return first ? 0 : 1;
  }
  constexpr std::size_t head_foot = 2;
  if ((stack.channels[0] == head_foot) != (stack.channels[1] == head_foot)) {
    return stack.channels[0] == head_foot ? 1 : 0;
  }
  return std::nullopt;
}

stack_result rectangular_stack(const stack_input& stack,
                               const std::vector<const stack_slice*>& slices,
                               const std::optional<located_axis>& axis) {
  stack_result result;
  const std::array<std::vector<axis_reading>, 2> readings = {
      read_axis(slices, 0), read_axis(slices, 1)};
  const std::array<size_change, 2> changes = {
      change_of(fit_half_size_squared(readings[0])),
      change_of(fit_half_size_squared(readings[1]))};
  if (changes[0] == size_change::stays && changes[1] == size_change::stays) {
    result.form = phantom_form::box;
    for (std::size_t i = 0; i < 2; ++i) {
      result.sizes[i] = constant_size(readings[i], size_meaning::length,
                                      section_shape::rectangular, stack.filter);
    }
    return result;
  }
  result.form = phantom_form::cylinder_along;
  const std::optional<std::size_t> width = width_axis(stack, changes, axis);
  if (!width) {
    for (stack_size& size : result.sizes) {
      size.why_not =
          "the slices cannot tell which side lies along the cylinder's axis";
    }
    return result;
  }
  result.sizes[1 - *width] =
      constant_size(readings[1 - *width], size_meaning::length,
                    section_shape::rectangular, stack.filter);
  if (axis) {
    result.sizes[*width] = width_size(stack, readings[*width], *axis);
  } else {
    result.sizes[*width].meaning = size_meaning::chord;
    result.sizes[*width].why_not =
        "no round sections across the cylinder in the same frame of "
        "reference locate its axis, so the width is a chord";
  }
  return result;
}

bool mostly_round(const std::vector<const stack_slice*>& slices) {
  std::size_t round = 0;
  for (const stack_slice* slice : slices) {
    round += slice->section.shape == section_shape::round ? 1 : 0;
  }
  return 2 * round > slices.size();
}

// The axis that the cylinders cut across in other stacks of this stack's
// frame of reference locate, when one does and runs within its plane.
std::optional<located_axis> axis_for(
    std::size_t index, const std::vector<stack_input>& stacks,
    const std::vector<std::vector<const stack_slice*>>& usable,
    const std::vector<std::optional<stack_result>>& round_results) {
  const stack_input& stack = stacks[index];
  if (stack.frame_of_reference.empty() ||
      stack.normal_channel >= channel_count) {
    return std::nullopt;
  }
  located_axis axis;
  for (std::size_t other = 0; other < stacks.size(); ++other) {
    const stack_input& o = stacks[other];
    if (other == index || !round_results[other] ||
        o.normal_channel >= channel_count ||
        round_results[other]->form != phantom_form::cylinder_across ||
        o.frame_of_reference != stack.frame_of_reference ||
        o.normal_channel == stack.normal_channel ||
        (o.normal_channel != stack.channels[0] &&
         o.normal_channel != stack.channels[1])) {
      continue;
    }
    if (!axis.centres.empty() && o.normal_channel != axis.channel) {
      continue;  // round sections of another orientation: not this axis
    }
    axis.channel = o.normal_channel;
    for (const stack_slice* slice : usable[other]) {
      bool finite = true;
      for (const double value : slice->centre_mm) {
        finite = finite && std::isfinite(value);
      }
      if (finite) {
        axis.centres.push_back(slice->centre_mm);
      }
    }
  }
  if (axis.centres.empty()) {
    return std::nullopt;
  }
  return axis;
}

// Whether two stacks have one geometry: the same non-empty frame of
// reference, channels and normal, and as many usable positions, each within
// same_position_mm of the other's.
bool same_geometry(const stack_input& a,
                   const std::vector<const stack_slice*>& a_slices,
                   const stack_input& b,
                   const std::vector<const stack_slice*>& b_slices) {
  if (a.frame_of_reference.empty() ||
      a.frame_of_reference != b.frame_of_reference ||
      a.channels != b.channels || a.normal_channel != b.normal_channel ||
      a_slices.size() != b_slices.size() || a_slices.empty()) {
    return false;
  }
  const auto positions = [](const std::vector<const stack_slice*>& slices) {
    std::vector<double> p;
    p.reserve(slices.size());
    for (const stack_slice* slice : slices) {
      p.push_back(slice->position_mm);
    }
    std::sort(p.begin(), p.end());
    return p;
  };
  const std::vector<double> pa = positions(a_slices);
  const std::vector<double> pb = positions(b_slices);
  for (std::size_t i = 0; i < pa.size(); ++i) {
    if (!(std::fabs(pa[i] - pb[i]) <= same_position_mm)) {
      return false;
    }
  }
  return true;
}

// The parts of a size's budget that stacks of one geometry share.
std::array<double, 5> shared_parts(const uncertainty_budget& budget) {
  return {budget.spread_mm, budget.sampling_mm, budget.edge_definition_mm,
          budget.trend_mm, budget.tilt_mm};
}

// Solves the symmetric positive definite system m x = right by Cholesky's
// decomposition; nothing when m is not positive definite.
std::optional<std::vector<double>> solve_positive(
    std::vector<std::vector<double>> m, std::vector<double> right) {
  const std::size_t n = right.size();
  for (std::size_t j = 0; j < n; ++j) {
    double diagonal = m[j][j];
    for (std::size_t k = 0; k < j; ++k) {
      diagonal -= m[j][k] * m[j][k];
    }
    if (!(diagonal > 0.0) || !std::isfinite(diagonal)) {
      return std::nullopt;
    }
    m[j][j] = std::sqrt(diagonal);
    for (std::size_t i = j + 1; i < n; ++i) {
      double value = m[i][j];
      for (std::size_t k = 0; k < j; ++k) {
        value -= m[i][k] * m[j][k];
      }
      m[i][j] = value / m[j][j];
    }
  }
  for (std::size_t i = 0; i < n; ++i) {  // forward: L y = right
    for (std::size_t k = 0; k < i; ++k) {
      right[i] -= m[i][k] * right[k];
    }
    right[i] /= m[i][i];
  }
  for (std::size_t i = n; i-- > 0;) {  // back: L^T x = y
    for (std::size_t k = i + 1; k < n; ++k) {
      right[i] -= m[k][i] * right[k];
    }
    right[i] /= m[i][i];
  }
  return right;
}

}  // namespace

k_space_filter filter_named(std::string_view stated) {
  const std::size_t first = stated.find_first_not_of(' ');
  if (first == std::string_view::npos) {
    return k_space_filter::not_stated;
  }
  stated = stated.substr(first, stated.find_last_not_of(' ') - first + 1);
  std::string name;
  for (const char c : stated) {
    name += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  if (name == "NONE") {
    return k_space_filter::none;
  }
  if (name == "HAMMING") {
    return k_space_filter::hamming;
  }
  if (name == "HANNING" || name == "HANN") {
    return k_space_filter::hann;
  }
  return k_space_filter::other;
}

double round_filter_shortfall(k_space_filter filter) {
  return filter == k_space_filter::hamming || filter == k_space_filter::hann
             ? round_filter_shortfall_pixels
             : 0.0;
}

double edge_definition_pixels(section_shape shape, k_space_filter filter) {
  const bool round = shape == section_shape::round;
  if (filter == k_space_filter::none) {
    return round ? round_unfiltered_edge_pixels
                 : rectangular_unfiltered_edge_pixels;
  }
  const bool corrected = round && round_filter_shortfall(filter) > 0.0;
  const double whole = corrected ? round_corrected_filter_error_pixels
                       : round   ? round_filtered_error_pixels
                                 : rectangular_filtered_error_pixels;
  const double phase =
      round ? round_phase_error_pixels : rectangular_phase_error_pixels;
  return std::sqrt(whole * whole - phase * phase);
}

double total_of(const uncertainty_budget& budget) {
  const double parts[] = {budget.edges_mm,    budget.spread_mm,
                          budget.sampling_mm, budget.edge_definition_mm,
                          budget.trend_mm,    budget.tilt_mm,
                          budget.scatter_mm};
  double squares = 0.0;
  for (const double part : parts) {
    squares += part * part;
  }
  return std::sqrt(squares);
}

double shared_part_of(const uncertainty_budget& budget) {
  double squares = 0.0;
  for (const double part : shared_parts(budget)) {
    squares += part * part;
  }
  return std::sqrt(squares);
}

std::vector<stack_result> combine_stacks(
    const std::vector<stack_input>& stacks) {
  std::vector<std::vector<const stack_slice*>> usable;
  std::vector<std::vector<left_out_slice>> left_out(stacks.size());
  usable.reserve(stacks.size());
  for (std::size_t i = 0; i < stacks.size(); ++i) {
    usable.push_back(usable_slices(stacks[i], left_out[i]));
  }
  // Round stacks first: their centres locate the axis for the others.
  std::vector<std::optional<stack_result>> round_results(stacks.size());
  for (std::size_t i = 0; i < stacks.size(); ++i) {
    if (!usable[i].empty() && mostly_round(usable[i])) {
      round_results[i] = round_stack(stacks[i], usable[i]);
    }
  }
  std::vector<stack_result> results;
  results.reserve(stacks.size());
  for (std::size_t i = 0; i < stacks.size(); ++i) {
    if (round_results[i]) {
      results.push_back(*round_results[i]);
    } else if (usable[i].empty()) {
      stack_result none;
      for (stack_size& size : none.sizes) {
        size.why_not = "no slice of the stack was measured";
      }
      results.push_back(none);
    } else if (obliquity_of(stacks[i]) > largest_axis_angle_degrees) {
      // A tilted plane cuts a rectangular section's ends and sides
      // obliquely: its edges spread over the slice's thickness times the
      // tilt's tangent, and which side is a chord changes with it.
      stack_result refused;
      refused.form = phantom_form::box;
      for (stack_size& size : refused.sizes) {
        size.why_not =
            "the image is oblique: its normal lies " +
            figure_beyond(obliquity_of(stacks[i]), largest_axis_angle_degrees) +
            " degrees off the nearest patient axis, and rectangular "
            "sections are measured only within " +
            figure(largest_axis_angle_degrees, 0) + " degree";
      }
      results.push_back(refused);
    } else {
      results.push_back(rectangular_stack(
          stacks[i], usable[i], axis_for(i, stacks, usable, round_results)));
    }
    std::size_t geometry = i;
    for (std::size_t j = 0; j < i; ++j) {
      if (same_geometry(stacks[i], usable[i], stacks[j], usable[j])) {
        geometry = j;
        break;
      }
    }
    stack_result& result = results.back();
    for (stack_size& size : result.sizes) {
      size.geometry = geometry;
    }
    result.left_out = std::move(left_out[i]);
    for (std::size_t axis = 0; axis < 2; ++axis) {
      const std::size_t channel = stacks[i].channels[axis];
      for (const left_out_slice& outlier : result.sizes[axis].outliers) {
        result.left_out.push_back(
            {outlier.position_mm,
             std::string("its ") +
                 (channel < channel_count ? channel_names[channel] : "axis's") +
                 " " + outlier.why});
      }
    }
  }
  return results;
}

namespace {

// The largest distance between two used sizes of the same meaning over the
// root sum of squares of their uncertainties; 0 without two such sizes. The
// sizes and uncertainties
// are positive finite numbers, as combine_channel has checked.
double largest_separation(const std::vector<stack_size>& sizes) {
  double largest = 0.0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    for (std::size_t j = i + 1; j < sizes.size(); ++j) {
      if (sizes[i].used && sizes[j].used &&
          sizes[i].meaning == sizes[j].meaning) {
        const double apart =
            std::fabs(sizes[i].size_mm - sizes[j].size_mm) /
            std::hypot(sizes[i].uncertainty_mm, sizes[j].uncertainty_mm);
        largest = std::max(largest, apart);
      }
    }
  }
  return largest;
}

}  // namespace

namespace {

// Two used sizes whose shared parts are correlated: of one geometry, and
// not each of its own.
bool share_geometry(const stack_size& a, const stack_size& b) {
  return a.geometry != own_geometry && a.geometry == b.geometry;
}

// The sizes' covariance: each one's variance on the diagonal; between two
// of one geometry, the product of their shared parts. `own` gets each
// size's own part, what its total leaves beyond the shared ones (its edges,
// or the whole of a size given with its total only).
std::vector<std::vector<double>> covariance_of(
    const std::vector<const stack_size*>& used, std::vector<double>& own) {
  const std::size_t n = used.size();
  own.assign(n, 0.0);
  std::vector<std::vector<double>> covariance(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    const double total = used[i]->uncertainty_mm;
    const double shared = std::min(shared_part_of(used[i]->budget), total);
    own[i] = std::sqrt(total * total - shared * shared);
    covariance[i][i] = total * total;
    for (std::size_t j = 0; j < i; ++j) {
      if (!share_geometry(*used[i], *used[j])) {
        continue;
      }
      const auto a = shared_parts(used[i]->budget);
      const auto b = shared_parts(used[j]->budget);
      double product = 0.0;
      for (std::size_t k = 0; k < a.size(); ++k) {
        product += a[k] * b[k];
      }
      covariance[i][j] = product;
      covariance[j][i] = product;
    }
  }
  return covariance;
}

// The weights of the mean of least variance, C^-1 1 / (1^T C^-1 1). Shared
// parts of very different sizes can give a weight below zero, and a mean
// outside the sizes' range: then each size is weighed by the inverse of its
// variance alone. None when the covariance cannot be solved.
std::optional<std::vector<double>> least_variance_weights(
    const std::vector<std::vector<double>>& covariance) {
  const std::size_t n = covariance.size();
  const auto inverse_ones =
      solve_positive(covariance, std::vector<double>(n, 1.0));
  if (!inverse_ones) {
    return std::nullopt;
  }
  double weights = 0.0;
  for (const double w : *inverse_ones) {
    weights += w;
  }
  if (!std::isfinite(weights) || !(weights > 0.0)) {
    return std::nullopt;
  }
  std::vector<double> weight(n);
  bool negative = false;
  for (std::size_t i = 0; i < n; ++i) {
    weight[i] = (*inverse_ones)[i] / weights;
    negative = negative || weight[i] < 0.0;
  }
  if (negative) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      weight[i] = 1.0 / covariance[i][i];
      sum += weight[i];
    }
    for (double& w : weight) {
      w /= sum;
    }
  }
  return weight;
}

// Each part of the mean's budget as the weights carry it, w^T C_part w:
// together they give the variance of the mean. The scatter is left to the
// caller.
uncertainty_budget carried_budget(const std::vector<const stack_size*>& used,
                                  const std::vector<double>& own,
                                  const std::vector<double>& weight) {
  const std::size_t n = used.size();
  uncertainty_budget budget;
  double edges = 0.0;
  std::array<double, 5> parts = {};
  for (std::size_t i = 0; i < n; ++i) {
    edges += weight[i] * weight[i] * own[i] * own[i];
    const auto a = shared_parts(used[i]->budget);
    for (std::size_t j = 0; j < n; ++j) {
      if (j != i && !share_geometry(*used[i], *used[j])) {
        continue;
      }
      const auto b = shared_parts(used[j]->budget);
      for (std::size_t k = 0; k < parts.size(); ++k) {
        parts[k] += weight[i] * weight[j] * a[k] * b[k];
      }
    }
  }
  budget.edges_mm = std::sqrt(std::max(0.0, edges));
  budget.spread_mm = std::sqrt(std::max(0.0, parts[0]));
  budget.sampling_mm = std::sqrt(std::max(0.0, parts[1]));
  budget.edge_definition_mm = std::sqrt(std::max(0.0, parts[2]));
  budget.trend_mm = std::sqrt(std::max(0.0, parts[3]));
  budget.tilt_mm = std::sqrt(std::max(0.0, parts[4]));
  return budget;
}

}  // namespace

channel_result combine_channel(const std::vector<stack_size>& sizes) {
  channel_result result;
  std::vector<const stack_size*> used;
  double smallest = 0.0;
  double largest = 0.0;
  for (const stack_size& size : sizes) {
    if (!size.used) {
      continue;
    }
    if (!std::isfinite(size.size_mm) || !(size.size_mm > 0.0) ||
        !std::isfinite(size.uncertainty_mm) || !(size.uncertainty_mm > 0.0)) {
      return {};
    }
    smallest = used.empty() ? size.size_mm : std::min(smallest, size.size_mm);
    largest = used.empty() ? size.size_mm : std::max(largest, size.size_mm);
    used.push_back(&size);
  }
  const std::size_t n = used.size();
  if (n == 0) {
    return {};
  }
  std::vector<double> own;
  const std::vector<std::vector<double>> covariance = covariance_of(used, own);
  const std::optional<std::vector<double>> weights =
      least_variance_weights(covariance);
  if (!weights) {
    return {};
  }
  const std::vector<double>& weight = *weights;
  double mean = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    mean += weight[i] * used[i]->size_mm;
  }
  std::vector<double> deviations(n);
  for (std::size_t i = 0; i < n; ++i) {
    deviations[i] = used[i]->size_mm - mean;
  }
  const auto inverse_deviations = solve_positive(covariance, deviations);
  double chi_square = 0.0;
  for (std::size_t i = 0; i < n && inverse_deviations; ++i) {
    chi_square += deviations[i] * (*inverse_deviations)[i];
  }
  const double widening =
      n > 1 ? std::max(1.0, chi_square / static_cast<double>(n - 1)) : 1.0;
  double variance = 0.0;  // w^T C w: 1 / (1^T C^-1 1) for the least
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      variance += weight[i] * weight[j] * covariance[i][j];
    }
  }
  uncertainty_budget& budget = result.budget;
  budget = carried_budget(used, own, weight);
  budget.scatter_mm = std::sqrt(variance * (widening - 1.0));
  const double uncertainty = std::sqrt(widening * variance);
  if (!std::isfinite(mean) || !std::isfinite(uncertainty)) {
    return {};  // sizes so far apart that their arithmetic overflows
  }
  result.measured = true;
  result.series = n;
  result.size_mm = mean;
  result.uncertainty_mm = uncertainty;
  result.spread_percent = 100.0 * (largest - smallest) / result.size_mm;
  result.largest_separation = largest_separation(sizes);
  result.agreement =
      result.spread_percent > series_refusal_percent ? series_agreement::refuse
      : result.largest_separation > separate_states_factor
          ? series_agreement::states
      : result.spread_percent > series_note_percent ? series_agreement::note
                                                    : series_agreement::agree;
  return result;
}

size_verdict judge_size(double size_mm, double uncertainty_mm, double true_mm,
                        double tolerance_percent) {
  size_verdict verdict;
  verdict.tolerance_given = tolerance_percent > 0.0;
  if (!(true_mm > 0.0) || !std::isfinite(true_mm)) {
    verdict.deviation_percent = std::numeric_limits<double>::quiet_NaN();
    verdict.uncertainty_percent = std::numeric_limits<double>::quiet_NaN();
    return verdict;
  }
  verdict.deviation_percent = 100.0 * (size_mm - true_mm) / true_mm;
  verdict.uncertainty_percent = 100.0 * uncertainty_mm / true_mm;
  const double deviation = std::fabs(verdict.deviation_percent);
  verdict.within_noise = deviation <= 2.0 * verdict.uncertainty_percent;
  verdict.within_tolerance =
      verdict.tolerance_given && deviation <= tolerance_percent;
  return verdict;
}

std::string verdict_text(const size_verdict& verdict, double true_mm,
                         double tolerance_percent) {
  char text[160];
  (void)std::snprintf(text, sizeof text, "%+.2f %% \u00b1 %.2f %% of %.2f mm: ",
                      verdict.deviation_percent, verdict.uncertainty_percent,
                      true_mm);
  std::string said = std::string(text) +
                     (verdict.within_noise
                          ? "within what the scan can measure: a change would "
                            "be noise"
                          : "beyond what the scan can measure");
  if (verdict.tolerance_given) {
    (void)std::snprintf(text, sizeof text, "; %s the tolerance of %g %%",
                        verdict.within_tolerance ? "within" : "outside",
                        tolerance_percent);
    said += text;
  }
  return said;
}

}  // namespace gradcal
