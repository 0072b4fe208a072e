// Which of a stack's axes was read out and which phase-encoded, from the
// files' InPlanePhaseEncodingDirection, and the bandwidth and field that say
// how far an off-resonance moves its edges along the readout.
#ifndef GRADIENT_CALIBRATION_READOUT_DIRECTION_H_
#define GRADIENT_CALIBRATION_READOUT_DIRECTION_H_

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "study/run_result.h"

namespace gradcal {

// How an image axis was acquired.
enum class axis_encoding {
  not_stated,  // no, or no consistent, phase-encoding direction
  readout,     // off-resonance moves its edges
  phase,       // off-resonance does not move them
};

// Returns the axis (along_rows, along_columns) that was phase-encoded, from
// InPlanePhaseEncodingDirection as given: "ROW" phase-encodes along the
// rows, the ImageOrientationPatient row direction (along_rows), so that the
// readout runs down the columns; "COL" (classic images) or "COLUMN" (an
// enhanced file's MR FOV/geometry macro) the other way round. Case and
// surrounding blanks aside; anything else ("OTHER", an empty text) gives
// none.
std::optional<std::size_t> phase_encoded_axis(const std::string& direction);

// Returns a DICOM decimal string's value: a positive finite number, with
// blanks around it allowed and nothing else; none otherwise ("", "n/a",
// "0", "-3", "1e999").
std::optional<double> positive_decimal(const std::string& text);

// Returns whether an image with this InPlanePhaseEncodingDirection and
// PixelBandwidth, as given, was acquired as `series`' first: the same
// phase-encoded axis (or none stated in both) and the same bandwidth (by
// value where both are numbers, else as given).
bool same_readout(const measured_series& series,
                  const std::string& phase_encoding_direction,
                  const std::string& pixel_bandwidth);

// How a series' axes were acquired, as its files give it.
struct series_readout {
  std::array<axis_encoding, 2> axes = {axis_encoding::not_stated,
                                       axis_encoding::not_stated};
  std::optional<double> bandwidth_hz_per_pixel;  // PixelBandwidth
  std::optional<double> field_tesla;             // MagneticFieldStrength
  // Of the readout axis: how far, in mm, a field offset of stated_offset_ppm
  // across the phantom moves its size; none where the readout, the
  // bandwidth or the field is not known.
  std::optional<double> sensitivity_mm;
};

// Returns how `series` was acquired. Its images disagreeing on the
// direction or the bandwidth (acquisition_varies) leaves them not known.
series_readout readout_of(const measured_series& series);

// Returns how a series was acquired, as the printout and the report show
// it: "readout X/0, phase encoding Z/1, 130 Hz per pixel, 3 T: 0.1 ppm
// across the phantom moves X/0 by 0.096 mm"; "phase encoding not stated",
// "pixel bandwidth not stated", "field strength not stated" for what the
// files leave out, `pixel bandwidth "fast" not a number` for a value that
// is not a positive number, and "phase encoding or pixel bandwidth differs
// between its images" where they disagree.
std::string acquisition_text(const measured_series& series);

// Returns what a channel measured along the readout only is open to, for a
// sensitivity in mm: "a field offset of 0.1 ppm across the phantom would
// move it by 0.096 mm, which its uncertainty does not hold"; a sensitivity
// that is not a number says that the bandwidth or field strength is not
// stated.
std::string readout_only_text(double sensitivity_mm);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_READOUT_DIRECTION_H_
