// Runs of series whose files state a k-space filter, written from images
// filtered so: the filter each series shows, and its sizes against the
// known truth within the uncertainty stated for that filter.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/dicom_writer.h"
#include "support/image_run_fixture.h"
#include "support/program_runner.h"
#include "support/synthetic_phantom.h"

namespace gradcal_test {
namespace {

constexpr std::array<const char*, 3> channel_name = {"X/0", "Z/1", "Y/2"};
// The gradients' errors the synthetic scanner makes, and the true sizes it
// then shows: the ACR phantom, 190 mm across and 148 mm long.
constexpr std::array<double, 3> scale = {1.004, 0.996, 1.010};
constexpr std::array<double, 3> truth_mm = {190.0 * scale[0], 190.0 * scale[1],
                                            148.0 * scale[2]};

// Writes five axial slices 10 mm apart and a sagittal localizer through
// the axis into `folder`, each made with the k-space filter `filter` (the
// synthetic maker's raised cosine: 0.92 Hamming, 1 Hann) and stating
// `stated` as its KSpaceFiltering; the phantom off the image's centre by
// `shift` pixels along both axes. Returns the error, or "".
std::string write_filtered_study(const scan_folder& folder, double filter,
                                 const std::string& stated, double shift) {
  std::string error;
  std::error_code ignored;
  const std::string axial_folder = folder.path() + "/axial";
  const std::string sagittal_folder = folder.path() + "/sagittal";
  std::filesystem::create_directories(axial_folder, ignored);
  std::filesystem::create_directories(sagittal_folder, ignored);
  dicom_options options;
  options.k_space_filtering = stated;
  options.series_number = "5";
  options.series_description = "axial";
  std::vector<gradcal::image_plane> axial;
  for (int i = 0; i < 5; ++i) {
    phantom_scene scene = small_scene();
    scene.k_space_filter = filter;
    scene.scale = {scale[0], scale[1]};
    scene.offset_mm = {shift * scene.column_spacing_mm,
                       shift * scene.row_spacing_mm};
    scene.seed = 40 + static_cast<std::uint64_t>(i);
    axial.push_back(placed_image(scene, plane_kind::axial, 10.0 * (i - 2)));
  }
  if (write_dicom_series(axial_folder, axial, options, error).empty()) {
    return error;
  }
  phantom_scene scene = small_scene();
  scene.k_space_filter = filter;
  scene.shape = gradcal::section_shape::rectangular;
  scene.size_mm = {190.0, 148.0};
  scene.scale = {scale[1], scale[2]};
  scene.offset_mm = {shift * scene.column_spacing_mm,
                     shift * scene.row_spacing_mm};
  options.series_number = "1";
  options.series_description = "localizer";
  if (write_dicom_series(sagittal_folder,
                         {placed_image(scene, plane_kind::sagittal, 0.0)},
                         options, error)
          .empty()) {
    return error;
  }
  return "";
}

// Each stated filter: the series show it, a filter the program does not
// know is named in a note, and the sizes of filtered images lie within
// twice their stated uncertainty of the truth; stated NONE, the unfiltered
// images' edge definition is the unfiltered figure (0.005 pixel of
// 1.953125 mm for the round sections), a stated Hamming or Hann filter,
// whose shortfall is added to the round diameters, carries what is left
// (0.015 pixel with the sampling's 0.01 taken out: 0.0112 pixel, 0.0218
// mm), and a filter unstated or unknown carries the whole filtered error
// (0.04 pixel with the sampling's taken out: 0.0387 pixel, 0.0757 mm).
TEST(FilteredSeries, StatedFilterShownAndTruthWithinTheUncertainty) {
  const struct {
    const char* stated;
    double filter;              // as the images were made
    double edge_definition_mm;  // of X/0, from the round sections only
    bool noted;
  } cases[] = {
      {"NONE", 0.0, 0.005 * 1.953125, false},
      {"HAMMING", 0.92, std::sqrt(0.015 * 0.015 - 0.01 * 0.01) * 1.953125,
       false},
      {"HANNING", 1.0, std::sqrt(0.015 * 0.015 - 0.01 * 0.01) * 1.953125,
       false},
      {"Hann", 1.0, std::sqrt(0.015 * 0.015 - 0.01 * 0.01) * 1.953125, false},
      {"", 1.0, std::sqrt(0.04 * 0.04 - 0.01 * 0.01) * 1.953125, false},
      {"FERMI", 0.92, std::sqrt(0.04 * 0.04 - 0.01 * 0.01) * 1.953125, true},
  };
  int sizes = 0;
  int covered = 0;
  for (const auto& c : cases) {
    for (const double shift : {0.0, 0.25, 0.5, 0.75}) {
      SCOPED_TRACE(std::string("stated \"") + c.stated + "\", shift " +
                   std::to_string(shift) + " pixel");
      const scan_folder folder;
      ASSERT_EQ(write_filtered_study(folder, c.filter, c.stated, shift), "");
      const program_run text = run_program({"--measure", folder.path()}, "");
      ASSERT_EQ(text.exit_status, 0) << text.err;
      const std::string shown = std::string(c.stated).empty()
                                    ? std::string("k-space filter not stated")
                                    : std::string("k-space filter ") + c.stated;
      EXPECT_NE(text.out.find(", " + shown + "\n"), std::string::npos)
          << text.out;
      EXPECT_EQ(text.err.find("its k-space filter \"FERMI\" is not one the "
                              "edge model was tried with") != std::string::npos,
                c.noted)
          << text.err;

      const program_run run =
          run_program({"--measure", "--json", folder.path()}, "");
      ASSERT_EQ(run.exit_status, 0) << run.err;
      json_value json;
      std::string why;
      ASSERT_TRUE(parse_json(run.out, json, why)) << why;
      const json_value* series = json.member("series");
      ASSERT_NE(series, nullptr);
      for (const json_value& one : series->items) {
        const json_value* stated = one.member("k_space_filtering");
        ASSERT_NE(stated, nullptr);
        if (std::string(c.stated).empty()) {
          EXPECT_EQ(stated->type, json_value::kind::null);
        } else {
          EXPECT_EQ(stated->text, c.stated);
        }
      }
      const json_value* measured = json.member("sizes");
      const json_value* uncertainty = json.member("uncertainty_mm");
      const json_value* budget = json.member("uncertainty_budget_mm");
      ASSERT_NE(measured, nullptr);
      ASSERT_NE(uncertainty, nullptr);
      ASSERT_NE(budget, nullptr);
      for (std::size_t i = 0; i < 3; ++i) {
        const double size = number_of(measured->member(channel_name[i]));
        const double u = number_of(uncertainty->member(channel_name[i]));
        ASSERT_FALSE(std::isnan(size)) << channel_name[i];
        const double error = size - truth_mm[i];
        ++sizes;
        covered += std::fabs(error) <= 2.0 * u ? 1 : 0;
        EXPECT_LE(std::fabs(error), 3.0 * u)
            << channel_name[i] << ": " << size << " mm +- " << u;
      }
      const json_value* x = budget->member("X/0");
      ASSERT_NE(x, nullptr);
      EXPECT_NEAR(number_of(x->member("edge_definition")), c.edge_definition_mm,
                  0.0015);
    }
  }
  // At least 90 % within twice the stated uncertainty.
  EXPECT_GE(covered, 0.9 * sizes) << covered << " of " << sizes;
}

// A filter's name from a file is untrusted: the reader makes its control
// character a '?'; the note and the printout name it, the report shows it
// as text, the JSON gives it as read.
TEST(FilteredSeries, HostileFilterNameEscaped) {
  const std::string hostile = "<SCRIPT>\x1b[2J";
  const scan_folder folder;
  ASSERT_EQ(write_filtered_study(folder, 1.0, hostile, 0.0), "");
  const scan_folder reports;
  const std::string report = reports.path() + "/report.html";
  const program_run run =
      run_program({"--measure", folder.path(), "--report", report}, "");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("k-space filter <SCRIPT>?[2J\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.err.find("its k-space filter \"<SCRIPT>?[2J\" is not one"),
            std::string::npos)
      << run.err;
  const std::string page = read_file_bytes(report);
  EXPECT_EQ(page.find("<SCRIPT>"), std::string::npos);
  EXPECT_NE(page.find("k-space filter &lt;SCRIPT&gt;"), std::string::npos);

  const program_run json =
      run_program({"--measure", "--json", folder.path()}, "");
  json_value value;
  std::string why;
  ASSERT_TRUE(parse_json(json.out, value, why)) << why;
  const json_value* series = value.member("series");
  ASSERT_NE(series, nullptr);
  ASSERT_FALSE(series->items.empty());
  const json_value* stated = series->items[0].member("k_space_filtering");
  ASSERT_NE(stated, nullptr);
  EXPECT_EQ(stated->text, "<SCRIPT>?[2J");
}

}  // namespace
}  // namespace gradcal_test
