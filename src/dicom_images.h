// Reads the images of a phantom scan from one DICOM file, with the geometry
// and the series they belong to.
#ifndef GRADIENT_CALIBRATION_DICOM_IMAGES_H_
#define GRADIENT_CALIBRATION_DICOM_IMAGES_H_

#include <cstddef>
#include <string>
#include <vector>

#include "phantom_measurement.h"

namespace gradcal {

// Limits on what one file may hold; a file beyond them is unusable. They
// bound the memory that reading one file takes.
inline constexpr std::size_t largest_image_side = 4096;  // rows or columns
inline constexpr std::size_t most_frames = 4096;
inline constexpr std::size_t most_pixels_per_file = std::size_t{1} << 26;

// One image of a file: a frame, numbered from 1 in a multi-frame file and 0
// in a single-frame one.
struct dicom_frame {
  int number = 0;
  image_plane plane;  // grey values after rescale slope and intercept
};

// What a file holds. The strings are the file's own, untrusted, and may be
// empty.
struct dicom_file {
  std::string series_uid;  // SeriesInstanceUID
  std::string series_number;
  std::string series_description;
  std::string manufacturer;
  std::vector<dicom_frame> frames;
};

enum class dicom_status {
  image,         // `file` holds at least one frame
  not_an_image,  // not DICOM, or DICOM without pixel data (a DICOMDIR, a
                 // structured report)
  unusable,      // an image that cannot be used; `why` says what is missing
                 // or unsupported
  unreadable,    // the file cannot be read at all; `why` has the reason
};

// Reads one file. Classic and enhanced MR images are read, uncompressed,
// deflated, JPEG lossless, JPEG-LS and RLE; 8 to 16 bits, signed or not.
// `why` is a lower-case phrase without the file's name, such as
// "JPEG 2000 is not supported" or "no PixelSpacing". On any status but
// image, `file` is left empty. Never trusts the file: a damaged or hostile
// one gives unusable or not_an_image, never a crash, and memory stays within
// the limits above.
dicom_status read_dicom_file(const std::string& path, dicom_file& file,
                             std::string& why);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_DICOM_IMAGES_H_
