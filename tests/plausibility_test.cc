/*
 * Checks the judgement of typed sizes and calibration values in three steps: single values by kind
 * of problem, one size against its true size with a 5 % limit, and a whole triple for Z/1 and Y/2
 * typed in each other's place. The last two meet at the same limit, so a change to it shows up in
 * both tables.
 */
#include "plausibility.h"

#include <gtest/gtest.h>

#include <cmath>

namespace gradcal {
namespace {

// Gives words instead of enum values, so that a failed comparison prints readable text.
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
  // 0x1p-149F is the smallest positive float: however tiny, it is neither zero nor, with a minus
  // sign, anything but negative. Negative zero still counts as zero.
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

TEST(Plausibility, PercentDifference) {
  EXPECT_DOUBLE_EQ(percent_difference(105.0F, 100.0F), 5.0);
  EXPECT_DOUBLE_EQ(percent_difference(95.0F, 100.0F), -5.0);
  // The difference is taken relative to the second argument: (147 - 190) / 190 * 100 is -43 / 1.9,
  // about -22.6.
  EXPECT_DOUBLE_EQ(percent_difference(147.0F, 190.0F), -43.0 / 1.9);
  EXPECT_DOUBLE_EQ(percent_difference(190.0F, 190.0F), 0.0);
}

// 5 % of 190 mm is 9.5 mm, of 148 mm 7.4 mm: the limit itself still fits.
TEST(Plausibility, DifferenceLimitOnBothSides) {
  // Zero, negative, infinite and NaN measurements give false, as do zero, infinite and NaN true
  // sizes. False therefore doesn't mean that a value is usable; size_problem tells that.
  const struct {
    float measured;
    float true_size;
    bool too_far;
  } cases[] = {
      {190.0F, 190.0F, false},   {199.5F, 190.0F, false},
      {199.51F, 190.0F, true},   {180.5F, 190.0F, false},
      {180.49F, 190.0F, true},   {155.4F, 148.0F, false},
      {155.45F, 148.0F, true},   {140.6F, 148.0F, false},
      {140.55F, 148.0F, true},   {210.0F, 200.0F, false},
      {210.01F, 200.0F, true},   {147.0F, 190.0F, true},
      {1900.0F, 190.0F, true},   {0.0F, 190.0F, false},
      {-190.0F, 190.0F, false},  {INFINITY, 190.0F, false},
      {NAN, 190.0F, false},      {190.0F, 0.0F, false},
      {190.0F, INFINITY, false}, {190.0F, NAN, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "measured " << c.measured << ", true " << c.true_size);
    EXPECT_EQ(differs_too_much(c.measured, c.true_size), c.too_far);
  }
}

TEST(Plausibility, ZAndYExchanged) {
  const size_triple acr = {190.0F, 190.0F, 148.0F};
  const size_triple f2_axial = {113.0F, 113.0F, 140.0F};
  const size_triple f2_vertical = {113.0F, 140.0F, 113.0F};
  // An exchange needs X/0 to fit as it stands and the other two to fit once swapped. For 192.5,
  // 147, 191 against the ACR sizes, Z/1 is 43 mm off as typed, but swapped the pair is 191 against
  // 190 and 147 against 148, so the answer is true.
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
      // just inside (the float nearest 155.4 lies below it).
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
    // In the zero size case, differs_too_much alone would pass the swapped Y/2 of 0 against 148
    // and so suggest an exchange; the expected false needs unusable sizes ruled out separately.
    EXPECT_EQ(looks_exchanged(c.phantom, c.measured), c.exchanged);
  }
}

}  // namespace
}  // namespace gradcal
