// The runs with images, as the operator starts them: the built program is
// given synthetic scans written as DICOM, with a known truth, and what it
// prints, notes, asks and writes is checked against that truth. The same
// cases run on every build, the Windows program under wine included, and
// hold byte for byte there: its output is read back in its POSIX form
// (run_program_posix_text: CR LF as LF), and the folders are named with '/'
// between them, as the program names what it finds in them. The cases that
// need POSIX are in image_runs_posix_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "app/screen_texts.h"
#include "support/dicom_writer.h"
#include "support/image_run_fixture.h"
#include "support/image_run_scans.h"
#include "support/program_runner.h"
#include "support/synthetic_phantom.h"

namespace gradcal_test {
namespace {

namespace fs = std::filesystem;

// Sizes within this of the synthetic truth are right: the measurement holds
// 0.1 mm with every disturbance together, and these images have none.
constexpr double tolerance_mm = 0.1;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Standard error without the lines of --images that say where each size
// comes from, for the tests of something else.
std::string without_size_sources(const std::string& err) {
  return std::regex_replace(
      err, std::regex("gradient_calibration: (X/0|Z/1|Y/2): [^\n]*\n"), "");
}

std::string file_contents(const std::string& path) {
  return read_file_bytes(path);
}

// What one series should show in the text printout.
struct expected_series {
  std::string header;  // the whole first line
  const char* channels[2];
  double sizes[2];
};

// NaN: the channel is not measured; the printout then names what gives it:
// `giving` where set (a series gave the channel only as a chord, so only the
// other plane would), otherwise either plane that holds it.
struct expected_sizes {
  double mm[3];
  const char* giving[3] = {nullptr, nullptr, nullptr};
};

constexpr double not_measured = std::numeric_limits<double>::quiet_NaN();

const char* const channel_name[3] = {"X/0", "Z/1", "Y/2"};
const char* const planes_giving[3] = {"an axial or coronal image",
                                      "an axial or sagittal image",
                                      "a sagittal or coronal image"};

// Checks the text printout of --measure line by line: each series' header
// exactly, where it comes from, its two sizes (two decimals, within the
// tolerance), its edge line, then the heading and one line per channel with
// its uncertainty. Returns the channels' sizes as printed, NaN where not
// measured.
std::array<double, 3> check_printout(const std::string& out,
                                     const std::vector<expected_series>& series,
                                     const expected_sizes& expected) {
  std::array<double, 3> printed = {std::nan(""), std::nan(""), std::nan("")};
  const std::vector<std::string> lines = lines_of(out);
  // Six lines a series, and one more where it gave a size: where along
  // the stack each is given. Below each channel measured, its budget.
  std::size_t wanted = 4;
  for (const expected_series& s : series) {
    wanted += std::isnan(s.sizes[0]) && std::isnan(s.sizes[1]) ? 6 : 7;
  }
  for (const double mm : expected.mm) {
    wanted += std::isnan(mm) ? 0 : 1;
  }
  EXPECT_EQ(lines.size(), wanted) << out;
  if (lines.size() != wanted || out.back() != '\n') {
    ADD_FAILURE() << "the printout does not end with a line break";
    return printed;
  }
  std::size_t at = 0;
  for (const expected_series& s : series) {
    EXPECT_EQ(lines[at++], s.header);
    EXPECT_TRUE(std::regex_match(
        lines[at++], std::regex("  from .+, position [A-Z]+( \\(assumed\\))?, "
                                "distortion correction [A-Z0-9a-z ]+, in .+")))
        << lines[at - 1];
    // The scans state no readout, nor a bandwidth.
    EXPECT_TRUE(std::regex_match(
        lines[at++], std::regex("  phase encoding not stated, pixel "
                                "bandwidth not stated, (field strength not "
                                "stated|[0-9.]+ T)")))
        << lines[at - 1];
    for (std::size_t axis = 0; axis < 2; ++axis) {
      const std::regex size_line(std::string("  ") + s.channels[axis] +
                                 ": ([0-9]+\\.[0-9]{2}) mm from [1-9][0-9]* "
                                 "of them");
      std::smatch match;
      if (std::isnan(s.sizes[axis])) {
        // Measured, but a chord by the phantom's geometry.
        EXPECT_EQ(lines[at].rfind(
                      std::string("  ") + s.channels[axis] + ": not used: ", 0),
                  0U)
            << lines[at];
      } else if (!std::regex_match(lines[at], match, size_line)) {
        ADD_FAILURE() << "not a size line of " << s.channels[axis] << ": "
                      << lines[at];
      } else {
        EXPECT_NEAR(std::stod(match[1]), s.sizes[axis], tolerance_mm)
            << s.header << ", " << s.channels[axis];
      }
      ++at;
    }
    EXPECT_TRUE(std::regex_match(
        lines[at++],
        std::regex(
            "  edges: residual [0-9]+\\.[0-9]{3} mm, "
            "(rotation -?[0-9]+\\.[0-9]{2} degrees|tilt [0-9]+\\.[0-9]{2} "
            "degrees \u00b1 [0-9]+\\.[0-9]{2}|tilt not known \\(the "
            "sections' centres from one position\\)), k-space filter "
            "(not stated|[A-Z]+)")))
        << lines[at - 1];
    if (!std::isnan(s.sizes[0]) || !std::isnan(s.sizes[1])) {
      EXPECT_EQ(lines[at++].rfind("  along the stack: ", 0), 0U)
          << lines[at - 1];
    }
  }
  EXPECT_EQ(lines[at++], "Measured phantom sizes:");
  for (std::size_t c = 0; c < 3; ++c, ++at) {
    if (std::isnan(expected.mm[c])) {
      EXPECT_EQ(lines[at],
                std::string("  ") + channel_name[c] + ": not measured: " +
                    (expected.giving[c] != nullptr ? expected.giving[c]
                                                   : planes_giving[c]) +
                    " would give it");
      continue;
    }
    const std::regex size_line(std::string("  ") + channel_name[c] +
                               ": ([0-9]+\\.[0-9]{2}) mm \u00b1 "
                               "[0-9]+\\.[0-9]{2}");
    std::smatch match;
    if (!std::regex_match(lines[at], match, size_line)) {
      ADD_FAILURE() << "not the size line of " << channel_name[c] << ": "
                    << lines[at];
      continue;
    }
    printed[c] = std::stod(match[1]);
    EXPECT_NEAR(printed[c], expected.mm[c], tolerance_mm) << channel_name[c];
    ++at;
    EXPECT_TRUE(std::regex_match(
        lines[at], std::regex("    budget: edges [0-9.]+, spread [0-9.]+, "
                              "sampling [0-9.]+, edge definition [0-9.]+, "
                              "trend [0-9.]+, tilt [0-9.]+, "
                              "scatter [0-9.]+ mm")))
        << lines[at];
  }
  return printed;
}

// Checks --measure --json: one valid JSON object whose "sizes" maps the
// three channels, in order, to the sizes of the text printout or null, and
// whose "series" has one member per series with its plane and channels.
void check_json(const std::string& out, const std::array<double, 3>& printed,
                const std::vector<expected_series>& series) {
  json_value json;
  std::string why;
  ASSERT_TRUE(parse_json(out, json, why)) << why << "\n" << out;
  ASSERT_EQ(json.type, json_value::kind::object) << out;
  const json_value* sizes = json.member("sizes");
  ASSERT_NE(sizes, nullptr) << out;
  ASSERT_EQ(sizes->type, json_value::kind::object) << out;
  ASSERT_EQ(sizes->members.size(), 3U) << out;
  for (std::size_t c = 0; c < 3; ++c) {
    const auto& member = sizes->members[c];
    EXPECT_EQ(member.first, channel_name[c]);
    if (std::isnan(printed[c])) {
      EXPECT_EQ(member.second.type, json_value::kind::null) << member.first;
    } else {
      ASSERT_EQ(member.second.type, json_value::kind::number) << member.first;
      EXPECT_NEAR(member.second.number, printed[c], 0.001) << member.first;
    }
  }
  // Beside each size its standard uncertainty, null where not measured,
  // and the series that gave it.
  const json_value* uncertainty = json.member("uncertainty_mm");
  const json_value* sources = json.member("sources");
  ASSERT_NE(uncertainty, nullptr) << out;
  ASSERT_NE(sources, nullptr) << out;
  ASSERT_EQ(uncertainty->members.size(), 3U) << out;
  for (std::size_t c = 0; c < 3; ++c) {
    const json_value& u = uncertainty->members[c].second;
    const json_value* from = sources->member(channel_name[c]);
    ASSERT_NE(from, nullptr) << channel_name[c];
    EXPECT_EQ(uncertainty->members[c].first, channel_name[c]);
    if (std::isnan(printed[c])) {
      EXPECT_EQ(u.type, json_value::kind::null) << channel_name[c];
      EXPECT_TRUE(from->items.empty()) << channel_name[c];
    } else {
      ASSERT_EQ(u.type, json_value::kind::number) << channel_name[c];
      EXPECT_GT(u.number, 0.0) << channel_name[c];
      EXPECT_LT(u.number, 0.5) << channel_name[c];
      EXPECT_FALSE(from->items.empty()) << channel_name[c];
      for (const json_value& index : from->items) {
        EXPECT_LT(index.number, static_cast<double>(series.size()));
      }
    }
  }
  // The uncertainty in its parts, whose root sum of squares is the total
  // (each part and the total rounded to 0.001 and 0.01 mm).
  const json_value* budget = json.member("uncertainty_budget_mm");
  ASSERT_NE(budget, nullptr) << out;
  ASSERT_EQ(budget->members.size(), 3U) << out;
  for (std::size_t c = 0; c < 3; ++c) {
    const json_value& parts = budget->members[c].second;
    EXPECT_EQ(budget->members[c].first, channel_name[c]);
    if (std::isnan(printed[c])) {
      EXPECT_EQ(parts.type, json_value::kind::null) << channel_name[c];
      continue;
    }
    ASSERT_EQ(parts.type, json_value::kind::object) << channel_name[c];
    double squares = 0.0;
    for (const char* name : {"edges", "spread", "sampling", "edge_definition",
                             "trend", "tilt", "scatter"}) {
      const json_value* part = parts.member(name);
      ASSERT_NE(part, nullptr) << channel_name[c] << " " << name;
      ASSERT_EQ(part->type, json_value::kind::number) << name;
      EXPECT_GE(part->number, 0.0) << channel_name[c] << " " << name;
      squares += part->number * part->number;
    }
    EXPECT_NEAR(std::sqrt(squares), uncertainty->members[c].second.number,
                0.0065)
        << channel_name[c];
  }
  const json_value* listed = json.member("series");
  ASSERT_NE(listed, nullptr) << out;
  ASSERT_EQ(listed->items.size(), series.size()) << out;
  for (std::size_t s = 0; s < series.size(); ++s) {
    const json_value& one = listed->items[s];
    const json_value* channels = one.member("channels");
    ASSERT_NE(channels, nullptr) << out;
    ASSERT_EQ(channels->items.size(), 2U) << out;
    EXPECT_EQ(channels->items[0].text, series[s].channels[0]);
    EXPECT_EQ(channels->items[1].text, series[s].channels[1]);
    const json_value* plane = one.member("plane");
    ASSERT_NE(plane, nullptr) << out;
    EXPECT_TRUE(contains(series[s].header, ": " + plane->text + ","))
        << plane->text << " for " << series[s].header;
  }
}

// ---------------------------------------------------------------------------
// --measure on the kinds of scan: a classic axial series, an enhanced
// multi-frame file, a sagittal localizer.

const expected_series axial_shown = {
    "series 5 \"axial series\": axial, along the rows X/0, down the columns "
    "Z/1, 5 of 5 images "
    "measured",
    {"X/0", "Z/1"},
    {shown_x, shown_z}};
const expected_series coronal_shown = {
    "series 7 \"coronal multi-frame\": coronal, along the rows X/0, down the "
    "columns Y/2, 3 of 3 "
    "images measured",
    {"X/0", "Y/2"},
    {shown_x, shown_y}};
const expected_series sagittal_shown = {
    "series 1 \"sagittal localizer\": sagittal, along the rows Z/1, down the "
    "columns Y/2, 1 of 1 "
    "images measured",
    {"Z/1", "Y/2"},
    {shown_z, shown_y}};
// Alone, the localizer's width along Z/1 is a chord: no axial series
// locates the cylinder's axis.
const expected_series sagittal_alone = {
    sagittal_shown.header, {"Z/1", "Y/2"}, {not_measured, shown_y}};

struct measure_case {
  const char* name;
  unsigned scans;
  // In the order of their series numbers, whatever the order of their
  // files' names.
  std::vector<expected_series> series;
  expected_sizes sizes;
  std::string err;  // with FOLDER for the scans' folder
};

void PrintTo(const measure_case& c, std::ostream* os) { *os << c.name; }

const measure_case measure_cases[] = {
    {"axial_series",
     axial_series,
     {axial_shown},
     {{shown_x, shown_z, not_measured}},
     ""},
    {"enhanced_coronal_frames",
     coronal_enhanced,
     {coronal_shown},
     {{shown_x, not_measured, shown_y}},
     ""},
    {"sagittal_localizer",
     sagittal_localizer,
     {sagittal_alone},
     {{not_measured, not_measured, shown_y}, {nullptr, "an axial image"}},
     "gradient_calibration: note: series 1 \"sagittal localizer\" (sagittal, "
     "FOLDER/c_sagittal): its Z/1 size is not used: no round sections across "
     "the cylinder in the same frame of reference locate its axis, so the "
     "width is a chord; an axial image would give it\n"},
    {"axial_and_sagittal",
     axial_series | sagittal_localizer,
     {sagittal_shown, axial_shown},
     {{shown_x, shown_z, shown_y}},
     ""},
    // The axial series gives Z/1, so the note on the chord suggests nothing.
    {"axial_and_sagittal_off_axis",
     axial_series | sagittal_off_axis,
     {sagittal_alone, axial_shown},
     {{shown_x, shown_z, shown_y}},
     "gradient_calibration: note: series 1 \"sagittal localizer\" (sagittal, "
     "FOLDER/c_sagittal): its Z/1 size is not used: the plane lies 20.0 mm "
     "from the cylinder's axis, at most 2.0 mm allowed\n"},
    {"all_three",
     axial_series | coronal_enhanced | sagittal_localizer,
     {sagittal_shown, axial_shown, coronal_shown},
     {{shown_x, shown_z, shown_y}},
     ""},
};

class Measure : public testing::TestWithParam<measure_case> {};

TEST_P(Measure, PrintsEachSeriesAndTheChannels) {
  const measure_case& c = GetParam();
  SCOPED_TRACE(c.name);
  const scan_folder folder;
  ASSERT_EQ(write_scans(folder.path(), c.scans), "");

  const program_run text =
      run_program_posix_text({"--measure", folder.path()}, "");
  ASSERT_FALSE(text.timed_out);
  EXPECT_EQ(text.exit_status, 0) << text.err;
  const std::string err =
      std::regex_replace(c.err, std::regex("FOLDER"), folder.path());
  EXPECT_EQ(text.err, err);
  const std::array<double, 3> printed =
      check_printout(text.out, c.series, c.sizes);

  // Options may follow the paths.
  const program_run json =
      run_program_posix_text({folder.path(), "--json", "--measure"}, "");
  ASSERT_FALSE(json.timed_out);
  EXPECT_EQ(json.exit_status, 0) << json.err;
  EXPECT_EQ(json.err, err);
  check_json(json.out, printed, c.series);

  // Judged against the ACR phantom with a tolerance: the same printout,
  // then one verdict line per measured channel, its deviation that of the
  // printed size from the true one.
  const program_run judged = run_program_posix_text(
      {"--measure", folder.path(), "--phantom", "acr", "--tolerance", "0.2"},
      "");
  ASSERT_FALSE(judged.timed_out);
  EXPECT_EQ(judged.exit_status, 0) << judged.err;
  ASSERT_EQ(judged.out.rfind(text.out + "Against the ACR phantom:\n", 0), 0U)
      << judged.out;
  const std::vector<std::string> verdicts =
      lines_of(judged.out.substr(text.out.size()));
  constexpr double acr_mm[3] = {190.0, 190.0, 148.0};
  std::size_t at = 1;
  for (std::size_t channel = 0; channel < 3; ++channel) {
    if (std::isnan(printed[channel])) {
      continue;
    }
    ASSERT_LT(at, verdicts.size()) << judged.out;
    const std::regex verdict(
        std::string("  ") + channel_name[channel] +
        ": ([-+][0-9]+\\.[0-9]{2}) % \u00b1 [0-9]+\\.[0-9]{2} % of "
        "[0-9]+\\.00 mm: (within what the scan can measure: a change would "
        "be noise|beyond what the scan can measure); (within|outside) the "
        "tolerance of 0\\.2 %");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(verdicts[at], match, verdict)) << verdicts[at];
    const double deviation =
        100.0 * (printed[channel] - acr_mm[channel]) / acr_mm[channel];
    // The size printed to 0.01 mm (0.0034 % of 148 mm at most), the
    // deviation to 0.01 %.
    EXPECT_NEAR(std::stod(match[1]), deviation, 0.0085) << verdicts[at];
    EXPECT_EQ(match[3] == "within", std::fabs(std::stod(match[1])) <= 0.2)
        << verdicts[at];
    ++at;
  }
  EXPECT_EQ(at, verdicts.size()) << judged.out;
}

INSTANTIATE_TEST_SUITE_P(Scans, Measure, testing::ValuesIn(measure_cases),
                         [](const testing::TestParamInfo<measure_case>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Files named on the command line must be usable images: anything else ends
// the run with one line naming the file and the fault, before anything is
// asked.

// Writes an axial image at `bits` bits stored in `syntax`, with
// LossyImageCompression, LossyImageCompressionRatio and
// LossyImageCompressionMethod as given (each left out when empty). Returns
// the error, or "".
std::string write_lossy(const std::string& path, dicom_syntax syntax,
                        unsigned bits, const std::string& lossy,
                        const std::string& ratio = "",
                        const std::string& method = "") {
  dicom_options options = series_options("4", "lossy copy");
  options.syntax = syntax;
  options.bits_stored = bits;
  options.lossy_image_compression = lossy;
  options.lossy_compression_ratio = ratio;
  options.lossy_compression_method = method;
  phantom_scene scene = axial_scene();
  scene.signal = bits == 8 ? 200.0 : 1000.0;
  return write_image(path, placed_image(scene, plane_kind::axial, 0.0),
                     options);
}

struct named_file_case {
  const char* name;
  // Makes the file in `folder` and returns its path ("" when it failed).
  std::function<std::string(const scan_folder&)> make;
  std::string fault;  // after "gradient_calibration: <path>: "
};

void PrintTo(const named_file_case& c, std::ostream* os) { *os << c.name; }

std::string made(const std::string& path, const std::string& error) {
  return error.empty() ? path : "";
}

const named_file_case named_file_cases[] = {
    {"text_file",
     [](const scan_folder& f) {
       const std::string path = f.make("notes.txt");
       return write_text_file(path, "scanned on Monday\n") ? path : "";
     },
     "not a DICOM file"},
    {"oblique_12_degrees",
     [](const scan_folder& f) {
       const std::string path = f.make("scout.dcm");
       return made(path,
                   write_image(path, oblique_axial_image(axial_scene(), 12.0),
                               series_options("2", "scout")));
     },
     "the image is oblique: its rows lie 12.0 degrees off the nearest "
     "patient axis, at most 10 allowed"},
    // Just beyond the limit of 10 degrees, with the digits that show it.
    {"oblique_10_01_degrees",
     [](const scan_folder& f) {
       const std::string path = f.make("scout.dcm");
       return made(path,
                   write_image(path, oblique_axial_image(axial_scene(), 10.01),
                               series_options("2", "scout")));
     },
     "the image is oblique: its rows lie 10.01 degrees off the nearest "
     "patient axis, at most 10 allowed"},
    // A hair beyond it: printed with the digits that show it beyond.
    {"oblique_10_004_degrees",
     [](const scan_folder& f) {
       const std::string path = f.make("scout.dcm");
       return made(path,
                   write_image(path, oblique_axial_image(axial_scene(), 10.004),
                               series_options("2", "scout")));
     },
     "the image is oblique: its rows lie 10.004 degrees off the nearest "
     "patient axis, at most 10 allowed"},
    {"noise_only",
     [](const scan_folder& f) {
       const std::string path = f.make("noise.dcm");
       return made(path,
                   write_image(path, noise_image(), series_options("3", "n")));
     },
     "no phantom in the image: its largest bright region has 52 pixels, "
     "100 needed"},
    {"no_pixel_data",
     [](const scan_folder& f) {
       const std::string path = f.make("DICOMDIR");
       dicom_options options = series_options("4", "index");
       options.omit_pixel_data = true;
       return made(path, write_image(path, noise_image(), options));
     },
     "the file holds no image"},
    {"colour",
     [](const scan_folder& f) {
       const std::string path = f.make("screenshot.dcm");
       dicom_options options = series_options("6", "screenshot");
       options.colour = true;
       options.storage = dicom_storage::secondary_capture;
       phantom_scene scene = axial_scene();
       scene.signal = 200.0;  // fits 8 bits with its noise
       return made(path,
                   write_image(path, placed_image(scene, plane_kind::axial, 0),
                               options));
     },
     "colour images are not supported"},
    {"missing",
     [](const scan_folder& f) { return f.path() + "/no_such_scan.dcm"; },
     "No such file or directory"},
    // Lossy compression, by its syntax or by the file's own word; the
    // lossless syntaxes beside them are measured (dicom_images_test).
    {"jpeg_baseline",
     [](const scan_folder& f) {
       return made(f.make("lossy.dcm"),
                   write_lossy(f.make("lossy.dcm"), dicom_syntax::jpeg_baseline,
                               8, ""));
     },
     "lossy compression (JPEG Baseline): a codec moves edges"},
    {"jpeg_extended_12_bits",
     [](const scan_folder& f) {
       return made(f.make("lossy.dcm"),
                   write_lossy(f.make("lossy.dcm"), dicom_syntax::jpeg_extended,
                               12, ""));
     },
     "lossy compression (JPEG Extended, Process 2+4): a codec "
     "moves edges"},
    {"jpeg_ls_near_lossless",
     [](const scan_folder& f) {
       return made(f.make("lossy.dcm"),
                   write_lossy(f.make("lossy.dcm"),
                               dicom_syntax::jpeg_ls_near_lossless, 16, ""));
     },
     "lossy compression (JPEG-LS Lossy (Near-lossless)): a codec "
     "moves edges"},
    {"lossy_image_compression_01",
     [](const scan_folder& f) {
       return made(f.make("lossy.dcm"),
                   write_lossy(f.make("lossy.dcm"),
                               dicom_syntax::explicit_little_endian, 16, "01"));
     },
     "lossy compression (LossyImageCompression is 01): a codec "
     "moves edges"},
    // Decompressed lossy JPEG whose flag an export dropped or set to "00":
    // the method and the ratio that the first compression left still tell.
    {"lossy_method_without_the_flag",
     [](const scan_folder& f) {
       return made(f.make("lossy.dcm"),
                   write_lossy(f.make("lossy.dcm"),
                               dicom_syntax::explicit_little_endian, 16, "",
                               "3.47", "ISO_10918_1"));
     },
     "lossy compression is refused (LossyImageCompressionMethod is "
     "ISO_10918_1): a codec moves edges"},
    {"lossy_method_with_the_flag_00",
     [](const scan_folder& f) {
       return made(f.make("lossy.dcm"),
                   write_lossy(f.make("lossy.dcm"),
                               dicom_syntax::explicit_little_endian, 16, "00",
                               "", "ISO_14495_1"));
     },
     "lossy compression is refused (LossyImageCompressionMethod is "
     "ISO_14495_1): a codec moves edges"},
    {"lossy_ratio_with_the_flag_00",
     [](const scan_folder& f) {
       return made(
           f.make("lossy.dcm"),
           write_lossy(f.make("lossy.dcm"),
                       dicom_syntax::explicit_little_endian, 16, "00", "3.47"));
     },
     "lossy compression is refused (LossyImageCompressionRatio is 3.47): a "
     "codec moves edges"},
    // Of two compressions, the second lossy: 1 and then 2.5.
    {"lossy_second_ratio",
     [](const scan_folder& f) {
       return made(
           f.make("lossy.dcm"),
           write_lossy(f.make("lossy.dcm"),
                       dicom_syntax::explicit_little_endian, 16, "", "1\\2.5"));
     },
     "lossy compression is refused (LossyImageCompressionRatio is 2.5): a "
     "codec moves edges"},
    {"ct_image",
     [](const scan_folder& f) {
       dicom_options options = series_options("9", "ct");
       options.modality = "CT";
       const std::string path = f.make("ct.dcm");
       return made(
           path, write_image(
                     path, placed_image(axial_scene(), plane_kind::axial, 0.0),
                     options));
     },
     "it is not an MR image (Modality CT)"},
    {"unknown_patient_position",
     [](const scan_folder& f) {
       dicom_options options = series_options("9", "left first");
       options.patient_position = "LFS";
       const std::string path = f.make("left.dcm");
       return made(
           path, write_image(
                     path, placed_image(axial_scene(), plane_kind::axial, 0.0),
                     options));
     },
     "its PatientPosition LFS is not one whose axes are known to map to the "
     "gradient channels (HFS, HFP, FFS, FFP, HFDL, HFDR, FFDL, FFDR)"},
};

class NamedFile : public testing::TestWithParam<named_file_case> {};

TEST_P(NamedFile, EndsTheRunNamingTheFile) {
  const named_file_case& c = GetParam();
  const scan_folder folder;
  const std::string path = c.make(folder);
  ASSERT_NE(path, "") << c.name;
  // A good series beside it changes nothing: the named file is at fault.
  ASSERT_EQ(write_scans(folder.path() + "/good", axial_series), "");
  const std::vector<std::string> command_lines[] = {
      {"--measure", path},
      {"--measure", "--json", folder.path() + "/good", path},
      {"--images", folder.path() + "/good", path},
      {path, "--images"}};
  for (const std::vector<std::string>& arguments : command_lines) {
    SCOPED_TRACE(std::string(c.name) + ": " + arguments[0] + " " +
                 arguments[1]);
    const program_run run = run_program_posix_text(arguments, worked_input);
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "gradient_calibration: " + path + ": " + c.fault + "\n");
    EXPECT_EQ(run.exit_status, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, NamedFile, testing::ValuesIn(named_file_cases),
    [](const testing::TestParamInfo<named_file_case>& info) {
      return std::string(info.param.name);
    });

// Just within the limit: an axial image 0.9 degrees off is measured.
// A ratio of 1 is no compression: without a method or the flag, the image
// is measured.
TEST(NamedFile, CompressionRatioOfOneIsNotLossy) {
  const scan_folder folder;
  const std::string path = folder.make("ratio_1.dcm");
  ASSERT_EQ(
      write_lossy(path, dicom_syntax::explicit_little_endian, 16, "00", "1"),
      "");
  const program_run run = run_program_posix_text({"--measure", path}, "");
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
}

TEST(NamedFile, AxialImageWithinOneDegreeIsMeasured) {
  const scan_folder folder;
  const std::string path = folder.make("slightly_turned.dcm");
  ASSERT_EQ(write_image(path, oblique_axial_image(axial_scene(), 0.9),
                        series_options("8", "turned")),
            "");
  const program_run run = run_program_posix_text({"--measure", path}, "");
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  check_printout(run.out,
                 {{"series 8 \"turned\": axial, along the rows X/0, down the "
                   "columns Z/1, 1 of 1 "
                   "images measured",
                   {"X/0", "Z/1"},
                   {shown_x, shown_z}}},
                 {{shown_x, shown_z, not_measured}});
}

// ---------------------------------------------------------------------------
// Folders: searched through, subfolders included; what cannot be used is
// skipped with a note, and only a folder with nothing usable is an error.

TEST(Folder, SkipsWhatCannotBeUsedWithNotes) {
  const scan_folder folder;
  const std::string study = folder.path() + "/study";
  dicom_options good = series_options("5", "axial series");
  good.series_uid = "1.2.826.0.1.3680043.9.7433.1.5";
  ASSERT_EQ(
      write_axial_series(study + "/patient/series_5", axial_scene(), good), "");
  ASSERT_EQ(write_clutter(study, good.series_uid), "");

  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "text");
    const program_run run =
        json ? run_program_posix_text({"--measure", "--json", study}, "")
             : run_program_posix_text({"--measure", study}, "");
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    // In the order of the names, then the count of the files that are not
    // images.
    std::string notes;
    for (const char* skipped :
         {"/scout.dcm: the image is oblique: its rows lie 12.0 degrees off "
          "the nearest patient axis, at most 10 allowed",
          "/screenshot.dcm: colour images are not supported",
          "/zz_past_the_end.dcm: no phantom in the image: its largest bright "
          "region has 52 pixels, 100 needed"}) {
      notes += "gradient_calibration: note: skipped ";
      notes += study;
      notes += skipped;
      notes += '\n';
    }
    notes +=
        "gradient_calibration: note: skipped 2 files that are not a DICOM "
        "image\n";
    EXPECT_EQ(run.err, notes);
    if (!json) {
      // The slice past the end was read, but not measured.
      check_printout(run.out,
                     {{"series 5 \"axial series\": axial, along the rows X/0, "
                       "down the columns Z/1, 5 of 6 images measured",
                       {"X/0", "Z/1"},
                       {shown_x, shown_z}}},
                     {{shown_x, shown_z, not_measured}});
    }
  }
}

TEST(Folder, OneFileThatIsNotAnImageIsCountedInTheSingular) {
  const scan_folder folder;
  ASSERT_EQ(write_scans(folder.path(), axial_series), "");
  ASSERT_TRUE(write_text_file(folder.path() + "/a_axial/notes.txt", "x\n"));
  const program_run run =
      run_program_posix_text({"--measure", folder.path()}, "");
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err,
            "gradient_calibration: note: skipped 1 file that is not a DICOM "
            "image\n");
}

// A file named twice, or named and inside a folder that is named too, is
// read once: its series has as many images as files.
TEST(Folder, FileNamedTwiceCountsOnce) {
  const scan_folder folder;
  ASSERT_EQ(write_scans(folder.path(), axial_series), "");
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
    if (entry.is_regular_file()) {
      files.push_back(entry.path().string());
    }
  }
  ASSERT_FALSE(files.empty());
  const std::string count = std::to_string(files.size());
  std::string measured = count;
  measured += " of ";
  measured += count;
  measured += " images measured";
  const struct {
    const char* what;
    std::vector<std::string> arguments;
  } cases[] = {
      {"the folder twice", {"--measure", folder.path(), folder.path()}},
      {"a file and its folder", {"--measure", files.front(), folder.path()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const program_run run = run_program_posix_text(c.arguments, "");
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_NE(run.out.find(measured), std::string::npos) << run.out;
  }
}

// Files skipped for one reason that does not depend on their pixels share
// one note, where the first of them stood, that counts them and says what
// to do; a single one keeps its own note, and the JSON's note names no file.
TEST(Folder, FilesSkippedAlikeShareOneCountedNote) {
  const scan_folder folder;
  ASSERT_EQ(write_scans(folder.path() + "/good", axial_series), "");
  for (const char* name : {"/lossy_1.dcm", "/lossy_2.dcm", "/lossy_3.dcm"}) {
    ASSERT_EQ(
        write_lossy(folder.path() + name, dicom_syntax::jpeg_baseline, 8, ""),
        "");
  }
  dicom_options ct = series_options("9", "ct");
  ct.modality = "CT";
  ASSERT_EQ(
      write_image(folder.path() + "/z_ct.dcm",
                  placed_image(axial_scene(), plane_kind::axial, 0.0), ct),
      "");
  const std::string counted =
      "3 files skipped: lossy compression (JPEG Baseline): a codec moves "
      "edges; export the series uncompressed";
  const program_run run =
      run_program_posix_text({"--measure", folder.path()}, "");
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "gradient_calibration: note: " + counted +
                         "\ngradient_calibration: note: skipped " +
                         folder.path() +
                         "/z_ct.dcm: it is not an MR image (Modality CT)\n");
  const program_run json =
      run_program_posix_text({"--measure", "--json", folder.path()}, "");
  EXPECT_EQ(json.exit_status, 0) << json.err;
  EXPECT_NE(json.out.find("{\"text\": \"" + counted + "\", \"file\": null}"),
            std::string::npos)
      << json.out;
}

// An anonymiser's stand-in for a removed date, and no date at all, show as
// not given, in the printout and in the listing of studies; the JSON has
// null.
TEST(SeriesNames, DateNotGiven) {
  const scan_folder folder;
  dicom_options anonymised = series_options("5", "axial series");
  anonymised.study_date = "00010101";
  anonymised.study_time = "000000.00";
  ASSERT_EQ(write_axial_series(folder.path() + "/a", axial_scene(), anonymised),
            "");
  const program_run run =
      run_program_posix_text({"--measure", folder.path() + "/a"}, "");
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(run.out.find("station MRC1, date not given, position HFS"),
            std::string::npos)
      << run.out;
  const program_run json =
      run_program_posix_text({"--measure", "--json", folder.path() + "/a"}, "");
  EXPECT_NE(json.out.find("\"date_time\": null"), std::string::npos)
      << json.out;

  dicom_options undated = series_options("6", "other study");
  undated.study_uid = "1.2.826.0.1.3680043.9.7433.2.9";
  undated.study_date = "";
  ASSERT_EQ(write_axial_series(folder.path() + "/b", axial_scene(), undated),
            "");
  const program_run listed =
      run_program_posix_text({"--measure", folder.path()}, "");
  EXPECT_EQ(listed.exit_status, 1);
  EXPECT_NE(listed.err.find(": date not given, gradcal test writer"),
            std::string::npos)
      << listed.err;
  EXPECT_EQ(listed.err.find("0001-01-01"), std::string::npos) << listed.err;
}

// A slice of a series whose rows run the other way (right to left) would
// mix two orders along the normal: it is skipped, though it gives the same
// channels, and counts among the images read.
TEST(Folder, SliceTurnedAgainstItsSeriesIsSkipped) {
  const scan_folder folder;
  dicom_options options = series_options("5", "axial series");
  options.series_uid = "1.2.826.0.1.3680043.9.7433.1.55";
  ASSERT_EQ(write_axial_series(folder.path() + "/a", axial_scene(), options),
            "");
  gradcal::image_plane turned =
      placed_image(axial_scene(), plane_kind::axial, 30.0);
  turned.row_direction = {-1.0, 0.0, 0.0};
  turned.column_direction = {0.0, -1.0, 0.0};
  ASSERT_EQ(write_image(folder.path() + "/b_turned.dcm", turned, options), "");
  const program_run run =
      run_program_posix_text({"--measure", folder.path()}, "");
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "gradient_calibration: note: skipped " + folder.path() +
                         "/b_turned.dcm: its orientation differs from the "
                         "rest of its series\n");
  EXPECT_NE(run.out.find("5 of 6 images measured"), std::string::npos)
      << run.out;
}

