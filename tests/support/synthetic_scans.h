// Scans of the ACR phantom by a synthetic scanner whose gradients are off by
// known factors, written as DICOM: an axial series and a sagittal localizer.
#ifndef GRADIENT_CALIBRATION_TESTS_SYNTHETIC_SCANS_H_
#define GRADIENT_CALIBRATION_TESTS_SYNTHETIC_SCANS_H_

#include <array>
#include <cstddef>
#include <string>

#include "calculator/calibration_types.h"

namespace gradcal_test {

// The image scale along each channel, in channel order: 1.012 makes the
// 190 mm phantom show 192.28 mm along that channel.
using channel_scale = std::array<double, 3>;

// The scanner of the closed loop: the image scale along channel i goes with
// grnorm[i] / grdunt, which is what the recalibration inverts. It is set up
// so that `calibration` images with `scale`.
struct synthetic_scanner {
  gradcal::gradient_calibration calibration;
  channel_scale scale;
};

// Returns the scale with which `scanner` images once it is set to `values`.
channel_scale scale_at(const synthetic_scanner& scanner,
                       const gradcal::gradient_calibration& values);

// Writes into the existing folder `folder` an axial series of the ACR
// phantom (13 classic MR files in axial/, 15 mm apart, running past both
// ends of the phantom) and a sagittal localizer through its axis
// (sagittal/localizer.dcm), imaged with `scale`, at SNR 40 with a little
// coil shading, in the study `study_uid` of `study_date` (the DICOM writer's
// defaults when empty). Returns false with `error` set when a file cannot be
// made.
bool write_acr_scans(const std::string& folder, const channel_scale& scale,
                     std::string& error, const std::string& study_uid = {},
                     const std::string& study_date = {});

// The number of files in each series of write_study.
constexpr std::size_t study_series_files = 20;

// Writes into the existing folder `folder` a study of `files` classic MR
// files: axial series of the ACR phantom, study_series_files slices each
// (the last one shorter), in series_0001/slice_001.dcm and so on, 5 mm apart
// through the cylinder's middle, `rows` x `rows` pixels over a 250 mm field,
// at SNR 40. Every series holds the same images, made once, so that a large
// study is quick to write; each series lies 0.02 mm further along head-foot
// than the one before, since the same pixels at the same place count once.
// The series are numbered from `first_series` (and placed as it says), so
// that a study written in two parts holds no image twice. Returns false with
// `error` set when a file cannot be made or `rows` is below 32.
bool write_study(const std::string& folder, std::size_t files, std::size_t rows,
                 std::string& error, std::size_t first_series = 1);

}  // namespace gradcal_test

#endif  // GRADIENT_CALIBRATION_TESTS_SYNTHETIC_SCANS_H_
