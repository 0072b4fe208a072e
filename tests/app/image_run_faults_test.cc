// Whole runs of the program on cases where a quiet slip would give a wrong
// or lost result: a report that cannot be written at the end of the run,
// and folder names that the JSON must carry back exactly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "support/dicom_writer.h"
#include "support/image_run_fixture.h"
#include "support/program_runner.h"
#include "support/synthetic_scans.h"

namespace gradcal_test {
namespace {

constexpr channel_scale known_scale = {1.012, 0.993, 1.02};

// Holds the size of any file this process and the programs it starts write
// to `bytes`, with SIGXFSZ ignored so that a write past it fails with EFBIG
// instead of ending the writer; both are put back at the end.
class file_size_limit {
 public:
  explicit file_size_limit(rlim_t bytes) {
    set_ = getrlimit(RLIMIT_FSIZE, &old_) == 0;
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    if (set_) {
      rlimit limited = old_;
      limited.rlim_cur = bytes;
      set_ = setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
  }
  ~file_size_limit() {
    if (set_) {
      setrlimit(RLIMIT_FSIZE, &old_);
    }
    (void)signal(SIGXFSZ, old_handler_);
  }
  file_size_limit(const file_size_limit&) = delete;
  file_size_limit& operator=(const file_size_limit&) = delete;

  bool set() const { return set_; }

 private:
  rlimit old_ = {};
  bool set_ = false;
  void (*old_handler_)(int) = SIG_DFL;
};

// The report's folder passes the check at the start (a small file can be
// made there), but the report itself, some 200 KB with its pictures, cannot
// be written at the end: the run says so and ends with status 1, leaving no
// part of a report behind, whether it measured only or asked too.
TEST(ReportLostAtTheEnd, EndsWithStatusOne) {
  const scan_folder folder;
  std::string error;
  ASSERT_TRUE(write_acr_scans(folder.path(), known_scale, error)) << error;
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string typed;
  } runs[] = {
      {"measure", {"--measure", folder.path()}, ""},
      {"images", {"--images", folder.path()}, "3\n0.8\n1.02\n0.98\n\n\n"},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.name);
    const scan_folder reports;
    const std::string path = reports.path() + "/calibration.html";
    std::vector<std::string> arguments = r.arguments;
    arguments.insert(arguments.end(), {"--report", path});
    program_run run;
    {
      const file_size_limit limit(rlim_t{64} * 1024);
      ASSERT_TRUE(limit.set()) << "no file size limit can be set";
      run = run_program(arguments, r.typed);
    }
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 1) << run.err;
    EXPECT_NE(run.err.find("calibration.html"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("report written"), std::string::npos) << run.err;
    EXPECT_EQ(reports.names(), std::vector<std::string>{});
  }
}

// A backslash in a folder's name reaches the JSON escaped once, so that a
// JSON reader gets the name back byte for byte, in the series' folder and
// in each image's file.
TEST(JsonStrings, BackslashInAFolderNameReadBackExactly) {
  const scan_folder folder;
  for (const std::string name : {"a\\b", "trailing\\", "\\\\twice"}) {
    SCOPED_TRACE(name);
    // make() makes the folders on the way: the scans' folder and axial/.
    const std::string scans = folder.path() + "/" + name;
    folder.make(name + "/axial/");
    std::string error;
    ASSERT_TRUE(write_acr_scans(scans, known_scale, error)) << error;
    const program_run run = run_program({"--measure", "--json", scans}, "");
    ASSERT_EQ(run.exit_status, 0) << run.err;
    json_value value;
    std::string why;
    ASSERT_TRUE(parse_json(run.out, value, why)) << why << "\n" << run.out;
    const json_value* series = value.member("series");
    ASSERT_NE(series, nullptr);
    ASSERT_EQ(series->items.size(), 2U) << run.out;
    std::vector<std::string> folders;
    for (const json_value& s : series->items) {
      const json_value* in = s.member("folder");
      ASSERT_NE(in, nullptr);
      folders.push_back(in->text);
      const json_value* images = s.member("images");
      ASSERT_NE(images, nullptr);
      ASSERT_FALSE(images->items.empty());
      for (const json_value& image : images->items) {
        const json_value* file = image.member("file");
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->text.rfind(in->text + "/", 0), 0U) << file->text;
      }
    }
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (std::vector<std::string>{scans + "/axial",
                                                 scans + "/sagittal"}));
  }
}

