/*
 * Checks the half-way crossing measurement on synthetic phantom images whose true size is known.
 * An image goes through measure_section first, and the outline found there is handed to
 * measure_halfway together with the image and the levels. One test holds the signed difference
 * from the truth inside a band for each case. The other spoils one input at a time and expects a
 * particular fault and wording, with two usable inputs as controls.
 */
#include "support/halfway_edges.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "measurement/phantom_measurement.h"
#include "support/status_parts.h"
#include "support/synthetic_phantom.h"

namespace gradcal_test {
namespace {

using gradcal::section_shape;

// The synthetic phantom's wall is the section's boundary, band-limited by
// a symmetric point-spread function: the half-way crossing between levels
// taken near it is that boundary whatever the filter, to the rectified
// ringing's share of the background. Levels taken far inside a signal that
// brightens towards the wall are lower than the wall's own, and the
// crossing moves out: 16 % over 24 mm at 1 mm pixels moves the diameter by
// about 0.1 mm.
TEST(HalfwayEdges, CrossingsAgainstTheTruth) {
  // The band is signed, measured minus true, so a case can demand an error as well as forbid one.
  // The last case needs +0.08 to +0.3 mm: a diameter that came out right would fail it, because
  // levels from 12 to 24 pixels have to move the crossing outwards.
  const struct {
    const char* name;
    section_shape shape;
    double filter;
    bool brightens;
    halfway_levels levels;
    double least_error_mm;
    double most_error_mm;
  } cases[] = {
      {"round, unfiltered", section_shape::round, 0.0, false, {}, -0.03, 0.03},
      {"round, Hann", section_shape::round, 1.0, false, {}, -0.03, 0.03},
      {"rectangular, Hamming",
       section_shape::rectangular,
       0.92,
       false,
       {},
       -0.03,
       0.03},
      {"rectangular, Hann",
       section_shape::rectangular,
       1.0,
       false,
       {},
       -0.03,
       0.03},
      {"round, brightening, local levels",
       section_shape::round,
       0.0,
       true,
       {},
       -0.05,
       0.05},
      {"round, brightening, levels 12 to 24 pixels",
       section_shape::round,
       0.0,
       true,
       {12.0, 24.0},
       0.08,
       0.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    phantom_scene scene;
    // Room outside the wall for the far levels and the interpolation.
    if (c.brightens) {
      scene.rows = 288;
      scene.columns = 288;
    }
    scene.shape = c.shape;
    if (c.shape == section_shape::rectangular) {
      scene.size_mm = {190.0, 148.0};
    }
    // The offsets are fractions of a pixel and differ between the axes, so the walls meet the
    // pixel grid at another phase along the rows than along the columns.
    scene.offset_mm = {0.3 * scene.column_spacing_mm,
                       0.6 * scene.row_spacing_mm};
    scene.k_space_filter = c.filter;
    // This comes after the shape, size, offset and filter are set, since it builds on the scene as
    // it then stands. Twelve times 2.0 mm is the 24 mm named above, and 0.985 to the twelfth power
    // is about 0.834, the fall of some 16 %.
    if (c.brightens) {
      scene = with_brightening(scene, 12, 2.0, 0.985);
    }
    const std::array<double, 2> truth = true_size_mm(scene);
    const gradcal::image_plane image = make_image(scene);
    const gradcal::section_measurement program =
        gradcal::measure_section(image);
    // A fatal check: the crossings start from this outline, so without one there is nothing to
    // compare. It ends the whole test, and later cases do not run.
    ASSERT_EQ(program.fault, gradcal::measurement_fault::none)
        << program.fault_text;
    const halfway_sizes sizes = measure_halfway(image, program, c.levels);
    ASSERT_TRUE(sizes.status.ok()) << sizes.status.phrase;
    EXPECT_EQ(sizes.shape, c.shape);
    for (std::size_t a = 0; a < 2; ++a) {
      const double error = sizes.size_mm[a] - truth[a];
      EXPECT_GE(error, c.least_error_mm) << "size " << a;
      EXPECT_LE(error, c.most_error_mm) << "size " << a;
    }
  }
}

TEST(HalfwayEdges, RefusesWhatItCannotMeasure) {
  phantom_scene scene;
  scene.rows = 224;
  scene.columns = 224;
  scene.size_mm = {150.0, 150.0};
  const gradcal::image_plane image = make_image(scene);
  const gradcal::section_measurement program = gradcal::measure_section(image);
  ASSERT_EQ(program.fault, gradcal::measurement_fault::none)
      << program.fault_text;

  gradcal::section_measurement few = program;
  // Twenty lies below the 24 crossings the expected message asks for, while the image and the rest
  // of the outline stay good.
  few.edges.resize(20);
  gradcal::section_measurement refused;
  refused.fault = gradcal::measurement_fault::no_phantom;
  refused.fault_text = "nothing stands out from the noise";
  gradcal::image_plane short_pixels = image;
  // 224 x 224 is 50176 values, so one fewer gives the 50175 in the expected message.
  short_pixels.pixels.pop_back();
  gradcal::image_plane no_spacing = image;
  no_spacing.row_spacing_mm = std::numeric_limits<double>::quiet_NaN();
  const double nan = std::numeric_limits<double>::quiet_NaN();

  // The cases hold references to the images and sections, so the altered copies must be named
  // objects that outlive the loop. The levels probe both sides of each limit: 0 and 8 to 8 are
  // refused because both comparisons are strict, 32 is accepted and 33 is not.
  const struct {
    const char* name;
    const gradcal::image_plane& image;
    const gradcal::section_measurement& program;
    halfway_levels levels;
    halfway_fault fault;
    const char* phrase;
  } cases[] = {
      {"measured", image, program, {}, halfway_fault::none, ""},
      {"levels from 0",
       image,
       program,
       {0.0, 8.0},
       halfway_fault::unusable_levels,
       "0 < near < far <= 32 needed"},
      {"levels from 8 to 8",
       image,
       program,
       {8.0, 8.0},
       halfway_fault::unusable_levels,
       "0 < near < far <= 32 needed"},
      {"levels to 33",
       image,
       program,
       {3.0, 33.0},
       halfway_fault::unusable_levels,
       "0 < near < far <= 32 needed"},
      {"levels to 32", image, program, {3.0, 32.0}, halfway_fault::none, ""},
      {"levels from NaN",
       image,
       program,
       {nan, 8.0},
       halfway_fault::unusable_levels,
       "0 < near < far <= 32 needed"},
      {"program refused",
       image,
       refused,
       {},
       halfway_fault::not_measured,
       "no outline to start from: nothing stands out from the noise"},
      {"20 edge points",
       image,
       few,
       {},
       halfway_fault::few_crossings,
       "only 20 edge points show a half-way crossing, 24 needed"},
      {"a pixel short",
       short_pixels,
       program,
       {},
       halfway_fault::unusable_image,
       "50175 pixel values for 224 rows"},
      {"no row spacing",
       no_spacing,
       program,
       {},
       halfway_fault::unusable_image,
       "spacings nan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_EQ(
        fault_of(measure_halfway(c.image, c.program, c.levels).status, why),
        c.fault);
    // fault_of has to run first, as it fills in the text. An empty phrase is found in any string,
    // so for the two usable cases only the fault is really tested.
    EXPECT_NE(why.find(c.phrase), std::string::npos) << why;
  }
}

}  // namespace
}  // namespace gradcal_test
