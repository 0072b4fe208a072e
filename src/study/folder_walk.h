// Finds the files of the paths named on the command line: each file, and
// every regular file below each folder.
#ifndef GRADIENT_CALIBRATION_FOLDER_WALK_H_
#define GRADIENT_CALIBRATION_FOLDER_WALK_H_

#include <string>
#include <vector>

#include "study/run_log.h"

namespace gradcal {

// Lists the files of `paths` in `files`: a named file as it is, and every
// regular file below a named folder, sorted by name, following links to
// folders and files, each real folder searched once (a link back up does
// not loop) and at most 64 folders deep. A file reached twice, by any name
// (named twice, or named and inside a folder named too), is listed once, as
// named when either name was: its images must not count twice, and named
// itself it must be usable. A folder or an entry
// below a named one that cannot be read is skipped with a note in `log`.
// Returns false, with the fault in `log`, for an empty name, a named path
// that does not exist or cannot be read, or one that is neither a file nor
// a folder (a device or a pipe, which could keep a read waiting forever).
bool files_to_read(const std::vector<std::string>& paths,
                   std::vector<found_file>& files, run_log& log);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_FOLDER_WALK_H_