// `v` turned by `degrees` about the unit vector `axis` (Rodrigues).
gradcal::patient_vector turned_about(const gradcal::patient_vector& v,
                                     const gradcal::patient_vector& axis,
                                     double degrees) {
  const double angle = degrees * 3.14159265358979323846 / 180.0;
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  const double along = axis[0] * v[0] + axis[1] * v[1] + axis[2] * v[2];
  const gradcal::patient_vector cross = {axis[1] * v[2] - axis[2] * v[1],
                                         axis[2] * v[0] - axis[0] * v[2],
                                         axis[0] * v[1] - axis[1] * v[0]};
  gradcal::patient_vector out = {};
  for (std::size_t i = 0; i < 3; ++i) {
    out[i] = v[i] * c + cross[i] * s + axis[i] * along * (1.0 - c);
  }
  return out;
}

// The plane's rows and columns turned about `axis`, about the image's
// centre, which stays where it was.
gradcal::image_plane turned_plane(gradcal::image_plane plane,
                                  const gradcal::patient_vector& axis,
                                  double degrees) {
  const double half_x =
      0.5 * static_cast<double>(plane.columns - 1) * plane.column_spacing_mm;
  const double half_y =
      0.5 * static_cast<double>(plane.rows - 1) * plane.row_spacing_mm;
  gradcal::patient_vector centre = {};
  for (std::size_t i = 0; i < 3; ++i) {
    centre[i] = plane.position_mm[i] + half_x * plane.row_direction[i] +
                half_y * plane.column_direction[i];
  }
  plane.row_direction = turned_about(plane.row_direction, axis, degrees);
  plane.column_direction = turned_about(plane.column_direction, axis, degrees);
  for (std::size_t i = 0; i < 3; ++i) {
    plane.position_mm[i] = centre[i] - half_x * plane.row_direction[i] -
                           half_y * plane.column_direction[i];
  }
  return plane;
}

// Five axial slices of one series, each turned 0.6 degrees about the
// head-foot axis (within the degree that an axial image may lie off its
// axes), and a sixth file of that series that differs from them: turned
// the other way (1.2 degrees against them, though 0.6 off its own axes),
// or tilted 2 degrees about its row axis (oblique: its normal then lies 2
// degrees off the patient's z). Each is skipped
// with its own note and the five are measured. (A file of another
// PatientPosition refuses its whole series: see the PatientPosition runs.)
TEST(OrientationInASeries, TurnedOrTiltedSliceIsSkipped) {
  const gradcal::patient_vector head_foot = {0.0, 0.0, 1.0};
  const struct {
    const char* name;
    // The sixth's turn from the five's orientation, about a unit vector,
    // {} for its own row axis.
    gradcal::patient_vector axis;
    double degrees;
    const char* position;  // the sixth's PatientPosition; the five's HFS
    std::string note;
  } cases[] = {
      {"turned 1.2 degrees against the rest", head_foot, -1.2, "HFS",
       "its orientation differs from the rest of its series"},
      {"tilted 2 degrees about its row axis",
       {},
       2.0,
       "HFS",
       "its orientation differs from the rest of its series"},
      {"tilted 12 degrees about its row axis",
       {},
       12.0,
       "HFS",
       "the image is oblique: its normal lies 12.0 degrees off the nearest "
       "patient axis, at most 10 allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const scan_folder folder;
    dicom_options options;
    options.series_number = "5";
    options.series_description = "axial series";
    options.series_uid = "1.2.826.0.1.3680043.9.7433.1.77";
    std::vector<gradcal::image_plane> planes;
    for (int i = 0; i < 5; ++i) {
      phantom_scene scene = small_scene();
      scene.seed = 3 + static_cast<std::uint64_t>(i);
      planes.push_back(
          turned_plane(placed_image(scene, plane_kind::axial, 10.0 * (i - 2)),
                       head_foot, 0.6));
    }
    std::string error;
    ASSERT_FALSE(
        write_dicom_series(folder.make("a/"), planes, options, error).empty())
        << error;
    gradcal::image_plane sixth = turned_plane(
        placed_image(small_scene(), plane_kind::axial, 25.0), head_foot, 0.6);
    const gradcal::patient_vector axis =
        c.axis == gradcal::patient_vector{} ? sixth.row_direction : c.axis;
    sixth = turned_plane(sixth, axis, c.degrees);
    const std::string path = folder.make("b_sixth.dcm");
    options.instance_number = "6";
    options.patient_position = c.position;
    ASSERT_TRUE(write_dicom(path, {sixth}, options, error)) << error;

    const program_run run = run_program({"--measure", folder.path()}, "");
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.err, "gradient_calibration: note: skipped " + path + ": " +
                           c.note + "\n");
    EXPECT_NE(run.out.find("5 of 6 images measured"), std::string::npos)
        << run.out;
  }
}

