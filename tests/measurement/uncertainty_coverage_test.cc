// Whether the stated uncertainty holds what the sizes really miss by: one
// table of the kinds of case a scan brings (sub-pixel phases and offsets, a
// tilted phantom, turned and tilted image planes, k-space filters,
// off-resonance along the readout, noise, few and many slices, a one-image
// localizer), each made on synthetic images whose truth is known and each
// checked alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "measurement/phantom_combination.h"
#include "measurement/readout_shift.h"
#include "support/ellipsoid_sections.h"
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

// A filter's raised cosine as the synthetic scanner applies it: none,
// Hamming, Hann.
constexpr double filters[] = {0.0, 0.92, 1.0};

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
  stack.filter = base.k_space_filter == 0.0
                     ? gradcal::k_space_filter::none
                     : gradcal::k_space_filter::not_stated;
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

// One image cannot see the phantom's own tilt: it is taken to lie along the
// bore within 1 degree, any tilt up to that as likely, a standard
// uncertainty of 1 / sqrt(3) degree. Of a plane tilted by 10 degrees about
// its columns' axis, X/0 (truth 191.9 mm) is divided by 1 / cos 10; over
// 10 -+ 0.577 degrees that correction moves it by 191.9 times
// cos(10.577) / cos(10) - 1 = 0.0018275, 0.351 mm, the larger side; Z/1,
// along the axis the plane is tilted about, is not stretched and not
// moved.
TEST(ObliquePlanes, OneImageCarriesThePhantomsUnseenTilt) {
  cylinder_pose pose;
  pose.scale = {1.01, 0.99};
  phantom_scene base = coarse_scene();
  base.snr = 0.0;
  draws random(5);
  const auto results = gradcal::combine_stacks({oblique_stack(
      pose, axial_plane(10.0, 90.0, 0.0), positions(1, 8.0), base, random)});
  ASSERT_EQ(results.size(), 1U);
  const double u = radians / std::sqrt(3.0);
  const double t = 10.0 * radians;
  const double expected =
      191.9 * std::max(std::fabs(std::cos(t + u) / std::cos(t) - 1.0),
                       std::fabs(std::cos(t - u) / std::cos(t) - 1.0));
  EXPECT_NEAR(expected, 0.351, 0.0005);  // the figure worked above
  ASSERT_TRUE(results[0].sizes[0].used) << results[0].sizes[0].why_not;
  EXPECT_NEAR(results[0].sizes[0].budget.tilt_mm, expected, 0.002);
  EXPECT_LT(results[0].sizes[1].budget.tilt_mm, 0.001);
}

// One size as the table counts it: how far it lies from the truth, and the
// standard uncertainty stated for it.
struct counted_size {
  double error_mm = 0.0;
  double stated_mm = 0.0;
};

// The sizes of one row, with what was made to get them for a failure's
// message.
struct row_sizes {
  std::vector<counted_size> sizes;
  std::ostringstream misses;  // the sizes beyond twice their uncertainty

  // The sum of the squares of each part of the stated budgets, in the
  // order of gradcal::budget_parts.
  std::array<double, std::size(gradcal::budget_parts)> part_squares = {};

  void add(double error_mm, double stated_mm, const std::string& what) {
    sizes.push_back({error_mm, stated_mm});
    if (!(std::fabs(error_mm) <= 2.0 * stated_mm)) {
      misses << "    " << what << ": error " << error_mm << " mm, stated "
             << stated_mm << " mm\n";
    }
  }
};

