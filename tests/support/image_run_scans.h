// The synthetic scans of the image runs' tests: the scenes of the ACR
// phantom as a scanner with known gradient errors images them, the series
// and folders written from them, and the strings that files bring in to
// break the outputs.
#ifndef GRADIENT_CALIBRATION_TESTS_IMAGE_RUN_SCANS_H_
#define GRADIENT_CALIBRATION_TESTS_IMAGE_RUN_SCANS_H_

#include <cstdint>
#include <string>

#include "measurement/phantom_measurement.h"
#include "support/dicom_writer.h"
#include "support/synthetic_phantom.h"

namespace gradcal_test {

// The scanner of these scans images 1.2 % large along X/0, 0.7 % small
// along Z/1 and 2.0 % large along Y/2. The ACR phantom, 190 mm across and
// 148 mm long, then shows 190 * 1.012 = 192.28, 190 * 0.993 = 188.67 and
// 148 * 1.02 = 150.96 mm.
constexpr double scale_x = 1.012;
constexpr double scale_z = 0.993;
constexpr double scale_y = 1.020;
constexpr double shown_x = 192.28;
constexpr double shown_z = 188.67;
constexpr double shown_y = 150.96;

// An axial slice: the round section, rows along X/0, columns along Z/1.
phantom_scene axial_scene(double x_scale = scale_x, double z_scale = scale_z);

// The scene with noise of its own: a second series of the same phantom at
// the same positions is a scan of its own, not the first one's pixels
// again (which count once).
phantom_scene other_noise(phantom_scene scene, std::uint64_t seed = 50);

// A sagittal localizer through the axis: rows along Z/1 (190 mm), columns
// along Y/2 (148 mm).
phantom_scene sagittal_scene();

// A coronal slice through the axis: rows along X/0 (190 mm), columns along
// Y/2 (148 mm).
phantom_scene coronal_scene();

// The options of a classic MR series with this SeriesNumber and
// SeriesDescription, the writer's defaults otherwise.
dicom_options series_options(const std::string& number,
                             const std::string& description);

// Writes `count` axial slices 10 mm apart, each with its own noise, as a
// classic series into `folder`, which is made. Returns the error, or "".
std::string write_axial_series(const std::string& folder,
                               const phantom_scene& scene,
                               const dicom_options& options, int count = 5);

// Writes one image to `path`. Returns the error, or "".
std::string write_image(const std::string& path,
                        const gradcal::image_plane& plane,
                        const dicom_options& options);

// Writes three coronal frames 10 mm apart into one enhanced MR file.
// Returns the error, or "".
std::string write_coronal_enhanced(const std::string& path);

// A noise-only image: a slice beyond the phantom's end.
gradcal::image_plane noise_image();

// Whether `part` occurs in `text`.
bool contains(const std::string& text, const std::string& part);

// The kinds of scan that write_scans writes, in files whose names sort in
// this order.
enum scan : unsigned {
  axial_series = 1,        // a_axial/: 5 classic files
  coronal_enhanced = 2,    // b_coronal.dcm: 3 frames
  sagittal_localizer = 4,  // c_sagittal/localizer.dcm
  sagittal_off_axis = 8,   // c_sagittal/localizer.dcm, 20 mm to the left
};

// Writes the scans into `folder`; returns the error, or "".
std::string write_scans(const std::string& folder, unsigned scans);

// Writes the clutter of an exported study into `folder`: a text file, a
// DICOMDIR-like file without pixel data, an oblique scout, a colour
// screenshot and a noise-only slice of the good series' own series.
// Returns the error, or "".
std::string write_clutter(const std::string& folder,
                          const std::string& good_series_uid);

// A folder of everything a run meets: good series of every plane, a
// multi-frame file, the clutter of an export, a truncated copy of a good
// file, a file whose frames lie in three planes, and enough files that are
// not images for the progress line; on a terminal with many workers, notes
// about files that lie far apart must still come between the right counts.
// Makes the folders it needs. Returns the error, or "".
std::string write_everything(const std::string& folder);

// Strings from the files are untrusted: markup in them must not reach a
// report as markup, the terminal as anything but text, or break the JSON.
inline const std::string script_text = "<script>alert(1)</script>";
inline const std::string tag_text = "\"><img src=x onerror=alert(1)>";

}  // namespace gradcal_test

#endif  // GRADIENT_CALIBRATION_TESTS_IMAGE_RUN_SCANS_H_