// A file named on the command line must be measured: when its image is
// left out with its stack once every file is read (turned against the rest
// of its series, or of another acquisition than most of it), the run ends
// naming the file and why, though in a folder the same image is only
// skipped. Named beside the folder, a file of the stack that is kept
// changes nothing: the odd one in the folder is skipped with its note. Five
// axial slices of one series in a/, and a sixth at 30 mm that is the odd one
// (named, b.dcm; or in the folder, a/slice_5.dcm, with a like slice at
// -30 mm named).
TEST(NamedFileLeftOut, EndsTheRunWhereAFolderSkipsIt) {
  const auto turned = [](gradcal::image_plane& plane, dicom_options&) {
    plane.row_direction = {-1.0, 0.0, 0.0};
    plane.column_direction = {0.0, -1.0, 0.0};
  };
  const auto other_echo = [](gradcal::image_plane&, dicom_options& options) {
    options.echo_time = "30";
  };
  using change = std::function<void(gradcal::image_plane&, dicom_options&)>;
  const struct {
    const char* name;
    change odd;
    bool named_is_odd;
    int exit_status;
    const char* err;  // with FOLDER
  } cases[] = {
      {"named, turned against its series", turned, true, 1,
       "gradient_calibration: FOLDER/b.dcm: its orientation differs from the "
       "rest of its series\n"},
      {"named, another echo time", other_echo, true, 1,
       "gradient_calibration: FOLDER/b.dcm: its echo time 30 ms differs from "
       "its series' 20 ms\n"},
      {"in the folder, turned, beside a named like slice", turned, false, 0,
       "gradient_calibration: note: skipped FOLDER/a/slice_5.dcm: its "
       "orientation differs from the rest of its series\n"},
      {"in the folder, another echo time, beside a named like slice",
       other_echo, false, 0,
       "gradient_calibration: note: skipped FOLDER/a/slice_5.dcm: its echo "
       "time 30 ms differs from its series' 20 ms\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const scan_folder folder;
    dicom_options options = series_options("5", "axial series");
    options.series_uid = "1.2.826.0.1.3680043.9.7433.1.56";
    options.echo_time = "20";
    ASSERT_EQ(write_axial_series(folder.path() + "/a", axial_scene(), options),
              "");
    gradcal::image_plane odd =
        placed_image(other_noise(axial_scene(), 60), plane_kind::axial, 30.0);
    dicom_options odd_options = options;
    c.odd(odd, odd_options);
    const std::string named = folder.path() + "/b.dcm";
    if (c.named_is_odd) {
      ASSERT_EQ(write_image(named, odd, odd_options), "");
    } else {
      ASSERT_EQ(write_image(folder.path() + "/a/slice_5.dcm", odd, odd_options),
                "");
      ASSERT_EQ(write_image(named,
                            placed_image(other_noise(axial_scene(), 61),
                                         plane_kind::axial, -30.0),
                            options),
                "");
    }
    const program_run run =
        run_program_posix_text({"--measure", folder.path() + "/a", named}, "");
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, c.exit_status) << run.err;
    EXPECT_EQ(run.err,
              std::regex_replace(c.err, std::regex("FOLDER"), folder.path()));
    if (c.exit_status == 0) {
      EXPECT_TRUE(contains(run.out, "6 of 7 images measured")) << run.out;
    } else {
      EXPECT_EQ(run.out, "");
    }
  }
}

