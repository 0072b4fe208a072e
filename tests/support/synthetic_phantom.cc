#include "support/synthetic_phantom.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace gradcal_test {
namespace {

constexpr double pi = 3.14159265358979323846;
using complex = std::complex<double>;

bool is_power_of_two(std::size_t n) { return n > 0 && (n & (n - 1)) == 0; }

// In-place radix-2 FFT of a power-of-two length n, with turns[m] =
// e^(2 pi i m / n); `inverse` takes the exponent's sign positive (no
// scaling). Products by hand: std::complex's operator* checks for
// infinities and is slow.
void fft(std::vector<complex>& a, const std::vector<complex>& turns,
         bool inverse) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; (j & bit) != 0; bit >>= 1) {
      j ^= bit;
    }
    j ^= bit;
    if (i < j) {
      std::swap(a[i], a[j]);
    }
  }
  const double sign = inverse ? 1.0 : -1.0;
  for (std::size_t length = 2; length <= n; length <<= 1) {
    const std::size_t half = length / 2;
    const std::size_t stride = n / length;
    for (std::size_t start = 0; start < n; start += length) {
      for (std::size_t k = 0; k < half; ++k) {
        const complex w = turns[k * stride];
        const double wr = w.real();
        const double wi = sign * w.imag();
        const complex even = a[start + k];
        const complex o = a[start + k + half];
        const complex odd(o.real() * wr - o.imag() * wi,
                          o.real() * wi + o.imag() * wr);
        a[start + k] = even + odd;
        a[start + k + half] = even - odd;
      }
    }
  }
}

// Band-limits `fine` (fine_n samples spaced 1/factor of a coarse sample,
// the first on coarse sample 0, periodic) to the coarse_n lowest
// frequencies and samples it at the coarse points. The two halves of an
// even count's Nyquist frequency are kept at half weight each, so that a
// real input gives a real output.
class band_limiter {
 public:
  // e^(2 pi i m / n) for m from 0 to n - 1.
  static std::vector<complex> turns(std::size_t n) {
    std::vector<complex> table(n);
    for (std::size_t m = 0; m < n; ++m) {
      const double angle =
          2.0 * pi * static_cast<double>(m) / static_cast<double>(n);
      table[m] = complex(std::cos(angle), std::sin(angle));
    }
    return table;
  }

  band_limiter(std::size_t fine_n, std::size_t coarse_n, double filter)
      : fine_n_(fine_n),
        coarse_n_(coarse_n),
        filter_(filter),
        fine_turns_(turns(fine_n)),
        coarse_turns_(turns(coarse_n)) {}

  // Two lines at once, through one complex transform of a + i b where the
  // lengths are powers of two.
  void apply_pair(const double* fine_a, const double* fine_b,
                  std::ptrdiff_t fine_stride, double* coarse_a,
                  double* coarse_b, std::ptrdiff_t coarse_stride) const {
    if (!is_power_of_two(fine_n_) || !is_power_of_two(coarse_n_)) {
      apply(fine_a, fine_stride, coarse_a, coarse_stride);
      apply(fine_b, fine_stride, coarse_b, coarse_stride);
      return;
    }
    const auto fine_n = static_cast<std::ptrdiff_t>(fine_n_);
    const auto coarse_n = static_cast<std::ptrdiff_t>(coarse_n_);
    const std::ptrdiff_t half = coarse_n / 2;
    std::vector<complex> z(fine_n_);
    for (std::ptrdiff_t i = 0; i < fine_n; ++i) {
      z[static_cast<std::size_t>(i)] =
          complex(fine_a[i * fine_stride], fine_b[i * fine_stride]);
    }
    fft(z, fine_turns_, false);
    // A[k] = (Z[k] + conj Z[-k]) / 2, B[k] = (Z[k] - conj Z[-k]) / 2i; the
    // kept spectrum A + i B = Z[k] at every kept k, except that an even
    // count's Nyquist bin takes half of each of its two halves.
    std::vector<complex> kept(coarse_n_, 0.0);
    for (std::ptrdiff_t k = -half; k <= half; ++k) {
      const complex zk = z[static_cast<std::size_t>((k + fine_n) % fine_n)];
      const double weight =
          (coarse_n % 2 == 0 && (k == half || k == -half)) ? 0.5 : 1.0;
      kept[static_cast<std::size_t>((k % coarse_n + coarse_n) % coarse_n)] +=
          weight * filtered(k) * zk;
    }
    fft(kept, coarse_turns_, true);
    for (std::ptrdiff_t j = 0; j < coarse_n; ++j) {
      const complex v =
          kept[static_cast<std::size_t>(j)] / static_cast<double>(fine_n_);
      coarse_a[j * coarse_stride] = v.real();
      coarse_b[j * coarse_stride] = v.imag();
    }
  }

