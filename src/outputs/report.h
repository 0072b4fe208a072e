// The calibration report: what a run measured and computed, written as one
// self-contained HTML page with the images and the edges found on them.
#ifndef GRADIENT_CALIBRATION_REPORT_H_
#define GRADIENT_CALIBRATION_REPORT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outputs/png_image.h"
#include "study/run_result.h"

namespace gradcal {

// One series that the run measured. The strings marked untrusted come from
// the files as they are; the page escapes them.
struct report_series {
  std::string series_number;  // untrusted
  std::string description;    // untrusted
  std::string uid;            // untrusted
  std::string manufacturer;   // untrusted
  // Where it comes from, as the printout says it (series_origin): scanner,
  // date and time, patient position, distortion correction and folder.
  std::string origin;  // untrusted parts
  // How it was acquired, as the printout says it (acquisition_text): the
  // channels read out and phase-encoded, bandwidth and field strength.
  std::string acquisition;         // untrusted parts
  std::vector<std::string> files;  // untrusted: names as found
  std::string plane;               // "axial", "sagittal" or "coronal"
  std::string k_space_filtering;   // untrusted: as the files state it, or
                                   // empty
  // The channel of each image axis (along_rows, along_columns): an index
  // into channel_names, or none.
  std::array<std::optional<std::size_t>, 2> channels = {};
  std::size_t slices_used = 0;
  std::size_t slices_read = 0;
  report_picture picture;                     // of the slice shown
  std::array<combined_size, 2> sizes = {};    // the series' sizes, per axis
  std::array<double, 2> uncertainty_mm = {};  // standard, of `sizes`
  // Of an axis measured but not used (a chord, say): why, a lower-case
  // phrase; empty otherwise.
  std::array<std::string, 2> why_not;
  // Of each used size: where along the stack it is given and the drift, as
  // the printout says it (position_text); and how the phantom lies, the
  // tilt of round sections or the rotation (tilt_text).
  std::array<std::string, 2> position;
  std::string lie;
  // Of each used size, as the combination gave it: its slices' sizes
  // against their position, the fitted line and the value used, which the
  // page plots.
  std::array<stack_size, 2> fits = {};
};

// Where a size that the calibration used came from.
enum class size_source { none, typed, measured };

// One channel's size as the calibration used it.
struct report_size {
  size_source source = size_source::none;
  double size_mm = 0.0;  // as used: measured ones to 0.01 mm
  bool has_true_size = false;
  double true_size_mm = 0.0;
  // A measured size's standard uncertainty, and the series that gave it,
  // each named as the printout names it (untrusted parts).
  double uncertainty_mm = 0.0;
  std::vector<std::string> from_series;
  uncertainty_budget budget;  // uncertainty_mm in its parts
};

// A value of the dialogue with the label it is shown under, such as
// {"grdunt", "0.8"}. `value` is the text as typed or printed, shown as it is.
struct labelled_value {
  std::string label;
  std::string value;
};

// An earlier calibration of the same scanner, for the trend; a number that
// is not known is not a number.
struct report_earlier_run {
  std::string date_time;  // as shown
  double days = 0.0;      // its time in days since 1970: the plots' axis
  std::string phantom;
  std::string sources;  // "measured", "typed" or "measured and typed"
  // grdunt and grnorm[0] to grnorm[2] as printed then, and their standard
  // uncertainties.
  std::array<std::string, 4> values;
  std::array<double, 4> uncertainties = {};
  std::array<double, channel_count> deviation_percent = {};
};

// The scanner's earlier calibrations, for a run that keeps a history.
struct report_trend {
  bool shown = false;   // false: the run keeps no history
  std::string scanner;  // in words; "not named"
  bool scanner_named = false;
  std::vector<report_earlier_run> runs;  // newest first
};

// Everything the page shows.
struct report_content {
  std::string date_time;  // of the run, as it is to be shown
  std::string version;    // the program's version
  // The scanner that made the images (maker, model, serial number, station
  // and field strength) and the date and time of the scan, as they are to
  // be shown at the top; empty when no image was measured. Untrusted.
  std::string scanner;
  std::string scan_date_time;
  bool dialogue = false;  // a calibration was computed, not only measured
  // The phantom and its true sizes (for a phantom of other sizes: the sizes
  // typed). Empty phantom: none was chosen, as with --measure.
  std::string phantom;
  bool phantom_sizes_typed = false;
  std::array<double, channel_count> phantom_size_mm = {0.0, 0.0, 0.0};
  // A site's tolerance in per cent that each measured size is judged
  // against beside its own uncertainty; 0: none.
  double tolerance_percent = 0.0;
  std::vector<labelled_value> old_values;  // as typed
  std::vector<labelled_value> new_values;  // exactly as the screen printed
  // The new values' standard uncertainties from the measured sizes', by the
  // same labels; empty when no size was measured.
  std::vector<labelled_value> new_value_uncertainty;
  std::vector<std::string> warnings;  // each line as written on stderr
  std::array<report_size, channel_count> sizes = {};  // in channel order
  // What off-resonance does to each measured size, as the printout says it
  // (readout_text); empty when nothing is to be said. Untrusted parts.
  std::array<std::string, channel_count> size_readout;
  std::vector<std::string> notes;  // e.g. series that disagree
  std::vector<report_series> series;
  report_trend trend;
};

// Returns `text` made safe for HTML and XML text and attribute values:
// & < > " ' become entities; a byte that is not part of valid UTF-8, an
// encoded surrogate or a code point beyond U+10FFFF becomes U+FFFD, and so
// do control characters (C0 but tab, line feed and carriage return, which
// become spaces; DEL; C1) and the non-characters U+FFFE and U+FFFF. Valid
// UTF-8 otherwise passes unchanged.
std::string escape_html(std::string_view text);

// Returns the image's values mapped through `window` to 0 to 255; a
// non-finite value becomes 0. Rows and columns are the image's.
grey_image apply_window(const image_plane& image, const display_window& window);

// Returns the whole page for `report`: one XHTML-compatible HTML document,
// well-formed XML, with no script and nothing to load from elsewhere. Each
// series' picture is embedded as PNG with an SVG overlay in the picture's
// pixel coordinates (viewBox from -0.5 to columns - 0.5 and rows - 0.5,
// shown in the aspect of the pixel spacing), and so is each close-up. A series
// whose picture has no pixels or cannot be encoded gets a line saying so in
// place of the picture; a non-finite number is shown as "not a number".
// Each used size of a series with slices at two or more positions is
// plotted against the slice's position: its slices with their uncertainty
// bars (those left out hollow), the fitted line and the value used with its
// uncertainty. The plot's frame spans exactly the slices' positions and the
// sizes with their bars (the line's ends and the value used included);
// a span of nothing is widened by 1 mm to either side.
// On the picture each size line is labelled with the series' value and
// this slice's own ("this slice: 191.76 mm"); the line of a size that the
// series does not use is drawn dashed and labelled "not used". The page
// ends with a block for the sign-off of the printed report: site, checked
// by, date and signature, each with room to write.
std::string report_html(const report_content& report);

// Whether a report may be written to a path.
enum class report_check {
  ok,
  exists,        // a file (or anything else) of that name exists already
  not_writable,  // its folder does not exist or cannot be written
};

// Checks, at the start of a run, that a report can be written to `path`:
// nothing of that name exists yet (a dangling symbolic link counts as
// existing) and a file can be made in its folder, which is tried and
// removed again. A failure's phrase is a lower-case reason without the path,
// such as "the file exists" or "cannot write to its folder: Permission
// denied". An empty path is not_writable.
status<report_check> check_report_path(const std::string& path);

// Writes `html` to a new file at `path`: first to a temporary file in the
// same folder, which is flushed to disk and then put into place without
// replacing anything, not even a file that appeared meanwhile. Succeeds
// when the report is in place. Fails, with a lower-case reason (without the
// path), when the file exists or anything fails; nothing is left behind
// then: no partial report and no temporary file.
plain_status write_report(const std::string& path, std::string_view html);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_REPORT_H_
