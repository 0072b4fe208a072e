// The fixed menu of phantoms, with the true size of each built-in one.
#ifndef GRADIENT_CALIBRATION_PHANTOM_CATALOGUE_H_
#define GRADIENT_CALIBRATION_PHANTOM_CATALOGUE_H_

#include <array>

#include "calculator/calibration_types.h"

namespace gradcal {

// What sections the phantom shows, so that images can tell it.
enum class phantom_shape {
  any,       // typed in: not known
  box,       // rectangular sections in every plane
  cylinder,  // its axis along Y/2 (head-foot): round axial sections,
             // rectangular sagittal and coronal ones
};

// One line of the phantom menu; its menu number is its position, counted
// from smallest_menu_number.
struct phantom_entry {
  const char* menu_line;     // printed as it stands; ends with a line break
  const char* name;          // as a report names it: "ACR phantom"
  bool typed_in;             // true: the operator types all three sizes
  size_triple phantom_size;  // the true sizes; all zero when typed_in
  int other_orientation;     // the menu number of the same phantom placed
                             // the other way; 0 when there is none
  phantom_shape shape;
};

inline constexpr int smallest_menu_number = 1;
inline constexpr int largest_menu_number = 4;

// The menu entries in the order they are printed.
extern const std::array<phantom_entry,
                        largest_menu_number - smallest_menu_number + 1>
    phantom_catalogue;

// Returns the entry with this menu number, or nullptr for any int outside
// smallest_menu_number to largest_menu_number: the dialogue relies on that
// to read such a selection again.
const phantom_entry* find_phantom(int menu_number);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_PHANTOM_CATALOGUE_H_