  void apply(const double* fine, std::ptrdiff_t fine_stride, double* coarse,
             std::ptrdiff_t coarse_stride) const {
    const auto fine_n = static_cast<std::ptrdiff_t>(fine_n_);
    const auto coarse_n = static_cast<std::ptrdiff_t>(coarse_n_);
    const std::ptrdiff_t half = coarse_n / 2;
    // The kept spectrum, at the coarse frequencies modulo coarse_n. An even
    // count's two Nyquist halves fall on the same bin at half weight each.
    std::vector<complex> kept(coarse_n_, 0.0);
    const auto keep = [&](std::ptrdiff_t k, complex value) {
      const double weight =
          (coarse_n % 2 == 0 && (k == half || k == -half)) ? 0.5 : 1.0;
      kept[static_cast<std::size_t>((k % coarse_n + coarse_n) % coarse_n)] +=
          weight * filtered(k) * value;
    };
    if (is_power_of_two(fine_n_)) {
      std::vector<complex> a(fine_n_);
      for (std::ptrdiff_t i = 0; i < fine_n; ++i) {
        a[static_cast<std::size_t>(i)] = fine[i * fine_stride];
      }
      fft(a, fine_turns_, false);
      for (std::ptrdiff_t k = -half; k <= half; ++k) {
        keep(k, a[static_cast<std::size_t>((k + fine_n) % fine_n)]);
      }
    } else {
      for (std::ptrdiff_t k = -half; k <= half; ++k) {
        complex sum = 0.0;
        for (std::ptrdiff_t i = 0; i < fine_n; ++i) {
          // e^(-2 pi i k i / n)
          const std::ptrdiff_t m = ((-k * i) % fine_n + fine_n) % fine_n;
          sum +=
              fine[i * fine_stride] * fine_turns_[static_cast<std::size_t>(m)];
        }
        keep(k, sum);
      }
    }
    if (is_power_of_two(coarse_n_)) {
      fft(kept, coarse_turns_, true);
      for (std::ptrdiff_t j = 0; j < coarse_n; ++j) {
        coarse[j * coarse_stride] = kept[static_cast<std::size_t>(j)].real() /
                                    static_cast<double>(fine_n_);
      }
      return;
    }
    for (std::ptrdiff_t j = 0; j < coarse_n; ++j) {
      complex sum = 0.0;
      for (std::ptrdiff_t k = 0; k < coarse_n; ++k) {
        sum += kept[static_cast<std::size_t>(k)] *
               coarse_turns_[static_cast<std::size_t>(k * j % coarse_n)];
      }
      coarse[j * coarse_stride] = sum.real() / static_cast<double>(fine_n_);
    }
  }

 private:
  // The filter's weight of frequency k: 1 at k = 0, falling as a raised
  // cosine to 1 - filter_ at the Nyquist frequency.
  double filtered(std::ptrdiff_t k) const {
    const double half = 0.5 * static_cast<double>(coarse_n_);
    return 1.0 -
           filter_ * 0.5 * (1.0 - std::cos(pi * static_cast<double>(k) / half));
  }

  std::size_t fine_n_;
  std::size_t coarse_n_;
  double filter_;
  std::vector<complex> fine_turns_;    // e^(2 pi i m / fine_n)
  std::vector<complex> coarse_turns_;  // e^(2 pi i m / coarse_n)
};

// Signed distance (mm, negative inside) of a point from an ellipse or a
// rectangle centred on the origin with half sizes a and b; first order for
// the ellipse, which suffices within the narrow coverage ramp.
double signed_distance(gradcal::section_shape shape, double a, double b,
                       double u, double w) {
  if (shape == gradcal::section_shape::rectangular) {
    const double qu = std::fabs(u) - a;
    const double qw = std::fabs(w) - b;
    return std::hypot(std::max(qu, 0.0), std::max(qw, 0.0)) +
           std::min(std::max(qu, qw), 0.0);
  }
  const double g = std::sqrt(u * u / (a * a) + w * w / (b * b));
  const double gradient =
      std::sqrt(u * u / (a * a * a * a) + w * w / (b * b * b * b));
  if (!(gradient > 0.0)) {
    return -std::min(a, b);
  }
  return (g - 1.0) * g / gradient;
}

