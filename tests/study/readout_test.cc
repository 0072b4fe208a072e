// The readout and the phase encoding: which channel each series read out,
// how far an off-resonance moves a size along the readout, and the rule
// that takes a channel's phase-encoded size where the phase encoding was
// exchanged between series, with the difference shown as the off-resonance.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "measurement/readout_shift.h"
#include "outputs/measurement_printout.h"
#include "outputs/report.h"
#include "outputs/report_content.h"
#include "study/phantom_images.h"
#include "study/readout_direction.h"
#include "support/dicom_writer.h"
#include "support/image_run_fixture.h"
#include "support/synthetic_phantom.h"

namespace gradcal_test {
namespace {

namespace fs = std::filesystem;

TEST(ReadoutShift, WorkedExamplesAndRefusedInputs) {
  // 0.1e-6 * 42.577e6 Hz/T * 3 T = 12.7731 Hz; over 130 Hz per pixel
  // 0.0982546 pixel; times 0.98 mm, 0.0962895 mm. At 1.5 T and 0.1 ppm the
  // frequency halves: 6.38655 Hz / 200 Hz per pixel * 1.953125 mm =
  // 0.0623687 mm. 1 ppm at 3 T, 130 Hz, 1.953125 mm: 127.731 / 130 *
  // 1.953125 = 1.919035 mm.
  struct shift_case {
    double field_t, bandwidth, spacing, ppm;
    double expected_mm;  // NaN: refused
  };
  const double refused = std::nan("");
  const shift_case cases[] = {
      {3.0, 130.0, 0.98, 0.1, 0.0962895},
      {1.5, 200.0, 1.953125, 0.1, 0.0623687},
      {3.0, 130.0, 1.953125, 1.0, 1.919035},
      {3.0, 130.0, 0.98, -0.1, -0.0962895},
      {0.0, 130.0, 0.98, 0.1, refused},
      {-3.0, 130.0, 0.98, 0.1, refused},
      {3.0, 0.0, 0.98, 0.1, refused},
      {3.0, std::nan(""), 0.98, 0.1, refused},
      {3.0, 130.0, 0.0, 0.1, refused},
      {3.0, 130.0, 0.98, HUGE_VAL, refused},
  };
  for (const shift_case& c : cases) {
    const double shift =
        gradcal::readout_shift_mm(c.field_t, c.bandwidth, c.spacing, c.ppm);
    if (std::isnan(c.expected_mm)) {
      EXPECT_TRUE(std::isnan(shift))
          << c.field_t << " T, " << c.bandwidth << " Hz, " << c.spacing
          << " mm: " << shift;
    } else {
      EXPECT_NEAR(shift, c.expected_mm, 1e-6)
          << c.field_t << " T, " << c.bandwidth << " Hz, " << c.spacing
          << " mm, " << c.ppm << " ppm";
    }
  }
}

TEST(ReadoutShift, PhaseEncodingDirectionsThatAreTakenAndRefused) {
  // ROW phase-encodes along the rows (along_rows, 0); COL and the enhanced
  // files' COLUMN down the columns (1).
  struct direction_case {
    const char* text;
    std::optional<std::size_t> axis;
  };
  const direction_case cases[] = {
      {"ROW", 0},          {"COL", 1},
      {"COLUMN", 1},       {" col ", 1},
      {"row", 0},          {"OTHER", std::nullopt},
      {"", std::nullopt},  {"ROWS", std::nullopt},
      {"C", std::nullopt}, {"COLUMNS", std::nullopt},
  };
  for (const direction_case& c : cases) {
    EXPECT_EQ(gradcal::phase_encoded_axis(c.text), c.axis)
        << '"' << c.text << '"';
  }
}

TEST(ReadoutShift, DecimalsThatAreTakenAndRefused) {
  struct decimal_case {
    const char* text;
    std::optional<double> value;
  };
  const decimal_case cases[] = {
      {"130", 130.0},          {" 130.5 ", 130.5},      {"1.5", 1.5},
      {"2.5e2", 250.0},        {"0", std::nullopt},     {"-3", std::nullopt},
      {"", std::nullopt},      {"  ", std::nullopt},    {"inf", std::nullopt},
      {"nan", std::nullopt},   {"1e999", std::nullopt}, {"0x10", std::nullopt},
      {"12abc", std::nullopt}, {"3 T", std::nullopt},   {"1.5.2", std::nullopt},
  };
  for (const decimal_case& c : cases) {
    EXPECT_EQ(gradcal::positive_decimal(c.text), c.value)
        << '"' << c.text << '"';
  }
}

// A series of five axial slices of the small scene, 10 mm apart, written
// into `folder` with this phase-encoding direction and bandwidth, the scene
// shifted by `hz_per_mm` of off-resonance along the readout that the
// direction names ("COL": along the rows, X/0; "ROW": down the columns,
// Z/1) and imaged with the scale 1.012 along X/0 and 0.993 along Z/1.
struct series_plan {
  const char* number;
  const char* phase_encoding;  // as written; "" leaves it out
  const char* bandwidth;       // as written; "" leaves it out
  double hz_per_mm;
  std::uint64_t seed;
};

// A change to every slice's scene after the defaults above.
using scene_change = std::function<void(phantom_scene&)>;

bool write_series(const std::string& folder, const series_plan& plan,
                  std::string& error, const scene_change& change) {
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  std::vector<gradcal::image_plane> planes;
  for (int i = 0; i < 5; ++i) {
    phantom_scene scene = small_scene();
    scene.scale = {1.012, 0.993};
    scene.offset_mm = {7.0, -5.0};
    scene.seed = plan.seed + static_cast<std::uint64_t>(i);
    scene.off_resonance_hz_per_mm = plan.hz_per_mm;
    scene.pixel_bandwidth_hz = 130.0;
    scene.readout_axis = std::string(plan.phase_encoding) == "ROW" ? 1 : 0;
    if (change) {
      change(scene);
    }
    planes.push_back(placed_image(scene, plane_kind::axial, 10.0 * (i - 2)));
  }
  dicom_options options;
  options.series_number = plan.number;
  options.series_description = std::string("axial ") + plan.phase_encoding;
  options.phase_encoding_direction = plan.phase_encoding;
  options.pixel_bandwidth = plan.bandwidth;
  return !write_dicom_series(folder, planes, options, error).empty();
}

// Measures the series written for `plans`, each in a folder of its own.
gradcal::measure_outcome measure(const scan_folder& scans,
                                 const std::vector<series_plan>& plans,
                                 gradcal::image_measurement& result,
                                 const scene_change& change = {}) {
  for (const series_plan& plan : plans) {
    std::string error;
    EXPECT_TRUE(write_series(scans.path() + "/series_" + plan.number, plan,
                             error, change))
        << error;
  }
  gradcal::image_request request;
  request.paths = {scans.path()};
  request.jobs = 2;
  request.pictures = false;
  return gradcal::measure_images(request, stderr, result);
}

std::string json_of(const gradcal::image_measurement& result) {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) {
    return {};
  }
  EXPECT_TRUE(gradcal::print_measurement_json(file, result));
  std::rewind(file);
  std::string text;
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
    text += static_cast<char>(c);
  }
  (void)std::fclose(file);
  return text;
}

