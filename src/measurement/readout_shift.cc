/*
 * Converts a field offset to a shift in mm, and separately takes the difference of two measured
 * sizes with its standard uncertainty. Unusable input shows in the result, as NaN or as measured
 * false.
 */
#include "measurement/readout_shift.h"

#include <array>
#include <cmath>
#include <limits>

namespace gradcal {
namespace {

bool positive_finite(double value) {
  return std::isfinite(value) && value > 0.0;
}

}  // namespace

double readout_shift_mm(double field_tesla, double bandwidth_hz_per_pixel,
                        double readout_spacing_mm, double offset_ppm) {
  if (!positive_finite(field_tesla) ||
      !positive_finite(bandwidth_hz_per_pixel) ||
      !positive_finite(readout_spacing_mm) || !std::isfinite(offset_ppm)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // ppm of MHz are Hz.
  const double offset_hz = offset_ppm * proton_mhz_per_tesla * field_tesla;
  // At 3 T, 0.1 ppm is 12.77 Hz; with 100 Hz per pixel and 2 mm pixels that is 0.255 mm.
  return offset_hz / bandwidth_hz_per_pixel * readout_spacing_mm;
}

off_resonance_effect readout_against_phase(const channel_result& readout,
                                           const channel_result& phase,
                                           bool one_geometry) {
  if (!readout.measured || !phase.measured) {
    return {};
  }
  const uncertainty_budget& r = readout.budget;
  const uncertainty_budget& p = phase.budget;
  double variance = r.edges_mm * r.edges_mm + p.edges_mm * p.edges_mm +
                    r.scatter_mm * r.scatter_mm + p.scatter_mm * p.scatter_mm;
  const std::array<std::array<double, 2>, 4> shared = {
      {{r.spread_mm, p.spread_mm},
       {r.sampling_mm, p.sampling_mm},
       {r.trend_mm, p.trend_mm},
       {r.tilt_mm, p.tilt_mm}}};
  for (const std::array<double, 2>& part : shared) {
    // Parts of 0.3 and 0.1 mm add 0.04 under one geometry, otherwise 0.10.
    variance += one_geometry ? (part[0] - part[1]) * (part[0] - part[1])
                             : part[0] * part[0] + part[1] * part[1];
  }
  const double effect = readout.size_mm - phase.size_mm;
  // Checking the totals covers each part: squares cannot be negative, so an infinity or NaN among
  // them is never cancelled.
  if (!std::isfinite(effect) || !std::isfinite(variance)) {
    return {};
  }
  return {true, effect, std::sqrt(variance)};
}

}  // namespace gradcal