// Each image read counts, the refused ones too: a series of three files of
// which one is oblique has two of three measured; its sizes count their own
// slices. A stack that lost more than half its images to a check is not
// measured from what is left: half of them still is.
TEST(Folder, RefusedImagesCountAmongThoseRead) {
  const struct {
    int good;
    int oblique;
    bool refused;
  } cases[] = {{2, 1, false}, {2, 2, false}, {1, 2, true}, {1, 10, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.good) + " good and " +
                 std::to_string(c.oblique) + " oblique");
    const scan_folder folder;
    dicom_options options = series_options("5", "axial series");
    options.series_uid = "1.2.826.0.1.3680043.9.7433.1.99";
    for (int i = 0; i < c.good; ++i) {
      ASSERT_EQ(write_image(folder.path() + "/" + std::to_string(i) + ".dcm",
                            placed_image(other_noise(axial_scene(), 80 + i),
                                         plane_kind::axial, 10.0 * i),
                            options),
                "");
    }
    for (int i = 0; i < c.oblique; ++i) {
      ASSERT_EQ(write_image(folder.path() + "/o" + std::to_string(i) + ".dcm",
                            oblique_axial_image(axial_scene(), 12.0), options),
                "");
    }
    const program_run run =
        run_program_posix_text({"--measure", folder.path()}, "");
    const int read = c.good + c.oblique;
    if (c.refused) {
      EXPECT_EQ(run.exit_status, 1) << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_TRUE(contains(
          run.err,
          "gradient_calibration: series 5 \"axial series\" (axial, " +
              folder.path() + "): " + std::to_string(c.oblique) + " of its " +
              std::to_string(read) +
              " images were refused, the first because the image is "
              "oblique: its rows lie 12.0 degrees off the nearest patient "
              "axis, at most 10 allowed: what is left would not stand for "
              "the series, so it is not measured\n"))
          << run.err;
      continue;
    }
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, ", " + std::to_string(c.good) + " of " +
                                      std::to_string(read) +
                                      " images measured\n"))
        << run.out;
    EXPECT_TRUE(std::regex_search(
        run.out, std::regex("X/0: [0-9.]+ mm from " + std::to_string(c.good) +
                            " of them")))
        << run.out;
  }
}

// The report gives each new value's standard uncertainty, from the measured
// sizes': grdunt = old grdunt * m1 / p1 has u(grdunt) = old grdunt * u1 / p1,
// which must lie within what the Z/1 uncertainty printed to two decimals
// allows; grnorm[1] is exact, Z/1 cancelling in it.
TEST(ReportOption, NewValuesWithTheirUncertainty) {
  const scan_folder folder;
  ASSERT_EQ(write_scans(folder.path(), axial_series | sagittal_localizer), "");
  const scan_folder reports;
  const std::string path = reports.path() + "/report.html";
  const program_run run = run_program_posix_text(
      {"--images", folder.path(), "--report", path}, "3\n0.8\n1.02\n0.98\n\n");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::string page = file_contents(path);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(
      page, match,
      std::regex("<tr><th>Z/1</th><td class=\"number\">[0-9.]+</td>"
                 "<td class=\"number\">([0-9]+\\.[0-9]{2})</td>")))
      << page;
  const double z_uncertainty = std::stod(match[1]);
  ASSERT_TRUE(std::regex_search(
      page, match,
      std::regex("<tr><th>grdunt</th><td class=\"number\">0.8</td>"
                 "<td class=\"number\">[0-9.]+</td><td class=\"number\">"
                 "([0-9.e+-]+)</td></tr>")))
      << page;
  const double grdunt_uncertainty = std::stod(match[1]);
  EXPECT_GE(grdunt_uncertainty, 0.8 * (z_uncertainty - 0.005) / 190.0 * 0.99);
  EXPECT_LE(grdunt_uncertainty, 0.8 * (z_uncertainty + 0.005) / 190.0 * 1.01);
  EXPECT_TRUE(contains(page, "<td class=\"number\">0</td></tr>")) << page;
  EXPECT_TRUE(contains(page, "<th>Standard uncertainty</th>"));
  // Two significant digits each, trailing zeros included: the digits after
  // the leading zeros, up to an exponent, are two.
  for (const char* label : {"grdunt", "grnorm\\[0\\]", "grnorm\\[2\\]"}) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(std::regex_search(
        page, match,
        std::regex(std::string("<tr><th>") + label +
                   "</th><td class=\"number\">[0-9.]+</td>"
                   "<td class=\"number\">[0-9.]+</td><td class=\"number\">"
                   "([0-9.e+-]+)</td></tr>")))
        << page;
    const std::string shown = match[1];
    std::string digits = shown.substr(0, shown.find('e'));
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    digits.erase(0, digits.find_first_not_of('0'));
    EXPECT_EQ(digits.size(), 2U) << shown;
  }
}

// The old values in the report are shown byte for byte as typed: 100 as
// 100, not 1e+02, trailing zeros kept, a small value not turned into an
// exponent.
TEST(ReportOption, OldValuesShownAsTyped) {
  const scan_folder folder;
  const std::string report = folder.path() + "/r.html";
  const program_run run = run_program_posix_text(
      {"--report", report}, "3\n100\n1.0200\n0.00001\n192\n190\n148\n\n");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::string page = read_file_bytes(report);
  for (const char* shown : {">100<", ">1.0200<", ">0.00001<"}) {
    EXPECT_NE(page.find(shown), std::string::npos) << shown;
  }
  EXPECT_EQ(page.find("e+0"), std::string::npos);
}

// A file whose pixel data declares almost 4 GiB, while the file holds a few
// kilobytes, is refused as damaged, and the memory the run takes stays small.
TEST(NamedFile, PixelDataLongerThanTheFile) {
  const scan_folder folder;
  const std::string path = folder.path() + "/long.dcm";
  ASSERT_EQ(
      write_image(path, placed_image(axial_scene(), plane_kind::axial, 0.0),
                  series_options("5", "axial")),
      "");
  std::string bytes = read_file_bytes(path);
  // Explicit VR little endian: the tag (7FE0,0010), "OW", two reserved
  // bytes, then the 32-bit length.
  const std::string tag("\xE0\x7F\x10\x00OW\x00\x00", 8);
  const std::size_t at = bytes.rfind(tag);
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at + tag.size(), 4, std::string("\x00\x00\x0D\xE0", 4));
  ASSERT_TRUE(write_file_bytes(path, bytes));
  const program_run run = run_program_posix_text({"--measure", path}, "");
  EXPECT_EQ(run.exit_status, 1) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("gradient_calibration: " + path + ": ", 0), 0U)
      << run.err;
  EXPECT_LT(run.max_resident_kib, 200 * 1024) << run.err;
}

TEST(Folder, NothingUsableIsAnError) {
  const scan_folder folder;
  const std::string empty = folder.make("empty/");
  std::error_code ignored;
  fs::create_directories(empty, ignored);
  const std::string cluttered = folder.path() + "/cluttered";
  fs::create_directories(cluttered, ignored);
  ASSERT_TRUE(write_text_file(cluttered + "/README.txt", "x\n"));
  ASSERT_EQ(write_image(cluttered + "/noise.dcm", noise_image(),
                        series_options("3", "noise")),
            "");
  const std::string none = "gradient_calibration: no usable image was found\n";
  const struct {
    std::string path;
    std::string err;
  } cases[] = {
      {empty, none},
      {cluttered,
       "gradient_calibration: note: skipped " + cluttered +
           "/noise.dcm: no phantom in the image: its largest bright region "
           "has 52 pixels, 100 needed\n"
           "gradient_calibration: note: skipped 1 file that is not a DICOM "
           "image\n" +
           none},
      {folder.path() + "/no_such_folder",
       "gradient_calibration: " + folder.path() +
           "/no_such_folder: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    for (const char* option : {"--measure", "--images"}) {
      SCOPED_TRACE(std::string(option) + " " + c.path);
      const program_run run =
          run_program_posix_text({option, c.path}, worked_input);
      ASSERT_FALSE(run.timed_out);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, c.err);
      EXPECT_EQ(run.exit_status, 1);
    }
  }
}

// Names typed with the system's own separator between the folders (on
// Windows a backslash, as Windows writes its paths) are shown as the names of
// the files found in folders are, '/' between the folders, never with the
// separator escaped as a string from a file would be: the file and folder
// named, a name that is not there, and the report.
TEST(Folder, NamesTypedWithTheSystemsSeparator) {
  const scan_folder folder;
  ASSERT_EQ(write_scans(folder.path(), axial_series), "");
  const auto typed = [](const std::string& path) {
    return fs::u8path(path).make_preferred().u8string();
  };
  const std::string series = folder.path() + "/a_axial";
  const std::string file = series + "/slice_001.dcm";
  const std::string in_series = ", in " + series + "\n";
  for (const std::string& named : {series, file}) {
    SCOPED_TRACE(typed(named));
    const program_run run =
        run_program_posix_text({"--measure", typed(named)}, "");
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(contains(run.out, in_series)) << run.out;
    const program_run json =
        run_program_posix_text({"--measure", "--json", typed(named)}, "");
    EXPECT_TRUE(contains(json.out, "\"folder\": \"" + series + "\""))
        << json.out;
    EXPECT_TRUE(contains(json.out, "{\"file\": \"" + file + "\"")) << json.out;
  }
  const std::string missing = folder.path() + "/no_such_scan.dcm";
  const program_run refused =
      run_program_posix_text({"--measure", typed(missing)}, "");
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.err, "gradient_calibration: " + missing +
                             ": No such file or directory\n");
  const scan_folder reports;
  const std::string report = reports.path() + "/report.html";
  const program_run reported = run_program_posix_text(
      {"--measure", typed(series), "--report", typed(report)}, "");
  EXPECT_EQ(reported.exit_status, 0) << reported.err;
  EXPECT_EQ(reported.err,
            "gradient_calibration: report written to \"" + report + "\"\n");
  EXPECT_TRUE(contains(file_contents(report),
                       in_series.substr(0, in_series.size() - 1)))
      << "the series' folder in the report";
}

// ---------------------------------------------------------------------------
// --images: the measured sizes are shown as if typed, the others asked.

// The text after `prompt` up to the line break, or "" when the prompt is not
// followed by a size with two decimals and a line break.
std::string shown_after(const std::string& screen, const std::string& prompt) {
  const std::size_t at = screen.find(prompt);
  if (at == std::string::npos) {
    return "";
  }
  const std::size_t start = at + prompt.size();
  const std::size_t end = screen.find('\n', start);
  const std::string value =
      end == std::string::npos ? "" : screen.substr(start, end - start);
  return std::regex_match(value, std::regex("[0-9]+\\.[0-9]{2}")) ? value : "";
}

struct images_case {
  const char* name;
  unsigned scans;
  phantom_scene axial;      // the axial series' scene, when written
  std::string selection;    // the menu number taken
  double true_sizes[3];     // of the phantom taken
  std::string typed_sizes;  // the sizes the images do not give
  double shown[3];          // the truth of the measured ones; NaN: asked
  // Where each measured size comes from, as standard error says before the
  // first question: the series and their slices.
  const char* sources[3];
  // A menu number chosen first, refused by what the images show, and the
  // refusal (a regex; its numbers in groups) with those numbers' truth.
  std::string refused_selection;
  std::string refusal;
  std::vector<double> refusal_numbers;
  std::string refused_typed;  // sizes typed for a refused entry 4
};

void PrintTo(const images_case& c, std::ostream* os) { *os << c.name; }

const char* const axial_source =
    "series 5 \"axial series\" \\(axial, 5 slices\\)";

// A box 113 mm square across, 140 mm long: the F2 phantom placed axially.
phantom_scene f2_axial_scene() {
  phantom_scene scene = small_scene();
  scene.shape = gradcal::section_shape::rectangular;
  scene.size_mm = {113.0, 113.0};
  return scene;
}

phantom_scene round_scene(double diameter_mm) {
  phantom_scene scene = small_scene();
  scene.size_mm = {diameter_mm, diameter_mm};
  return scene;
}

