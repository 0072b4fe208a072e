// Names of files and folders as the operator gave them.
#ifndef GRADIENT_CALIBRATION_FILE_PATHS_H_
#define GRADIENT_CALIBRATION_FILE_PATHS_H_

#include <string>

namespace gradcal {

// Returns the folder that holds `path`, as named: "scans" for
// "scans/IM_1.dcm", "/" for "/IM_1.dcm", and "." for a bare file name or an
// empty path.
std::string folder_of(const std::string& path);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_FILE_PATHS_H_
