/*
 * Flattens one read into a single string: the status, reason and header fields come first, then
 * for each frame a geometry line followed by a line of its pixels, all numbers passing through one
 * formatter.
 */
#include "dicom/dicom_read_text.h"

#include <cstdio>
#include <string>

namespace gradcal_test {
namespace {

std::string number(double value) {
  // The longest finite result, such as -1.7976931348623157e+308, takes 24 characters plus the
  // terminator, so 40 bytes do not truncate it.
  char text[40];
  (void)std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

}  // namespace

std::string read_text(gradcal::dicom_status status, const std::string& why,
                      const gradcal::dicom_file& file) {
  // The status is written as its enumerator's number, so reordering the enum changes this text.
  std::string text = "status " + std::to_string(static_cast<int>(status)) +
                     "\nwhy " + why + "\nseries " + file.series_uid + " " +
                     file.series_number + " " + file.series_description +
                     "\nmanufacturer " + file.manufacturer + "\nmodality " +
                     file.modality + "\nsop class " + file.sop_class_uid + "\n";
  for (const gradcal::dicom_frame& frame : file.frames) {
    const gradcal::image_plane& plane = frame.plane;
    text += "frame " + std::to_string(frame.number) + " " +
            std::to_string(plane.rows) + " x " + std::to_string(plane.columns) +
            " spacing " + number(plane.row_spacing_mm) + " " +
            number(plane.column_spacing_mm) + " rows";
    for (const double v : plane.row_direction) {
      text += " " + number(v);
    }
    text += " columns";
    for (const double v : plane.column_direction) {
      text += " " + number(v);
    }
    text += " at";
    for (const double v : plane.position_mm) {
      text += " " + number(v);
    }
    text += "\n";
    // Each float widens to double exactly, so 0.1F prints as 0.10000000149011612. A space follows
    // every value, the last included; a frame without pixels leaves an empty line.
    for (const float v : plane.pixels) {
      text += number(v) + " ";
    }
    text += "\n";
  }
  return text;
}

}  // namespace gradcal_test
