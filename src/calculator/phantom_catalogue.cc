#include "calculator/phantom_catalogue.h"

namespace gradcal {

// Entries 1 and 2 are the same phantom placed two ways: its 140 mm side lies
// along Y/2 when placed axially and along Z/1 when placed vertically.
const std::array<phantom_entry, largest_menu_number - smallest_menu_number + 1>
    phantom_catalogue = {{
        {"  1. F2 axially\n",
         "F2 axially",
         false,
         {113.0F, 113.0F, 140.0F},
         2,
         phantom_shape::box},
        {"  2. F2 vertically\n",
         "F2 vertically",
         false,
         {113.0F, 140.0F, 113.0F},
         1,
         phantom_shape::box},
        {"  3. ACR phantom\n",
         "ACR phantom",
         false,
         {190.0F, 190.0F, 148.0F},
         0,
         phantom_shape::cylinder},
        {"  4. Other\n",
         "Other",
         true,
         {0.0F, 0.0F, 0.0F},
         0,
         phantom_shape::any},
    }};

const phantom_entry* find_phantom(int menu_number) {
  if (menu_number < smallest_menu_number || menu_number > largest_menu_number) {
    return nullptr;
  }
  return &phantom_catalogue[static_cast<std::size_t>(menu_number -
                                                     smallest_menu_number)];
}

}  // namespace gradcal