// The ACR phantom's axial slices of diameter_mm (X/0 along the rows, Z/1
// down the columns) or sagittal ones, 190 mm anterior-posterior along the
// rows by `length_mm` head-foot down the columns (Z/1, Y/2): a stack of one
// straight geometry, the scene of each slice made by `scene_at` from its
// position.
stack_input straight_stack(bool round, const std::vector<double>& at,
                           const std::function<phantom_scene(double)>& scene_at,
                           draws& random, gradcal::k_space_filter stated) {
  stack_input stack;
  stack.channels = round ? std::array<std::size_t, 2>{0, 1}
                         : std::array<std::size_t, 2>{1, 2};
  stack.normal_channel = round ? 2 : 0;
  stack.frame_of_reference = "1.2.3";
  if (!round) {
    stack.directions = {patient_vector{0.0, 1.0, 0.0},
                        patient_vector{0.0, 0.0, -1.0}};
  }
  stack.filter = stated;
  for (const double position : at) {
    phantom_scene scene = scene_at(position);
    scene.seed = random.seed();
    stack_slice slice;
    slice.position_mm = position;
    slice.centre_mm = round ? patient_vector{0.0, 0.0, position}
                            : patient_vector{position, 0.0, 0.0};
    slice.section = gradcal::measure_section(make_image(scene));
    EXPECT_EQ(slice.section.fault, gradcal::measurement_fault::none)
        << slice.section.fault_text;
    stack.slices.push_back(slice);
  }
  return stack;
}

// Counts each used size of `result` against `truth` (along_rows,
// along_columns); a rectangle's width without round sections to locate the
// axis is a chord, not used, and not counted.
void count_sizes(const gradcal::stack_result& result,
                 const std::array<double, 2>& truth, const std::string& what,
                 row_sizes& row) {
  for (std::size_t axis = 0; axis < 2; ++axis) {
    const gradcal::stack_size& size = result.sizes[axis];
    if (size.used) {
      row.add(size.size_mm - truth[axis], size.uncertainty_mm,
              what + (axis == 0 ? ", along the rows" : ", down the columns"));
      for (std::size_t i = 0; i < row.part_squares.size(); ++i) {
        const double part = size.budget.*gradcal::budget_parts[i].part;
        row.part_squares[i] += part * part;
      }
    }
  }
}

// What a series of the straight rows varies, beside its random offset of
// up to 15 mm (and so its sub-pixel phases) and gradient errors of up to 2 %.
struct straight_plan {
  bool round = true;
  std::size_t slices = 1;
  double snr = 40.0;
  double filter = 0.0;  // the raised cosine's weight
  gradcal::k_space_filter stated = gradcal::k_space_filter::none;
  // The scale's drift along the stack per mm of position, from the
  // gradients' non-linearity.
  double drift_per_mm = 0.0;
  double first_mm = 0.0;  // the first slice's position
};

// One series of a straight plan, its slices 5 mm apart from first_mm; its
// sizes counted against the truth where the size is given: at the
// isocentre where the slices span it, else at their nearest end.
void straight_series(const straight_plan& plan, draws& random, row_sizes& row) {
  phantom_scene scene = coarse_scene();
  scene.shape = plan.round ? section_shape::round : section_shape::rectangular;
  scene.size_mm = plan.round ? std::array<double, 2>{190.0, 190.0}
                             : std::array<double, 2>{190.0, 148.0};
  scene.offset_mm = {random.within(-15.0, 15.0), random.within(-15.0, 15.0)};
  const std::array<double, 2> scale = {random.within(0.98, 1.02),
                                       random.within(0.98, 1.02)};
  scene.snr = plan.snr;
  scene.k_space_filter = plan.filter;
  std::vector<double> at;
  for (std::size_t k = 0; k < plan.slices; ++k) {
    at.push_back(plan.first_mm + 5.0 * static_cast<double>(k));
  }
  const auto scene_at = [&](double position) {
    phantom_scene slice = scene;
    const double drift = 1.0 + plan.drift_per_mm * position;
    slice.scale = {scale[0] * drift, scale[1] * drift};
    return slice;
  };
  const double given_at =
      std::clamp(0.0, at.front(), at.back());  // the nearest to 0
  const auto results = gradcal::combine_stacks(
      {straight_stack(plan.round, at, scene_at, random, plan.stated)});
  std::ostringstream what;
  what << (plan.round ? "round" : "rectangular") << ", " << plan.slices
       << " slices from " << plan.first_mm << " mm, offset "
       << scene.offset_mm[0] << ", " << scene.offset_mm[1] << " mm, SNR "
       << plan.snr << ", filter " << plan.filter;
  count_sizes(results.at(0), true_size_mm(scene_at(given_at)), what.str(), row);
}

