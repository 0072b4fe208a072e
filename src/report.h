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

#include "phantom_measurement.h"
#include "png_image.h"

namespace gradcal {

// The grey window that a picture is shown with: values at or below `low`
// are black, at or above `high` white.
struct display_window {
  double low = 0.0;
  double high = 1.0;
};

// A picture's long side is at most this many pixels: a larger slice is
// reduced, so that neither the run's memory nor the page grows with the
// image.
inline constexpr std::size_t report_picture_side = 1024;

// A close-up of the wall around one end of a measured size, at the slice's
// full resolution.
struct report_close_up {
  std::size_t axis = 0;  // along_rows or along_columns
  std::size_t end = 0;   // which end of size_lines[axis]: 0 or 1
  image_plane image;     // the slice's own pixels around that end
  // In the close-up's pixel coordinates: the size's line, the edge points
  // that lie in the close-up, and the whole fitted outline.
  std::array<image_point, 2> size_line = {};
  std::vector<edge_point> edges;
  std::vector<image_point> outline;
};

// What the report keeps of the slice it shows for a series.
struct report_picture {
  std::string file;  // untrusted: the slice's file, as found; may be empty
  int frame = 1;     // DICOM's frame number of the slice in that file
  bool multi_frame = false;  // the file holds several frames
  image_plane image;       // the slice, reduced by `factor` (spacing included)
  std::size_t factor = 1;  // slice pixels per picture pixel along each side
  std::size_t slice_rows = 0;
  std::size_t slice_columns = 0;
  double slice_row_spacing_mm = 0.0;
  double slice_column_spacing_mm = 0.0;
  display_window window;  // chosen on the whole slice
  // The slice's measurement with its points in the picture's pixel
  // coordinates; in the main picture, of the edge points used only every
  // factor-th is kept (a reduced picture cannot show them apart), those left
  // out all. Sizes, residual and counts are the slice's own.
  section_measurement measurement;
  std::size_t edges_used = 0;  // of the slice's measurement
  std::size_t edges_left_out = 0;
  std::vector<report_close_up> close_ups;  // measured sizes only
};

// Returns what the report keeps of `slice` and its measurement `measured`:
// the slice reduced by the smallest whole factor that brings its long side
// to at most report_picture_side, each picture pixel the mean of the finite
// values of its block (a block at the bottom or right edge may be smaller;
// one with no finite value is NaN); the overlays moved to the picture's
// coordinates; and, when the slice was measured, one close-up at each end of
// each size, cut from the slice at full resolution: 10 mm either side of the
// end, at most 200 pixels, clipped to the slice. A slice without pixels or
// with a pixel count other than rows * columns gives an empty image.
report_picture picture_for_report(const image_plane& slice,
                                  const section_measurement& measured);

// One series that the run measured. The strings marked untrusted come from
// the files as they are; the page escapes them.
struct report_series {
  std::string series_number;  // untrusted
  std::string description;    // untrusted
  std::string uid;            // untrusted
  std::string manufacturer;   // untrusted
  // Where it comes from, as the printout says it (series_origin): scanner,
  // date and time, patient position, distortion correction and folder.
  std::string origin;              // untrusted parts
  std::vector<std::string> files;  // untrusted: names as found
  std::string plane;               // "axial", "sagittal" or "coronal"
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
};

// A value of the dialogue with the label it is shown under, such as
// {"grdunt", "0.8"}. `value` is the text as typed or printed, shown as it is.
struct labelled_value {
  std::string label;
  std::string value;
};

// Everything the page shows.
struct report_content {
  std::string date_time;  // of the run, as it is to be shown
  std::string version;    // the program's version
  bool dialogue = false;  // a calibration was computed, not only measured
  // The phantom and its true sizes (for a phantom of other sizes: the sizes
  // typed). Empty phantom: none was chosen, as with --measure.
  std::string phantom;
  bool phantom_sizes_typed = false;
  std::array<double, channel_count> phantom_size_mm = {0.0, 0.0, 0.0};
  std::vector<labelled_value> old_values;  // as typed
  std::vector<labelled_value> new_values;  // exactly as the screen printed
  // The new values' standard uncertainties from the measured sizes', by the
  // same labels; empty when no size was measured.
  std::vector<labelled_value> new_value_uncertainty;
  std::vector<std::string> warnings;  // each line as written on stderr
  std::array<report_size, channel_count> sizes = {};  // in channel order
  std::vector<std::string> notes;  // e.g. series that disagree
  std::vector<report_series> series;
};

// Returns `text` made safe for HTML and XML text and attribute values:
// & < > " ' become entities; a byte that is not part of valid UTF-8, an
// encoded surrogate or a code point beyond U+10FFFF becomes U+FFFD, and so
// do control characters (C0 but tab, line feed and carriage return, which
// become spaces; DEL; C1) and the non-characters U+FFFE and U+FFFF. Valid
// UTF-8 otherwise passes unchanged.
std::string escape_html(std::string_view text);

// Returns the window that shows the phantom's edge: from a low percentile
// of the image's values (the background) to a high one (the phantom), so
// that the wall is mid-grey and noise and ringing do not set the range. Non-
// finite values are left out. An image with no finite value gives 0 to 1;
// one whose percentiles coincide gives a window around that value.
display_window choose_window(const image_plane& image);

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
// removed again. On anything but ok, `why` holds a lower-case reason without
// the path, such as "the file exists" or "cannot write to its folder:
// Permission denied". An empty path is not_writable.
report_check check_report_path(const std::string& path, std::string& why);

// Writes `html` to a new file at `path`: first to a temporary file in the
// same folder, which is flushed to disk and then put into place without
// replacing anything, not even a file that appeared meanwhile. Returns true
// when the report is in place. Returns false, with a lower-case reason in
// `why` (without the path), when the file exists or anything fails; nothing
// is left behind then: no partial report and no temporary file.
bool write_report(const std::string& path, std::string_view html,
                  std::string& why);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_REPORT_H_
