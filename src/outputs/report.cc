#include "outputs/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>

#include "base/file_paths.h"
#include "base/native_files.h"
#include "base/text_forms.h"
#include "outputs/measurement_printout.h"

namespace gradcal {
namespace {

// ---- Text -------------------------------------------------------------

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";  // U+FFFD

// A coordinate or length in the overlay, in pixels.
std::string coordinate(double value) {
  return std::isfinite(value) ? fixed_text(value, 3) : std::string("0");
}

const char* channel_name(std::optional<std::size_t> channel) {
  return channel && *channel < channel_count ? channel_names[*channel]
                                             : "no channel";
}

// ---- Picture ----------------------------------------------------------

std::string base64(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned group = (unsigned{bytes[i]} << 16U) |
                           (unsigned{bytes[i + 1]} << 8U) | bytes[i + 2];
    text += digits[(group >> 18U) & 63U];
    text += digits[(group >> 12U) & 63U];
    text += digits[(group >> 6U) & 63U];
    text += digits[group & 63U];
  }
  if (i + 1 == bytes.size()) {
    const unsigned group = unsigned{bytes[i]} << 16U;
    text += digits[(group >> 18U) & 63U];
    text += digits[(group >> 12U) & 63U];
    text += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned group =
        (unsigned{bytes[i]} << 16U) | (unsigned{bytes[i + 1]} << 8U);
    text += digits[(group >> 18U) & 63U];
    text += digits[(group >> 12U) & 63U];
    text += digits[(group >> 6U) & 63U];
    text += '=';
  }
  return text;
}

// The largest size of a picture on the page, in millimetres: it fits an A4
// page beside the series' tables.
constexpr double picture_width_mm = 150.0;
constexpr double picture_height_mm = 120.0;
// The close-ups of the wall are shown at this size on the page.
constexpr double close_up_side_mm = 34.0;
// Printed, they are smaller, so that a series with its files and the
// sign-off keeps to one A4 page.
constexpr double printed_picture_height_mm = 72.0;
constexpr double printed_close_up_side_mm = 27.0;

// The style attribute that gives a picture its printed size, which the
// page's print style takes up.
std::string printed_size(double width_mm, double height_mm) {
  return " style=\"--print-width: " + fixed_text(width_mm, 1) +
         "mm; --print-height: " + fixed_text(height_mm, 1) + "mm\"";
}

// Sets `address` to the PNG of `image` through `window` as a data:
// address; on a failure, to nothing.
plain_status png_address(const image_plane& image, const display_window& window,
                         std::string& address) {
  address.clear();
  std::vector<std::uint8_t> png;
  plain_status encoded = encode_png(apply_window(image, window), png);
  if (encoded.ok()) {
    address = "data:image/png;base64," + base64(png);
  }
  return encoded;
}

// The overlay of a measurement in the pixel coordinates of the picture it
// is drawn on: outline, size lines, edge points used and left out. `mark` is
// an edge point's radius in pixels, `squash` the pixel aspect.
// Only the size lines of the axes in `axes` are drawn, those whose axis is
// in `unused` dashed.
void write_overlay(std::string& page, const section_measurement& m, double mark,
                   double squash, const std::vector<std::size_t>& axes,
                   const std::array<bool, 2>& unused = {false, false}) {
  if (!m.outline.empty()) {
    page += "<polygon class=\"outline\" points=\"";
    for (const image_point& p : m.outline) {
      page += coordinate(p.x) + "," + coordinate(p.y) + " ";
    }
    page += "\"/>\n";
  }
  page += "<g class=\"size-lines\">\n";
  for (const std::size_t axis : axes) {
    const image_point& a = m.size_lines[axis][0];
    const image_point& b = m.size_lines[axis][1];
    page += "<line x1=\"" + coordinate(a.x) + "\" y1=\"" + coordinate(a.y) +
            "\" x2=\"" + coordinate(b.x) + "\" y2=\"" + coordinate(b.y) +
            (axis < 2 && unused[axis] ? "\" class=\"unused\"/>\n" : "\"/>\n");
  }
  page += "</g>\n<g class=\"edges-used\">\n";
  for (const edge_point& e : m.edges) {
    if (e.used) {
      page += "<ellipse cx=\"" + coordinate(e.at.x) + "\" cy=\"" +
              coordinate(e.at.y) + "\" rx=\"" + coordinate(mark) + "\" ry=\"" +
              coordinate(mark * squash) + "\"/>\n";
    }
  }
  page += "</g>\n<g class=\"edges-outliers\">\n";
  for (const edge_point& e : m.edges) {
    if (!e.used) {
      const double half_width = 1.5 * mark;
      const double half_height = half_width * squash;
      page += "<rect x=\"" + coordinate(e.at.x - half_width) + "\" y=\"" +
              coordinate(e.at.y - half_height) + "\" width=\"" +
              coordinate(2.0 * half_width) + "\" height=\"" +
              coordinate(2.0 * half_height) + "\"/>\n";
    }
  }
  page += "</g>\n";
}

// The close-ups of the wall at the ends of the measured sizes, each from
// the slice's own pixels with its own overlay.
void write_close_ups(std::string& page, const report_series& series) {
  const report_picture& picture = series.picture;
  static constexpr const char* end_names[2][2] = {{"left", "right"},
                                                  {"top", "bottom"}};
  page += "<div class=\"close-ups\">\n";
  for (const report_close_up& close_up : picture.close_ups) {
    const image_plane& image = close_up.image;
    std::string address;
    (void)png_address(image, picture.window, address);
    const std::size_t axis = close_up.axis;
    const image_point& other =
        picture.measurement.size_lines[axis][1 - close_up.end];
    const image_point& end = picture.measurement.size_lines[axis][close_up.end];
    const bool first = axis == along_rows ? end.x <= other.x : end.y <= other.y;
    const std::string caption =
        std::string(channel_name(series.channels[axis])) + ", " +
        end_names[axis][first ? 0 : 1] + " end";
    if (address.empty() || !has_pixels(image)) {
      page += "<p class=\"missing\">No close-up of " + caption + ".</p>\n";
      continue;
    }
    const std::string columns_text =
        fixed_text(static_cast<double>(image.columns), 0);
    const std::string rows_text =
        fixed_text(static_cast<double>(image.rows), 0);
    const double longer_side =
        static_cast<double>(std::max(image.rows, image.columns));
    const double width_mm =
        static_cast<double>(image.columns) * image.column_spacing_mm;
    const double height_mm =
        static_cast<double>(image.rows) * image.row_spacing_mm;
    const double scale = close_up_side_mm / std::max(width_mm, height_mm);
    section_measurement overlay;
    overlay.edges = close_up.edges;
    overlay.outline = close_up.outline;
    overlay.size_lines[axis] = close_up.size_line;
    page +=
        "<figure class=\"close-up\">\n<svg xmlns=\"http://www.w3.org/"
        "2000/svg\" class=\"close-up\" viewBox=\"-0.5 -0.5 ";
    page += columns_text;
    page += " ";
    page += rows_text;
    page += "\" preserveAspectRatio=\"none\" width=\"";
    page += fixed_text(width_mm * scale, 1);
    page += "mm\" height=\"";
    page += fixed_text(height_mm * scale, 1);
    page += "mm\"";
    const double printed_scale =
        printed_close_up_side_mm / std::max(width_mm, height_mm);
    page += printed_size(width_mm * printed_scale, height_mm * printed_scale);
    page += ">\n<image x=\"-0.5\" y=\"-0.5\" width=\"";
    page += columns_text;
    page += "\" height=\"";
    page += rows_text;
    page += "\" preserveAspectRatio=\"none\" href=\"";
    page += address;
    page += "\"/>\n";
    write_overlay(page, overlay, longer_side / 120.0,
                  image.column_spacing_mm / image.row_spacing_mm, {axis});
    page += "</svg>\n<figcaption>" + caption + "</figcaption>\n</figure>\n";
  }
  page += "</div>\n";
}

// The series' value of an image axis as its picture label shows it:
// "189.24 mm", "not used" or "not measured".
std::string series_value_label(const report_series& series, std::size_t axis) {
  if (series.sizes[axis].measured) {
    return fixed_text(series.sizes[axis].size_mm, 2) + " mm";
  }
  return series.why_not[axis].empty() ? "not measured" : "not used";
}

// Writes the label of each measured size in the picture's pixel
// coordinates: its channel and the series' value on the first line, this
// slice's own size on the second, `font` high, and scaled by `squash` (the
// pixel aspect) to look upright. A label whose place is not a finite number
// goes to 0, as any coordinate of the overlay does.
void write_size_labels(std::string& page, const report_series& series,
                       double font, double squash) {
  const section_measurement& m = series.picture.measurement;
  // The labels sit beside each line, a third of the way along, away from
  // the crossing in the middle and from the wall; the one across above its
  // line, the one down to the right of it.
  page += "<g class=\"size-labels\">\n";
  for (std::size_t axis = 0; axis < 2; ++axis) {
    const image_point& a = m.size_lines[axis][0];
    const image_point& b = m.size_lines[axis][1];
    const bool across = axis == along_rows;
    const double x = a.x + 0.3 * (b.x - a.x) + (across ? 0.0 : 0.5 * font);
    const double y = a.y + 0.3 * (b.y - a.y) - (across ? 1.6 * font : 0.0);
    page += "<text transform=\"translate(" + coordinate(x) + " " +
            coordinate(y) + ") scale(1 " + fixed_text(squash, 6) +
            ")\" font-size=\"" + coordinate(font) + "\"" +
            (across ? " text-anchor=\"middle\"" : "") + "><tspan x=\"0\">" +
            channel_name(series.channels[axis]) + " " +
            series_value_label(series, axis) +
            "</tspan><tspan x=\"0\" dy=\"1.2em\" class=\"this-slice\">this "
            "slice: " +
            fixed_text(m.size_mm[axis], 2) + " mm</tspan></text>\n";
  }
  page += "</g>\n";
}

// ---- Plots --------------------------------------------------------------

// Where a plot's frame lies in its view box, in the view box's units, how
// large the plot is printed, and where the labels of its axes' ends stand.
struct plot_box {
  const char* kind;  // the svg element's class
  const char* print_width;
  const char* print_height;
  double width;
  double height;
  double left;  // the room for the value axis' labels
  double right;
  double top;
  double bottom;  // the room for the position axis' labels
  // The gap between the value labels' ends and the frame, and how far below
  // the frame's top the largest value's baseline lies.
  double value_label_gap;
  double high_label_drop;
  double position_label_y;  // the baseline of the position axis' labels
};

// A plot's box and what its frame spans: the positions from `first` to
// `last` across, the values from `low` to `high` up. It starts empty (each
// end infinite, first above last) and grows with `take`.
struct plot_scale {
  plot_box box;
  double first = std::numeric_limits<double>::infinity();
  double last = -std::numeric_limits<double>::infinity();
  double low = std::numeric_limits<double>::infinity();
  double high = -std::numeric_limits<double>::infinity();

