#include "measurement/phantom_measurement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "measurement/phantom_region.h"
#include "support/synthetic_phantom.h"

namespace gradcal_test {
namespace {

using gradcal::measurement_fault;
using gradcal::section_shape;

constexpr double pixel_mm = 0.9765625;
constexpr double pi = 3.14159265358979323846;

const char* fault_name(measurement_fault fault) {
  switch (fault) {
    case measurement_fault::none:
      return "none";
    case measurement_fault::unusable_geometry:
      return "unusable_geometry";
    case measurement_fault::unusable_pixels:
      return "unusable_pixels";
    case measurement_fault::no_phantom:
      return "no_phantom";
    case measurement_fault::touches_edge:
      return "touches_edge";
    case measurement_fault::unclear_edge:
      return "unclear_edge";
  }
  return "?";
}

TEST(ChannelOf, NearestPatientAxisAndAngle) {
  const double one = std::sin(1.0 * pi / 180.0);
  const double one_cos = std::cos(1.0 * pi / 180.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    gradcal::patient_vector direction;
    std::optional<std::size_t> channel;
    double angle_degrees;
  } cases[] = {
      {{1.0, 0.0, 0.0}, 0, 0.0},
      {{-1.0, 0.0, 0.0}, 0, 0.0},
      {{0.0, 1.0, 0.0}, 1, 0.0},
      {{0.0, -1.0, 0.0}, 1, 0.0},
      {{0.0, 0.0, 1.0}, 2, 0.0},
      {{0.0, 0.0, -250.0}, 2, 0.0},  // any length
      {{one_cos, one, 0.0}, 0, 1.0},
      {{0.0, one, -one_cos}, 2, 1.0},
      {{1.0, 0.0, std::sqrt(3.0)}, 2, 30.0},
      {{-std::sqrt(3.0), 0.6, 0.8}, 0, 30.0},
      {{1.0, 1.0, 0.0}, 0, 45.0},      // a tie goes to the lower channel
      {{1e300, 0.0, 1e300}, 0, 45.0},  // no overflow
      {{1e-310, 0.0, 0.0}, 0, 0.0},
      {{0.0, 0.0, 0.0}, std::nullopt, 0.0},
      {{nan, 1.0, 0.0}, std::nullopt, 0.0},
      {{0.0, inf, 0.0}, std::nullopt, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.direction[0] << ", " << c.direction[1]
                                    << ", " << c.direction[2]);
    const gradcal::axis_channel got = gradcal::channel_of(c.direction);
    EXPECT_EQ(got.channel, c.channel);
    EXPECT_NEAR(got.angle_degrees, c.angle_degrees, 1e-9);
  }
}

TEST(Describe, EveryFaultHasItsOwnPhrase) {
  EXPECT_STREQ(gradcal::describe(measurement_fault::none), "measured");
  EXPECT_STREQ(gradcal::describe(measurement_fault::no_phantom),
               "no phantom in the image");
  EXPECT_STREQ(gradcal::describe(measurement_fault::touches_edge),
               "the phantom touches the edge of the image");
  const measurement_fault faults[] = {measurement_fault::none,
                                      measurement_fault::unusable_geometry,
                                      measurement_fault::unusable_pixels,
                                      measurement_fault::no_phantom,
                                      measurement_fault::touches_edge,
                                      measurement_fault::unclear_edge};
  for (const measurement_fault a : faults) {
    for (const measurement_fault b : faults) {
      if (a != b) {
        EXPECT_STRNE(gradcal::describe(a), gradcal::describe(b))
            << fault_name(a) << " and " << fault_name(b);
      }
    }
  }
}

// A refused figure is printed with the digits that show it beyond its
// limit, and with no more; below a limit likewise.
TEST(FigureBeyond, EnoughDigitsToShowTheLimitPassed) {
  const struct {
    double value;
    double limit;
    int decimals;
    const char* text;
  } cases[] = {
      {2.0, 1.0, 1, "2.0"},
      {1.2, 1.0, 1, "1.2"},
      {1.01, 1.0, 1, "1.01"},
      {1.004, 1.0, 1, "1.004"},
      {0.996, 1.0, 1, "0.996"},
      {10.04, 10.0, 1, "10.04"},
      {3.0004, 3.0, 1, "3.0004"},
      {2.0000001, 2.0, 2, "2.000000"},
      {1.0, 1.0, 1, "1.0"},
      {0.305, 0.3, 2, "0.305"},
      {std::nan(""), 1.0, 1, "not a number"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gradcal::figure_beyond(c.value, c.limit, c.decimals), c.text)
        << c.value << " against " << c.limit;
  }
}

// ACR phantom: axial slices are 190 mm round, a sagittal one 190 mm
// anterior-posterior (along the rows) by 148 mm head-foot.
phantom_scene acr_axial() { return {}; }

phantom_scene acr_sagittal() {
  phantom_scene scene;
  scene.shape = section_shape::rectangular;
  scene.size_mm = {190.0, 148.0};
  scene.anterior = {-1.0, 0.0};  // rows run anterior to posterior
  return scene;
}

phantom_scene f2_axial() {
  phantom_scene scene;
  scene.size_mm = {113.0, 113.0};
  return scene;
}

// Dark structures like those of the ACR phantom's first slice: two bars
// and a block in the middle, one insert against the wall and one reaching
// into it.
std::vector<dark_insert> acr_first_slice_structures() {
  return {
      {section_shape::rectangular, {0.0, -8.0}, {100.0, 4.0}, 0.05},
      {section_shape::rectangular, {0.0, 8.0}, {100.0, 4.0}, 0.05},
      {section_shape::rectangular, {-35.0, 40.0}, {22.0, 18.0}, 0.2},
      {section_shape::round, {60.0, -60.0}, {20.0, 20.0}, 0.0},  // touches
      {section_shape::rectangular, {-93.0, -10.0}, {12.0, 20.0}, 0.1},
  };
}

// The air bubble of a phantom lying along the bore, as a sagittal slice
// cuts it: a flat dark layer along part of the anterior (left) side. A
// layer along the whole side would be indistinguishable from a shorter
// section.
dark_insert sagittal_bubble() {
  return {section_shape::rectangular, {-95.0, 30.0}, {8.0, 40.0}, 0.0};
}

phantom_scene with_air_bubble(phantom_scene scene) {
  if (scene.shape == section_shape::rectangular) {
    scene.inserts.push_back(sagittal_bubble());
  } else {
    scene.air_cap_mm = 6.0;
  }
  return scene;
}

phantom_scene with_all_disturbances(phantom_scene scene) {
  scene.inserts = acr_first_slice_structures();
  if (scene.shape == section_shape::rectangular) {
    // A sagittal slice shows the bars across its middle, not the round
    // structures; the ends bend and the phantom is turned.
    scene.inserts = {
        {section_shape::rectangular, {0.0, 0.0}, {120.0, 5.0}, 0.05},
        {section_shape::rectangular, {40.0, -40.0}, {20.0, 15.0}, 0.1},
        {section_shape::round, {-70.0, 60.0}, {25.0, 25.0}, 0.0},  // touches
    };
    scene.rotation_degrees = 5.0;
    scene.bend_mm = 1.0;
  }
  scene = with_air_bubble(scene);
  scene.shading = 0.3;
  scene.offset_mm = {12.0, -9.0};
  scene.snr = 20.0;
  return scene;
}

phantom_scene with_halo(phantom_scene scene, double level, double width_mm) {
  scene.halo_level = level;
  scene.halo_mm = width_mm;
  return scene;
}

struct accuracy_case {
  const char* name;
  phantom_scene scene;
  double tolerance_mm;
};

// Four positions of the section between the pixels, different along x and y.
constexpr std::array<std::array<double, 2>, 4> phases = {
    {{0.0, 0.0}, {0.25, 0.6}, {0.5, 0.35}, {0.75, 0.85}}};

std::vector<accuracy_case> accuracy_cases() {
  std::vector<accuracy_case> cases;
  const auto add = [&](const char* name, phantom_scene scene,
                       double tolerance) {
    cases.push_back({name, std::move(scene), tolerance});
  };
  for (const auto& [label, base] :
       {std::pair<const char*, phantom_scene>{"acr_axial", acr_axial()},
        {"acr_sagittal", acr_sagittal()},
        {"f2_axial", f2_axial()}}) {
    phantom_scene scene = base;
    add(label, scene, 0.05);  // noise-free: the method's own bias
    scene.snr = 40.0;
    add(label, scene, 0.05);
    phantom_scene scene2 = scene;
    scene2.row_spacing_mm = 1.2;  // a non-square pixel
    add(label, scene2, 0.05);
    scene.inserts = acr_first_slice_structures();
    if (base.shape == section_shape::rectangular) {
      scene.inserts = with_all_disturbances(base).inserts;
    }
    add(label, scene, 0.05);
    scene = with_air_bubble(base);
    scene.snr = 40.0;
    add(label, scene, 0.05);
    scene = base;
    scene.snr = 40.0;
    scene.shading = 0.3;
    add(label, scene, 0.05);
    scene.shading_direction = {0.0, 1.0};  // along the columns only
    add(label, scene, 0.05);
    scene = base;
    scene.snr = 20.0;
    add(label, scene, 0.05);
    scene = base;
    scene.snr = 40.0;
    scene.offset_mm = {-20.0, 14.0};
    add(label, scene, 0.05);
    scene = base;
    scene.snr = 40.0;
    scene.scale = {1.012, 0.993};  // a gradient error
    add(label, scene, 0.05);
    add(label, with_all_disturbances(base), 0.1);
    phantom_scene fine = with_all_disturbances(base);
    fine.row_spacing_mm = 1.2;
    add(label, fine, 0.1);
  }
  phantom_scene turned = acr_sagittal();
  turned.snr = 40.0;
  for (const double degrees : {-5.0, 2.0, 5.0}) {
    turned.rotation_degrees = degrees;
    add("acr_sagittal_turned", turned, 0.05);
  }
  phantom_scene bent = acr_sagittal();
  bent.snr = 40.0;
  bent.bend_mm = 1.0;
  add("acr_sagittal_bent", bent, 0.05);
  bent.bend_mm = -1.0;
  add("acr_sagittal_bent", bent, 0.05);
  // Other makers' localizers: each of their structures alone, noise-free
  // and at SNR 40, then all of them together, and with all the other
  // disturbances.
  const struct {
    const char* name;
    phantom_scene (*add_feature)(phantom_scene);
  } features[] = {{"localizer_wall_slots", with_wall_slots},
                  {"localizer_wedge_end", with_wedge_end},
                  {"localizer_bar_across", with_bar_across},
                  {"localizer_corner_shading", with_corner_shading}};
  phantom_scene every_feature = acr_sagittal();
  for (const auto& feature : features) {
    phantom_scene scene = feature.add_feature(acr_sagittal());
    add(feature.name, scene, 0.05);
    scene.snr = 40.0;
    add(feature.name, scene, 0.05);
    every_feature = feature.add_feature(every_feature);
  }
  add("localizer_all", every_feature, 0.05);
  every_feature.snr = 40.0;
  add("localizer_all", every_feature, 0.05);
  phantom_scene disturbed = with_all_disturbances(acr_sagittal());
  for (const auto& feature : features) {
    disturbed = feature.add_feature(disturbed);
  }
  disturbed.shading = 0.0;  // the corner's shading instead
  add("localizer_all_disturbed", disturbed, 0.1);

  phantom_scene oval = acr_axial();
  oval.size_mm = {190.0, 160.0};
  oval.snr = 40.0;
  add("oval", oval, 0.05);
  return cases;
}

std::string describe_scene(const phantom_scene& s) {
  std::string text;
  text += s.shape == section_shape::round ? "round " : "rectangular ";
  text += std::to_string(s.size_mm[0]) + " x " + std::to_string(s.size_mm[1]);
  text += " pixel " + std::to_string(s.column_spacing_mm) + " x " +
          std::to_string(s.row_spacing_mm);
  text += " offset " + std::to_string(s.offset_mm[0]) + ", " +
          std::to_string(s.offset_mm[1]);
  text += " rotation " + std::to_string(s.rotation_degrees);
  text += " scale " + std::to_string(s.scale[0]) + ", " +
          std::to_string(s.scale[1]);
  text += " bend " + std::to_string(s.bend_mm);
  text += " inserts " + std::to_string(s.inserts.size());
  text += " cap " + std::to_string(s.air_cap_mm);
  text += " shading " + std::to_string(s.shading);
  text += " shading floor " + std::to_string(s.shading_floor);
  text += " snr " + std::to_string(s.snr);
  text += " halo " + std::to_string(s.halo_level) + " x " +
          std::to_string(s.halo_mm) + " mm";
  return text;
}

// Failures name the case, not its bytes.
void PrintTo(const accuracy_case& c, std::ostream* os) {
  *os << c.name << ": " << describe_scene(c.scene);
}

class Accuracy : public testing::TestWithParam<accuracy_case> {};

// The sizes come out within the tolerance of the scene's truth whatever the
// section's position between the pixels; a rectangle's rotation comes out
// too, and its sizes are its own, not along the rows and columns.
TEST_P(Accuracy, SizesWithinToleranceAtEveryPhase) {
  const accuracy_case& c = GetParam();
  for (const auto& phase : phases) {
    phantom_scene scene = c.scene;
    scene.offset_mm[0] += phase[0] * scene.column_spacing_mm;
    scene.offset_mm[1] += phase[1] * scene.row_spacing_mm;
    scene.seed = static_cast<std::uint64_t>(17 + 100 * phase[0]);
    SCOPED_TRACE(std::string(c.name) + ": " + describe_scene(scene));
    const gradcal::section_measurement m =
        gradcal::measure_section(make_image(scene));
    ASSERT_STREQ(fault_name(m.fault), "none") << m.fault_text;
    EXPECT_EQ(m.shape, scene.shape);
    const std::array<double, 2> truth = true_size_mm(scene);
    EXPECT_NEAR(m.size_mm[gradcal::along_rows], truth[0], c.tolerance_mm);
    EXPECT_NEAR(m.size_mm[gradcal::along_columns], truth[1], c.tolerance_mm);
    if (scene.shape == section_shape::rectangular) {
      EXPECT_NEAR(m.rotation_degrees, scene.rotation_degrees, 0.05);
    } else {
      EXPECT_EQ(m.rotation_degrees, 0.0);
    }
    EXPECT_GT(m.residual_mm, 0.0);
    EXPECT_LT(m.residual_mm, 0.2);
  }
}

INSTANTIATE_TEST_SUITE_P(Synthetic, Accuracy,
                         testing::ValuesIn(accuracy_cases()),
                         [](const testing::TestParamInfo<accuracy_case>& info) {
                           return std::string(info.param.name) + "_" +
                                  std::to_string(info.index);
                         });

// A low-signal halo just outside the wall, as real scans show one, alone
// (noise-free and at SNR 40) and with every other disturbance (at SNR 20):
// it is outside the phantom. The slice is measured, not refused as a wall
// not found, and its size is the phantom's: one that took the halo in
// would be 4 to 12 mm larger, and one whose edges fell to the air beyond
// the halo instead of to the halo's level would read up to 0.08 mm long at
// 5 %, 0.15 mm at 10 % and 0.23 mm at 15 %. Within the levels and widths
// real scans show (5 to 15 % of the signal, 2 to 6 mm), the sizes come
// within 0.05 mm alone and 0.1 mm with every disturbance; so they do just
// beyond them (4 %, 7 mm, 20 % alone). A halo of 1.5 mm, about a pixel and
// a half, cannot be told from the wall's own blur: at 5 % it stays within
// 0.1 mm.
TEST(Halo, OutsideTheWallIsNotThePhantom) {
  const struct {
    const char* name;
    phantom_scene base;
  } phantoms[] = {{"acr_axial", acr_axial()},
                  {"acr_sagittal", acr_sagittal()},
                  {"f2_axial", f2_axial()}};
  const struct {
    double level;
    double width_mm;
    double alone_mm;  // tolerance alone
    double every_mm;  // with every other disturbance; 0 for not tried
  } halos[] = {
      {0.05, 2.0, 0.05, 0.1}, {0.15, 2.0, 0.05, 0.1}, {0.10, 4.0, 0.05, 0.1},
      {0.05, 6.0, 0.05, 0.1}, {0.15, 6.0, 0.05, 0.1}, {0.04, 4.0, 0.05, 0.1},
      {0.10, 7.0, 0.05, 0.1}, {0.20, 3.0, 0.05, 0.0}, {0.05, 1.5, 0.1, 0.1},
  };
  for (const auto& phantom : phantoms) {
    for (const auto& halo : halos) {
      phantom_scene quiet = with_halo(phantom.base, halo.level, halo.width_mm);
      phantom_scene noisy = quiet;
      noisy.snr = 40.0;
      std::vector<std::pair<phantom_scene, double>> scenes = {
          {quiet, halo.alone_mm}, {noisy, halo.alone_mm}};
      if (halo.every_mm > 0.0) {
        scenes.emplace_back(with_halo(with_all_disturbances(phantom.base),
                                      halo.level, halo.width_mm),
                            halo.every_mm);
      }
      for (const auto& [scene, tolerance_mm] : scenes) {
        for (const auto& phase : phases) {
          phantom_scene shifted = scene;
          shifted.offset_mm[0] += phase[0] * scene.column_spacing_mm;
          shifted.offset_mm[1] += phase[1] * scene.row_spacing_mm;
          SCOPED_TRACE(std::string(phantom.name) + ": " +
                       describe_scene(shifted));
          const gradcal::section_measurement m =
              gradcal::measure_section(make_image(shifted));
          ASSERT_STREQ(fault_name(m.fault), "none") << m.fault_text;
          const std::array<double, 2> truth = true_size_mm(shifted);
          EXPECT_NEAR(m.size_mm[gradcal::along_rows], truth[0], tolerance_mm);
          EXPECT_NEAR(m.size_mm[gradcal::along_columns], truth[1],
                      tolerance_mm);
        }
      }
    }
  }
}

// Where the noise hardly hides the edge, the fit's own bias shows: a level
// of the air or a reach of the wall taken from the wrong samples moves the
// edge by a few hundredths of a millimetre. So do edge profiles that differ
// from the plain band-limited one outside the wall: a k-space filter widens
// the edge, a clipped reconstruction flattens the undershoot.
TEST(Precision, HighSignalToNoiseAndOtherEdgeProfiles) {
  const auto filtered = [](phantom_scene scene, double filter) {
    scene.k_space_filter = filter;
    return scene;
  };
  const auto clipped = [](phantom_scene scene) {
    scene.clip_undershoot = true;
    return scene;
  };
  const auto noisy = [](phantom_scene scene, double snr) {
    scene.snr = snr;
    return scene;
  };
  const struct {
    const char* name;
    phantom_scene scene;
    double tolerance_mm;
  } cases[] = {
      {"round, no noise", acr_axial(), 0.015},
      // At SNR 300 and more, the sizes come within 0.005 mm of the truth
      // (a round section) and 0.010 mm (a rectangle): an air level taken
      // two pixels outside the wall, within the undershoot's ringing,
      // doubles that, to 0.011 and 0.017 mm.
      {"round, snr 300", noisy(acr_axial(), 300.0), 0.008},
      {"round, snr 1000", noisy(acr_axial(), 1000.0), 0.008},
      {"small round, snr 300", noisy(f2_axial(), 300.0), 0.008},
      {"rectangle, snr 300", noisy(acr_sagittal(), 300.0), 0.012},
      {"rectangle, snr 1000", noisy(acr_sagittal(), 1000.0), 0.012},
      {"round, clipped undershoot", clipped(acr_axial()), 0.015},
      {"round, clipped undershoot, snr 300", noisy(clipped(acr_axial()), 300),
       0.015},
      {"rectangle, clipped undershoot", clipped(acr_sagittal()), 0.015},
      // A filter changes the edge inside the wall too, which the fit's
      // model does not know: a mild one stays within the general tolerance.
      {"round, mild filter", filtered(acr_axial(), 0.3), 0.05},
      {"round, half filter, snr 300", noisy(filtered(acr_axial(), 0.5), 300),
       0.05},
  };
  for (const auto& c : cases) {
    for (const auto& phase : phases) {
      phantom_scene scene = c.scene;
      scene.offset_mm[0] += phase[0] * scene.column_spacing_mm;
      scene.offset_mm[1] += phase[1] * scene.row_spacing_mm;
      scene.seed = static_cast<std::uint64_t>(5 + 100 * phase[0]);
      SCOPED_TRACE(std::string(c.name) + " filter " +
                   std::to_string(scene.k_space_filter) + " clipped " +
                   std::to_string(scene.clip_undershoot) + ": " +
                   describe_scene(scene));
      const gradcal::section_measurement m =
          gradcal::measure_section(make_image(scene));
      ASSERT_STREQ(fault_name(m.fault), "none");
      const std::array<double, 2> truth = true_size_mm(scene);
      EXPECT_NEAR(m.size_mm[gradcal::along_rows], truth[0], c.tolerance_mm);
      EXPECT_NEAR(m.size_mm[gradcal::along_columns], truth[1], c.tolerance_mm);
    }
  }
}

// A shallow dark layer along part of one side (a thin air film under the
// lid) draws that side's edge points inwards by less than a pixel: the fit
// must leave them out, or it tilts the side and shortens the size across
// it.
TEST(OutlineFit, LeavesOutAShallowDarkLayerAlongPartOfASide) {
  for (const double depth_mm : {0.3, 0.4, 0.5}) {
    for (const double degrees : {0.0, 3.0}) {
      phantom_scene scene = acr_sagittal();
      scene.rotation_degrees = degrees;
      scene.snr = 300.0;
      // Its inner face depth_mm inside the left wall, along 30 mm of the
      // 148 mm side, off its middle so that it would tilt the side. (Along
      // most of the side's middle part, the layer would be the wall.)
      scene.inserts.push_back({section_shape::rectangular,
                               {-95.0, 25.0},
                               {2.0 * depth_mm, 30.0},
                               0.0});
      SCOPED_TRACE("layer " + std::to_string(depth_mm) +
                   " mm: " + describe_scene(scene));
      const gradcal::section_measurement m =
          gradcal::measure_section(make_image(scene));
      ASSERT_STREQ(fault_name(m.fault), "none") << m.fault_text;
      EXPECT_NEAR(m.rotation_degrees, degrees, 0.01);
      EXPECT_NEAR(m.size_mm[gradcal::along_rows], 190.0, 0.05);
      EXPECT_NEAR(m.size_mm[gradcal::along_columns], 148.0, 0.05);
    }
  }
}

// What a report draws: the size lines end on the section's edges, and the
// outline, the edge points and their used flags lie where they should.
TEST(Overlay, SizeLinesOutlineAndEdgePoints) {
  for (const phantom_scene& base : {acr_axial(), acr_sagittal()}) {
    phantom_scene scene = with_air_bubble(base);
    scene.snr = 40.0;
    SCOPED_TRACE(describe_scene(scene));
    const gradcal::section_measurement m =
        gradcal::measure_section(make_image(scene));
    ASSERT_EQ(m.fault, measurement_fault::none);
    const double cx = 127.5;
    const double cy = 127.5;
    const double half_x = 0.5 * scene.size_mm[0] / pixel_mm;
    const double half_y = 0.5 * scene.size_mm[1] / pixel_mm;
    const auto& rows_line = m.size_lines[gradcal::along_rows];
    const auto& columns_line = m.size_lines[gradcal::along_columns];
    EXPECT_NEAR(rows_line[0].x, cx - half_x, 0.1);
    EXPECT_NEAR(rows_line[1].x, cx + half_x, 0.1);
    EXPECT_NEAR(rows_line[0].y, cy, 0.5);
    EXPECT_NEAR(columns_line[0].y, cy - half_y, 0.1);
    EXPECT_NEAR(columns_line[1].y, cy + half_y, 0.1);
    EXPECT_NEAR(columns_line[0].x, cx, 0.5);
    ASSERT_GE(m.outline.size(), 4U);
    for (const gradcal::image_point& p : m.outline) {
      const double u = (p.x - cx) / half_x;
      const double v = (p.y - cy) / half_y;
      if (scene.shape == section_shape::round) {
        EXPECT_NEAR(std::hypot(u, v), 1.0, 0.002);
      } else {
        EXPECT_NEAR(std::fabs(u), 1.0, 0.002);
        EXPECT_NEAR(std::fabs(v), 1.0, 0.002);
      }
    }
    // The points on the air bubble's surface (6 mm below the top of a round
    // section, 4 mm from a rectangle's anterior side over 40 mm) are left
    // out; points well away from it are used.
    std::size_t cap_points = 0;
    std::size_t left_out_elsewhere = 0;
    for (const gradcal::edge_point& e : m.edges) {
      const double depth_mm =
          scene.shape == section_shape::round
              ? (e.at.y - (cy - half_y)) * pixel_mm
              : (e.at.x - (cx - half_x)) * pixel_mm;  // anterior is left
      const bool on_cap_line =
          scene.shape == section_shape::round
              ? depth_mm > 3.0 && depth_mm < 9.0 &&
                    std::fabs(e.at.x - cx) < 20.0
              : depth_mm > 2.0 && depth_mm < 6.0 &&
                    std::fabs(e.at.y - cy - 30.0 / pixel_mm) < 15.0;
      if (on_cap_line) {
        ++cap_points;
        EXPECT_FALSE(e.used) << e.at.x << ", " << e.at.y;
      }
      const double r =
          scene.shape == section_shape::round
              ? std::hypot((e.at.x - cx) / half_x, (e.at.y - cy) / half_y)
              : 1.0;
      if (!e.used && std::fabs(r - 1.0) < 0.002 && depth_mm > 15.0 &&
          scene.shape == section_shape::round) {
        ++left_out_elsewhere;
      }
    }
    EXPECT_GT(cap_points, 10U);
    EXPECT_LT(left_out_elsewhere, m.edges.size() / 20);
  }
}

// A rectangle turned by +-5 degrees: its outline's corners and its size
// lines' ends lie where the turned section's do. In pixels from the image's
// centre, the section's own point (u, w) in mm lies at
// ((cos t u - sin t w) / pixel, (sin t u + cos t w) / pixel).
TEST(Overlay, TurnedRectangleOutlineAndSizeLines) {
  for (const double degrees : {-5.0, 5.0}) {
    phantom_scene scene = acr_sagittal();
    scene.rotation_degrees = degrees;
    scene.snr = 300.0;
    SCOPED_TRACE(describe_scene(scene));
    const gradcal::section_measurement m =
        gradcal::measure_section(make_image(scene));
    ASSERT_STREQ(fault_name(m.fault), "none") << m.fault_text;
    const double t = degrees * pi / 180.0;
    const auto place = [&](double u, double w) {
      return gradcal::image_point{
          127.5 + (std::cos(t) * u - std::sin(t) * w) / pixel_mm,
          127.5 + (std::sin(t) * u + std::cos(t) * w) / pixel_mm};
    };
    const double a = 0.5 * scene.size_mm[0];
    const double b = 0.5 * scene.size_mm[1];
    const auto expect_at = [](const gradcal::image_point& got,
                              const gradcal::image_point& want,
                              const char* what) {
      EXPECT_NEAR(got.x, want.x, 0.1) << what;
      EXPECT_NEAR(got.y, want.y, 0.1) << what;
    };
    ASSERT_EQ(m.outline.size(), 4U);
    const gradcal::image_point corners[4] = {place(-a, -b), place(a, -b),
                                             place(a, b), place(-a, b)};
    for (const gradcal::image_point& corner : corners) {
      // Whichever corner the outline starts with, it holds each one.
      const bool found =
          std::any_of(m.outline.begin(), m.outline.end(),
                      [&](const gradcal::image_point& p) {
                        return std::hypot(p.x - corner.x, p.y - corner.y) < 0.1;
                      });
      EXPECT_TRUE(found) << "no outline corner near (" << corner.x << ", "
                         << corner.y << ")";
    }
    const auto& rows_line = m.size_lines[gradcal::along_rows];
    const auto& columns_line = m.size_lines[gradcal::along_columns];
    expect_at(rows_line[0], place(-a, 0.0), "rows' size line, first end");
    expect_at(rows_line[1], place(a, 0.0), "rows' size line, second end");
    expect_at(columns_line[0], place(0.0, -b), "columns' size line, first end");
    expect_at(columns_line[1], place(0.0, b), "columns' size line, second end");
  }
}

gradcal::image_plane plane_of(std::size_t rows, std::size_t columns,
                              float value) {
  gradcal::image_plane image;
  image.rows = rows;
  image.columns = columns;
  image.pixels.assign(rows * columns, value);
  image.row_spacing_mm = pixel_mm;
  image.column_spacing_mm = pixel_mm;
  return image;
}

// Each refusal names its category and, in words, the check that failed
// with its figure and its limit.
TEST(Faults, ImagesThatCannotBeMeasured) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const auto with = [](gradcal::image_plane image, auto change) {
    change(image);
    return image;
  };
  const gradcal::image_plane phantom = make_image(acr_axial());
  const std::string uniform =
      "no phantom in the image: all its pixels have nearly one value";
  const struct {
    const char* what;
    gradcal::image_plane image;
    measurement_fault fault;
    std::string text;
  } cases[] = {
      {"no pixels", plane_of(0, 0, 0.0F), measurement_fault::unusable_geometry,
       "the image has 0 rows and 0 columns, 16 needed each way"},
      {"1 x 1", plane_of(1, 1, 1.0F), measurement_fault::unusable_geometry,
       "the image has 1 rows and 1 columns, 16 needed each way"},
      {"15 x 256", plane_of(15, 256, 1.0F),
       measurement_fault::unusable_geometry,
       "the image has 15 rows and 256 columns, 16 needed each way"},
      {"256 x 15", plane_of(256, 15, 1.0F),
       measurement_fault::unusable_geometry,
       "the image has 256 rows and 15 columns, 16 needed each way"},
      {"16 x 16 constant", plane_of(16, 16, 1.0F),
       measurement_fault::no_phantom, uniform},
      {"zero", plane_of(256, 256, 0.0F), measurement_fault::no_phantom,
       uniform},
      {"huge constant", plane_of(64, 64, 3e38F), measurement_fault::no_phantom,
       uniform},
      {"pixel count short",
       with(phantom, [](gradcal::image_plane& i) { i.pixels.pop_back(); }),
       measurement_fault::unusable_geometry,
       "the image has 65535 pixel values for 256 rows of 256"},
      {"rows and columns overflow",
       with(phantom,
            [](gradcal::image_plane& i) {
              i.rows = std::size_t{1} << 33;
              i.columns = std::size_t{1} << 31;
            }),
       measurement_fault::unusable_geometry,
       "the image has 8589934592 rows and 2147483648 columns, at most "
       "536870911 each way"},
      {"zero row spacing",
       with(phantom, [](gradcal::image_plane& i) { i.row_spacing_mm = 0.0; }),
       measurement_fault::unusable_geometry,
       "the row spacing is 0.000 mm; a positive number of mm is needed"},
      {"negative column spacing",
       with(phantom,
            [](gradcal::image_plane& i) { i.column_spacing_mm = -pixel_mm; }),
       measurement_fault::unusable_geometry,
       "the column spacing is -0.977 mm; a positive number of mm is needed"},
      {"NaN spacing",
       with(phantom,
            [](gradcal::image_plane& i) {
              i.column_spacing_mm = std::numeric_limits<double>::quiet_NaN();
            }),
       measurement_fault::unusable_geometry,
       "the column spacing is not a finite number; a positive number of mm "
       "is needed"},
      {"infinite spacing",
       with(phantom,
            [](gradcal::image_plane& i) {
              i.row_spacing_mm = std::numeric_limits<double>::infinity();
            }),
       measurement_fault::unusable_geometry,
       "the row spacing is not a finite number; a positive number of mm is "
       "needed"},
      // Spacings on both sides of the limits; the smallest double made a
      // size of -4e-322 mm.
      {"the smallest double as a row spacing",
       with(phantom,
            [](gradcal::image_plane& i) {
              i.row_spacing_mm = std::numeric_limits<double>::denorm_min();
            }),
       measurement_fault::unusable_geometry,
       "the row spacing is 4.94e-324 mm; from 0.0001 to 10000 mm is needed"},
      {"row spacing just below the least",
       with(phantom,
            [](gradcal::image_plane& i) { i.row_spacing_mm = 0.99e-4; }),
       measurement_fault::unusable_geometry,
       "the row spacing is 9.9e-05 mm; from 0.0001 to 10000 mm is needed"},
      {"row spacing at the least",
       with(phantom, [](gradcal::image_plane& i) { i.row_spacing_mm = 1e-4; }),
       measurement_fault::none, ""},
      {"column spacing at the most",
       with(phantom,
            [](gradcal::image_plane& i) { i.column_spacing_mm = 1e4; }),
       measurement_fault::none, ""},
      {"column spacing just above the most",
       with(phantom,
            [](gradcal::image_plane& i) { i.column_spacing_mm = 1.01e4; }),
       measurement_fault::unusable_geometry,
       "the column spacing is 1.01e+04 mm; from 0.0001 to 10000 mm is needed"},
      {"a NaN pixel",
       with(phantom, [&](gradcal::image_plane& i) { i.pixels[300] = nan; }),
       measurement_fault::unusable_pixels,
       "the pixel in row 1, column 44 is not a finite number"},
      {"an infinite pixel",
       with(phantom, [&](gradcal::image_plane& i) { i.pixels[3000] = -inf; }),
       measurement_fault::unusable_pixels,
       "the pixel in row 11, column 184 is not a finite number"},
      {"an infinite first pixel",
       with(phantom, [&](gradcal::image_plane& i) { i.pixels[0] = inf; }),
       measurement_fault::unusable_pixels,
       "the pixel in row 0, column 0 is not a finite number"},
      {"a NaN in the last pixel, of 17 x 17: after 9 blocks of 32",
       with(plane_of(17, 17, 1.0F),
            [&](gradcal::image_plane& i) { i.pixels[288] = -nan; }),
       measurement_fault::unusable_pixels,
       "the pixel in row 16, column 16 is not a finite number"},
      {"the largest float in the last pixel is a finite number",
       with(plane_of(17, 17, 1.0F),
            [&](gradcal::image_plane& i) {
              i.pixels[288] = std::numeric_limits<float>::max();
            }),
       measurement_fault::no_phantom, uniform},
      {"a disc whose edge fades over 60 pixels: no clear step",
       with(plane_of(256, 256, 0.0F),
            [](gradcal::image_plane& i) {
              for (std::size_t k = 0; k < i.pixels.size(); ++k) {
                const std::size_t row = k / 256;
                const double r =
                    std::hypot(static_cast<double>(k % 256) - 127.5,
                               static_cast<double>(row) - 127.5);
                i.pixels[k] = static_cast<float>(
                    1000.0 * std::clamp((90.0 - r) / 60.0, 0.0, 1.0));
              }
            }),
       measurement_fault::unclear_edge,
       "only 0 edge points show a clear step, 24 needed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const gradcal::section_measurement m = gradcal::measure_section(c.image);
    EXPECT_STREQ(fault_name(m.fault), fault_name(c.fault));
    EXPECT_EQ(m.fault_text, c.text);
  }
  // A measured image has no fault text.
  EXPECT_EQ(gradcal::measure_section(phantom).fault_text, "");
}

// The phantom's region keeps its dark but present parts: a wedge end at
// 40-60 % of the signal where the coil's shading has fallen to a quarter,
// on images with no noise and at SNR 40; it reaches the section's walls
// (at 30.2 and 224.8 along x, 51.7 and 203.3 along y, in pixels), to within
// the pixel a region of whole pixels can give and the one its growth into
// the edge adds. A wedge as dark as air is no part of it.
TEST(PhantomRegion, KeepsDarkButPresentParts) {
  const double left = 127.5 - 95.0 / pixel_mm;
  const double right = 127.5 + 95.0 / pixel_mm;
  const double top = 127.5 - 74.0 / pixel_mm;
  const double bottom = 127.5 + 74.0 / pixel_mm;
  // The middle of the wedge's two halves, 10 mm inside the left wall.
  const double wedge_x = left + 10.0 / pixel_mm;
  const double wedge_y[2] = {127.5 + (74.0 - 148.0 / 12.0 * 3.0) / pixel_mm,
                             127.5 + (74.0 - 148.0 / 12.0) / pixel_mm};
  const auto dark_wedge = [](phantom_scene scene) {
    scene = with_wedge_end(scene);
    for (std::size_t i = scene.inserts.size() - 2; i < scene.inserts.size();
         ++i) {
      scene.inserts[i].level = 0.02;
    }
    return with_corner_shading(scene);
  };
  const struct {
    const char* what;
    phantom_scene scene;
    bool wedge_inside;
  } cases[] = {
      {"wedge end, shading",
       with_corner_shading(with_wedge_end(acr_sagittal())), true},
      {"every localizer feature",
       with_bar_across(with_wall_slots(
           with_corner_shading(with_wedge_end(acr_sagittal())))),
       true},
      {"a wedge as dark as air", dark_wedge(acr_sagittal()), false},
  };
  for (const auto& c : cases) {
    for (const double snr : {0.0, 40.0}) {
      SCOPED_TRACE(testing::Message() << c.what << ", SNR " << snr);
      phantom_scene scene = c.scene;
      scene.snr = snr;
      const gradcal::image_plane image = make_image(scene);
      const gradcal::phantom_region region = gradcal::find_phantom(image);
      ASSERT_TRUE(region.status.ok()) << region.status.phrase;
      EXPECT_NEAR(region.top, top, 1.5);
      EXPECT_NEAR(region.bottom, bottom, 1.5);
      EXPECT_NEAR(region.rightmost, right, 1.5);
      for (const double y : wedge_y) {
        const auto at = static_cast<std::size_t>(std::lround(y)) * 256 +
                        static_cast<std::size_t>(std::lround(wedge_x));
        EXPECT_EQ(region.mask[at] != 0, c.wedge_inside) << "row " << y;
      }
      if (c.wedge_inside) {
        EXPECT_NEAR(region.leftmost, left, 1.5);
      }
    }
  }
}

// Where the region's rows end, on drawn images of 48 rows by 70 columns
// (a width that leaves each row's last pixels short of a whole block of the
// threshold scan) with an air background: a bright core, rows 10 to 37 and
// columns 10 to 40 at 1000, and grey parts at 400, below the threshold
// halfway to the core's level and above the region's lower level, 15 % of
// it. A grey part that touches the core belongs to the region; one that a
// single dark column cuts off from it does not, though its rows start in
// the core; a grey line in the last column joined to the core on one row
// belongs to it on every row, and the region then touches the image's edge.
TEST(PhantomRegion, RowsEndWhereTheRegionDoes) {
  constexpr std::size_t rows = 48;
  constexpr std::size_t columns = 70;
  struct block {
    std::size_t top, bottom, left, right;
    float value;
  };
  const block core = {10, 37, 10, 40, 1000.0F};
  const struct {
    const char* what;
    std::vector<block> blocks;
    int rightmost;
    int last_on_row_20;  // row_last of a row with no join
    bool touches_edge;
  } cases[] = {
      {"the core alone", {core}, 40, 40, false},
      {"grey beside the core, touching it",
       {core, {10, 37, 41, 60, 400.0F}},
       60,
       60,
       false},
      {"grey beside the core, one dark column between",
       {core, {10, 37, 42, 60, 400.0F}},
       40,
       40,
       false},
      {"grey up to two pixels from the right edge",
       {core, {10, 37, 41, 67, 400.0F}},
       67,
       67,
       false},
      {"a grey line in the last column, two dark ones before it, joined on "
       "row 30",
       {core,
        {10, 37, 41, 66, 400.0F},
        {10, 37, 69, 69, 400.0F},
        {30, 30, 67, 68, 400.0F}},
       69,
       69,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gradcal::image_plane image = plane_of(rows, columns, 0.0F);
    for (const block& b : c.blocks) {
      for (std::size_t r = b.top; r <= b.bottom; ++r) {
        for (std::size_t col = b.left; col <= b.right; ++col) {
          image.pixels[r * columns + col] = b.value;
        }
      }
    }
    const gradcal::phantom_region region = gradcal::find_phantom(image);
    EXPECT_EQ(region.rightmost, c.rightmost);
    ASSERT_EQ(region.row_last.size(), rows);
    EXPECT_EQ(region.row_last[20], c.last_on_row_20);
    EXPECT_EQ(region.row_last[9], -1);
    EXPECT_EQ(region.row_first[20], 10);
    if (c.touches_edge) {
      EXPECT_EQ(region.status.phrase,
                "the phantom lies 0 pixels from the image's right edge, at "
                "least 2 needed");
    } else {
      EXPECT_TRUE(region.status.ok()) << region.status.phrase;
    }
  }
}

// A rectangle with a corner cut off, w mm along its top side by h mm down
// its left one: while the cut takes less than half of each side, the
// outline is the whole rectangle's; past that, the outline follows the cut
// and leaves out part of the phantom's signal, and the image is refused,
// naming the side where the region reaches beyond it.
TEST(RegionAndOutline, ACornerCutOff) {
  const struct {
    double w_mm;
    double h_mm;
    const char* text;  // empty: measured as 190 x 148
  } cases[] = {
      {60.0, 50.0, ""},
      {60.0, 60.0, ""},
      {80.0, 60.0, ""},
      {60.0, 80.0,
       "the wall was not found on the left side: the bright region reaches "
       "more than 2.0 mm beyond the fitted outline on "},
      {100.0, 50.0,
       "the wall was not found on the top side: the bright region reaches "
       "more than 2.0 mm beyond the fitted outline on "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w_mm << " x " << c.h_mm << " mm cut");
    phantom_scene scene = acr_sagittal();
    scene.snr = 40.0;
    // From 5 mm beyond the corner.
    scene.inserts.push_back(
        {section_shape::rectangular,
         {-95.0 + 0.5 * c.w_mm - 2.5, -74.0 + 0.5 * c.h_mm - 2.5},
         {c.w_mm + 5.0, c.h_mm + 5.0},
         0.0});
    const gradcal::section_measurement m =
        gradcal::measure_section(make_image(scene));
    if (*c.text == '\0') {
      ASSERT_STREQ(fault_name(m.fault), "none") << m.fault_text;
      EXPECT_NEAR(m.size_mm[0], 190.0, 0.05);
      EXPECT_NEAR(m.size_mm[1], 148.0, 0.05);
    } else {
      EXPECT_STREQ(fault_name(m.fault), "unclear_edge");
      EXPECT_EQ(m.fault_text.rfind(c.text, 0), 0U) << m.fault_text;
    }
  }
}

// A phantom reaching into the image's outermost rows or columns is not
// measured; one just clear of them is.
TEST(Faults, PhantomAtTheImageEdge) {
  const double half = 95.0;
  const double image_half = 127.5 * pixel_mm;  // centre to the last pixel
  const struct {
    const char* what;
    std::array<double, 2> offset_mm;
    measurement_fault fault;
    const char* text;  // a part of the fault text
  } cases[] = {
      {"beyond the left edge",
       {-(image_half - half) - 10.0, 0.0},
       measurement_fault::touches_edge,
       "the phantom lies 0 pixels from the image's left edge, at least 2 "
       "needed"},
      {"on the right edge",
       {image_half - half, 0.0},
       measurement_fault::touches_edge,
       "from the image's right edge, at least 2 needed"},
      {"in the outer rows at the bottom",
       {0.0, image_half - half - 0.7 * pixel_mm},
       measurement_fault::touches_edge,
       "the phantom lies 1 pixel from the image's bottom edge"},
      {"6 pixels clear at the top",
       {0.0, -(image_half - half - 6.0 * pixel_mm)},
       measurement_fault::none,
       ""},
      {"6 pixels clear at the left",
       {-(image_half - half - 6.0 * pixel_mm), 0.0},
       measurement_fault::none,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    phantom_scene scene = acr_axial();
    scene.offset_mm = c.offset_mm;
    scene.snr = 40.0;
    const gradcal::section_measurement m =
        gradcal::measure_section(make_image(scene));
    EXPECT_STREQ(fault_name(m.fault), fault_name(c.fault));
    EXPECT_NE(m.fault_text.find(c.text), std::string::npos) << m.fault_text;
    if (c.fault == measurement_fault::none) {
      EXPECT_NEAR(m.size_mm[0], 190.0, 0.05);
      EXPECT_NEAR(m.size_mm[1], 190.0, 0.05);
    }
  }
}

TEST(Faults, NoiseOnlyAndTooSmall) {
  for (const std::uint64_t seed : {1U, 2U, 3U, 4U, 5U}) {
    for (const double snr : {5.0, 40.0}) {
      phantom_scene scene = acr_axial();
      scene.fill = 0.0;
      scene.snr = snr;
      scene.seed = seed;
      SCOPED_TRACE(testing::Message() << "noise, seed " << seed);
      EXPECT_STREQ(
          fault_name(gradcal::measure_section(make_image(scene)).fault),
          "no_phantom");
    }
  }
  // A phantom that does not stand out from the noise, and one just clear
  // of it.
  for (const std::uint64_t seed : {1U, 2U}) {
    phantom_scene faint = acr_axial();
    faint.snr = 3.0;
    faint.seed = seed;
    SCOPED_TRACE(testing::Message() << "SNR 3, seed " << seed);
    EXPECT_STREQ(fault_name(gradcal::measure_section(make_image(faint)).fault),
                 "no_phantom");
    faint.snr = 8.0;
    EXPECT_STREQ(fault_name(gradcal::measure_section(make_image(faint)).fault),
                 "none");
  }
  phantom_scene tiny = acr_axial();
  tiny.size_mm = {6.0, 6.0};
  tiny.snr = 40.0;
  EXPECT_STREQ(fault_name(gradcal::measure_section(make_image(tiny)).fault),
               "no_phantom");
  // Just large enough: 10 pixels across.
  phantom_scene small = acr_axial();
  small.size_mm = {24.0, 24.0};
  small.snr = 40.0;
  const gradcal::section_measurement m =
      gradcal::measure_section(make_image(small));
  EXPECT_STREQ(fault_name(m.fault), "none");
  EXPECT_NEAR(m.size_mm[0], 24.0, 0.05);
}

// The noise of a magnitude image lifts the pixels just outside the wall;
// left to itself it would push every edge outwards. Averaged over eight
// noise patterns at SNR 10, where the lift is largest, the sizes stay true.
TEST(NoiseFloor, DoesNotPushEdgesOutwards) {
  double sum = 0.0;
  int count = 0;
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    phantom_scene scene = acr_axial();
    scene.snr = 10.0;
    scene.seed = seed;
    scene.offset_mm = {0.3 * static_cast<double>(seed),
                       0.17 * static_cast<double>(seed)};
    const gradcal::section_measurement m =
        gradcal::measure_section(make_image(scene));
    ASSERT_EQ(m.fault, measurement_fault::none) << seed;
    sum += m.size_mm[0] + m.size_mm[1] - 2.0 * 190.0;
    count += 2;
  }
  EXPECT_NEAR(sum / count, 0.0, 0.035);
}

// Any scale of grey values, and small images, are measured alike.
TEST(Robustness, GreyScaleAndMatrix) {
  const struct {
    const char* what;
    double signal;
    std::size_t matrix;
    double spacing_mm;
  } cases[] = {
      {"tiny values", 1e-30, 256, pixel_mm},
      {"huge values", 1e30, 256, pixel_mm},
      {"a 64 matrix", 1000.0, 64, 3.90625},
      {"a 200 matrix", 1000.0, 200, 1.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    phantom_scene scene = acr_axial();
    scene.signal = c.signal;
    scene.rows = c.matrix;
    scene.columns = c.matrix;
    scene.row_spacing_mm = c.spacing_mm;
    scene.column_spacing_mm = c.spacing_mm;
    scene.snr = 40.0;
    const gradcal::section_measurement m =
        gradcal::measure_section(make_image(scene));
    ASSERT_STREQ(fault_name(m.fault), "none");
    EXPECT_NEAR(m.size_mm[0], 190.0, 0.05 * c.spacing_mm / pixel_mm);
    EXPECT_NEAR(m.size_mm[1], 190.0, 0.05 * c.spacing_mm / pixel_mm);
  }
}

}  // namespace
}  // namespace gradcal_test
