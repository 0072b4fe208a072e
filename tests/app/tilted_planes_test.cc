// Runs of axial images whose plane is tilted about its rows' or its
// columns' axis, of a cylinder lying along head-foot: each diameter read
// along the patient axis of its channel against the known truth, from one
// image (the tilt from the orientation) and from a stack (the tilt from the
// sections' centres, which holds the plane's tilt already); beyond 10
// degrees, refused naming the normal's angle.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/dicom_writer.h"
#include "support/image_run_fixture.h"
#include "support/program_runner.h"
#include "support/synthetic_phantom.h"

namespace gradcal_test {
namespace {

// The synthetic scanner's gradients: X/0 reads 1 % long, Z/1 1 % short.
constexpr double truth_x_mm = 190.0 * 1.01;
constexpr double truth_z_mm = 190.0 * 0.99;

// A plane tilted by t about the columns' axis cuts the cylinder in an
// ellipse of truth_x / cos t along its rows and truth_z along its columns
// (about the rows' axis, the other way round): read as it is, X/0 would be
// 0.26 mm long at 3 degrees, 1.43 mm at 7 and 2.95 mm at 10.
TEST(TiltedPlanes, DiametersAlongThePatientAxes) {
  const struct {
    double degrees;
    const char* refusal;  // empty: measured
  } cases[] = {
      {0.0, ""},
      {3.0, ""},
      {7.0, ""},
      {10.0, ""},
      {10.01,
       "the image is oblique: its normal lies 10.01 degrees off the nearest "
       "patient axis, at most 10 allowed"},
      {10.5,
       "the image is oblique: its normal lies 10.5 degrees off the nearest "
       "patient axis, at most 10 allowed"},
  };
  for (const auto& c : cases) {
    for (const bool about_rows : {false, true}) {
      for (const std::size_t slices : {std::size_t{1}, std::size_t{5}}) {
        SCOPED_TRACE(std::to_string(c.degrees) + " degrees about the " +
                     (about_rows ? "rows'" : "columns'") + " axis, " +
                     std::to_string(slices) + " slices");
        const double stretch =
            1.0 / std::cos(c.degrees * std::acos(-1.0) / 180.0);
        const scan_folder folder;
        std::vector<gradcal::image_plane> planes;
        for (std::size_t i = 0; i < slices; ++i) {
          phantom_scene scene = small_scene();
          scene.rows = scene.columns = 256;
          scene.row_spacing_mm = scene.column_spacing_mm = 0.9765625;
          scene.seed = 11 + i;
          scene.size_mm = {truth_x_mm * (about_rows ? 1.0 : stretch),
                           truth_z_mm * (about_rows ? stretch : 1.0)};
          const double position =
              (static_cast<double>(i) - 0.5 * static_cast<double>(slices - 1)) *
              10.0;
          planes.push_back(
              tilted_axial_image(scene, c.degrees, about_rows, position));
        }
        std::string error;
        dicom_options options;
        options.series_number = "4";
        options.series_description = "tilted";
        const std::vector<std::string> files =
            write_dicom_series(folder.make("tilted/"), planes, options, error);
        ASSERT_EQ(files.size(), planes.size()) << error;
        // Well inside the 0.26 mm that the stretch leaves at 3 degrees, and
        // than a correction made twice would leave.
        expect_measured_sizes(files, c.refusal,
                              {{"X/0", truth_x_mm}, {"Z/1", truth_z_mm}}, 0.05);
      }
    }
  }
}

}  // namespace
}  // namespace gradcal_test