  // Widens the span to hold a point at `position` whose bar runs from
  // `least` to `largest`: the least value lowers only the frame's bottom,
  // the largest raises only its top.
  void take(double position, double least, double largest) {
    first = std::min(first, position);
    last = std::max(last, position);
    low = std::min(low, least);
    high = std::max(high, largest);
  }
  // Widens the span to hold a value.
  void take_value(double value) {
    low = std::min(low, value);
    high = std::max(high, value);
  }

  // The place of a position across the view box: in the frame's middle
  // when the positions span nothing.
  double x_at(double position) const {
    const double across = box.width - box.left - box.right;
    return last > first
               ? box.left + (position - first) / (last - first) * across
               : box.left + 0.5 * across;
  }
  // The place of a value down the view box, the largest at the frame's top.
  double y_at(double value) const {
    return box.top +
           (high - value) / (high - low) * (box.height - box.top - box.bottom);
  }
};

// Writes the opening svg element of a plot of `box`, labelled `label`
// (escaped already) for readers of the page that do not see it.
void write_plot_start(std::string& page, const plot_box& box,
                      const std::string& label) {
  page += std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"") +
          box.kind + "\" viewBox=\"0 0 " + fixed_text(box.width, 0) + " " +
          fixed_text(box.height, 0) + "\" width=\"" + box.print_width +
          "\" height=\"" + box.print_height + "\" role=\"img\" aria-label=\"" +
          label + "\">\n";
}

// Writes a plot's frame and the labels of its axes' ends: `high` and `low`
// at the top and bottom of the value axis, `first` and `last` at the left
// and right of the position axis. The labels are markup already.
void write_plot_frame(std::string& page, const plot_box& box,
                      const std::string& high, const std::string& low,
                      const std::string& first, const std::string& last) {
  page += "<rect class=\"frame\" x=\"" + fixed_text(box.left, 1) + "\" y=\"" +
          fixed_text(box.top, 1) + "\" width=\"" +
          fixed_text(box.width - box.left - box.right, 1) + "\" height=\"" +
          fixed_text(box.height - box.top - box.bottom, 1) + "\"/>\n";
  const std::string value_x = fixed_text(box.left - box.value_label_gap, 1);
  page += "<text x=\"" + value_x + "\" y=\"" +
          fixed_text(box.top + box.high_label_drop, 1) +
          "\" text-anchor=\"end\">" + high + "</text>\n<text x=\"" + value_x +
          "\" y=\"" + fixed_text(box.height - box.bottom, 1) +
          "\" text-anchor=\"end\">" + low + "</text>\n";
  const std::string position_y = fixed_text(box.position_label_y, 1);
  page += "<text x=\"" + fixed_text(box.left, 1) + "\" y=\"" + position_y +
          "\">" + first + "</text>\n<text x=\"" +
          fixed_text(box.width - box.right, 1) + "\" y=\"" + position_y +
          "\" text-anchor=\"end\">" + last + "</text>\n";
}

// ---- Drift along the stack ---------------------------------------------

// The plot of one size against the slice's position, in its own units.
constexpr plot_box drift_box = {
    "drift",   // kind
    "80mm",    // print_width
    "36.7mm",  // print_height
    240.0,     // width
    110.0,     // height
    44.0,      // left
    8.0,       // right
    6.0,       // top
    20.0,      // bottom
    2.0,       // value_label_gap
    6.0,       // high_label_drop
    98.0,      // position_label_y: 8 below the frame
};

// Whether a size is plotted: used, with finite slices at two or more
// positions.
bool drift_plotted(const stack_size& size) {
  if (!size.used) {
    return false;
  }
  double lowest = std::numeric_limits<double>::infinity();
  double highest = -lowest;
  for (const size_point& p : size.points) {
    if (std::isfinite(p.position_mm) && std::isfinite(p.size_mm)) {
      lowest = std::min(lowest, p.position_mm);
      highest = std::max(highest, p.position_mm);
    }
  }
  return highest > lowest;
}

// The fitted line's size at a position: through the value used at its
// position, with the drift's slope.
double drift_line_at(const stack_size& size, double position) {
  const double slope = size.drift_mm_per_100mm / 100.0;
  return size.size_mm + slope * (position - size.position_mm);
}

