// The DICOM dictionary of the tags the reader reads, given to DCMTK in place
// of its full text dictionary, whose parsing costs more than reading a file.
#ifndef GRADIENT_CALIBRATION_DICOM_DICTIONARY_H_
#define GRADIENT_CALIBRATION_DICOM_DICTIONARY_H_

#include <cstddef>
#include <cstdint>

#include "base/status.h"

namespace gradcal {

// One tag as the standard's data dictionary gives it. DCMTK needs the value
// representation to read the tag in implicit VR, and the name to name it in
// a message.
struct dictionary_tag {
  std::uint16_t group;
  std::uint16_t element;
  const char* name;  // the keyword, as DCMTK's DCM_ constants spell it
  const char* vr;    // "US", "DS", "SQ"; "px" for the pixel data, OB or OW
  int vm_min;
  int vm_max;  // -1 for any number
};

// Every tag that the reader reads, the file meta information, the pixel
// data's own and the network's command sets. Each tag that a source file of
// the reader names must be here, or a file in implicit VR loses it.
extern const dictionary_tag reader_tags[];
extern const std::size_t reader_tag_count;

// Sets up DCMTK's data dictionary once for the life of the program, before
// any file is read. Returns ok when reading can go on; every later call
// returns the first call's status. When the environment's DCMDICTPATH names
// dictionaries, DCMTK loads those and nothing of this table; if none of them
// can be read, fails with that message, naming the variable and its value.
// Otherwise only the table above is registered, and the environment is left
// as it was.
plain_status set_up_dicom_dictionary();

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_DICOM_DICTIONARY_H_
