// Files as the operating system opens, reads and writes them: POSIX calls
// in native_files_posix.cc, Windows' wide-character calls in
// native_files_windows.cc, the one place where the two differ. Paths are
// UTF-8 on both.
#ifndef GRADIENT_CALIBRATION_NATIVE_FILES_H_
#define GRADIENT_CALIBRATION_NATIVE_FILES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace gradcal {

// A regular file opened for reading at any offset; closed when it goes.
class read_only_file {
 public:
  read_only_file() = default;
  ~read_only_file();
  read_only_file(const read_only_file&) = delete;
  read_only_file& operator=(const read_only_file&) = delete;

  // Opens the regular file at `path`. Fails with "not a regular file" for a
  // folder, a device or a FIFO (which is not waited for), or with the
  // system's phrase ("No such file or directory"). A second open of the
  // same object fails.
  plain_status open(const std::string& path);

  // The file's size when it was opened; 0 before.
  std::uint64_t size() const { return size_; }

  // What read_at read: `count` bytes, fewer at the end of the file or when
  // the file shrank since it was opened, and a failed status with the
  // system's phrase when reading failed.
  struct read_result {
    std::size_t count = 0;
    plain_status status;
  };

  // Reads up to `count` bytes at `offset` into `out`.
  read_result read_at(std::uint64_t offset, unsigned char* out,
                      std::size_t count) const;

 private:
  // A descriptor on POSIX, a HANDLE on Windows; -1 when none is open.
  std::intptr_t handle_ = -1;
  std::uint64_t size_ = 0;
};

// What stands at a path, its final link not followed.
enum class path_presence { none, file, folder, unknown };

// Returns none when nothing stands at `path`, file or folder for what
// does, and unknown with the system's phrase when it cannot be told (the
// folder on the way cannot be searched).
status<path_presence> presence_of(const std::string& path);

// Faults of writing a new file; each status's phrase is the system's
// ("Permission denied"), which the caller puts in its own words.
enum class new_file_fault {
  none,
  folder_not_writable,
  not_written,
  exists,
  not_placed
};

// Makes an empty temporary file in `folder` and removes it again: whether a
// new file can be written there. Fails with folder_not_writable.
status<new_file_fault> probe_folder(const std::string& folder);

// Writes `bytes` into a new file at `path`, atomically: into a temporary
// file in the same folder, flushed to the disk, then put in place without
// replacing anything, so that `path` either does not appear or appears
// whole. Fails with exists when something stands at `path` (which is left
// alone), otherwise with the step that failed: folder_not_writable when no
// temporary file can be made there, not_written when writing or flushing
// it failed, not_placed when it could not be put in place. The temporary
// file is gone afterwards either way.
status<new_file_fault> write_new_file(const std::string& path,
                                      std::string_view bytes);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_NATIVE_FILES_H_
