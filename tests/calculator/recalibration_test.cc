#include "calculator/recalibration.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace gradcal {
namespace {

// How the dialogue prints a value.
std::string printed(float value) {
  char text[64];
  (void)std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
  return text;
}

struct printed_case {
  const char* name;
  gradient_calibration old;
  size_triple phantom_size;
  size_triple measured_size;
  const char* grdunt;
  const char* grnorm[3];
};

// Expected values are worked by hand or computed apart from this code, in
// double precision with one rounding to single precision per stored value.
const printed_case printed_cases[] = {
    {"ACR phantom, all channels off",
     {0.8F, {1.02F, 1.0F, 0.98F}},
     {190.0F, 190.0F, 148.0F},
     {192.5F, 191.0F, 147.0F},
     "0.804211",
     {"1.012052", "1.000000", "0.991860"}},
    // Only Z/1 wrong by k = 1.01: grdunt, grnorm[0] and grnorm[2] grow by k.
    {"F2 vertically, Z/1 one percent large",
     {2.0F, {1.0F, 1.0F, 1.0F}},
     {113.0F, 140.0F, 113.0F},
     {113.0F, 141.4F, 113.0F},
     "2.020000",
     {"1.010000", "1.000000", "1.010000"}},
    // Rounding each intermediate product or quotient to single precision
    // would print grnorm[2] as 1.045329.
    {"single rounding shows in the sixth decimal",
     {2.594F, {1.011F, 1.0F, 1.028F}},
     {190.0F, 190.0F, 148.0F},
     {186.9F, 194.9F, 149.3F},
     "2.660898",
     {"1.054275", "1.000000", "1.045330"}},
    // The new grdunt enters the grnorm formula as stored: its unrounded
    // value would print grnorm[0] as 0.940391.
    {"stored grdunt enters the normalisation",
     {1.29F, {0.92F, 1.0F, 1.0F}},
     {190.0F, 190.0F, 148.0F},
     {189.5F, 193.7F, 148.0F},
     "1.315121",
     {"0.940390", "1.000000", "1.019474"}},
    {"measured size zero on X/0",
     {0.8F, {1.02F, 1.0F, 0.98F}},
     {190.0F, 190.0F, 148.0F},
     {0.0F, 191.0F, 147.0F},
     "0.804211",
     {"inf", "1.000000", "0.991860"}},
    {"grdunt beyond float's range",
     {3e38F, {1.0F, 1.0F, 1.0F}},
     {100.0F, 100.0F, 100.0F},
     {100.0F, 200.0F, 100.0F},
     "inf",
     {"inf", "inf", "inf"}},
    // A subnormal new grdunt keeps too few digits for grnorm[1] to stay 1.
    {"grdunt underflows",
     {1e-38F, {1.0F, 1.0F, 1.0F}},
     {190.0F, 190.0F, 148.0F},
     {1.0F, 1.0F, 1.0F},
     "0.000000",
     {"0.999996", "0.999996", "0.778944"}},
    {"negative infinity passes through",
     {1.0F, {-INFINITY, 1.0F, 1.0F}},
     {150.0F, 150.0F, 150.0F},
     {150.0F, 150.0F, 150.0F},
     "1.000000",
     {"-inf", "1.000000", "1.000000"}},
};

TEST(Recalibrate, PrintedResults) {
  for (const printed_case& c : printed_cases) {
    SCOPED_TRACE(c.name);
    const gradient_calibration updated =
        recalibrate(c.old, c.phantom_size, c.measured_size);
    EXPECT_EQ(printed(updated.grdunt), c.grdunt);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(printed(updated.grnorm[i]), c.grnorm[i])
          << "grnorm[" << i << "]";
    }
  }
}

