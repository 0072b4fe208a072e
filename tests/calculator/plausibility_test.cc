#include "calculator/plausibility.h"

#include <gtest/gtest.h>

#include <cmath>

namespace gradcal {
namespace {

const char* name(value_problem problem) {
  switch (problem) {
    case value_problem::none:
      return "none";
    case value_problem::zero:
      return "zero";
    case value_problem::negative:
      return "negative";
    case value_problem::infinite:
      return "infinite";
    case value_problem::not_a_number:
      return "not_a_number";
  }
  return "?";
}

TEST(Plausibility, ProblemsOfSingleValues) {
  const struct {
    float value;
    const char* as_size;
    const char* as_calibration;  // a negative one may be meant
  } cases[] = {
      {190.0F, "none", "none"},
      {0x1p-149F, "none", "none"},
      {0.0F, "zero", "zero"},
      {-0.0F, "zero", "zero"},
      {-0x1p-149F, "negative", "none"},
      {-1.02F, "negative", "none"},
      {INFINITY, "infinite", "infinite"},
      {-INFINITY, "infinite", "infinite"},
      {NAN, "not_a_number", "not_a_number"},
      {-NAN, "not_a_number", "not_a_number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_STREQ(name(size_problem(c.value)), c.as_size);
    EXPECT_STREQ(name(calibration_problem(c.value)), c.as_calibration);
  }
}

// Rounded to the two decimals that the warnings show.
TEST(Plausibility, PercentDifference) {
  EXPECT_DOUBLE_EQ(percent_difference(105.0F, 100.0F), 5.0);
  EXPECT_DOUBLE_EQ(percent_difference(95.0F, 100.0F), -5.0);
  EXPECT_DOUBLE_EQ(percent_difference(147.0F, 190.0F), -22.63);
  EXPECT_DOUBLE_EQ(percent_difference(191.0F, 148.0F), 29.05);
  EXPECT_DOUBLE_EQ(percent_difference(1060.125F, 190.0F), 457.96);
  EXPECT_DOUBLE_EQ(percent_difference(190.0F, 190.0F), 0.0);
}

// Each built-in size at exactly 5 % on both sides, just past it but still
// shown as 5.00 %, and at 5.01 %: the difference as shown decides, however
// the typed size rounds to a float (118.65 and 155.4 lie a little off).
TEST(Plausibility, DifferenceLimitOnBothSides) {
  const struct {
    float measured;
    float true_size;
    double shown;  // the difference in per cent, as the warning shows it
    bool too_far;
  } cases[] = {
      {118.65F, 113.0F, 5.00, false},   {118.655F, 113.0F, 5.00, false},
      {118.66F, 113.0F, 5.01, true},    {107.35F, 113.0F, -5.00, false},
      {107.345F, 113.0F, -5.00, false}, {107.34F, 113.0F, -5.01, true},
      {147.0F, 140.0F, 5.00, false},    {147.005F, 140.0F, 5.00, false},
      {147.01F, 140.0F, 5.01, true},    {133.0F, 140.0F, -5.00, false},
      {132.995F, 140.0F, -5.00, false}, {132.99F, 140.0F, -5.01, true},
      {199.5F, 190.0F, 5.00, false},    {199.509F, 190.0F, 5.00, false},
      {199.51F, 190.0F, 5.01, true},    {180.5F, 190.0F, -5.00, false},
      {180.491F, 190.0F, -5.00, false}, {180.49F, 190.0F, -5.01, true},
      {155.4F, 148.0F, 5.00, false},    {155.407F, 148.0F, 5.00, false},
      {155.41F, 148.0F, 5.01, true},    {140.6F, 148.0F, -5.00, false},
      {140.593F, 148.0F, -5.00, false}, {140.59F, 148.0F, -5.01, true},
      {190.0F, 190.0F, 0.00, false},    {147.0F, 190.0F, -22.63, true},
      {1900.0F, 190.0F, 900.00, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "measured " << c.measured << ", true " << c.true_size);
    EXPECT_DOUBLE_EQ(percent_difference(c.measured, c.true_size), c.shown);
    EXPECT_EQ(differs_too_much(c.measured, c.true_size), c.too_far);
  }
}

// A size with a problem gets a warning of its own, not one for its
// difference.
TEST(Plausibility, NoDifferenceForUnusableSizes) {
  const struct {
    float measured;
    float true_size;
  } cases[] = {
      {0.0F, 190.0F}, {-190.0F, 190.0F}, {INFINITY, 190.0F}, {NAN, 190.0F},
      {190.0F, 0.0F}, {190.0F, -190.0F}, {190.0F, INFINITY}, {190.0F, NAN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "measured " << c.measured << ", true " << c.true_size);
    EXPECT_FALSE(differs_too_much(c.measured, c.true_size));
  }
}

TEST(Plausibility, ZAndYExchanged) {
  const size_triple acr = {190.0F, 190.0F, 148.0F};
  const size_triple f2_axial = {113.0F, 113.0F, 140.0F};
  const size_triple f2_vertical = {113.0F, 140.0F, 113.0F};
  const struct {
    const char* what;
    size_triple phantom;
    size_triple measured;
    bool exchanged;
  } cases[] = {
      {"ACR as asked", acr, {192.5F, 191.0F, 147.0F}, false},
      {"ACR typed X, Y, Z", acr, {192.5F, 147.0F, 191.0F}, true},
      {"F2 axial, measured vertical", f2_axial, {113.0F, 140.0F, 113.0F}, true},
      {"F2 vertical, measured axial",
       f2_vertical,
       {113.0F, 113.0F, 140.0F},
       true},
      {"F2 axial as asked", f2_axial, {114.0F, 112.0F, 141.0F}, false},
      // Exchanged, Y/2 would be 155.5 against 148: 7.5 mm, just over 5 %.
      {"exchanged, Y/2 then just off", acr, {190.0F, 155.5F, 190.0F}, false},
      // Exchanged, Z/1 would be exactly 5 % off (199.5 against 190) and Y/2
      // too (155.4 against 148).
      {"exchanged, Z/1 then at the limit", acr, {190.0F, 155.4F, 199.5F}, true},
      // Off, but exchanging does not help.
      {"X/0 off", acr, {150.0F, 190.0F, 148.0F}, false},
      {"exchanged and X/0 off", acr, {150.0F, 148.0F, 190.0F}, false},
      // Z/1 and Y/2 alike: nothing to tell apart.
      {"cube, Z/1 off",
       {150.0F, 150.0F, 150.0F},
       {150.0F, 170.0F, 150.0F},
       false},
      {"zero size", acr, {192.5F, 0.0F, 191.0F}, false},
      {"NaN size", acr, {192.5F, NAN, 191.0F}, false},
      {"zero true size", {190.0F, 0.0F, 148.0F}, {190.0F, 148.0F, 0.0F}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(looks_exchanged(c.phantom, c.measured), c.exchanged);
  }
}

}  // namespace
}  // namespace gradcal
