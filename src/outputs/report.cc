#include "outputs/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "base/text_forms.h"
#include "outputs/measurement_printout.h"

namespace gradcal {
namespace {

// ---- Text -------------------------------------------------------------

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";  // U+FFFD

// A number as the page shows it: `decimals` decimals, or "not a number".
std::string number(double value, int decimals) {
  return fixed_text(value, decimals);
}

// As number(), with a sign in front of a positive value too.
std::string signed_number(double value, int decimals) {
  if (!std::isfinite(value)) {
    return "not a number";
  }
  char text[64];
  (void)std::snprintf(text, sizeof text, "%+.*f", decimals, value);
  return text;
}

// A coordinate or length in the overlay, in pixels.
std::string coordinate(double value) {
  return std::isfinite(value) ? number(value, 3) : std::string("0");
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

// The PNG of `image` through `window` as a data: address, or empty with
// `why` set.
std::string png_address(const image_plane& image, const display_window& window,
                        std::string& why) {
  std::vector<std::uint8_t> png;
  if (!encode_png(apply_window(image, window), png, why)) {
    return {};
  }
  return "data:image/png;base64," + base64(png);
}

// The overlay of a measurement in the pixel coordinates of the picture it
// is drawn on: outline, size lines, edge points used and left out. `mark` is
// an edge point's radius in pixels, `squash` the pixel aspect.
// Only the size lines of the axes in `axes` are drawn.
void write_overlay(std::string& page, const section_measurement& m, double mark,
                   double squash, const std::vector<std::size_t>& axes) {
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
            "\"/>\n";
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
    std::string why;
    const std::string address = png_address(image, picture.window, why);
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
        number(static_cast<double>(image.columns), 0);
    const std::string rows_text = number(static_cast<double>(image.rows), 0);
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
    page += number(width_mm * scale, 1);
    page += "mm\" height=\"";
    page += number(height_mm * scale, 1);
    page += "mm\">\n<image x=\"-0.5\" y=\"-0.5\" width=\"";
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

// Writes the label of each measured size, its channel and size, in the
// picture's pixel coordinates: `font` high, and scaled by `squash` (the
// pixel aspect) to look upright. A label whose place is not a finite number
// goes to 0, as any coordinate of the overlay does.
void write_size_labels(std::string& page, const report_series& series,
                       double font, double squash) {
  const section_measurement& m = series.picture.measurement;
  // The labels sit beside each line, a third of the way along, away from
  // the crossing in the middle and from the wall.
  page += "<g class=\"size-labels\">\n";
  for (std::size_t axis = 0; axis < 2; ++axis) {
    const image_point& a = m.size_lines[axis][0];
    const image_point& b = m.size_lines[axis][1];
    const bool across = axis == along_rows;
    const double x = a.x + 0.3 * (b.x - a.x) + (across ? 0.0 : 0.5 * font);
    const double y = a.y + 0.3 * (b.y - a.y) - (across ? 0.5 * font : 0.0);
    page += "<text transform=\"translate(" + coordinate(x) + " " +
            coordinate(y) + ") scale(1 " + number(squash, 6) +
            ")\" font-size=\"" + coordinate(font) + "\"" +
            (across ? " text-anchor=\"middle\"" : "") + ">" +
            channel_name(series.channels[axis]) + " " +
            number(m.size_mm[axis], 2) + " mm</text>\n";
  }
  page += "</g>\n";
}

// Writes the picture of one series with its overlay, and close-ups of the
// wall at the ends of the measured sizes; or a line saying why there is no
// picture.
void write_picture(std::string& page, const report_series& series) {
  const report_picture& picture = series.picture;
  const image_plane& image = picture.image;
  if (!has_pixels(image) || !spacing_known(image)) {
    page +=
        "<p class=\"missing\">No picture: the image has no usable pixels "
        "or pixel spacing.</p>\n";
    return;
  }
  std::string why;
  const std::string address = png_address(image, picture.window, why);
  if (address.empty()) {
    page += "<p class=\"missing\">No picture: " + escape_html(why) + ".</p>\n";
    return;
  }
  const auto rows = static_cast<double>(image.rows);
  const auto columns = static_cast<double>(image.columns);
  // The picture keeps the physical aspect of the image.
  const double width_mm = columns * image.column_spacing_mm;
  const double height_mm = rows * image.row_spacing_mm;
  const double scale =
      std::min(picture_width_mm / width_mm, picture_height_mm / height_mm);
  // A shape drawn in pixel units is stretched by the pixel aspect; this
  // factor on its vertical extent makes it look as it should.
  const double squash = image.column_spacing_mm / image.row_spacing_mm;
  const double longer_side = std::max(rows, columns);
  const double font = longer_side / 40.0;  // label height
  const std::string columns_text = number(columns, 0);
  const std::string rows_text = number(rows, 0);

  page += "<figure class=\"picture\">\n";
  page +=
      "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"picture\" "
      "viewBox=\"-0.5 -0.5 " +
      columns_text + " " + rows_text +
      "\" preserveAspectRatio=\"none\" width=\"" + number(width_mm * scale, 1) +
      "mm\" height=\"" + number(height_mm * scale, 1) +
      "mm\" role=\"img\" aria-label=\"the slice with the edges found\">\n";
  page += "<image x=\"-0.5\" y=\"-0.5\" width=\"" + columns_text +
          "\" height=\"" + rows_text +
          "\" preserveAspectRatio=\"none\" href=\"" + address + "\"/>\n";

  const section_measurement& m = picture.measurement;
  const bool measured = m.fault == measurement_fault::none;
  if (measured) {
    write_overlay(page, m, longer_side / 500.0, squash, {0, 1});
    write_size_labels(page, series, font, squash);
  }
  page += "</svg>\n";
  page +=
      "<figcaption><span class=\"key used\">&#9679;</span> edge points "
      "used <span class=\"key outlier\">&#9632;</span> left out "
      "<span class=\"key outline\">&#9473;</span> fitted outline "
      "<span class=\"key size\">&#9473;</span> measured sizes; grey "
      "window " +
      number(picture.window.low, 1) + " to " + number(picture.window.high, 1) +
      (picture.factor > 1 ? "; reduced " + std::to_string(picture.factor) +
                                " times, the close-ups at full resolution"
                          : std::string()) +
      ".</figcaption>\n</figure>\n";
  if (measured) {
    write_close_ups(page, series);
  }
}

// ---- Page -------------------------------------------------------------

constexpr std::string_view page_style = R"(
body { font-family: "DejaVu Sans", "Liberation Sans", Arial, sans-serif;
  color: #1a1a1a; background: #ffffff; margin: 0 auto; max-width: 190mm;
  padding: 8mm; font-size: 10.5pt; line-height: 1.35; }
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
figure.picture { margin: 3mm 0; }
svg.picture { display: block; background: #000000;
  border: 2px solid #1f4e9c; }
polygon.outline { fill: none; stroke: #00e5ff; stroke-width: 1.2;
  vector-effect: non-scaling-stroke; }
g.edges-used { fill: #39ff14; fill-opacity: 0.8; }
g.edges-outliers { fill: #ff2d2d; }
g.size-lines line { stroke: #ffd400; stroke-width: 1.5;
  vector-effect: non-scaling-stroke; }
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
table.budget { width: 100%; table-layout: fixed; font-size: 9pt; }
table.budget th, table.budget td { padding: 1mm 1mm; }
table.budget thead th { width: 8.5%; }
table.budget thead th:first-child { width: 9%; }
table.budget thead th:last-child { width: 31.5%; }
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
  ul.files { font-size: 6.5pt; line-height: 1.2; columns: 2; column-gap: 5mm; }
  table.budget { font-size: 8pt; }
  th, td { padding: 0.6mm 2mm; }
  table.budget th, table.budget td { padding: 0.5mm 1mm; }
  h2 { margin: 3.5mm 0 1.5mm 0; }
  h3 { margin: 2.5mm 0 1mm 0; }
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
      "<th>Spread</th><th>Sampling</th><th>Trend</th><th>Tilt</th>"
      "<th>Scatter</th><th>Total</th><th>Verdict</th></tr></thead>\n"
      "<tbody>\n";
  for (std::size_t channel = 0; channel < channel_count; ++channel) {
    const report_size& size = report.sizes[channel];
    page += "<tr><th>";
    page += channel_names[channel];
    page += "</th>";
    if (size.source != size_source::measured) {
      page += std::string("<td class=\"none\" colspan=\"8\">") +
              (size.source == size_source::typed ? "typed: not known"
                                                 : "not measured") +
              "</td></tr>\n";
      continue;
    }
    const uncertainty_budget& b = size.budget;
    for (const double part : {b.edges_mm, b.spread_mm, b.sampling_mm,
                              b.trend_mm, b.tilt_mm, b.scatter_mm}) {
      page += "<td class=\"number\">" + number(part, 3) + "</td>";
    }
    page += "<td class=\"number\">" + number(size.uncertainty_mm, 3) + "</td>";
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
    char typed_text[64];
    (void)std::snprintf(typed_text, sizeof typed_text, "%.7g", size.size_mm);
    page +=
        "<td class=\"number\">" +
        (size.source == size_source::measured || !std::isfinite(size.size_mm)
             ? number(size.size_mm, 2)
             : std::string(typed_text)) +
        "</td>" +
        (size.source == size_source::measured
             ? "<td class=\"number\">" + number(size.uncertainty_mm, 2)
             : std::string("<td class=\"none\">not known")) +
        "</td><td class=\"" + source_name(size.source) + "\">" +
        source_name(size.source);
    // Which series gave a measured size, each named as in the printout.
    for (const std::string& from : size.from_series) {
      page += "<br/>" + escape_html(from);
    }
    page += "</td>";
    if (size.has_true_size) {
      const double difference = size.size_mm - size.true_size_mm;
      page += "<td class=\"number\">" + number(size.true_size_mm, 2) +
              "</td><td class=\"number\">" + signed_number(difference, 2) +
              "</td><td class=\"number\">" +
              signed_number(100.0 * difference / size.true_size_mm, 2) +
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
          number(series.picture.slice_column_spacing_mm, 4) + " mm wide, " +
          number(series.picture.slice_row_spacing_mm, 4) + " mm high";
  if (!series.origin.empty()) {
    // Where the series comes from, as the printout names it, in a smaller
    // type with its UID, so that the series keeps to its page.
    page += "<br/><span class=\"origin\">" + escape_html(series.origin) +
            "; UID " + escape_html(series.uid) + "</span></p>\n";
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
      page += "<td class=\"number\">" + number(size.size_mm, 2) + " &#177; " +
              number(series.uncertainty_mm[axis], 2) +
              "</td><td class=\"number\">" + std::to_string(size.count) +
              "</td>";
    } else if (series.why_not[axis].empty()) {
      page += "<td class=\"none\" colspan=\"2\">not measured</td>";
    } else {
      // Measured, but not a size of the phantom: why, as the printout says.
      page += "<td class=\"none\" colspan=\"2\">not used: " +
              escape_html(series.why_not[axis]) + "</td>";
    }
    page += measured
                ? "<td class=\"number\">" + number(m.size_mm[axis], 2) + "</td>"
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
  if (!series.lie.empty() || !along.empty()) {
    page += "<p class=\"stack\">" + escape_html(series.lie) +
            (along.empty() ? std::string()
                           : (series.lie.empty() ? "" : "; ") + along) +
            ".</p>\n";
  }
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
  page += "fit residual " + number(m.residual_mm, 3) + " mm (RMS), rotation " +
          number(m.rotation_degrees, 2) + "&#176;, " +
          std::to_string(picture.edges_used) + " edge points used, " +
          std::to_string(picture.edges_left_out) + " left out.</p>\n";
}

// Writes the heading with the count of the series' files and their names,
// escaped; a series without files gets the heading over an empty list.
void write_file_list(std::string& page, const report_series& series) {
  page += "<h3 class=\"files\">Files (" + std::to_string(series.files.size()) +
          ")</h3>\n<ul class=\"files\">\n";
  for (const std::string& file : series.files) {
    page += "<li>" + escape_html(file) + "</li>\n";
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

// ---- Files ------------------------------------------------------------

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string system_error(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// Makes a new, empty temporary file in `folder` and returns its descriptor,
// with its name in `name`; or -1 with errno set.
int make_temporary(const std::string& folder, std::string& name) {
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = folder + "/.gradient_calibration-report-" +
           std::to_string(static_cast<long>(getpid())) + "-" +
           std::to_string(counter++) + ".tmp";
    const int fd =
        open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) {
      return fd;
    }
  }
  errno = EEXIST;
  return -1;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Puts the complete file `temporary` into place at `path` without replacing
// anything there; `temporary` is gone afterwards either way. Returns false,
// with `why` set, when `path` exists or the file could not be put there.
bool publish(const std::string& temporary, const std::string& path,
             std::string& why) {
  // A hard link fails when the name exists, however it came there.
  if (link(temporary.c_str(), path.c_str()) == 0) {
    unlink(temporary.c_str());
    return true;
  }
  int error = errno;
  if (error == EEXIST) {
    unlink(temporary.c_str());
    why = "the file exists";
    return false;
  }
  // Some file systems have no hard links; rename without replacing instead.
  bool linking_unsupported =
      error == EPERM || error == ENOTSUP || error == ENOSYS || error == EMLINK;
#if defined(RENAME_NOREPLACE)
  if (linking_unsupported) {
    if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(),
                  RENAME_NOREPLACE) == 0) {
      return true;
    }
    error = errno;
    linking_unsupported = error == EINVAL || error == ENOSYS;
  }
#endif
  if (linking_unsupported && error != EEXIST) {
    // Last resort: claim the name with an empty file of our own, then
    // replace that.
    const int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      close(fd);
      if (rename(temporary.c_str(), path.c_str()) == 0) {
        return true;
      }
      error = errno;
      unlink(path.c_str());
    } else {
      error = errno;
    }
  }
  unlink(temporary.c_str());
  why = error == EEXIST ? std::string("the file exists")
                        : system_error("cannot put the file in place", error);
  return false;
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
               " " + number(report.phantom_size_mm[channel], 2) + " mm";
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
  for (std::size_t i = 0; i < report.series.size(); ++i) {
    write_series(page, report.series[i], i);
  }
  page += "</body>\n</html>\n";
  return page;
}

report_check check_report_path(const std::string& path, std::string& why) {
  if (path.empty()) {
    why = "no file name given";
    return report_check::not_writable;
  }
  struct stat status {};
  if (lstat(path.c_str(), &status) == 0) {
    why = S_ISDIR(status.st_mode) ? "a folder of that name exists"
                                  : "the file exists";
    return report_check::exists;
  }
  if (errno != ENOENT) {
    why = system_error("cannot write to its folder", errno);
    return report_check::not_writable;
  }
  if (path.back() == '/') {
    why = "the name ends in a slash, as a folder's does";
    return report_check::not_writable;
  }
  std::string probe;
  const int fd = make_temporary(folder_of(path), probe);
  if (fd < 0) {
    why = system_error("cannot write to its folder", errno);
    return report_check::not_writable;
  }
  close(fd);
  unlink(probe.c_str());
  return report_check::ok;
}

bool write_report(const std::string& path, std::string_view html,
                  std::string& why) {
  if (path.empty() || path.back() == '/') {
    why = "no file name given";
    return false;
  }
  std::string temporary;
  const int fd = make_temporary(folder_of(path), temporary);
  if (fd < 0) {
    why = system_error("cannot write to its folder", errno);
    return false;
  }
  const bool written = write_all(fd, html);
  int error = errno;
  const bool synced = written && fsync(fd) == 0;
  if (written && !synced) {
    error = errno;
  }
  const bool closed = close(fd) == 0;
  if (synced && !closed) {
    error = errno;
  }
  if (!written || !synced || !closed) {
    unlink(temporary.c_str());
    why = system_error("cannot write the report", error);
    return false;
  }
  return publish(temporary, path, why);
}

}  // namespace gradcal
