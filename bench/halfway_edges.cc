// Compares the program's sizes with a second, independent edge definition
// (the half-way crossing between the local background and the local
// plateau, tests/support/halfway_edges.h): on synthetic images whose truth
// is known, and on the slices of DICOM files.
//
//   halfway_edges --synthetic   one table row per kind of edge, the error of
//                               each definition against the truth
//   halfway_edges FILE...       one row per slice, then the medians, of the
//                               program's sizes, the reference's and their
//                               difference
#include "support/halfway_edges.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/channels.h"
#include "bench_statistics.h"
#include "measurement/phantom_measurement.h"
#include "support/synthetic_phantom.h"

#ifdef HALFWAY_EDGES_DICOM
#include "dicom/dicom_images.h"
#endif

namespace {

using gradcal::section_shape;
using gradcal_test::phantom_scene;

using gradcal_bench::mean;
using gradcal_bench::median;
using gradcal_bench::spread;

// A wall layer of `thickness_mm` at `level` of the signal just inside the
// section's wall: the whole section at `level`, its inside, `thickness_mm`
// in from the wall, back at the full signal.
void add_wall_layer(phantom_scene& scene, double thickness_mm, double level) {
  scene.inserts.push_back({scene.shape, {0.0, 0.0}, scene.size_mm, level});
  scene.inserts.push_back({scene.shape,
                           {0.0, 0.0},
                           {scene.size_mm[0] - 2.0 * thickness_mm,
                            scene.size_mm[1] - 2.0 * thickness_mm},
                           1.0 / level});
}

// A kind of edge: what it changes in a plain scene.
struct synthetic_case {
  const char* name;
  void (*change)(phantom_scene&);
};

const synthetic_case cases[] = {
    {"plain (no band limit, no ringing)",
     [](phantom_scene& s) { s.band_limited = false; }},
    {"unfiltered k-space, ringing", [](phantom_scene&) {}},
    {"ringing, undershoot clipped",
     [](phantom_scene& s) { s.clip_undershoot = true; }},
    {"Hamming filter", [](phantom_scene& s) { s.k_space_filter = 0.92; }},
    {"Hann filter", [](phantom_scene& s) { s.k_space_filter = 1.0; }},
    {"Hamming, SNR 50",
     [](phantom_scene& s) {
       s.k_space_filter = 0.92;
       s.snr = 50.0;
     }},
    {"partial volume across the slice",
     [](phantom_scene& s) {
       // An axial slice half past the cylinder's end (fill 0.5); a sagittal
       // one 60 mm from the axis, 10 mm thick, whose width's edge is the
       // chords' mix over its thickness.
       const gradcal_test::cylinder_phantom cylinder{190.0, 148.0};
       s = gradcal_test::cylinder_slice(
           cylinder,
           s.shape == section_shape::round
               ? gradcal_test::cylinder_plane::axial
               : gradcal_test::cylinder_plane::sagittal,
           s.shape == section_shape::round ? 74.0 : 60.0, 10.0, s);
     }},
    {"dark wall layer, 2 mm at 30 %",
     [](phantom_scene& s) { add_wall_layer(s, 2.0, 0.3); }},
    {"dark wall layer, 1 mm at 60 %",
     [](phantom_scene& s) { add_wall_layer(s, 1.0, 0.6); }},
    {"bright wall layer, 2 mm at 150 %",
     [](phantom_scene& s) { add_wall_layer(s, 2.0, 1.5); }},
    {"brightening to the wall, 16 % over 24 mm",
     [](phantom_scene& s) {
       s = gradcal_test::with_brightening(s, 12, 2.0, 0.985);
     }},
    {"brightening, Hamming filter",
     [](phantom_scene& s) {
       s.k_space_filter = 0.92;
       s = gradcal_test::with_brightening(s, 12, 2.0, 0.985);
     }},
    {"halo outside, 4 mm at 10 %",
     [](phantom_scene& s) {
       s.halo_level = 0.1;
       s.halo_mm = 4.0;
     }},
    {"halo outside, 6 mm at 20 %",
     [](phantom_scene& s) {
       s.halo_level = 0.2;
       s.halo_mm = 6.0;
     }},
};

// Eight sub-pixel phases of the section's centre, along x and y.
constexpr int phases = 8;

// One row per case and shape: the mean error against the truth over the
// phases, and its standard deviation, of the program and of the
// reference, per size. Returns false when a measurement failed.
bool synthetic_table() {
  bool all = true;
  std::printf(
      "| case | section | size | truth mm | program error mm (sd) | "
      "half-way error mm (sd) | half-way - program mm | half-way, levels "
      "12-24 px, error mm |\n|---|---|---|---|---|---|---|---|\n");
  for (const synthetic_case& c : cases) {
    for (const section_shape shape :
         {section_shape::round, section_shape::rectangular}) {
      std::array<std::vector<double>, 2> program_errors;
      std::array<std::vector<double>, 2> reference_errors;
      std::array<std::vector<double>, 2> far_errors;
      std::array<double, 2> truth = {0.0, 0.0};
      for (int k = 0; k < phases; ++k) {
        phantom_scene scene;
        scene.shape = shape;
        if (shape == section_shape::rectangular) {
          scene.size_mm = {190.0, 148.0};
        }
        scene.offset_mm = {scene.column_spacing_mm * k / phases,
                           scene.row_spacing_mm * ((3 * k) % phases) / phases};
        scene.seed = 7 + static_cast<std::uint64_t>(k);
        c.change(scene);
        truth = gradcal_test::true_size_mm(scene);
        const gradcal::image_plane image = gradcal_test::make_image(scene);
        const gradcal::section_measurement program =
            gradcal::measure_section(image);
        const gradcal_test::halfway_sizes reference =
            gradcal_test::measure_halfway(image, program);
        if (program.fault != gradcal::measurement_fault::none ||
            !reference.status.ok()) {
          (void)std::fprintf(stderr, "halfway_edges: %s, phase %d: %s\n",
                             c.name, k,
                             program.fault != gradcal::measurement_fault::none
                                 ? program.fault_text.c_str()
                                 : reference.status.phrase.c_str());
          all = false;
          continue;
        }
        const gradcal_test::halfway_sizes far =
            gradcal_test::measure_halfway(image, program, {12.0, 24.0});
        for (std::size_t a = 0; a < 2; ++a) {
          program_errors[a].push_back(program.size_mm[a] - truth[a]);
          reference_errors[a].push_back(reference.size_mm[a] - truth[a]);
          if (far.status.ok()) {
            far_errors[a].push_back(far.size_mm[a] - truth[a]);
          }
        }
      }
      for (std::size_t a = 0; a < 2; ++a) {
        if (program_errors[a].empty()) {
          continue;
        }
        // The far levels leave the image where its margin is narrow.
        char far_text[32] = "n/a";
        if (far_errors[a].size() == program_errors[a].size()) {
          (void)std::snprintf(far_text, sizeof far_text, "%+.3f",
                              mean(far_errors[a]));
        }
        std::printf(
            "| %s | %s | %s | %.2f | %+.3f (%.3f) | %+.3f (%.3f) | %+.3f | "
            "%s |\n",
            c.name, shape == section_shape::round ? "round" : "rectangular",
            a == 0 ? "along rows" : "along columns", truth[a],
            mean(program_errors[a]), spread(program_errors[a]),
            mean(reference_errors[a]), spread(reference_errors[a]),
            mean(reference_errors[a]) - mean(program_errors[a]), far_text);
      }
    }
  }
  return all;
}

#ifdef HALFWAY_EDGES_DICOM
// One row per slice of the files, then the medians per axis. Returns false
// when a file could not be read or a slice not measured.
bool dicom_table(int count, char* const* files) {
  bool all = true;
  std::array<std::vector<double>, 2> program_sizes;
  std::array<std::vector<double>, 2> reference_sizes;
  std::array<std::vector<double>, 2> differences;
  std::array<std::vector<double>, 4> shifts;
  std::array<std::string, 2> channels = {"along rows", "along columns"};
  // Other reaches of the local levels, in pixels from the crossing: how much
  // of the difference is what "local" means.
  const std::vector<gradcal_test::halfway_levels> variants = {
      {1.5, 4.0}, {3.0, 8.0}, {5.0, 12.0}, {8.0, 16.0}, {12.0, 24.0}};
  std::vector<std::array<std::vector<double>, 2>> variant_differences(
      variants.size());
  std::printf(
      "| slice | program rows mm | half-way rows mm | difference | program "
      "columns mm | half-way columns mm | difference | wall shifts L R T B "
      "mm |\n|---|---|---|---|---|---|---|---|\n");
  for (int i = 0; i < count; ++i) {
    gradcal::dicom_file file;
    const gradcal::status<gradcal::dicom_status> read =
        gradcal::read_dicom_file(files[i], file);
    if (!read.ok()) {
      (void)std::fprintf(stderr, "halfway_edges: %s: %s\n", files[i],
                         read.phrase.c_str());
      all = false;
      continue;
    }
    for (const gradcal::dicom_frame& frame : file.frames) {
      const gradcal::image_plane& image = frame.plane;
      for (std::size_t a = 0; a < 2; ++a) {
        const gradcal::axis_channel channel = gradcal::channel_of(
            a == 0 ? image.row_direction : image.column_direction);
        if (channel.channel) {
          channels[a] = gradcal::channel_names[*channel.channel];
        }
      }
      const gradcal::section_measurement program =
          gradcal::measure_section(image);
      const gradcal_test::halfway_sizes reference =
          gradcal_test::measure_halfway(image, program);
      for (std::size_t v = 0; v < variants.size(); ++v) {
        const gradcal_test::halfway_sizes other =
            gradcal_test::measure_halfway(image, program, variants[v]);
        for (std::size_t a = 0; a < 2 && other.status.ok(); ++a) {
          variant_differences[v][a].push_back(other.size_mm[a] -
                                              program.size_mm[a]);
        }
      }
      const std::string name =
          std::string(files[i]) + " frame " + std::to_string(frame.number);
      if (program.fault != gradcal::measurement_fault::none ||
          !reference.status.ok()) {
        (void)std::fprintf(stderr, "halfway_edges: %s: %s\n", name.c_str(),
                           program.fault != gradcal::measurement_fault::none
                               ? program.fault_text.c_str()
                               : reference.status.phrase.c_str());
        all = false;
        continue;
      }
      const std::size_t slash = name.find_last_of('/');
      std::printf("| %s |", name.substr(slash + 1).c_str());
      for (std::size_t a = 0; a < 2; ++a) {
        const double d = reference.size_mm[a] - program.size_mm[a];
        std::printf(" %.2f | %.2f | %+.3f |", program.size_mm[a],
                    reference.size_mm[a], d);
        program_sizes[a].push_back(program.size_mm[a]);
        reference_sizes[a].push_back(reference.size_mm[a]);
        differences[a].push_back(d);
      }
      std::printf(" %+.3f %+.3f %+.3f %+.3f |\n", reference.side_shift_mm[0],
                  reference.side_shift_mm[1], reference.side_shift_mm[2],
                  reference.side_shift_mm[3]);
      for (std::size_t s = 0; s < 4; ++s) {
        shifts[s].push_back(reference.side_shift_mm[s]);
      }
    }
  }
  std::printf(
      "\n| axis | channel | slices | program median mm | half-way "
      "median mm | difference median mm (range) | opposite walls' "
      "shifts, medians mm |\n|---|---|---|---|---|---|---|\n");
  for (std::size_t a = 0; a < 2; ++a) {
    if (differences[a].empty()) {
      continue;
    }
    const auto [low, high] =
        std::minmax_element(differences[a].begin(), differences[a].end());
    std::printf(
        "| %s | %s | %zu | %.2f | %.2f | %+.3f (%+.3f to %+.3f) | "
        "%+.3f %+.3f |\n",
        a == 0 ? "along rows" : "along columns", channels[a].c_str(),
        differences[a].size(), median(program_sizes[a]),
        median(reference_sizes[a]), median(differences[a]), *low, *high,
        median(shifts[2 * a]), median(shifts[2 * a + 1]));
  }
  std::printf(
      "\n| levels from, to (pixels) | %s: half-way - program, median "
      "mm (range) | %s: half-way - program, median mm (range) |\n"
      "|---|---|---|\n",
      channels[0].c_str(), channels[1].c_str());
  for (std::size_t v = 0; v < variants.size(); ++v) {
    std::printf("| %.1f, %.1f |", variants[v].near, variants[v].far);
    for (std::size_t a = 0; a < 2; ++a) {
      const std::vector<double>& d = variant_differences[v][a];
      if (d.empty()) {
        std::printf(" none |");
        continue;
      }
      const auto [low, high] = std::minmax_element(d.begin(), d.end());
      std::printf(" %+.3f (%+.3f to %+.3f) |", median(d), *low, *high);
    }
    std::printf("\n");
  }
  return all;
}
#endif

}  // namespace

int main(int argc, char* argv[]) {
  if (argc == 2 && std::string(argv[1]) == "--synthetic") {
    return synthetic_table() ? 0 : 1;
  }
#ifdef HALFWAY_EDGES_DICOM
  if (argc >= 2 && argv[1][0] != '-') {
    return dicom_table(argc - 1, argv + 1) ? 0 : 1;
  }
  (void)std::fprintf(stderr, "usage: halfway_edges --synthetic | FILE...\n");
#else
  (void)std::fprintf(stderr,
                     "usage: halfway_edges --synthetic (built "
                     "without DICOM reading)\n");
#endif
  return 2;
}
