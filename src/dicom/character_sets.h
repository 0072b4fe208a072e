// Turns the text of a DICOM file into UTF-8 by the file's
// SpecificCharacterSet, with DCMTK's character set conversion.
#ifndef GRADIENT_CALIBRATION_CHARACTER_SETS_H_
#define GRADIENT_CALIBRATION_CHARACTER_SETS_H_

#include <string>

namespace gradcal {

// Returns `text` converted to UTF-8 from `character_set`, the value of
// SpecificCharacterSet (0008,0005) as the file holds it: one defined term
// such as "ISO_IR 100" (Latin-1) or "ISO_IR 192" (UTF-8), or several
// separated by '\' for ISO 2022 code extensions ("\ISO 2022 IR 87"), whose
// escape sequences in `text` then switch between them.
// Text of pure ASCII is returned as it is, and so is all text when the
// character set is empty (the file names none: its bytes are shown as they
// are), when DCMTK does not know the character set, or when the bytes are
// not valid in it; such text is then shown with its bytes escaped where they
// are not valid UTF-8, and nothing is lost. Never fails.
std::string text_in_utf8(const std::string& text,
                         const std::string& character_set);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_CHARACTER_SETS_H_
