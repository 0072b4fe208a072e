// Times measure_section on synthetic 256 x 256 ACR slices like the real
// scans: an axial slice with the first slice's structures, an air cap and
// coil shading, a sagittal one, and a sagittal localizer of another maker
// (slots through the wall, a dark wedge end, a bar across, shading from a
// corner to a quarter of the peak), all at SNR 40.
#include <benchmark/benchmark.h>

#include "measurement/phantom_measurement.h"
#include "support/synthetic_phantom.h"

namespace {

using gradcal_test::phantom_scene;

phantom_scene axial_slice() {
  phantom_scene scene;
  scene.inserts = {
      {gradcal::section_shape::rectangular, {0.0, -8.0}, {100.0, 4.0}, 0.05},
      {gradcal::section_shape::rectangular, {0.0, 8.0}, {100.0, 4.0}, 0.05},
      {gradcal::section_shape::round, {60.0, -60.0}, {20.0, 20.0}, 0.0},
  };
  scene.air_cap_mm = 5.0;
  scene.shading = 0.3;
  scene.snr = 40.0;
  return scene;
}

phantom_scene sagittal_slice() {
  phantom_scene scene;
  scene.shape = gradcal::section_shape::rectangular;
  scene.size_mm = {190.0, 148.0};
  scene.rotation_degrees = 2.0;
  scene.snr = 40.0;
  return scene;
}

phantom_scene localizer_slice() {
  phantom_scene scene = sagittal_slice();
  scene = gradcal_test::with_wall_slots(scene);
  scene = gradcal_test::with_wedge_end(scene);
  scene = gradcal_test::with_bar_across(scene);
  return gradcal_test::with_corner_shading(scene);
}

void measure(benchmark::State& state, const phantom_scene& scene) {
  const gradcal::image_plane image = gradcal_test::make_image(scene);
  while (state.KeepRunning()) {
    gradcal::section_measurement m = gradcal::measure_section(image);
    benchmark::DoNotOptimize(m);
  }
}

void BM_MeasureAxialSlice(benchmark::State& state) {
  measure(state, axial_slice());
}
BENCHMARK(BM_MeasureAxialSlice)->Unit(benchmark::kMicrosecond);

void BM_MeasureSagittalSlice(benchmark::State& state) {
  measure(state, sagittal_slice());
}
BENCHMARK(BM_MeasureSagittalSlice)->Unit(benchmark::kMicrosecond);

void BM_MeasureLocalizerSlice(benchmark::State& state) {
  measure(state, localizer_slice());
}
BENCHMARK(BM_MeasureLocalizerSlice)->Unit(benchmark::kMicrosecond);

// What a test pays for one synthetic image.
void BM_MakeAxialSlice(benchmark::State& state) {
  const phantom_scene scene = axial_slice();
  while (state.KeepRunning()) {
    gradcal::image_plane image = gradcal_test::make_image(scene);
    benchmark::DoNotOptimize(image);
  }
}
BENCHMARK(BM_MakeAxialSlice)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