// An uncertainty bar's half length: 0 for one that is not a finite number.
double bar_of(double uncertainty) {
  return std::isfinite(uncertainty) ? uncertainty : 0.0;
}

// What a drift plot shows: its scale, and whether the value used and the
// fitted line are drawn (each only where its numbers are finite).
struct drift_view {
  plot_scale scale{drift_box};
  bool value_shown = false;
  bool line_shown = false;
};

// Returns the view of a size's drift plot: the frame spans the finite
// slices with their bars, the value used with its bar and the fitted
// line's ends; a span of no values is widened by 1 mm either way.
drift_view drift_view_of(const stack_size& size) {
  drift_view view;
  plot_scale& scale = view.scale;
  for (const size_point& p : size.points) {
    if (std::isfinite(p.position_mm) && std::isfinite(p.size_mm)) {
      scale.take(p.position_mm, p.size_mm - bar_of(p.uncertainty_mm),
                 p.size_mm + bar_of(p.uncertainty_mm));
    }
  }
  view.value_shown =
      std::isfinite(size.position_mm) && std::isfinite(size.size_mm);
  if (view.value_shown) {
    scale.take(size.position_mm, size.size_mm - bar_of(size.uncertainty_mm),
               size.size_mm + bar_of(size.uncertainty_mm));
  }
  view.line_shown = size.drift_known && view.value_shown &&
                    std::isfinite(drift_line_at(size, scale.first)) &&
                    std::isfinite(drift_line_at(size, scale.last));
  if (view.line_shown) {
    scale.take_value(drift_line_at(size, scale.first));
    scale.take_value(drift_line_at(size, scale.last));
  }
  if (!(scale.high > scale.low)) {
    scale.low -= 1.0;
    scale.high += 1.0;
  }
  return view;
}

// Writes the titles of a drift plot's axes: the position across, the
// size's channel `name` (escaped) up.
void write_drift_axis_titles(std::string& page, const std::string& name) {
  const plot_box& box = drift_box;
  page += "<text x=\"" +
          fixed_text(0.5 * (box.left + box.width - box.right), 1) + "\" y=\"" +
          fixed_text(box.height - 3.0, 1) +
          "\" text-anchor=\"middle\">position along the stack [mm]</text>\n";
  page += "<text transform=\"translate(9 " +
          fixed_text(0.5 * (box.top + box.height - box.bottom), 1) +
          ") rotate(-90)\" text-anchor=\"middle\">" + name + " [mm]</text>\n";
}

// Writes a point of a drift plot to `group`: its circle, after its
// uncertainty bar where that is longer than nothing.
void write_drift_mark(std::string& group, const plot_scale& scale,
                      double position, double value, double uncertainty) {
  const std::string x = fixed_text(scale.x_at(position), 2);
  const double u = bar_of(uncertainty);
  if (u > 0.0) {
    group += "<line x1=\"" + x + "\" y1=\"" +
             fixed_text(scale.y_at(value - u), 2) + "\" x2=\"" + x +
             "\" y2=\"" + fixed_text(scale.y_at(value + u), 2) + "\"/>\n";
  }
  group += "<circle cx=\"" + x + "\" cy=\"" + fixed_text(scale.y_at(value), 2) +
           "\" r=\"2.2\"/>\n";
}

// Writes what a drift plot draws in its frame: the fitted line, the finite
// slices in two groups (used, left out) and the value used in a third.
void write_drift_marks(std::string& page, const stack_size& size,
                       const drift_view& view) {
  const plot_scale& scale = view.scale;
  if (view.line_shown) {
    page += "<line class=\"fit\" x1=\"" +
            fixed_text(scale.x_at(scale.first), 2) + "\" y1=\"" +
            fixed_text(scale.y_at(drift_line_at(size, scale.first)), 2) +
            "\" x2=\"" + fixed_text(scale.x_at(scale.last), 2) + "\" y2=\"" +
            fixed_text(scale.y_at(drift_line_at(size, scale.last)), 2) +
            "\"/>\n";
  }
  std::string used;
  std::string left_out;
  for (const size_point& p : size.points) {
    if (std::isfinite(p.position_mm) && std::isfinite(p.size_mm)) {
      write_drift_mark(p.used ? used : left_out, scale, p.position_mm,
                       p.size_mm, p.uncertainty_mm);
    }
  }
  page += "<g class=\"slices\">\n" + used + "</g>\n<g class=\"left-out\">\n" +
          left_out + "</g>\n<g class=\"value-used\">\n";
  if (view.value_shown) {
    write_drift_mark(page, scale, size.position_mm, size.size_mm,
                     size.uncertainty_mm);
  }
  page += "</g>\n";
}

// Writes the plot of one size against the slice's position, as SVG with a
// caption: each slice's size with its uncertainty bar (hollow when left out
// of the fit), the fitted line across the slices' span, and the value used
// with its uncertainty at its position. The frame spans the slices'
// positions and the sizes with their bars; a slice or bar that is not a
// finite number is left out.
void write_drift_plot(std::string& page, const stack_size& size,
                      const char* channel) {
  const drift_view view = drift_view_of(size);
  const plot_scale& scale = view.scale;
  const std::string name = escape_html(channel);
  page += "<figure class=\"drift\">\n";
  write_plot_start(page, drift_box, name + " against the slice's position");
  write_plot_frame(page, drift_box, fixed_text(scale.high, 2),
                   fixed_text(scale.low, 2), fixed_text(scale.first, 1),
                   fixed_text(scale.last, 1));
  write_drift_axis_titles(page, name);
  write_drift_marks(page, size, view);
  page += "</svg>\n<figcaption>" + name +
          ": the slices &#177; their uncertainty (hollow: left out), " +
          (view.line_shown ? std::string("the fitted line, ") : std::string()) +
          "the value used (red): " + fixed_text(size.size_mm, 2) +
          " mm &#177; " + fixed_text(size.uncertainty_mm, 2) + " at " +
          fixed_text(size.position_mm, 1) + " mm.</figcaption>\n</figure>\n";
}

// Writes the plots of the series' used sizes against the slice's position,
// side by side; nothing when no size has slices at two positions.
void write_drift_plots(std::string& page, const report_series& series) {
  std::string plots;
  for (std::size_t axis = 0; axis < 2; ++axis) {
    if (drift_plotted(series.fits[axis])) {
      write_drift_plot(plots, series.fits[axis],
                       channel_name(series.channels[axis]));
    }
  }
  if (!plots.empty()) {
    page += "<div class=\"drifts\">\n" + plots + "</div>\n";
  }
}

// Returns the opening of the picture's SVG and the slice's image in it, the
// PNG at `address`: in pixel units, sized on screen and in print to keep the
// physical aspect of `image`.
std::string picture_start(const image_plane& image,
                          const std::string& address) {
  const auto rows = static_cast<double>(image.rows);
  const auto columns = static_cast<double>(image.columns);
  // The picture keeps the physical aspect of the image.
  const double width_mm = columns * image.column_spacing_mm;
  const double height_mm = rows * image.row_spacing_mm;
  const double scale =
      std::min(picture_width_mm / width_mm, picture_height_mm / height_mm);
  const double printed_scale = std::min(picture_width_mm / width_mm,
                                        printed_picture_height_mm / height_mm);
  const std::string columns_text = fixed_text(columns, 0);
  const std::string rows_text = fixed_text(rows, 0);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"picture\" "
         "viewBox=\"-0.5 -0.5 " +
         columns_text + " " + rows_text +
         "\" preserveAspectRatio=\"none\" width=\"" +
         fixed_text(width_mm * scale, 1) + "mm\" height=\"" +
         fixed_text(height_mm * scale, 1) + "mm\"" +
         printed_size(width_mm * printed_scale, height_mm * printed_scale) +
         " role=\"img\" aria-label=\"the slice with the edges found\">\n" +
         "<image x=\"-0.5\" y=\"-0.5\" width=\"" + columns_text +
         "\" height=\"" + rows_text +
         "\" preserveAspectRatio=\"none\" href=\"" + address + "\"/>\n";
}

