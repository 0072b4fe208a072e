/*
 * Parses the texts a stack carries for phase encoding, pixel bandwidth and field strength, and
 * puts into words how its two axes were acquired. phase_encoded_axis and positive_decimal do the
 * parsing, and give none instead of an error for text they don't accept. same_readout compares an
 * image with its series through them, and readout_of builds the typed result. acquisition_text
 * takes the axes and shift from that result but quotes the figures from the series' own texts. No
 * state is kept between calls.
 */
#include "study/readout_direction.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "base/text_forms.h"
#include "measurement/readout_shift.h"
#include "measurement/section_types.h"
#include "study/series_texts.h"

namespace gradcal {
namespace {

// `text` without the blanks around it.
std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  // Without this return an all-blank text would pass npos to substr, which throws.
  if (first == std::string::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

std::optional<std::size_t> phase_encoded_axis(const std::string& direction) {
  std::string word = trimmed(direction);
  for (char& c : word) {
    // toupper is undefined for negative values, which a plain char from a file may hold.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (word == "ROW") {
    return along_rows;
  }
  // Classic images say "COL", the enhanced MR FOV/geometry macro "COLUMN".
  if (word == "COL" || word == "COLUMN") {
    return along_columns;
  }
  return std::nullopt;
}

std::optional<double> positive_decimal(const std::string& text) {
  const std::string number = trimmed(text);
  // Digits, a sign, a point and an exponent only: strtod would also take
  // "inf", "nan" and hexadecimal.
  if (number.empty() ||
      number.find_first_not_of("0123456789+-.eE") != std::string::npos) {
    return std::nullopt;
  }
  char* end = nullptr;
  const double value = std::strtod(number.c_str(), &end);
  // The character filter still lets "1-2" through, where strtod stops after the 1, so the end
  // check refuses it. "1e999" overflows to infinity, and "1e-999" comes out as zero or too small
  // to matter.
  if (end != number.c_str() + number.size() || !std::isfinite(value) ||
      value <= 0.0) {
    return std::nullopt;
  }
  return value;
}

bool same_readout(const measured_series& series,
                  const std::string& phase_encoding_direction,
                  const std::string& pixel_bandwidth) {
  // Two directions that both give none compare equal, so "OTHER" matches an empty text.
  if (phase_encoded_axis(series.phase_encoding_direction) !=
      phase_encoded_axis(phase_encoding_direction)) {
    return false;
  }
  const std::optional<double> kept = positive_decimal(series.pixel_bandwidth);
  const std::optional<double> given = positive_decimal(pixel_bandwidth);
  // By value, "130" equals "130.0". If either is no number the trimmed texts decide, so two empty
  // bandwidths match.
  return kept && given
             ? *kept == *given
             : trimmed(series.pixel_bandwidth) == trimmed(pixel_bandwidth);
}

series_readout readout_of(const measured_series& series) {
  series_readout readout;
  readout.field_tesla = positive_decimal(series.field_strength);
  // The field strength is already set and stays known; only direction, bandwidth and shift are
  // withheld.
  if (series.acquisition_varies) {
    return readout;
  }
  readout.bandwidth_hz_per_pixel = positive_decimal(series.pixel_bandwidth);
  const std::optional<std::size_t> phase =
      phase_encoded_axis(series.phase_encoding_direction);
  if (!phase) {
    return readout;
  }
  // The axes are indices 0 and 1, so this is the other one. Its own pixel size goes into the shift
  // below.
  const std::size_t read = 1 - *phase;
  readout.axes[*phase] = axis_encoding::phase;
  readout.axes[read] = axis_encoding::readout;
  if (readout.bandwidth_hz_per_pixel && readout.field_tesla) {
    const double shift =
        readout_shift_mm(*readout.field_tesla, *readout.bandwidth_hz_per_pixel,
                         series.pixel_mm[read], stated_offset_ppm);
    if (std::isfinite(shift)) {
      readout.sensitivity_mm = shift;
    }
  }
  return readout;
}

namespace {

// A stated figure with its unit, as given: "130 Hz per pixel"; what the
// files leave out or give as no positive number, named.
std::string given_figure(const std::string& text, const char* name,
                         const char* unit) {
  // Tested first, since positive_decimal refuses an empty text too and it would be reported as not
  // a number.
  if (trimmed(text).empty()) {
    return std::string(name) + " not stated";
  }
  if (!positive_decimal(text)) {
    return std::string(name) + " \"" + shown_text(trimmed(text)) +
           "\" not a number";
  }
  return shown_text(trimmed(text)) + unit;
}

}  // namespace

std::string acquisition_text(const measured_series& series) {
  const series_readout readout = readout_of(series);
  std::string text;
  std::optional<std::size_t> read;
  if (series.acquisition_varies) {
    text = "phase encoding or pixel bandwidth differs between its images";
  } else if (readout.axes[along_rows] == axis_encoding::not_stated) {
    text = "phase encoding not stated";
  } else {
    read = readout.axes[along_rows] == axis_encoding::readout ? along_rows
                                                              : along_columns;
    text = std::string("readout ") + channel_names[series.channels[*read]] +
           ", phase encoding " + channel_names[series.channels[1 - *read]];
  }
  // When the images differ, the stored bandwidth is only the first one's, so it is not quoted.
  if (!series.acquisition_varies) {
    text += ", " + given_figure(series.pixel_bandwidth, "pixel bandwidth",
                                " Hz per pixel");
  }
  text += ", " + given_figure(series.field_strength, "field strength", " T");
  if (read && readout.sensitivity_mm) {
    text += ": " + fixed_text(stated_offset_ppm, 1) +
            " ppm across the phantom moves " +
            channel_names[series.channels[*read]] + " by " +
            fixed_text(*readout.sensitivity_mm, 3) + " mm";
  }
  return text;
}

std::string readout_only_text(double sensitivity_mm) {
  // Not a number is how channel_readout marks an unknown sensitivity.
  if (!std::isfinite(sensitivity_mm)) {
    return "how far an off-resonance moves it is not known, since its "
           "pixel bandwidth or field strength is not stated";
  }
  return "a field offset of " + fixed_text(stated_offset_ppm, 1) +
         " ppm across the phantom would move it by " +
         fixed_text(sensitivity_mm, 3) +
         " mm, which its uncertainty does not hold";
}

}  // namespace gradcal
