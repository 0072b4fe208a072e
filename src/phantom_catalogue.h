// The fixed menu of phantoms, with the true size of each built-in one.
#ifndef GRADIENT_CALIBRATION_PHANTOM_CATALOGUE_H_
#define GRADIENT_CALIBRATION_PHANTOM_CATALOGUE_H_

#include <array>

#include "calibration_types.h"

namespace gradcal {

// One line of the phantom menu.
struct phantom_entry {
  int menu_number;           // 1 to 4, the entry's position in the menu
  const char* menu_line;     // printed as it stands; ends with a line break
  bool typed_in;             // true: the operator types all three sizes
  size_triple phantom_size;  // the true sizes; all zero when typed_in
  int other_orientation;     // the menu number of the same phantom placed
                             // the other way; 0 when there is none
};

// The menu accepts the numbers 1 to largest_menu_number.
inline constexpr int smallest_menu_number = 1;
inline constexpr int largest_menu_number = 4;

// The menu entries in the order they are printed.
extern const std::array<phantom_entry, largest_menu_number> phantom_catalogue;

// Returns the entry with this menu number, or nullptr for a number outside
// 1 to 4. The dialogue relies on that to reject a selection outside the
// menu, so any int may be passed.
const phantom_entry* find_phantom(int menu_number);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_PHANTOM_CATALOGUE_H_
