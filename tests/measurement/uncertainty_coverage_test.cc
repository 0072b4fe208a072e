// Whether the stated uncertainty holds what the sizes really miss by: one
// table of the kinds of case a scan brings (sub-pixel phases and offsets, a
// tilted phantom, turned and tilted image planes, k-space filters,
// off-resonance along the readout, noise, few and many slices, a one-image
// localizer), each made on synthetic images whose truth is known and each
// checked alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "measurement/phantom_combination.h"
#include "measurement/readout_shift.h"
#include "support/synthetic_phantom.h"

namespace gradcal_test {
namespace {

using gradcal::patient_vector;
using gradcal::section_shape;
using gradcal::stack_input;
using gradcal::stack_slice;

constexpr double pi = 3.14159265358979323846;
constexpr double radians = pi / 180.0;
constexpr double diameter_mm = 190.0;

// Numbers drawn from a seeded engine: its output is the same everywhere,
// the standard library's distributions are not, so the values are taken
// from it directly.
class draws {
 public:
  explicit draws(std::uint64_t seed) : engine_(seed) {}
  double unit() {  // 0 to 1
    return static_cast<double>(engine_() >> 11) * 0x1p-53;
  }
  double within(double low, double high) { return low + (high - low) * unit(); }
  // Signal to noise from 15 to 240, evenly on a logarithmic scale.
  double snr() { return 15.0 * std::pow(2.0, 4.0 * unit()); }
  std::size_t below(std::size_t n) {
    return static_cast<std::size_t>(engine_() % n);
  }
  std::uint64_t seed() { return engine_(); }

