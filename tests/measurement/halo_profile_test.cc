/*
 * Tests the search for a bright halo around the phantom's wall, on synthetic scenes whose halo
 * level and width are known. Each scene passes through region, edge points and outline fit, and
 * find_halo then takes the results of all these stages together. One test compares what is found
 * with the scene, including scenes without a halo that could be mistaken for one. The other keeps
 * a good image and spoils only the fit.
 */
#include "measurement/halo_profile.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "measurement/edge_points.h"
#include "measurement/outline_fit.h"
#include "measurement/phantom_region.h"
#include "support/synthetic_phantom.h"

namespace gradcal_test {
namespace {

using gradcal::section_shape;

// The stages before the halo's search, on one image.
struct first_pass {
  gradcal::image_plane image;
  gradcal::phantom_region region;
  // The fit's used flags run parallel to these points, one for each, so the two must come from the
  // same pass.
  gradcal::edge_point_set edges;
  gradcal::fitted_outline fit;
};

// Nothing is checked between the stages, so callers must look at the fit's status before they use
// the rest. The column spacing goes to the fit ahead of the row spacing.
first_pass measure_first(const phantom_scene& scene) {
  first_pass pass;
  pass.image = make_image(scene);
  pass.region = gradcal::find_phantom(pass.image);
  pass.edges = gradcal::place_edge_points(pass.image, pass.region);
  pass.fit =
      gradcal::fit_outline(pass.edges.points, pass.image.column_spacing_mm,
                           pass.image.row_spacing_mm);
  return pass;
}

phantom_scene sagittal() {
  phantom_scene scene;
  scene.shape = section_shape::rectangular;
  scene.size_mm = {190.0, 148.0};
  return scene;
}

phantom_scene small_round() {
  phantom_scene scene;
  scene.size_mm = {113.0, 113.0};
  return scene;
}

// Works on its own copy and overwrites all three values. Wrapped around disturbed(), it replaces
// the SNR of 20 set there, which is why those cases pass 20.0 again.
phantom_scene with(phantom_scene scene, double level, double width_mm,
                   double snr) {
  scene.halo_level = level;
  scene.halo_mm = width_mm;
  scene.snr = snr;
  return scene;
}

// The structures, shading, air cap, offset and noise of a real slice.
phantom_scene disturbed(phantom_scene scene) {
  scene.inserts = {
      {section_shape::rectangular, {0.0, -8.0}, {100.0, 4.0}, 0.05},
      {section_shape::rectangular, {-35.0, 40.0}, {22.0, 18.0}, 0.2},
      {section_shape::round, {30.0, -30.0}, {20.0, 20.0}, 0.0},
  };
  // The shape decides which disturbance is added, so it must be set before the call: disturbed({})
  // gets the air cap, disturbed(sagittal()) the rotation of 5 degrees.
  if (scene.shape == section_shape::round) {
    scene.air_cap_mm = 6.0;
  } else {
    scene.rotation_degrees = 5.0;
  }
  scene.shading = 0.3;
  scene.offset_mm = {12.0, -9.0};
  scene.snr = 20.0;
  return scene;
}

// The halo's level and width come out of the wall's profile as the scene
// made them; images without a halo, whatever else changes their edge
// profile (noise, a clipped undershoot, a k-space filter that widens the
// edge as a bright narrow halo would), show none.
TEST(FindHalo, LevelAndWidthOfTheScene) {
  phantom_scene clipped;
  clipped.clip_undershoot = true;
  clipped.snr = 40.0;
  phantom_scene filtered;
  filtered.k_space_filter = 1.0;
  phantom_scene half_filtered;
  half_filtered.k_space_filter = 0.5;
  half_filtered.snr = 300.0;
  phantom_scene fine_rows = with(small_round(), 0.10, 3.0, 40.0);
  fine_rows.row_spacing_mm = 1.2;
  // The tolerances count only where a halo is expected, and they widen with the disturbance. For
  // the rectangle with 10 % x 5 mm, disturbed, a level from 0.08 to 0.12 and a width from 4.5 to
  // 5.5 mm pass; the noise-free 10 % x 4 mm must come within 0.005 and 0.2 mm.
  const struct {
    const char* name;
    phantom_scene scene;
    bool found;
    double level_within;
    double width_within_mm;
  } cases[] = {
      {"round, noise-free", {}, false, 0.0, 0.0},
      {"round, snr 40", with({}, 0.0, 0.0, 40.0), false, 0.0, 0.0},
      {"rectangle, snr 40", with(sagittal(), 0.0, 0.0, 40.0), false, 0.0, 0.0},
      {"round, clipped undershoot", clipped, false, 0.0, 0.0},
      {"round, hann filter", filtered, false, 0.0, 0.0},
      {"round, half filter, snr 300", half_filtered, false, 0.0, 0.0},
      {"round, disturbed", disturbed({}), false, 0.0, 0.0},
      {"rectangle, disturbed", disturbed(sagittal()), false, 0.0, 0.0},
      {"round, 10 % x 4 mm", with({}, 0.10, 4.0, 0.0), true, 0.005, 0.2},
      {"round, 5 % x 2 mm, snr 40", with({}, 0.05, 2.0, 40.0), true, 0.01, 0.3},
      {"rectangle, 15 % x 6 mm, snr 40", with(sagittal(), 0.15, 6.0, 40.0),
       true, 0.01, 0.3},
      {"small round, 10 % x 3 mm, 1.2 mm rows", fine_rows, true, 0.01, 0.3},
      {"round, 15 % x 2 mm, disturbed", with(disturbed({}), 0.15, 2.0, 20.0),
       true, 0.02, 0.4},
      {"rectangle, 10 % x 5 mm, disturbed",
       with(disturbed(sagittal()), 0.10, 5.0, 20.0), true, 0.02, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const first_pass pass = measure_first(c.scene);
    ASSERT_TRUE(pass.fit.status.ok()) << pass.fit.status.phrase;
    const gradcal::halo_band halo = gradcal::find_halo(
        pass.image, pass.region, pass.edges.points, pass.fit);
    EXPECT_EQ(halo.found, c.found)
        << "level " << halo.level << ", width " << halo.width_mm << " mm";
    // Both conditions are needed: a halo that was missed, or found where none was made, has
    // already failed above, and its level and width have nothing to be compared with.
    if (c.found && halo.found) {
      EXPECT_NEAR(halo.level, c.scene.halo_level, c.level_within);
      EXPECT_NEAR(halo.width_mm, c.scene.halo_mm, c.width_within_mm);
    }
  }
}

// An outline that is not finite, or edge points that do not belong to the
// fit, find no halo, whatever the image shows.
TEST(FindHalo, NoneFromAnOutlineThatDoesNotFit) {
  // The same scene as the noise-free 10 % x 4 mm case, whose halo is found. With image, region and
  // points unchanged, a refusal below can only come from the altered fit, and the last check
  // confirms that the unaltered one succeeds.
  const first_pass pass = measure_first(with({}, 0.10, 4.0, 0.0));
  ASSERT_TRUE(pass.fit.status.ok()) << pass.fit.status.phrase;
  gradcal::fitted_outline infinite = pass.fit;
  infinite.size_mm[0] = std::numeric_limits<double>::infinity();
  gradcal::fitted_outline short_of_points = pass.fit;
  // One flag fewer than there are edge points, so flags and points can no longer be paired.
  short_of_points.used.pop_back();
  gradcal::fitted_outline none_used = pass.fit;
  // The number of flags still matches the points here, so a check of the lengths alone would let
  // this one through.
  none_used.used.assign(none_used.used.size(), 0);
  // The first entry spells out std::pair because the list's element type is deduced from it; the
  // braced entries after it are then converted to that type.
  for (const auto& [name, fit] : {std::pair{"infinite", infinite},
                                  {"short of points", short_of_points},
                                  {"no point used", none_used}}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(
        gradcal::find_halo(pass.image, pass.region, pass.edges.points, fit)
            .found);
  }
  // The outline itself finds it.
  EXPECT_TRUE(
      gradcal::find_halo(pass.image, pass.region, pass.edges.points, pass.fit)
          .found);
}

}  // namespace
}  // namespace gradcal_test
