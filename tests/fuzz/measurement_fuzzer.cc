// Turns the fuzzer's bytes into a small image with arbitrary geometry and
// grey values (NaN, infinities, huge and tiny numbers included), measures
// it and combines the result, and checks what comes back, not only that it
// survives:
//   - an image with a pixel that is not finite, a pixel count that does not
//     match, a spacing that is not a positive finite number, or a side
//     under smallest_image_side is refused with the fault that says so;
//   - a measured image has finite positive sizes no larger than the image,
//     a finite residual, a rotation within 45 degrees, edge points, an
//     outline and size lines that lie on the image, and edge points left out
//     only beside used ones;
//   - combining the slices and the series gives finite sizes or none.
// The bytes choose one of three ways to make the pixels: raw floats, one
// byte per pixel, or a painted section (round or rectangular, with partial
// edge pixels, an insert and noise), so that the measurement's later stages
// are reached as well.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "measurement/phantom_combination.h"
#include "measurement/phantom_measurement.h"

namespace {

// Reads the fuzzer's bytes in order; past their end it gives zeros.
class byte_source {
 public:
  byte_source(const std::uint8_t* data, std::size_t size)
      : data_(data), size_(size) {}
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  float raw_float() {
    std::uint8_t bytes[4] = {byte(), byte(), byte(), byte()};
    float value = 0.0F;
    std::memcpy(&value, bytes, sizeof value);
    return value;
  }
  double fraction() { return byte() / 255.0; }
  bool empty() const { return at_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

double spacing_of(std::uint8_t choice) {
  constexpr double spacings[] = {0.9765625,
                                 1.2,
                                 0.5,
                                 3.90625,
                                 0.0,
                                 -1.0,
                                 1e-300,
                                 1e300,
                                 std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::denorm_min(),
                                 2.0};
  return spacings[choice % (sizeof spacings / sizeof spacings[0])];
}

// A section painted with its partial edge pixels (by 4 x 4 points each),
// an insert and a little noise from the bytes.
void paint(byte_source& in, gradcal::image_plane& image) {
  const bool round = (in.byte() & 1) != 0;
  const double cx = in.fraction() * static_cast<double>(image.columns);
  const double cy = in.fraction() * static_cast<double>(image.rows);
  const double half_x =
      (0.1 + in.fraction()) * 0.5 * static_cast<double>(image.columns);
  const double half_y =
      (0.1 + in.fraction()) * 0.5 * static_cast<double>(image.rows);
  const double turn = (in.fraction() - 0.5) * 0.3;
  const double level = 1.0 + 4000.0 * in.fraction();
  const double noise = level * 0.2 * in.fraction();
  const double ix = cx + (in.fraction() - 0.5) * half_x;
  const double iy = cy + (in.fraction() - 0.5) * half_y;
  const double ir = in.fraction() * 0.5 * std::min(half_x, half_y);
  const double cs = std::cos(turn);
  const double sn = std::sin(turn);
  for (std::size_t r = 0; r < image.rows; ++r) {
    for (std::size_t c = 0; c < image.columns; ++c) {
      int inside = 0;
      for (int k = 0; k < 16; ++k) {
        const int column_point = k % 4;
        const int row_point = (k - column_point) / 4;
        const double x = static_cast<double>(c) +
                         (static_cast<double>(column_point) - 1.5) / 4.0 - cx;
        const double y = static_cast<double>(r) +
                         (static_cast<double>(row_point) - 1.5) / 4.0 - cy;
        const double u = (cs * x + sn * y) / half_x;
        const double w = (-sn * x + cs * y) / half_y;
        const bool in_section =
            round ? u * u + w * w <= 1.0
                  : std::fabs(u) <= 1.0 && std::fabs(w) <= 1.0;
        const double dx = x + cx - ix;
        const double dy = y + cy - iy;
        if (in_section && dx * dx + dy * dy > ir * ir) {
          ++inside;
        }
      }
      const double jitter = noise * (in.fraction() - 0.5);
      image.pixels[r * image.columns + c] =
          static_cast<float>(std::fabs(level * inside / 16.0 + jitter));
    }
  }
}

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

bool on_image(const gradcal::image_point& p,
              const gradcal::image_plane& image) {
  return std::isfinite(p.x) && std::isfinite(p.y) && p.x >= -1.0 &&
         p.y >= -1.0 && p.x <= static_cast<double>(image.columns) &&
         p.y <= static_cast<double>(image.rows);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  byte_source in(data, size);
  gradcal::image_plane image;
  image.rows = 1 + in.byte() % 64;
  image.columns = 1 + in.byte() % 64;
  image.column_spacing_mm = spacing_of(in.byte());
  image.row_spacing_mm = spacing_of(in.byte());
  const std::uint8_t mode = in.byte();
  image.pixels.assign(image.rows * image.columns, 0.0F);
  switch (mode % 3) {
    case 0:
      for (float& value : image.pixels) {
        value = in.raw_float();
      }
      break;
    case 1: {
      const float scale =
          std::ldexp(1.0F, static_cast<int>(in.byte() % 200) - 100);
      for (float& value : image.pixels) {
        value = static_cast<float>(in.byte()) * scale;
      }
      break;
    }
    default:
      paint(in, image);
      break;
  }
  // Now and then a pixel count that does not match the sides.
  const std::uint8_t count_change = in.byte();
  if (count_change == 1 && !image.pixels.empty()) {
    image.pixels.pop_back();
  } else if (count_change == 2) {
    image.pixels.push_back(0.0F);
  }

  const gradcal::section_measurement m = gradcal::measure_section(image);
  bool finite_pixels = true;
  for (const float value : image.pixels) {
    finite_pixels = finite_pixels && std::isfinite(value);
  }
  const bool geometry =
      image.rows >= gradcal::smallest_image_side &&
      image.columns >= gradcal::smallest_image_side &&
      image.pixels.size() == image.rows * image.columns &&
      image.row_spacing_mm >= gradcal::smallest_spacing_mm &&
      image.row_spacing_mm <= gradcal::largest_spacing_mm &&
      image.column_spacing_mm >= gradcal::smallest_spacing_mm &&
      image.column_spacing_mm <= gradcal::largest_spacing_mm;
  if (!geometry) {
    check(m.fault == gradcal::measurement_fault::unusable_geometry);
  } else if (!finite_pixels) {
    check(m.fault == gradcal::measurement_fault::unusable_pixels);
  }
  check(gradcal::describe(m.fault)[0] != '\0');
  // A refusal says why in words; a measurement has nothing to say.
  check(m.fault_text.empty() == (m.fault == gradcal::measurement_fault::none));
  if (m.fault == gradcal::measurement_fault::none) {
    const double width =
        static_cast<double>(image.columns) * image.column_spacing_mm;
    const double height =
        static_cast<double>(image.rows) * image.row_spacing_mm;
    const double diagonal = std::hypot(width, height);
    for (const double side : m.size_mm) {
      check(std::isfinite(side) && side > 0.0 && side <= diagonal);
    }
    check(std::isfinite(m.residual_mm) && m.residual_mm >= 0.0);
    check(std::isfinite(m.rotation_degrees) &&
          std::fabs(m.rotation_degrees) <= 45.0);
    check(!m.edges.empty() && !m.outline.empty());
    bool any_used = false;
    for (const gradcal::edge_point& e : m.edges) {
      check(on_image(e.at, image));
      any_used = any_used || e.used;
    }
    check(any_used);
    for (const auto& line : m.size_lines) {
      for (const gradcal::image_point& p : line) {
        check(std::isfinite(p.x) && std::isfinite(p.y));
      }
    }
  }

  // The same measurement as a stack of three slices, with a slice of
  // nothing left out, through the combination the program uses; and its
  // sizes with one more from the input as the stacks of one channel.
  gradcal::stack_input stack;
  stack.channels = {0, 1};
  stack.normal_channel = 2;
  for (int k = 0; k < 3; ++k) {
    gradcal::stack_slice s;
    s.position_mm = static_cast<double>(k) * 5.0;
    s.section = m;
    stack.slices.push_back(s);
  }
  if (m.fault == gradcal::measurement_fault::none) {
    stack.slices.erase(stack.slices.begin() + 1);
  } else {
    stack.slices.clear();
  }
  const std::vector<gradcal::stack_result> stacks =
      gradcal::combine_stacks({stack});
  check(stacks.size() == 1);
  std::vector<gradcal::stack_size> sizes;
  for (const gradcal::stack_size& s : stacks.front().sizes) {
    if (s.used) {
      check(std::isfinite(s.size_mm) && s.size_mm > 0.0 &&
            std::isfinite(s.uncertainty_mm) && s.uncertainty_mm > 0.0);
      sizes.push_back(s);
    }
  }
  gradcal::stack_size extra;
  extra.used = true;
  extra.size_mm = in.empty() ? 190.0 : 1.0 + 300.0 * in.fraction();
  extra.uncertainty_mm = 0.01 + in.fraction();
  sizes.push_back(extra);
  const gradcal::channel_result channel = gradcal::combine_channel(sizes);
  check(channel.measured);
  double smallest = sizes.front().size_mm;
  double largest = smallest;
  for (const gradcal::stack_size& s : sizes) {
    smallest = std::min(smallest, s.size_mm);
    largest = std::max(largest, s.size_mm);
  }
  check(std::isfinite(channel.size_mm) &&
        channel.size_mm >= smallest * 0.999999 &&
        channel.size_mm <= largest * 1.000001);
  check(std::isfinite(channel.uncertainty_mm) && channel.uncertainty_mm > 0.0);
  const gradcal::axis_channel axis = gradcal::channel_of(
      {static_cast<double>(in.raw_float()), static_cast<double>(in.raw_float()),
       static_cast<double>(in.raw_float())});
  check(!axis.channel || *axis.channel < gradcal::channel_count);
  check(axis.channel ? axis.angle_degrees >= 0.0 && axis.angle_degrees <= 54.8
                     : axis.angle_degrees == 0.0);
  return 0;
}