// Three axial slices 10 mm apart, as a classic series in `folder`.
std::string write_three_slices(const std::string& folder,
                               const dicom_options& options) {
  std::vector<gradcal::image_plane> planes;
  for (int i = 0; i < 3; ++i) {
    phantom_scene scene = small_scene();
    scene.seed = 11 + static_cast<std::uint64_t>(i);
    planes.push_back(placed_image(scene, plane_kind::axial, 10.0 * (i - 1)));
  }
  std::string error;
  return write_dicom_series(folder, planes, options, error).empty() ? error
                                                                    : "";
}

// Files without a SeriesInstanceUID are grouped by study, series number and
// orientation: two scans of other studies with the same series number stay
// two series of three images, listed under their studies, and the study
// picked measures its own three only.
TEST(NoSeriesInstanceUid, SameNumberInTwoStudiesStaysTwoSeries) {
  const scan_folder folder;
  dicom_options first;
  first.series_number = "5";
  first.series_description = "no uid";
  first.omit_series_uid = true;
  dicom_options second = first;
  second.study_uid = "1.2.826.0.1.3680043.9.7433.2.2";
  ASSERT_EQ(write_three_slices(folder.make("a/"), first), "");
  ASSERT_EQ(write_three_slices(folder.make("b/"), second), "");
  const program_run listed = run_program({"--measure", folder.path()}, "");
  EXPECT_EQ(listed.exit_status, 1) << listed.err;
  for (const char* name : {"/a", "/b"}) {
    EXPECT_NE(listed.err.find("    series 5 \"no uid\": axial, 3 images, in " +
                              folder.path() + name + "\n"),
              std::string::npos)
        << listed.err;
  }
  for (const dicom_options* study : {&first, &second}) {
    SCOPED_TRACE(study->study_uid);
    const program_run picked = run_program(
        {"--measure", "--study", study->study_uid, folder.path()}, "");
    EXPECT_EQ(picked.exit_status, 0) << picked.err;
    EXPECT_NE(picked.out.find("series 5 \"no uid\": axial, along the rows "
                              "X/0, down the columns Z/1, 3 of 3 images "
                              "measured\n"),
              std::string::npos)
        << picked.out;
  }
}

