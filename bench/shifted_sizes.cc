// How much the program's sizes move when the same image is moved by a
// fraction of a pixel: each slice is shifted with its own spectrum (the
// band-limited image of the moved section, exact for an image made of a
// whole matrix) by quarters of a pixel along its rows and down its columns,
// and measured again. On the slices of DICOM files, and on synthetic images
// whose sampling error is known from images made at each offset.
//
//   shifted_sizes --synthetic   rows of synthetic kinds
//   shifted_sizes FILE...       one row per slice, then the root mean square
//                               of the slices' spreads, in mm and in pixels
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_statistics.h"
#include "measurement/phantom_measurement.h"
#include "support/synthetic_phantom.h"

#ifdef SHIFTED_SIZES_DICOM
#include "dicom/dicom_images.h"
#endif

namespace {

constexpr double pi = 3.14159265358979323846;

// Shifts `length` values, `stride` apart, by `shift` samples towards larger
// indices with their discrete Fourier transform: the periodic band-limited
// interpolation at index - shift. The Nyquist term of an even length is
// taken as a cosine, as a real image's is.
void shift_line(float* values, std::size_t length, std::ptrdiff_t stride,
                double shift) {
  const auto n = static_cast<double>(length);
  // e^(-2 pi i m / n) for every m below n.
  std::vector<std::complex<double>> turns(length);
  for (std::size_t m = 0; m < length; ++m) {
    turns[m] = std::polar(1.0, -2.0 * pi * static_cast<double>(m) / n);
  }
  std::vector<std::complex<double>> spectrum(length);
  for (std::size_t k = 0; k < length; ++k) {
    std::complex<double> sum = 0.0;
    for (std::size_t j = 0; j < length; ++j) {
      sum +=
          static_cast<double>(values[static_cast<std::ptrdiff_t>(j) * stride]) *
          turns[k * j % length];
    }
    // The frequency of bin k, in cycles per sample, from -1/2 to 1/2.
    const double f = (k <= length / 2 ? static_cast<double>(k)
                                      : static_cast<double>(k) - n) /
                     n;
    const double turn = -2.0 * pi * f * shift;
    spectrum[k] = length % 2 == 0 && k == length / 2
                      ? sum * std::cos(turn)
                      : sum * std::polar(1.0, turn);
  }
  for (std::size_t j = 0; j < length; ++j) {
    std::complex<double> sum = 0.0;
    for (std::size_t k = 0; k < length; ++k) {
      sum += spectrum[k] * std::conj(turns[k * j % length]);
    }
    values[static_cast<std::ptrdiff_t>(j) * stride] =
        static_cast<float>(sum.real() / n);
  }
}

// Returns `image` moved by dx pixels along its rows and dy down its columns,
// magnitudes kept non-negative as a magnitude image is.
gradcal::image_plane shifted(const gradcal::image_plane& image, double dx,
                             double dy) {
  gradcal::image_plane moved = image;
  if (dx != 0.0) {
    for (std::size_t r = 0; r < moved.rows; ++r) {
      shift_line(moved.pixels.data() + r * moved.columns, moved.columns, 1, dx);
    }
  }
  if (dy != 0.0) {
    for (std::size_t c = 0; c < moved.columns; ++c) {
      shift_line(moved.pixels.data() + c, moved.rows,
                 static_cast<std::ptrdiff_t>(moved.columns), dy);
    }
  }
  for (float& v : moved.pixels) {
    v = std::fabs(v);
  }
  return moved;
}

// The shifts tried, in pixels along the rows and down the columns.
constexpr std::array<std::array<double, 2>, 7> shifts = {{{0.0, 0.0},
                                                          {0.25, 0.0},
                                                          {0.5, 0.0},
                                                          {0.75, 0.0},
                                                          {0.0, 0.25},
                                                          {0.0, 0.5},
                                                          {0.0, 0.75}}};

// The standard deviation of each size over the shifts, in mm; false when
// a shifted image was not measured.
bool spreads_of(const gradcal::image_plane& image,
                std::array<double, 2>& spread) {
  std::array<std::vector<double>, 2> sizes;
  for (const auto& [dx, dy] : shifts) {
    const gradcal::section_measurement m =
        gradcal::measure_section(shifted(image, dx, dy));
    if (m.fault != gradcal::measurement_fault::none) {
      (void)std::fprintf(stderr, "shifted_sizes: shift %.2f %.2f: %s\n", dx, dy,
                         m.fault_text.c_str());
      return false;
    }
    for (std::size_t a = 0; a < 2; ++a) {
      sizes[a].push_back(m.size_mm[a]);
    }
  }
  for (std::size_t a = 0; a < 2; ++a) {
    spread[a] = gradcal_bench::spread(sizes[a]);
  }
  return true;
}

// Synthetic kinds: each its spread over the shifts, beside the spread of
// images made at the same offsets, which is the truth the shifts estimate.
int synthetic_table() {
  using gradcal::section_shape;
  std::printf(
      "| kind | shifted: rows, columns (pixel) | made at each offset (pixel) "
      "|\n|---|---|---|\n");
  for (const bool round : {true, false}) {
    for (const double filter : {0.0, 0.92}) {
      gradcal_test::phantom_scene scene;
      scene.rows = scene.columns = 128;
      scene.row_spacing_mm = scene.column_spacing_mm = 1.953125;
      scene.shape = round ? section_shape::round : section_shape::rectangular;
      scene.size_mm = round ? std::array<double, 2>{190.0, 190.0}
                            : std::array<double, 2>{185.0, 148.0};
      scene.snr = 0.0;
      scene.k_space_filter = filter;
      scene.offset_mm = {0.3 * scene.column_spacing_mm,
                         -0.2 * scene.row_spacing_mm};
      std::array<double, 2> spread = {};
      if (!spreads_of(gradcal_test::make_image(scene), spread)) {
        return 1;
      }
      std::array<std::vector<double>, 2> made;
      for (const auto& [dx, dy] : shifts) {
        gradcal_test::phantom_scene moved = scene;
        moved.offset_mm[0] += dx * scene.column_spacing_mm;
        moved.offset_mm[1] += dy * scene.row_spacing_mm;
        const gradcal::section_measurement m =
            gradcal::measure_section(gradcal_test::make_image(moved));
        for (std::size_t a = 0; a < 2; ++a) {
          made[a].push_back(m.size_mm[a]);
        }
      }
      std::printf("| %s, filter %.2f | %.4f, %.4f |",
                  round ? "round" : "rectangular", filter,
                  spread[0] / scene.column_spacing_mm,
                  spread[1] / scene.row_spacing_mm);
      for (std::size_t a = 0; a < 2; ++a) {
        std::printf(" %.4f",
                    gradcal_bench::spread(made[a]) / scene.column_spacing_mm);
      }
      std::printf(" |\n");
    }
  }
  return 0;
}

#ifdef SHIFTED_SIZES_DICOM
// One row per slice, then the root mean square of the spreads.
int dicom_table(int count, char* const* files) {
  std::array<double, 2> squares = {};
  double slices = 0.0;
  double pixel = 0.0;
  int failed = 0;
  std::printf(
      "| slice | spread along rows mm | along columns mm |\n|---|---|---|\n");
  for (int i = 0; i < count; ++i) {
    gradcal::dicom_file file;
    const gradcal::status<gradcal::dicom_status> read =
        gradcal::read_dicom_file(files[i], file);
    if (!read.ok()) {
      (void)std::fprintf(stderr, "shifted_sizes: %s: %s\n", files[i],
                         read.phrase.c_str());
      ++failed;
      continue;
    }
    for (const gradcal::dicom_frame& frame : file.frames) {
      std::array<double, 2> spread = {};
      if (!spreads_of(frame.plane, spread)) {
        ++failed;
        continue;
      }
      const std::string name = files[i];
      std::printf("| %s frame %u | %.4f | %.4f |\n",
                  name.substr(name.find_last_of('/') + 1).c_str(),
                  static_cast<unsigned>(frame.number), spread[0], spread[1]);
      for (std::size_t a = 0; a < 2; ++a) {
        squares[a] += spread[a] * spread[a];
      }
      pixel +=
          0.5 * (frame.plane.column_spacing_mm + frame.plane.row_spacing_mm);
      slices += 1.0;
    }
  }
  if (slices > 0.0) {
    pixel /= slices;
    std::printf(
        "| root mean square | %.4f mm, %.4f pixel | %.4f mm, %.4f pixel |\n",
        std::sqrt(squares[0] / slices), std::sqrt(squares[0] / slices) / pixel,
        std::sqrt(squares[1] / slices), std::sqrt(squares[1] / slices) / pixel);
  }
  return failed == 0 ? 0 : 1;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--synthetic") {
    return synthetic_table();
  }
#ifdef SHIFTED_SIZES_DICOM
  if (argc >= 2 && argv[1][0] != '-') {
    return dicom_table(argc - 1, argv + 1);
  }
  (void)std::fprintf(stderr, "usage: shifted_sizes --synthetic | FILE...\n");
#else
  (void)std::fprintf(stderr,
                     "usage: shifted_sizes --synthetic (built without DICOM "
                     "reading)\n");
#endif
  return 2;
}
