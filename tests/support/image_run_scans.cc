#include "support/image_run_scans.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/image_run_fixture.h"

namespace gradcal_test {

namespace fs = std::filesystem;

// An axial slice: the round section, rows along X/0, columns along Z/1.
phantom_scene axial_scene(double x_scale, double z_scale) {
  phantom_scene scene = small_scene();
  scene.scale = {x_scale, z_scale};
  return scene;
}

// The scene with noise of its own: a second series of the same phantom at
// the same positions is a scan of its own, not the first one's pixels
// again (which count once).
phantom_scene other_noise(phantom_scene scene, std::uint64_t seed) {
  scene.seed = seed;
  return scene;
}

// A sagittal localizer through the axis: rows along Z/1 (190 mm), columns
// along Y/2 (148 mm).
phantom_scene sagittal_scene() {
  phantom_scene scene = small_scene();
  scene.shape = gradcal::section_shape::rectangular;
  scene.size_mm = {190.0, 148.0};
  scene.scale = {scale_z, scale_y};
  return scene;
}

// A coronal slice through the axis: rows along X/0 (190 mm), columns along
// Y/2 (148 mm).
phantom_scene coronal_scene() {
  phantom_scene scene = small_scene();
  scene.shape = gradcal::section_shape::rectangular;
  scene.size_mm = {190.0, 148.0};
  scene.scale = {scale_x, scale_y};
  return scene;
}

dicom_options series_options(const std::string& number,
                             const std::string& description) {
  dicom_options options;
  options.series_number = number;
  options.series_description = description;
  return options;
}

// Writes `count` axial slices 10 mm apart, each with its own noise, as a
// classic series into `folder`, which is made. Returns the error, or "".
std::string write_axial_series(const std::string& folder,
                               const phantom_scene& scene,
                               const dicom_options& options, int count) {
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  std::vector<gradcal::image_plane> planes;
  const int middle = count / 2;
  for (int i = 0; i < count; ++i) {
    phantom_scene slice = scene;
    slice.seed = scene.seed + static_cast<std::uint64_t>(i);
    planes.push_back(
        placed_image(slice, plane_kind::axial, 10.0 * (i - middle)));
  }
  std::string error;
  return write_dicom_series(folder, planes, options, error).empty() ? error
                                                                    : "";
}

// Writes one image to `path`. Returns the error, or "".
std::string write_image(const std::string& path,
                        const gradcal::image_plane& plane,
                        const dicom_options& options) {
  std::string error;
  return write_dicom(path, {plane}, options, error) ? "" : error;
}

// Writes three coronal frames 10 mm apart into one enhanced MR file.
std::string write_coronal_enhanced(const std::string& path) {
  dicom_options options = series_options("7", "coronal multi-frame");
  options.storage = dicom_storage::enhanced_mr;
  std::vector<gradcal::image_plane> frames;
  for (int i = 0; i < 3; ++i) {
    phantom_scene scene = coronal_scene();
    scene.seed = 30 + static_cast<std::uint64_t>(i);
    frames.push_back(placed_image(scene, plane_kind::coronal, 10.0 * (i - 1)));
  }
  std::string error;
  return write_dicom(path, frames, options, error) ? "" : error;
}

// A noise-only image: a slice beyond the phantom's end.
gradcal::image_plane noise_image() {
  phantom_scene scene = small_scene();
  scene.fill = 0.0;
  scene.snr = 20.0;
  return placed_image(scene, plane_kind::axial, 100.0);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Writes the scans into `folder`; returns the error, or "".
std::string write_scans(const std::string& folder, unsigned scans) {
  std::string error;
  if ((scans & axial_series) != 0) {
    error = write_axial_series(folder + "/a_axial", axial_scene(),
                               series_options("5", "axial series"));
  }
  if (error.empty() && (scans & coronal_enhanced) != 0) {
    error = write_coronal_enhanced(folder + "/b_coronal.dcm");
  }
  if (error.empty() &&
      (scans & (sagittal_localizer | sagittal_off_axis)) != 0) {
    std::error_code ignored;
    fs::create_directories(folder + "/c_sagittal", ignored);
    phantom_scene scene = sagittal_scene();
    scene.seed = 40;
    const double offset_mm = (scans & sagittal_off_axis) != 0 ? 20.0 : 0.0;
    error = write_image(folder + "/c_sagittal/localizer.dcm",
                        placed_image(scene, plane_kind::sagittal, offset_mm),
                        series_options("1", "sagittal localizer"));
  }
  return error;
}

// Writes the clutter of an exported study into `folder`: a text file, a
// DICOMDIR-like file without pixel data, an oblique scout, a colour
// screenshot and a noise-only slice of the good series' own series.
std::string write_clutter(const std::string& folder,
                          const std::string& good_series_uid) {
  std::string error;
  if (!write_text_file(folder + "/README.txt", "exported study\n")) {
    return "cannot write README.txt";
  }
  dicom_options index = series_options("90", "index");
  index.omit_pixel_data = true;
  error = write_image(folder + "/DICOMDIR", noise_image(), index);
  if (error.empty()) {
    error = write_image(folder + "/scout.dcm",
                        oblique_axial_image(axial_scene(), 12.0),
                        series_options("2", "scout"));
  }
  if (error.empty()) {
    dicom_options colour = series_options("91", "screenshot");
    colour.colour = true;
    colour.storage = dicom_storage::secondary_capture;
    phantom_scene scene = axial_scene();
    scene.signal = 200.0;
    error = write_image(folder + "/screenshot.dcm",
                        placed_image(scene, plane_kind::axial, 0.0), colour);
  }
  if (error.empty()) {
    dicom_options past_the_end = series_options("5", "axial series");
    past_the_end.series_uid = good_series_uid;
    error = write_image(folder + "/zz_past_the_end.dcm", noise_image(),
                        past_the_end);
  }
  return error;
}

// A folder of everything a run meets: good series of every plane, a
// multi-frame file, the clutter of an export, a truncated copy of a good
// file, a file whose frames lie in three planes, and enough files that are
// not images for the progress line; on a terminal with many workers, notes
// about files that lie far apart must still come between the right counts.
std::string write_everything(const std::string& folder) {
  for (const char* made : {"/c_clutter", "/f_notes"}) {
    std::error_code error;
    fs::create_directories(folder + made, error);
    if (error) {
      return folder + made + ": " + error.message();
    }
  }
  dicom_options good = series_options("5", "axial series");
  good.series_uid = "1.2.826.0.1.3680043.9.7433.1.15";
  std::string error =
      write_axial_series(folder + "/a_axial", axial_scene(), good, 9);
  if (error.empty()) {
    error = write_coronal_enhanced(folder + "/b_coronal.dcm");
  }
  if (error.empty()) {
    error = write_clutter(folder + "/c_clutter", good.series_uid);
  }
  if (error.empty()) {
    const std::string bytes =
        read_file_bytes(folder + "/a_axial/slice_003.dcm");
    if (bytes.size() < 2000 ||
        !write_file_bytes(folder + "/d_truncated.dcm",
                          bytes.substr(0, bytes.size() / 2))) {
      error = "cannot write d_truncated.dcm";
    }
  }
  if (error.empty()) {
    dicom_options planes = series_options("8", "three planes");
    planes.storage = dicom_storage::enhanced_mr;
    planes.groups = enhanced_groups::per_frame;
    std::string why;
    if (!write_dicom(folder + "/e_three_planes.dcm",
                     {placed_image(axial_scene(), plane_kind::axial, 0.0),
                      placed_image(sagittal_scene(), plane_kind::sagittal, 0.0),
                      placed_image(coronal_scene(), plane_kind::coronal, 0.0)},
                     planes, why)) {
      error = why;
    }
  }
  for (int i = 0; error.empty() && i < 240; ++i) {
    if (!write_text_file(
            folder + "/f_notes/" + std::to_string(1000 + i) + ".txt", "x\n")) {
      error = "cannot write the notes";
    }
    if (i % 60 == 30) {
      error = write_image(
          folder + "/f_notes/" + std::to_string(1000 + i) + "_noise.dcm",
          noise_image(), series_options("3", "noise"));
    }
  }
  return error;
}

}  // namespace gradcal_test