const images_case images_cases[] = {
    {"axial_only_asks_y",
     axial_series,
     axial_scene(),
     "3",
     {190, 190, 148},
     "150.96\n",
     {shown_x, shown_z, not_measured},
     {axial_source, axial_source, nullptr},
     "",
     "",
     {},
     ""},
    {"axial_and_sagittal_ask_no_size",
     axial_series | sagittal_localizer,
     axial_scene(),
     "3",
     {190, 190, 148},
     "",
     {shown_x, shown_z, shown_y},
     {axial_source,
      "series 1 \"sagittal localizer\" \\(sagittal, 1 slice\\) and series "
      "5 \"axial series\" \\(axial, 5 slices\\)",
      "series 1 \"sagittal localizer\" \\(sagittal, 1 slice\\)"},
     "",
     "",
     {},
     ""},
    {"coronal_asks_z",
     coronal_enhanced,
     axial_scene(),
     "3",
     {190, 190, 148},
     "188.67\n",
     {shown_x, not_measured, shown_y},
     {"series 7 \"coronal multi-frame\" \\(coronal, 3 slices\\)", nullptr,
      "series 7 \"coronal multi-frame\" \\(coronal, 3 slices\\)"},
     "",
     "",
     {},
     ""},
    // Images of the 190 mm ACR phantom, with the F2 phantom placed axially
    // (a box, 113, 113, 140 mm) chosen: its round sections tell first.
    {"acr_images_with_f2_chosen",
     axial_series,
     axial_scene(1.0, 1.0),
     "3",
     {190, 190, 148},
     "150\n",
     {190.0, 190.0, not_measured},
     {axial_source, axial_source, nullptr},
     "1",
     "the images show a round section ([0-9.]+) mm across \\(series 5 "
     "\"axial series\", axial\\), not the box of entry 1 \\(F2 axially\\); "
     "entry 3 \\(ACR phantom\\) fits them",
     {190.0},
     ""},
    // F2 images (a box 113 mm square) with the ACR phantom chosen: square
    // axial sections, where a cylinder shows round ones. Both placements of
    // the F2 phantom fit the X/0 and Z/1 of axial images; the first is
    // named.
    {"f2_images_with_acr_chosen",
     axial_series,
     f2_axial_scene(),
     "1",
     {113, 113, 140},
     "140\n",
     {113.0, 113.0, not_measured},
     {axial_source, axial_source, nullptr},
     "3",
     "the images show a rectangular section ([0-9.]+) by ([0-9.]+) mm "
     "\\(series 5 \"axial series\", axial\\), not the cylinder of entry 3 "
     "\\(ACR phantom\\); entry 1 \\(F2 axially\\) fits them",
     {113.0, 113.0},
     ""},
    // A cylinder 113 mm across: the F2 phantom's sizes, not its shape. No
    // entry of the menu fits; one of other sizes (typed in) is held to its
    // sizes only.
    {"round_113_with_f2_chosen",
     axial_series,
     round_scene(113.0),
     "4",
     {113, 113, 140},
     "140\n",
     {113.0, 113.0, not_measured},
     {axial_source, axial_source, nullptr},
     "1",
     "the images show a round section ([0-9.]+) mm across \\(series 5 "
     "\"axial series\", axial\\), not the box of entry 1 \\(F2 axially\\); "
     "no phantom of the menu fits them: for another, entry 4 \\(Other\\) "
     "takes its sizes",
     {113.0},
     ""},
    // A round section 201.4 mm across with the ACR phantom chosen: 6.00 %
    // off its 190 mm, beyond 5 %. Typed in as 200 mm (0.7 % off) it is
    // taken.
    {"size_off_by_6_percent",
     axial_series,
     round_scene(201.4),
     "4",
     {200, 200, 148},
     "148\n",
     {201.4, 201.4, not_measured},
     {axial_source, axial_source, nullptr},
     "3",
     "the images show X/0 ([0-9.]+) mm, ([0-9.]+) % off the 190 mm of "
     "entry 3 \\(ACR phantom\\); no phantom of the menu fits them: for "
     "another, entry 4 \\(Other\\) takes its sizes",
     {201.4, 6.0},
     ""},
};

class Images : public testing::TestWithParam<images_case> {};

TEST_P(Images, ShowsMeasuredSizesAsTypedOnes) {
  const images_case& c = GetParam();
  SCOPED_TRACE(c.name);
  const scan_folder folder;
  if ((c.scans & axial_series) != 0) {
    ASSERT_EQ(write_axial_series(folder.path() + "/a_axial", c.axial,
                                 series_options("5", "axial series")),
              "");
  }
  ASSERT_EQ(write_scans(folder.path(), c.scans & ~axial_series), "");

  const std::string old_values = "0.8\n1.02\n0.98\n";
  const std::string other_sizes =
      c.selection == "4"
          ? std::to_string(static_cast<int>(c.true_sizes[0])) + "\n" +
                std::to_string(static_cast<int>(c.true_sizes[1])) + "\n" +
                std::to_string(static_cast<int>(c.true_sizes[2])) + "\n"
          : "";
  const std::string refused_input =
      c.refused_selection.empty()
          ? ""
          : c.refused_selection + "\n" + c.refused_typed;
  const program_run run =
      run_program_posix_text({"--images", folder.path()},
                             refused_input + c.selection + "\n" + other_sizes +
                                 old_values + c.typed_sizes + "\n");
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_status, 0) << run.err;

  // The screen: each measured size after its prompt, with a line break, as
  // if typed; an asked one's prompt alone. A refused entry, its menu again.
  const std::string* const prompts[3] = {&x_prompt, &z_prompt, &y_prompt};
  std::string expected = menu + select_prompt;
  if (!c.refused_selection.empty()) {
    expected += selected(c.refused_selection) + menu + select_prompt;
  }
  expected += selected(c.selection);
  if (c.selection == "4") {
    expected +=
        other_heading + other_x_prompt + other_z_prompt + other_y_prompt;
  }
  expected +=
      old_values_heading + grdunt_prompt + grnorm_prompt + grnorm2_prompt;
  // Standard error: where each size comes from, then any refusal.
  std::string sources;
  const std::string giving[3] = {"an axial or coronal image",
                                 "an axial or sagittal image",
                                 "a sagittal or coronal image"};
  for (std::size_t i = 0; i < 3; ++i) {
    if (std::isnan(c.shown[i])) {
      expected += *prompts[i];
      sources += "gradient_calibration: " + std::string(channel_name[i]) +
                 ": not measured: " + giving[i] +
                 " would give it; it is asked\n";
      continue;
    }
    const std::string shown = shown_after(run.out, *prompts[i]);
    ASSERT_NE(shown, "") << "no size with two decimals after " << *prompts[i]
                         << "\n"
                         << run.out;
    EXPECT_NEAR(std::stod(shown), c.shown[i], tolerance_mm) << *prompts[i];
    expected += *prompts[i] + shown + "\n";
    sources += "gradient_calibration: " + std::string(channel_name[i]) + ": " +
               shown + " mm \u00b1 0\\.[0-9][0-9] measured in " + c.sources[i] +
               "\n";
  }
  ASSERT_TRUE(contains(run.out, results_heading)) << run.out;
  const std::string results = run.out.substr(run.out.find(results_heading));
  EXPECT_EQ(run.out, expected + results);
  EXPECT_TRUE(contains(results, pause_prompt));
  // Regex-safe: the sources' sizes have only digits and a point.
  std::smatch match;
  const std::string refusal = c.refusal.empty()
                                  ? ""
                                  : "gradient_calibration: " + c.refusal +
                                        ": choose the phantom again\n";
  ASSERT_TRUE(
      std::regex_match(run.err, match, std::regex(sources + refusal + "(.*)")))
      << run.err;
  for (std::size_t n = 0; n < c.refusal_numbers.size(); ++n) {
    EXPECT_NEAR(std::stod(match[n + 1]), c.refusal_numbers[n], 0.15)
        << "number " << n + 1 << " of the refusal";
  }
  // Measured sizes never draw the warnings: the phantom fits them.
  EXPECT_EQ(match[c.refusal_numbers.size() + 1].str(), "");

  // Typing the screen's numbers into a plain run gives the same results,
  // byte for byte: the value used is the value printed.
  std::string typed_sizes;
  std::size_t typed_at = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (std::isnan(c.shown[i])) {
      const std::size_t end = c.typed_sizes.find('\n', typed_at);
      typed_sizes += c.typed_sizes.substr(typed_at, end + 1 - typed_at);
      typed_at = end + 1;
    } else {
      typed_sizes += shown_after(run.out, *prompts[i]) + "\n";
    }
  }
  const program_run plain = run_program_posix_text(
      {}, c.selection + "\n" + other_sizes + old_values + typed_sizes + "\n");
  EXPECT_EQ(plain.exit_status, 0);
  ASSERT_TRUE(contains(plain.out, results_heading)) << plain.out;
  EXPECT_EQ(plain.out.substr(plain.out.find(results_heading)), results);
  EXPECT_EQ(plain.err, "");
}