// The part of a fine cell of width `ramp` on the inside of an edge at
// signed distance d: a linear ramp, which keeps the edge's centre exact.
double coverage(double d, double ramp) {
  return std::clamp(0.5 - d / ramp, 0.0, 1.0);
}

// Standard normal deviates from a generator whose output the C++ standard
// fixes, so that a seed gives the same noise with every library.
class gaussian_source {
 public:
  explicit gaussian_source(std::uint64_t seed) : engine_(seed) {}
  double next() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    double u1 = 0.0;
    do {
      u1 = static_cast<double>(engine_() >> 11) * 0x1p-53;
    } while (u1 <= 0.0);
    const double u2 = static_cast<double>(engine_() >> 11) * 0x1p-53;
    const double radius = std::sqrt(-2.0 * std::log(u1));
    spare_ = radius * std::sin(2.0 * pi * u2);
    has_spare_ = true;
    return radius * std::cos(2.0 * pi * u2);
  }

 private:
  std::mt19937_64 engine_;
  double spare_ = 0.0;
  bool has_spare_ = false;
};

// How much larger than true the off-resonance shows everything along the
// readout: a place x mm from the image's centre appears at x times this.
double readout_stretch(const phantom_scene& scene) {
  const double spacing =
      scene.readout_axis == 0 ? scene.column_spacing_mm : scene.row_spacing_mm;
  return scene.off_resonance_hz_per_mm == 0.0
             ? 1.0
             : 1.0 + scene.off_resonance_hz_per_mm * spacing /
                         scene.pixel_bandwidth_hz;
}

}  // namespace

std::array<double, 2> true_size_mm(const phantom_scene& scene) {
  std::array<double, 2> size = {scene.size_mm[0] * scene.scale[0],
                                scene.size_mm[1] * scene.scale[1]};
  size[scene.readout_axis == 0 ? 0 : 1] *= readout_stretch(scene);
  return size;
}