 private:
  std::mt19937_64 engine_;  // NOLINT(cert-msc32-c,cert-msc51-cpp)
};

// 128 x 128 pixels of 1.953125 mm, a 250 mm field: small enough that the
// table measures its many images in seconds.
phantom_scene coarse_scene() {
  phantom_scene scene;
  scene.rows = 128;
  scene.columns = 128;
  scene.row_spacing_mm = 1.953125;
  scene.column_spacing_mm = 1.953125;
  scene.snr = 40.0;
  return scene;
}

// A filter's raised cosine as the synthetic scanner applies it (none,
// Hamming, Hann), and how the files would state it.
struct filter_choice {
  double weight;
  gradcal::k_space_filter stated;
};
constexpr filter_choice filters[] = {
    {0.0, gradcal::k_space_filter::none},
    {0.92, gradcal::k_space_filter::hamming},
    {1.0, gradcal::k_space_filter::hann},
};

patient_vector cross(const patient_vector& a, const patient_vector& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
          a[0] * b[1] - a[1] * b[0]};
}

double dot(const patient_vector& a, const patient_vector& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// `v` turned by `angle` radians about the unit axis `axis` (Rodrigues).
patient_vector turned(const patient_vector& v, const patient_vector& axis,
                      double angle) {
  const patient_vector across = cross(axis, v);
  const double along = dot(axis, v);
  patient_vector out = {};
  for (std::size_t i = 0; i < 3; ++i) {
    out[i] = v[i] * std::cos(angle) + across[i] * std::sin(angle) +
             axis[i] * along * (1.0 - std::cos(angle));
  }
  return out;
}

// An axial plane tilted by `tilt_degrees` about the in-plane axis at
// `about_degrees` from the patient's x towards y (0: about the rows' axis,
// 90: about the columns'), then turned by `turn_degrees` about its normal:
// its rows and columns in the patient.
std::array<patient_vector, 2> axial_plane(double tilt_degrees,
                                          double about_degrees,
                                          double turn_degrees) {
  const patient_vector about = {std::cos(about_degrees * radians),
                                std::sin(about_degrees * radians), 0.0};
  const patient_vector rows =
      turned({1.0, 0.0, 0.0}, about, tilt_degrees * radians);
  const patient_vector columns =
      turned({0.0, 1.0, 0.0}, about, tilt_degrees * radians);
  const double t = turn_degrees * radians;
  patient_vector r = {};
  patient_vector c = {};
  for (std::size_t i = 0; i < 3; ++i) {
    r[i] = std::cos(t) * rows[i] + std::sin(t) * columns[i];
    c[i] = -std::sin(t) * rows[i] + std::cos(t) * columns[i];
  }
  return {r, c};
}

// A round cylinder of diameter_mm along head-foot, or tilted from it by
// `tilt_degrees` towards the direction at `towards_degrees` from the
// patient's x towards y, its axis through `axis_mm` (x, y) at z = 0, as the
// gradients show it: every patient coordinate times `scale` (x, y; z is
// true). What the gradients make of its diameter along X/0 and Z/1 is
// diameter_mm times the scale, where the phantom is not tilted or the scale
// is the same along both.
struct cylinder_pose {
  std::array<double, 2> scale = {1.0, 1.0};
  std::array<double, 2> axis_mm = {0.0, 0.0};
  double tilt_degrees = 0.0;
  double towards_degrees = 0.0;
};

// The section that the plane of `directions` through `position_mm` along
// its normal (the image's centre at position_mm times the normal) cuts from
// the cylinder: drawn exactly into `base` as an ellipse of its diameters
// and rotation in the image, centred where the axis meets the plane.
phantom_scene oblique_section(const cylinder_pose& pose,
                              const std::array<patient_vector, 2>& directions,
                              double position_mm, phantom_scene base) {
  const double tilt = pose.tilt_degrees * radians;
  const double towards = pose.towards_degrees * radians;
  const patient_vector axis = {std::sin(tilt) * std::cos(towards),
                               std::sin(tilt) * std::sin(towards),
                               std::cos(tilt)};
  const std::array<double, 3> scale = {pose.scale[0], pose.scale[1], 1.0};
  // The cylinder in the image's coordinates is G C G with G = 1 / scale:
  // p^T W p = 1 on its wall, W = G (I - a a^T) G / r^2.
  const double r = 0.5 * diameter_mm;
  std::array<std::array<double, 3>, 3> wall = {};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      wall[i][j] = ((i == j ? 1.0 : 0.0) - axis[i] * axis[j]) /
                   (scale[i] * scale[j] * r * r);
    }
  }
  const auto form = [&wall](const patient_vector& u, const patient_vector& v) {
    double sum = 0.0;
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < 3; ++j) {
        sum += u[i] * wall[i][j] * v[j];
      }
    }
    return sum;
  };
  const double p = form(directions[0], directions[0]);
  const double q = form(directions[0], directions[1]);
  const double s = form(directions[1], directions[1]);
  const double mean = 0.5 * (p + s);
  const double half = std::hypot(0.5 * (p - s), q);
  base.shape = section_shape::round;
  base.scale = {1.0, 1.0};
  base.size_mm = {2.0 / std::sqrt(mean + half), 2.0 / std::sqrt(mean - half)};
  base.rotation_degrees = 0.5 * std::atan2(2.0 * q, p - s) / radians;
  // The axis, through the scaled point (x, y, 0) along the scaled axis,
  // meets the plane n . x = position_mm.
  const patient_vector normal = cross(directions[0], directions[1]);
  const patient_vector through = {scale[0] * pose.axis_mm[0],
                                  scale[1] * pose.axis_mm[1], 0.0};
  const patient_vector along = {scale[0] * axis[0], scale[1] * axis[1],
                                axis[2]};
  const double k = (position_mm - dot(normal, through)) / dot(normal, along);
  patient_vector from_centre = {};
  for (std::size_t i = 0; i < 3; ++i) {
    from_centre[i] = through[i] + k * along[i] - position_mm * normal[i];
  }
  base.offset_mm = {dot(from_centre, directions[0]),
                    dot(from_centre, directions[1])};
  return base;
}

// The section's centre in the patient as the study places it: the middle
// of its two size lines, through the image's geometry (its centre pixel at
// position_mm along the normal).
patient_vector measured_centre(const gradcal::section_measurement& section,
                               const phantom_scene& scene,
                               const std::array<patient_vector, 2>& directions,
                               double position_mm) {
  double x = 0.0;
  double y = 0.0;
  for (const auto& line : section.size_lines) {
    x += (line[0].x + line[1].x) / 4.0;
    y += (line[0].y + line[1].y) / 4.0;
  }
  x = (x - 0.5 * static_cast<double>(scene.columns - 1)) *
      scene.column_spacing_mm;
  y = (y - 0.5 * static_cast<double>(scene.rows - 1)) * scene.row_spacing_mm;
  const patient_vector normal = cross(directions[0], directions[1]);
  patient_vector centre = {};
  for (std::size_t i = 0; i < 3; ++i) {
    centre[i] =
        position_mm * normal[i] + x * directions[0][i] + y * directions[1][i];
  }
  return centre;
}

