// Prints what the images gave: each series, then one size per channel, as
// text for the operator or as one JSON object for scripts.
#ifndef GRADIENT_CALIBRATION_MEASUREMENT_PRINTOUT_H_
#define GRADIENT_CALIBRATION_MEASUREMENT_PRINTOUT_H_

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

// Prints each series (its number and description, plane, channels; where it
// comes from: scanner, date and time, patient position, distortion
// correction and folder; each size, or why it is not used, and how well the
// edges fitted), then one line per channel with its standard uncertainty,
// "X/0: 190.42 mm ± 0.03", or for a channel that no image gave, what would
// give it.
// Returns false when `out` could not be written.
bool print_measurement(std::FILE* out, const image_measurement& result);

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
// null, "sources" to the indices into "series" that gave each, "disagree" to
// whether their series disagree, and "series" holds the details of each
// series, named as the text printout names it. Returns false
// when `out` could not be written.
bool print_measurement_json(std::FILE* out, const image_measurement& result);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_MEASUREMENT_PRINTOUT_H_