gradcal::image_plane make_image(const phantom_scene& scene) {
  gradcal::image_plane image;
  image.rows = scene.rows;
  image.columns = scene.columns;
  image.row_spacing_mm = scene.row_spacing_mm;
  image.column_spacing_mm = scene.column_spacing_mm;
  const std::size_t factor =
      scene.band_limited
          ? static_cast<std::size_t>(std::max(1, scene.oversampling))
          : 1;
  const std::size_t fine_rows = scene.rows * factor;
  const std::size_t fine_columns = scene.columns * factor;
  const double dx = scene.column_spacing_mm;
  const double dy = scene.row_spacing_mm;
  const double step = 1.0 / static_cast<double>(factor);
  const double centre_x =
      0.5 * static_cast<double>(scene.columns - 1) + scene.offset_mm[0] / dx;
  const double centre_y =
      0.5 * static_cast<double>(scene.rows - 1) + scene.offset_mm[1] / dy;
  const double theta = scene.rotation_degrees * pi / 180.0;
  const double cs = std::cos(theta);
  const double sn = std::sin(theta);
  const double a = 0.5 * scene.size_mm[0];
  const double b = 0.5 * scene.size_mm[1];
  // A fine cell's width, for the coverage ramp; an unsampled image takes a
  // whole pixel's.
  const double ramp = 0.5 * (dx + dy) * step;
  const bool long_first = scene.size_mm[0] >= scene.size_mm[1];
  const double bend =
      scene.bend_mm / (long_first ? scene.size_mm[1] : scene.size_mm[0]);
  // The air cap: beyond the water line, along the anterior direction from
  // the section's centre; the section's reach that way, before the scale.
  const double anterior_length =
      std::hypot(scene.anterior[0], scene.anterior[1]);
  const double ax =
      anterior_length > 0.0 ? scene.anterior[0] / anterior_length : 0.0;
  const double ay =
      anterior_length > 0.0 ? scene.anterior[1] / anterior_length : -1.0;
  const double gu =
      cs * ax + sn * ay;  // the anterior direction in the section's axes
  const double gw = -sn * ax + cs * ay;
  const double reach = scene.shape == gradcal::section_shape::rectangular
                           ? a * std::fabs(gu) + b * std::fabs(gw)
                           : std::sqrt(a * a * gu * gu + b * b * gw * gw);
  const double water_line =
      reach * std::hypot(ax * scene.scale[0], ay * scene.scale[1]) -
      scene.air_cap_mm;
  const double shading_length =
      std::hypot(scene.shading_direction[0], scene.shading_direction[1]);
  const double shading_x =
      shading_length > 0.0 ? scene.shading_direction[0] / shading_length : 0.0;
  const double shading_y =
      shading_length > 0.0 ? scene.shading_direction[1] / shading_length : 0.0;
  const double shading_reach =
      std::max(a, b) * std::max(scene.scale[0], scene.scale[1]);
  // The section's reach along the shading direction, in the section's axes
  // and then through the scale, for the shading from a corner.
  const double su = cs * shading_x + sn * shading_y;
  const double sw = -sn * shading_x + cs * shading_y;
  const double corner_reach =
      scene.shape == gradcal::section_shape::rectangular
          ? a * std::fabs(su) + b * std::fabs(sw)
          : std::sqrt(a * a * su * su + b * b * sw * sw);
  const double floor_reach =
      corner_reach * std::max(scene.scale[0], scene.scale[1]);

  // The section's coverage at a point (mm from the section's centre, in
  // the image), times the inserts' and the cap's, without the shading. With
  // `margin` > 0, `near` tells whether any edge lies within it, so that the
  // value holds unchanged around the point.
  const auto covered = [&](double x_mm, double y_mm, double margin,
                           bool& near) {
    // Back through the scale and the rotation into the section's axes.
    const double xs = x_mm / scene.scale[0];
    const double ys = y_mm / scene.scale[1];
    double u = cs * xs + sn * ys;
    double w = -sn * xs + cs * ys;
    if (bend != 0.0) {
      if (long_first) {
        const double t = u / a;
        w /= 1.0 + bend * t * t * t * t;
      } else {
        const double t = w / b;
        u /= 1.0 + bend * t * t * t * t;
      }
    }
    near = false;
    const double d = signed_distance(scene.shape, a, b, u, w);
    near = near || std::fabs(d) < margin;
    double value = coverage(d, ramp);
    // The halo: the band between the wall and halo_mm beyond it.
    double halo = 0.0;
    if (scene.halo_level > 0.0 && scene.halo_mm > 0.0) {
      near = near || std::fabs(d - scene.halo_mm) < margin;
      halo = scene.halo_level * (coverage(d - scene.halo_mm, ramp) - value);
    }
    if (value <= 0.0) {
      return halo;
    }
    for (const dark_insert& insert : scene.inserts) {
      const double di = signed_distance(
          insert.shape, 0.5 * insert.size_mm[0], 0.5 * insert.size_mm[1],
          u - insert.centre_mm[0], w - insert.centre_mm[1]);
      near = near || std::fabs(di) < margin;
      value *= 1.0 - coverage(di, ramp) * (1.0 - insert.level);
    }
    if (scene.air_cap_mm > 0.0) {
      const double dc = water_line - (x_mm * ax + y_mm * ay);
      near = near || std::fabs(dc) < margin;
      value *= 1.0 - coverage(dc, ramp);
    }
    return value + halo;
  };
  const auto shaded = [&](double x_mm, double y_mm) {
    if (scene.shading_floor > 0.0 && floor_reach > 0.0) {
      const double along = (x_mm * shading_x + y_mm * shading_y) / floor_reach;
      return std::max(0.0,
                      1.0 - (1.0 - scene.shading_floor) * 0.5 * (along + 1.0));
    }
    if (scene.shading == 0.0) {
      return 1.0;
    }
    return std::max(0.0, 1.0 + scene.shading *
                                   (x_mm * shading_x + y_mm * shading_y) /
                                   shading_reach);
  };

  // Off-resonance: a point shown at (x, y) mm from the section's centre
  // comes from the true place that the stretch along the readout, about the
  // image's centre, moved there; its signal is spread over the stretch.
  const double stretch = readout_stretch(scene);
  const bool read_along_x = scene.readout_axis == 0;
  const double read_offset =
      read_along_x ? scene.offset_mm[0] : scene.offset_mm[1];
  const auto true_place = [&](double& x_mm, double& y_mm) {
    if (stretch == 1.0) {
      return;  // exactly the place shown, without rounding on the way
    }
    double& along = read_along_x ? x_mm : y_mm;
    along = (along + read_offset) / stretch - read_offset;
  };

  // Each pixel's block of fine points is worked out point by point only
  // near an edge; elsewhere its coverage holds for all of them.
  std::vector<double> fine(fine_rows * fine_columns, 0.0);
  const bool has_section =
      scene.fill > 0.0 && a > 0.0 && b > 0.0 && stretch > 0.0;
  const double level = scene.signal * scene.fill / stretch;
  const double block_reach = 0.5 * static_cast<double>(factor - 1) * step *
                             std::hypot(dx, dy) / std::min(1.0, stretch);
  const double margin = (1.5 * block_reach + ramp) /
                            std::min(scene.scale[0], scene.scale[1]) *
                            (1.0 + 2.0 * std::fabs(bend)) +
                        ramp;
  for (std::size_t r = 0; has_section && r < scene.rows; ++r) {
    for (std::size_t c = 0; c < scene.columns; ++c) {
      double block_x =
          (static_cast<double>(c) +
           0.5 * static_cast<double>(factor - 1) * step - centre_x) *
          dx;
      double block_y =
          (static_cast<double>(r) +
           0.5 * static_cast<double>(factor - 1) * step - centre_y) *
          dy;
      true_place(block_x, block_y);
      bool near = true;
      const double block_value =
          factor > 1 ? covered(block_x, block_y, margin, near) : 0.0;
      for (std::size_t i = r * factor; i < (r + 1) * factor; ++i) {
        const double shown_y = (static_cast<double>(i) * step - centre_y) * dy;
        for (std::size_t j = c * factor; j < (c + 1) * factor; ++j) {
          double x_mm = (static_cast<double>(j) * step - centre_x) * dx;
          double y_mm = shown_y;
          true_place(x_mm, y_mm);
          bool unused = false;
          const double value =
              near ? covered(x_mm, y_mm, 0.0, unused) : block_value;
          if (value > 0.0) {
            fine[i * fine_columns + j] = value * shaded(x_mm, y_mm) * level;
          }
        }
      }
    }
  }

  std::vector<double> clean(scene.rows * scene.columns, 0.0);
  if (factor == 1) {
    clean = fine;
  } else {
    // Separable: each fine row to the coarse columns, then each coarse
    // column to the coarse rows.
    std::vector<double> half(fine_rows * scene.columns, 0.0);
    const band_limiter along_x(fine_columns, scene.columns,
                               scene.k_space_filter);
    const auto empty = [&](std::size_t i) {
      const auto row =
          fine.begin() + static_cast<std::ptrdiff_t>(i * fine_columns);
      return std::all_of(row, row + static_cast<std::ptrdiff_t>(fine_columns),
                         [](double v) { return v == 0.0; });
    };
    for (std::size_t i = 0; i < fine_rows; i += 2) {
      if (i + 1 < fine_rows) {
        if (empty(i) && empty(i + 1)) {
          continue;
        }
        along_x.apply_pair(
            &fine[i * fine_columns], &fine[(i + 1) * fine_columns], 1,
            &half[i * scene.columns], &half[(i + 1) * scene.columns], 1);
      } else {
        along_x.apply(&fine[i * fine_columns], 1, &half[i * scene.columns], 1);
      }
    }
    const band_limiter along_y(fine_rows, scene.rows, scene.k_space_filter);
    const auto stride = static_cast<std::ptrdiff_t>(scene.columns);
    for (std::size_t c = 0; c < scene.columns; c += 2) {
      if (c + 1 < scene.columns) {
        along_y.apply_pair(&half[c], &half[c + 1], stride, &clean[c],
                           &clean[c + 1], stride);
      } else {
        along_y.apply(&half[c], stride, &clean[c], stride);
      }
    }
  }

  image.pixels.resize(clean.size());
  const double sigma = scene.snr > 0.0 ? scene.signal / scene.snr : 0.0;
  gaussian_source noise(scene.seed);
  for (std::size_t i = 0; i < clean.size(); ++i) {
    const double signal =
        scene.clip_undershoot ? std::max(clean[i], 0.0) : clean[i];
    const double real = signal + sigma * noise.next();
    const double imaginary = sigma * noise.next();
    image.pixels[i] =
        static_cast<float>(std::sqrt(real * real + imaginary * imaginary));
  }
  return image;
}