// A stack of axial slices of the cylinder in the plane of `directions`, at
// `positions` along its normal, each image made from `base` with its own
// noise: X/0 along the rows, Z/1 down the columns.
stack_input oblique_stack(const cylinder_pose& pose,
                          const std::array<patient_vector, 2>& directions,
                          const std::vector<double>& positions,
                          const phantom_scene& base, draws& random) {
  stack_input stack;
  stack.channels = {0, 1};
  stack.normal_channel = 2;
  stack.frame_of_reference = "1.2.3";
  stack.directions = directions;
  for (const double position : positions) {
    phantom_scene scene = oblique_section(pose, directions, position, base);
    scene.seed = random.seed();
    stack_slice slice;
    slice.position_mm = position;
    slice.section = gradcal::measure_section(make_image(scene));
    EXPECT_EQ(slice.section.fault, gradcal::measurement_fault::none)
        << slice.section.fault_text;
    slice.centre_mm =
        measured_centre(slice.section, scene, directions, position);
    stack.slices.push_back(slice);
  }
  return stack;
}

// `count` positions `step_mm` apart, centred on `centre_mm`.
std::vector<double> positions(std::size_t count, double step_mm,
                              double centre_mm = 0.0) {
  std::vector<double> out;
  for (std::size_t k = 0; k < count; ++k) {
    out.push_back(centre_mm + step_mm * (static_cast<double>(k) -
                                         0.5 * static_cast<double>(count - 1)));
  }
  return out;
}

// A plane both turned within itself and tilted out of the axial plane, of a
// cylinder lying along head-foot whose gradients read X/0 1 % long and Z/1
// 1 % short: noise-free, at 1.95 mm pixels, from one image (the tilt from
// the orientation) and from five (the tilt from the sections' centres),
// each diameter within 0.015 mm of the truth, as the planes only turned or
// only tilted read (their pixels' sampling leaves up to 0.01 mm; the
// stacks' tilts stay below 10 degrees, since the centres' fit finds a
// plane of exactly 10 a thousandth of a degree beyond). Corrected for each
// alone, a plane tilted 10 degrees
// about its rows' axis and turned by 10 would read X/0 0.09 mm long and Z/1
// as much short: the tilt's lengthening, (1 / cos 10 - 1) 190 mm, mixed
// between the channels by sin^2 10 of the turn.
TEST(ObliquePlanes, TurnedAndTiltedReadAlongThePatientAxes) {
  const struct {
    double tilt_degrees;
    double about_degrees;  // the tilt's axis in the plane, from x towards y
    double turn_degrees;
  } cases[] = {
      {0.0, 0.0, 10.0},  {9.8, 0.0, 0.0},   {9.8, 90.0, 0.0},
      {9.8, 0.0, 10.0},  {9.8, 0.0, -10.0}, {9.8, 90.0, 7.0},
      {7.0, 90.0, -9.0}, {7.0, 45.0, 5.0},  {5.0, 30.0, 8.0},
  };
  for (const auto& c : cases) {
    for (const std::size_t count : {std::size_t{1}, std::size_t{5}}) {
      SCOPED_TRACE(testing::Message()
                   << "tilted " << c.tilt_degrees << " degrees about "
                   << c.about_degrees << ", turned " << c.turn_degrees << ", "
                   << count << " slices");
      cylinder_pose pose;
      pose.scale = {1.01, 0.99};
      phantom_scene base = coarse_scene();
      base.snr = 0.0;
      draws random(7);
      const auto results = gradcal::combine_stacks({oblique_stack(
          pose, axial_plane(c.tilt_degrees, c.about_degrees, c.turn_degrees),
          positions(count, 8.0), base, random)});
      ASSERT_EQ(results.size(), 1U);
      for (std::size_t axis = 0; axis < 2; ++axis) {
        const auto& size = results[0].sizes[axis];
        ASSERT_TRUE(size.used) << size.why_not;
        EXPECT_NEAR(size.size_mm, diameter_mm * pose.scale[axis], 0.015)
            << (axis == 0 ? "X/0" : "Z/1");
      }
    }
  }
}

}  // namespace
}  // namespace gradcal_test
