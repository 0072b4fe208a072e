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
#include <vector>

#include "base/status.h"

namespace gradcal {

// What a name stands for, links (and on Windows junctions) followed.
enum class file_kind { other, file, folder };

// The kind of what `path` names, or a failed status with the system's
// phrase when it cannot be told (nothing is there, a folder on the way
// cannot be searched, a link leads nowhere).
struct kind_result {
  file_kind kind = file_kind::other;
  plain_status status;
};
kind_result kind_of(const std::string& path);

// The entries of the folder `path` (without "." and ".."), in no order,
// each named `path` + "/" + its name, in the generic form: '/' between
// folders, which Windows takes too. A failed status with the system's
// phrase when the folder cannot be read.
struct folder_listing {
  std::vector<std::string> names;
  plain_status status;
};
folder_listing list_folder(const std::string& path);

// Returns `path`, a name the operator gave, as the program names files: on
// Windows in the generic form, each '\' a '/', as list_folder names what
// it finds, so that a file is shown alike however its name was typed (and
// Windows' separator is not shown escaped, as a '\' in a string from a file
// is), but a name in the extended form (\\?\C:\...) as typed, since Windows
// takes it literally; elsewhere `path` itself, where '\' is part of a name.
std::string named_path(const std::string& path);

// The real path of what `path` names, every link (and on Windows every
// junction) resolved, in the generic form: the same for every name of one
// file or folder. Empty when it cannot be found.
std::string real_path(const std::string& path);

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

// Makes the folder `path`, which must not exist yet, as the user's other
// folders are made (on POSIX mode 0777 less the umask). A failed status with
// the system's phrase when it cannot be made ("File exists").
plain_status make_folder(const std::string& path);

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
