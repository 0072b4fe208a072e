// The reader's dicom_status printed by name in a test's failure messages.
#ifndef GRADIENT_CALIBRATION_TESTS_DICOM_STATUS_NAMES_H_
#define GRADIENT_CALIBRATION_TESTS_DICOM_STATUS_NAMES_H_

#include <ostream>

#include "dicom/dicom_images.h"

namespace gradcal {

// Writes the status's name ("image", "not_an_image", "unusable",
// "unreadable") to `out`; GoogleTest finds it by argument-dependent lookup.
inline void PrintTo(dicom_status status, std::ostream* out) {
  static const char* const names[] = {"image", "not_an_image", "unusable",
                                      "unreadable"};
  *out << names[static_cast<int>(status)];
}

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_TESTS_DICOM_STATUS_NAMES_H_
