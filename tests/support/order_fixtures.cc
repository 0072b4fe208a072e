/*
 * Writes small DICOM series of synthetic axial phantom slices into two folders, in variants that
 * differ in how the second folder relates to the first. The five planes for a/ are built once and
 * kept, because two variants write the very same planes again into b/. A single options object
 * serves all writes, so b/ inherits the series number and UID of a/ unless they are changed in
 * between. SOP Instance UID and InstanceNumber are set before each write, and the file name is
 * taken from the latter. The first write that fails ends the work with an empty list.
 */
#include "support/order_fixtures.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "support/dicom_writer.h"
#include "support/image_run_fixture.h"
#include "support/synthetic_phantom.h"

namespace gradcal_test {

namespace {

constexpr char uid_root[] = "1.2.826.0.1.3680043.9.7433.";

// The axial image at `position_mm` turned by `degrees` about the head-foot
// axis through its centre, which stays on that axis.
gradcal::image_plane turned_axial(const phantom_scene& scene,
                                  double position_mm, double degrees) {
  gradcal::image_plane plane =
      placed_image(scene, plane_kind::axial, position_mm);
  const double turn = degrees * std::acos(-1.0) / 180.0;
  const double c = std::cos(turn);
  const double s = std::sin(turn);
  // Pixel positions are pixel centres, so the centre lies (columns - 1) / 2 spacings from the
  // first one: 2.5 spacings for 6 columns.
  const double half_x =
      0.5 * static_cast<double>(plane.columns - 1) * plane.column_spacing_mm;
  const double half_y =
      0.5 * static_cast<double>(plane.rows - 1) * plane.row_spacing_mm;
  plane.row_direction = {c, s, 0.0};
  plane.column_direction = {-s, c, 0.0};
  // The first pixel is the centre minus half_x along the row direction and half_y along the column
  // direction. With no turn this is (-half_x, -half_y); leaving it there after a turn would move
  // the centre off the axis.
  plane.position_mm = {-half_x * c + half_y * s, -half_x * s - half_y * c,
                       position_mm};
  return plane;
}

// Writes one slice as `folder`/`part`/slice_NUMBER.dcm, NUMBER its
// InstanceNumber, and adds it to `files`; false with `error` set when it
// cannot.
bool write_slice(const std::string& folder, const char* part,
                 const gradcal::image_plane& plane,
                 const dicom_options& options, std::vector<std::string>& files,
                 std::string& error) {
  std::string path = folder;
  path += '/';
  path += part;
  path += "/slice_";
  path += options.instance_number;
  path += ".dcm";
  if (!write_dicom(path, {plane}, options, error)) {
    return false;
  }
  files.push_back(path);
  return true;
}

}  // namespace

std::vector<std::string> write_order_fixture(const std::string& folder,
                                             order_fixture which,
                                             std::string& error) {
  std::error_code ignored;
  std::filesystem::create_directories(folder + "/a", ignored);
  std::filesystem::create_directories(folder + "/b", ignored);
  const bool turned = which == order_fixture::turned_slice ||
                      which == order_fixture::turned_tie;
  dicom_options options;
  options.series_number = "5";
  options.series_description = "axial";
  options.series_uid = std::string(uid_root) + "1.29";
  std::vector<gradcal::image_plane> planes;
  for (int i = 0; i < 5; ++i) {
    phantom_scene scene = small_scene();
    scene.scale = {1.012, 0.993};
    scene.seed = 90 + static_cast<std::uint64_t>(i);
    const double position_mm = 10.0 * (i - 2);
    planes.push_back(turned
                         ? turned_axial(scene, position_mm, 0.6)
                         : placed_image(scene, plane_kind::axial, position_mm));
  }
  std::vector<std::string> files;
  for (int i = 0; i < 5; ++i) {
    const std::string number = std::to_string(i + 1);
    options.sop_instance_uid = std::string(uid_root) + "4.29." + number;
    options.instance_number = number;
    if (!write_slice(folder, "a", planes[static_cast<std::size_t>(i)], options,
                     files, error)) {
      return {};
    }
  }
  // Numbers run on from 6, so no InstanceNumber or SOP Instance UID of a/ comes back; the seeds
  // from 100 give other noise than the 90 to 94 of a/.
  if (which == order_fixture::turned_tie) {
    for (int i = 0; i < 5; ++i) {
      phantom_scene scene = small_scene();
      scene.scale = {1.012, 0.993};
      scene.seed = 100 + static_cast<std::uint64_t>(i);
      const std::string number = std::to_string(i + 6);
      options.sop_instance_uid = std::string(uid_root) + "4.29." + number;
      options.instance_number = number;
      if (!write_slice(folder, "b", turned_axial(scene, 10.0 * i - 25.0, -0.6),
                       options, files, error)) {
        return {};
      }
    }
    return files;
  }
  // Only turned_slice gets here with turned set, since turned_tie has returned above.
  if (turned) {
    phantom_scene scene = small_scene();
    scene.scale = {1.012, 0.993};
    scene.seed = 95;
    options.sop_instance_uid = std::string(uid_root) + "4.29.6";
    options.instance_number = "6";
    if (!write_slice(folder, "b", turned_axial(scene, 25.0, -0.6), options,
                     files, error)) {
      return {};
    }
    return files;
  }
  options.series_description = "axial again";
  // For copies_in_series the number and UID of a/ stay in force; only the description differs.
  if (which == order_fixture::copies_as_series) {
    options.series_number = "6";
    options.series_uid = std::string(uid_root) + "1.30";
  }
  // The planes are reused, not made anew, so the pixels equal those of a/; only the identifiers
  // tell the copies apart.
  for (int i = 0; i < 5; ++i) {
    const std::string number = std::to_string(i + 1);
    options.sop_instance_uid = std::string(uid_root) + "4.27." + number;
    options.instance_number = number;
    if (!write_slice(folder, "b", planes[static_cast<std::size_t>(i)], options,
                     files, error)) {
      return {};
    }
  }
  return files;
}

}  // namespace gradcal_test
