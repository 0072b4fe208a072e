// What the reader gives for a file, as text that compares exactly: the
// status, the reason, the texts and every frame's geometry and grey values.
#ifndef GRADIENT_CALIBRATION_TESTS_DICOM_READ_TEXT_H_
#define GRADIENT_CALIBRATION_TESTS_DICOM_READ_TEXT_H_

#include <string>

#include "dicom/dicom_images.h"

namespace gradcal_test {

// One line per field and per frame; numbers with all the digits that tell
// doubles and floats apart.
std::string read_text(gradcal::dicom_status status, const std::string& why,
                      const gradcal::dicom_file& file);

}  // namespace gradcal_test

#endif  // GRADIENT_CALIBRATION_TESTS_DICOM_READ_TEXT_H_