// Returns the picture's caption: the key to its overlay, its grey window
// and, when it is reduced, by how much.
std::string picture_caption(const report_picture& picture) {
  return "<figcaption><span class=\"key used\">&#9679;</span> edge points "
         "used <span class=\"key outlier\">&#9632;</span> left out "
         "<span class=\"key outline\">&#9473;</span> fitted outline "
         "<span class=\"key size\">&#9473;</span> measured sizes, labelled "
         "with the series' value and this slice's (dashed: not used by the "
         "series); grey window " +
         fixed_text(picture.window.low, 1) + " to " +
         fixed_text(picture.window.high, 1) +
         (picture.factor > 1 ? "; reduced " + std::to_string(picture.factor) +
                                   " times, the close-ups at full resolution"
                             : std::string()) +
         ".</figcaption>\n</figure>\n";
}

// Writes the picture of one series with its overlay and, beside it, the
// plots of its sizes along the stack, then close-ups of the wall at the ends
// of the measured sizes; or a line saying why there is no picture, and the
// plots.
void write_picture(std::string& page, const report_series& series) {
  const report_picture& picture = series.picture;
  const image_plane& image = picture.image;
  if (!has_pixels(image) || !spacing_known(image)) {
    page +=
        "<p class=\"missing\">No picture: the image has no usable pixels "
        "or pixel spacing.</p>\n";
    write_drift_plots(page, series);
    return;
  }
  std::string address;
  const plain_status encoded = png_address(image, picture.window, address);
  if (!encoded.ok()) {
    page += "<p class=\"missing\">No picture: " + escape_html(encoded.phrase) +
            ".</p>\n";
    write_drift_plots(page, series);
    return;
  }
  page += "<div class=\"picture-row\">\n<figure class=\"picture\">\n";
  page += picture_start(image, address);
  const section_measurement& m = picture.measurement;
  const bool measured = m.fault == measurement_fault::none;
  if (measured) {
    // A shape drawn in pixel units is stretched by the pixel aspect; this
    // factor on its vertical extent makes it look as it should.
    const double squash = image.column_spacing_mm / image.row_spacing_mm;
    const double longer_side =
        static_cast<double>(std::max(image.rows, image.columns));
    const double font = longer_side / 40.0;  // label height
    // A size measured in this slice that the series does not use, such as
    // a chord, is drawn dashed.
    const std::array<bool, 2> unused = {!series.sizes[0].measured,
                                        !series.sizes[1].measured};
    write_overlay(page, m, longer_side / 500.0, squash, {0, 1}, unused);
    write_size_labels(page, series, font, squash);
  }
  page += "</svg>\n";
  page += picture_caption(picture);
  write_drift_plots(page, series);
  page += "</div>\n";
  if (measured) {
    write_close_ups(page, series);
  }
}

// ---- Page -------------------------------------------------------------

constexpr std::string_view page_style = R"(
body { font-family: "DejaVu Sans", "Liberation Sans", Arial, sans-serif;
  color: #1a1a1a; background: #ffffff; margin: 0 auto; max-width: 190mm;
  padding: 8mm; font-size: 10.5pt; line-height: 1.35;
  overflow-wrap: break-word; }
p.fit, span.origin, p.series-facts, ul.notes li, ul.warnings li, h2, h3 {
  overflow-wrap: anywhere; }
