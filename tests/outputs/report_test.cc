#include "outputs/report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "outputs/png_decode.h"

namespace gradcal_test {
namespace {

using gradcal::check_report_path;
using gradcal::edge_point;
using gradcal::escape_html;
using gradcal::image_plane;
using gradcal::image_point;
using gradcal::report_check;
using gradcal::report_content;
using gradcal::report_html;
using gradcal::report_series;
using gradcal::section_measurement;
using gradcal::write_report;

constexpr double pi = 3.14159265358979323846;

// ---- Files and folders ----------------------------------------------------

// A fresh empty folder for one test, removed with what is in it.
class scratch_folder {
 public:
  scratch_folder() {
    std::string pattern = ::testing::TempDir() + "report_test-XXXXXX";
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~scratch_folder() {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }
  scratch_folder(const scratch_folder&) = delete;
  scratch_folder& operator=(const scratch_folder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The names in a folder, sorted, without . and ..
std::vector<std::string> folder_entries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string file_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void put_file(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
}

// Runs xmllint on the page; returns what it said (empty: well-formed, no
// warning) or why it could not run.
std::string xmllint_findings(const std::string& page) {
  const scratch_folder folder;
  const std::string file = folder.path() + "/page.html";
  put_file(file, page);
  const std::string command =
      "xmllint --noout '" + file + "' 2>&1; echo \"status $?\"";
  std::FILE* pipe = popen(command.c_str(), "r");  // NOLINT(cert-env33-c)
  if (pipe == nullptr) {
    return "xmllint could not be started";
  }
  std::string said;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    said.append(buffer, got);
  }
  pclose(pipe);
  return said == "status 0\n" ? std::string() : said;
}

bool xmllint_missing() {
  return std::system("xmllint --version >/dev/null 2>&1") != 0;  // NOLINT
}

// ---- Escaping -------------------------------------------------------------

const std::string fffd = "\xEF\xBF\xBD";

TEST(Report, EscapesTextFromFiles) {
  const struct {
    std::string input;
    std::string escaped;
  } cases[] = {
      {"T1 axial", "T1 axial"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"<b onmouseover=x>bold</b>", "&lt;b onmouseover=x&gt;bold&lt;/b&gt;"},
      {"a & b &amp;", "a &amp; b &amp;amp;"},
      {"\"/><svg onload=x>", "&quot;/&gt;&lt;svg onload=x&gt;"},
      {"it's", "it&#39;s"},
      {"]]>", "]]&gt;"},
      {"<!-- x -->", "&lt;!-- x --&gt;"},
      {"tab\tline\nreturn\r", "tab line return "},
      {"bell\x07"
       "escape\x1B",
       "bell" + fffd + "escape" + fffd},
      {std::string("nul\0here", 8), "nul" + fffd + "here"},
      {"\x1F \x7E\x7F", fffd + " ~" + fffd},
      // C1 controls U+0080 to U+009F; U+00A0 is text.
      {"\xC2\x80\xC2\x9F\xC2\xA0", fffd + fffd + "\xC2\xA0"},
      {"M\xC3\xBCller \xE6\x9D\xB1\xE8\x8A\x9D \xF0\x9F\x98\x80",
       "M\xC3\xBCller \xE6\x9D\xB1\xE8\x8A\x9D \xF0\x9F\x98\x80"},
      // ISO 8859-1 bytes, as older files hold them.
      {"\xE9t\xE9", fffd + "t" + fffd},
      {"\x80", fffd},
      {"end\xE6\x9D", "end" + fffd + fffd},
      // Overlong forms of '<' must not turn into markup.
      {"\xC0\xBC", fffd + fffd},
      {"\xE0\x80\xBC", fffd + fffd + fffd},
      {"\xC1\xBF\xC2\x80", fffd + fffd + fffd},
      // Surrogates, and both sides of U+10FFFF.
      {"\xED\xA0\x80", fffd + fffd + fffd},
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"\xF5\x80", fffd + fffd},
      // The non-characters U+FFFE and U+FFFF; U+FFFD is kept.
      {"\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD", fffd + fffd + fffd},
  };
  const bool lint = !xmllint_missing();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    EXPECT_EQ(escape_html(c.input), c.escaped);

    // The same text in every field that comes from a file or the console.
    report_content report;
    report.dialogue = true;
    report.phantom = c.input;
    report.date_time = c.input;
    report.warnings = {c.input};
    report.notes = {c.input};
    report.old_values = {{c.input, c.input}};
    report.new_values = {{c.input, c.input}};
    report_series series;
    series.series_number = c.input;
    series.description = c.input;
    series.uid = c.input;
    series.manufacturer = c.input;
    series.files = {c.input};
    series.plane = c.input;
    report.series = {series};
    const std::string page = report_html(report);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    if (c.input.find_first_of("<>&\"'") != std::string::npos) {
      EXPECT_EQ(page.find(c.input), std::string::npos);
    }
    if (lint) {
      EXPECT_EQ(xmllint_findings(page), "");
    }
  }
  if (!lint) {
    GTEST_SKIP() << "xmllint not found (Debian package libxml2-utils): "
                    "well-formedness not checked";
  }
}

// ---- Safe writing ---------------------------------------------------------

TEST(Report, WritesSafelyOrNotAtAll) {
  enum class setup {
    none,
    old_file,
    dangling_link,
    folder,
    file_as_folder,
    read_only_folder,
    missing_folder
  };
  const struct {
    const char* name;
    setup before;
    std::string relative_path;
    report_check check;
    bool written;
  } cases[] = {
      {"new file", setup::none, "report.html", report_check::ok, true},
      {"existing file", setup::old_file, "report.html", report_check::exists,
       false},
      {"dangling link", setup::dangling_link, "report.html",
       report_check::exists, false},
      {"existing folder", setup::folder, "report.html", report_check::exists,
       false},
      {"folder that is a file", setup::file_as_folder, "plain/report.html",
       report_check::not_writable, false},
      {"missing folder", setup::missing_folder, "missing/report.html",
       report_check::not_writable, false},
      {"read-only folder", setup::read_only_folder, "locked/report.html",
       report_check::not_writable, false},
  };
  const std::string html = "<!DOCTYPE html>\n<html>new report</html>\n";
  const std::string old_record = "the old record\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before == setup::read_only_folder && geteuid() == 0) {
      // Permissions do not hold the superuser back.
      continue;
    }
    const scratch_folder folder;
    const std::string path = folder.path() + "/" + c.relative_path;
    switch (c.before) {
      case setup::none:
      case setup::missing_folder:
        break;
      case setup::old_file:
        put_file(path, old_record);
        break;
      case setup::dangling_link:
        ASSERT_EQ(symlink("nowhere.html", path.c_str()), 0);
        break;
      case setup::folder:
        ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
        break;
      case setup::file_as_folder:
        put_file(folder.path() + "/plain", old_record);
        break;
      case setup::read_only_folder:
        ASSERT_EQ(mkdir((folder.path() + "/locked").c_str(), 0555), 0);
        break;
    }
    const std::vector<std::string> entries_before =
        folder_entries(folder.path());