// One series of the oblique rows: a stack of `slices` axial slices 8 mm
// apart about the isocentre in the plane of `directions`, of the cylinder
// scaled as `pose` says, at a random offset of up to 10 mm, SNR 15 to 240,
// and lying as a phantom aligned with the bore lies: its axis tilted in a
// random direction by up to the degree that one oblique image, which
// cannot see it, allows for.
void oblique_series(cylinder_pose pose,
                    const std::array<patient_vector, 2>& directions,
                    std::size_t slices, draws& random, const std::string& plane,
                    row_sizes& row) {
  pose.axis_mm = {random.within(-10.0, 10.0), random.within(-10.0, 10.0)};
  pose.tilt_degrees = random.within(0.0, gradcal::largest_axis_angle_degrees);
  pose.towards_degrees = random.within(0.0, 360.0);
  phantom_scene base = coarse_scene();
  base.snr = random.snr();
  const auto results = gradcal::combine_stacks(
      {oblique_stack(pose, directions, positions(slices, 8.0), base, random)});
  std::ostringstream what;
  what << plane << ", phantom tilted " << pose.tilt_degrees << " towards "
       << pose.towards_degrees << ", " << slices << " slices, SNR " << base.snr;
  count_sizes(results.at(0),
              {diameter_mm * pose.scale[0], diameter_mm * pose.scale[1]},
              what.str(), row);
}

// The plane's angles, kept where the study measures it: its normal and its
// rows and columns each within 10 degrees of their patient axes.
std::array<patient_vector, 2> measured_plane(double tilt, double about,
                                             double turn) {
  const auto directions = axial_plane(tilt, about, turn);
  const std::array<patient_vector, 3> axes = {
      directions[0], directions[1], cross(directions[0], directions[1])};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_GE(std::fabs(axes[i][i]), std::cos(10.0 * radians))
        << "a plane the study refuses: tilt " << tilt << " about " << about
        << ", turn " << turn;
  }
  return directions;
}

// One pair of series of the off-resonance rows, 1 to 5 axial slices of
// one geometry each, the first read out along the rows (X/0), the second
// down the columns (Z/1). Counted are each channel's phase-encoded size
// against the truth or, with `effect`, its readout size less its
// phase-encoded one against the stretch the off-resonance gives it.
void off_resonance_series(draws& random, row_sizes& row, bool effect) {
  for (int s = 0; s < 6; ++s) {
    phantom_scene scene = coarse_scene();
    scene.offset_mm = {random.within(-15.0, 15.0), random.within(-15.0, 15.0)};
    scene.scale = {random.within(0.98, 1.02), random.within(0.98, 1.02)};
    scene.snr = random.snr();
    scene.off_resonance_hz_per_mm = random.within(0.05, 0.3);
    scene.pixel_bandwidth_hz = 130.0;
    const std::vector<double> at = positions(1 + random.below(5), 8.0);
    std::vector<stack_input> stacks;
    for (const std::size_t readout : {std::size_t{0}, std::size_t{1}}) {
      scene.readout_axis = readout;
      stacks.push_back(straight_stack(
          true, at, [&scene](double) { return scene; }, random,
          gradcal::k_space_filter::none));
    }
    const auto results = gradcal::combine_stacks(stacks);
    const double stretch =
        1.0 + scene.off_resonance_hz_per_mm * 1.953125 / 130.0;
    for (std::size_t axis = 0; axis < 2; ++axis) {
      const double truth = diameter_mm * scene.scale[axis];
      const gradcal::channel_result phase =
          gradcal::combine_channel({results.at(1 - axis).sizes[axis]});
      const gradcal::channel_result readout =
          gradcal::combine_channel({results.at(axis).sizes[axis]});
      std::ostringstream what;
      what << (axis == 0 ? "X/0" : "Z/1") << ", " << at.size() << " slices, "
           << scene.off_resonance_hz_per_mm << " Hz per mm, SNR " << scene.snr;
      if (!effect) {
        EXPECT_TRUE(phase.measured) << what.str();
        row.add(phase.size_mm - truth, phase.uncertainty_mm, what.str());
        continue;
      }
      const gradcal::off_resonance_effect found =
          gradcal::readout_against_phase(readout, phase, true);
      EXPECT_TRUE(found.measured) << what.str();
      row.add(found.effect_mm - truth * (stretch - 1.0), found.uncertainty_mm,
              what.str());
    }
  }
}