std::string printout_of(const gradcal::image_measurement& result) {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) {
    return {};
  }
  EXPECT_TRUE(gradcal::print_measurement(file, result));
  std::rewind(file);
  std::string text;
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
    text += static_cast<char>(c);
  }
  (void)std::fclose(file);
  return text;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The truth: 190 mm at scale 1.012 (X/0) and 0.993 (Z/1). At 0.2 Hz per
// mm and 130 Hz per pixel of 1.953125 mm the readout stretches everything
// by 0.2 * 1.953125 / 130 = 0.00300481: a wall 96 mm from the centre moves
// by 0.29 mm against the other, and the size grows by 192.28 * 0.00300481
// = 0.5778 mm along X/0 and 188.67 * 0.00300481 = 0.5669 mm along Z/1.
constexpr double true_x_mm = 190.0 * 1.012;
constexpr double true_z_mm = 190.0 * 0.993;
constexpr double effect_x_mm = 0.5778;
constexpr double effect_z_mm = 0.5669;

TEST(PhaseEncodingExchanged, ThePhaseEncodedSizesAreUsedAndTheDifferenceShown) {
  scan_folder scans;
  ASSERT_FALSE(scans.path().empty());
  gradcal::image_measurement result;
  // Series 1 reads out X/0 and phase-encodes Z/1; series 2 the other way
  // round. Their readout sizes lie about 4.5 of their combined
  // uncertainties from the phase-encoded ones: two calibration states, were
  // they not known to be readout and phase encoding.
  ASSERT_EQ(
      measure(scans,
              {{"1", "COL", "130", 0.2, 10}, {"2", "ROW", "130", 0.2, 20}},
              result),
      gradcal::measure_outcome::measured)
      << result.fault;
  ASSERT_EQ(result.series.size(), 2U);
  const std::size_t col = result.series[0].number == "1" ? 0 : 1;
  const std::size_t row = 1 - col;
  const struct {
    std::size_t channel;
    double truth_mm, effect_mm;
    std::size_t phase_series, readout_series;
  } channels[] = {{0, true_x_mm, effect_x_mm, row, col},
                  {1, true_z_mm, effect_z_mm, col, row}};
  for (const auto& c : channels) {
    SCOPED_TRACE(gradcal::channel_names[c.channel]);
    const gradcal::channel_size& size = result.channels[c.channel];
    ASSERT_TRUE(size.size.measured);
    const double u = result.uncertainty_mm[c.channel];
    EXPECT_NEAR(size.size.size_mm, c.truth_mm, 2.0 * u);
    EXPECT_EQ(result.sources[c.channel],
              std::vector<std::size_t>{c.phase_series});
    const gradcal::channel_readout& readout = result.readout[c.channel];
    EXPECT_EQ(readout.encoding, gradcal::channel_encoding::both);
    EXPECT_EQ(readout.readout_sources,
              std::vector<std::size_t>{c.readout_series});
    // One geometry: what both share leaves the difference.
    EXPECT_LT(readout.effect_uncertainty_mm, u);
    EXPECT_NEAR(readout.effect_mm, c.effect_mm,
                2.0 * readout.effect_uncertainty_mm);
  }
  const std::string printout = printout_of(result);
  EXPECT_TRUE(contains(printout,
                       "  readout X/0, phase encoding Z/1, 130 Hz per pixel, "
                       "3 T: 0.1 ppm across the phantom moves X/0 by 0.192 mm"))
      << printout;
  EXPECT_TRUE(contains(printout,
                       "  readout Z/1, phase encoding X/0, 130 Hz per pixel, "
                       "3 T: 0.1 ppm across the phantom moves Z/1 by 0.192 mm"))
      << printout;
  EXPECT_TRUE(contains(printout,
                       "    off-resonance: along the readout (series 1 "
                       "\"axial COL\") +0.5"))
      << printout;
  // The report shows both, escaped as HTML.
  const std::string page =
      gradcal::report_html(gradcal::report_of_measurement(result));
  EXPECT_TRUE(contains(page,
                       "<br/>readout X/0, phase encoding Z/1, 130 Hz per "
                       "pixel, 3 T: 0.1 ppm across the phantom moves X/0 by "
                       "0.192 mm</span>"));
  EXPECT_TRUE(contains(page,
                       "<br/>off-resonance: along the readout (series 1 "
                       "&quot;axial COL&quot;) +0.5"));
  bool noted = false;
  for (const gradcal::image_note& note : result.notes) {
    noted = noted || note.text.rfind(
                         "X/0 is taken along the phase encoding, "
                         "from series 2",
                         0) == 0;
  }
  EXPECT_TRUE(noted);

  json_value json;
  std::string why;
  const std::string text = json_of(result);
  ASSERT_TRUE(parse_json(text, json, why)) << why << "\n" << text;
  const json_value* x = json.member("readout")->member("X/0");
  ASSERT_NE(x, nullptr) << text;
  EXPECT_EQ(x->member("measured_along")->text, "both");
  // The five slices of the phase-encoded series alone are behind X/0.
  EXPECT_EQ(json.member("slices")->member("X/0")->number, 5.0);
  EXPECT_NEAR(x->member("off_resonance_mm")->number,
              result.readout[0].effect_mm, 0.0005);
  const json_value& series = json.member("series")->items[col];
  EXPECT_EQ(series.member("readout")->text, "X/0");
  EXPECT_EQ(series.member("phase_encoding")->text, "Z/1");
  EXPECT_EQ(series.member("pixel_bandwidth_hz")->number, 130.0);
  EXPECT_EQ(series.member("field_strength_t")->number, 3.0);
  // 12.7731 Hz / 130 Hz per pixel * 1.953125 mm.
  EXPECT_NEAR(series.member("readout_shift_mm_per_0_1_ppm")->number, 0.1919,
              0.00006);
}

