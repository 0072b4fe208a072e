/*
 * Builds images of a cylinder phantom in memory, gives each a place in the patient, and writes
 * them out as DICOM series. Both writers follow one path: a base scene goes through
 * cylinder_slice, the result is seeded and placed, and the finished planes go to the DICOM writer.
 * A separate calculation gives the image scale that follows from a change of calibration. Failures
 * come back as false with a message in `error`, and files written before a failure stay on disk.
 */
#include "support/synthetic_scans.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "support/dicom_writer.h"
#include "support/synthetic_phantom.h"

namespace gradcal_test {
namespace {

// Creates one level only, so the parent must exist already. The error code decides the outcome,
// not the call's result.
bool make_folder(const std::string& path, std::string& error) {
  std::error_code made;
  // False without an error when the folder exists already.
  (void)std::filesystem::create_directory(std::filesystem::u8path(path), made);
  if (made) {
    error = path + ": " + made.message();
    return false;
  }
  return true;
}

// An image of the scene placed in the patient: its first pixel at `corner`,
// its rows along `row_direction` and its columns along `column_direction`.
gradcal::image_plane placed(const phantom_scene& scene,
                            const gradcal::patient_vector& row_direction,
                            const gradcal::patient_vector& column_direction,
                            const gradcal::patient_vector& corner) {
  gradcal::image_plane plane = make_image(scene);
  plane.row_direction = row_direction;
  plane.column_direction = column_direction;
  plane.position_mm = corner;
  return plane;
}

}  // namespace

channel_scale scale_at(const synthetic_scanner& scanner,
                       const gradcal::gradient_calibration& values) {
  channel_scale scale{};
  for (std::size_t i = 0; i < scale.size(); ++i) {
    // Dividing the new ratio by this one cancels the set-up calibration: unchanged values give
    // back scanner.scale, and a ratio 1 % higher turns 1.012 into 1.02212. Both grdunt values must
    // be nonzero.
    const double set_up = static_cast<double>(scanner.calibration.grnorm[i]) /
                          scanner.calibration.grdunt;
    const double now = static_cast<double>(values.grnorm[i]) / values.grdunt;
    scale[i] = scanner.scale[i] * now / set_up;
  }
  return scale;
}

bool write_acr_scans(const std::string& folder, const channel_scale& scale,
                     std::string& error, const std::string& study_uid,
                     const std::string& study_date) {
  const cylinder_phantom acr;
  phantom_scene base;
  base.snr = 40.0;
  base.shading = 0.1;

  // 256 pixels of 0.9765625 mm: the first pixel's centre lies 124.51 mm
  // from the image's centre.
  const double half_field = 127.5 * 0.9765625;
  std::vector<gradcal::image_plane> axial;
  for (int slice = 0; slice < 13; ++slice) {
    // Runs from -90 to 90 mm, while the cylinder ends at -74 and 74. The slice at -75 covers -77.5
    // to -72.5, so 1.5 of its 5 mm hold signal; those at -90 and 90 hold only noise.
    const double z = -90.0 + 15.0 * slice;
    phantom_scene scene =
        cylinder_slice(acr, cylinder_plane::axial, z, 5.0, base);
    // Stretches the section within the image only: z stays nominal, so scale[2] shows in the
    // localizer alone.
    scene.scale = {scale[0], scale[1]};
    // A seed for each slice keeps the noise different between images yet the same on every run.
    scene.seed = 100 + static_cast<std::uint64_t>(slice);
    axial.push_back(placed(scene, {1.0, 0.0, 0.0}, {0.0, 1.0, 0.0},
                           {-half_field, -half_field, z}));
  }
  phantom_scene localizer =
      cylinder_slice(acr, cylinder_plane::sagittal, 0.0, 10.0, base);
  // Rows run along patient y and columns along z here, so scale[1] acts on the same patient axis
  // as in the axial slices.
  localizer.scale = {scale[1], scale[2]};
  localizer.seed = 200;
  const gradcal::image_plane sagittal =
      placed(localizer, {0.0, 1.0, 0.0}, {0.0, 0.0, -1.0},
             {0.0, -half_field, half_field});

  dicom_options axial_options;
  axial_options.series_number = "5";
  axial_options.series_description = "ACR axial";
  axial_options.field_strength = "3";
  dicom_options sagittal_options;
  sagittal_options.series_number = "1";
  sagittal_options.series_description = "Sagittal localizer";
  for (dicom_options* options : {&axial_options, &sagittal_options}) {
    if (!study_uid.empty()) {
      options->study_uid = study_uid;
    }
    if (!study_date.empty()) {
      options->study_date = study_date;
    }
  }
  // The order matters: the folders must exist before their files, and && stops at the first
  // failure, keeping its message. An empty result from write_dicom_series counts as failure.
  return make_folder(folder + "/axial", error) &&
         make_folder(folder + "/sagittal", error) &&
         !write_dicom_series(folder + "/axial", axial, axial_options, error)
              .empty() &&
         write_dicom(folder + "/sagittal/localizer.dcm", {sagittal},
                     sagittal_options, error);
}

bool write_study(const std::string& folder, std::size_t files, std::size_t rows,
                 std::string& error, std::size_t first_series) {
  if (rows < 32) {
    error = "a study needs at least 32 rows, not " + std::to_string(rows);
    return false;
  }
  const cylinder_phantom acr;
  phantom_scene base;
  base.rows = rows;
  base.columns = rows;
  base.row_spacing_mm = 250.0 / static_cast<double>(rows);
  base.column_spacing_mm = base.row_spacing_mm;
  base.snr = 40.0;
  const double half_field =
      (static_cast<double>(rows) - 1.0) / 2.0 * base.row_spacing_mm;
  std::vector<gradcal::image_plane> slices;
  for (std::size_t slice = 0; slice < study_series_files; ++slice) {
    // The centres run from -47.5 to 47.5 mm, so even the outermost slices end at 50 mm, well
    // inside the cylinder.
    const double z = -47.5 + 5.0 * static_cast<double>(slice);
    phantom_scene scene =
        cylinder_slice(acr, cylinder_plane::axial, z, 5.0, base);
    scene.seed = 300 + slice;
    slices.push_back(placed(scene, {1.0, 0.0, 0.0}, {0.0, 1.0, 0.0},
                            {-half_field, -half_field, z}));
  }
  // 45 files give series of 20, 20 and 5; 0 files write nothing and succeed.
  for (std::size_t first = 0, series = first_series; first < files;
       first += study_series_files, ++series) {
    char name[32];
    (void)std::snprintf(name, sizeof name, "/series_%04zu", series);
    const std::string series_folder = folder + name;
    const std::size_t count = std::min(study_series_files, files - first);
    // Each series 0.02 mm further along head-foot: the same pixels at the
    // same place would be one image, counted once.
    std::vector<gradcal::image_plane> placed_slices(
        slices.begin(), slices.begin() + static_cast<std::ptrdiff_t>(count));
    for (gradcal::image_plane& plane : placed_slices) {
      // Counted from series 1, not from first_series: series 3 moves by 0.04 mm whichever call
      // writes it.
      plane.position_mm[2] += 0.02 * static_cast<double>(series - 1);
    }
    dicom_options options;
    options.series_number = std::to_string(series);
    options.series_description = "ACR axial";
    if (!make_folder(series_folder, error) ||
        write_dicom_series(series_folder, placed_slices, options, error)
            .empty()) {
      return false;
    }
  }
  return true;
}

}  // namespace gradcal_test
