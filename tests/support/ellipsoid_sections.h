// The sections of a sphere that the gradients' scales make an ellipsoid,
// cut by image planes: the synthetic truth of a sphere in tilted planes.
#ifndef GRADIENT_CALIBRATION_TESTS_ELLIPSOID_SECTIONS_H_
#define GRADIENT_CALIBRATION_TESTS_ELLIPSOID_SECTIONS_H_

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/patient_geometry.h"
#include "measurement/phantom_combination.h"
#include "support/synthetic_phantom.h"

namespace gradcal_test {

// Where a plane meets the ellipsoid: the section's diameters along the
// image's rows and columns and its centre's offset from the plane's
// origin along them, in mm, and that centre in the patient.
struct ellipse_section {
  bool cut = false;  // the plane meets the ellipsoid
  std::array<double, 2> size_mm = {0.0, 0.0};
  std::array<double, 2> offset_mm = {0.0, 0.0};
  gradcal::patient_vector centre_mm = {0.0, 0.0, 0.0};
};

// Returns the section of a sphere of `diameter_mm` centred at the patient's
// origin, each half-axis scaled by `scale` along the patient axes, by the
// plane of unit `directions` (rows, columns) at `position_mm` along their
// normal (rows x columns). Worked out from the ellipsoid's quadratic form in
// the plane's coordinates; the section's own axes lie along the image's
// when the plane is tilted about one image axis only, which the sizes
// assume. Not cut when the plane misses the ellipsoid.
ellipse_section ellipsoid_section(
    double diameter_mm, const gradcal::patient_vector& scale,
    const std::array<gradcal::patient_vector, 2>& directions,
    double position_mm);

// Returns the stack of those sections in planes along `directions` (rows
// along X/0, columns along Z/1, the normal Y/2, in the frame of reference
// "1.2.3") at `positions`, each image made from `base` with the section's
// size and offset and the seed `seed_at(position)`, and measured. A plane
// that misses the ellipsoid gives no slice.
gradcal::stack_input measured_sphere_stack(
    double diameter_mm, const gradcal::patient_vector& scale,
    const std::array<gradcal::patient_vector, 2>& directions,
    const std::vector<double>& positions, const phantom_scene& base,
    const std::function<std::uint64_t(double)>& seed_at);

}  // namespace gradcal_test

#endif  // GRADIENT_CALIBRATION_TESTS_ELLIPSOID_SECTIONS_H_