INSTANTIATE_TEST_SUITE_P(Runs, Images, testing::ValuesIn(images_cases),
                         [](const testing::TestParamInfo<images_case>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// An anonymiser may give every file of a series its own
// FrameOfReferenceUID. Where the images still make one stack (one
// orientation, spacing and place in the plane) the series is measured
// whole, with a note naming the cause; where one image lies 5 mm off in
// its plane the series is refused. One of another pixel spacing is not
// like the others and is left out, with a note, whatever its frame.
TEST(FramesOfReference, OnePerFileOfASeries) {
  enum class odd { none, shifted, spacing };
  const struct {
    const char* what;
    bool own_frames;
    odd odd_one;
    int exit_status;
    std::string err;  // with FOLDER
    const char* measured = "5 of 5 images measured";
  } cases[] = {
      {"one frame of reference", false, odd::none, 0, ""},
      {"one per file", true, odd::none, 0,
       "gradient_calibration: note: series 5 \"axial series\" (axial, "
       "FOLDER/a): its 5 images give 5 FrameOfReferenceUIDs, as some "
       "anonymisers write them: taken as one geometry, since their "
       "orientation, spacing and place in the plane make one stack\n"},
      {"one per file, one image shifted", true, odd::shifted, 1,
       "gradient_calibration: series 5 \"axial series\" (axial, FOLDER/a): "
       "its images give 5 FrameOfReferenceUIDs, and their pixel spacing or "
       "place in the plane differ: they do not make one stack, and the "
       "series is not measured\n"},
      {"one per file, one image of another spacing", true, odd::spacing, 0,
       "gradient_calibration: note: skipped FOLDER/a/slice_3.dcm: its pixel "
       "spacing 1.973 x 1.973 mm differs from its series' 1.953 x 1.953 mm\n"
       "gradient_calibration: note: series 5 \"axial series\" (axial, "
       "FOLDER/a): its 4 images give 4 FrameOfReferenceUIDs, as some "
       "anonymisers write them: taken as one geometry, since their "
       "orientation, spacing and place in the plane make one stack\n",
       "4 of 5 images measured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const scan_folder folder;
    std::error_code ignored;
    fs::create_directories(folder.path() + "/a", ignored);
    dicom_options options = series_options("5", "axial series");
    options.series_uid = "1.2.826.0.1.3680043.9.7433.4.7";
    for (int i = 0; i < 5; ++i) {
      if (c.own_frames) {
        options.frame_of_reference_uid =
            "1.2.826.0.1.3680043.9.7433.5." + std::to_string(i + 1);
      }
      phantom_scene scene = axial_scene();
      scene.seed = 70 + static_cast<std::uint64_t>(i);
      if (i == 3 && c.odd_one == odd::spacing) {
        scene.row_spacing_mm *= 1.01;
        scene.column_spacing_mm *= 1.01;
      }
      gradcal::image_plane plane =
          placed_image(scene, plane_kind::axial, 10.0 * (i - 2));
      if (i == 3 && c.odd_one == odd::shifted) {
        plane.position_mm[0] += 5.0;
      }
      ASSERT_EQ(
          write_image(folder.path() + "/a/slice_" + std::to_string(i) + ".dcm",
                      plane, options),
          "");
    }
    const program_run run =
        run_program_posix_text({"--measure", folder.path()}, "");
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, c.exit_status) << run.err;
    EXPECT_EQ(run.err,
              std::regex_replace(c.err, std::regex("FOLDER"), folder.path()));
    if (c.exit_status == 0) {
      EXPECT_TRUE(contains(run.out, c.measured)) << run.out;
    } else {
      EXPECT_EQ(run.out, "");
    }
  }
}

// A stack is made of like images: within one series, an image of another
// matrix (another scanner's 256 x 256 at 0.977 mm, given the series' UIDs),
// distortion correction, slice thickness, repetition or echo time or pixel
// bandwidth is left out with a note naming what differs and both values,
// wherever it stands among the files; figures written with other digits
// ("20" and "20.0") are alike. Odd ones out as many as a third of the
// series (2 of 6, 5 of 10 alternating) make it a series of two kinds,
// refused naming both.
TEST(LikeImages, TheOddOneOutIsLeftOut) {
  using change = std::function<void(phantom_scene&, dicom_options&)>;
  const auto echo = [](const char* value) {
    return [value](phantom_scene&, dicom_options& options) {
      options.echo_time = value;
    };
  };
  const struct {
    const char* what;
    int slices;
    std::vector<int> odd;  // the slices changed
    change changed;
    int exit_status;
    std::string err;  // with FOLDER; the note or the fault
    std::string measured;
  } cases[] = {
      {"another matrix",
       5,
       {3},
       [](phantom_scene& scene, dicom_options&) {
         scene.rows = 256;
         scene.columns = 256;
         scene.row_spacing_mm = 0.9765625;
         scene.column_spacing_mm = 0.9765625;
       },
       0,
       "gradient_calibration: note: skipped FOLDER/a/slice_3.dcm: its rows "
       "and columns 256 x 256 differ from its series' 128 x 128\n",
       "4 of 5 images measured"},
      {"another distortion correction",
       5,
       {3},
       [](phantom_scene&, dicom_options& options) {
         options.image_type = "ORIGINAL\\PRIMARY\\M\\ND";
       },
       0,
       "gradient_calibration: note: skipped FOLDER/a/slice_3.dcm: its "
       "distortion correction ND differs from its series' DIS2D\n",
       "4 of 5 images measured"},
      {"another slice thickness",
       5,
       {1},
       [](phantom_scene&, dicom_options& options) {
         options.slice_thickness = "3";
       },
       0,
       "gradient_calibration: note: skipped FOLDER/a/slice_1.dcm: its slice "
       "thickness 3 mm differs from its series' 5 mm\n",
       "4 of 5 images measured"},
      {"another repetition time, first of the files",
       5,
       {0},
       [](phantom_scene&, dicom_options& options) {
         options.repetition_time = "600";
       },
       0,
       "gradient_calibration: note: skipped FOLDER/a/slice_0.dcm: its "
       "repetition time 600 ms differs from its series' 500 ms\n",
       "4 of 5 images measured"},
      {"another echo time",
       5,
       {4},
       echo("30"),
       0,
       "gradient_calibration: note: skipped FOLDER/a/slice_4.dcm: its echo "
       "time 30 ms differs from its series' 20 ms\n",
       "4 of 5 images measured"},
      {"no echo time where the others give one",
       5,
       {2},
       echo(""),
       0,
       "gradient_calibration: note: skipped FOLDER/a/slice_2.dcm: its echo "
       "time not stated differs from its series' 20 ms\n",
       "4 of 5 images measured"},
      {"another pixel bandwidth",
       5,
       {3},
       [](phantom_scene&, dicom_options& options) {
         options.pixel_bandwidth = "130";
       },
       0,
       "gradient_calibration: note: skipped FOLDER/a/slice_3.dcm: its pixel "
       "bandwidth 130 Hz per pixel differs from its series' 260 Hz per "
       "pixel\n",
       "4 of 5 images measured"},
      {"the same echo time written with other digits",
       5,
       {1, 3},
       echo(" 20.00 "),
       0,
       "",
       "5 of 5 images measured"},
      {"an echo time 0.1 % off",
       5,
       {1},
       echo("20.02"),
       0,
       "",
       "5 of 5 images measured"},
      {"an echo time 0.2 % off",
       5,
       {1},
       echo("20.04"),
       0,
       "gradient_calibration: note: skipped FOLDER/a/slice_1.dcm: its echo "
       "time 20.04 ms differs from its series' 20 ms\n",
       "4 of 5 images measured"},
      {"two of six",
       6,
       {1, 4},
       echo("30"),
       1,
       "gradient_calibration: series 5 \"axial series\" (axial, FOLDER/a) "
       "mixes images of different acquisitions: 4 images of echo time 20 ms "
       "and 2 of echo time 30 ms; they do not make one stack, so the series "
       "is not measured\n",
       ""},
      {"two echo times alternating",
       10,
       {1, 3, 5, 7, 9},
       echo("40"),
       1,
       "gradient_calibration: series 5 \"axial series\" (axial, FOLDER/a) "
       "mixes images of different acquisitions: 5 images of echo time 20 ms "
       "and 5 of echo time 40 ms; they do not make one stack, so the series "
       "is not measured\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const scan_folder folder;
    std::error_code ignored;
    fs::create_directories(folder.path() + "/a", ignored);
    dicom_options options = series_options("5", "axial series");
    options.series_uid = "1.2.826.0.1.3680043.9.7433.4.8";
    for (int i = 0; i < c.slices; ++i) {
      phantom_scene scene = other_noise(axial_scene(), 90 + i);
      options.image_type = "ORIGINAL\\PRIMARY\\M\\DIS2D";
      options.slice_thickness = "5";
      options.repetition_time = "500";
      options.echo_time = "20";
      options.pixel_bandwidth = "260";
      if (std::find(c.odd.begin(), c.odd.end(), i) != c.odd.end()) {
        c.changed(scene, options);
      }
      ASSERT_EQ(
          write_image(folder.path() + "/a/slice_" + std::to_string(i) + ".dcm",
                      placed_image(scene, plane_kind::axial,
                                   10.0 * (i - (c.slices - 1) / 2.0)),
                      options),
          "");
    }
    const program_run run =
        run_program_posix_text({"--measure", folder.path()}, "");
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, c.exit_status) << run.err;
    EXPECT_EQ(run.err,
              std::regex_replace(c.err, std::regex("FOLDER"), folder.path()));
    if (c.exit_status == 0) {
      EXPECT_TRUE(contains(run.out, c.measured)) << run.out;
    } else {
      EXPECT_EQ(run.out, "");
    }
  }
}

// Every slice is accounted for: one that a rule leaves out is named with
// its file, its figure and the rule, in a note, on the printout and in the
// JSON's images with "used": false. Seven axial slices 10 mm apart at 1.953
// mm pixels; one of them shows X/0 1 % larger (194.2 mm beside 192.28, far
// beyond the outlier rule's 0.3 mm) and stays in Z/1; or is noisier,
// SNR 6 against 50, so that its fit's residual is about eight times the
// others' (the residual rule: more than 3 times their median); or has
// another echo time.
TEST(EverySlice, LeftOutSlicesAreNamed) {
  const struct {
    const char* what;
    std::function<void(phantom_scene&, dicom_options&)> changed;
    std::string note;  // a regular expression, with FOLDER, group 1 a figure
    double figure_low, figure_high;
    const char* x_slices;
    const char* z_slices;
  } cases[] = {
      {"a slice off the others' trend",
       [](phantom_scene& scene, dicom_options&) { scene.scale[0] *= 1.01; },
       "left out FOLDER/a/slice_5.dcm of series 5 \"axial series\" \\(axial, "
       "FOLDER/a\\): its X/0 size ([0-9.]+) mm lies [0-9.]+ mm off the "
       "slices' trend, more than the [0-9.]+ mm allowed: the outlier rule",
       194.0, 194.4, "6", "7"},
      {"a slice fitted far worse",
       [](phantom_scene& scene, dicom_options&) { scene.snr = 6.0; },
       "left out FOLDER/a/slice_5.dcm of series 5 \"axial series\" \\(axial, "
       "FOLDER/a\\): its fit's residual ([0-9.]+) mm is above the [0-9.]+ mm "
       "allowed \\(3 times the stack's median, at least 0.1 mm\\): the "
       "residual rule",
       0.15, 2.0, "6", "6"},
      {"another echo time",
       [](phantom_scene&, dicom_options& options) { options.echo_time = "30"; },
       "skipped FOLDER/a/slice_5.dcm: its echo time ([0-9.]+) ms differs "
       "from its series' 20 ms",
       30.0, 30.0, "6", "6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const scan_folder folder;
    std::error_code ignored;
    fs::create_directories(folder.path() + "/a", ignored);
    for (int i = 0; i < 7; ++i) {
      phantom_scene scene = other_noise(axial_scene(), 70 + i);
      dicom_options options = series_options("5", "axial series");
      options.series_uid = "1.2.826.0.1.3680043.9.7433.4.9";
      options.echo_time = "20";
      if (i == 5) {
        c.changed(scene, options);
      }
      ASSERT_EQ(
          write_image(folder.path() + "/a/slice_" + std::to_string(i) + ".dcm",
                      placed_image(scene, plane_kind::axial, 10.0 * (i - 3)),
                      options),
          "");
    }
    const std::string note =
        std::regex_replace(c.note, std::regex("FOLDER"), folder.path());
    const program_run text =
        run_program_posix_text({"--measure", folder.path()}, "");
    ASSERT_EQ(text.exit_status, 0) << text.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(
        text.err, match,
        std::regex("gradient_calibration: note: " + note + "\n")))
        << text.err;
    const double figure = std::stod(match[1]);
    EXPECT_GE(figure, c.figure_low);
    EXPECT_LE(figure, c.figure_high);
    // The printout names it under its series; the sizes are those of the
    // slices kept.
    EXPECT_TRUE(std::regex_search(
        text.out,
        std::regex("\n  left out: " + folder.path() + "/a/slice_5.dcm: ")))
        << text.out;
    EXPECT_TRUE(contains(text.out, std::string("  X/0: ")) &&
                contains(text.out, std::string(" mm from ") + c.x_slices +
                                       " of them\n  Z/1: "))
        << text.out;
    EXPECT_TRUE(
        contains(text.out, std::string(" mm from ") + c.z_slices + " of them"))
        << text.out;

    const program_run json =
        run_program_posix_text({"--measure", "--json", folder.path()}, "");
    ASSERT_EQ(json.exit_status, 0) << json.err;
    json_value parsed;
    std::string why;
    ASSERT_TRUE(parse_json(json.out, parsed, why)) << why << json.out;
    const json_value* series = parsed.member("series");
    ASSERT_NE(series, nullptr);
    ASSERT_EQ(series->items.size(), 1U) << json.out;
    const json_value* images = series->items[0].member("images");
    ASSERT_NE(images, nullptr);
    ASSERT_EQ(images->items.size(), 7U) << json.out;
    for (const json_value& image : images->items) {
      const json_value* file = image.member("file");
      const json_value* used = image.member("used");
      const json_value* left_out = image.member("left_out");
      ASSERT_TRUE(file != nullptr && used != nullptr && left_out != nullptr)
          << json.out;
      const bool odd = file->text == folder.path() + "/a/slice_5.dcm";
      SCOPED_TRACE(file->text);
      EXPECT_EQ(used->boolean, !odd);
      if (odd) {
        // The note's reason, after the image's name.
        EXPECT_TRUE(std::regex_match(
            left_out->text, std::regex(note.substr(note.find(": ") + 2))))
            << left_out->text;
      } else {
        EXPECT_EQ(left_out->type, json_value::kind::null);
      }
    }
    const json_value* notes = parsed.member("notes");
    ASSERT_NE(notes, nullptr);
    EXPECT_TRUE(std::any_of(
        notes->items.begin(), notes->items.end(),
        [&note](const json_value& n) {
          const json_value* t = n.member("text");
          return t != nullptr && std::regex_match(t->text, std::regex(note));
        }))
        << json.out;
  }
}

// ---------------------------------------------------------------------------
// Several series of one study for one channel. Two axial series of 3 slices
// each (one where marked) at 1.953 mm pixels: the error that a stack's
// slices share alone is 0.015 pixel, 0.029 mm, so each stands at about
// +-0.03 mm and the two at about 0.042 mm of root sum of squares. The
// first images 190 mm, the second 190 mm times its scale: 1.0005 puts them
// 0.095 mm apart, 2.2 of that (combined quietly); 1.002 0.38 mm, 9 of it,
// and 1.006, 1.019 further: two calibration states, not combined, each
// series listed with its date and time, value and uncertainty. Beyond 2 %
// (1.021 spreads them by 2.08 %, 1.030 by 2.96 %) they are of different
// phantoms or set-ups.
enum class agreement_outcome { quiet, two_states, refused };

std::string series_listing(const std::string& folder) {
  return ": series 11 \"first\" \\(axial, " + folder +
         "/a\\): ([0-9.]+) mm; series 12 \"second\" \\(axial, " + folder +
         "/b\\): ([0-9.]+) mm";
}

// The refusal of two calibration states on X/0: group 1 the separation,
// then each series' value and uncertainty.
std::regex two_states_refusal(const std::string& folder) {
  const std::string when = "2026-12-18 10:(15|20):00, ";
  return std::regex(
      "gradient_calibration: the series that give X/0 lie ([0-9.]+) times "
      "the root sum of squares of their uncertainties apart, more than 3: "
      "they were taken in different calibration states \\(before and after "
      "a change of the gradients\\?\\) and are not combined:\n"
      "  series 11 \"first\" \\(axial, " +
      folder + "/a\\): " + when +
      "([0-9.]+) mm \u00b1 ([0-9.]+)\n"
      "  series 12 \"second\" \\(axial, " +
      folder + "/b\\): " + when +
      "([0-9.]+) mm \u00b1 ([0-9.]+)\n"
      "gradient_calibration: pick the series of one state with --series "
      "NUMBER \\(once for each series\\), or name their folders\n");
}

// Writes the pair: series 11 "first" in FOLDER/a at 10:15, series 12
// "second" in FOLDER/b at 10:20, `slices` slices each (the second's own
// count where given).
void write_pair(const scan_folder& folder, double second_scale, bool round,
                int first_slices, int second_slices) {
  ASSERT_EQ(write_axial_series(folder.path() + "/a", axial_scene(1.0, 1.0),
                               series_options("11", "first"), first_slices),
            "");
  dicom_options second = series_options("12", "second");
  second.series_date = "20261218";
  second.series_time = "102000";
  phantom_scene scene = axial_scene(second_scale, round ? second_scale : 1.0);
  scene.seed = 77;
  ASSERT_EQ(
      write_axial_series(folder.path() + "/b", scene, second, second_slices),
      "");
}

TEST(SeveralSeries, AgreementOnBothSidesOfEachLimit) {
  const struct {
    double second_scale;
    agreement_outcome expected;
    double spread_percent;
    bool round = false;  // scaled along Z/1 too: a smaller phantom
    int first_slices = 3;
    int second_slices = 3;
  } cases[] = {
      {1.0005, agreement_outcome::quiet, 0.05},
      {1.0005, agreement_outcome::quiet, 0.05, false, 1, 3},
      {1.002, agreement_outcome::two_states, 0.20},
      // One series a single slice: its spread cannot be seen, its
      // uncertainty is still about 0.03 mm.
      {1.002, agreement_outcome::two_states, 0.20, false, 3, 1},
      {1.006, agreement_outcome::two_states, 0.60},
      {1.019, agreement_outcome::two_states, 1.88},
      {1.021, agreement_outcome::refused, 2.08},
      // Once outvoted by two good series; now a person decides.
      {1.030, agreement_outcome::refused, 2.96},
      // A second phantom, 113 mm across, in the same study: its
      // spread depends on how the two are weighed.
      {113.0 / 190.0, agreement_outcome::refused, not_measured, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("second series at scale " + std::to_string(c.second_scale) +
                 ", slices " + std::to_string(c.first_slices) + " and " +
                 std::to_string(c.second_slices));
    const scan_folder folder;
    write_pair(folder, c.second_scale, c.round, c.first_slices,
               c.second_slices);
    for (const char* option : {"--measure", "--images"}) {
      SCOPED_TRACE(option);
      const program_run run = run_program_posix_text(
          {option, folder.path()}, "3\n0.8\n1.02\n0.98\n150\n\n");
      ASSERT_FALSE(run.timed_out);
      EXPECT_FALSE(contains(run.err, "on Z/1")) << run.err;
      const double second_mm = 190.0 * c.second_scale;
      std::smatch match;
      switch (c.expected) {
        case agreement_outcome::quiet:
          EXPECT_EQ(run.exit_status, 0) << run.err;
          EXPECT_EQ(without_size_sources(run.err), "");
          break;
        case agreement_outcome::two_states:
          EXPECT_EQ(run.exit_status, 1) << run.err;
          EXPECT_EQ(run.out, "") << "nothing is asked";
          ASSERT_TRUE(std::regex_match(run.err, match,
                                       two_states_refusal(folder.path())))
              << run.err;
          {
            const double first = std::stod(match[3]);
            const double first_u = std::stod(match[4]);
            const double second = std::stod(match[6]);
            const double second_u = std::stod(match[7]);
            EXPECT_NEAR(first, 190.0, tolerance_mm);
            EXPECT_NEAR(second, second_mm, tolerance_mm);
            // At least the sampling part of round sections, 0.04 of a
            // 1.953 mm pixel (0.078 mm), with little more beside it.
            for (const double u : {first_u, second_u}) {
              EXPECT_GE(u, 0.078);
              EXPECT_LE(u, 0.10);
            }
            // As the printed figures give it, rounded to 0.005 and 0.0005.
            const double separation =
                (second - first) / std::hypot(first_u, second_u);
            EXPECT_NEAR(std::stod(match[1]), separation,
                        0.1 + 0.04 * separation);
          }
          break;
        case agreement_outcome::refused:
          EXPECT_EQ(run.exit_status, 1) << run.err;
          EXPECT_EQ(run.out, "");
          ASSERT_TRUE(std::regex_match(
              run.err, match,
              std::regex("gradient_calibration: the series disagree on X/0 "
                         "by ([0-9.]+) %, more than 2 %" +
                         series_listing(folder.path()) +
                         "; they are of different phantoms or set-ups, and "
                         "one of them is to be chosen by its folder\n")))
              << run.err;
          if (!std::isnan(c.spread_percent)) {
            EXPECT_NEAR(std::stod(match[1]), c.spread_percent, 0.03);
          }
          EXPECT_NEAR(std::stod(match[2]), 190.0, tolerance_mm);
          EXPECT_NEAR(std::stod(match[3]), second_mm, tolerance_mm);
          break;
      }
    }
    if (c.expected != agreement_outcome::quiet) {
      continue;
    }
    const program_run json =
        run_program_posix_text({"--measure", "--json", folder.path()}, "");
    json_value value;
    std::string why;
    ASSERT_TRUE(parse_json(json.out, value, why)) << why << "\n" << json.out;
    const json_value* sizes = value.member("sizes");
    const json_value* disagree = value.member("disagree");
    ASSERT_NE(sizes, nullptr) << json.out;
    ASSERT_NE(disagree, nullptr) << json.out;
    const json_value* x = sizes->member("X/0");
    ASSERT_NE(x, nullptr);
    EXPECT_NEAR(x->number, 190.0 * (1.0 + c.second_scale) / 2.0, tolerance_mm);
    for (std::size_t channel = 0; channel < 3; ++channel) {
      const json_value* flag = disagree->member(channel_name[channel]);
      ASSERT_NE(flag, nullptr) << channel_name[channel];
      EXPECT_EQ(flag->type, json_value::kind::boolean);
      EXPECT_FALSE(flag->boolean) << channel_name[channel];
    }
  }
}

// A diameter and a width of one channel are not held to the rule of two
// calibration states (they differ also by what the uncertainties do not
// hold): an axial series at X/0 scale 1 and a coronal one through the axis
// whose X/0 images 0.6 % larger combine, with a note beyond 0.5 %.
TEST(SeveralSeries, ADiameterAndAWidthApartByMoreThanHalfAPerCentAreNoted) {
  const scan_folder folder;
  ASSERT_EQ(write_axial_series(folder.path() + "/a", axial_scene(1.0, 1.0),
                               series_options("11", "first"), 3),
            "");
  dicom_options options = series_options("12", "second");
  std::vector<gradcal::image_plane> slices;
  for (int i = 0; i < 3; ++i) {
    phantom_scene scene = coronal_scene();
    scene.scale = {1.006, 1.0};
    scene.seed = 40 + static_cast<std::uint64_t>(i);
    // Planes 0.5 mm apart, all within 2 mm of the axis.
    slices.push_back(placed_image(scene, plane_kind::coronal, 0.5 * (i - 1)));
  }
  std::error_code ignored;
  fs::create_directories(folder.path() + "/b", ignored);
  std::string error;
  ASSERT_FALSE(
      write_dicom_series(folder.path() + "/b", slices, options, error).empty())
      << error;
  const program_run run =
      run_program_posix_text({"--measure", folder.path()}, "");
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(
      run.err, match,
      std::regex("gradient_calibration: note: the series disagree on X/0 by "
                 "([0-9.]+) %, more than 0\\.5 %: series 11 \"first\" "
                 "\\(axial, " +
                 folder.path() +
                 "/a\\): ([0-9.]+) mm; series 12 \"second\" \\(coronal, " +
                 folder.path() + "/b\\): ([0-9.]+) mm\n")))
      << run.err;
  EXPECT_NEAR(std::stod(match[1]), 0.60, 0.05);
  EXPECT_NEAR(std::stod(match[2]), 190.0, tolerance_mm);
  EXPECT_NEAR(std::stod(match[3]), 190.0 * 1.006, tolerance_mm);
}

// --series picks series by their SeriesNumber within the study: of the pair
// 0.2 % apart, one alone is measured, the other's files counted in one
// note; both picked are refused as before; a number that no file gives
// ends the run.
TEST(SeriesOption, PicksTheSeriesOfOneCalibrationState) {
  const scan_folder folder;
  write_pair(folder, 1.002, false, 3, 3);
  const struct {
    std::vector<std::string> picked;
    int exit_status;
    double x_mm;  // NaN: refused
    std::string err;
  } cases[] = {
      {{"12"},
       0,
       190.0 * 1.002,
       "gradient_calibration: note: skipped 3 files of other series than "
       "12\n"},
      {{"011"},
       0,
       190.0,
       "gradient_calibration: note: skipped 3 files of other series than "
       "011\n"},
      {{"11", "12"}, 1, not_measured, ""},
      {{"13", "14"},
       1,
       not_measured,
       "gradient_calibration: note: skipped 6 files of other series than 13 "
       "and 14\n"
       "gradient_calibration: no image of series 13 and 14 was found; "
       "without --series, every series is used\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = {"--measure", "--json", folder.path()};
    std::string picked;
    for (const std::string& number : c.picked) {
      arguments.insert(arguments.end(), {"--series", number});
      picked += " " + number;
    }
    SCOPED_TRACE("--series" + picked);
    const program_run run = run_program_posix_text(arguments, "");
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, c.exit_status) << run.err;
    if (std::isnan(c.x_mm)) {
      if (c.err.empty()) {
        EXPECT_TRUE(
            std::regex_match(run.err, two_states_refusal(folder.path())))
            << run.err;
      } else {
        EXPECT_EQ(run.err, c.err);
      }
      continue;
    }
    EXPECT_EQ(run.err, c.err);
    json_value value;
    std::string why;
    ASSERT_TRUE(parse_json(run.out, value, why)) << why << "\n" << run.out;
    const json_value* sizes = value.member("sizes");
    ASSERT_NE(sizes, nullptr) << run.out;
    const json_value* x = sizes->member("X/0");
    ASSERT_NE(x, nullptr);
    EXPECT_NEAR(x->number, c.x_mm, tolerance_mm);
  }
}

// ---------------------------------------------------------------------------
// One scanner, one study: series of two scanners or two sessions are not
// combined; the run lists the studies and --study picks one.

// How the second of two axial series differs from the first.
struct session_case {
  const char* name;
  std::function<void(dicom_options&)> change;
  std::vector<std::string> extra_arguments;
  int exit_status;
  std::string err;  // with FOLDER for the scans' folder
};

void PrintTo(const session_case& c, std::ostream* os) { *os << c.name; }

const std::string first_study = "1.2.826.0.1.3680043.9.7433.2.1";
const std::string second_study = "1.2.826.0.1.3680043.9.7433.2.2";

// The listing of two studies or scanners: the first series, then `second`
// (its study's line) with series 12, then how to pick one: by --study for
// two studies, by folder for two scanners of one study.
// A second scanner in the first study is named with the field that differs
// and both values, `difference`.
std::string listing_with(const std::string& second,
                         const std::string& difference = "") {
  return "gradient_calibration: the images come from 2 studies or scanners; "
         "only the images of one scanner's study are combined:\n"
         "  study " +
         first_study +
         ": 2026-12-18 10:15:00, gradcal test writer synthetic 3T serial 4711 "
         "station MRC1, \"gradient calibration\"\n"
         "    series 11 \"first\": axial, 3 images, in FOLDER/a\n" +
         second +
         (difference.empty() ? ""
                             : "    not the scanner of the study above: " +
                                   difference + "\n") +
         "    series 12 \"second\": axial, 3 images, in FOLDER/b\n" +
         (second.find(first_study) != std::string::npos
              ? "gradient_calibration: the study holds images of more than "
                "one scanner: name the folders of one scanner only\n"
              : "gradient_calibration: pick one with --study and its UID as "
                "listed, or name the folders of one study only\n");
}

std::string study_line(const std::string& uid, const std::string& scanner,
                       const std::string& when = "2026-12-18 10:15:00") {
  return "  study " + uid + ": " + when + ", " + scanner +
         ", \"gradient calibration\"\n";
}

const std::string test_scanner =
    "gradcal test writer synthetic 3T serial 4711 station MRC1";

const session_case session_cases[] = {
    {"same_scanner_and_study", [](dicom_options&) {}, {}, 0, ""},
    {"another_maker",
     [](dicom_options& o) { o.manufacturer = "other maker"; },
     {},
     1,
     listing_with(study_line(first_study,
                             "other maker synthetic 3T serial 4711 station "
                             "MRC1"),
                  "Manufacturer \"gradcal test writer\" and \"other "
                  "maker\"")},
    {"another_model",
     [](dicom_options& o) { o.model = "synthetic 1.5T"; },
     {},
     1,
     listing_with(study_line(first_study,
                             "gradcal test writer synthetic 1.5T serial 4711 "
                             "station MRC1"),
                  "ManufacturerModelName \"synthetic 3T\" and \"synthetic "
                  "1.5T\"")},
    {"another_serial_number",
     [](dicom_options& o) { o.serial_number = "4712"; },
     {},
     1,
     listing_with(study_line(first_study,
                             "gradcal test writer synthetic 3T serial 4712 "
                             "station MRC1"),
                  "DeviceSerialNumber \"4711\" and \"4712\"")},
    // One scanner: the same study, frame of reference and serial number,
    // whatever the station is called.
    {"another_station",
     [](dicom_options& o) { o.station = "MRC2"; },
     {},
     0,
     ""},
    {"another_station_and_frame_of_reference",
     [](dicom_options& o) {
       o.station = "MRC2";
       o.frame_of_reference_uid = "1.2.826.0.1.3680043.9.7433.3.2";
     },
     {},
     1,
     listing_with(study_line(first_study,
                             "gradcal test writer synthetic 3T serial 4711 "
                             "station MRC2"),
                  "StationName \"MRC1\" and \"MRC2\"")},
    // An identifier that one series leaves out matches any; case and
    // surrounding blanks do not count.
    {"no_station", [](dicom_options& o) { o.station = ""; }, {}, 0, ""},
    {"no_serial_number",
     [](dicom_options& o) {
       o.serial_number = "";
       o.frame_of_reference_uid = "1.2.826.0.1.3680043.9.7433.3.2";
     },
     {},
     0,
     ""},
    {"maker_in_capitals",
     [](dicom_options& o) { o.manufacturer = "GRADCAL TEST WRITER "; },
     {},
     0,
     ""},
    {"another_session",
     [](dicom_options& o) {
       o.study_uid = second_study;
       o.study_date = "20261219";
       o.study_time = "0930";
     },
     {},
     1,
     listing_with(study_line(second_study, test_scanner, "2026-12-19 09:30"))},
    {"another_session_picked",
     [](dicom_options& o) { o.study_uid = second_study; },
     {"--study", second_study},
     0,
     "gradient_calibration: note: skipped 3 files of other studies than " +
         second_study + "\n"},
    {"study_not_found",
     [](dicom_options& o) { o.study_uid = second_study; },
     {"--study", "1.2.826.0.1.3680043.9.7433.3"},
     1,
     "gradient_calibration: note: skipped 6 files of other studies than "
     "1.2.826.0.1.3680043.9.7433.3\n"
     "gradient_calibration: no image of the study 1.2.826.0.1.3680043.9.7433.3 "
     "was found; without --study, the studies found are listed\n"},
    // The beginning of a UID picks the one study whose UID begins so, from
    // eight characters on; a shorter one must be a whole UID.
    {"study_picked_by_the_beginning_of_its_uid",
     [](dicom_options& o) { o.study_uid = "1.2.826.0.1.3680043.9.8000.5"; },
     {"--study", "1.2.826.0.1.3680043.9.8"},
     0,
     "gradient_calibration: note: skipped 3 files of other studies than "
     "1.2.826.0.1.3680043.9.8\n"},
    {"study_picked_by_its_first_eight_characters",
     [](dicom_options& o) { o.study_uid = "1.3.6.1.4.1.5962.99"; },
     {"--study", "1.3.6.1."},
     0,
     "gradient_calibration: note: skipped 3 files of other studies than "
     "1.3.6.1.\n"},
    {"seven_characters_are_no_beginning_of_a_uid",
     [](dicom_options& o) { o.study_uid = "1.3.6.1.4.1.5962.99"; },
     {"--study", "1.3.6.1"},
     1,
     "gradient_calibration: note: skipped 6 files of other studies than "
     "1.3.6.1\n"
     "gradient_calibration: no image of the study 1.3.6.1 was found (a part "
     "of a UID has at least 8 characters); without --study, the studies "
     "found are listed\n"},
    {"beginning_of_two_studies_lists_them",
     [](dicom_options& o) { o.study_uid = second_study; },
     {"--study", "1.2.826.0.1.3680043.9.7433.2."},
     1,
     std::regex_replace(listing_with(study_line(second_study, test_scanner)),
                        std::regex("the images come from 2"),
                        "--study 1.2.826.0.1.3680043.9.7433.2. fits 2")},
    // A whole UID wins over a longer one that begins with it.
    {"whole_uid_wins_over_a_longer_one",
     [](dicom_options& o) { o.study_uid = first_study + "0"; },
     {"--study", first_study},
     0,
     "gradient_calibration: note: skipped 3 files of other studies than " +
         first_study + "\n"},
};

class Sessions : public testing::TestWithParam<session_case> {};

TEST_P(Sessions, OnlyOneScannersStudyCombines) {
  const session_case& c = GetParam();
  const scan_folder folder;
  ASSERT_EQ(write_axial_series(folder.path() + "/a", axial_scene(1.0, 1.0),
                               series_options("11", "first"), 3),
            "");
  dicom_options second = series_options("12", "second");
  c.change(second);
  ASSERT_EQ(write_axial_series(folder.path() + "/b",
                               other_noise(axial_scene(1.0, 1.0)), second, 3),
            "");
  for (const char* option : {"--measure", "--images"}) {
    SCOPED_TRACE(option);
    std::vector<std::string> arguments = {option, folder.path()};
    arguments.insert(arguments.end(), c.extra_arguments.begin(),
                     c.extra_arguments.end());
    const program_run run =
        run_program_posix_text(arguments, "3\n0.8\n1.02\n0.98\n150\n\n");
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, c.exit_status) << run.err;
    EXPECT_EQ(without_size_sources(run.err),
              std::regex_replace(c.err, std::regex("FOLDER"), folder.path()));
    if (c.exit_status != 0) {
      EXPECT_EQ(run.out, "") << "nothing is asked";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Grouping, Sessions, testing::ValuesIn(session_cases),
                         [](const testing::TestParamInfo<session_case>& info) {
                           return std::string(info.param.name);
                         });

// The JSON names each series by the same parts as the printout; a part the
// files leave out is null, and a folder with a backslash reads back exactly
// (on Windows, where the backslash parts two folders, as "a/b").
TEST(SeriesNames, InTheJsonNullWhereNotGiven) {
  const scan_folder folder;
  dicom_options options = series_options("5", "axial series");
  options.serial_number = "";
  options.station = "";
  options.patient_position = "FFP";
  options.image_type = "ORIGINAL\\PRIMARY\\M\\DIS3D";
  const std::string series_folder = folder.path() + "/a\\b";
  ASSERT_EQ(write_axial_series(series_folder, axial_scene(), options, 3), "");
  const program_run run =
      run_program_posix_text({"--measure", "--json", folder.path()}, "");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  json_value value;
  std::string why;
  ASSERT_TRUE(parse_json(run.out, value, why)) << why << "\n" << run.out;
  const json_value* series = value.member("series");
  ASSERT_NE(series, nullptr);
  ASSERT_EQ(series->items.size(), 1U);
  const json_value& one = series->items[0];
  const struct {
    const char* member;
    const char* text;  // nullptr: null
  } members[] = {{"manufacturer", "gradcal test writer"},
                 {"model", "synthetic 3T"},
                 {"serial_number", nullptr},
                 {"station", nullptr},
                 {"study_uid", "1.2.826.0.1.3680043.9.7433.2.1"},
                 {"date_time", "2026-12-18 10:15:00"},
                 {"patient_position", "FFP"},
                 {"distortion_correction", "DIS3D"}};
  for (const auto& m : members) {
    SCOPED_TRACE(m.member);
    const json_value* got = one.member(m.member);
    ASSERT_NE(got, nullptr) << run.out;
    if (m.text == nullptr) {
      EXPECT_EQ(got->type, json_value::kind::null);
    } else {
      EXPECT_EQ(got->type, json_value::kind::string);
      EXPECT_EQ(got->text, m.text);
    }
  }
  const json_value* read_from = one.member("folder");
  ASSERT_NE(read_from, nullptr);
  EXPECT_EQ(read_from->text, as_named_here(series_folder));
  const json_value* given = one.member("patient_position_given");
  ASSERT_NE(given, nullptr);
  EXPECT_EQ(given->type, json_value::kind::boolean);
  EXPECT_TRUE(given->boolean);
}

// ---------------------------------------------------------------------------
// The patient's position maps the patient's axes to the channels. The axial
// series images the patient's left-right axis as 192.28 mm and its
// anterior-posterior one as 188.67 mm; lying on a side puts left-right
// along the magnet's vertical axis, Z/1.

std::string channel_line(const std::string& out, const char* channel) {
  const std::regex line(std::string("\n  ") + channel +
                        ": ([0-9]+\\.[0-9]{2}) mm");
  std::smatch match;
  return std::regex_search(out, match, line) ? match[1].str() : "";
}

TEST(PatientPosition, MapsThePatientsAxesToTheChannels) {
  const std::string no_position =
      "gradient_calibration: series 5 \"axial series\" (FOLDER/a): no "
      "PatientPosition is given, and it decides which gradient each "
      "direction of the images is; give it with --position VALUE (HFS, HFP, "
      "FFS, FFP, HFDL, HFDR, FFDL, FFDR)\n";
  const auto mixed = [](const std::string& counts) {
    return "gradient_calibration: series 5 \"axial series\" (FOLDER/a) "
           "disagrees on PatientPosition: " +
           counts +
           "; the position decides which gradient each direction of the "
           "images is, so the series is not measured\n";
  };
  const auto taken_as = [](const std::string& position) {
    return "gradient_calibration: note: series 5 \"axial series\" (axial) "
           "gives no PatientPosition: taken as " +
           position + ", as --position says\n";
  };
  const struct {
    std::vector<std::string> positions;  // of the series' files, in order
    std::string option;                  // --position, or ""
    double x_mm;                         // NaN: refused
    double z_mm;
    std::string used;  // as the printout shows it
    std::string err;   // with FOLDER for the scans' folder
  } cases[] = {
      {{"HFS", "HFS", "HFS"}, "", shown_x, shown_z, "HFS", ""},
      {{"HFP", "HFP", "HFP"}, "", shown_x, shown_z, "HFP", ""},
      {{"FFS", "FFS", "FFS"}, "", shown_x, shown_z, "FFS", ""},
      {{"FFP", "FFP", "FFP"}, "", shown_x, shown_z, "FFP", ""},
      {{"HFDL", "HFDL", "HFDL"}, "", shown_z, shown_x, "HFDL", ""},
      {{"HFDR", "HFDR", "HFDR"}, "", shown_z, shown_x, "HFDR", ""},
      {{"FFDL", "FFDL", "FFDL"}, "", shown_z, shown_x, "FFDL", ""},
      {{"FFDR", "FFDR", "FFDR"}, "", shown_z, shown_x, "FFDR", ""},
      // Never assumed: without PatientPosition, --position gives it.
      {{"", "", ""}, "", not_measured, not_measured, "", no_position},
      {{"", "", ""},
       "HFDL",
       shown_z,
       shown_x,
       "HFDL (from --position)",
       taken_as("HFDL")},
      {{"", "", ""},
       "HFS",
       shown_x,
       shown_z,
       "HFS (from --position)",
       taken_as("HFS")},
      // The files' own position stands; --position is for those without.
      {{"HFDR", "HFDR", "HFDR"}, "HFS", shown_z, shown_x, "HFDR", ""},
      // One file of another position refuses the series, with the counts.
      {{"HFS", "HFDL", "HFS", "HFS"},
       "",
       not_measured,
       not_measured,
       "",
       mixed("HFS in 3 files and HFDL in 1 file")},
      {{"HFS", "", "HFS"},
       "",
       not_measured,
       not_measured,
       "",
       mixed("HFS in 2 files and none in 1 file")},
      {{"HFS", "", "HFS"},
       "HFS",
       shown_x,
       shown_z,
       "HFS (from --position)",
       taken_as("HFS")},
      {{"HFS", "", "HFS"},
       "FFDL",
       not_measured,
       not_measured,
       "",
       taken_as("FFDL") + mixed("HFS in 2 files and FFDL in 1 file")},
  };
  for (const auto& c : cases) {
    std::string listed;
    for (const std::string& p : c.positions) {
      listed += "\"" + p + "\" ";
    }
    SCOPED_TRACE("PatientPosition " + listed + "--position \"" + c.option +
                 "\"");
    const scan_folder folder;
    std::error_code ignored;
    fs::create_directories(folder.path() + "/a", ignored);
    dicom_options options = series_options("5", "axial series");
    options.series_uid = "1.2.826.0.1.3680043.9.7433.4.5";
    const int count = static_cast<int>(c.positions.size());
    const int middle = count / 2;
    for (int i = 0; i < count; ++i) {
      options.patient_position = c.positions[static_cast<std::size_t>(i)];
      phantom_scene scene = axial_scene();
      scene.seed = 1 + static_cast<std::uint64_t>(i);
      ASSERT_EQ(write_image(
                    folder.path() + "/a/slice_" + std::to_string(i) + ".dcm",
                    placed_image(scene, plane_kind::axial, 10.0 * (i - middle)),
                    options),
                "");
    }
    std::vector<std::string> arguments = {"--measure", folder.path()};
    if (!c.option.empty()) {
      arguments.insert(arguments.end(), {"--position", c.option});
    }
    const program_run run = run_program_posix_text(arguments, "");
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.err,
              std::regex_replace(c.err, std::regex("FOLDER"), folder.path()));
    if (std::isnan(c.x_mm)) {
      EXPECT_EQ(run.exit_status, 1);
      EXPECT_EQ(run.out, "");
      continue;
    }
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const std::string x = channel_line(run.out, "X/0");
    const std::string z = channel_line(run.out, "Z/1");
    ASSERT_NE(x, "") << run.out;
    ASSERT_NE(z, "") << run.out;
    EXPECT_NEAR(std::stod(x), c.x_mm, tolerance_mm) << run.out;
    EXPECT_NEAR(std::stod(z), c.z_mm, tolerance_mm) << run.out;
    EXPECT_TRUE(contains(run.out, "position " + c.used + ",")) << run.out;
  }
}

// A series whose files give their scanner in part: half of them without
// StationName, one with its maker in capitals. They are one series of one
// scanner, every image in it; an image of another serial number given the
// series' UIDs is not.
TEST(ScannerIdentity, FilesOfOneSeriesThatNameTheirScannerInPart) {
  const scan_folder folder;
  std::error_code ignored;
  fs::create_directories(folder.path() + "/a", ignored);
  dicom_options options = series_options("5", "axial series");
  options.series_uid = "1.2.826.0.1.3680043.9.7433.4.6";
  for (int i = 0; i < 5; ++i) {
    options.station = i % 2 == 0 ? "MRC1" : "";
    options.manufacturer =
        i == 3 ? "GRADCAL TEST WRITER" : "gradcal test writer";
    options.serial_number = i == 4 ? "9999" : "4711";
    phantom_scene scene = axial_scene();
    scene.seed = 20 + static_cast<std::uint64_t>(i);
    ASSERT_EQ(
        write_image(folder.path() + "/a/slice_" + std::to_string(i) + ".dcm",
                    placed_image(scene, plane_kind::axial, 10.0 * (i - 2)),
                    options),
        "");
  }
  const program_run run =
      run_program_posix_text({"--measure", folder.path()}, "");
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "gradient_calibration: note: skipped " + folder.path() +
                         "/a/slice_4.dcm: its scanner differs from its "
                         "series': DeviceSerialNumber \"4711\" and \"9999\"\n");
  EXPECT_TRUE(contains(run.out,
                       "series 5 \"axial series\": axial, along the "
                       "rows X/0, down the columns Z/1, 4 of 5 "
                       "images measured\n"))
      << run.out;
}

// An enhanced file may give PatientPosition in its functional groups only.
TEST(PatientPosition, FromTheFunctionalGroupsOfAnEnhancedFile) {
  const scan_folder folder;
  dicom_options options = series_options("7", "enhanced");
  options.storage = dicom_storage::enhanced_mr;
  options.patient_position = "FFDR";
  options.patient_position_in_groups = true;
  std::vector<gradcal::image_plane> frames;
  for (int i = 0; i < 3; ++i) {
    phantom_scene scene = axial_scene();
    scene.seed = 60 + static_cast<std::uint64_t>(i);
    frames.push_back(placed_image(scene, plane_kind::axial, 10.0 * (i - 1)));
  }
  std::string error;
  ASSERT_TRUE(
      write_dicom(folder.path() + "/enhanced.dcm", frames, options, error))
      << error;
  const program_run run =
      run_program_posix_text({"--measure", folder.path()}, "");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(contains(run.out, "position FFDR,")) << run.out;
  const std::string x = channel_line(run.out, "X/0");
  ASSERT_NE(x, "") << run.out;
  EXPECT_NEAR(std::stod(x), shown_z, tolerance_mm) << run.out;
}

// ---------------------------------------------------------------------------
// A sagittal localizer 20 mm off the cylinder's axis cuts a chord of
// 2 * sqrt(95^2 - 20^2) = 185.74 mm across it: its width along Z/1 never
// enters a size, with an axial series (which places the axis 20 mm away) or
// without one (nothing places it). Its length along Y/2 counts either way.

TEST(OffCentreSagittal, WidthIsAChordWithOrWithoutAnAxialSeries) {
  for (const bool with_axial : {true, false}) {
    SCOPED_TRACE(with_axial ? "with an axial series" : "alone");
    const scan_folder folder;
    if (with_axial) {
      ASSERT_EQ(write_axial_series(folder.path() + "/a_axial", axial_scene(),
                                   series_options("5", "axial series")),
                "");
    }
    phantom_scene scene = sagittal_scene();
    scene.size_mm = {185.74, 148.0};
    scene.seed = 41;
    std::error_code ignored;
    fs::create_directories(folder.path() + "/c_sagittal", ignored);
    ASSERT_EQ(write_image(folder.path() + "/c_sagittal/localizer.dcm",
                          placed_image(scene, plane_kind::sagittal, 20.0),
                          series_options("1", "sagittal localizer")),
              "");
    const program_run run =
        run_program_posix_text({"--measure", folder.path()}, "");
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "\n  Z/1: not used: ")) << run.out;
    EXPECT_TRUE(contains(run.err, "(sagittal, " + folder.path() +
                                      "/c_sagittal): its Z/1 size is not "
                                      "used: "))
        << run.err;
    const std::string z = channel_line(run.out, "Z/1");
    if (with_axial) {
      ASSERT_NE(z, "") << run.out;
      EXPECT_NEAR(std::stod(z), shown_z, tolerance_mm) << run.out;
    } else {
      EXPECT_EQ(z, "") << run.out;
    }
    const std::string y = channel_line(run.out, "Y/2");
    ASSERT_NE(y, "") << run.out;
    EXPECT_NEAR(std::stod(y), shown_y, tolerance_mm) << run.out;
  }
}

