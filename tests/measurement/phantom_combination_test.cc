#include "measurement/phantom_combination.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/ellipsoid_sections.h"
#include "support/synthetic_phantom.h"

namespace gradcal_test {
namespace {

using gradcal::phantom_form;
using gradcal::section_shape;
using gradcal::size_meaning;
using gradcal::stack_input;
using gradcal::stack_slice;

constexpr std::size_t lr = 0;  // X/0
constexpr std::size_t ap = 1;  // Z/1
constexpr std::size_t hf = 2;  // Y/2

stack_slice measured_slice(const phantom_scene& scene, double position_mm,
                           const gradcal::patient_vector& centre_mm) {
  stack_slice slice;
  slice.position_mm = position_mm;
  slice.centre_mm = centre_mm;
  slice.section = gradcal::measure_section(make_image(scene));
  EXPECT_EQ(slice.section.fault, gradcal::measurement_fault::none)
      << "slice at " << position_mm << " mm";
  return slice;
}

const char* form_name(phantom_form form) {
  switch (form) {
    case phantom_form::cylinder_across:
      return "cylinder_across";
    case phantom_form::sphere:
      return "sphere";
    case phantom_form::cylinder_along:
      return "cylinder_along";
    case phantom_form::box:
      return "box";
  }
  return "?";
}

// ACR axial slices: one stack, normal head-foot, centres on the axis at
// x = axis_x_mm.
stack_input axial_stack(const std::vector<double>& positions,
                        double axis_x_mm = 0.0,
                        const std::string& frame = "1.2.3") {
  stack_input stack;
  stack.channels = {lr, ap};
  stack.normal_channel = hf;
  stack.frame_of_reference = frame;
  const cylinder_phantom acr;
  for (const double z : positions) {
    stack.slices.push_back(measured_slice(
        cylinder_slice(acr, cylinder_plane::axial, z, 0.0, coarse_scene()), z,
        {axis_x_mm, 0.0, z}));
  }
  return stack;
}

// ACR sagittal slices at these left-right positions from the axis; rows
// along anterior-posterior, columns head-foot.
stack_input sagittal_stack(const std::vector<double>& positions,
                           double axis_x_mm = 0.0,
                           const std::string& frame = "1.2.3") {
  stack_input stack;
  stack.channels = {ap, hf};
  stack.normal_channel = lr;
  stack.frame_of_reference = frame;
  const cylinder_phantom acr;
  for (const double x : positions) {
    stack.slices.push_back(measured_slice(
        cylinder_slice(acr, cylinder_plane::sagittal, x, 0.0, coarse_scene()),
        axis_x_mm + x, {axis_x_mm + x, 0.0, 0.0}));
  }
  return stack;
}

// A sphere of this diameter, its centre at centre_mm along the slices'
// normal, sliced at `positions` as the scanner places them. A gradient error
// of the slice channel, slice_scale, places a slice prescribed at p at
// p / slice_scale in the phantom; the image's own scale is image_scale.
stack_input sphere_stack(double diameter_mm, double centre_mm,
                         const std::vector<double>& positions,
                         double slice_scale, double image_scale) {
  stack_input stack;
  stack.channels = {lr, ap};
  stack.normal_channel = hf;
  stack.frame_of_reference = "1.2.3";
  const double radius = 0.5 * diameter_mm;
  for (const double p : positions) {
    const double z = p / slice_scale - centre_mm;
    if (std::fabs(z) >= 0.95 * radius) {
      continue;  // a small section near the pole: not worth measuring here
    }
    phantom_scene scene = coarse_scene();
    const double chord = 2.0 * std::sqrt(radius * radius - z * z);
    scene.size_mm = {chord, chord};
    scene.scale = {image_scale, image_scale};
    scene.seed = static_cast<std::uint64_t>(1000.0 + p);
    stack.slices.push_back(measured_slice(scene, p, {0.0, 0.0, p}));
  }
  return stack;
}

std::vector<double> every(double step, double from, double to) {
  std::vector<double> positions;
  for (int k = 0; from + k * step <= to + 1e-9; ++k) {
    positions.push_back(from + k * step);
  }
  return positions;
}

// A sphere's diameter comes from how its sections shrink, not from the
// largest of them: a 170 mm sphere whose centre lies between two slices.
TEST(CombineStacks, SphereFromTheChangeOfItsSections) {
  const struct {
    const char* what;
    double step_mm;
    double slice_scale;
    double image_scale;
  } cases[] = {
      {"every 10 mm", 10.0, 1.0, 1.0},
      {"every 5 mm", 5.0, 1.0, 1.0},
      // The slice channel 3 % off: the sections shrink more slowly than a
      // circle's chords with the prescribed position.
      {"every 10 mm, slice channel 3 % large", 10.0, 1.03, 1.0},
      {"every 5 mm, image 2 % small", 5.0, 1.0, 0.98},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const stack_input stack =
        sphere_stack(170.0, 4.0, every(c.step_mm, -80.0, 80.0), c.slice_scale,
                     c.image_scale);
    const auto results = gradcal::combine_stacks({stack});
    ASSERT_EQ(results.size(), 1U);
    EXPECT_STREQ(form_name(results[0].form), "sphere");
    for (const auto& size : results[0].sizes) {
      EXPECT_TRUE(size.used) << size.why_not;
      EXPECT_EQ(size.meaning, size_meaning::diameter);
      const double error = size.size_mm - 170.0 * c.image_scale;
      EXPECT_NEAR(error, 0.0, 0.05);
      EXPECT_LE(std::fabs(error), 2.0 * size.uncertainty_mm);
      // The fit's own part; the method's error of round sections under a
      // filter not stated is 0.04 pixel of 1.953125 mm, 0.078125 mm: the
      // phase's 0.01 pixel (0.01953125 mm) in the sampling, the rest in
      // the edge definition. The sampling also carries twice the slices'
      // noise, as a stack of one size does under a filter that may be
      // there: at SNR 40 more than the phase's part.
      EXPECT_LT(size.budget.edges_mm, 0.05);
      EXPECT_GT(size.budget.sampling_mm, 0.01953125 * std::sqrt(2.0));
      EXPECT_NEAR(size.budget.edge_definition_mm,
                  std::sqrt(0.078125 * 0.078125 - 0.01953125 * 0.01953125),
                  1e-6);
    }
  }
}

// A sphere in planes tilted off the axial plane: the image axis that runs
// partly head-foot mixes in the head-foot channel's scale by sin^2 of the
// tilt (0.15 mm on 170 mm at 10 degrees with that channel 3 % off), which
// the sections' fall along the stack tells and which is taken out. The
// truth is the diameter times each image axis' own channel's scale.
TEST(CombineStacks, SphereInTiltedPlanesReadAlongItsChannels) {
  constexpr double radians = 3.14159265358979323846 / 180.0;
  const struct {
    const char* what;
    double tilt_degrees;
    bool about_rows;  // else about the columns' axis
    double head_foot_scale;
  } cases[] = {
      {"axial, head-foot 3 % large", 0.0, true, 1.03},
      {"3 degrees about the rows, head-foot 3 % large", 3.0, true, 1.03},
      {"10 degrees about the rows, head-foot 3 % large", 10.0, true, 1.03},
      {"10 degrees about the rows, head-foot 3 % small", 10.0, true, 0.97},
      {"10 degrees about the columns, head-foot 3 % large", 10.0, false, 1.03},
      {"10 degrees about the columns, head-foot as the others", 10.0, false,
       1.01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const double t = c.tilt_degrees * radians;
    const gradcal::patient_vector scale = {1.01, 0.99, c.head_foot_scale};
    const std::array<gradcal::patient_vector, 2> directions =
        c.about_rows
            ? std::array<gradcal::patient_vector, 2>{gradcal::patient_vector{
                                                         1.0, 0.0, 0.0},
                                                     {0.0, std::cos(t),
                                                      std::sin(t)}}
            : std::array<gradcal::patient_vector, 2>{
                  gradcal::patient_vector{std::cos(t), 0.0, std::sin(t)},
                  {0.0, 1.0, 0.0}};
    const std::vector<double> positions = every(10.0, -60.0, 60.0);
    const stack_input stack = measured_sphere_stack(
        170.0, scale, directions, positions, coarse_scene(),
        [](double p) { return static_cast<std::uint64_t>(2000.0 + p); });
    ASSERT_EQ(stack.slices.size(), positions.size()) << "every plane cuts it";
    for (const stack_slice& slice : stack.slices) {
      EXPECT_EQ(slice.section.fault, gradcal::measurement_fault::none)
          << "slice at " << slice.position_mm << " mm";
    }
    const auto results = gradcal::combine_stacks({stack});
    ASSERT_EQ(results.size(), 1U);
    ASSERT_STREQ(form_name(results[0].form), "sphere");
    for (std::size_t axis = 0; axis < 2; ++axis) {
      const auto& size = results[0].sizes[axis];
      ASSERT_TRUE(size.used) << size.why_not;
      const double truth = 170.0 * scale[axis];
      EXPECT_NEAR(size.size_mm, truth, 0.04) << "axis " << axis;
      EXPECT_LE(std::fabs(size.size_mm - truth), 2.0 * size.uncertainty_mm)
          << "axis " << axis << ": " << size.size_mm << " +- "
          << size.uncertainty_mm;
    }
  }
}

TEST(CombineStacks, CylinderAcrossGivesItsDiameterInEverySlice) {
  const struct {
    const char* what;
    std::vector<double> positions;
  } cases[] = {
      {"one slice", {0.0}},
      {"two slices", {-30.0, 30.0}},
      {"a series to both ends", every(12.0, -72.0, 72.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto results = gradcal::combine_stacks({axial_stack(c.positions)});
    ASSERT_EQ(results.size(), 1U);
    EXPECT_STREQ(form_name(results[0].form), "cylinder_across");
    for (const auto& size : results[0].sizes) {
      EXPECT_TRUE(size.used);
      EXPECT_EQ(size.meaning, size_meaning::diameter);
      EXPECT_EQ(size.slices, c.positions.size());
      EXPECT_NEAR(size.size_mm, 190.0, 0.05);
    }
  }
}

// A sagittal section of a cylinder: its length always, its width only in a
// plane within 2 mm of the axis that axial sections locate.
TEST(CombineStacks, CylinderAlongCountsItsWidthOnlyAtTheAxis) {
  const double axis_x = 7.3;  // the phantom lies off the magnet's centre
  const struct {
    const char* what;
    std::vector<double> sagittal;  // from the axis
    bool with_axial;
    const char* axial_frame;
    bool width_used;
    std::size_t width_slices;
    const char* why_not;  // a part of it
  } cases[] = {
      {"on the axis", {0.0}, true, "1.2.3", true, 1, ""},
      {"1.9 mm off", {1.9}, true, "1.2.3", true, 1, ""},
      {"2.1 mm off",
       {2.1},
       true,
       "1.2.3",
       false,
       0,
       "the plane lies 2.1 mm from the cylinder's axis, at most 2.0 mm"},
      {"20 mm off",
       {-20.0},
       true,
       "1.2.3",
       false,
       0,
       "the plane lies 20.0 mm from"},
      {"a series: only the slices near the axis",
       {-15.0, -10.0, -5.0, 0.0, 5.0, 10.0, 15.0},
       true,
       "1.2.3",
       true,
       1,
       ""},
      {"a localizer alone",
       {0.0},
       false,
       "",
       false,
       0,
       "no round sections across the cylinder"},
      {"axial sections of another frame of reference",
       {0.0},
       true,
       "9.9",
       false,
       0,
       "no round sections across the cylinder"},
      {"a series alone",
       {-15.0, -10.0, -5.0, 0.0, 5.0, 10.0, 15.0},
       false,
       "",
       false,
       0,
       "no round sections across the cylinder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<stack_input> stacks = {sagittal_stack(c.sagittal, axis_x)};
    if (c.with_axial) {
      stacks.push_back(
          axial_stack({-40.0, -10.0, 20.0, 50.0}, axis_x, c.axial_frame));
    }
    const auto results = gradcal::combine_stacks(stacks);
    ASSERT_EQ(results.size(), stacks.size());
    EXPECT_STREQ(form_name(results[0].form), "cylinder_along");
    const auto& width = results[0].sizes[gradcal::along_rows];
    const auto& length = results[0].sizes[gradcal::along_columns];
    EXPECT_TRUE(length.used);
    EXPECT_EQ(length.meaning, size_meaning::length);
    EXPECT_EQ(length.slices, c.sagittal.size());
    EXPECT_NEAR(length.size_mm, 148.0, 0.05);
    EXPECT_EQ(width.used, c.width_used) << width.why_not;
    EXPECT_EQ(width.slices, c.width_slices);
    if (c.width_used) {
      EXPECT_EQ(width.meaning, size_meaning::width);
      EXPECT_NEAR(width.size_mm, 190.0, 0.05);
    } else {
      EXPECT_EQ(width.meaning, size_meaning::chord);
      EXPECT_NE(width.why_not.find(c.why_not), std::string::npos)
          << width.why_not;
    }
  }
}

// A box keeps both widths in every slice; a cylinder cut along its axis
// shows chords that shrink away from it. One slice cannot tell them apart,
// and is read as a cylinder.
TEST(CombineStacks, BoxToldFromCylinderByTheChangeOfItsWidth) {
  const struct {
    const char* what;
    bool box;
    std::vector<double> positions;
    const char* form;
  } cases[] = {
      {"box, five slices", true, {-40.0, -20.0, 0.0, 20.0, 40.0}, "box"},
      {"box, three slices", true, {-30.0, 0.0, 30.0}, "box"},
      {"box, one slice", true, {0.0}, "cylinder_along"},
      {"cylinder, five slices",
       false,
       {-40.0, -20.0, 0.0, 20.0, 40.0},
       "cylinder_along"},
      {"cylinder, three slices", false, {-30.0, 0.0, 30.0}, "cylinder_along"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stack_input stack;
    if (c.box) {
      stack.channels = {ap, hf};
      stack.normal_channel = lr;
      for (const double x : c.positions) {
        phantom_scene scene = coarse_scene();
        scene.shape = section_shape::rectangular;
        scene.size_mm = {160.0, 120.0};
        stack.slices.push_back(measured_slice(scene, x, {x, 0.0, 0.0}));
      }
    } else {
      stack = sagittal_stack(c.positions);
    }
    const auto results = gradcal::combine_stacks({stack});
    ASSERT_EQ(results.size(), 1U);
    EXPECT_STREQ(form_name(results[0].form), c.form);
    const auto& width = results[0].sizes[gradcal::along_rows];
    const auto& length = results[0].sizes[gradcal::along_columns];
    EXPECT_TRUE(length.used);
    EXPECT_NEAR(length.size_mm, c.box ? 120.0 : 148.0, 0.05);
    EXPECT_EQ(width.used, std::string(c.form) == "box") << width.why_not;
    if (width.used) {
      EXPECT_EQ(width.meaning, size_meaning::length);
      EXPECT_NEAR(width.size_mm, 160.0, 0.05);
    }
  }
}

gradcal::stack_slice given(double along_rows, double along_columns,
                           double residual_mm, double position_mm,
                           section_shape shape = section_shape::round) {
  stack_slice slice;
  slice.position_mm = position_mm;
  slice.section.shape = shape;
  slice.section.size_mm = {along_rows, along_columns};
  slice.section.residual_mm = residual_mm;
  return slice;
}

// The same, with this many used edge points: a round section's own
// uncertainty is then 1.5 * residual * sqrt(8 / points).
stack_slice with_edges(stack_slice slice, std::size_t points) {
  slice.section.edges.assign(points, gradcal::edge_point{});
  return slice;
}

// Sizes of a sphere's sections at these positions: the chords of a 170 mm
// sphere centred at 0, and `scatter` added to every other one.
std::vector<stack_slice> sphere_sections(const std::vector<double>& positions,
                                         double scatter) {
  std::vector<stack_slice> slices;
  double sign = 1.0;
  for (const double p : positions) {
    const double chord = 2.0 * std::sqrt(85.0 * 85.0 - p * p);
    slices.push_back(given(chord + sign * scatter, chord, 0.05, p));
    sign = -sign;
  }
  return slices;
}

// Sections given by hand, without edge points or size lines: each slice's
// own uncertainty is then its floor of 0.01 pixel of 1 mm, and the sampling
// error of round sections 0.04 mm beside twice that noise:
// sqrt(0.04^2 + 0.02^2) = 0.044721 mm, variance 0.002. The size is the straight
// line through the slices, at position 0 where they span it, else at their
// nearest end.
// The outlier rule along a stack, and a sphere's slices: which slices enter.
// A slice further from the stack's trend than four robust standard
// deviations and four of its own uncertainty is left out; the sphere's
// parabola of (size / 2)^2 over the position, each section weighed by its
// own uncertainty, gives its top (worked separately by weighted least
// squares: 169.981814 mm for sections 0.1 mm off the chords in turn).
TEST(CombineStacks, SlicesThatEnterAStack) {
  // A stack that scatters by 0.1 mm from slice to slice, 190.1 and 189.9 in
  // turn at 0 to 80 mm, and a tenth slice at 40 mm `below` under 190 mm.
  // Its robust standard deviation is 1.4826 times the median deviation,
  // 0.1 mm: 0.14826 mm, and a slice more than four of them (0.593 mm) off
  // is left out.
  const auto noisy_stack = [](double below) {
    std::vector<stack_slice> slices;
    for (int k = 0; k <= 8; ++k) {
      slices.push_back(
          given(k % 2 == 0 ? 190.1 : 189.9, 190.0, 0.05, 10.0 * k));
    }
    slices.push_back(given(190.0 - below, 190.0, 0.05, 40.0));
    return slices;
  };
  const struct {
    const char* what;
    std::vector<stack_slice> slices;
    std::size_t count;
    double size_mm;  // not a number: not checked
  } cases[] = {
      // Slices whose own uncertainty is 0.1 mm (residual 0.2 mm, 72 edge
      // points: 1.5 * 0.2 * sqrt(8 / 72)), one of them 0.35 mm off the
      // others: within four of its own uncertainty, so it is kept.
      {"a slice 0.35 mm off, in slices uncertain by 0.1 mm",
       [] {
         std::vector<stack_slice> slices;
         for (int k = 0; k <= 10; ++k) {
           slices.push_back(with_edges(
               given(k == 5 ? 190.35 : 190.0, 190.0, 0.2, 10.0 * k), 72));
         }
         return slices;
       }(),
       11, std::numeric_limits<double>::quiet_NaN()},
      // 0.45 mm is 3.04 robust standard deviations: kept.
      {"a slice 3 sigma off, in a noisy stack", noisy_stack(0.45), 10,
       std::numeric_limits<double>::quiet_NaN()},
      // 0.65 mm is 4.38 of them: left out.
      {"a slice 4.4 sigma off, in a noisy stack", noisy_stack(0.65), 9,
       std::numeric_limits<double>::quiet_NaN()},
      {"a sphere whose sections scatter more than their noise",
       sphere_sections(every(10.0, -40.0, 40.0), 0.1), 9, 169.9818140},
      {"a sphere whose sections fit exactly",
       sphere_sections(every(10.0, -40.0, 40.0), 0.0), 9, 170.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stack_input stack;
    stack.channels = {0, 1};
    stack.normal_channel = 2;
    stack.slices = c.slices;
    const std::vector<gradcal::stack_result> results =
        gradcal::combine_stacks({stack});
    ASSERT_EQ(results.size(), 1U);
    const gradcal::stack_size& size = results[0].sizes[0];
    EXPECT_TRUE(size.used) << size.why_not;
    EXPECT_EQ(size.slices, c.count);
    if (!std::isnan(c.size_mm)) {
      EXPECT_NEAR(size.size_mm, c.size_mm, 1e-6);
    }
    // Each slice is kept for the plot along the stack, as it was measured,
    // and marked as used or left out.
    ASSERT_EQ(size.points.size(), c.slices.size());
    std::size_t used = 0;
    for (std::size_t i = 0; i < c.slices.size(); ++i) {
      EXPECT_EQ(size.points[i].position_mm, c.slices[i].position_mm);
      EXPECT_EQ(size.points[i].size_mm, c.slices[i].section.size_mm[0]);
      EXPECT_GT(size.points[i].uncertainty_mm, 0.0);
      used += size.points[i].used ? 1 : 0;
    }
    EXPECT_EQ(used, c.count);
  }
}

TEST(CombineStacks, SlicesLeftOutAndTheUncertaintyOfTheRest) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* what;
    std::vector<stack_slice> slices;
    std::size_t count;
    double size_mm;
    double uncertainty_mm;
    double position_mm;
    bool at_isocentre;
    double trend_mm;
  } cases[] = {
      // One slice: its own floor and the sampling error,
      // sqrt(0.01^2 + 0.002) = 0.045826.
      {"one slice",
       {given(190.0, 190.0, 0.05, 0.0)},
       1,
       190.0,
       0.045826,
       0.0,
       true,
       0.0},
      // At -10, 0 and 10 mm: the line's slope -0.001, 190.0 at 0; the
      // residuals -0.01, 0.02, -0.01, variance 0.0006 over one degree of
      // freedom: noise 0.0001 / 3, spread 0.0005 / 3, no trend (0 is the
      // mean position): sqrt(0.0002 + 0.002) = 0.046904.
      {"three that agree",
       {given(190.00, 190.0, 0.05, -10.0), given(190.02, 190.0, 0.05, 0.0),
        given(189.98, 190.0, 0.05, 10.0)},
       3,
       190.0,
       0.046904,
       0.0,
       true,
       0.0},
      {"a slice far off the others",
       {given(190.00, 190.0, 0.05, -10.0), given(190.02, 190.0, 0.05, 0.0),
        given(185.00, 190.0, 0.05, 5.0), given(189.98, 190.0, 0.05, 10.0)},
       3,
       190.0,
       0.046904,
       0.0,
       true,
       0.0},
      {"a slice fitted far worse",
       {given(190.00, 190.0, 0.05, -10.0), given(190.02, 190.0, 0.05, 0.0),
        given(190.04, 190.0, 0.60, 5.0), given(189.98, 190.0, 0.05, 10.0)},
       3,
       190.0,
       0.046904,
       0.0,
       true,
       0.0},
      {"a slice with a size that is not a number",
       {given(190.00, 190.0, 0.05, -10.0), given(190.02, 190.0, 0.05, 0.0),
        given(nan, 190.0, 0.05, 5.0), given(189.98, 190.0, 0.05, 10.0)},
       3,
       190.0,
       0.046904,
       0.0,
       true,
       0.0},
      // The same three at 20, 30 and 40 mm: the line taken at its nearest
      // end, 20 mm, 190.0 + 0.001 * 10 = 190.01, carried 10 mm from the
      // mean position: trend sqrt(0.0006 * 10^2 / 200) = 0.017321, total
      // sqrt(0.0002 + 0.0003 + 0.002) = 0.05.
      {"three on one side of the isocentre",
       {given(190.00, 190.0, 0.05, 20.0), given(190.02, 190.0, 0.05, 30.0),
        given(189.98, 190.0, 0.05, 40.0)},
       3,
       190.01,
       0.05,
       20.0,
       false,
       0.017321},
      // The gradients' non-linearity: a size that drifts along the stack,
      // bending away from a straight line at its end (a real axial series'
      // Z/1), counts in every slice. The least-squares line (worked
      // separately) is 189.526022 at 0, slope 0.370091 mm per 100 mm,
      // residual variance 0.00169263 over 9 degrees of freedom; its mean
      // position 6.7 mm: sqrt(0.0001 / 11 + 0.00159263 / 11
      // + 0.00169263 * 6.7^2 / 11000 + 0.002) = 0.046484.
      {"a size drifting along the stack",
       {given(189.397, 190.0, 0.05, -43.3), given(189.437, 190.0, 0.05, -33.3),
        given(189.447, 190.0, 0.05, -23.3), given(189.457, 190.0, 0.05, -13.3),
        given(189.503, 190.0, 0.05, -3.3), given(189.521, 190.0, 0.05, 6.7),
        given(189.553, 190.0, 0.05, 16.7), given(189.578, 190.0, 0.05, 26.7),
        given(189.626, 190.0, 0.05, 36.7), given(189.725, 190.0, 0.05, 46.7),
        given(189.815, 190.0, 0.05, 56.7)},
       11,
       189.526022,
       0.046484,
       0.0,
       true,
       0.0026282},
      // A slice 0.6 mm off a steady drift of 0.1 mm a slice: off the line
      // the others draw, though not far from their median. The other ten,
      // 189.0 + 0.01 p from 0 to 100 mm without 50, lie on the line:
      // 189.0 at 0, noise 0.01 / sqrt(10), carried from their mean position
      // 50 mm: trend sqrt(0.0001 * 50^2 / 11000) = 0.0047673, total
      // sqrt(0.00001 + 0.0047673^2 + 0.002) = 0.045086.
      {"a slice off a steady drift",
       [] {
         std::vector<stack_slice> slices;
         for (int k = 0; k <= 10; ++k) {
           const double size = k == 5 ? 190.1 : 189.0 + 0.1 * k;
           slices.push_back(given(size, 190.0, 0.05, 10.0 * k));
         }
         return slices;
       }(),
       10, 189.0, 0.045086, 0.0, true, 0.0047673},
      // Two slices 0.2 mm apart: the line through both, 190.1 at 0; their
      // difference taken as spread, variance 0.02: noise 0.0001 / 2, spread
      // 0.0199 / 2, trend from the mean position 15 mm,
      // sqrt(0.02 * 15^2 / 450) = 0.1: sqrt(0.01 + 0.01 + 0.002)
      // = 0.148324.
      {"two that differ",
       {given(190.1, 190.0, 0.05, 0.0), given(189.9, 190.0, 0.05, 30.0)},
       2,
       190.1,
       0.148324,
       0.0,
       true,
       0.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stack_input stack;
    stack.slices = c.slices;
    const auto results = gradcal::combine_stacks({stack});
    ASSERT_EQ(results.size(), 1U);
    const auto& size = results[0].sizes[gradcal::along_rows];
    EXPECT_TRUE(size.used);
    EXPECT_EQ(size.slices, c.count);
    EXPECT_NEAR(size.size_mm, c.size_mm, 1e-6);
    // The tilt's part, from centres that do not move, is held to its own
    // test (TiltedCylinder).
    EXPECT_NEAR(std::sqrt(size.uncertainty_mm * size.uncertainty_mm -
                          size.budget.tilt_mm * size.budget.tilt_mm),
                c.uncertainty_mm, 5e-7);
    // Sampling and edge definition together: the method's error under a
    // filter not stated and twice the noise.
    EXPECT_NEAR(
        std::hypot(size.budget.sampling_mm, size.budget.edge_definition_mm),
        std::sqrt(0.002), 1e-12);
    EXPECT_NEAR(size.budget.trend_mm, c.trend_mm, 5e-7);
    EXPECT_NEAR(size.uncertainty_mm, gradcal::total_of(size.budget), 1e-12);
    EXPECT_EQ(size.position_mm, c.position_mm);
    EXPECT_EQ(size.at_isocentre, c.at_isocentre);
  }
}

// A cylinder of 190 mm whose axis is tilted by `tilt_degrees` from the
// axial slices' normal, towards the image's `towards_degrees` (0: along the
// rows, x): each slice at z cuts an ellipse of 190 / cos(tilt) along that
// direction and 190 across it, its centre moved by z tan(tilt) along it.
stack_input tilted_stack(double tilt_degrees, double towards_degrees) {
  const double pi = std::acos(-1.0);
  const double tangent = std::tan(tilt_degrees * pi / 180.0);
  const double phi = towards_degrees * pi / 180.0;
  stack_input stack;
  stack.channels = {lr, ap};
  stack.normal_channel = hf;
  stack.frame_of_reference = "1.2.3";
  for (const double z : {-40.0, -20.0, 0.0, 20.0, 40.0}) {
    phantom_scene scene = coarse_scene();
    scene.size_mm = {190.0 / std::cos(tilt_degrees * pi / 180.0), 190.0};
    scene.rotation_degrees = towards_degrees;
    scene.offset_mm = {z * tangent * std::cos(phi),
                       z * tangent * std::sin(phi)};
    scene.seed = static_cast<std::uint64_t>(100.0 + z);
    stack.slices.push_back(
        measured_slice(scene, z, {scene.offset_mm[0], scene.offset_mm[1], z}));
  }
  return stack;
}

// A tilted phantom: the sections' centres give the axis' tilt, and each
// diameter is corrected for it. Uncorrected, X/0 would read
// 190 / cos(tilt) (+0.06 % at 2 degrees, +0.98 % at 8); corrected, it is
// the true 190 mm within twice its uncertainty. Beyond 10 degrees the
// stack is refused, naming the tilt.
// Rectangular sections in images tilted about their columns' axis: within
// 1 degree measured as straight ones, beyond it not measured, naming the
// normal's angle, since the tilted plane cuts the box's ends obliquely.
TEST(CombineStacks, RectangularSectionsInATiltedPlane) {
  const struct {
    double degrees;
    const char* why_not;  // empty: used
  } cases[] = {
      {0.0, ""},
      {0.9, ""},
      {1.01,
       "the image is oblique: its normal lies 1.01 degrees off the nearest "
       "patient axis, and rectangular sections are measured only within 1 "
       "degree"},
      {3.0,
       "the image is oblique: its normal lies 3.0 degrees off the nearest "
       "patient axis, and rectangular sections are measured only within 1 "
       "degree"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.degrees) + " degrees");
    const double t = c.degrees * std::acos(-1.0) / 180.0;
    stack_input stack;
    stack.channels = {ap, hf};
    stack.normal_channel = lr;
    stack.directions = {gradcal::patient_vector{std::sin(t), std::cos(t), 0.0},
                        gradcal::patient_vector{0.0, 0.0, -1.0}};
    for (const double x : {-20.0, 0.0, 20.0}) {
      phantom_scene scene = coarse_scene();
      scene.shape = section_shape::rectangular;
      scene.size_mm = {160.0, 120.0};
      stack.slices.push_back(measured_slice(scene, x, {x, 0.0, 0.0}));
    }
    const auto results = gradcal::combine_stacks({stack});
    ASSERT_EQ(results.size(), 1U);
    for (const auto& size : results[0].sizes) {
      EXPECT_EQ(size.used, *c.why_not == '\0');
      EXPECT_EQ(size.why_not, c.why_not);
    }
  }
}

TEST(CombineStacks, TiltedCylinder) {
  const double pi = std::acos(-1.0);
  const struct {
    double tilt_degrees;
    double towards_degrees;
  } cases[] = {{0.0, 0.0}, {2.0, 0.0},  {3.0, 0.0},  {5.0, 0.0},
               {8.0, 0.0}, {5.0, 45.0}, {8.0, 90.0}, {8.0, 30.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.tilt_degrees << " degrees towards " << c.towards_degrees);
    const auto results = gradcal::combine_stacks(
        {tilted_stack(c.tilt_degrees, c.towards_degrees)});
    ASSERT_EQ(results.size(), 1U);
    const gradcal::phantom_tilt& tilt = results[0].tilt;
    ASSERT_TRUE(tilt.known);
    // Five centres over 80 mm, each good to 0.05 pixel of 1.953 mm at
    // least: the slope to 0.098 / sqrt(4000), 0.0885 degrees.
    EXPECT_NEAR(tilt.degrees, c.tilt_degrees, 2.0 * tilt.uncertainty_degrees);
    EXPECT_NEAR(tilt.uncertainty_degrees, 0.0885, 0.002);
    // The section's extent along each image axis before the correction,
    // for an ellipse fitted with the image's axes:
    // 190 + (190 / cos(tilt) - 190) cos^2(angle from the tilt's direction).
    const double longer = 190.0 / std::cos(c.tilt_degrees * pi / 180.0) - 190.0;
    const double phi = c.towards_degrees * pi / 180.0;
    const std::array<double, 2> reads = {
        190.0 + longer * std::cos(phi) * std::cos(phi),
        190.0 + longer * std::sin(phi) * std::sin(phi)};
    for (std::size_t axis = 0; axis < 2; ++axis) {
      const auto& size = results[0].sizes[axis];
      ASSERT_TRUE(size.used) << size.why_not;
      EXPECT_NEAR(size.size_mm, 190.0, 2.0 * size.uncertainty_mm)
          << "axis " << axis;
      EXPECT_NEAR(size.uncorrected_mm, reads[axis], 0.1) << "axis " << axis;
      // At 8 degrees, 190 tan(8) / cos(8) 0.0885 pi / 180 = 0.041 mm.
      EXPECT_LT(size.budget.tilt_mm, 0.045) << "axis " << axis;
    }
  }
  const auto refused = gradcal::combine_stacks({tilted_stack(12.0, 0.0)});
  ASSERT_EQ(refused.size(), 1U);
  for (const auto& size : refused[0].sizes) {
    EXPECT_FALSE(size.used);
    EXPECT_EQ(size.why_not,
              "the phantom's axis is tilted 12.0 degrees from the stack's "
              "normal, at most 10.0 allowed");
  }
}

// Stacks of one frame of reference, orientation and positions (within
// 0.5 mm) carry one geometry; another position, frame or orientation
// another.
TEST(CombineStacks, StacksOfOneGeometry) {
  const auto stack = [](const std::string& frame, double shift_mm,
                        std::size_t normal) {
    stack_input s;
    s.frame_of_reference = frame;
    s.normal_channel = normal;
    s.channels = normal == hf ? std::array<std::size_t, 2>{lr, ap}
                              : std::array<std::size_t, 2>{ap, hf};
    for (const double p : {-10.0, 0.0, 10.0}) {
      s.slices.push_back(given(190.0, 190.0, 0.05, p + shift_mm));
    }
    return s;
  };
  const auto results = gradcal::combine_stacks(
      {stack("1.2.3", 0.0, hf), stack("1.2.3", 0.4, hf),
       stack("1.2.3", 1.0, hf), stack("1.2.4", 0.0, hf),
       stack("1.2.3", 0.0, lr), stack("", 0.0, hf), stack("", 0.0, hf)});
  ASSERT_EQ(results.size(), 7U);
  const std::size_t expected[] = {0, 0, 2, 3, 4, 5, 6};
  for (std::size_t i = 0; i < results.size(); ++i) {
    for (const auto& size : results[i].sizes) {
      EXPECT_EQ(size.geometry, expected[i]) << "stack " << i;
    }
  }
}

TEST(CombineStacks, NothingMeasuredIsNotUsed) {
  stack_input faulted;
  faulted.slices = {given(190.0, 190.0, 0.05, 0.0)};
  faulted.slices[0].section.fault = gradcal::measurement_fault::no_phantom;
  stack_input huge;  // sizes whose sum overflows
  huge.slices = {given(1.5e308, 1.5e308, 0.05, 0.0),
                 given(1.5e308, 1.5e308, 0.05, 10.0)};
  const struct {
    const char* what;
    stack_input stack;
    const char* why_not;
  } cases[] = {
      {"no slices", {}, "no slice of the stack was measured"},
      {"only a faulted slice", faulted, "no slice of the stack was measured"},
      {"sizes too large", huge, "the slices' sizes are too large to combine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto results = gradcal::combine_stacks({c.stack});
    ASSERT_EQ(results.size(), 1U);
    for (const auto& size : results[0].sizes) {
      EXPECT_FALSE(size.used);
      EXPECT_EQ(size.why_not, c.why_not);
    }
  }
  EXPECT_TRUE(gradcal::combine_stacks({}).empty());
}

stack_slice placed(stack_slice slice, const gradcal::patient_vector& centre) {
  slice.centre_mm = centre;
  return slice;
}

// The chord of the ACR phantom's 95 mm radius at this distance from its axis.
double chord_at(double distance_mm) {
  return 2.0 * std::sqrt(95.0 * 95.0 - distance_mm * distance_mm);
}

// Sections given by hand. Axial sections whose centres move from x = 0 at
// z = 0 to x = 2 at z = 100 place a tilted axis: at z = 25, where the
// sagittal sections' centres lie, it passes x = 0.5 (their mean would give
// x = 1). The width adds the plane's distance back to the half chord, and
// gives 190 mm exactly where the chord is that of the distance.
TEST(CombineStacks, AxisOfTheCylinderAndWhichSideIsItsWidth) {
  const section_shape rect = section_shape::rectangular;
  const auto axial = [](double x, double z) {
    return placed(given(190.0, 190.0, 0.05, z), {x, 0.0, z});
  };
  stack_input tilted_axial;
  tilted_axial.channels = {lr, ap};
  tilted_axial.normal_channel = hf;
  tilted_axial.frame_of_reference = "1.2.3";
  tilted_axial.slices = {axial(0.0, 0.0), axial(1.0, 50.0), axial(2.0, 100.0)};
  const auto sagittal = [&](double x) {
    return placed(given(chord_at(std::fabs(x - 0.5)), 148.0, 0.05, x, rect),
                  {x, 0.0, 25.0});
  };
  stack_input lying;  // a cylinder along left-right, cut in axial planes
  lying.channels = {lr, ap};
  lying.normal_channel = hf;
  for (const double z : {-20.0, -10.0, 0.0, 10.0, 20.0}) {
    lying.slices.push_back(given(148.0, chord_at(z), 0.05, z, rect));
  }
  stack_input lying_once = lying;
  lying_once.slices = {lying.slices[2]};
  const struct {
    const char* what;
    std::vector<stack_input> stacks;
    bool used[2];  // along_rows, along_columns
    double size_mm[2];
    const char* why_not;
  } cases[] = {
      {"1.8 mm from the tilted axis",
       {{{ap, hf}, lr, "1.2.3", {sagittal(2.3)}}, tilted_axial},
       {true, true},
       {190.0, 148.0},
       ""},
      {"2.1 mm from the tilted axis",
       {{{ap, hf}, lr, "1.2.3", {sagittal(2.6)}}, tilted_axial},
       {false, true},
       {0.0, 148.0},
       "the plane lies 2.1 mm from the cylinder's axis"},
      {"no frame of reference locates nothing",
       {{{ap, hf}, lr, "", {sagittal(0.5)}},
        {{lr, ap}, hf, "", tilted_axial.slices}},
       {false, true},
       {0.0, 148.0},
       "no round sections across the cylinder"},
      // A normal that names no channel cannot be compared with the axis.
      {"a normal that is no channel",
       {{{ap, hf}, 7, "1.2.3", {sagittal(0.5)}}, tilted_axial},
       {false, true},
       {0.0, 148.0},
       "no round sections across the cylinder"},
      // Nothing along head-foot: the chords' shrinking tells the width.
      {"a cylinder lying across, five slices",
       {lying},
       {true, false},
       {148.0, 0.0},
       "no round sections across the cylinder"},
      {"a cylinder lying across, one slice",
       {lying_once},
       {false, false},
       {0.0, 0.0},
       "the slices cannot tell which side lies along the cylinder's axis"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto results = gradcal::combine_stacks(c.stacks);
    ASSERT_EQ(results.size(), c.stacks.size());
    EXPECT_STREQ(form_name(results[0].form), "cylinder_along");
    for (std::size_t axis = 0; axis < 2; ++axis) {
      const auto& size = results[0].sizes[axis];
      EXPECT_EQ(size.used, c.used[axis]) << "axis " << axis;
      if (size.used) {
        EXPECT_NEAR(size.size_mm, c.size_mm[axis], 1e-9) << "axis " << axis;
      } else {
        EXPECT_NE(size.why_not.find(c.why_not), std::string::npos)
            << size.why_not;
      }
    }
  }
}

gradcal::stack_size used_size(
    double size_mm, double uncertainty_mm,
    gradcal::size_meaning meaning = gradcal::size_meaning::diameter) {
  gradcal::stack_size size;
  size.used = true;
  size.size_mm = size_mm;
  size.uncertainty_mm = uncertainty_mm;
  size.meaning = meaning;
  return size;
}

TEST(CombineChannel, WeighsEachStackByHowWellItIsDetermined) {
  using gradcal::series_agreement;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  gradcal::stack_size unused = used_size(150.0, 0.01);
  unused.used = false;
  const struct {
    const char* what;
    std::vector<gradcal::stack_size> sizes;
    bool measured;
    double size_mm;
    double uncertainty_mm;
    std::size_t series;
    series_agreement agreement;
  } cases[] = {
      {"none", {}, false, 0.0, 0.0, 0, series_agreement::agree},
      {"one",
       {used_size(190.0, 0.03)},
       true,
       190.0,
       0.03,
       1,
       series_agreement::agree},
      // Weights 1 / 0.01^2 = 10000 and 1 / 0.03^2 = 1111.1: the mean lies a
      // tenth of the way, 190.03. 1 / sqrt(11111.1) = 0.0094868, widened by
      // sqrt(chi-square) = sqrt(3^2 + 9^2): 0.09. The two lie
      // 0.3 / sqrt(0.01^2 + 0.03^2) = 9.5 of their root sum of squares
      // apart: two calibration states.
      {"many slices and one",
       {used_size(190.0, 0.01), used_size(190.3, 0.03)},
       true,
       190.03,
       0.09,
       2,
       series_agreement::states},
      // Apart by 3 times the root sum of squares of their uncertainties,
      // sqrt(0.03^2 + 0.04^2) = 0.05: 0.149 mm is 2.98 of it, 0.151 mm 3.02.
      // Weights 1111.1 and 625: the mean lies 0.36 of the way; chi-square
      // (0.149 / 0.05)^2 = 8.8804 widens 1 / sqrt(1736.1) to 0.071520.
      {"2.98 root sums of squares apart",
       {used_size(190.0, 0.03), used_size(190.149, 0.04)},
       true,
       190.05364,
       0.071520,
       2,
       series_agreement::agree},
      {"3.02 root sums of squares apart",
       {used_size(190.0, 0.03), used_size(190.151, 0.04)},
       true,
       190.05436,
       0.072480,
       2,
       series_agreement::states},
      // Before and after a recalibration that made the images 0.2 % larger,
      // each +-0.03 mm: 0.38 / 0.042426 = 9.0 apart. Their midpoint, widened
      // by sqrt(chi-square) = 8.96 to 0.19.
      {"0.2 % apart at 0.03 each",
       {used_size(190.0, 0.03), used_size(190.38, 0.03)},
       true,
       190.19,
       0.19,
       2,
       series_agreement::states},
      // Of three, the pair furthest apart decides: 190.0 and 190.3 lie 7.1
      // apart, although each lies within 0.2 mm of the mean 190.11667.
      // chi-square 57.407 over 2 widens 0.03 / sqrt(3) to 0.092796.
      {"the furthest pair of three",
       {used_size(190.0, 0.03), used_size(190.05, 0.03),
        used_size(190.3, 0.03)},
       true,
       190.0 + 0.35 / 3.0,
       0.0927961,
       3,
       series_agreement::states},
      // A diameter and a width as far apart are not held to it: they differ
      // also by what the uncertainties do not hold.
      {"0.2 % apart, a diameter and a width",
       {used_size(190.0, 0.03),
        used_size(190.38, 0.03, gradcal::size_meaning::width)},
       true,
       190.19,
       0.19,
       2,
       series_agreement::agree},
      // Beyond 2 %, a different phantom or set-up, however sure each is:
      // 4 / 192 = 2.08 %.
      {"2.08 % apart at 0.03 each",
       {used_size(190.0, 0.03), used_size(194.0, 0.03)},
       true,
       192.0,
       2.0,
       2,
       series_agreement::refuse},
      // Sizes that agree within their uncertainties: not widened,
      // 0.02 / sqrt(2).
      {"two alike",
       {used_size(190.0, 0.02), used_size(190.02, 0.02)},
       true,
       190.01,
       0.0141421,
       2,
       series_agreement::agree},
      {"a size not used is passed over",
       {used_size(190.0, 0.02), unused},
       true,
       190.0,
       0.02,
       1,
       series_agreement::agree},
      // The spread in per cent of the mean: 0.95 / 190.475 = 0.4988 %,
      // 0.96 / 190.48 = 0.5040 %, 3.8 / 191.9 = 1.980 %,
      // 3.9 / 191.95 = 2.032 %.
      {"0.499 %",
       {used_size(190.0, 0.5), used_size(190.95, 0.5)},
       true,
       190.475,
       0.475,
       2,
       series_agreement::agree},
      {"0.504 %",
       {used_size(190.0, 0.5), used_size(190.96, 0.5)},
       true,
       190.48,
       0.48,
       2,
       series_agreement::note},
      {"1.98 %",
       {used_size(190.0, 2.0), used_size(193.8, 2.0)},
       true,
       191.9,
       1.9,
       2,
       series_agreement::note},
      {"2.03 %",
       {used_size(190.0, 2.0), used_size(193.9, 2.0)},
       true,
       191.95,
       1.95,
       2,
       series_agreement::refuse},
      {"no uncertainty",
       {used_size(190.0, 0.02), used_size(190.0, 0.0)},
       false,
       0.0,
       0.0,
       0,
       series_agreement::agree},
      {"a size not a number",
       {used_size(nan, 0.02)},
       false,
       0.0,
       0.0,
       0,
       series_agreement::agree},
      {"an uncertainty not a number",
       {used_size(190.0, nan)},
       false,
       0.0,
       0.0,
       0,
       series_agreement::agree},
      {"a negative size",
       {used_size(-190.0, 0.02)},
       false,
       0.0,
       0.0,
       0,
       series_agreement::agree},
      {"sizes whose scatter overflows",
       {used_size(190.0, 0.02), used_size(1e300, 0.02)},
       false,
       0.0,
       0.0,
       0,
       series_agreement::agree},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const gradcal::channel_result got = gradcal::combine_channel(c.sizes);
    EXPECT_EQ(got.measured, c.measured);
    EXPECT_EQ(got.series, c.series);
    if (c.measured) {
      EXPECT_NEAR(got.size_mm, c.size_mm, 1e-9);
      EXPECT_NEAR(got.uncertainty_mm, c.uncertainty_mm, 1e-6);
      EXPECT_EQ(got.agreement, c.agreement);
    }
  }
}

// From the slices to the channel: a stack of 11 slices from 0 to 100 mm
// that agree exactly (noise 0.01 / sqrt(11), the line carried from 50 mm
// to 0, sqrt(0.0001 * 50^2 / 11000), and the sampling sqrt(0.002):
// 0.045076 mm) and one slice alone (sqrt(0.01^2 + 0.002) = 0.045826 mm),
// 0.03 mm apart, of two geometries. Weights 492.17 and 476.19: the
// channel's size lies 0.491749 of the way to the one slice, 190.014752 mm;
// chi-square 0.2178 does not widen 1 / sqrt(968.36) = 0.032135 mm.
TEST(CombineChannel, ASeriesThatAgreesOutweighsOneSlice) {
  stack_input series;
  for (int k = 0; k <= 10; ++k) {
    series.slices.push_back(given(190.0, 190.0, 0.05, 10.0 * k));
  }
  stack_input one;
  one.slices = {given(190.03, 190.0, 0.05, 0.0)};
  const auto stacks = gradcal::combine_stacks({series, one});
  ASSERT_EQ(stacks.size(), 2U);
  const gradcal::channel_result got =
      gradcal::combine_channel({stacks[0].sizes[gradcal::along_rows],
                                stacks[1].sizes[gradcal::along_rows]});
  EXPECT_TRUE(got.measured);
  EXPECT_EQ(got.series, 2U);
  EXPECT_NEAR(got.size_mm, 190.014752, 1e-6);
  EXPECT_NEAR(got.uncertainty_mm, 0.032135, 1e-6);
}

gradcal::stack_size budgeted(double size_mm, double edges_mm,
                             double sampling_mm, double trend_mm,
                             std::size_t geometry) {
  gradcal::stack_size size;
  size.used = true;
  size.size_mm = size_mm;
  size.budget.edges_mm = edges_mm;
  size.budget.sampling_mm = sampling_mm;
  size.budget.trend_mm = trend_mm;
  size.uncertainty_mm = gradcal::total_of(size.budget);
  size.geometry = geometry;
  return size;
}

// Stacks of one geometry share their sampling and trend: combining them
// shrinks only their edges. Two sizes with edges 0.02 and sampling 0.03
// each: of one geometry their covariance is 0.0009 beside variances of
// 0.0013, equal weights give (0.0013 + 0.0009) / 2 = 0.0011, 0.033166 mm,
// of it edges sqrt(2 * 0.0004) / 2 = 0.014142 and sampling 0.03 whole. Of
// two geometries: 0.0013 / 2, 0.025495 mm, sampling 0.03 / sqrt(2). With
// a trend of 0.04 too, shared: variances 0.0029, covariance 0.0025,
// (0.0029 + 0.0025) / 2 = 0.0027, 0.051962 mm, trend 0.04 whole.
TEST(CombineChannel, SharedGeometryDoesNotShrinkItsSharedParts) {
  constexpr std::size_t own = gradcal::own_geometry;
  const struct {
    const char* what;
    std::vector<gradcal::stack_size> sizes;
    double uncertainty_mm;
    double edges_mm;
    double sampling_mm;
    double trend_mm;
  } cases[] = {
      {"one geometry",
       {budgeted(190.0, 0.02, 0.03, 0.0, 0),
        budgeted(190.01, 0.02, 0.03, 0.0, 0)},
       0.0331662,
       0.0141421,
       0.03,
       0.0},
      {"two geometries",
       {budgeted(190.0, 0.02, 0.03, 0.0, 0),
        budgeted(190.01, 0.02, 0.03, 0.0, 1)},
       0.0254951,
       0.0141421,
       0.0212132,
       0.0},
      {"no geometry given",
       {budgeted(190.0, 0.02, 0.03, 0.0, own),
        budgeted(190.01, 0.02, 0.03, 0.0, own)},
       0.0254951,
       0.0141421,
       0.0212132,
       0.0},
      {"one geometry, a trend shared too",
       {budgeted(190.0, 0.02, 0.03, 0.04, 3),
        budgeted(190.01, 0.02, 0.03, 0.04, 3)},
       0.0519615,
       0.0141421,
       0.03,
       0.04},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const gradcal::channel_result got = gradcal::combine_channel(c.sizes);
    ASSERT_TRUE(got.measured);
    EXPECT_NEAR(got.size_mm, 190.005, 1e-9);
    EXPECT_NEAR(got.uncertainty_mm, c.uncertainty_mm, 1e-6);
    EXPECT_NEAR(got.budget.edges_mm, c.edges_mm, 1e-6);
    EXPECT_NEAR(got.budget.sampling_mm, c.sampling_mm, 1e-6);
    EXPECT_NEAR(got.budget.trend_mm, c.trend_mm, 1e-6);
    EXPECT_NEAR(got.budget.scatter_mm, 0.0, 1e-12);
    EXPECT_NEAR(got.uncertainty_mm, gradcal::total_of(got.budget), 1e-12);
  }
}

// Shared parts of very different sizes: of one geometry, trends of 0.1 and
// 0.02 mm beside edges of 0.01 each give variances 0.0101 and 0.0005 and a
// covariance of 0.002, for which the mean of least variance would weigh
// the first size below zero (C^-1 1 is proportional to -0.0015 and
// 0.0081). The sizes are then weighed by their own variances, 0.047170
// and 0.952830: 190.0095283 mm, its variance w^T C w = 0.00065619, of it
// edges sqrt(w1^2 + w2^2) 0.01 = 0.0095400 and trend 0.0237736.
TEST(CombineChannel, NoWeightBelowZero) {
  const gradcal::channel_result got =
      gradcal::combine_channel({budgeted(190.0, 0.01, 0.0, 0.1, 2),
                                budgeted(190.01, 0.01, 0.0, 0.02, 2)});
  ASSERT_TRUE(got.measured);
  EXPECT_NEAR(got.size_mm, 190.0095283, 1e-7);
  EXPECT_NEAR(got.uncertainty_mm, 0.0256163, 1e-7);
  EXPECT_NEAR(got.budget.edges_mm, 0.0095400, 1e-7);
  EXPECT_NEAR(got.budget.trend_mm, 0.0237736, 1e-7);
}

// A diameter that drifts along the stack with the gradients' non-linearity
// (the image scale 1 + 0.002 per 100 mm of position, 0.38 mm over 100 mm):
// the size is the one at the isocentre, 190 mm, where the slices span it;
// where they do not, at their nearest end, 190 (1 + 0.00002 * 20) =
// 190.076 mm at 20 mm, and the printout is told so.
TEST(CombineStacks, SizeAtTheIsocentreOfADriftingStack) {
  const struct {
    const char* what;
    std::vector<double> positions;
    double at_mm;
    bool at_isocentre;
  } cases[] = {
      {"spanning the isocentre", {-40.0, -20.0, 0.0, 20.0, 40.0}, 0.0, true},
      {"off to one side", {20.0, 40.0, 60.0, 80.0, 100.0}, 20.0, false},
      {"ending at it", {-80.0, -60.0, -40.0, -20.0, 0.0}, 0.0, true},
  };
  constexpr double drift_per_mm = 0.00002;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stack_input stack;
    stack.channels = {lr, ap};
    stack.normal_channel = hf;
    stack.frame_of_reference = "1.2.3";
    for (const double p : c.positions) {
      phantom_scene scene = coarse_scene();
      const double scale = 1.0 + drift_per_mm * p;
      scene.scale = {scale, scale};
      scene.seed = static_cast<std::uint64_t>(500.0 + p);
      stack.slices.push_back(measured_slice(scene, p, {0.0, 0.0, p}));
    }
    const auto results = gradcal::combine_stacks({stack});
    ASSERT_EQ(results.size(), 1U);
    const double truth = 190.0 * (1.0 + drift_per_mm * c.at_mm);
    for (const auto& size : results[0].sizes) {
      ASSERT_TRUE(size.used) << size.why_not;
      EXPECT_EQ(size.position_mm, c.at_mm);
      EXPECT_EQ(size.at_isocentre, c.at_isocentre);
      EXPECT_NEAR(size.size_mm, truth, 2.0 * size.uncertainty_mm);
      ASSERT_TRUE(size.drift_known);
      // 190 * 0.00002 * 100 = 0.38 mm per 100 mm.
      EXPECT_NEAR(size.drift_mm_per_100mm, 0.38, 0.05);
    }
  }
}

// The verdict against a true size of 200 mm, where the figures are exact:
// 200.5 mm is +0.25 %; an uncertainty of 0.25 mm is 0.125 %, twice that
// the deviation itself (within, at the limit), 0.2499 mm just short of it.
// 0.125 is printed as 0.12, the nearest of two decimals to even.
TEST(JudgeSize, WithinTwiceTheUncertaintyAndTheTolerance) {
  const struct {
    double size_mm;
    double uncertainty_mm;
    double tolerance_percent;
    bool within_noise;
    bool within_tolerance;
    const char* text;
  } cases[] = {
      {200.5, 0.25, 0.0, true, false,
       "+0.25 % \u00b1 0.12 % of 200.00 mm: within what the scan can "
       "measure: a change would be noise"},
      {200.5, 0.2499, 0.0, false, false,
       "+0.25 % \u00b1 0.12 % of 200.00 mm: beyond what the scan can "
       "measure"},
      {199.5, 0.2499, 0.25, false, true,
       "-0.25 % \u00b1 0.12 % of 200.00 mm: beyond what the scan can "
       "measure; within the tolerance of 0.25 %"},
      {199.5, 0.2499, 0.24, false, false,
       "-0.25 % \u00b1 0.12 % of 200.00 mm: beyond what the scan can "
       "measure; outside the tolerance of 0.24 %"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const gradcal::size_verdict v = gradcal::judge_size(
        c.size_mm, c.uncertainty_mm, 200.0, c.tolerance_percent);
    EXPECT_DOUBLE_EQ(v.deviation_percent, c.size_mm > 200.0 ? 0.25 : -0.25);
    EXPECT_EQ(v.within_noise, c.within_noise);
    EXPECT_EQ(v.tolerance_given, c.tolerance_percent > 0.0);
    EXPECT_EQ(v.within_tolerance, c.within_tolerance);
    EXPECT_EQ(gradcal::verdict_text(v, 200.0, c.tolerance_percent), c.text);
  }
  const gradcal::size_verdict none = gradcal::judge_size(190.0, 0.1, 0.0, 0.2);
  EXPECT_TRUE(std::isnan(none.deviation_percent));
  EXPECT_FALSE(none.within_noise);
  EXPECT_FALSE(none.within_tolerance);
}

}  // namespace
}  // namespace gradcal_test