phantom_scene with_wall_slots(phantom_scene scene) {
  const double top = -0.5 * scene.size_mm[1];
  // From 10 mm beyond the wall to 40 mm inside it.
  for (const double x : {-40.0, 45.0}) {
    scene.inserts.push_back({gradcal::section_shape::rectangular,
                             {x, top + 15.0},
                             {6.0, 50.0},
                             0.03});
  }
  return scene;
}

phantom_scene with_wedge_end(phantom_scene scene) {
  const double left = -0.5 * scene.size_mm[0];
  const double third = scene.size_mm[1] / 3.0;
  // 25 mm deep inside the wall and 10 mm beyond it, along the lowest third
  // of the side: its upper half at 60 %, its lower at 40 %.
  const double middle = 0.5 * scene.size_mm[1] - 0.5 * third;
  for (const auto& [y, level] :
       {std::pair<double, double>{middle - 0.25 * third, 0.6},
        {middle + 0.25 * third, 0.4}}) {
    scene.inserts.push_back({gradcal::section_shape::rectangular,
                             {left + 7.5, y},
                             {35.0, 0.5 * third},
                             level});
  }
  return scene;
}

phantom_scene with_bar_across(phantom_scene scene) {
  const double left = -0.5 * scene.size_mm[0] - 10.0;
  const double right = 0.5 * scene.size_mm[0] - 12.0;
  scene.inserts.push_back({gradcal::section_shape::rectangular,
                           {0.5 * (left + right), 10.0},
                           {right - left, 5.0},
                           0.03});
  return scene;
}