h1 { font-size: 18pt; margin: 0 0 2mm 0; }
h2 { font-size: 13pt; margin: 6mm 0 2mm 0; border-bottom: 1px solid #b0b0b0; }
h3 { font-size: 11pt; margin: 4mm 0 1.5mm 0; }
table { border-collapse: collapse; margin: 1mm 0 3mm 0; }
th, td { border: 1px solid #c8c8c8; padding: 1mm 2.5mm; text-align: left;
  vertical-align: top; }
th { background: #eef1f5; font-weight: 600; }
td.number { text-align: right; font-variant-numeric: tabular-nums;
  white-space: nowrap; }
table.facts th { width: 42mm; }
.typed { color: #8a4b00; font-weight: 600; }
.measured { color: #0b6b2e; font-weight: 600; }
ul.warnings li { color: #9b1c1c; }
.none { color: #666666; font-style: italic; }
ul.files { font-family: "DejaVu Sans Mono", monospace;
  font-size: 8pt; margin: 0; padding-left: 5mm; word-break: break-all; }
ul.files li { break-inside: avoid; }
figure.picture { margin: 3mm 0; width: min-content; }
svg.picture { display: block; background: #000000;
  border: 2px solid #1f4e9c; }
polygon.outline { fill: none; stroke: #00e5ff; stroke-width: 1.2;
  vector-effect: non-scaling-stroke; }
g.edges-used { fill: #39ff14; fill-opacity: 0.8; }
g.edges-outliers { fill: #ff2d2d; }
g.size-lines line { stroke: #ffd400; stroke-width: 1.5;
  vector-effect: non-scaling-stroke; }
g.size-lines line.unused { stroke-dasharray: 6 4; }
svg.picture g.size-labels tspan.this-slice { font-weight: 400; }
section.sign-off { break-inside: avoid; page-break-inside: avoid; }
table.sign-off { width: 100%; table-layout: fixed; }
table.sign-off th { width: 24mm; }
table.sign-off td { height: 10mm; }
svg.picture g.size-labels text { fill: #ffd400; stroke: #000000;
  stroke-width: 3; paint-order: stroke; vector-effect: non-scaling-stroke;
  font-weight: 700; }
p.series-facts, p.fit { margin: 1mm 0 2mm 0; }
span.origin { font-size: 8.5pt; color: #333333; }
div.close-ups { display: flex; gap: 3mm; flex-wrap: wrap; margin: 1mm 0 2mm 0; }
figure.close-up { margin: 0; }
svg.close-up { display: block; background: #000000; border: 1px solid #777777; }
figure.close-up figcaption { margin-top: 0.5mm; }
figcaption { font-size: 9pt; color: #333333; margin-top: 1.5mm; }
.key { font-weight: 700; }
.key.used { color: #1f9e0a; }
.key.outlier { color: #d61f1f; }
.key.outline { color: #0097a7; }
.key.size { color: #c9a400; }
.missing { color: #9b1c1c; font-weight: 600; }
table.earlier { font-size: 8pt; }
table.earlier th, table.earlier td { padding: 0.5mm 1.2mm; }
svg.trend { display: block; margin: 1mm 0; }
svg.trend rect.frame { fill: none; stroke: #b0b0b0; stroke-width: 0.5; }
svg.trend text { font-size: 7px; fill: #333333; }
svg.trend polyline { stroke-width: 1; }
svg.trend line.bar { stroke-width: 0.8; }
p.key-line { font-size: 9pt; margin: 0 0 2mm 0; }
div.picture-row { display: flex; flex-wrap: wrap; column-gap: 5mm;
  align-items: flex-start; }
div.drifts { display: flex; gap: 4mm; flex-wrap: wrap; margin: 1mm 0 2mm 0;
  break-inside: avoid; page-break-inside: avoid; }
figure.drift { margin: 0; width: 80mm; }
svg.drift { display: block; }
svg.drift rect.frame { fill: none; stroke: #b0b0b0; stroke-width: 0.5; }
svg.drift text { font-size: 7px; fill: #333333; }
svg.drift line.fit { stroke: #1f4e9c; stroke-width: 1; }
svg.drift g.slices { stroke: #1a1a1a; fill: #1a1a1a; stroke-width: 0.8; }
svg.drift g.left-out { stroke: #777777; fill: #ffffff; stroke-width: 0.8; }
svg.drift g.value-used { stroke: #c01818; fill: #c01818; stroke-width: 1.2; }
table.earlier { font-size: 8.5pt; }
table.budget { width: 100%; table-layout: fixed; font-size: 9pt; }
table.budget th, table.budget td { padding: 1mm 1mm; }
table.budget thead th { width: 7.5%; }
table.budget thead th:first-child { width: 7%; }
table.budget thead th:last-child { width: 33%; }
table.budget thead th { font-size: 7pt; overflow-wrap: normal; padding-left: 0.6mm;
  padding-right: 0.6mm; }
@page { size: A4; margin: 12mm; }
@media print {
  body { max-width: none; padding: 0; font-size: 10pt; }
  section.series { break-before: page; page-break-before: always; }
  div.series-main, figure.picture, table, h2, h3 { break-inside: avoid;
    page-break-inside: avoid; }
  h2, h3 { break-after: avoid; page-break-after: avoid; }
  p.series-facts, p.fit { margin: 0.5mm 0 1mm 0; }
  span.origin { font-size: 6.5pt; }
  h3.files { margin: 2mm 0 0.5mm 0; font-size: 9pt; }
  ul.files { font-size: 6.5pt; line-height: 1.15; columns: 2; column-gap: 5mm; }
  figure.picture { margin: 1.5mm 0; }
  svg.picture, svg.close-up { width: var(--print-width);
    height: var(--print-height); }
  div.close-ups { margin: 0.5mm 0 1mm 0; }
  section.sign-off h2 { margin-top: 2mm; }
  table.sign-off td { height: 6.5mm; }
  table.budget { font-size: 8pt; }
  figure.drift, svg.drift { width: 56mm; }
  svg.drift { height: 25.7mm; }
  figure.drift figcaption { font-size: 7pt; margin-top: 0.5mm; }
  div.drifts { margin: 1.5mm 0 1mm 0; flex-direction: column; gap: 2mm; }
  figure.picture figcaption { font-size: 7pt; margin-top: 0.5mm; }
  th, td { padding: 0.6mm 2mm; }
  table.budget th, table.budget td { padding: 0.5mm 1mm; }
  h2 { margin: 3.5mm 0 1.5mm 0; }
  h3 { margin: 2.5mm 0 1mm 0; }
  ul.notes { font-size: 8.5pt; margin: 1mm 0; }
  table.sizes, table.values { font-size: 9pt; }
}
)";

void write_fact(std::string& page, std::string_view label,
                const std::string& value_html) {
  page += "<tr><th>";
  page += label;
  page += "</th><td>" + value_html + "</td></tr>\n";
}

const char* source_name(size_source source) {
  switch (source) {
    case size_source::typed:
      return "typed";
    case size_source::measured:
      return "measured";
    case size_source::none:
      break;
  }
  return "none";
}

// Writes each measured size's uncertainty in its parts, whose root sum of
// squares is the total beside the size (a typed size's is not known), and
// where the size has a true size, the verdict on it as the printout says it.
void write_budget(std::string& page, const report_content& report) {
  page +=
      "<h3>Uncertainty budget [mm] and verdict</h3>\n"
      "<table class=\"budget\">\n<thead><tr><th>Channel</th><th>Edges</th>"
      "<th>Spread</th><th>Sampling</th><th>Edge definition</th>"
      "<th>Trend</th><th>Tilt</th>"
      "<th>Scatter</th><th>Total</th><th>Verdict</th></tr></thead>\n"
      "<tbody>\n";
  for (std::size_t channel = 0; channel < channel_count; ++channel) {
    const report_size& size = report.sizes[channel];
    page += "<tr><th>";
    page += channel_names[channel];
    page += "</th>";
    if (size.source != size_source::measured) {
      page += std::string("<td class=\"none\" colspan=\"9\">") +
              (size.source == size_source::typed ? "typed: not known"
                                                 : "not measured") +
              "</td></tr>\n";
      continue;
    }
    const uncertainty_budget& b = size.budget;
    for (const budget_part& part : budget_parts) {
      page += "<td class=\"number\">" + fixed_text(b.*part.part, 3) + "</td>";
    }
    page +=
        "<td class=\"number\">" + fixed_text(size.uncertainty_mm, 3) + "</td>";
    if (size.has_true_size) {
      const size_verdict verdict =
          judge_size(size.size_mm, size.uncertainty_mm, size.true_size_mm,
                     report.tolerance_percent);
      page += "<td class=\"verdict\">" +
              escape_html(verdict_text(verdict, size.true_size_mm,
                                       report.tolerance_percent)) +
              "</td>";
    } else {
      page += "<td class=\"none\">no true size</td>";
    }
    page += "</tr>\n";
  }
  page += "</tbody>\n</table>\n";
}

void write_sizes(std::string& page, const report_content& report) {
  page +=
      "<h2>Sizes used</h2>\n<table class=\"sizes\">\n<thead><tr>"
      "<th>Channel</th><th>Size [mm]</th><th>&#177; [mm]</th><th>Source</th>"
      "<th>True size [mm]</th><th>Difference [mm]</th>"
      "<th>Difference [%]</th></tr></thead>\n<tbody>\n";
  for (std::size_t channel = 0; channel < channel_count; ++channel) {
    const report_size& size = report.sizes[channel];
    page += "<tr><th>";
    page += channel_names[channel];
    page += "</th>";
    if (size.source == size_source::none) {
      page += "<td class=\"none\" colspan=\"6\">not measured</td></tr>\n";
      continue;
    }
    // A measured size is used to 0.01 mm; a typed one as typed, which a
    // float holds to about 7 digits.
    page +=
        "<td class=\"number\">" +
        (size.source == size_source::measured || !std::isfinite(size.size_mm)
             ? fixed_text(size.size_mm, 2)
             : typed_text(static_cast<float>(size.size_mm))) +
        "</td>" +
        (size.source == size_source::measured
             ? "<td class=\"number\">" + fixed_text(size.uncertainty_mm, 2)
             : std::string("<td class=\"none\">not known")) +
        "</td><td class=\"" + source_name(size.source) + "\">" +
        source_name(size.source);
    // Which series gave a measured size, each named as in the printout.
    for (const std::string& from : size.from_series) {
      page += "<br/>" + escape_html(from);
    }
    if (size.source == size_source::measured &&
        !report.size_readout[channel].empty()) {
      page += "<br/>" + escape_html(report.size_readout[channel]);
    }
    page += "</td>";
    if (size.has_true_size) {
      const double difference = size.size_mm - size.true_size_mm;
      page += "<td class=\"number\">" + fixed_text(size.true_size_mm, 2) +
              "</td><td class=\"number\">" + signed_fixed_text(difference, 2) +
              "</td><td class=\"number\">" +
              signed_fixed_text(100.0 * difference / size.true_size_mm, 2) +
              "</td>";
    } else {
      page += "<td class=\"none\" colspan=\"3\">no true size</td>";
    }
    page += "</tr>\n";
  }
  page += "</tbody>\n</table>\n";
  write_budget(page, report);
}

void write_values(std::string& page, const report_content& report) {
  page +=
      "<h2>Calibration values</h2>\n<table class=\"values\">\n<thead>"
      "<tr><th>Value</th><th>Old (typed)</th><th>New (as printed)</th>" +
      std::string(report.new_value_uncertainty.empty()
                      ? ""
                      : "<th>Standard uncertainty</th>") +
      "</tr></thead>\n<tbody>\n";
  // Old and new values are matched by label; a label on one side only gets
  // an empty cell on the other.
  std::vector<std::string> labels;
  for (const auto* values : {&report.old_values, &report.new_values}) {
    for (const labelled_value& v : *values) {
      if (std::find(labels.begin(), labels.end(), v.label) == labels.end()) {
        labels.push_back(v.label);
      }
    }
  }
  const auto value_of = [](const std::vector<labelled_value>& values,
                           const std::string& label) {
    for (const labelled_value& v : values) {
      if (v.label == label) {
        return escape_html(v.value);
      }
    }
    return std::string();
  };
  for (const std::string& label : labels) {
    page +=
        "<tr><th>" + escape_html(label) + "</th><td class=\"number\">" +
        value_of(report.old_values, label) + "</td><td class=\"number\">" +
        value_of(report.new_values, label) + "</td>" +
        (report.new_value_uncertainty.empty()
             ? std::string()
             : "<td class=\"number\">" +
                   value_of(report.new_value_uncertainty, label) + "</td>") +
        "</tr>\n";
  }
  page += "</tbody>\n</table>\n";
}

void write_lines(std::string& page, std::string_view heading,
                 std::string_view list_class,
                 const std::vector<std::string>& lines,
                 std::string_view when_none) {
  page += "<h2>";
  page += heading;
  page += "</h2>\n";
  if (lines.empty()) {
    page += "<p class=\"none\">";
    page += when_none;
    page += "</p>\n";
    return;
  }
  page += "<ul class=\"";
  page += list_class;
  page += "\">\n";
  for (const std::string& line : lines) {
    page += "<li>" + escape_html(line) + "</li>\n";
  }
  page += "</ul>\n";
}

// Writes the series' heading: its number, or its place `index` counting
// from 1 when it has none, and its description when it has one.
void write_series_heading(std::string& page, const report_series& series,
                          std::size_t index) {
  page += "<h2>Series " + (series.series_number.empty()
                               ? std::to_string(index + 1)
                               : escape_html(series.series_number));
  if (!series.description.empty()) {
    page += ": " + escape_html(series.description);
  }
  page += "</h2>\n";
}

// Writes the paragraph of the series' facts: its plane ("unknown plane"
// when not known), the slices measured, the slice's size and spacing, and
// where it comes from with its UID. Without an origin, the manufacturer
// stands in for it when there is one.
void write_series_facts(std::string& page, const report_series& series) {
  page += "<p class=\"series-facts\">" +
          (series.plane.empty() ? std::string("unknown plane")
                                : escape_html(series.plane)) +
          "; " + std::to_string(series.slices_used) + " of " +
          std::to_string(series.slices_read) + " slices measured; " +
          std::to_string(series.picture.slice_columns) + " by " +
          std::to_string(series.picture.slice_rows) + " pixels, " +
          fixed_text(series.picture.slice_column_spacing_mm, 4) + " mm wide, " +
          fixed_text(series.picture.slice_row_spacing_mm, 4) + " mm high";
  if (!series.origin.empty()) {
    // Where the series comes from, as the printout names it, in a smaller
    // type with its UID, so that the series keeps to its page.
    page += "<br/><span class=\"origin\">" + escape_html(series.origin) +
            "; UID " + escape_html(series.uid) +
            (series.acquisition.empty()
                 ? std::string()
                 : "<br/>" + escape_html(series.acquisition)) +
            "</span></p>\n";
  } else {
    if (!series.manufacturer.empty()) {
      page += "; " + escape_html(series.manufacturer);
    }
    page += "<br/>UID " + escape_html(series.uid) + "</p>\n";
  }
}

// Writes the table of the series' size along each image axis beside the
// size in the slice shown. An axis without a size says "not measured", or,
// measured but not a size of the phantom, why it was not used; the slice's
// column says "not measured" when its measurement failed.
void write_series_sizes(std::string& page, const report_series& series) {
  const section_measurement& m = series.picture.measurement;
  const bool measured = m.fault == measurement_fault::none;
  page +=
      "<table class=\"series-sizes\">\n<thead><tr><th>Channel</th>"
      "<th>In the picture</th><th>Series [mm]</th><th>Slices</th>"
      "<th>Slice shown [mm]</th></tr></thead>\n<tbody>\n";
  static constexpr const char* directions[2] = {
      "along the rows, left to right", "down the columns, top to bottom"};
  for (std::size_t axis = 0; axis < 2; ++axis) {
    const combined_size& size = series.sizes[axis];
    page += "<tr><th>";
    page += channel_name(series.channels[axis]);
    page += "</th><td>";
    page += directions[axis];
    page += "</td>";
    if (size.measured) {
      page += "<td class=\"number\">" + fixed_text(size.size_mm, 2) +
              " &#177; " + fixed_text(series.uncertainty_mm[axis], 2) +
              "</td><td class=\"number\">" + std::to_string(size.count) +
              "</td>";
    } else if (series.why_not[axis].empty()) {
      page += "<td class=\"none\" colspan=\"2\">not measured</td>";
    } else {
      // Measured, but not a size of the phantom: why, as the printout says.
      page += "<td class=\"none\" colspan=\"2\">not used: " +
              escape_html(series.why_not[axis]) + "</td>";
    }
    page += measured ? "<td class=\"number\">" +
                           fixed_text(m.size_mm[axis], 2) + "</td>"
                     : std::string("<td class=\"none\">not measured</td>");
    page += "</tr>\n";
  }
  page += "</tbody>\n</table>\n";
  std::string along;
  for (std::size_t axis = 0; axis < 2; ++axis) {
    if (series.sizes[axis].measured && !series.position[axis].empty()) {
      along += std::string(along.empty() ? "" : "; ") +
               channel_name(series.channels[axis]) + " " +
               escape_html(series.position[axis]);
    }
  }
  // How the phantom lies, the k-space filter that the files state, and
  // where each size is given.
  std::string stack = escape_html(series.lie);
  stack += std::string(stack.empty() ? "" : "; ") + "k-space filter " +
           (series.k_space_filtering.empty()
                ? std::string("not stated")
                : escape_html(series.k_space_filtering));
  if (!along.empty()) {
    stack += "; " + along;
  }
  page += "<p class=\"stack\">" + stack + ".</p>\n";
}

// Writes how the slice shown was fitted: its file when known (with the
// frame, of a file of several), the residual, the rotation and the edge
// points used and left out; or, when the slice was not measured, why.
void write_slice_fit(std::string& page, const report_series& series) {
  const report_picture& picture = series.picture;
  const section_measurement& m = picture.measurement;
  if (m.fault != measurement_fault::none) {
    page += "<p class=\"missing\">The slice shown was not measured: ";
    page += describe(m.fault);
    page += ".</p>\n";
    return;
  }
  page += "<p class=\"fit\">Slice shown, the largest section: ";
  if (!picture.file.empty()) {
    page += escape_html(picture.file);
    if (picture.multi_frame) {
      page += " (frame " + std::to_string(picture.frame) + ")";
    }
    page += "; ";
  }
  page += "fit residual " + fixed_text(m.residual_mm, 3) +
          " mm (RMS), rotation " + fixed_text(m.rotation_degrees, 2) +
          "&#176;, " + std::to_string(picture.edges_used) +
          " edge points used, " + std::to_string(picture.edges_left_out) +
          " left out.</p>\n";
}

// Returns the folder, with its final '/', that all of `files` lie in
// directly or below, or "" when they share none or are fewer than two.
std::string shared_folder(const std::vector<std::string>& files) {
  if (files.size() < 2) {
    return {};
  }
  std::string shared = files.front();
  for (const std::string& file : files) {
    std::size_t same = 0;
    while (same < shared.size() && same < file.size() &&
           shared[same] == file[same]) {
      ++same;
    }
    shared.resize(same);
  }
  const std::size_t slash = shared.rfind('/');
  return slash == std::string::npos ? std::string()
                                    : shared.substr(0, slash + 1);
}

// Writes the heading with the count of the series' files and their names,
// escaped; names in one folder are listed after it, so that the list keeps
// to the series' page. A series without files gets the heading over an
// empty list.
void write_file_list(std::string& page, const report_series& series) {
  const std::string folder = shared_folder(series.files);
  page += "<h3 class=\"files\">Files (" + std::to_string(series.files.size()) +
          ")" +
          (folder.empty() ? std::string() : ", in " + escape_html(folder)) +
          "</h3>\n<ul class=\"files\">\n";
  for (const std::string& file : series.files) {
    page += "<li>" + escape_html(file.substr(folder.size())) + "</li>\n";
  }
  page += "</ul>\n";
}

void write_series(std::string& page, const report_series& series,
                  std::size_t index) {
  // The heading, the facts, the table and the picture stay together on a
  // printed page; the file list may follow onto the next.
  page += "<section class=\"series\">\n<div class=\"series-main\">\n";
  write_series_heading(page, series, index);
  write_series_facts(page, series);
  write_series_sizes(page, series);
  write_slice_fit(page, series);
  write_picture(page, series);
  page += "</div>\n";
  write_file_list(page, series);
  page += "</section>\n";
}

// Writes the block that the printed report is signed in: the site, who
// checked it, the date and the signature, two to a row, each with an empty
// field to be written in.
void write_sign_off(std::string& page) {
  page +=
      "<section class=\"sign-off\">\n<h2>Checked</h2>\n"
      "<table class=\"sign-off\">\n"
      "<tr><th>Site</th><td></td><th>Checked by</th><td></td></tr>\n"
      "<tr><th>Date</th><td></td><th>Signature</th><td></td></tr>\n"
      "</table>\n</section>\n";
}

// ---- Trend --------------------------------------------------------------

// A point of a plot: its time, its value and its standard uncertainty (not
// a number where not known).
struct plot_point {
  double x;
  double y;
  double error;
};

struct plot_line {
  std::string name;
  const char* colour;
  std::vector<plot_point> points;
};

// A plot of values over the runs' times, in its own units.
constexpr plot_box trend_box = {
    "trend",  // kind
    "160mm",  // print_width
    "36mm",   // print_height
    400.0,    // width
    90.0,     // height
    62.0,     // left
    12.0,     // right
    8.0,      // top
    16.0,     // bottom
    3.0,      // value_label_gap
    4.0,      // high_label_drop
    87.0,     // position_label_y: 3 above the view box's bottom
};

// Returns the scale of a plot of `lines`: the finite points' times across,
// their values with their bars up (a bar that is not a finite number
// counts as none). A span of one value is widened by a thousandth of it
// (at least 1e-6) either way; a plot without a finite point keeps the
// empty scale, low above high.
plot_scale trend_scale(const std::vector<plot_line>& lines) {
  plot_scale scale{trend_box};
  for (const plot_line& line : lines) {
    for (const plot_point& p : line.points) {
      if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
        continue;
      }
      const double e = std::isfinite(p.error) ? std::fabs(p.error) : 0.0;
      scale.take(p.x, p.y - e, p.y + e);
    }
  }
  if (scale.low <= scale.high && scale.high - scale.low < 1e-12) {
    const double margin = std::max(std::fabs(scale.high) * 1e-3, 1e-6);
    scale.low -= margin;
    scale.high += margin;
  }
  return scale;
}

// Writes one line of a trend plot in its colour: the polyline through its
// finite points, then each point's circle after its uncertainty bar where
// it has one.
void write_trend_line(std::string& page, const plot_scale& scale,
                      const plot_line& line) {
  std::string points;
  std::string marks;
  for (const plot_point& p : line.points) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
      continue;
    }
    const std::string x = fixed_text(scale.x_at(p.x), 2);
    const std::string y = fixed_text(scale.y_at(p.y), 2);
    points += x;
    points += ",";
    points += y;
    points += " ";
    if (std::isfinite(p.error) && p.error > 0.0) {
      marks += "<line class=\"bar\" x1=\"";
      marks += x;
      marks += "\" x2=\"";
      marks += x;
      marks += "\" y1=\"";
      marks += fixed_text(scale.y_at(p.y - p.error), 2);
      marks += "\" y2=\"";
      marks += fixed_text(scale.y_at(p.y + p.error), 2);
      marks += "\"/>\n";
    }
    marks += "<circle cx=\"";
    marks += x;
    marks += "\" cy=\"";
    marks += y;
    marks += "\" r=\"2\"/>\n";
  }
  page += "<g class=\"line\" stroke=\"" + std::string(line.colour) +
          "\" fill=\"" + line.colour + "\">\n<polyline fill=\"none\" points=\"";
  page += points;
  page += "\"/>\n";
  page += marks;
  page += "</g>\n";
}

// Writes the key of a plot of several lines: each line's name in its
// colour. A plot of one line has none.
void write_plot_key(std::string& page, const std::vector<plot_line>& lines) {
  if (lines.size() <= 1) {
    return;
  }
  page += "<p class=\"key-line\">";
  for (const plot_line& line : lines) {
    page += "<span style=\"color: " + std::string(line.colour) + "\">&#9679; " +
            escape_html(line.name) + "</span> ";
  }
  page += "</p>\n";
}

// Writes one plot of `lines` over the runs' times, as SVG: each line with
// its points and their uncertainty bars, the value axis from the least to
// the largest value (bars included), the time axis from the first run to
// the last, each end labelled. Points that are not finite are left out; a
// plot without any says so instead.
void write_plot(std::string& page, const std::string& title,
                const std::vector<plot_line>& lines, int decimals,
                const std::string& first_label, const std::string& last_label) {
  page += "<h3>" + escape_html(title) + "</h3>\n";
  const plot_scale scale = trend_scale(lines);
  if (!(scale.low <= scale.high)) {
    page += "<p class=\"none\">No value to plot.</p>\n";
    return;
  }
  write_plot_start(page, trend_box, escape_html(title));
  write_plot_frame(page, trend_box, fixed_text(scale.high, decimals),
                   fixed_text(scale.low, decimals), escape_html(first_label),
                   escape_html(last_label));
  for (const plot_line& line : lines) {
    write_trend_line(page, scale, line);
  }
  page += "</svg>\n";
  write_plot_key(page, lines);
}

// Writes the section of the scanner's earlier calibrations: a table of
// them and the plots of the values and the deviations over time; or a line
// saying why there are none.
void write_trend(std::string& page, const report_trend& trend) {
  page +=
      "<section class=\"trend\">\n<h2>Earlier calibrations of this "
      "scanner</h2>\n<p>Scanner: " +
      escape_html(trend.scanner) + "</p>\n";
  if (!trend.scanner_named) {
    page +=
        "<p class=\"none\">The scanner is not named, so no earlier "
        "calibration is looked up (the images name it, or --scanner "
        "NAME).</p>\n</section>\n";
    return;
  }
  if (trend.runs.empty()) {
    page +=
        "<p class=\"none\">No earlier calibration of this scanner is "
        "recorded.</p>\n</section>\n";
    return;
  }
  static constexpr const char* labels[] = {"grdunt", "grnorm[0]", "grnorm[1]",
                                           "grnorm[2]"};
  page +=
      "<table class=\"earlier\">\n<thead><tr><th>Date</th><th>Phantom</th>"
      "<th>Sizes</th><th>X/0 [%]</th><th>Z/1 [%]</th><th>Y/2 [%]</th>";
  for (const char* label : labels) {
    page += std::string("<th>") + label + "</th>";
  }
  page += "</tr></thead>\n<tbody>\n";
  for (const report_earlier_run& run : trend.runs) {
    page += "<tr><td>" + escape_html(run.date_time) + "</td><td>" +
            escape_html(run.phantom) + "</td><td>" + escape_html(run.sources) +
            "</td>";
    for (const double deviation : run.deviation_percent) {
      page +=
          "<td class=\"number\">" + signed_fixed_text(deviation, 2) + "</td>";
    }
    for (std::size_t v = 0; v < run.values.size(); ++v) {
      page += "<td class=\"number\">" + escape_html(run.values[v]);
      // Under the value, so that ten rows of four values fit an A4 page's
      // width; a value from typed sizes has none.
      if (std::isfinite(run.uncertainties[v]) && run.uncertainties[v] > 0.0) {
        page += "<br/>&#177; " + fixed_text(run.uncertainties[v], 6);
      }
      page += "</td>";
    }
    page += "</tr>\n";
  }
  page += "</tbody>\n</table>\n";
  // The plots run from the oldest to the newest.
  const std::string first_label = trend.runs.back().date_time;
  const std::string last_label = trend.runs.front().date_time;
  // Not the picture frame's blue, which the browser check looks for.
  static constexpr const char* colours[] = {"#7b1fa2", "#b8560b", "#2e7d32"};
  for (std::size_t v = 0; v < std::size(labels); ++v) {
    plot_line line{labels[v], colours[0], {}};
    for (const report_earlier_run& run : trend.runs) {
      line.points.push_back({run.days,
                             std::strtod(run.values[v].c_str(), nullptr),
                             run.uncertainties[v]});
    }
    write_plot(page, std::string(labels[v]) + " over time", {line}, 6,
               first_label, last_label);
  }
  std::vector<plot_line> deviations;
  for (std::size_t channel = 0; channel < channel_count; ++channel) {
    plot_line line{channel_names[channel], colours[channel], {}};
    for (const report_earlier_run& run : trend.runs) {
      line.points.push_back({run.days, run.deviation_percent[channel],
                             std::numeric_limits<double>::quiet_NaN()});
    }
    deviations.push_back(std::move(line));
  }
  write_plot(page, "Deviation of each channel's size from the true size [%]",
             deviations, 2, first_label, last_label);
  page += "</section>\n";
}

// ---- Files ------------------------------------------------------------

// The phrase for a new file's fault: the system's phrase in the report's
// words.
std::string new_file_phrase(const status<new_file_fault>& written) {
  switch (written.fault) {
    case new_file_fault::none:
      return {};
    case new_file_fault::folder_not_writable:
      return "cannot write to its folder: " + written.phrase;
    case new_file_fault::not_written:
      return "cannot write the report: " + written.phrase;
    case new_file_fault::exists:
      return "the file exists";
    case new_file_fault::not_placed:
      break;
  }
  return "cannot put the file in place: " + written.phrase;
}

}  // namespace

std::string escape_html(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  while (!text.empty()) {
    char32_t code_point = 0;
    const std::size_t length = utf8_sequence(text, code_point);
    if (length == 0) {
      escaped += replacement_character;
      text.remove_prefix(1);
      continue;
    }
    switch (code_point) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      case '\t':
      case '\n':
      case '\r':
        escaped += ' ';
        break;
      default:
        if (code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F) ||
            code_point == 0xFFFE || code_point == 0xFFFF) {
          escaped += replacement_character;
        } else {
          escaped.append(text.data(), length);
        }
    }
    text.remove_prefix(length);
  }
  return escaped;
}

grey_image apply_window(const image_plane& image,
                        const display_window& window) {
  grey_image grey;
  grey.rows = image.rows;
  grey.columns = image.columns;
  grey.pixels.resize(image.pixels.size());
  const double width = window.high - window.low;
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    const double value = image.pixels[i];
    double level = 0.0;
    if (std::isfinite(value) && width > 0.0) {
      level = std::clamp(255.0 * (value - window.low) / width, 0.0, 255.0);
    }
    grey.pixels[i] = static_cast<std::uint8_t>(std::lround(level));
  }
  return grey;
}

std::string report_html(const report_content& report) {
  std::string page;
  page +=
      "<!DOCTYPE html>\n"
      "<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\" "
      "xml:lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n"
      // The browser itself refuses any script and anything from
      // elsewhere, should the page ever hold either.
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src "
      "'none'; img-src data:; style-src 'unsafe-inline'\"/>\n"
      "<title>Gradient calibration report</title>\n<style>";
  page += page_style;
  page +=
      "</style>\n</head>\n<body>\n<section class=\"summary\">\n"
      "<h1>Gradient calibration report</h1>\n<table class=\"facts\">\n";
  if (!report.scanner.empty()) {
    write_fact(page, "Scanner", escape_html(report.scanner));
  }
  if (!report.scan_date_time.empty()) {
    write_fact(page, "Date of the scan", escape_html(report.scan_date_time));
  }
  write_fact(page, "Date and time", escape_html(report.date_time));
  write_fact(page, "Program",
             "gradient_calibration " + escape_html(report.version));
  write_fact(page, "Run",
             report.dialogue ? std::string("calibration")
                             : std::string("measurement only"));
  if (!report.phantom.empty()) {
    std::string sizes;
    for (std::size_t channel = 0; channel < channel_count; ++channel) {
      sizes += std::string(channel == 0 ? "" : ", ") + channel_names[channel] +
               " " + fixed_text(report.phantom_size_mm[channel], 2) + " mm";
    }
    write_fact(page, "Phantom", escape_html(report.phantom));
    write_fact(
        page,
        report.phantom_sizes_typed ? "Its sizes (typed)" : "Its true sizes",
        sizes);
  }
  write_fact(page, "Series measured", std::to_string(report.series.size()));
  page += "</table>\n";
  write_sizes(page, report);
  if (report.dialogue) {
    write_values(page, report);
    write_lines(page, "Warnings", "warnings", report.warnings, "None.");
  }
  if (!report.notes.empty()) {
    write_lines(page, "Notes", "notes", report.notes, "None.");
  }
  page += "</section>\n";
  if (report.trend.shown) {
    write_trend(page, report.trend);
  }
  for (std::size_t i = 0; i < report.series.size(); ++i) {
    write_series(page, report.series[i], i);
  }
  write_sign_off(page);
  page += "</body>\n</html>\n";
  return page;
}

status<report_check> check_report_path(const std::string& path) {
  if (path.empty()) {
    return failure(report_check::not_writable, "no file name given");
  }
  const status<path_presence> there = presence_of(path);
  if (there.fault == path_presence::folder) {
    return failure(report_check::exists, "a folder of that name exists");
  }
  if (there.fault == path_presence::file) {
    return failure(report_check::exists, "the file exists");
  }
  if (!there.ok()) {
    return failure(report_check::not_writable,
                   "cannot write to its folder: " + there.phrase);
  }
  if (path.back() == '/') {
    return failure(report_check::not_writable,
                   "the name ends in a slash, as a folder's does");
  }
  const status<new_file_fault> probed = probe_folder(folder_of(path));
  if (!probed.ok()) {
    return failure(report_check::not_writable, new_file_phrase(probed));
  }
  return {};
}

plain_status write_report(const std::string& path, std::string_view html) {
  if (path.empty() || path.back() == '/') {
    return failed("no file name given");
  }
  const status<new_file_fault> written = write_new_file(path, html);
  if (!written.ok()) {
    return failed(new_file_phrase(written));
  }
  return {};
}

}  // namespace gradcal