// ---------------------------------------------------------------------------
// A three-plane localizer in one series: each plane a stack of its own,
// whatever the order of the files' names.

TEST(ThreePlaneLocalizer, EachPlaneMeasuredInEveryFileOrder) {
  std::array<std::string, 3> names = {"1.dcm", "2.dcm", "3.dcm"};
  std::string first_out;
  do {
    SCOPED_TRACE("axial, coronal, sagittal in " + names[0] + ", " + names[1] +
                 ", " + names[2]);
    const scan_folder folder;
    dicom_options options = series_options("1", "localizer");
    options.series_uid = "1.2.826.0.1.3680043.9.7433.1.77";
    phantom_scene coronal = coronal_scene();
    coronal.seed = 50;
    phantom_scene sagittal = sagittal_scene();
    sagittal.seed = 51;
    ASSERT_EQ(write_image(folder.path() + "/" + names[0],
                          placed_image(axial_scene(), plane_kind::axial, 0.0),
                          options),
              "");
    ASSERT_EQ(
        write_image(folder.path() + "/" + names[1],
                    placed_image(coronal, plane_kind::coronal, 0.0), options),
        "");
    ASSERT_EQ(
        write_image(folder.path() + "/" + names[2],
                    placed_image(sagittal, plane_kind::sagittal, 0.0), options),
        "");
    const program_run run =
        run_program_posix_text({"--measure", folder.path()}, "");
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string shown =
        std::regex_replace(run.out, std::regex(folder.path()), "FOLDER");
    if (first_out.empty()) {
      first_out = shown;
      const char* const headers[] = {
          "series 1 \"localizer\": axial, along the rows X/0, down the columns "
          "Z/1, 1 of 1 "
          "images measured\n",
          "series 1 \"localizer\": coronal, along the rows X/0, down the "
          "columns Y/2, 1 of 1 "
          "images measured\n",
          "series 1 \"localizer\": sagittal, along the rows Z/1, down the "
          "columns Y/2, 1 of 1 "
          "images measured\n"};
      std::size_t at = 0;
      for (const char* header : headers) {
        const std::size_t found = shown.find(header, at);
        EXPECT_NE(found, std::string::npos) << header << shown;
        at = found == std::string::npos ? at : found;
      }
      const double truth[3] = {shown_x, shown_z, shown_y};
      for (std::size_t c = 0; c < 3; ++c) {
        const std::string size = channel_line(shown, channel_name[c]);
        ASSERT_NE(size, "") << channel_name[c] << "\n" << shown;
        EXPECT_NEAR(std::stod(size), truth[c], tolerance_mm) << channel_name[c];
      }
    } else {
      EXPECT_EQ(shown, first_out);
    }
  } while (std::next_permutation(names.begin(), names.end()));
}

