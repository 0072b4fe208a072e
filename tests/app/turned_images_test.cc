// Runs of axial images turned about the head-foot axis, their rows and
// columns up to 10 degrees off the patient axes: each diameter read along
// the patient axis of its channel, against the known truth; beyond 10
// degrees, refused naming the turn.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/dicom_writer.h"
#include "support/image_run_fixture.h"
#include "support/program_runner.h"
#include "support/synthetic_phantom.h"

namespace gradcal_test {
namespace {

// The synthetic scanner's gradients: X/0 reads 1 % long, Z/1 1 % short.
constexpr double truth_x_mm = 190.0 * 1.01;
constexpr double truth_z_mm = 190.0 * 0.99;

// One axial image turned by `degrees` about the head-foot axis, of the
// ACR phantom lying along the patient axes: in the image, its section is
// turned back by as much, 191.9 mm along the patient's x and 188.1 mm along
// y. Read along the image's rows, the turn mixes the two: at 10 degrees by
// 2 sin^2 cos^2 (191.9^2 - 188.1^2) / (2 * 190) mm, 0.11 mm.
TEST(TurnedImages, DiametersAlongThePatientAxes) {
  const struct {
    double degrees;
    const char* refusal;  // empty: measured
  } cases[] = {
      {0.0, ""},
      {3.0, ""},
      {7.0, ""},
      {10.0, ""},
      {10.5,
       "the image is oblique: its rows lie 10.5 degrees off the nearest "
       "patient axis, at most 10 allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.degrees) + " degrees");
    for (const double pixel : {0.9765625, 1.953125}) {
      SCOPED_TRACE(std::to_string(pixel) + " mm pixels");
      phantom_scene scene = small_scene();
      scene.rows = scene.columns =
          static_cast<std::size_t>(std::lround(250.0 / pixel));
      scene.row_spacing_mm = scene.column_spacing_mm = pixel;
      scene.size_mm = {truth_x_mm, truth_z_mm};
      scene.rotation_degrees = -c.degrees;
      const scan_folder folder;
      const std::string path = folder.make("turned.dcm");
      std::string error;
      dicom_options options;
      options.series_number = "3";
      options.series_description = "turned";
      ASSERT_TRUE(write_dicom(path, {oblique_axial_image(scene, c.degrees)},
                              options, error))
          << error;
      // Within a twentieth of a millimetre, well inside the mixing that a
      // reading along the rows would leave at 7 and 10 degrees.
      expect_measured_sizes({path}, c.refusal,
                            {{"X/0", truth_x_mm}, {"Z/1", truth_z_mm}}, 0.05);
    }
  }
}

}  // namespace
}  // namespace gradcal_test