// Reads a whole file; empty when it cannot.
std::string whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// A named enhanced file of three axial frames, the last past the phantom's
// end (noise only): that frame gets its note, the others are measured, and
// the file is one series of three images read, in the JSON and in the
// report.
TEST(NamedFile, MultiFrameFileWithANoiseOnlyFrame) {
  const scan_folder folder;
  std::vector<gradcal::image_plane> planes;
  for (int i = 0; i < 3; ++i) {
    phantom_scene scene = small_scene();
    scene.seed = 21 + static_cast<std::uint64_t>(i);
    scene.fill = i == 2 ? 0.0 : 1.0;
    planes.push_back(placed_image(scene, plane_kind::axial, 10.0 * i));
  }
  dicom_options options;
  options.storage = dicom_storage::enhanced_mr;
  options.series_number = "7";
  options.series_description = "frames";
  const std::string path = folder.make("frames.dcm");
  std::string error;
  ASSERT_TRUE(write_dicom(path, planes, options, error)) << error;
  const program_run run = run_program({"--measure", "--json", path}, "");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::string note = "skipped " + path +
                           " (frame 3): no phantom in the image: its largest "
                           "bright region has ";
  EXPECT_EQ(run.err.rfind("gradient_calibration: note: " + note, 0), 0U)
      << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  json_value value;
  std::string why;
  ASSERT_TRUE(parse_json(run.out, value, why)) << why << "\n" << run.out;
  const json_value* notes = value.member("notes");
  ASSERT_NE(notes, nullptr);
  ASSERT_EQ(notes->items.size(), 1U) << run.out;
  ASSERT_NE(notes->items[0].member("text"), nullptr);
  EXPECT_EQ(notes->items[0].member("text")->text.rfind(note, 0), 0U) << run.out;
  const json_value* series = value.member("series");
  ASSERT_NE(series, nullptr);
  ASSERT_EQ(series->items.size(), 1U) << run.out;
  const json_value& only = series->items[0];
  const struct {
    const char* member;
    double value;
  } counts[] = {{"images_read", 3.0}, {"images_measured", 2.0}};
  for (const auto& c : counts) {
    ASSERT_NE(only.member(c.member), nullptr) << c.member;
    EXPECT_EQ(only.member(c.member)->number, c.value) << c.member;
  }
  const json_value* images = only.member("images");
  ASSERT_NE(images, nullptr);
  ASSERT_EQ(images->items.size(), 2U) << run.out;
  for (std::size_t i = 0; i < 2; ++i) {
    const json_value& image = images->items[i];
    ASSERT_NE(image.member("frame"), nullptr);
    ASSERT_NE(image.member("position_mm"), nullptr);
    EXPECT_EQ(image.member("frame")->number, static_cast<double>(i + 1));
    EXPECT_EQ(image.member("position_mm")->number,
              10.0 * static_cast<double>(i));
  }
  const scan_folder reports;
  const std::string report = reports.path() + "/report.html";
  const program_run reported =
      run_program({"--measure", path, "--report", report}, "");
  ASSERT_EQ(reported.exit_status, 0) << reported.err;
  EXPECT_NE(whole_file(report).find("; 2 of 3 slices measured; "),
            std::string::npos);
}