// ---------------------------------------------------------------------------
// The same images read twice, and images without a SeriesInstanceUID.

// One image counts once: a copy (the same SOPInstanceUID), the same pixels
// at the same position and orientation under new UIDs (a PACS's export, in
// the series or as another one), whose uncertainty must not shrink as if
// the slices were twice as many. Other pixels at the same positions (a
// second echo) are images of their own, and count as one position each.
TEST(SameInstance, ReadTwiceCountsOnce) {
  enum class again { copied, new_instance_uids, new_series, second_echo };
  const struct {
    const char* what;
    again how;
    const char* header;  // the series' first line, from its number on
    std::string err;     // with FOLDER
  } cases[] = {
      {"a copy of the series", again::copied, "3 of 3 images measured\n",
       "gradient_calibration: note: counted once: 3 files hold images read "
       "already (the same SOPInstanceUID), such as FOLDER/b/slice_001.dcm as "
       "FOLDER/a/slice_001.dcm\n"},
      {"the series written again, with new instance UIDs",
       again::new_instance_uids, "3 of 3 images measured\n",
       "gradient_calibration: note: counted once: 3 images hold the pixels "
       "of another at the same position and orientation, under other UIDs "
       "(of each, the one whose SOPInstanceUID sorts first is counted), such "
       "as FOLDER/b/slice_001.dcm as FOLDER/a/slice_001.dcm\n"},
      {"the series written again as another series", again::new_series,
       "3 of 3 images measured\n",
       "gradient_calibration: note: counted once: 3 images hold the pixels "
       "of another at the same position and orientation, under other UIDs "
       "(of each, the one whose SOPInstanceUID sorts first is counted), such "
       "as FOLDER/b/slice_001.dcm as FOLDER/a/slice_001.dcm\n"},
      {"a second echo at the same positions", again::second_echo,
       "6 of 6 images measured\n",
       "gradient_calibration: note: series 5 \"axial series\" (axial, "
       "FOLDER/a): 6 images at 3 positions (echoes or repeats): the images of "
       "one position count as one slice, their mean\n"},
  };
  // The series alone, for its uncertainty.
  const scan_folder alone;
  dicom_options options = series_options("5", "axial series");
  options.series_uid = "1.2.826.0.1.3680043.9.7433.1.88";
  ASSERT_EQ(write_axial_series(alone.path() + "/a", axial_scene(), options, 3),
            "");
  const program_run once =
      run_program_posix_text({"--measure", alone.path()}, "");
  ASSERT_EQ(once.exit_status, 0) << once.err;
  // Each size with its uncertainty and its budget's line.
  const std::regex channel_sizes(
      "  X/0: [0-9.]+ mm \u00b1 [0-9.]+\n    budget: [^\n]*\n"
      "  Z/1: [0-9.]+ mm \u00b1 [0-9.]+\n    budget: [^\n]*\n");
  std::smatch alone_sizes;
  ASSERT_TRUE(std::regex_search(once.out, alone_sizes, channel_sizes))
      << once.out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const scan_folder folder;
    ASSERT_EQ(
        write_axial_series(folder.path() + "/a", axial_scene(), options, 3),
        "");
    phantom_scene scene = axial_scene();
    dicom_options second = options;
    switch (c.how) {
      case again::copied:
        fs::copy(folder.path() + "/a", folder.path() + "/b");
        break;
      case again::new_series:
        second = series_options("6", "exported again");
        [[fallthrough]];
      case again::new_instance_uids:
        ASSERT_EQ(write_axial_series(folder.path() + "/b", scene, second, 3),
                  "");
        break;
      case again::second_echo:
        scene.seed = 40;
        ASSERT_EQ(write_axial_series(folder.path() + "/b", scene, options, 3),
                  "");
        break;
    }
    const program_run run =
        run_program_posix_text({"--measure", folder.path()}, "");
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.err,
              std::regex_replace(c.err, std::regex("FOLDER"), folder.path()));
    EXPECT_EQ(run.out.rfind(std::string("series 5 \"axial series\": axial, "
                                        "along the rows X/0, down the "
                                        "columns Z/1, ") +
                                c.header,
                            0),
              0U)
        << run.out;
    // One stack of three positions: three slices behind each size.
    EXPECT_FALSE(contains(run.out, "from 6 of them")) << run.out;
    EXPECT_TRUE(contains(run.out, "from 3 of them")) << run.out;
    if (c.how != again::second_echo) {
      // The very images of the series alone: the same sizes and
      // uncertainties.
      std::smatch sizes;
      ASSERT_TRUE(std::regex_search(run.out, sizes, channel_sizes)) << run.out;
      EXPECT_EQ(sizes.str(), alone_sizes.str());
    }
  }
}

// Two echoes at each position, the same files under each other's names:
// the images of one position come in the order of their instances, not of
// their names, so both give the same figures in the same order (the first
// image's residual stands for its slice).
TEST(SameInstance, EchoesInTheOrderOfTheirInstancesWhateverTheirNames) {
  std::string printed[2];
  for (int swapped = 0; swapped < 2; ++swapped) {
    SCOPED_TRACE(swapped == 1 ? "names swapped" : "as written");
    const scan_folder folder;
    for (int echo = 0; echo < 2; ++echo) {
      const std::string named =
          folder.path() + ((echo == swapped) ? "/a" : "/b");
      fs::create_directories(named);
      for (int i = 0; i < 3; ++i) {
        const int seed = 60 + 10 * echo + i;
        phantom_scene scene =
            other_noise(axial_scene(), static_cast<std::uint64_t>(seed));
        dicom_options options = series_options("5", "axial series");
        options.series_uid = "1.2.826.0.1.3680043.9.7433.1.89";
        options.sop_instance_uid = "1.2.826.0.1.3680043.9.7433.4." +
                                   std::to_string(echo + 1) + "." +
                                   std::to_string(i + 1);
        std::string error;
        ASSERT_TRUE(write_dicom(
            named + "/slice_" + std::to_string(i + 1) + ".dcm",
            {placed_image(scene, plane_kind::axial, 10.0 * (i - 1))}, options,
            error))
            << error;
      }
    }
    const program_run run =
        run_program_posix_text({"--measure", "--json", folder.path()}, "");
    ASSERT_EQ(run.exit_status, 0) << run.err;
    // Without the names of files and folders, which the swap exchanged.
    printed[swapped] = std::regex_replace(
        std::regex_replace(run.out, std::regex(folder.path()), "FOLDER"),
        std::regex("FOLDER/[ab]/slice_[0-9]\\.dcm|FOLDER/[ab]"), "NAME");
    EXPECT_TRUE(contains(run.out, "\"images_measured\": 6,")) << run.out;
  }
  EXPECT_EQ(printed[0], printed[1]);
}

TEST(NoSeriesInstanceUid, GroupedByStudyNumberAndOrientation) {
  const auto note = [](const std::string& number, const std::string& folder) {
    return "gradient_calibration: note: series " + number +
           " \"no uid\" (axial, " + folder +
           ") has no SeriesInstanceUID: its images are grouped by study, "
           "series number and orientation\n";
  };
  const struct {
    const char* what;
    const char* second_number;
    const char* second_study;
    std::vector<const char*> headers;
  } cases[] = {
      {"one scan",
       "5",
       "",
       {"series 5 \"no uid\": axial, along the rows X/0, down the columns "
        "Z/1, 6 of 6 images measured"}},
      {"two scans of one study",
       "6",
       "",
       {"series 5 \"no uid\": axial, along the rows X/0, down the columns Z/1, "
        "3 of 3 images "
        "measured",
        "series 6 \"no uid\": axial, along the rows X/0, down the columns Z/1, "
        "3 of 3 images "
        "measured"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const scan_folder folder;
    dicom_options first = series_options("5", "no uid");
    first.omit_series_uid = true;
    dicom_options second = first;
    second.series_number = c.second_number;
    ASSERT_EQ(write_axial_series(folder.path() + "/a", axial_scene(), first, 3),
              "");
    ASSERT_EQ(write_axial_series(folder.path() + "/b",
                                 other_noise(axial_scene()), second, 3),
              "");
    const program_run run =
        run_program_posix_text({"--measure", folder.path()}, "");
    ASSERT_EQ(run.exit_status, 0) << run.err;
    for (const char* header : c.headers) {
      EXPECT_TRUE(contains(run.out, std::string(header) + "\n")) << run.out;
    }
    // One scan of two folders at the same positions holds two images at
    // each.
    EXPECT_EQ(run.err,
              c.headers.size() == 1
                  ? note("5", folder.path() + "/a") +
                        "gradient_calibration: note: series 5 \"no uid\" "
                        "(axial, " +
                        folder.path() +
                        "/a): 6 images at 3 positions (echoes or repeats): "
                        "the images of one position count as one slice, "
                        "their mean\n"
                  : note("5", folder.path() + "/a") +
                        note("6", folder.path() + "/b"));
  }
}

// ---------------------------------------------------------------------------
// Distortion correction: shown per series; series that differ in it are not
// combined for one channel.

TEST(DistortionCorrection, SeriesThatDifferAreNotCombined) {
  const char* const dis2d = "ORIGINAL\\PRIMARY\\M\\DIS2D";
  const char* const dis3d = "ORIGINAL\\PRIMARY\\M\\DIS3D";
  const char* const nd = "ORIGINAL\\PRIMARY\\M\\ND";
  const struct {
    std::vector<const char*> types;  // of series 11, 12, ... in turn
    bool refused;
  } cases[] = {
      {{dis2d, dis2d}, false},
      {{nd, nd}, false},
      {{dis2d, dis3d}, true},
      {{dis2d, nd}, true},
      {{nd, "ORIGINAL\\PRIMARY"}, true},
      // Only the middle one of three differs: the last agrees with the
      // first, and still they are not combined.
      {{dis2d, dis2d, dis2d}, false},
      {{dis2d, dis3d, dis2d}, true},
  };
  const auto state = [](const std::string& type) {
    for (const char* value : {"DIS2D", "DIS3D", "ND"}) {
      if (type.size() > std::strlen(value) &&
          type.compare(type.size() - std::strlen(value), std::string::npos,
                       value) == 0) {
        return std::string("distortion correction ") + value;
      }
    }
    return std::string("distortion correction not stated");
  };
  const char* const names[] = {"first", "second", "third"};
  for (const auto& c : cases) {
    std::string trace;
    for (const char* type : c.types) {
      trace += (trace.empty() ? "" : " and ") + std::string(type);
    }
    SCOPED_TRACE(trace);
    const scan_folder folder;
    std::string named;
    for (std::size_t k = 0; k < c.types.size(); ++k) {
      const std::string number = std::to_string(11 + k);
      const std::string sub =
          folder.path() + "/" + std::string(1, static_cast<char>('a' + k));
      dicom_options options = series_options(number, names[k]);
      options.image_type = c.types[k];
      // Each series its own noise: the same pixels would count once.
      ASSERT_EQ(write_axial_series(sub, other_noise(axial_scene(), 50 + k),
                                   options, 3),
                "");
      named += k == 0 ? "series " : "; series ";
      named += number;
      named += " \"";
      named += names[k];
      named += "\" (axial, ";
      named += sub;
      named += "): ";
      named += state(c.types[k]);
    }
    const program_run run =
        run_program_posix_text({"--measure", folder.path()}, "");
    if (!c.refused) {
      EXPECT_EQ(run.exit_status, 0) << run.err;
      EXPECT_EQ(run.err, "");
      EXPECT_TRUE(contains(run.out, state(c.types[0]))) << run.out;
      continue;
    }
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "gradient_calibration: the series that give X/0 differ in "
              "their distortion correction and are not combined: " +
                  named + "\n");
  }
}

// The report names each series as the printout does, and its table of
// sizes used says which series gave each size and how sure it is.
TEST(ReportOption, NamesTheSeriesThatGaveEachSize) {
  const scan_folder folder;
  ASSERT_EQ(write_scans(folder.path(), axial_series | sagittal_localizer), "");
  const scan_folder reports;
  const std::string path = reports.path() + "/report.html";
  const program_run run = run_program_posix_text(
      {"--measure", folder.path(), "--report", path}, "");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::string page = file_contents(path);
  const std::string origin =
      "from gradcal test writer synthetic 3T serial 4711 station MRC1, "
      "2026-12-18 10:15:00, position HFS, distortion correction not stated, "
      "in " +
      folder.path();
  const std::string axial = "series 5 &quot;axial series&quot; (axial)";
  const std::string sagittal =
      "series 1 &quot;sagittal localizer&quot; (sagittal)";
  // X/0 from the axial series, Z/1 from both, Y/2 from the localizer, each
  // with a standard uncertainty of two decimals.
  const std::string cell =
      "</td><td class=\"number\">[0-9]+\\.[0-9]{2}</td>"
      "<td class=\"measured\">measured";
  const std::string by[3] = {"<br/>" + axial + "</td>",
                             "<br/>" + sagittal + "<br/>" + axial + "</td>",
                             "<br/>" + sagittal + "</td>"};
  for (std::size_t c = 0; c < 3; ++c) {
    SCOPED_TRACE(channel_name[c]);
    const std::size_t row =
        page.find(std::string("<tr><th>") + channel_name[c] + "</th>");
    ASSERT_NE(row, std::string::npos);
    const std::string rest = page.substr(row, page.find("</tr>", row) - row);
    EXPECT_TRUE(std::regex_search(rest, std::regex(cell))) << rest;
    EXPECT_TRUE(contains(rest, by[c])) << rest;
  }
  // Each series' own section says where it comes from.
  EXPECT_TRUE(
      contains(page, "<span class=\"origin\">" + origin + "/a_axial; UID "))
      << page;
  EXPECT_TRUE(
      contains(page, "<span class=\"origin\">" + origin + "/c_sagittal; UID "));
}

// ---------------------------------------------------------------------------
// --report.

// The report's date and time of the run, masked so that two reports of the
// same run can be compared.
std::string without_date(const std::string& page) {
  return std::regex_replace(
      page,
      std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                 "[+-][0-9]{4}"),
      "DATE");
}

