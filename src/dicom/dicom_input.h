// Hands the bytes of a file the program opened, or of a buffer in memory, to
// DCMTK's parser as its input stream.
#ifndef GRADIENT_CALIBRATION_DICOM_INPUT_H_
#define GRADIENT_CALIBRATION_DICOM_INPUT_H_

#include <memory>

#include "dicom/dicom_structure.h"

// The DCMTK headers come after the standard ones: they configure themselves
// through their own osconfig.h.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>

namespace gradcal {

// Parses `source` from its first byte as a DICOM file (with or without the
// preamble and meta information) into `format`, as DcmFileFormat::loadFile
// does with a file name. Values longer than `largest_value_read_at_once`
// are left in the source and read from it when asked for, so the source is
// shared with `format` and lives as long as either. Returns DCMTK's
// condition; bad when the bytes are no DICOM data or end early.
OFCondition read_dicom_source(const std::shared_ptr<byte_source>& source,
                              DcmFileFormat& format,
                              Uint32 largest_value_read_at_once);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_DICOM_INPUT_H_
