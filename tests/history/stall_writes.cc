// A library preloaded into the program by the tests of a killed run: it
// counts the program's writes to a file whose name ends in "-wal" (SQLite's
// write-ahead log) and, at the write that STALL_AT_WAL_WRITE names (1 for
// the first), makes the file STALL_MARKER and stops there for good, so
// that the test can kill the program in the middle of writing its record.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long writes_seen = 0;

// Returns true when `fd` is a file whose name ends in "-wal".
bool is_wal(int fd) {
  char link[64];
  char name[4096];
  (void)std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, name, sizeof name - 1);
  if (length < 4) {
    return false;
  }
  name[length] = '\0';
  return std::strcmp(name + length - 4, "-wal") == 0;
}

// Counts a write to `fd`; stops the process at the write named.
void count(int fd) {
  const char* const at = std::getenv("STALL_AT_WAL_WRITE");
  if (at == nullptr || !is_wal(fd)) {
    return;
  }
  if (++writes_seen == std::strtol(at, nullptr, 10)) {
    const char* const marker = std::getenv("STALL_MARKER");
    if (marker != nullptr) {
      const int made = open(marker, O_WRONLY | O_CREAT, 0600);
      if (made >= 0) {
        close(made);
      }
    }
    for (;;) {
      pause();
    }
  }
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

// The C library names the parameters otherwise.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
ssize_t write(int fd, const void* buffer, size_t size) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  count(fd);
  return real(fd, buffer, size);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  static const auto real =
      next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  count(fd);
  return real(fd, buffer, size, offset);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
ssize_t pwrite64(int fd, const void* buffer, size_t size, off64_t offset) {
  static const auto real =
      next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  count(fd);
  return real(fd, buffer, size, offset);
}
}
