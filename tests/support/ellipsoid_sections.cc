/*
 * Works out in closed form where a plane cuts a scaled sphere, then draws and measures an image of
 * each cut. The section's size and offset shape the drawn scene, while its patient centre goes
 * straight into the slice. Each slice thus pairs a measured section with a calculated centre.
 */
#include "support/ellipsoid_sections.h"

#include <cmath>
#include <cstddef>

namespace gradcal_test {

ellipse_section ellipsoid_section(
    double diameter_mm, const gradcal::patient_vector& scale,
    const std::array<gradcal::patient_vector, 2>& directions,
    double position_mm) {
  const gradcal::patient_vector& d0 = directions[0];
  const gradcal::patient_vector& d1 = directions[1];
  // Has length one only when the directions are perpendicular unit vectors, which p needs to be a
  // distance in mm.
  const gradcal::patient_vector n = {d0[1] * d1[2] - d0[2] * d1[1],
                                     d0[2] * d1[0] - d0[0] * d1[2],
                                     d0[0] * d1[1] - d0[1] * d1[0]};
  // a^T Q b with Q the ellipsoid's form, diag(1 / (r s_k)^2).
  const auto form = [&](const gradcal::patient_vector& a,
                        const gradcal::patient_vector& b) {
    double sum = 0.0;
    for (std::size_t k = 0; k < 3; ++k) {
      const double half_axis = 0.5 * diameter_mm * scale[k];
      sum += a[k] * b[k] / (half_axis * half_axis);
    }
    return sum;
  };
  // The points p n + u d0 + v d1 inside: m00 u^2 + m11 v^2 + 2 (g0 u +
  // g1 v) + p^2 Q(n, n) <= 1, about its centre (-g0 / m00, -g1 / m11)
  // m00 u'^2 + m11 v'^2 <= h.
  const double p = position_mm;
  const double m00 = form(d0, d0);
  const double m11 = form(d1, d1);
  const double g0 = p * form(d0, n);
  const double g1 = p * form(d1, n);
  // A sphere of 200 mm cut at p = 60 has g0 = g1 = 0 and h = 1 - 0.36 = 0.64; with m00 = 1 / 100^2
  // the width is 2 * 0.8 * 100 = 160 mm.
  const double h = 1.0 - p * p * form(n, n) + g0 * g0 / m00 + g1 * g1 / m11;
  ellipse_section section;
  // Negated so that a NaN, as from a zero diameter, counts as a miss; so does a plane that only
  // touches, with h = 0.
  if (!(h > 0.0)) {
    return section;
  }
  section.cut = true;
  section.size_mm = {2.0 * std::sqrt(h / m00), 2.0 * std::sqrt(h / m11)};
  section.offset_mm = {-g0 / m00, -g1 / m11};
  for (std::size_t k = 0; k < 3; ++k) {
    section.centre_mm[k] =
        p * n[k] + section.offset_mm[0] * d0[k] + section.offset_mm[1] * d1[k];
  }
  return section;
}

gradcal::stack_input measured_sphere_stack(
    double diameter_mm, const gradcal::patient_vector& scale,
    const std::array<gradcal::patient_vector, 2>& directions,
    const std::vector<double>& positions, const phantom_scene& base,
    const std::function<std::uint64_t(double)>& seed_at) {
  gradcal::stack_input stack;
  stack.channels = {0, 1};
  stack.normal_channel = 2;
  stack.frame_of_reference = "1.2.3";
  stack.directions = directions;
  for (const double p : positions) {
    const ellipse_section section =
        ellipsoid_section(diameter_mm, scale, directions, p);
    // Skipped before seed_at is called; slices can be fewer than positions, so match them by
    // position_mm, not by index.
    if (!section.cut) {
      continue;
    }
    phantom_scene scene = base;
    scene.size_mm = section.size_mm;
    scene.offset_mm = section.offset_mm;
    scene.seed = seed_at(p);
    gradcal::stack_slice slice;
    slice.position_mm = p;
    slice.centre_mm = section.centre_mm;
    slice.section = gradcal::measure_section(make_image(scene));
    stack.slices.push_back(slice);
  }
  return stack;
}

}  // namespace gradcal_test
