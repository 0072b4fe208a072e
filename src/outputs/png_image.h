// Encodes an 8-bit grey image as PNG bytes in memory, with libpng.
#ifndef GRADIENT_CALIBRATION_PNG_IMAGE_H_
#define GRADIENT_CALIBRATION_PNG_IMAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"

namespace gradcal {

// Grey values 0 (black) to 255 (white); pixel (r, c) is
// pixels[r * columns + c].
struct grey_image {
  std::size_t rows = 0;
  std::size_t columns = 0;
  std::vector<std::uint8_t> pixels;
};

// Replaces `png` with the image encoded as an 8-bit greyscale PNG. Returns
// a failure, with `png` emptied, for an image with no pixels, one whose pixel
// count is not rows * columns, a side beyond what PNG holds, or any error that
// libpng reports.
plain_status encode_png(const grey_image& image,
                        std::vector<std::uint8_t>& png);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_PNG_IMAGE_H_