TEST(PhaseEncodingExchanged, TheUsedSizeAndTheEffectLieWithinTheirUncertainty) {
  // Studies with random offsets (and so sub-pixel phases), gradient errors
  // of up to 1 %, fields of -0.3 to 0.3 Hz per mm along the readout and
  // SNR 15 to 240, each of two series with the phase encoding exchanged.
  // The truth of each channel is 190 mm times its scale; the effect of the
  // field on it, that times hz_per_mm * 1.953125 / 130 (the stretch along
  // the readout that the synthetic scanner applies).
  // The same studies on every run.
  std::mt19937 random(2027);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double snrs[] = {15.0, 40.0, 240.0};
  int sizes = 0;
  int sizes_within = 0;
  int effects_within = 0;
  std::string figures;
  for (int study = 0; study < 9; ++study) {
    const double hz_per_mm = -0.3 + 0.6 * unit(random);
    const std::array<double, 2> scale = {0.99 + 0.02 * unit(random),
                                         0.99 + 0.02 * unit(random)};
    const std::array<double, 2> offset = {-10.0 + 20.0 * unit(random),
                                          -10.0 + 20.0 * unit(random)};
    const double snr = snrs[study % 3];
    const scene_change change = [&](phantom_scene& scene) {
      scene.scale = scale;
      scene.offset_mm = offset;
      scene.snr = snr;
    };
    scan_folder scans;
    ASSERT_FALSE(scans.path().empty());
    gradcal::image_measurement result;
    const std::uint64_t seed = 100 * static_cast<std::uint64_t>(study);
    ASSERT_EQ(measure(scans,
                      {{"1", "COL", "130", hz_per_mm, seed},
                       {"2", "ROW", "130", hz_per_mm, seed + 50}},
                      result, change),
              gradcal::measure_outcome::measured)
        << result.fault;
    for (std::size_t channel = 0; channel < 2; ++channel) {
      const double truth = 190.0 * scale[channel];
      const double effect = truth * hz_per_mm * 1.953125 / 130.0;
      const double size = result.channels[channel].size.size_mm;
      const double u = result.uncertainty_mm[channel];
      const gradcal::channel_readout& readout = result.readout[channel];
      ++sizes;
      sizes_within += std::fabs(size - truth) <= 2.0 * u ? 1 : 0;
      effects_within += std::fabs(readout.effect_mm - effect) <=
                                2.0 * readout.effect_uncertainty_mm
                            ? 1
                            : 0;
      char line[160];
      (void)std::snprintf(line, sizeof line,
                          "%s SNR %.0f %+.3f Hz/mm: size %+.3f mm (u %.3f), "
                          "effect %.3f of %.3f mm (u %.3f)\n",
                          gradcal::channel_names[channel], snr, hz_per_mm,
                          size - truth, u, readout.effect_mm, effect,
                          readout.effect_uncertainty_mm);
      figures += line;
    }
  }
  EXPECT_GE(sizes_within, 0.9 * sizes) << figures;
  EXPECT_GE(effects_within, 0.9 * sizes) << figures;
}