TEST(Recalibrate, TrueMeasurementGivesBackTheOldValuesExactly) {
  const struct {
    gradient_calibration old;
    size_triple size;
  } cases[] = {
      {{0.8F, {1.02F, 1.0F, 0.98F}}, {190.0F, 190.0F, 148.0F}},
      {{2.0F, {1.0F, 1.0F, 1.0F}}, {113.0F, 140.0F, 113.0F}},
      {{-3.25F, {0.5F, 1.0F, 7.0F}}, {1e-3F, 2e5F, 37.5F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old.grdunt);
    const gradient_calibration updated = recalibrate(c.old, c.size, c.size);
    EXPECT_EQ(updated.grdunt, c.old.grdunt);
    EXPECT_EQ(updated.grnorm[0], c.old.grnorm[0]);
    EXPECT_EQ(updated.grnorm[1], 1.0F);
    EXPECT_EQ(updated.grnorm[2], c.old.grnorm[2]);
  }
}

// Zeros divide by zero and give non-finite values instead of stopping.
TEST(Recalibrate, DivisionByZero) {
  const size_triple acr = {190.0F, 190.0F, 148.0F};
  const size_triple measured = {192.5F, 191.0F, 147.0F};

  const gradient_calibration zero_grdunt =
      recalibrate({0.0F, {1.02F, 1.0F, 0.98F}}, acr, measured);
  EXPECT_EQ(zero_grdunt.grdunt, 0.0F);
  for (const float grnorm : zero_grdunt.grnorm) {
    EXPECT_TRUE(std::isnan(grnorm)) << grnorm;
  }

  const gradient_calibration zero_phantom = recalibrate(
      {0.8F, {1.02F, 1.0F, 0.98F}}, {190.0F, 0.0F, 148.0F}, measured);
  EXPECT_EQ(zero_phantom.grdunt, INFINITY);
  EXPECT_EQ(zero_phantom.grnorm[0], INFINITY);
  EXPECT_TRUE(std::isnan(zero_phantom.grnorm[1]));  // 0/191 * inf
  EXPECT_EQ(zero_phantom.grnorm[2], INFINITY);

  const gradient_calibration zero_z =
      recalibrate({0.8F, {1.02F, 1.0F, 0.98F}}, acr, {192.5F, 0.0F, 147.0F});
  EXPECT_EQ(zero_z.grdunt, 0.0F);
  EXPECT_EQ(zero_z.grnorm[0], 0.0F);
  EXPECT_TRUE(std::isnan(zero_z.grnorm[1]));  // inf * 0
  EXPECT_EQ(zero_z.grnorm[2], 0.0F);
}

// The uncertainties worked by hand from the relative uncertainties:
// grdunt by u1 / m1, grnorm[0] and [2] by the root sum of squares of their
// own channel's and Z/1's, grnorm[1] not at all.
TEST(RecalibrationUncertainty, WorkedExamples) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const gradient_calibration acr_old = {0.8F, {1.02F, 1.0F, 0.98F}};
  const size_triple acr = {190.0F, 190.0F, 148.0F};
  const size_triple acr_measured = {192.5F, 191.0F, 147.0F};
  const struct {
    const char* name;
    gradient_calibration old;
    size_triple phantom_size;
    size_triple measured_size;
    std::array<double, 3> uncertainty_mm;
    double grdunt;
    std::array<double, 3> grnorm;
  } cases[] = {
      // grdunt: 0.8 * 0.02 / 190 = 8.4210526e-5. grnorm[0]: 1.02 * 191 /
      // 192.5 = 1.0120519 times sqrt((0.03 / 192.5)^2 + (0.02 / 191)^2) =
      // 1.8775e-4: 1.9001801e-4. grnorm[2]: 0.98 * 148 / 147 * 191 / 190 =
      // 0.9918596 times sqrt((0.05 / 147)^2 + (0.02 / 191)^2) = 3.5589e-4:
      // 3.5299217e-4.
      {"ACR phantom, all channels measured",
       acr_old,
       acr,
       acr_measured,
       {0.03, 0.02, 0.05},
       8.4210526e-5,
       {1.9001801e-4, 0.0, 3.5299217e-4}},
      // Z/1 alone uncertain, by 0.1 in 141.4: grdunt 2 * 0.1 / 140, and
      // grnorm[0] and [2] (1.01 each) by the same part, 1.01 * 0.1 / 141.4.
      {"only Z/1 uncertain",
       {2.0F, {1.0F, 1.0F, 1.0F}},
       {113.0F, 140.0F, 113.0F},
       {113.0F, 141.4F, 113.0F},
       {0.0, 0.1, 0.0},
       1.4285714e-3,
       {7.1428571e-4, 0.0, 7.1428571e-4}},
      // X/0 alone, 0.19 in 190: one part in a thousand of grnorm[0], 1.02
      // times 190 / 190.
      {"only X/0 uncertain",
       acr_old,
       acr,
       {190.0F, 190.0F, 148.0F},
       {0.19, 0.0, 0.0},
       0.0,
       {1.02e-3, 0.0, 0.0}},
      {"sizes typed by the operator are exact",
       acr_old,
       acr,
       acr_measured,
       {0.0, 0.0, 0.0},
       0.0,
       {0.0, 0.0, 0.0}},
      {"a negative grdunt: magnitudes",
       {-0.8F, {-1.02F, 1.0F, 0.98F}},
       acr,
       acr_measured,
       {0.03, 0.02, 0.05},
       8.4210526e-5,
       {1.9001801e-4, 0.0, 3.5299217e-4}},
      {"measured X/0 zero",
       acr_old,
       acr,
       {0.0F, 191.0F, 147.0F},
       {0.03, 0.02, 0.05},
       8.4210526e-5,
       {nan, 0.0, 3.5299217e-4}},
      {"measured Z/1 zero",
       acr_old,
       acr,
       {192.5F, 0.0F, 147.0F},
       {0.03, 0.02, 0.05},
       nan,
       {nan, nan, nan}},
      {"phantom Y/2 zero",
       acr_old,
       {190.0F, 190.0F, 0.0F},
       acr_measured,
       {0.03, 0.02, 0.05},
       8.4210526e-5,
       {1.9001801e-4, 0.0, nan}},
      {"a negative uncertainty on Y/2",
       acr_old,
       acr,
       acr_measured,
       {0.03, 0.02, -0.05},
       8.4210526e-5,
       {1.9001801e-4, 0.0, nan}},
      {"an uncertainty not a number on Z/1",
       acr_old,
       acr,
       acr_measured,
       {0.03, nan, 0.05},
       nan,
       {nan, nan, nan}},
      {"an infinite measured X/0",
       acr_old,
       acr,
       {INFINITY, 191.0F, 147.0F},
       {0.03, 0.02, 0.05},
       8.4210526e-5,
       {nan, 0.0, 3.5299217e-4}},
      {"old grdunt zero",
       {0.0F, {1.02F, 1.0F, 0.98F}},
       acr,
       acr_measured,
       {0.03, 0.02, 0.05},
       0.0,
       {nan, nan, nan}},
      {"old grnorm[2] infinite",
       {0.8F, {1.02F, 1.0F, INFINITY}},
       acr,
       acr_measured,
       {0.03, 0.02, 0.05},
       8.4210526e-5,
       {1.9001801e-4, 0.0, nan}},
  };
  const auto expect_near = [](double got, double expected, const char* what) {
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
    } else {
      EXPECT_NEAR(got, expected, 1e-6 * std::fabs(expected) + 1e-15) << what;
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const calibration_uncertainty got = recalibration_uncertainty(
        c.old, c.phantom_size, c.measured_size, c.uncertainty_mm);
    expect_near(got.grdunt, c.grdunt, "grdunt");
    expect_near(got.grnorm[0], c.grnorm[0], "grnorm[0]");
    expect_near(got.grnorm[1], c.grnorm[1], "grnorm[1]");
    expect_near(got.grnorm[2], c.grnorm[2], "grnorm[2]");
  }
}

}  // namespace
}  // namespace gradcal