// One image without noise, round (an axial section across the cylinder)
// or rectangular (a sagittal one along it), shifted by eighths of a pixel
// down its columns and by half a pixel along its rows, unfiltered or with
// a Hamming or Hann filter that the files do not state, its sizes counted.
// A rectangle's width is a chord, with no axis located: never used.
void one_image_at_every_eighth(bool round, row_sizes& row) {
  for (const double filter : filters) {
    for (const double dx : {0.0, 0.5}) {
      for (int eighths = 0; eighths < 8; ++eighths) {
        phantom_scene scene = coarse_scene();
        scene.snr = 0.0;
        scene.k_space_filter = filter;
        if (!round) {
          scene.shape = section_shape::rectangular;
          scene.size_mm = {185.0, 148.0};
        }
        scene.offset_mm = {(3.0 + dx) * scene.column_spacing_mm,
                           (-2.0 + eighths / 8.0) * scene.row_spacing_mm};
        stack_input stack;
        stack.channels = round ? std::array<std::size_t, 2>{0, 1}
                               : std::array<std::size_t, 2>{1, 2};
        stack.normal_channel = round ? 2 : 0;
        stack.slices.resize(1);
        stack.slices[0].section = gradcal::measure_section(make_image(scene));
        std::ostringstream what;
        what << "filter " << filter << ", shift " << dx << ", " << eighths
             << "/8";
        const auto results = gradcal::combine_stacks({stack});
        if (!round) {
          EXPECT_FALSE(results.at(0).sizes[0].used)
              << "a chord, with no axis located: " << what.str();
        }
        count_sizes(results.at(0), true_size_mm(scene), what.str(), row);
      }
    }
  }
}

// The kinds of case, each alone. A row gives its series its own seeded
// numbers, so that each is the same wherever and whenever it runs.
//
// A row is held to a stated uncertainty of at most largest_ratio times the
// root-mean-square error: 3, but for the rows marked below, where the
// budget's fixed parts, kept for what real scans show, are larger than
// what clean synthetic images miss by. Those parts are the sampling's 0.01
// pixel (round) and 0.015 (rectangular), the edge definition's 0.005 and
// 0.01 of a stated unfiltered acquisition, each slice's noise of at least
// 0.01 pixel, and each section's centre of at least 0.05 pixel, which the
// tilt's term carries at no tilt as the lengthening of a tilt that the
// centres could not see: at SNR 240 the sizes miss by 0.004 pixel (root
// mean square) and the budget states 0.023. Each such row is held to its
// own figure, so that it cannot grow unseen.
struct coverage_row {
  const char* kind;
  std::function<void(draws&, row_sizes&)> series;
  double largest_ratio = 3.0;
};