    const gradcal::status<report_check> checked = check_report_path(path);
    EXPECT_EQ(checked.fault, c.check) << checked.phrase;
    EXPECT_EQ(c.check == report_check::ok, checked.phrase.empty())
        << checked.phrase;
    // The check itself leaves nothing behind.
    EXPECT_EQ(folder_entries(folder.path()), entries_before);

    const gradcal::plain_status written = write_report(path, html);
    const std::string& why = written.phrase;
    EXPECT_EQ(written.ok(), c.written) << why;
    EXPECT_EQ(c.written, why.empty()) << why;
    if (c.written) {
      EXPECT_EQ(folder_entries(folder.path()),
                std::vector<std::string>{"report.html"});
      EXPECT_EQ(file_text(path), html);
      struct stat status {};
      ASSERT_EQ(stat(path.c_str(), &status), 0);
      EXPECT_EQ(status.st_nlink, 1U) << "the temporary name still links it";
    } else {
      EXPECT_EQ(folder_entries(folder.path()), entries_before);
    }
    if (c.before == setup::old_file) {
      EXPECT_EQ(file_text(path), old_record);
      EXPECT_EQ(why, "the file exists");
    }
    if (c.before == setup::dangling_link) {
      EXPECT_EQ(folder_entries(folder.path()),
                std::vector<std::string>{"report.html"});
    }
    if (c.before == setup::read_only_folder) {
      chmod((folder.path() + "/locked").c_str(), 0777);
    }
  }
}

// A write that fails part of the way, as on a full disk: here the file size
// limit stops it after the first few kilobytes.
TEST(Report, FailedWriteLeavesNothing) {
  const scratch_folder folder;
  const std::string path = folder.path() + "/report.html";
  const std::string html(200000, 'x');

  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small_limit = old_limit;
  small_limit.rlim_cur = 8192;
  void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small_limit), 0);
  const gradcal::plain_status outcome = write_report(path, html);
  const bool written = outcome.ok();
  const std::string& why = outcome.phrase;
  setrlimit(RLIMIT_FSIZE, &old_limit);
  (void)std::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(written);
  EXPECT_NE(why.find("cannot write the report"), std::string::npos) << why;
  EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{});
}

// ---- The picture and its overlay ------------------------------------------

// A synthetic slice: a bright section on a dark background, in an image of
// non-square pixels with the section off centre. The edge points are placed
// on the known wall, a few of them flagged as outliers on an insert inside.
struct known_section {
  image_plane image;
  section_measurement measurement;
  // True when pixel coordinates (x, y) lie inside the section.
  bool (*inside)(const known_section&, double x, double y);
  // The distance in pixels from (x, y) to the known wall.
  double (*distance_to_wall)(const known_section&, double x, double y);
  double centre_x;
  double centre_y;
  double half_x_mm;  // the radius, or half the width
  double half_y_mm;
  std::vector<image_point> outliers;
};

void fill_pixels(known_section& s) {
  s.image.pixels.assign(s.image.rows * s.image.columns, 0.0F);
  for (std::size_t r = 0; r < s.image.rows; ++r) {
    for (std::size_t c = 0; c < s.image.columns; ++c) {
      const bool in =
          s.inside(s, static_cast<double>(c), static_cast<double>(r));
      // Background noise-free at 20, phantom at 900.
      s.image.pixels[r * s.image.columns + c] = in ? 900.0F : 20.0F;
    }
  }
}

known_section round_section() {
  known_section s{};
  s.image.rows = 96;
  s.image.columns = 128;
  s.image.row_spacing_mm = 1.5;
  s.image.column_spacing_mm = 1.0;
  s.centre_x = 70.3;
  s.centre_y = 45.6;
  s.half_x_mm = 50.0;
  s.half_y_mm = 50.0;
  s.inside = [](const known_section& k, double x, double y) {
    const double dx = (x - k.centre_x) * k.image.column_spacing_mm;
    const double dy = (y - k.centre_y) * k.image.row_spacing_mm;
    return dx * dx + dy * dy <= k.half_x_mm * k.half_x_mm;
  };
  // In pixel coordinates the wall is an ellipse; the radial distance
  // measured in pixels along the ray from the centre bounds the distance
  // to it from above.
  s.distance_to_wall = [](const known_section& k, double x, double y) {
    const double a = k.half_x_mm / k.image.column_spacing_mm;
    const double b = k.half_x_mm / k.image.row_spacing_mm;
    const double dx = x - k.centre_x;
    const double dy = y - k.centre_y;
    const double rho = std::sqrt(dx * dx / (a * a) + dy * dy / (b * b));
    return std::abs(rho - 1.0) * std::sqrt(dx * dx + dy * dy) / rho;
  };
  fill_pixels(s);
  const double a = s.half_x_mm / s.image.column_spacing_mm;
  const double b = s.half_y_mm / s.image.row_spacing_mm;
  for (int i = 0; i < 72; ++i) {
    const double angle = 2.0 * pi * i / 72.0;
    edge_point e;
    e.at = {s.centre_x + a * std::cos(angle), s.centre_y + b * std::sin(angle)};
    if (i % 9 == 4) {
      // An insert inside the wall: 6 pixels inwards.
      e.at = {s.centre_x + (a - 6.0) * std::cos(angle),
              s.centre_y + (b - 6.0) * std::sin(angle)};
      e.used = false;
      s.outliers.push_back(e.at);
    }
    s.measurement.edges.push_back(e);
  }
  for (int i = 0; i < 90; ++i) {
    const double angle = 2.0 * pi * i / 90.0;
    s.measurement.outline.push_back(
        {s.centre_x + a * std::cos(angle), s.centre_y + b * std::sin(angle)});
  }
  s.measurement.size_mm = {100.0, 100.0};
  s.measurement.size_lines = {
      {{{{s.centre_x - a, s.centre_y}, {s.centre_x + a, s.centre_y}}},
       {{{s.centre_x, s.centre_y - b}, {s.centre_x, s.centre_y + b}}}}};
  return s;
}

