// How a series, its scanner, its date and its plane are named in every view:
// the printout, the notes, the JSON and the report.
#ifndef GRADIENT_CALIBRATION_SERIES_TEXTS_H_
#define GRADIENT_CALIBRATION_SERIES_TEXTS_H_

#include <cstddef>
#include <string>

#include "study/run_result.h"

namespace gradcal {

// How every view names a series: `series 5 "axial"`; its number and
// description, each left out when empty, made safe by shown_text.
std::string series_title(const measured_series& series);

// The scanner, its given parts separated by blanks: "Maker Model serial 4711
// station MRC1"; "unknown scanner" when none is given.
std::string scanner_text(const measured_series& series);

// Where a series comes from, as the printout and the report name it: "from
// <scanner_text>, <date_time_text>, position HFS, distortion correction
// DIS2D, in <folder>"; "(from --position)" after a position the files did
// not give, "not stated" for a correction they do not state, date_not_given
// for no date.
std::string series_origin(const measured_series& series);

// How a date that the files do not give is shown.
inline constexpr char date_not_given[] = "date not given";

// A DICOM date and time as "2026-12-18 10:15:00"; a value of another form
// is shown as it is (made safe), a missing time left out. "" when the date
// is missing or is 00010101, an anonymiser's stand-in for a removed one:
// the time alone does not tell when.
std::string date_time_text(const std::string& date, const std::string& time);

// Returns `text` fit for a terminal: terminal_text (text_forms.h).
std::string shown_text(const std::string& text);

// Returns the plane of a series whose image axes give these two channels:
// "axial", "sagittal" or "coronal".
const char* plane_name(std::size_t first_channel, std::size_t second_channel);

// Returns the planes that give a channel, for a message about a channel that
// was not measured: "an axial or coronal image" for X/0, ...
const char* planes_giving(std::size_t channel);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_SERIES_TEXTS_H_