// What the states rule still refuses, and what the readout tells of a
// channel measured one way only.
TEST(PhaseEncodingExchanged, TheStatesRuleHoldsWithinEachDirection) {
  struct states_case {
    const char* name;
    std::vector<series_plan> plans;
    gradcal::measure_outcome outcome;
  };
  const states_case cases[] = {
      // Both read out X/0, one of them off-resonant: the same direction,
      // so their difference is two states, not the readout's.
      {"both COL, one off-resonant",
       {{"1", "COL", "130", 0.2, 10}, {"2", "COL", "130", 0.0, 20}},
       gradcal::measure_outcome::failed},
      // Without a stated direction nothing tells readout from phase.
      {"directions not stated",
       {{"1", "", "130", 0.2, 10}, {"2", "", "130", 0.0, 20}},
       gradcal::measure_outcome::failed},
      // Exchanged, but the two that read out X/0 disagree beyond their
      // uncertainties: the readout sizes, too, are held to the rule.
      {"exchanged, the readout ones apart",
       {{"1", "COL", "130", 0.2, 10},
        {"2", "COL", "130", 0.0, 20},
        {"3", "ROW", "130", 0.0, 30}},
       gradcal::measure_outcome::failed},
      // The off-resonant series reads out Z/1; X/0 is phase-encoded in
      // both, and Z/1 gets its phase-encoded size from the other.
      {"exchanged, one off-resonant",
       {{"1", "ROW", "130", 0.2, 10}, {"2", "COL", "130", 0.0, 20}},
       gradcal::measure_outcome::measured},
  };
  for (const states_case& c : cases) {
    SCOPED_TRACE(c.name);
    scan_folder scans;
    ASSERT_FALSE(scans.path().empty());
    gradcal::image_measurement result;
    EXPECT_EQ(measure(scans, c.plans, result), c.outcome) << result.fault;
    if (c.outcome == gradcal::measure_outcome::failed) {
      EXPECT_TRUE(contains(result.fault, "calibration states")) << result.fault;
    }
  }
}