known_section rectangular_section() {
  known_section s{};
  s.image.rows = 100;
  s.image.columns = 120;
  s.image.row_spacing_mm = 0.9;
  s.image.column_spacing_mm = 1.2;
  s.centre_x = 58.7;
  s.centre_y = 52.2;
  s.half_x_mm = 50.0;
  s.half_y_mm = 30.0;
  s.inside = [](const known_section& k, double x, double y) {
    return std::abs(x - k.centre_x) * k.image.column_spacing_mm <=
               k.half_x_mm &&
           std::abs(y - k.centre_y) * k.image.row_spacing_mm <= k.half_y_mm;
  };
  s.distance_to_wall = [](const known_section& k, double x, double y) {
    const double a = k.half_x_mm / k.image.column_spacing_mm;
    const double b = k.half_y_mm / k.image.row_spacing_mm;
    const double dx = std::abs(x - k.centre_x);
    const double dy = std::abs(y - k.centre_y);
    if (dx <= a && dy <= b) {
      return std::min(a - dx, b - dy);
    }
    return std::hypot(std::max(dx - a, 0.0), std::max(dy - b, 0.0));
  };
  fill_pixels(s);
  const double a = s.half_x_mm / s.image.column_spacing_mm;
  const double b = s.half_y_mm / s.image.row_spacing_mm;
  const double left = s.centre_x - a;
  const double right = s.centre_x + a;
  const double top = s.centre_y - b;
  const double bottom = s.centre_y + b;
  for (int i = 1; i < 20; ++i) {
    const double t = i / 20.0;
    s.measurement.edges.push_back({{left + t * 2.0 * a, top}, true});
    s.measurement.edges.push_back({{left + t * 2.0 * a, bottom}, true});
    s.measurement.edges.push_back({{left, top + t * 2.0 * b}, true});
    s.measurement.edges.push_back({{right, top + t * 2.0 * b}, true});
  }
  // The air bubble: a dark cap under the top wall.
  for (int i = 8; i < 12; ++i) {
    const image_point bubble = {left + i / 20.0 * 2.0 * a, top + 5.0};
    s.measurement.edges.push_back({bubble, false});
    s.outliers.push_back(bubble);
  }
  s.measurement.shape = gradcal::section_shape::rectangular;
  s.measurement.outline = {
      {left, top}, {right, top}, {right, bottom}, {left, bottom}};
  s.measurement.size_mm = {100.0, 60.0};
  s.measurement.size_lines = {{{{{left, s.centre_y}, {right, s.centre_y}}},
                               {{{s.centre_x, top}, {s.centre_x, bottom}}}}};
  return s;
}

// The text between the first `open` after `from` and the next `close`.
std::string between(const std::string& text, const std::string& open,
                    const std::string& close) {
  const std::size_t start = text.find(open);
  if (start == std::string::npos) {
    return "";
  }
  const std::size_t end = text.find(close, start + open.size());
  return text.substr(start + open.size(), end == std::string::npos
                                              ? std::string::npos
                                              : end - start - open.size());
}

std::vector<image_point> ellipse_centres(const std::string& svg) {
  std::vector<image_point> points;
  const std::regex ellipse(R"re(<ellipse cx="([-0-9.]+)" cy="([-0-9.]+)")re");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), ellipse);
       it != std::sregex_iterator(); ++it) {
    points.push_back({std::stod((*it)[1]), std::stod((*it)[2])});
  }
  return points;
}

std::vector<image_point> rect_centres(const std::string& svg) {
  std::vector<image_point> points;
  const std::regex rect(
      R"re(<rect x="([-0-9.]+)" y="([-0-9.]+)" width="([-0-9.]+)" height="([-0-9.]+)")re");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), rect);
       it != std::sregex_iterator(); ++it) {
    points.push_back({std::stod((*it)[1]) + std::stod((*it)[3]) / 2.0,
                      std::stod((*it)[2]) + std::stod((*it)[4]) / 2.0});
  }
  return points;
}

std::vector<std::uint8_t> base64_decode(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  unsigned group = 0;
  int bits = 0;
  for (const char ch : text) {
    const std::string digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t value = digits.find(ch);
    if (value == std::string::npos) {
      break;  // the padding
    }
    group = (group << 6U) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>((group >> bits) & 0xFFU));
    }
  }
  return bytes;
}