// Sagittal and coronal slices through the cylinder: the JSON gives each
// slice's position along the series' normal (rows x columns), and the
// report shows the slice with the largest section, the one nearest the
// axis. Sagittal rows run along y and columns along -z, so the normal is
// -x and a slice at x = p lies at -p; coronal rows run along x, columns
// along -z: the normal is +y and a slice at y = p lies at p.
TEST(SlicePositions, AlongTheNormalOfSagittalAndCoronalSeries) {
  const double placed[3] = {-40.0, 5.0, 30.0};
  const struct {
    const char* name;
    plane_kind kind;
    double expected[3];
  } cases[] = {
      {"sagittal", plane_kind::sagittal, {40.0, -5.0, -30.0}},
      {"coronal", plane_kind::coronal, {-40.0, 5.0, 30.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const scan_folder folder;
    std::vector<gradcal::image_plane> planes;
    for (int i = 0; i < 3; ++i) {
      phantom_scene base = small_scene();
      base.seed = 31 + static_cast<std::uint64_t>(i);
      const phantom_scene scene = cylinder_slice(
          cylinder_phantom{}, cylinder_plane::sagittal, placed[i], 5.0, base);
      planes.push_back(placed_image(scene, c.kind, placed[i]));
    }
    dicom_options options;
    options.series_number = "9";
    options.series_description = c.name;
    std::string error;
    folder.make("s/");
    ASSERT_EQ(
        write_dicom_series(folder.path() + "/s", planes, options, error).size(),
        3U)
        << error;
    const std::vector<std::string> paths = {folder.path() + "/s/slice_001.dcm",
                                            folder.path() + "/s/slice_002.dcm",
                                            folder.path() + "/s/slice_003.dcm"};
    const scan_folder reports;
    const std::string report = reports.path() + "/report.html";
    const program_run run = run_program(
        {"--measure", "--json", folder.path(), "--report", report}, "");
    ASSERT_EQ(run.exit_status, 0) << run.err;
    json_value value;
    std::string why;
    ASSERT_TRUE(parse_json(run.out, value, why)) << why << "\n" << run.out;
    const json_value* series = value.member("series");
    ASSERT_NE(series, nullptr);
    ASSERT_EQ(series->items.size(), 1U) << run.out;
    const json_value* images = series->items[0].member("images");
    ASSERT_NE(images, nullptr);
    ASSERT_EQ(images->items.size(), 3U) << run.out;
    for (std::size_t i = 0; i < 3; ++i) {
      const json_value& image = images->items[i];
      ASSERT_NE(image.member("file"), nullptr);
      ASSERT_NE(image.member("position_mm"), nullptr);
      const std::size_t k = static_cast<std::size_t>(
          std::find(paths.begin(), paths.end(), image.member("file")->text) -
          paths.begin());
      ASSERT_LT(k, 3U) << image.member("file")->text;
      EXPECT_NEAR(image.member("position_mm")->number, c.expected[k], 0.005)
          << paths[k];
    }
    EXPECT_NE(whole_file(report).find(
                  "Slice shown, the largest section: " + paths[1] + "; "),
              std::string::npos)
        << "the report shows another slice than " << paths[1];
  }
}

// The row of the series table for `channel` (the sizes table puts a class
// on its cells, the series table none on the direction): from its heading to
// the end of the row; empty when the page has none.
std::string series_row(const std::string& page, const std::string& channel) {
  const std::size_t start = page.find("<tr><th>" + channel + "</th><td>");
  if (start == std::string::npos) {
    return {};
  }
  const std::size_t end = page.find("</tr>", start);
  return end == std::string::npos ? std::string()
                                  : page.substr(start, end - start);
}

// One enhanced file of five axial frames 10 mm apart, the middle one's
// section 16 mm wider along the rows (206 by 190 mm): that frame's X/0 size
// is left out of the series' X/0 and its Z/1 size enters the Z/1. The
// report counts each size's own slices (4 and 5) and lists the file once,
// whatever number of frames it holds.
TEST(ReportSeriesTable, EachSizeCountsItsOwnSlicesAndAFileIsListedOnce) {
  const scan_folder folder;
  std::vector<gradcal::image_plane> planes;
  for (int i = 0; i < 5; ++i) {
    phantom_scene scene = small_scene();
    scene.seed = 51 + static_cast<std::uint64_t>(i);
    if (i == 2) {
      scene.size_mm = {206.0, 190.0};
    }
    planes.push_back(placed_image(scene, plane_kind::axial, 10.0 * (i - 2)));
  }
  dicom_options options;
  options.storage = dicom_storage::enhanced_mr;
  options.series_number = "4";
  options.series_description = "frames";
  const std::string path = folder.make("frames.dcm");
  std::string error;
  ASSERT_TRUE(write_dicom(path, planes, options, error)) << error;
  const scan_folder reports;
  const std::string report = reports.path() + "/report.html";
  const program_run run =
      run_program({"--measure", path, "--report", report}, "");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  // The printout's counts, the same ones the report must show.
  ASSERT_TRUE(std::regex_search(
      run.out, std::regex("\n  X/0: [0-9.]+ mm from 4 of them\n")))
      << run.out;
  ASSERT_TRUE(std::regex_search(
      run.out, std::regex("\n  Z/1: [0-9.]+ mm from 5 of them\n")))
      << run.out;
  const std::string page = whole_file(report);
  const struct {
    const char* channel;
    const char* slices;
  } rows[] = {{"X/0", "4"}, {"Z/1", "5"}};
  for (const auto& r : rows) {
    const std::string row = series_row(page, r.channel);
    EXPECT_NE(row.find("</td><td class=\"number\">" + std::string(r.slices) +
                       "</td><td class=\"number\">"),
              std::string::npos)
        << r.channel << ": " << row;
  }
  EXPECT_NE(page.find("5 of 5 slices measured"), std::string::npos);
  EXPECT_NE(page.find("Files (1)</h3>\n<ul class=\"files\">\n<li>" + path +
                      "</li>\n</ul>"),
            std::string::npos)
      << page.substr(page.find("Files ("), 400);
}

// A sagittal slice through the cylinder's axis, with no axial series:
// its width along Z/1 was measured but is a chord, as nothing locates the
// axis. The report's series table says it is not used and why, as the
// printout does, instead of calling it not measured.
TEST(ReportSeriesTable, ChordSaysNotUsedAndWhy) {
  const scan_folder folder;
  const phantom_scene scene = cylinder_slice(
      cylinder_phantom{}, cylinder_plane::sagittal, 0.0, 5.0, small_scene());
  dicom_options options;
  options.series_number = "1";
  options.series_description = "sagittal localizer";
  const std::string path = folder.make("localizer.dcm");
  std::string error;
  ASSERT_TRUE(write_dicom(
      path, {placed_image(scene, plane_kind::sagittal, 0.0)}, options, error))
      << error;
  const scan_folder reports;
  const std::string report = reports.path() + "/report.html";
  const program_run run =
      run_program({"--measure", path, "--report", report}, "");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::string why =
      "no round sections across the cylinder in the same frame of reference "
      "locate its axis, so the width is a chord";
  ASSERT_NE(run.out.find("  Z/1: not used: " + why + "\n"), std::string::npos)
      << run.out;
  const std::string page = whole_file(report);
  EXPECT_NE(
      series_row(page, "Z/1")
          .find("<td class=\"none\" colspan=\"2\">not used: " + why + "</td>"),
      std::string::npos)
      << series_row(page, "Z/1");
  // Y/2, the length, was measured and used.
  EXPECT_NE(series_row(page, "Y/2").find(" &#177; "), std::string::npos)
      << series_row(page, "Y/2");
}

// A backslash or a double quote in a SeriesDescription (the reader keeps
// the value whole, backslashes and all) reaches the JSON escaped once and
// reads back byte for byte.
TEST(JsonStrings, BackslashAndQuoteInADescriptionReadBackExactly) {
  for (const std::string description :
       {"a\\b", "trailing\\", "say \"hi\"", "\\\"both\\\""}) {
    SCOPED_TRACE(description);
    const scan_folder folder;
    dicom_options options;
    options.series_number = "3";
    options.series_description = description;
    ASSERT_EQ(write_three_slices(folder.make("s/"), options), "");
    const program_run run =
        run_program({"--measure", "--json", folder.path()}, "");
    ASSERT_EQ(run.exit_status, 0) << run.err;
    json_value value;
    std::string why;
    ASSERT_TRUE(parse_json(run.out, value, why)) << why << "\n" << run.out;
    const json_value* series = value.member("series");
    ASSERT_NE(series, nullptr);
    ASSERT_EQ(series->items.size(), 1U) << run.out;
    const json_value* read = series->items[0].member("description");
    ASSERT_NE(read, nullptr) << run.out;
    EXPECT_EQ(read->text, description) << run.out;
  }
}

}  // namespace
}  // namespace gradcal_test