const coverage_row coverage_rows[] = {
    // A filtered rectangle's length is 0.36 pixel short at its worst
    // phase: the edge model is an unfiltered step.
    {"one round image at every eighth of a pixel, filters not stated",
     [](draws&, row_sizes& row) { one_image_at_every_eighth(true, row); }},
    {"one rectangular image at every eighth of a pixel, filters not stated",
     [](draws&, row_sizes& row) { one_image_at_every_eighth(false, row); }},
    // Everything at once, each series one geometry for all its slices:
    // round and rectangular, offsets, gradient errors, SNR 15 to 240, no,
    // Hamming or Hann filter not stated, the undershoot clipped or not, one
    // to four slices.
    {"mixed: offsets, gradients, noise, filters not stated, 1 to 4 slices",
     [](draws& random, row_sizes& row) {
       for (int s = 0; s < 90; ++s) {
         phantom_scene scene = coarse_scene();
         const bool round = s % 2 == 0;
         scene.shape =
             round ? section_shape::round : section_shape::rectangular;
         scene.size_mm = round ? std::array<double, 2>{190.0, 190.0}
                               : std::array<double, 2>{185.0, 148.0};
         scene.offset_mm = {random.within(-15.0, 15.0),
                            random.within(-15.0, 15.0)};
         scene.scale = {random.within(0.98, 1.02), random.within(0.98, 1.02)};
         scene.snr = random.snr();
         scene.k_space_filter = filters[random.below(3)];
         scene.clip_undershoot = random.below(2) == 0;
         const std::size_t count = 1 + random.below(4);
         std::vector<double> at;
         for (std::size_t k = 0; k < count; ++k) {
           at.push_back(5.0 * static_cast<double>(k));
         }
         std::ostringstream what;
         what << (round ? "round" : "rectangular") << ", " << count
              << " slices, SNR " << scene.snr << ", filter "
              << scene.k_space_filter << ", clipped " << scene.clip_undershoot;
         count_sizes(gradcal::combine_stacks(
                         {straight_stack(
                             round, at, [&scene](double) { return scene; },
                             random, gradcal::k_space_filter::not_stated)})
                         .at(0),
                     true_size_mm(scene), what.str(), row);
       }
     }},
    {"random offsets and sub-pixel phases",
     [](draws& random, row_sizes& row) {
       for (int s = 0; s < 16; ++s) {
         straight_plan plan;
         plan.round = s % 2 == 0;
         plan.slices = 1 + random.below(4);
         straight_series(plan, random, row);
       }
     },
     4.0},
    {"SNR 15",
     [](draws& random, row_sizes& row) {
       for (int s = 0; s < 12; ++s) {
         straight_plan plan;
         plan.round = s % 2 == 0;
         plan.slices = 1 + random.below(4);
         plan.snr = 15.0;
         straight_series(plan, random, row);
       }
     }},
    {"SNR 240",
     [](draws& random, row_sizes& row) {
       for (int s = 0; s < 12; ++s) {
         straight_plan plan;
         plan.round = s % 2 == 0;
         plan.slices = 1 + random.below(4);
         plan.snr = 240.0;
         straight_series(plan, random, row);
       }
     },
     6.0},
    {"SNR between 15 and 240",
     [](draws& random, row_sizes& row) {
       for (int s = 0; s < 12; ++s) {
         straight_plan plan;
         plan.round = s % 2 == 0;
         plan.slices = 1 + random.below(4);
         plan.snr = random.snr();
         straight_series(plan, random, row);
       }
     }},
    {"Hamming and Hann filters, stated",
     [](draws& random, row_sizes& row) {
       for (int s = 0; s < 16; ++s) {
         straight_plan plan;
         plan.round = s % 2 == 0;
         plan.slices = 1 + random.below(4);
         const bool hamming = random.below(2) == 0;
         plan.filter = hamming ? 0.92 : 1.0;
         plan.stated = hamming ? gradcal::k_space_filter::hamming
                               : gradcal::k_space_filter::hann;
         straight_series(plan, random, row);
       }
     }},
    {"one slice",
     [](draws& random, row_sizes& row) {
       for (int s = 0; s < 16; ++s) {
         straight_plan plan;
         plan.round = s % 2 == 0;
         plan.snr = random.snr();
         straight_series(plan, random, row);
       }
     }},
    {"three slices",
     [](draws& random, row_sizes& row) {
       for (int s = 0; s < 10; ++s) {
         straight_plan plan;
         plan.round = s % 2 == 0;
         plan.slices = 3;
         plan.snr = random.snr();
         straight_series(plan, random, row);
       }
     },
     3.5},
    // Many slices along a drift of up to 0.4 mm per 100 mm, spanning the
    // isocentre or not.
    {"twelve slices along a drift",
     [](draws& random, row_sizes& row) {
       for (int s = 0; s < 6; ++s) {
         straight_plan plan;
         plan.round = s % 2 == 0;
         plan.slices = 12;
         plan.snr = random.snr();
         plan.drift_per_mm = random.within(-0.00002, 0.00002);
         plan.first_mm = random.within(-60.0, 10.0);
         straight_series(plan, random, row);
       }
     },
     4.0},
    // Tilts up to 8 degrees in any direction, three to six slices 15 mm
    // apart, no, Hamming or Hann filter not stated.
    {"phantom tilted up to 8 degrees",
     [](draws& random, row_sizes& row) {
       for (int s = 0; s < 24; ++s) {
         cylinder_pose pose;
         pose.tilt_degrees = random.within(0.0, 8.0);
         pose.towards_degrees = random.within(0.0, 180.0);
         pose.axis_mm = {random.within(-5.0, 5.0), random.within(-5.0, 5.0)};
         phantom_scene base = coarse_scene();
         base.snr = random.snr();
         base.k_space_filter = filters[random.below(3)];
         const std::size_t count = 3 + random.below(4);
         const auto results = gradcal::combine_stacks(
             {oblique_stack(pose, axial_plane(0.0, 0.0, 0.0),
                            positions(count, 15.0), base, random)});
         std::ostringstream what;
         what << "tilt " << pose.tilt_degrees << " towards "
              << pose.towards_degrees << ", found "
              << results.at(0).tilt.degrees << ", " << count
              << " slices, filter " << base.k_space_filter << ", SNR "
              << base.snr;
         count_sizes(results.at(0), {diameter_mm, diameter_mm}, what.str(),
                     row);
       }
     }},
    // Gradients 2 to 4 % apart, which a turn of 5 to 10 degrees mixes by
    // 0.03 to 0.23 mm.
    {"images turned up to 10 degrees",
     [](draws& random, row_sizes& row) {
       for (int s = 0; s < 12; ++s) {
         cylinder_pose pose;
         pose.scale = {random.within(1.01, 1.02), random.within(0.98, 0.99)};
         const double turn =
             (s % 2 == 0 ? 1.0 : -1.0) * random.within(5.0, 10.0);
         std::ostringstream plane;
         plane << "turned " << turn;
         oblique_series(pose, measured_plane(0.0, 0.0, turn),
                        1 + random.below(5), random, plane.str(), row);
       }
     }},
    {"planes tilted up to 10 degrees",
     [](draws& random, row_sizes& row) {
       for (int s = 0; s < 12; ++s) {
         cylinder_pose pose;
         pose.scale = {random.within(0.98, 1.02), random.within(0.98, 1.02)};
         const double tilt = random.within(0.0, 9.8);
         const double about = random.within(0.0, 180.0);
         std::ostringstream plane;
         plane << "tilted " << tilt << " about " << about;
         oblique_series(pose, measured_plane(tilt, about, 0.0),
                        1 + random.below(5), random, plane.str(), row);
       }
     }},
    // Tilted about the rows' or the columns' axis (a turn added to a tilt
    // about a diagonal would take a row beyond 10 degrees), and turned.
    {"planes both turned and tilted",
     [](draws& random, row_sizes& row) {
       for (int s = 0; s < 12; ++s) {
         cylinder_pose pose;
         pose.scale = {random.within(0.98, 1.02), random.within(0.98, 1.02)};
         const double tilt = random.within(0.0, 9.8);
         const double about = 90.0 * static_cast<double>(random.below(2));
         // What the tilt leaves of the row's or column's 10 degrees.
         const double room =
             std::acos(std::cos(10.0 * radians) / std::cos(tilt * radians)) /
             radians;
         const double turn = random.within(-room, room);
         std::ostringstream plane;
         plane << "tilted " << tilt << " about " << about << ", turned "
               << turn;
         oblique_series(pose, measured_plane(tilt, about, turn),
                        1 + random.below(5), random, plane.str(), row);
       }
     }},
    // A sphere of 150 to 190 mm, its channels' scales 0.98 to 1.02 apart,
    // in 7 to 13 planes 10 mm apart tilted up to 10 degrees about the rows'
    // or the columns' axis, no, Hamming or Hann filter, the unfiltered ones
    // stated so or not stated: the axis that runs partly head-foot mixes in
    // that channel's scale.
    {"a sphere in planes tilted up to 10 degrees",
     [](draws& random, row_sizes& row) {
       for (int s = 0; s < 12; ++s) {
         const double diameter = random.within(150.0, 190.0);
         const patient_vector scale = {random.within(0.98, 1.02),
                                       random.within(0.98, 1.02),
                                       random.within(0.98, 1.02)};
         const double tilt = random.within(0.0, 10.0);
         const double about = 90.0 * static_cast<double>(random.below(2));
         const std::array<patient_vector, 2> plane =
             axial_plane(tilt, about, 0.0);
         phantom_scene base = coarse_scene();
         base.snr = random.snr();
         base.k_space_filter = filters[random.below(3)];
         const gradcal::k_space_filter stated =
             base.k_space_filter == 0.0 && random.below(2) == 0
                 ? gradcal::k_space_filter::none
                 : gradcal::k_space_filter::not_stated;
         const std::size_t count = 7 + random.below(7);
         stack_input stack = measured_sphere_stack(
             diameter, scale, plane,
             positions(count, 10.0, random.within(-5.0, 5.0)), base,
             [&random](double) { return random.seed(); });
         stack.filter = stated;
         const auto results = gradcal::combine_stacks({stack});
         std::ostringstream what;
         what << diameter << " mm sphere, scales " << scale[0] << " "
              << scale[1] << " " << scale[2] << ", tilted " << tilt << " about "
              << about << ", " << count << " slices, filter "
              << base.k_space_filter << ", SNR " << base.snr;
         EXPECT_EQ(results.at(0).form, gradcal::phantom_form::sphere)
             << what.str();
         count_sizes(results.at(0), {diameter * scale[0], diameter * scale[1]},
                     what.str(), row);
       }
     }},
    // Two series of one geometry with the phase encoding exchanged, an
    // off-resonance of 0.05 to 0.3 Hz per mm along each one's readout
    // stretching the readout's size by up to 0.45 % (0.3 Hz per mm times
    // 1.95 mm over 130 Hz per pixel): each channel's size is the one
    // measured along its phase encoding, and the readout's less it is the
    // off-resonance's effect.
    {"off-resonance along the readout: the phase-encoded sizes",
     [](draws& random, row_sizes& row) {
       off_resonance_series(random, row, false);
     }},
    {"off-resonance along the readout: its effect on the readout's size",
     [](draws& random, row_sizes& row) {
       off_resonance_series(random, row, true);
     }},
    // The localizers of several makers, noise-free, each shifted by a
    // quarter and half a pixel along its rows and down its columns with
    // its spectrum (the band-limited image of the moved phantom).
    {"one-image localizer shifted by quarter and half pixels",
     [](draws& random, row_sizes& row) {
       const struct {
         const char* name;
         phantom_scene (*structure)(phantom_scene);
       } localizers[] = {
           {"plain", [](phantom_scene scene) { return scene; }},
           {"wall slots", with_wall_slots},
           {"bar across", with_bar_across},
       };
       for (const auto& localizer : localizers) {
         gradcal::stack_size unshifted;
         // Along the rows, down the columns, and both, in pixels.
         const std::array<double, 2> shifts[] = {{0.0, 0.0}, {0.25, 0.0},
                                                 {0.5, 0.0}, {0.0, 0.25},
                                                 {0.0, 0.5}, {0.5, 0.5}};
         for (const auto& [dx, dy] : shifts) {
           phantom_scene scene;  // 256 x 256 pixels of 0.98 mm
           scene.shape = section_shape::rectangular;
           scene.size_mm = {190.0, 148.0};
           scene.anterior = {-1.0, 0.0};
           scene = localizer.structure(scene);
           scene.offset_mm = {(1.0 + dx) * scene.column_spacing_mm,
                              (-3.0 + dy) * scene.row_spacing_mm};
           const auto results = gradcal::combine_stacks({straight_stack(
               false, {0.0}, [&scene](double) { return scene; }, random,
               gradcal::k_space_filter::none)});
           std::ostringstream what;
           what << localizer.name << ", shifted " << dx << ", " << dy
                << " pixel";
           count_sizes(results.at(0), true_size_mm(scene), what.str(), row);
           // Its length stays within twice its stated uncertainty of
           // where the unshifted image puts it.
           const gradcal::stack_size& length = results.at(0).sizes[1];
           if (dx == 0.0 && dy == 0.0) {
             unshifted = length;
           }
           EXPECT_LE(std::fabs(length.size_mm - unshifted.size_mm),
                     2.0 * unshifted.uncertainty_mm)
               << what.str() << ": " << length.size_mm << " mm against "
               << unshifted.size_mm << " +- " << unshifted.uncertainty_mm
               << " unshifted";
         }
       }
     },
     3.5},
};