TEST(Report, OverlayLiesOnTheKnownEdge) {
  const struct {
    const char* name;
    known_section section;
  } cases[] = {
      {"round, 1.0 x 1.5 mm pixels", round_section()},
      {"rectangular, 1.2 x 0.9 mm pixels", rectangular_section()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const known_section& s = c.section;
    report_content report;
    report_series series;
    series.channels = {0, 1};
    series.picture = picture_for_report(s.image, s.measurement);
    report.series = {series};
    const std::string page = report_html(report);
    const std::string svg = between(page, "<svg", "</svg>");
    ASSERT_FALSE(svg.empty());

    // Pixel centres at whole numbers: the view runs half a pixel beyond.
    const std::string columns = std::to_string(s.image.columns);
    const std::string rows = std::to_string(s.image.rows);
    std::string view_box = "viewBox=\"-0.5 -0.5 ";
    view_box.append(columns).append(" ").append(rows).append("\"");
    EXPECT_NE(svg.find(view_box), std::string::npos);
    std::string image_place = "<image x=\"-0.5\" y=\"-0.5\" width=\"";
    image_place.append(columns)
        .append("\" height=\"")
        .append(rows)
        .append("\"");
    EXPECT_NE(svg.find(image_place), std::string::npos);
    // Shown in the physical aspect of the image.
    const std::smatch size = [&svg] {
      std::smatch m;
      std::regex_search(
          svg, m,
          std::regex(R"re(width="([0-9.]+)mm" height="([0-9.]+)mm")re"));
      return m;
    }();
    ASSERT_EQ(size.size(), 3U);
    const double aspect =
        (static_cast<double>(s.image.columns) * s.image.column_spacing_mm) /
        (static_cast<double>(s.image.rows) * s.image.row_spacing_mm);
    EXPECT_NEAR(std::stod(size[1]) / std::stod(size[2]), aspect, 0.01);

    // Every edge point used lies on the wall, and all of them are there.
    const std::vector<image_point> used =
        ellipse_centres(between(svg, "<g class=\"edges-used\">", "</g>"));
    EXPECT_EQ(used.size(), s.measurement.edges.size() - s.outliers.size());
    for (const image_point& p : used) {
      EXPECT_LT(s.distance_to_wall(s, p.x, p.y), 1.0)
          << "edge point at (" << p.x << ", " << p.y << ")";
    }
    // The outliers are drawn apart, where they were found: off the wall.
    const std::vector<image_point> outliers =
        rect_centres(between(svg, "<g class=\"edges-outliers\">", "</g>"));
    ASSERT_EQ(outliers.size(), s.outliers.size());
    for (std::size_t i = 0; i < outliers.size(); ++i) {
      EXPECT_NEAR(outliers[i].x, s.outliers[i].x, 0.01);
      EXPECT_NEAR(outliers[i].y, s.outliers[i].y, 0.01);
      EXPECT_GT(s.distance_to_wall(s, outliers[i].x, outliers[i].y), 3.0);
    }

    // The picture is the image: rows x columns, the phantom bright and the
    // background dark at the known places.
    const std::vector<std::uint8_t> png =
        base64_decode(between(svg, "href=\"data:image/png;base64,", "\""));
    rgb_picture picture;
    std::string why;
    ASSERT_TRUE(decode_png(png, picture, why)) << why;
    ASSERT_EQ(picture.rows, s.image.rows);
    ASSERT_EQ(picture.columns, s.image.columns);
    for (std::size_t row = 0; row < picture.rows; row += 7) {
      for (std::size_t column = 0; column < picture.columns; column += 5) {
        const double x = static_cast<double>(column);
        const double y = static_cast<double>(row);
        if (s.distance_to_wall(s, x, y) < 1.5) {
          continue;
        }
        const int grey = picture.rgb[3 * (row * picture.columns + column)];
        if (s.inside(s, x, y)) {
          EXPECT_EQ(grey, 255)
              << "inside at row " << row << " column " << column;
        } else {
          EXPECT_EQ(grey, 0)
              << "outside at row " << row << " column " << column;
        }
      }
    }
    if (!xmllint_missing()) {
      EXPECT_EQ(xmllint_findings(page), "");
    }
  }
}

// Each size line on the picture carries the series' value and this slice's
// own; a size the series does not use (a chord) is dashed and labelled so,
// and one it did not measure says that. The scanner and the scan's date head
// the page, the sign-off ends it.
TEST(Report, LabelsTellTheSeriesFromThisSlice) {
  const known_section s = rectangular_section();
  const struct {
    const char* name;
    bool second_measured;
    const char* why_not;
    const char* second_label;
  } cases[] = {
      {"both used", true, "", "Z/1 61.37 mm"},
      {"width a chord", false, "the width is a chord", "Z/1 not used"},
      {"width not measured", false, "", "Z/1 not measured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    report_content report;
    report.scanner = "Maker Model serial 17 station S, 1.5 T";
    report.scan_date_time = "date not given";
    report_series series;
    series.channels = {0, 1};
    series.picture = picture_for_report(s.image, s.measurement);
    series.sizes[0].measured = true;
    series.sizes[0].size_mm = 100.254;
    series.sizes[1].measured = c.second_measured;
    series.sizes[1].size_mm = 61.37;
    series.why_not[1] = c.why_not;
    report.series = {series};
    const std::string page = report_html(report);
    const std::string labels =
        between(page, "<g class=\"size-labels\">", "</g>");
    // The slice's own sizes are the measurement's: 100 and 60 mm.
    EXPECT_NE(labels.find(">X/0 100.25 mm</tspan>"), std::string::npos)
        << labels;
    EXPECT_NE(labels.find(">this slice: 100.00 mm</tspan>"), std::string::npos)
        << labels;
    EXPECT_NE(labels.find(std::string(">") + c.second_label + "</tspan>"),
              std::string::npos)
        << labels;
    EXPECT_NE(labels.find(">this slice: 60.00 mm</tspan>"), std::string::npos)
        << labels;
    const std::string lines = between(between(page, "<svg", "</svg>"),
                                      "<g class=\"size-lines\">", "</g>");
    const std::size_t dashed = lines.find("class=\"unused\"");
    EXPECT_EQ(dashed != std::string::npos, !c.second_measured) << lines;
    // Only the second line, the one down the columns, is dashed.
    EXPECT_EQ(lines.find("class=\"unused\""), lines.rfind("class=\"unused\""));
    EXPECT_NE(page.find("<tr><th>Scanner</th><td>Maker Model serial 17 "
                        "station S, 1.5 T</td></tr>\n<tr><th>Date of the "
                        "scan</th><td>date not given</td></tr>"),
              std::string::npos);
    EXPECT_LT(page.find("<th>Scanner</th>"), page.find("<h2>Sizes used</h2>"));
    const std::size_t sign_off = page.find("<section class=\"sign-off\">");
    ASSERT_NE(sign_off, std::string::npos);
    EXPECT_GT(sign_off, page.rfind("<section class=\"series\">"));
    for (const char* field : {"Site", "Checked by", "Date", "Signature"}) {
      EXPECT_NE(
          page.find(std::string("<th>") + field + "</th><td></td>", sign_off),
          std::string::npos)
          << field;
    }
    if (!xmllint_missing()) {
      EXPECT_EQ(xmllint_findings(page), "");
    }
  }
  // Without images, no scanner is named.
  EXPECT_EQ(report_html({}).find("<th>Scanner</th>"), std::string::npos);
}

// ---- The values -----------------------------------------------------------

TEST(Report, ShowsSizesAndValuesAsUsed) {
  report_content report;
  report.dialogue = true;
  report.phantom = "ACR";
  report.phantom_size_mm = {190.0, 190.0, 148.0};
  // Measured sizes with their uncertainty and the series that gave them; a
  // typed one has neither.
  report.sizes[0] = {gradcal::size_source::measured,
                     190.42,
                     true,
                     190.0,
                     0.03,
                     {"series 5 (axial) from A", "series 7 (coronal) from A"},
                     {}};
  report.sizes[1] = {gradcal::size_source::measured,
                     189.05,
                     true,
                     190.0,
                     0.041,
                     {"series 5 (axial) from A"},
                     {0.02, 0.0, 0.035, 0.0, 0.0, 0.0}};
  report.sizes[2] = {
      gradcal::size_source::typed, 147.5, true, 148.0, 0.0, {}, {}};
  report.old_values = {{"grdunt", "0.8"}};
  report.new_values = {{"grdunt", "0.804211"}};
  report.warnings = {"gradient_calibration: warning: look again"};
  const std::string page = report_html(report);
  // Differences by hand: 0.42 mm = 0.221 %; -0.95 mm = -0.500 %;
  // -0.5 mm = -0.338 %.
  const char* const expected[] = {
      "<td class=\"number\">190.42</td><td class=\"number\">0.03</td>"
      "<td class=\"measured\">measured<br/>series 5 (axial) from A<br/>series "
      "7 (coronal) from A</td>"
      "<td class=\"number\">190.00</td><td class=\"number\">+0.42</td>"
      "<td class=\"number\">+0.22</td>",
      "<td class=\"number\">189.05</td><td class=\"number\">0.04</td>"
      "<td class=\"measured\">measured<br/>series 5 (axial) from A</td>"
      "<td class=\"number\">190.00</td><td class=\"number\">-0.95</td>"
      "<td class=\"number\">-0.50</td>",
      // A typed size's uncertainty is not known, not zero.
      "<td class=\"number\">147.5</td><td class=\"none\">not known</td>"
      "<td class=\"typed\">typed</td>"
      "<td class=\"number\">148.00</td><td class=\"number\">-0.50</td>"
      "<td class=\"number\">-0.34</td>",
      // The budget beside the sizes: a measured size's parts and total, a
      // typed one's not known; the verdict on each measured size: Z/1
      // 189.05 +- 0.041 against 190 mm is -0.50 % +- 0.022 %, X/0 190.42
      // +- 0.03 is +0.221 % +- 0.016 %.
      "<tr><th>Z/1</th><td class=\"number\">0.020</td>"
      "<td class=\"number\">0.000</td><td class=\"number\">0.035</td>"
      "<td class=\"number\">0.000</td>"
      "<td class=\"number\">0.000</td><td class=\"number\">0.000</td>"
      "<td class=\"number\">0.000</td><td class=\"number\">0.041</td>"
      "<td class=\"verdict\">-0.50 % \u00b1 0.02 % of 190.00 mm: beyond what "
      "the scan can "
      "measure</td></tr>",
      "<td class=\"verdict\">+0.22 % \u00b1 0.02 % of 190.00 mm: beyond "
      "what the scan can measure</td></tr>",
      "<tr><th>Y/2</th><td class=\"none\" colspan=\"9\">typed: not "
      "known</td></tr>",
      "<tr><th>grdunt</th><td class=\"number\">0.8</td>"
      "<td class=\"number\">0.804211</td></tr>",
      "<li>gradient_calibration: warning: look again</li>",
  };
  for (const char* text : expected) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
}

TEST(Report, WindowsFromBackgroundToPhantom) {
  const float nan = std::nanf("");
  const struct {
    const char* name;
    std::vector<float> pixels;
    double low;
    double high;
  } cases[] = {
      // 60 % background at 10, 40 % phantom at 200, and one hot pixel and a
      // not-a-number that must not set the window.
      {"background and phantom",
       [&] {
         std::vector<float> p(600, 10.0F);
         p.resize(1000, 200.0F);
         p[999] = 1e9F;
         p[0] = nan;
         return p;
       }(),
       10.0, 200.0},
      {"one value", std::vector<float>(100, 42.0F), 41.5, 42.5},
      {"nothing finite", std::vector<float>(100, nan), 0.0, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    image_plane image;
    image.rows = 1;
    image.columns = c.pixels.size();
    image.pixels = c.pixels;
    const gradcal::display_window window = gradcal::choose_window(image);
    EXPECT_DOUBLE_EQ(window.low, c.low);
    EXPECT_DOUBLE_EQ(window.high, c.high);
  }
}

TEST(Report, EncodesPngOrSaysWhyNot) {
  const struct {
    const char* name;
    gradcal::grey_image image;
    bool encoded;
  } cases[] = {
      {"1 x 1", {1, 1, {200}}, true},
      {"2 x 3", {2, 3, {0, 50, 100, 150, 200, 250}}, true},
      {"no rows", {0, 3, {}}, false},
      {"no columns", {3, 0, {}}, false},
      {"a pixel short", {2, 3, {0, 50, 100, 150, 200}}, false},
      {"a pixel over", {1, 1, {1, 2}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> png = {1, 2, 3};
    const gradcal::plain_status encoded = gradcal::encode_png(c.image, png);
    const std::string& why = encoded.phrase;
    EXPECT_EQ(encoded.ok(), c.encoded) << why;
    EXPECT_EQ(why.empty(), c.encoded) << why;
    if (!c.encoded) {
      EXPECT_TRUE(png.empty());
      continue;
    }
    rgb_picture picture;
    std::string decode_why;
    ASSERT_TRUE(decode_png(png, picture, decode_why)) << decode_why;
    ASSERT_EQ(picture.rows, c.image.rows);
    ASSERT_EQ(picture.columns, c.image.columns);
    for (std::size_t i = 0; i < c.image.pixels.size(); ++i) {
      EXPECT_EQ(picture.rgb[3 * i], c.image.pixels[i]) << "pixel " << i;
    }
  }
}

// ---- The picture kept of a large slice ------------------------------------

// A slice of 2000 rows by 3001 columns of 0.1 mm whose value is its column
// index: reduced by 3 (3001 / 1024 rounded up), picture column j averages
// slice columns 3j to 3j + 2, that is 3j + 1; the last picture column holds
// slice column 3000 alone. The top left block is all NaN, and the block
// beside it has one NaN, at slice column 3 of row 0: its mean is of the
// other eight values, (2 * 3 + 3 * 4 + 3 * 5) / 8 = 4.125.
image_plane column_index_slice() {
  image_plane slice;
  slice.rows = 2000;
  slice.columns = 3001;
  slice.row_spacing_mm = 0.1;
  slice.column_spacing_mm = 0.1;
  slice.pixels.resize(slice.rows * slice.columns);
  for (std::size_t r = 0; r < slice.rows; ++r) {
    for (std::size_t c = 0; c < slice.columns; ++c) {
      slice.pixels[r * slice.columns + c] = static_cast<float>(c);
    }
  }
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 3; ++c) {
      slice.pixels[r * slice.columns + c] = std::nanf("");
    }
  }
  slice.pixels[3] = std::nanf("");
  return slice;
}

TEST(ReportPicture, ReducedByAnAreaAverage) {
  const image_plane slice = column_index_slice();
  section_measurement measured;
  measured.fault = gradcal::measurement_fault::no_phantom;
  const gradcal::report_picture picture =
      gradcal::picture_for_report(slice, measured);
  EXPECT_EQ(picture.factor, 3U);
  ASSERT_EQ(picture.image.columns, 1001U);
  ASSERT_EQ(picture.image.rows, 667U);  // the last block of 2 rows
  EXPECT_DOUBLE_EQ(picture.image.column_spacing_mm, 0.3);
  EXPECT_DOUBLE_EQ(picture.image.row_spacing_mm, 0.3);
  EXPECT_EQ(picture.slice_columns, 3001U);
  EXPECT_DOUBLE_EQ(picture.slice_column_spacing_mm, 0.1);
  const auto at = [&picture](std::size_t r, std::size_t c) {
    return picture.image.pixels[r * picture.image.columns + c];
  };
  EXPECT_TRUE(std::isnan(at(0, 0)));
  EXPECT_FLOAT_EQ(at(0, 1), 4.125F);
  const struct {
    std::size_t row;
    std::size_t column;
    float value;
  } cases[] = {
      {1, 0, 1.0F},        {1, 1, 4.0F},        {0, 2, 7.0F},
      {333, 500, 1501.0F}, {666, 999, 2998.0F}, {666, 1000, 3000.0F},
      {0, 1000, 3000.0F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("row " + std::to_string(c.row) + " column " +
                 std::to_string(c.column));
    EXPECT_FLOAT_EQ(at(c.row, c.column), c.value);
  }
  EXPECT_TRUE(picture.close_ups.empty()) << "no close-ups without a size";
}

// The overlays move to the picture's coordinates: slice pixels 3j to 3j + 2
// make picture pixel j, so slice x becomes (x - 1) / 3. The close-ups are
// the slice's own pixels, 10 mm (100 pixels) either side of each end,
// clipped at the slice's edge, with the points in their own coordinates.
TEST(ReportPicture, OverlaysAndCloseUps) {
  const image_plane slice = column_index_slice();
  section_measurement measured;
  measured.size_mm = {250.0, 150.0};
  // The ends: left and right at row 1000, top at row 40 (clipped: the
  // close-up starts at row 0), bottom at row 1960.
  measured.size_lines = {{{{{250.0, 1000.0}, {2750.0, 1000.0}}},
                          {{{1500.0, 40.0}, {1500.0, 1960.0}}}}};
  measured.outline = {
      {250.0, 1000.0}, {1500.0, 40.0}, {2750.0, 1000.0}, {1500.0, 1960.0}};
  for (int i = 0; i < 90; ++i) {
    measured.edges.push_back({{250.0, 700.0 + 5.0 * i}, true});
  }
  measured.edges.push_back({{260.5, 1001.0}, false});
  const gradcal::report_picture picture =
      gradcal::picture_for_report(slice, measured);
  const section_measurement& m = picture.measurement;
  EXPECT_DOUBLE_EQ(m.size_lines[0][0].x, 83.0);
  EXPECT_DOUBLE_EQ(m.size_lines[0][0].y, 333.0);
  EXPECT_DOUBLE_EQ(m.size_lines[1][1].y, 653.0);
  EXPECT_DOUBLE_EQ(m.outline[1].y, 13.0);
  EXPECT_DOUBLE_EQ(m.size_mm[0], 250.0);
  // Of the 90 edge points used every third is drawn; the one left out is.
  EXPECT_EQ(picture.edges_used, 90U);
  EXPECT_EQ(picture.edges_left_out, 1U);
  ASSERT_EQ(m.edges.size(), 31U);
  EXPECT_DOUBLE_EQ(m.edges.back().at.x, 259.5 / 3.0);
  EXPECT_FALSE(m.edges.back().used);

  ASSERT_EQ(picture.close_ups.size(), 4U);
  const struct {
    std::size_t axis;
    std::size_t end;
    std::size_t rows;
    std::size_t columns;
    double first_column;  // of the slice, the close-up's column 0
    double first_row;
  } cases[] = {
      {0, 0, 201, 201, 150.0, 900.0},
      {0, 1, 201, 201, 2650.0, 900.0},
      {1, 0, 141, 201, 1400.0, 0.0},     // rows 0 to 140
      {1, 1, 140, 201, 1400.0, 1860.0},  // rows 1860 to 1999
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("axis " + std::to_string(c.axis) + " end " +
                 std::to_string(c.end));
    const gradcal::report_close_up* found = nullptr;
    for (const gradcal::report_close_up& close_up : picture.close_ups) {
      if (close_up.axis == c.axis && close_up.end == c.end) {
        found = &close_up;
      }
    }
    ASSERT_NE(found, nullptr);
    const image_plane& image = found->image;
    ASSERT_EQ(image.rows, c.rows);
    ASSERT_EQ(image.columns, c.columns);
    EXPECT_DOUBLE_EQ(image.column_spacing_mm, 0.1);
    // Full resolution: the value is the slice's column index.
    EXPECT_FLOAT_EQ(image.pixels[5 * image.columns + 7],
                    static_cast<float>(c.first_column + 7.0));
    const gradcal::image_point end = found->size_line[c.end];
    const gradcal::image_point slice_end = measured.size_lines[c.axis][c.end];
    EXPECT_DOUBLE_EQ(end.x, slice_end.x - c.first_column);
    EXPECT_DOUBLE_EQ(end.y, slice_end.y - c.first_row);
  }
  // The left end's close-up holds the edge points within 100 pixels of row
  // 1000 (rows 900 to 1100: 41 of them at 5-pixel steps) and the outlier.
  const gradcal::report_close_up& left = picture.close_ups[0];
  ASSERT_EQ(left.axis, 0U);
  ASSERT_EQ(left.end, 0U);
  EXPECT_EQ(left.edges.size(), 42U);
  EXPECT_EQ(left.outline.size(), 4U);

  // The page gives the slice's own size and spacing, not the picture's.
  report_content report;
  report_series series;
  series.channels = {0, 1};
  series.picture = picture;
  report.series = {series};
  const std::string page = report_html(report);
  EXPECT_NE(page.find("3001 by 2000 pixels, 0.1000 mm wide, 0.1000 mm high"),
            std::string::npos);
  EXPECT_NE(page.find("reduced 3 times"), std::string::npos);
}

// An end that a fit gone wrong put off the slice, or at no number, gets no
// close-up, and the page says so instead of drawing one.
TEST(ReportPicture, NoCloseUpOfAnEndOffTheSlice) {
  const known_section s = round_section();
  const struct {
    const char* name;
    image_point end;
  } cases[] = {
      {"far right", {1e300, 45.0}},
      {"far above", {70.0, -1e12}},
      {"beyond the last column by more than the close-up", {139.0, 45.0}},
      {"not a number", {std::nan(""), 45.0}},
      {"infinite", {70.0, std::numeric_limits<double>::infinity()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    section_measurement measured = s.measurement;
    measured.size_lines[gradcal::along_columns][1] = c.end;
    const gradcal::report_picture picture =
        gradcal::picture_for_report(s.image, measured);
    ASSERT_EQ(picture.close_ups.size(), 4U);
    EXPECT_EQ(picture.close_ups[3].image.pixels.size(), 0U);
    EXPECT_GT(picture.close_ups[0].image.pixels.size(), 0U);
    report_content report;
    report_series series;
    series.channels = {0, 1};
    series.picture = picture;
    report.series = {series};
    const std::string page = report_html(report);
    EXPECT_NE(page.find("No close-up of Z/1"), std::string::npos);
  }
}

// The number of the first attribute `name` in `text`; not a number when
// there is none.
double number(const std::string& text, const std::string& name) {
  const std::regex pattern(name + R"re(="([-0-9.]+)")re");
  std::smatch m;
  return std::regex_search(text, m, pattern) ? std::stod(m[1]) : std::nan("");
}

// Every empty element `tag` in `text`, in order.
std::vector<std::string> elements(const std::string& text,
                                  const std::string& tag) {
  std::vector<std::string> found;
  const std::regex pattern("<" + tag + " [^>]*/>");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
       it != std::sregex_iterator(); ++it) {
    found.push_back(it->str());
  }
  return found;
}

// The plot of a size along the stack: each slice where its position and
// size put it in the frame, its bar as long as its uncertainty, the fitted
// line through the value used with the drift's slope, and the value used
// with its own bar. The frame spans the positions and the sizes with their
// bars; worked by hand below for each case.
TEST(ReportDrift, SlicesPlacedByTheirPositionAndSize) {
  struct slice {
    double position;
    double size;
    double uncertainty;
    bool used;
  };
  const struct {
    const char* name;
    std::vector<slice> slices;
    double value_mm;
    double value_uncertainty_mm;
    double at_mm;
    double drift_per_100mm;
    // The frame's span: positions first to last, sizes low to high.
    double first, last, low, high;
  } cases[] = {
      // Sizes 189.80 to 190.20 +- 0.03 at -40 to 40 mm, an outlier 190.60
      // +- 0.04 at 10 mm: low 189.80 - 0.03, high 190.60 + 0.04. The line
      // through 190.00 at 0 rising 0.5 mm per 100 mm ends at 189.80 and
      // 190.20, inside that.
      {"spanning the isocentre",
       {{-40.0, 189.80, 0.03, true},
        {-20.0, 189.90, 0.03, true},
        {0.0, 190.00, 0.03, true},
        {10.0, 190.60, 0.04, false},
        {20.0, 190.10, 0.03, true},
        {40.0, 190.20, 0.03, true}},
       190.00,
       0.05,
       0.0,
       0.5,
       -40.0,
       40.0,
       189.77,
       190.64},
      // Off to one side, given at its nearest end, 20 mm, falling 1 mm per
      // 100 mm: the value used 148.30 +- 0.10 there sets the top (148.40)
      // and the last slice's bar (147.51 - 0.02) the bottom, below the
      // line's far end at 100 mm, 147.50.
      {"off to one side",
       {{20.0, 148.31, 0.02, true},
        {60.0, 147.89, 0.02, true},
        {100.0, 147.51, 0.02, true}},
       148.30,
       0.10,
       20.0,
       -1.0,
       20.0,
       100.0,
       147.49,
       148.40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    report_series series;
    series.channels = {0, 2};
    gradcal::stack_size& fit = series.fits[0];
    fit.used = true;
    fit.size_mm = c.value_mm;
    fit.uncertainty_mm = c.value_uncertainty_mm;
    fit.position_mm = c.at_mm;
    fit.drift_known = true;
    fit.drift_mm_per_100mm = c.drift_per_100mm;
    for (const slice& s : c.slices) {
      fit.points.push_back({s.position, s.size, s.uncertainty, s.used});
    }
    // The other axis: one position only, which is not plotted.
    series.fits[1].used = true;
    series.fits[1].size_mm = 190.0;
    series.fits[1].points = {{5.0, 190.0, 0.02, true},
                             {5.0, 190.1, 0.02, true}};
    report_content report;
    report.series = {series};
    const std::string page = report_html(report);
    const std::string svg = between(
        page, "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"drift\"",
        "</svg>");
    ASSERT_FALSE(svg.empty());
    EXPECT_NE(svg.find("aria-label=\"X/0 against the slice's position\""),
              std::string::npos);
    EXPECT_EQ(page.find("Y/2 against"), std::string::npos);
    const std::string frame = between(svg, "<rect class=\"frame\"", "/>");
    const double fx = number(frame, "x");
    const double fy = number(frame, "y");
    const double fw = number(frame, "width");
    const double fh = number(frame, "height");
    ASSERT_GT(fw, 0.0);
    ASSERT_GT(fh, 0.0);
    const auto x_of = [&](double p) {
      return fx + (p - c.first) / (c.last - c.first) * fw;
    };
    const auto y_of = [&](double v) {
      return fy + (c.high - v) / (c.high - c.low) * fh;
    };
    constexpr double tolerance = 0.011;  // the coordinates' two decimals
    const auto check_group = [&](const std::string& group, bool used) {
      std::vector<slice> expected;
      for (const slice& s : c.slices) {
        if (s.used == used) {
          expected.push_back(s);
        }
      }
      const std::vector<std::string> circles = elements(group, "circle");
      const std::vector<std::string> bars = elements(group, "line");
      ASSERT_EQ(circles.size(), expected.size());
      ASSERT_EQ(bars.size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) {
        const slice& s = expected[i];
        SCOPED_TRACE("slice at " + std::to_string(s.position) + " mm");
        EXPECT_NEAR(number(circles[i], "cx"), x_of(s.position), tolerance);
        EXPECT_NEAR(number(circles[i], "cy"), y_of(s.size), tolerance);
        EXPECT_NEAR(number(bars[i], "x1"), x_of(s.position), tolerance);
        EXPECT_NEAR(number(bars[i], "y1"), y_of(s.size - s.uncertainty),
                    tolerance);
        EXPECT_NEAR(number(bars[i], "y2"), y_of(s.size + s.uncertainty),
                    tolerance);
      }
    };
    check_group(between(svg, "<g class=\"slices\">", "</g>"), true);
    check_group(between(svg, "<g class=\"left-out\">", "</g>"), false);
    const std::string line = between(svg, "<line class=\"fit\"", "/>");
    const double slope = c.drift_per_100mm / 100.0;
    EXPECT_NEAR(number(line, "x1"), x_of(c.first), tolerance);
    EXPECT_NEAR(number(line, "y1"),
                y_of(c.value_mm + slope * (c.first - c.at_mm)), tolerance);
    EXPECT_NEAR(number(line, "x2"), x_of(c.last), tolerance);
    EXPECT_NEAR(number(line, "y2"),
                y_of(c.value_mm + slope * (c.last - c.at_mm)), tolerance);
    const std::string value = between(svg, "<g class=\"value-used\">", "</g>");
    EXPECT_NEAR(number(value, "cx"), x_of(c.at_mm), tolerance);
    EXPECT_NEAR(number(value, "cy"), y_of(c.value_mm), tolerance);
    EXPECT_NEAR(number(value, "y1"), y_of(c.value_mm - c.value_uncertainty_mm),
                tolerance);
    EXPECT_NEAR(number(value, "y2"), y_of(c.value_mm + c.value_uncertainty_mm),
                tolerance);
    if (!xmllint_missing()) {
      EXPECT_EQ(xmllint_findings(page), "");
    }
  }
}

// The texts of the text elements in `svg`, in order: a plot's first four
// are its value axis' top and bottom and its time or position axis' left
// and right end.
std::vector<std::string> text_labels(const std::string& svg) {
  std::vector<std::string> found;
  const std::regex pattern("<text[^>]*>([^<]*)</text>");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), pattern);
       it != std::sregex_iterator(); ++it) {
    found.push_back((*it)[1]);
  }
  return found;
}

// Sizes that do not change along the stack, without bars, span no values:
// the frame is widened by 1 mm either way, the slices stand at its middle
// height, and the ends of both axes are labelled.
TEST(ReportDrift, OneSizeWidenedByAMillimetre) {
  report_series series;
  series.channels = {0, 1};
  gradcal::stack_size& fit = series.fits[0];
  fit.used = true;
  fit.size_mm = 190.0;
  fit.drift_known = true;
  fit.points = {{-10.0, 190.0, 0.0, true}, {10.0, 190.0, 0.0, true}};
  report_content report;
  report.series = {series};
  const std::string svg = between(
      report_html(report),
      "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"drift\"", "</svg>");
  ASSERT_FALSE(svg.empty());
  const std::vector<std::string> labels = text_labels(svg);
  ASSERT_GE(labels.size(), 4U) << svg;
  EXPECT_EQ(labels[0], "191.00");
  EXPECT_EQ(labels[1], "189.00");
  EXPECT_EQ(labels[2], "-10.0");
  EXPECT_EQ(labels[3], "10.0");
  const std::string frame = between(svg, "<rect class=\"frame\"", "/>");
  const double middle = number(frame, "y") + 0.5 * number(frame, "height");
  const std::vector<std::string> circles =
      elements(between(svg, "<g class=\"slices\">", "</g>"), "circle");
  ASSERT_EQ(circles.size(), 2U);
  for (const std::string& circle : circles) {
    EXPECT_NEAR(number(circle, "cy"), middle, 0.011) << circle;
  }
}

// The plot of grdunt over the earlier calibrations: the value axis from
// the least value less its bar to the largest plus its bar, labelled with
// six decimals; the time axis from the oldest run (left, its date) to the
// newest (right). One run stands in the frame's middle, its single value
// widened by a thousandth of it either way; a value that is not a number
// is not plotted, and a plot without any says so.
TEST(ReportTrend, RunsPlacedByTimeAndValue) {
  struct run {
    const char* date;
    double days;
    const char* grdunt;
    double uncertainty;
    double across;  // the expected place, as a fraction of the frame's width
  };
  const struct {
    const char* name;
    std::vector<run> runs;  // newest first
    double low, high;       // the value axis; equal: no plot
    const char* low_label;
    const char* high_label;
  } cases[] = {
      // 0.800 - 0.001 and 0.812 + 0.002.
      {"two runs",
       {{"2025-02-01", 20030.0, "0.812", 0.002, 1.0},
        {"2025-01-01", 20000.0, "0.800", 0.001, 0.0}},
       0.799,
       0.814,
       "0.799000",
       "0.814000"},
      // The middle one in time a third of the way along; its bar of no
      // length is not drawn. 1.020 - 0.004 and 1.032 + 0.000.
      {"three runs",
       {{"2025-04-01", 20090.0, "1.032", 0.0, 1.0},
        {"2025-02-01", 20030.0, "1.026", 0.0, 1.0 / 3.0},
        {"2025-01-01", 20000.0, "1.020", 0.004, 0.0}},
       1.016,
       1.032,
       "1.016000",
       "1.032000"},
      // 0.8 widened by 0.0008 either way.
      {"one run",
       {{"2025-01-01", 20000.0, "0.8", 0.0, 0.5}},
       0.7992,
       0.8008,
       "0.799200",
       "0.800800"},
      {"no number",
       {{"2025-01-01", 20000.0, "nan", 0.0, 0.5}},
       0.0,
       0.0,
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    report_content report;
    report.trend.shown = true;
    report.trend.scanner = "Maker Model";
    report.trend.scanner_named = true;
    for (const run& r : c.runs) {
      gradcal::report_earlier_run earlier;
      earlier.date_time = r.date;
      earlier.days = r.days;
      earlier.values = {r.grdunt, "1", "1", "1"};
      earlier.uncertainties = {r.uncertainty, 0.0, 0.0, 0.0};
      report.trend.runs.push_back(earlier);
    }
    const std::string page = report_html(report);
    const std::string plot =
        between(page, "<h3>grdunt over time</h3>\n", "<h3>");
    ASSERT_FALSE(plot.empty()) << page;
    if (!(c.high > c.low)) {
      EXPECT_EQ(plot, "<p class=\"none\">No value to plot.</p>\n");
      continue;
    }
    const std::vector<std::string> labels = text_labels(plot);
    ASSERT_GE(labels.size(), 4U) << plot;
    EXPECT_EQ(labels[0], c.high_label);
    EXPECT_EQ(labels[1], c.low_label);
    EXPECT_EQ(labels[2], c.runs.back().date);
    EXPECT_EQ(labels[3], c.runs.front().date);
    const std::string frame = between(plot, "<rect class=\"frame\"", "/>");
    const double fx = number(frame, "x");
    const double fy = number(frame, "y");
    const double fw = number(frame, "width");
    const double fh = number(frame, "height");
    const auto y_of = [&](double v) {
      return fy + (c.high - v) / (c.high - c.low) * fh;
    };
    const std::vector<std::string> circles = elements(plot, "circle");
    const std::vector<std::string> bars = elements(plot, "line");
    ASSERT_EQ(circles.size(), c.runs.size());
    std::size_t bar = 0;
    constexpr double tolerance = 0.011;  // the coordinates' two decimals
    for (std::size_t i = 0; i < c.runs.size(); ++i) {
      const run& r = c.runs[i];
      SCOPED_TRACE(r.date);
      const double value = std::stod(r.grdunt);
      EXPECT_NEAR(number(circles[i], "cx"), fx + r.across * fw, tolerance);
      EXPECT_NEAR(number(circles[i], "cy"), y_of(value), tolerance);
      if (r.uncertainty > 0.0) {
        ASSERT_LT(bar, bars.size());
        EXPECT_NEAR(number(bars[bar], "x1"), fx + r.across * fw, tolerance);
        EXPECT_NEAR(number(bars[bar], "y1"), y_of(value - r.uncertainty),
                    tolerance);
        EXPECT_NEAR(number(bars[bar], "y2"), y_of(value + r.uncertainty),
                    tolerance);
        ++bar;
      }
    }
    EXPECT_EQ(bar, bars.size());
  }
}

}  // namespace
}  // namespace gradcal_test
