// Checks a screenshot of a report: the first picture, found by the colour of
// its frame, must show an image and not one flat colour.
//
//   png_region_check SCREENSHOT.png RRGGBB
//
// Exits 0 when the picture inside the frame has grey levels spread over at
// least a quarter of the range; 1, with a message saying what failed, when
// the file cannot be read, no frame of that colour is found, or the inside
// of the frame is blank.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "outputs/png_decode.h"

namespace gradcal_test {
namespace {

constexpr int colour_tolerance = 12;
constexpr std::size_t smallest_frame_side = 40;
constexpr std::size_t frame_inset = 4;  // the border and its antialiasing
constexpr int largest_grey_tint = 10;   // channel spread still called grey
constexpr int smallest_grey_spread = 64;

int fail(const std::string& message) {
  (void)std::fprintf(stderr, "png_region_check: %s\n", message.c_str());
  return 1;
}

int run(int argc, char** argv) {
  if (argc != 3) {
    return fail("usage: png_region_check SCREENSHOT.png RRGGBB");
  }
  const std::string path = argv[1];
  const long colour = std::strtol(argv[2], nullptr, 16);
  const std::array<int, 3> frame = {static_cast<int>((colour >> 16) & 255),
                                    static_cast<int>((colour >> 8) & 255),
                                    static_cast<int>(colour & 255)};
  std::vector<std::uint8_t> bytes;
  rgb_picture picture;
  std::string why;
  if (!read_whole_file(path, bytes)) {
    return fail("cannot read " + path);
  }
  if (!decode_png(bytes, picture, why)) {
    return fail(path + " is not a PNG: " + why);
  }
  const std::size_t rows = picture.rows;
  const std::size_t columns = picture.columns;
  const auto pixel = [&](std::size_t r, std::size_t c) {
    return &picture.rgb[3 * (r * columns + c)];
  };
  const auto is_frame = [&](std::size_t r, std::size_t c) {
    const std::uint8_t* p = pixel(r, c);
    for (int i = 0; i < 3; ++i) {
      if (std::abs(p[i] - frame[static_cast<std::size_t>(i)]) >
          colour_tolerance) {
        return false;
      }
    }
    return true;
  };

  // The first frame pixel in reading order, and all frame pixels connected
  // to it: the first picture's frame.
  std::vector<bool> seen(rows * columns, false);
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < rows * columns && todo.empty(); ++i) {
    if (is_frame(i / columns, i % columns)) {
      todo.push_back(i);
      seen[i] = true;
    }
  }
  if (todo.empty()) {
    return fail("no picture frame of colour " + std::string(argv[2]) + " in " +
                path + ": the picture was not rendered");
  }
  std::size_t top = rows;
  std::size_t bottom = 0;
  std::size_t left = columns;
  std::size_t right = 0;
  while (!todo.empty()) {
    const std::size_t i = todo.back();
    todo.pop_back();
    const std::size_t r = i / columns;
    const std::size_t c = i % columns;
    top = std::min(top, r);
    bottom = std::max(bottom, r);
    left = std::min(left, c);
    right = std::max(right, c);
    for (std::size_t nr = r > 0 ? r - 1 : 0; nr <= std::min(r + 1, rows - 1);
         ++nr) {
      for (std::size_t nc = c > 0 ? c - 1 : 0;
           nc <= std::min(c + 1, columns - 1); ++nc) {
        const std::size_t n = nr * columns + nc;
        if (!seen[n] && is_frame(nr, nc)) {
          seen[n] = true;
          todo.push_back(n);
        }
      }
    }
  }
  if (bottom - top + 1 < smallest_frame_side ||
      right - left + 1 < smallest_frame_side) {
    return fail("the picture frame in " + path + " is only " +
                std::to_string(right - left + 1) + " x " +
                std::to_string(bottom - top + 1) + " pixels");
  }

  // The grey pixels inside: the image, without the coloured overlay.
  std::vector<int> greys;
  for (std::size_t r = top + frame_inset; r + frame_inset <= bottom; ++r) {
    for (std::size_t c = left + frame_inset; c + frame_inset <= right; ++c) {
      const std::uint8_t* p = pixel(r, c);
      const int high = std::max({p[0], p[1], p[2]});
      const int low = std::min({p[0], p[1], p[2]});
      if (high - low <= largest_grey_tint) {
        greys.push_back((p[0] + p[1] + p[2]) / 3);
      }
    }
  }
  const std::string where = std::to_string(right - left + 1) + " x " +
                            std::to_string(bottom - top + 1) + " at (" +
                            std::to_string(left) + ", " + std::to_string(top) +
                            ")";
  if (greys.size() < 100) {
    return fail("the picture " + where + " in " + path +
                " shows no grey image at all");
  }
  std::sort(greys.begin(), greys.end());
  const int darkest = greys[greys.size() / 20];
  const int brightest = greys[greys.size() - 1 - greys.size() / 20];
  if (brightest - darkest < smallest_grey_spread) {
    return fail("the picture " + where + " in " + path +
                " is blank: its grey levels span only " +
                std::to_string(darkest) + " to " + std::to_string(brightest));
  }
  (void)std::printf("picture %s: grey levels %d to %d\n", where.c_str(),
                    darkest, brightest);
  return 0;
}

}  // namespace
}  // namespace gradcal_test

int main(int argc, char** argv) { return gradcal_test::run(argc, argv); }