// Returns a seed made from a row's kind (FNV-1a of its text), so that each
// row draws its own numbers whatever rows stand before it.
std::uint64_t seed_of(const std::string& kind) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : kind) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  }
  return hash;
}

// Every kind of case alone: the true error lies within twice the stated
// uncertainty in at least 90 % of its sizes, and the stated uncertainty is
// at most largest_ratio times the root-mean-square error (root mean
// squares over the row's sizes), so that it neither misses nor overstates.
class UncertaintyCoverage : public testing::TestWithParam<coverage_row> {};

TEST_P(UncertaintyCoverage, WithinTwiceTheStatedUncertainty) {
  const coverage_row& kind = GetParam();
  draws random(seed_of(kind.kind));
  row_sizes row;
  kind.series(random, row);
  const auto n = static_cast<double>(row.sizes.size());
  ASSERT_GT(n, 0.0) << kind.kind;
  double covered = 0.0;
  double error_squares = 0.0;
  double stated_squares = 0.0;
  for (const counted_size& size : row.sizes) {
    covered += std::fabs(size.error_mm) <= 2.0 * size.stated_mm ? 1.0 : 0.0;
    error_squares += size.error_mm * size.error_mm;
    stated_squares += size.stated_mm * size.stated_mm;
  }
  const double coverage = covered / n;
  const double rms_error = std::sqrt(error_squares / n);
  const double rms_stated = std::sqrt(stated_squares / n);
  const double ratio = rms_stated / rms_error;
  std::ostringstream budget;
  for (std::size_t i = 0; i < row.part_squares.size(); ++i) {
    budget << (i == 0 ? "" : ", ") << gradcal::budget_parts[i].name << " "
           << std::sqrt(row.part_squares[i] / n);
  }
  EXPECT_TRUE(coverage >= 0.9 && ratio <= kind.largest_ratio)
      << kind.kind << ": " << covered << " of " << n << " sizes ("
      << 100.0 * coverage << " %) within twice their uncertainty, stated "
      << rms_stated << " mm against an error of " << rms_error
      << " mm (root mean squares), ratio " << ratio << " (at most "
      << kind.largest_ratio
      << "); the budget's parts (root mean squares, mm): " << budget.str()
      << "\n"
      << row.misses.str();
}

// A row is printed as its kind.
void PrintTo(const coverage_row& row, std::ostream* out) { *out << row.kind; }

// Each row's test is named after its kind.
std::string row_name(const testing::TestParamInfo<coverage_row>& info) {
  std::string name;
  for (const char* c = info.param.kind; *c != '\0'; ++c) {
    const bool word = std::isalnum(static_cast<unsigned char>(*c)) != 0;
    if (word) {
      name += *c;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') {
    name.pop_back();
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Kinds, UncertaintyCoverage,
                         testing::ValuesIn(coverage_rows), row_name);

}  // namespace
}  // namespace gradcal_test
