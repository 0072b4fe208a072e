/*
 * Checks the phantom table against a copy written out by hand, then checks that find_phantom hands
 * out pointers into that same table. Menu numbers run from 1 without gaps, so entry n sits at
 * index n - 1, and the later tests rely on this.
 */
#include "phantom_catalogue.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

namespace gradcal {
namespace {

struct catalogue_case {
  int menu_number;
  const char* menu_line;
  bool typed_in;
  size_triple phantom_size;  // X/0, Z/1, Y/2
  // Menu number of the entry for the same phantom turned the other way: 1 and 2 name each other,
  // and 0 means there is none.
  int other_orientation;
};

const catalogue_case catalogue_cases[] = {
    {1, "  1. F2 axially\n", false, {113.0F, 113.0F, 140.0F}, 2},
    {2, "  2. F2 vertically\n", false, {113.0F, 140.0F, 113.0F}, 1},
    {3, "  3. ACR phantom\n", false, {190.0F, 190.0F, 148.0F}, 0},
    {4, "  4. Other\n", true, {0.0F, 0.0F, 0.0F}, 0},
};

TEST(PhantomCatalogue, EntriesInMenuOrder) {
  // Must stop the test on a mismatch, since the loop indexes catalogue_cases by the catalogue's
  // length.
  ASSERT_EQ(phantom_catalogue.size(), std::size(catalogue_cases));
  for (std::size_t i = 0; i < phantom_catalogue.size(); ++i) {
    const catalogue_case& want = catalogue_cases[i];
    const phantom_entry& entry = phantom_catalogue[i];
    SCOPED_TRACE(want.menu_line);
    EXPECT_EQ(entry.menu_number, want.menu_number);
    EXPECT_STREQ(entry.menu_line, want.menu_line);
    EXPECT_EQ(entry.typed_in, want.typed_in);
    EXPECT_EQ(entry.other_orientation, want.other_orientation);
    // A typed-in entry has no size of its own to compare; the zeros in its row only fill the
    // field.
    if (!want.typed_in) {
      EXPECT_EQ(entry.phantom_size, want.phantom_size);
    }
  }
}

TEST(PhantomCatalogue, LookUpByMenuNumber) {
  for (const catalogue_case& want : catalogue_cases) {
    SCOPED_TRACE(want.menu_number);
    const phantom_entry* entry = find_phantom(want.menu_number);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->menu_number, want.menu_number);
    EXPECT_EQ(entry, &phantom_catalogue[want.menu_number - 1]);
  }
}

TEST(PhantomCatalogue, NumbersOutsideTheMenuFindNothing) {
  // INT_MIN would overflow in a look-up that subtracts 1 before checking the range.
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

TEST(PhantomCatalogue, TheTwoF2OrientationsSwapZAndY) {
  const size_triple& axial = find_phantom(1)->phantom_size;
  const size_triple& vertical = find_phantom(2)->phantom_size;
  EXPECT_EQ(axial[0], vertical[0]);
  EXPECT_EQ(axial[1], vertical[2]);
  EXPECT_EQ(axial[2], vertical[1]);
  // Without unequal sizes (113 and 140 mm) the swap above would hold trivially.
  EXPECT_NE(axial[1], axial[2]);
}

}  // namespace
}  // namespace gradcal
