// The files of native_files.h with POSIX calls: descriptors, pread, and a
// hard link (or a rename that replaces nothing) to put a file in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/file_paths.h"
#include "base/native_files.h"

namespace gradcal {
namespace {

int descriptor_of(std::intptr_t handle) { return static_cast<int>(handle); }

// Makes a new, empty temporary file in `folder` and returns its descriptor,
// with its name in `name`; or -1 with errno set.
int make_temporary(const std::string& folder, std::string& name) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = folder + "/.gradient_calibration-" +
           std::to_string(static_cast<long>(getpid())) + "-" +
           std::to_string(counter.fetch_add(1)) + ".tmp";
    const int fd =
        ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) {
      return fd;
    }
  }
  errno = EEXIST;
  return -1;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Puts the complete file `temporary` into place at `path` without replacing
// anything there; `temporary` is gone afterwards either way. Fails when
// `path` exists or the file could not be put there.
status<new_file_fault> publish(const std::string& temporary,
                               const std::string& path) {
  // A hard link fails when the name exists, however it came there.
  if (::link(temporary.c_str(), path.c_str()) == 0) {
    ::unlink(temporary.c_str());
    return {};
  }
  int error = errno;
  if (error == EEXIST) {
    ::unlink(temporary.c_str());
    return failure(new_file_fault::exists, std::strerror(error));
  }
  // Some file systems have no hard links; rename without replacing instead.
  bool linking_unsupported =
      error == EPERM || error == ENOTSUP || error == ENOSYS || error == EMLINK;
#if defined(RENAME_NOREPLACE)
  if (linking_unsupported) {
    if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(),
                  RENAME_NOREPLACE) == 0) {
      return {};
    }
    error = errno;
    linking_unsupported = error == EINVAL || error == ENOSYS;
  }
#endif
  if (linking_unsupported && error != EEXIST) {
    // Last resort: claim the name with an empty file of our own, then
    // replace that.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      if (std::rename(temporary.c_str(), path.c_str()) == 0) {
        return {};
      }
      error = errno;
      ::unlink(path.c_str());
    } else {
      error = errno;
    }
  }
  ::unlink(temporary.c_str());
  return failure(
      error == EEXIST ? new_file_fault::exists : new_file_fault::not_placed,
      std::strerror(error));
}

}  // namespace

kind_result kind_of(const std::string& path) {
  std::error_code error;
  const std::filesystem::file_status status =
      std::filesystem::status(path, error);
  if (error) {
    return {file_kind::other, failed(error.message())};
  }
  if (std::filesystem::is_directory(status)) {
    return {file_kind::folder, {}};
  }
  return {std::filesystem::is_regular_file(status) ? file_kind::file
                                                   : file_kind::other,
          {}};
}

folder_listing list_folder(const std::string& path) {
  folder_listing listing;
  std::error_code error;
  const std::filesystem::path folder(path);
  std::filesystem::directory_iterator entry(folder, error);
  for (; !error && entry != std::filesystem::directory_iterator();
       entry.increment(error)) {
    listing.names.push_back(
        (folder / entry->path().filename()).generic_string());
  }
  if (error) {
    listing.names.clear();
    listing.status = failed(error.message());
  }
  return listing;
}

std::string real_path(const std::string& path) {
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(path, error);
  return error ? std::string() : real.generic_string();
}

read_only_file::~read_only_file() {
  if (handle_ >= 0) {
    (void)::close(descriptor_of(handle_));
  }
}

plain_status read_only_file::open(const std::string& path) {
  if (handle_ >= 0) {
    return failed("a file is open already");
  }
  // Not blocking: a FIFO or a device must not stall the open.
  const int descriptor =
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) {
    return failed(std::strerror(errno));
  }
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) {
    const int error = errno;
    (void)::close(descriptor);
    return failed(std::strerror(error));
  }
  if (!S_ISREG(status.st_mode)) {
    (void)::close(descriptor);
    return failed("not a regular file");
  }
  handle_ = descriptor;
  size_ = static_cast<std::uint64_t>(status.st_size);
  return {};
}

read_only_file::read_result read_only_file::read_at(std::uint64_t offset,
                                                    unsigned char* out,
                                                    std::size_t count) const {
  read_result result;
  while (result.count < count && offset + result.count < size_) {
    const ssize_t got = ::pread(descriptor_of(handle_), out + result.count,
                                count - result.count,
                                static_cast<off_t>(offset + result.count));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      result.status = failed(std::strerror(errno));
      break;
    }
    if (got == 0) {
      break;  // the file shrank since it was opened
    }
    result.count += static_cast<std::size_t>(got);
  }
  return result;
}

status<path_presence> presence_of(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) {
    return {
        S_ISDIR(status.st_mode) ? path_presence::folder : path_presence::file,
        {}};
  }
  if (errno == ENOENT) {
    return {};
  }
  return failure(path_presence::unknown, std::strerror(errno));
}

plain_status make_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0) {
    return failed(std::strerror(errno));
  }
  return {};
}

status<new_file_fault> probe_folder(const std::string& folder) {
  std::string probe;
  const int fd = make_temporary(folder, probe);
  if (fd < 0) {
    return failure(new_file_fault::folder_not_writable, std::strerror(errno));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

std::string named_path(const std::string& path) { return path; }

status<new_file_fault> write_new_file(const std::string& path,
                                      std::string_view bytes) {
  std::string temporary;
  const int fd = make_temporary(folder_of(path), temporary);
  if (fd < 0) {
    return failure(new_file_fault::folder_not_writable, std::strerror(errno));
  }
  const bool written = write_all(fd, bytes);
  int error = errno;
  const bool synced = written && ::fsync(fd) == 0;
  if (written && !synced) {
    error = errno;
  }
  const bool closed = ::close(fd) == 0;
  if (synced && !closed) {
    error = errno;
  }
  if (!written || !synced || !closed) {
    ::unlink(temporary.c_str());
    return failure(new_file_fault::not_written, std::strerror(error));
  }
  return publish(temporary, path);
}

}  // namespace gradcal
