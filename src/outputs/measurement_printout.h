// Prints what the images gave: each series, then one size per channel, as
// text for the operator or as one JSON object for scripts.
#ifndef GRADIENT_CALIBRATION_MEASUREMENT_PRINTOUT_H_
#define GRADIENT_CALIBRATION_MEASUREMENT_PRINTOUT_H_

#include <array>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "study/phantom_images.h"

namespace gradcal {

// Returns a size as the program prints and uses it: millimetres with two
// decimals, "190.42".
std::string size_text(double size_mm);

// Returns a standard uncertainty as printed beside a size: "0.03".
std::string uncertainty_text(double uncertainty_mm);

// The phantom that a measurement is judged against, when one is named.
struct judged_phantom {
  bool given = false;
  std::string name;  // "ACR phantom"
  std::string key;   // as named: "acr"
  std::array<double, channel_count> true_mm = {};
  double tolerance_percent = 0.0;  // 0: none given
};

// Returns an uncertainty budget's parts as printed: "edges 0.005, spread
// 0.000, sampling 0.039, trend 0.004, tilt 0.001, scatter 0.000 mm".
std::string budget_text(const uncertainty_budget& budget);

// Returns where along its stack a size is given, and the stack's drift:
// "at 0.0 mm, the isocentre, drift +0.37 mm per 100 mm", or "at 20.0 mm,
// the slices' nearest end to the isocentre, which they do not reach, ...",
// or, from one position, that the drift is not known.
std::string position_text(const stack_size& size);

// Returns how the series' phantom lies: of round sections, the tilt of the
// phantom's axis from the stack's normal, "tilt 3.02 degrees ± 0.09" (or
// that it is not known, from one position); otherwise the sections'
// rotation, "rotation 0.12 degrees".
std::string tilt_text(const measured_series& series);

// Returns what the run tells of off-resonance on a channel, as the
// printout and the report say it: along both readout and phase encoding,
// "off-resonance: along the readout (series 5 "T1") +0.57 mm ± 0.01
// against the phase encoding, whose size this is"; along the readout only,
// "along the readout only: " and readout_only_text (readout_direction.h);
// "" otherwise.
std::string readout_text(const image_measurement& result, std::size_t channel);

// Returns the k-space filter that the series' files state, as printed:
// "k-space filter HAMMING" (the name made terminal-safe), or "k-space filter
// not stated".
std::string filter_text(const measured_series& series);

// Prints each series (its number and description, plane, channels; where it
// comes from: scanner, date and time, patient position, distortion
// correction and folder; how it was acquired, acquisition_text; each size,
// or why it is not used, and how well the edges fitted, the phantom's tilt
// or rotation, where along the stack each size is given and the drift), then
// one line per channel with its standard uncertainty, "X/0: 190.42 mm ±
// 0.03", followed by its budget ("    budget: edges ...") and what
// off-resonance does to it (readout_text), or for a channel that no image
// gave, what would give it. With a phantom, a verdict on each measured channel
// follows (verdict_text, phantom_combination.h). Returns false when `out` could
// not be written.
bool print_measurement(std::FILE* out, const image_measurement& result,
                       const judged_phantom& phantom = {});

// Returns, for the standard error of a run that shows measured sizes as if
// typed, one line per channel saying where its size comes from:
//   "X/0: 192.28 mm ± 0.03 measured in series 5 "axial" (axial, 5
//   slices)"
// with several series joined by " and ", each with the slices that entered
// its size; for a channel that no image gave, "Y/2: not measured: a
// sagittal or coronal image would give it; it is asked".
std::vector<std::string> size_sources(const image_measurement& result);

// Prints one JSON object: "sizes" maps "X/0", "Z/1" and "Y/2" to
// millimetres or null, "uncertainty_mm" to their standard uncertainties or
// null, "uncertainty_budget_mm" to their budgets' parts or null, "sources"
// to the indices into "series" that gave each, "readout" to how each was
// acquired (along the readout, the phase encoding or both, with the
// off-resonance effect or the readout's sensitivity), "disagree" to
// whether their series disagree, and "series" holds the details of each
// series, named as the text printout names it; with a phantom, "verdict"
// holds the phantom, the tolerance and each channel's deviation. Returns
// false
// when `out` could not be written.
bool print_measurement_json(std::FILE* out, const image_measurement& result,
                            const judged_phantom& phantom = {});

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_MEASUREMENT_PRINTOUT_H_
