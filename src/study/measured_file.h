// One file read and its frames measured, without their pixels: the step
// that the workers run on each file of a study, side by side.
#ifndef GRADIENT_CALIBRATION_MEASURED_FILE_H_
#define GRADIENT_CALIBRATION_MEASURED_FILE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dicom/dicom_images.h"
#include "measurement/phantom_measurement.h"
#include "study/slice_picture.h"

namespace gradcal {

struct measured_file {
  dicom_status status = dicom_status::not_an_image;
  std::string why;  // read_dicom_file's reason, for any status but image
  // The file as read_dicom_file gives it, each frame's pixels let go (its
  // rows, columns and geometry stay).
  dicom_file file;
  // By frame: measure_section of its image, without edge points and outline.
  std::vector<section_measurement> sections;
  // By frame: pixel_digest of its pixels, taken before they are let go.
  std::vector<std::uint64_t> digests;
  // With pictures asked for: the frame whose section is the largest of the
  // file's measured ones (the product of its two sizes; the first of equal
  // ones), and its picture_for_report. None when no frame was measured.
  std::optional<std::size_t> picture_frame;
  report_picture picture;
};

// Reads the file `path` and measures each of its frames. Touches nothing
// shared, so that several files can be read at once. On any status but
// image, only `status` and `why` are set.
measured_file read_and_measure(const std::string& path, bool pictures);

// The same for a DICOM object held in memory (read_dicom_memory), such as
// one received over the network.
measured_file measure_object(const unsigned char* data, std::size_t size,
                             bool pictures);

// Asks the C library to keep a few MiB of freed memory at hand: each file's
// buffers are freed before the next file's are taken, and glibc would
// otherwise give them back to the system after every file and fault them in
// again, a quarter of the time of a run with one worker. Does nothing with
// other C libraries.
void keep_freed_memory_at_hand();

// Returns a 64-bit digest of a plane's rows, columns and pixel values: two
// images of the same pixels give the same digest whatever their files and
// UIDs, and images that differ in any pixel's bits differ in it but by
// chance (about one pair in 2^64). It is no cryptographic digest: a file
// made to collide with another would be counted once.
std::uint64_t pixel_digest(const image_plane& plane);

// Returns `section` without its points: the numbers of a measurement keep
// little memory, its points a few KiB, for every image of a study.
section_measurement without_points(section_measurement section);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_MEASURED_FILE_H_
