/*
 * Turns PNG bytes into packed RGB through libpng's simplified API, and separately loads a file's
 * bytes to feed it.
 */
#include "outputs/png_decode.h"

#include <png.h>

#include <fstream>
#include <iterator>

namespace gradcal_test {

bool decode_png(const std::vector<std::uint8_t>& bytes, rgb_picture& picture,
                std::string& why) {
  // Cleared first, so a failed decode leaves an empty picture.
  picture = rgb_picture{};
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) ==
      0) {
    why = image.message;
    return false;
  }
  // Set before PNG_IMAGE_SIZE, which counts channels from it: 2 x 3 pixels give 18 bytes.
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
  png_color black{0, 0, 0};
  // Row stride 0 means rows without padding, as the index 3 * (r * columns + c) needs.
  if (png_image_finish_read(&image, &black, rgb.data(), 0, nullptr) == 0) {
    why = image.message;
    png_image_free(&image);
    return false;
  }
  picture.rows = image.height;
  picture.columns = image.width;
  picture.rgb = std::move(rgb);
  return true;
}

bool read_whole_file(const std::string& path,
                     std::vector<std::uint8_t>& bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return false;
  }
  bytes.assign(std::istreambuf_iterator<char>(file),
               std::istreambuf_iterator<char>());
  return !file.bad();
}

}  // namespace gradcal_test
