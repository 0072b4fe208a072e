#include "outputs/png_image.h"

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <string>

namespace gradcal {
namespace {

// What the libpng callbacks reach through the write struct. The callbacks
// run inside libpng's C frames, where no exception may pass: they only copy
// plain data, and the message becomes a std::string after libpng returns.
struct png_sink {
  std::vector<std::uint8_t>* bytes;
  char message[128];  // libpng's last error message, cut to fit
};

void append_bytes(png_structp png, png_bytep data, std::size_t length) {
  auto* sink = static_cast<png_sink*>(png_get_io_ptr(png));
  bool stored = true;
  try {
    sink->bytes->insert(sink->bytes->end(), data, data + length);
  } catch (...) {  // bad_alloc or length_error: nothing may leave here
    stored = false;
  }
  // Outside the handler: png_error leaves by longjmp.
  if (!stored) {
    png_error(png, "out of memory");
  }
}

void flush_nothing(png_structp /*png*/) {}

// libpng calls this on an error and must not return: it jumps back to the
// setjmp in encode_png.
[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<png_sink*>(png_get_error_ptr(png));
  const char* text = message != nullptr ? message : "unknown error";
  const std::size_t length = strnlen(text, sizeof sink->message - 1);
  std::memcpy(sink->message, text, length);
  sink->message[length] = '\0';
  png_longjmp(png, 1);
}

void ignore_png_warning(png_structp /*png*/, png_const_charp /*message*/) {}

// Does the libpng calls between png_create_write_struct and the end of the
// image. Kept apart from encode_png so that no C++ object with a destructor
// lives in the frame that longjmp leaves.
bool write_png(png_structp png, png_infop info, const grey_image& image,
               png_sink& sink) {
  // NOLINTNEXTLINE(cert-err52-cpp): libpng reports errors only by longjmp.
  if (setjmp(png_jmpbuf(png)) != 0) {
    return false;
  }
  png_set_write_fn(png, &sink, append_bytes, flush_nothing);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.columns),
               static_cast<png_uint_32>(image.rows), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::size_t r = 0; r < image.rows; ++r) {
    // libpng takes a non-const row pointer but only reads through it.
    png_write_row(png, const_cast<png_bytep>(  // NOLINT
                           image.pixels.data() + r * image.columns));
  }
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

plain_status encode_png(const grey_image& image,
                        std::vector<std::uint8_t>& png) {
  png.clear();
  // PNG stores each side in 31 bits; libpng's own default limit is lower.
  constexpr std::size_t largest_side = 1000000;
  if (image.rows == 0 || image.columns == 0) {
    return failed("the image has no pixels");
  }
  if (image.rows > largest_side || image.columns > largest_side) {
    return failed("the image is too large for a PNG");
  }
  if (image.pixels.size() != image.rows * image.columns) {
    return failed("the pixel count is not rows times columns");
  }
  png_sink sink{&png, "unknown error"};
  png_structp writer = png_create_write_struct(
      PNG_LIBPNG_VER_STRING, &sink, on_png_error, ignore_png_warning);
  if (writer == nullptr) {
    return failed("libpng could not start");
  }
  png_infop info = png_create_info_struct(writer);
  if (info == nullptr) {
    png_destroy_write_struct(&writer, nullptr);
    return failed("libpng could not start");
  }
  const bool written = write_png(writer, info, image, sink);
  png_destroy_write_struct(&writer, &info);
  if (!written) {
    png.clear();
    return failed(std::string("libpng failed: ") + sink.message);
  }
  return {};
}

}  // namespace gradcal
