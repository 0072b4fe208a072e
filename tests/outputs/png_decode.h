// Decodes PNG bytes into RGB pixels, for tests that look at pictures.
#ifndef GRADIENT_CALIBRATION_TESTS_PNG_DECODE_H_
#define GRADIENT_CALIBRATION_TESTS_PNG_DECODE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace gradcal_test {

// Pixel (r, c) is rgb[3 * (r * columns + c)] and the two bytes after it.
struct rgb_picture {
  std::size_t rows = 0;
  std::size_t columns = 0;
  std::vector<std::uint8_t> rgb;
};

// Decodes any PNG into 8-bit RGB, composed on black where it has alpha.
// Returns false, with libpng's reason in `why`, for bytes that are not a
// PNG it can read.
bool decode_png(const std::vector<std::uint8_t>& bytes, rgb_picture& picture,
                std::string& why);

// Reads a whole file. Returns false when it cannot be read.
bool read_whole_file(const std::string& path, std::vector<std::uint8_t>& bytes);

}  // namespace gradcal_test

#endif  // GRADIENT_CALIBRATION_TESTS_PNG_DECODE_H_
