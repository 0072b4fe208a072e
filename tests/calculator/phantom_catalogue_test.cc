// The catalogue tested through what it is for: the sizes that the worked
// examples need, the pairing of the F2 phantom's two orientations, and the
// menu as the screen shows it.
#include "calculator/phantom_catalogue.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

#include "app/screen_texts.h"
#include "calculator/plausibility.h"
#include "calculator/recalibration.h"

namespace gradcal {
namespace {

std::string printed(const gradient_calibration& values) {
  char text[128];
  (void)std::snprintf(text, sizeof text, "%f %f %f %f",
                      static_cast<double>(values.grdunt),
                      static_cast<double>(values.grnorm[0]),
                      static_cast<double>(values.grnorm[1]),
                      static_cast<double>(values.grnorm[2]));
  return text;
}

// Results worked apart from this code, from the true sizes 113, 113, 140
// (F2 axially), 113, 140, 113 (F2 vertically) and 190, 190, 148 (ACR).
TEST(PhantomCatalogue, WorkedExamplesWithTheBuiltInSizes) {
  const struct {
    int menu_number;
    gradient_calibration old;
    size_triple measured;
    const char* results;
  } cases[] = {
      {1,
       {2.0F, {1.1F, 1.0F, 0.9F}},
       {114.0F, 112.0F, 141.0F},
       "1.982301 1.080702 1.000000 0.885709"},
      {2,
       {2.0F, {1.0F, 1.0F, 1.0F}},
       {113.0F, 141.4F, 113.0F},
       "2.020000 1.010000 1.000000 1.010000"},
      {3,
       {0.8F, {1.02F, 1.0F, 0.98F}},
       {192.5F, 191.0F, 147.0F},
       "0.804211 1.012052 1.000000 0.991860"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.menu_number);
    const phantom_entry* phantom = find_phantom(c.menu_number);
    ASSERT_NE(phantom, nullptr);
    EXPECT_FALSE(phantom->typed_in);
    EXPECT_EQ(printed(recalibrate(c.old, phantom->phantom_size, c.measured)),
              c.results);
  }
}

// Only "Other" asks for its sizes; every built-in size is usable, so that no
// run with a built-in phantom warns of its true sizes.
TEST(PhantomCatalogue, OnlyOtherIsTypedIn) {
  for (int number = smallest_menu_number; number <= largest_menu_number;
       ++number) {
    SCOPED_TRACE(number);
    const phantom_entry& phantom = *find_phantom(number);
    EXPECT_EQ(phantom.typed_in, number == 4);
    for (const float size : phantom.phantom_size) {
      if (phantom.typed_in) {
        EXPECT_EQ(size, 0.0F);
      } else {
        EXPECT_EQ(size_problem(size), value_problem::none) << size;
      }
    }
  }
}

// The warning of exchanged sizes names the other orientation of the F2
// phantom: each names the other, and its sizes are its own with Z/1 and Y/2
// exchanged.
TEST(PhantomCatalogue, EachOrientationNamesTheOther) {
  const struct {
    int menu_number;
    int other_orientation;
  } cases[] = {{1, 2}, {2, 1}, {3, 0}, {4, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.menu_number);
    const phantom_entry& phantom = *find_phantom(c.menu_number);
    ASSERT_EQ(phantom.other_orientation, c.other_orientation);
    if (c.other_orientation == 0) {
      continue;
    }
    const phantom_entry* other = find_phantom(c.other_orientation);
    ASSERT_NE(other, nullptr);
    const size_triple& own = phantom.phantom_size;
    const size_triple exchanged = {own[0], own[2], own[1]};
    EXPECT_EQ(other->phantom_size, exchanged);
    EXPECT_TRUE(looks_exchanged(own, other->phantom_size));
  }
}

TEST(PhantomCatalogue, MenuAsTheScreenShowsIt) {
  std::string screen = "Which phantom is in use?\n";
  for (const phantom_entry& entry : phantom_catalogue) {
    screen += entry.menu_line;
  }
  EXPECT_EQ(screen, gradcal_test::menu);
}

TEST(PhantomCatalogue, LookUpByMenuNumber) {
  for (int number = 1; number <= 4; ++number) {
    SCOPED_TRACE(number);
    EXPECT_EQ(find_phantom(number),
              &phantom_catalogue.at(static_cast<std::size_t>(number - 1)));
  }
}

TEST(PhantomCatalogue, NumbersOutsideTheMenuFindNothing) {
  for (const int number : {0, -1, 5, 6, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(number);
    EXPECT_EQ(find_phantom(number), nullptr);
  }
}

// The named limits are where the look-up turns: the dialogue's selection
// check is the look-up itself.
TEST(PhantomCatalogue, MenuLimitsOnBothSides) {
  const struct {
    int number;
    bool found;
  } limits[] = {
      {smallest_menu_number - 1, false},
      {smallest_menu_number, true},
      {largest_menu_number, true},
      {largest_menu_number + 1, false},
  };
  for (const auto& limit : limits) {
    SCOPED_TRACE(limit.number);
    EXPECT_EQ(find_phantom(limit.number) != nullptr, limit.found);
  }
  EXPECT_EQ(find_phantom(smallest_menu_number), &phantom_catalogue.front());
  EXPECT_EQ(find_phantom(largest_menu_number), &phantom_catalogue.back());
}

}  // namespace
}  // namespace gradcal