std::string written_to(const std::string& path) {
  return "gradient_calibration: report written to \"" + path + "\"\n";
}

struct report_run {
  const char* name;
  unsigned scans;  // none: the plain dialogue
  bool measure_only;
  std::string typed;  // up to the closing pause, or the whole input
};

void PrintTo(const report_run& c, std::ostream* os) { *os << c.name; }

const report_run report_runs[] = {
    {"images", axial_series, false, "3\n0.8\n1.02\n0.98\n150.96\n"},
    {"images_all_measured", axial_series | sagittal_localizer, false,
     "3\n0.8\n1.02\n0.98\n"},
    {"plain_dialogue", 0, false, worked_input},
    {"measure", axial_series, true, ""},
};

std::vector<std::string> command_of(const report_run& c,
                                    const std::string& scans) {
  if (c.scans == 0) {
    return {};
  }
  return {c.measure_only ? "--measure" : "--images", scans};
}

class Report : public testing::TestWithParam<report_run> {};

// The report is in place, complete, while the program waits at its closing
// pause; the screen is as without --report, and standard error only gains
// the line that says where the report is.
TEST_P(Report, WrittenBeforeThePauseWithTheScreenUnchanged) {
  const report_run& c = GetParam();
  SCOPED_TRACE(c.name);
  const scan_folder folder;
  ASSERT_EQ(write_scans(folder.path(), c.scans), "");
  const scan_folder reports;
  const std::string path = reports.path() + "/calibration.html";
  const std::vector<std::string> without = command_of(c, folder.path());
  std::vector<std::string> with = without;
  with.insert(with.end(), {"--report", path});

  const program_run plain = run_program_posix_text(without, c.typed + "\n");
  ASSERT_FALSE(plain.timed_out);
  ASSERT_EQ(plain.exit_status, 0) << plain.err;

  program_run run;
  if (c.measure_only) {
    run = run_program_posix_text(with, "");
  } else {
    bool in_place = false;
    std::vector<std::string> at_the_pause;
    const waiting_run waited = run_until(with, c.typed, pause_prompt, [&]() {
      const std::string page = file_contents(path);
      in_place = contains(page, "</html>");
      at_the_pause = reports.names();
    });
    ASSERT_TRUE(waited.reached) << waited.run.out << waited.run.err;
    EXPECT_TRUE(in_place) << "no complete report at the closing pause";
    EXPECT_EQ(at_the_pause, std::vector<std::string>{"calibration.html"});
    run = waited.run;
    run.out = as_written_on_posix(run.out);
    run.err = as_written_on_posix(run.err);
  }
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, plain.out);
  EXPECT_EQ(run.err, plain.err + written_to(path));
  EXPECT_EQ(reports.names(), std::vector<std::string>{"calibration.html"});

  // The page holds the sizes as the screen showed them.
  const std::string page = file_contents(path);
  for (const std::string* prompt : {&x_prompt, &z_prompt}) {
    const std::string shown = shown_after(run.out, *prompt);
    if (!shown.empty()) {
      EXPECT_TRUE(contains(page, shown)) << shown << " is not in the report";
    }
  }
}

// A report is a record: an existing file is refused before anything else,
// and a folder that cannot be written before the first question.
TEST_P(Report, RefusedBeforeAnythingIsAsked) {
  const report_run& c = GetParam();
  SCOPED_TRACE(c.name);
  const scan_folder folder;
  ASSERT_EQ(write_scans(folder.path(), c.scans), "");
  const scan_folder reports;
  const std::string existing = reports.path() + "/old.html";
  ASSERT_TRUE(write_text_file(existing, "the report of last year\n"));
  const std::string in_missing = reports.path() + "/missing/new.html";
  const struct {
    std::string path;
    std::string err_start;
    int exit_status;
  } refusals[] = {
      {existing,
       "gradient_calibration: \"" + existing +
           "\": the file exists; a report is never overwritten\n",
       2},
      {in_missing,
       "gradient_calibration: cannot write the report \"" + in_missing + "\": ",
       1},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.path);
    std::vector<std::string> arguments = command_of(c, folder.path());
    arguments.insert(arguments.begin(), {"--report", r.path});
    const program_run run = run_program_posix_text(arguments, c.typed + "\n");
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.compare(0, r.err_start.size(), r.err_start), 0)
        << run.err;
    EXPECT_EQ(lines_of(run.err).size(), 1U) << run.err;
    EXPECT_EQ(run.exit_status, r.exit_status);
  }
  EXPECT_EQ(file_contents(existing), "the report of last year\n");
  EXPECT_EQ(reports.names(), std::vector<std::string>{"old.html"});
}

INSTANTIATE_TEST_SUITE_P(Runs, Report, testing::ValuesIn(report_runs),
                         [](const testing::TestParamInfo<report_run>& info) {
                           return std::string(info.param.name);
                         });

// Options may stand before or after the paths: the same run, the same page.
TEST(ReportOption, SameRunBeforeOrAfterThePaths) {
  for (const report_run& c : report_runs) {
    if (c.scans == 0) {
      continue;  // the plain dialogue has no paths
    }
    SCOPED_TRACE(c.name);
    const scan_folder folder;
    ASSERT_EQ(write_scans(folder.path(), c.scans), "");
    const scan_folder reports;
    const std::string before = reports.path() + "/before.html";
    const std::string after = reports.path() + "/after.html";
    std::vector<std::string> first = command_of(c, folder.path());
    std::vector<std::string> second = first;
    first.insert(first.begin(), {"--report", before});
    second.insert(second.end(), {"--report", after});
    const program_run one = run_program_posix_text(first, c.typed + "\n");
    const program_run two = run_program_posix_text(second, c.typed + "\n");
    EXPECT_EQ(one.exit_status, 0) << one.err;
    EXPECT_EQ(two.exit_status, 0) << two.err;
    EXPECT_EQ(one.out, two.out);
    EXPECT_EQ(one.err,
              two.err.substr(0, two.err.size() - written_to(after).size()) +
                  written_to(before));
    const std::string page = file_contents(before);
    EXPECT_TRUE(contains(page, "</html>"));
    EXPECT_EQ(without_date(page), without_date(file_contents(after)));
  }
}

// Input that ends before the results leaves nothing behind: no report and
// no temporary file.
TEST(ReportNotWritten, InputEndsBeforeTheResults) {
  const scan_folder folder;
  ASSERT_EQ(write_scans(folder.path(), axial_series), "");
  const scan_folder reports;
  const std::string path = reports.path() + "/calibration.html";
  const struct {
    std::vector<std::string> arguments;
    std::string input;
  } runs[] = {
      {{"--images", folder.path(), "--report", path}, "3\n0.8\n1.02\n"},
      {{"--images", folder.path(), "--report", path}, "3\n0.8\n1.02\n0.98\n"},
      {{"--report", path}, "3\n0.8\n1.02\n0.98\n192.5\n191\n"},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.input);
    const program_run run = run_program_posix_text(r.arguments, r.input);
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(without_size_sources(run.err), input_ended);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(reports.names(), std::vector<std::string>{});
  }
}

// ---------------------------------------------------------------------------
// Strings from the files are untrusted: markup in them must not reach the
// page as markup, the terminal as anything but text, or break the JSON. The
// name of the folder is the operator's, and may hold what the page must
// escape: "&amp;" in it is text, not a character reference.

TEST(HostileStrings, EscapedInTheReportTheScreenAndTheJson) {
  const scan_folder folder;
  const std::string folder_text = "R&amp;D scans";
  const std::string scans = folder.path() + "/" + folder_text;
  // One scanner and one study, so that the two series combine.
  dicom_options first = series_options("1", script_text);
  first.manufacturer = script_text + tag_text;
  first.study_description = tag_text;
  dicom_options second = series_options("2", tag_text);
  second.manufacturer = first.manufacturer;
  second.study_description = tag_text;
  ASSERT_EQ(write_axial_series(scans + "/a", axial_scene(), first, 3), "");
  ASSERT_EQ(
      write_axial_series(scans + "/b", other_noise(axial_scene()), second, 3),
      "");

  const scan_folder reports;
  const std::string path = reports.path() + "/report.html";
  const program_run run =
      run_program_posix_text({"--measure", scans, "--report", path}, "");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::string page = file_contents(path);
  ASSERT_TRUE(contains(page, "</html>"));
  EXPECT_FALSE(contains(page, "<script")) << "a script in the report";
  EXPECT_FALSE(contains(page, "<img")) << "an img element in the report";
  // The strings are there, as text.
  EXPECT_TRUE(contains(page, "&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_TRUE(contains(page, "&gt;&lt;img src=x onerror=alert(1)&gt;"));
  EXPECT_TRUE(contains(page, "/R&amp;amp;D scans/a")) << "the folder's name";
  EXPECT_FALSE(contains(page, "R&amp;D scans")) << "the folder's name as it is";

  // On the screen: the terminal-safe form, the quote as \x22.
  const std::string header_tail =
      "\": axial, along the rows X/0, down the columns Z/1, 3 of 3 images "
      "measured";
  check_printout(
      run.out,
      {{"series 1 \"" + script_text + header_tail,
        {"X/0", "Z/1"},
        {shown_x, shown_z}},
       {"series 2 \"\\x22><img src=x onerror=alert(1)>" + header_tail,
        {"X/0", "Z/1"},
        {shown_x, shown_z}}},
      {{shown_x, shown_z, not_measured}});

  // In the JSON: valid, and the strings read back as they were.
  const program_run json =
      run_program_posix_text({"--measure", "--json", scans}, "");
  json_value value;
  std::string why;
  ASSERT_TRUE(parse_json(json.out, value, why)) << why << "\n" << json.out;
  const json_value* series = value.member("series");
  ASSERT_NE(series, nullptr);
  ASSERT_EQ(series->items.size(), 2U);
  const std::string expected[2][2] = {{script_text, first.manufacturer},
                                      {tag_text, first.manufacturer}};
  for (std::size_t s = 0; s < 2; ++s) {
    const json_value* description = series->items[s].member("description");
    const json_value* manufacturer = series->items[s].member("manufacturer");
    ASSERT_NE(description, nullptr);
    ASSERT_NE(manufacturer, nullptr);
    EXPECT_EQ(description->text, expected[s][0]);
    EXPECT_EQ(manufacturer->text, expected[s][1]);
    const json_value* images = series->items[s].member("images");
    ASSERT_NE(images, nullptr);
    ASSERT_FALSE(images->items.empty());
    const json_value* file = images->items[0].member("file");
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(contains(file->text, "/" + folder_text + "/")) << file->text;
  }
}

// ---------------------------------------------------------------------------
// Workers: files are read side by side, but everything written and kept
// comes in the files' order, as with one worker.

// Returns `err` without its last line, which names the report's file.
std::string before_last_line(const std::string& err) {
  const std::size_t end = err.rfind('\n', err.empty() ? 0 : err.size() - 2);
  return end == std::string::npos ? "" : err.substr(0, end + 1);
}

TEST(Workers, OutputIsTheSameWithAnyNumberOfJobs) {
  const scan_folder folder;
  ASSERT_EQ(write_everything(folder.path() + "/scans"), "");
  const std::string scans = folder.path() + "/scans";
  const struct {
    const char* name;
    std::vector<std::string> options;
    bool report;
  } cases[] = {
      {"printout", {"--measure"}, false},
      {"JSON", {"--measure", "--json"}, false},
      {"report", {"--measure"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<program_run> runs;
    std::vector<std::string> pages;
    for (const char* jobs : {"1", "8"}) {
      std::vector<std::string> arguments = c.options;
      arguments.insert(arguments.end(), {"--jobs", jobs, scans});
      const std::string report =
          folder.path() + "/report_" + std::string(jobs) + ".html";
      if (c.report) {
        arguments.insert(arguments.end(), {"--report", report});
      }
      runs.push_back(run_program_posix_text(arguments, ""));
      EXPECT_EQ(runs.back().exit_status, 0) << runs.back().err;
      pages.push_back(c.report ? without_date(file_contents(report)) : "");
    }
    EXPECT_NE(runs[0].out, "");
    EXPECT_EQ(runs[1].out, runs[0].out);
    EXPECT_EQ(c.report ? before_last_line(runs[1].err) : runs[1].err,
              c.report ? before_last_line(runs[0].err) : runs[0].err);
    EXPECT_EQ(pages[1], pages[0]);
    if (c.report) {
      EXPECT_NE(pages[0].find("data:image/png;base64,"), std::string::npos);
    }
  }
}

// The pictures of a page, in the page's order, as their base64 text.
std::vector<std::string> pictures_on(const std::string& page) {
  std::vector<std::string> found;
  const std::string start = "data:image/png;base64,";
  for (std::size_t at = page.find(start); at != std::string::npos;
       at = page.find(start, at + 1)) {
    const std::size_t end = page.find('"', at);
    found.push_back(page.substr(at, end == std::string::npos ? end : end - at));
  }
  return found;
}

// The frames of one file that fall into three stacks each get their own
// picture, as the same three images do from three files: the workers keep
// only the largest frame's, and the others are made again from the file.
TEST(Workers, EachStackOfAMultiPlaneFileHasItsOwnPicture) {
  const scan_folder folder;
  const std::vector<gradcal::image_plane> planes = {
      placed_image(axial_scene(), plane_kind::axial, 0.0),
      placed_image(sagittal_scene(), plane_kind::sagittal, 0.0),
      placed_image(coronal_scene(), plane_kind::coronal, 0.0)};
  dicom_options options = series_options("8", "three planes");
  options.series_uid = "1.2.826.0.1.3680043.9.7433.1.18";
  std::string error;
  folder.make("apart/slice_001.dcm");
  ASSERT_EQ(write_dicom_series(folder.path() + "/apart", planes, options, error)
                .size(),
            3U)
      << error;
  options.storage = dicom_storage::enhanced_mr;
  options.groups = enhanced_groups::per_frame;
  ASSERT_TRUE(
      write_dicom(folder.make("together/planes.dcm"), planes, options, error))
      << error;
  std::vector<std::vector<std::string>> pictures;
  for (const char* kind : {"apart", "together"}) {
    SCOPED_TRACE(kind);
    const std::string report = folder.path() + "/" + kind + ".html";
    const program_run run = run_program_posix_text(
        {"--measure", folder.path() + "/" + kind, "--report", report}, "");
    ASSERT_EQ(run.exit_status, 0) << run.err;
    pictures.push_back(pictures_on(file_contents(report)));
    std::sort(pictures.back().begin(), pictures.back().end());
  }
  // Each of the three stacks: its picture and the close-ups of its four
  // wall cuts.
  EXPECT_EQ(pictures[0].size(), 15U);
  EXPECT_TRUE(pictures[1] == pictures[0]) << "the pictures differ";
}

}  // namespace
}  // namespace gradcal_test