phantom_scene with_corner_shading(phantom_scene scene) {
  scene.shading_floor = 0.25;
  scene.shading_direction = {-scene.size_mm[0], scene.size_mm[1]};
  return scene;
}

phantom_scene with_brightening(phantom_scene scene, int rings, double ring_mm,
                               double ratio) {
  for (int i = 1; i <= rings; ++i) {
    scene.inserts.push_back({scene.shape,
                             {0.0, 0.0},
                             {scene.size_mm[0] - 2.0 * i * ring_mm,
                              scene.size_mm[1] - 2.0 * i * ring_mm},
                             ratio});
  }
  return scene;
}

phantom_scene coarse_scene() {
  phantom_scene scene;
  scene.rows = 128;
  scene.columns = 128;
  scene.row_spacing_mm = 1.953125;
  scene.column_spacing_mm = 1.953125;
  scene.snr = 40.0;
  return scene;
}

phantom_scene cylinder_slice(const cylinder_phantom& phantom,
                             cylinder_plane plane, double position_mm,
                             double thickness_mm, const phantom_scene& base) {
  phantom_scene scene = base;
  const double radius = 0.5 * phantom.diameter_mm;
  const double half_thickness = 0.5 * std::max(thickness_mm, 0.0);
  if (plane == cylinder_plane::axial) {
    scene.shape = gradcal::section_shape::round;
    scene.size_mm = {phantom.diameter_mm, phantom.diameter_mm};
    const double half_length = 0.5 * phantom.length_mm;
    double inside = 0.0;
    if (half_thickness > 0.0) {
      const double overlap =
          std::min(position_mm + half_thickness, half_length) -
          std::max(position_mm - half_thickness, -half_length);
      inside = std::clamp(overlap / (2.0 * half_thickness), 0.0, 1.0);
    } else {
      inside = std::fabs(position_mm) < half_length ? 1.0 : 0.0;
    }
    scene.fill = base.fill * inside;
    return scene;
  }
  // The chord's half length, averaged over the part of the slab inside.
  constexpr int samples = 200;
  double chord_sum = 0.0;
  int inside_count = 0;
  for (int k = 0; k < samples; ++k) {
    const double x =
        position_mm + half_thickness * (2.0 * (k + 0.5) / samples - 1.0);
    if (std::fabs(x) < radius) {
      chord_sum += std::sqrt(radius * radius - x * x);
      ++inside_count;
    }
  }
  scene.shape = gradcal::section_shape::rectangular;
  if (inside_count == 0) {
    scene.fill = 0.0;
    scene.size_mm = {0.0, phantom.length_mm};
    return scene;
  }
  scene.size_mm = {2.0 * chord_sum / inside_count, phantom.length_mm};
  scene.fill = base.fill * inside_count / samples;
  return scene;
}

}  // namespace gradcal_test