TEST(ReadoutOnly, SaysSoWithItsSensitivityAndLeavesTheUncertainty) {
  // One series reading out X/0 (COL), 130 Hz per pixel at 3 T: 0.1 ppm
  // moves X/0 by 12.7731 / 130 * 1.953125 = 0.1919 mm; Z/1 is
  // phase-encoded. The same series with nothing stated says nothing.
  scan_folder stated_scans;
  scan_folder plain_scans;
  ASSERT_FALSE(stated_scans.path().empty());
  ASSERT_FALSE(plain_scans.path().empty());
  gradcal::image_measurement stated;
  gradcal::image_measurement plain;
  ASSERT_EQ(measure(stated_scans, {{"1", "COL", "130", 0.0, 10}}, stated),
            gradcal::measure_outcome::measured)
      << stated.fault;
  ASSERT_EQ(measure(plain_scans, {{"1", "", "", 0.0, 10}}, plain),
            gradcal::measure_outcome::measured)
      << plain.fault;
  EXPECT_EQ(stated.readout[0].encoding, gradcal::channel_encoding::readout);
  EXPECT_NEAR(stated.readout[0].sensitivity_mm, 0.1919, 0.00006);
  EXPECT_EQ(stated.readout[1].encoding, gradcal::channel_encoding::phase);
  EXPECT_EQ(plain.readout[0].encoding, gradcal::channel_encoding::not_stated);
  // No field offset is assumed into the uncertainty.
  for (std::size_t channel = 0; channel < 2; ++channel) {
    EXPECT_EQ(stated.uncertainty_mm[channel], plain.uncertainty_mm[channel]);
  }
  const std::string printout = printout_of(stated);
  EXPECT_TRUE(contains(printout,
                       "    along the readout only: a field offset of 0.1 ppm "
                       "across the phantom would move it by 0.192 mm, which "
                       "its uncertainty does not hold\n"))
      << printout;
  EXPECT_FALSE(contains(printout_of(plain), "along the readout only"));
  bool noted = false;
  for (const gradcal::image_note& note : stated.notes) {
    noted = noted || note.text.rfind(
                         "X/0 is measured along the readout only: "
                         "a field offset of 0.1 ppm",
                         0) == 0;
  }
  EXPECT_TRUE(noted);
  EXPECT_TRUE(contains(printout_of(plain),
                       "  phase encoding not stated, pixel bandwidth not "
                       "stated, 3 T\n"));
}

TEST(ReadoutOnly, ImagesThatDifferInTheirPhaseEncodingLeaveItNotKnown) {
  // Four slices read out X/0 and the fifth Z/1: the stack cannot say which
  // one its size was read along.
  scan_folder scans;
  ASSERT_FALSE(scans.path().empty());
  std::vector<gradcal::image_plane> planes;
  for (int i = 0; i < 5; ++i) {
    phantom_scene scene = small_scene();
    scene.seed = 40 + static_cast<std::uint64_t>(i);
    planes.push_back(placed_image(scene, plane_kind::axial, 10.0 * (i - 2)));
  }
  dicom_options options;
  options.series_uid = "1.2.826.0.1.3680043.9.7433.1.626";
  options.pixel_bandwidth = "130";
  std::string error;
  for (std::size_t i = 0; i < planes.size(); ++i) {
    options.phase_encoding_direction = i == 4 ? "ROW" : "COL";
    options.instance_number = std::to_string(i + 1);
    ASSERT_TRUE(
        write_dicom(scans.path() + "/slice_" + std::to_string(i) + ".dcm",
                    {planes[i]}, options, error))
        << error;
  }
  gradcal::image_request request;
  request.paths = {scans.path()};
  request.pictures = false;
  gradcal::image_measurement result;
  ASSERT_EQ(gradcal::measure_images(request, stderr, result),
            gradcal::measure_outcome::measured)
      << result.fault;
  ASSERT_EQ(result.series.size(), 1U);
  EXPECT_TRUE(result.series[0].acquisition_varies);
  EXPECT_EQ(result.readout[0].encoding, gradcal::channel_encoding::not_stated);
  EXPECT_EQ(result.readout[1].encoding, gradcal::channel_encoding::not_stated);
  const std::string printout = printout_of(result);
  EXPECT_TRUE(contains(printout,
                       "  phase encoding or pixel bandwidth differs between "
                       "its images, 3 T\n"))
      << printout;
}

}  // namespace
}  // namespace gradcal_test
