#include "base/terminal.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace gradcal {

bool same_terminal(std::FILE* a, std::FILE* b) {
#ifdef _WIN32
  // A Windows console echoes the line break of Ctrl-Z and Enter, so nothing
  // written after a prompt sticks to it; no need to tell consoles apart.
  (void)a;
  (void)b;
  return false;
#else
  const int fd_a = fileno(a);
  const int fd_b = fileno(b);
  if (fd_a < 0 || fd_b < 0 || isatty(fd_a) == 0 || isatty(fd_b) == 0) {
    return false;
  }
  struct stat stat_a {};
  struct stat stat_b {};
  return fstat(fd_a, &stat_a) == 0 && fstat(fd_b, &stat_b) == 0 &&
         stat_a.st_rdev == stat_b.st_rdev && stat_a.st_ino == stat_b.st_ino;
#endif
}

bool is_terminal(std::FILE* stream) {
#ifdef _WIN32
  (void)stream;
  return false;
#else
  const int fd = fileno(stream);
  return fd >= 0 && isatty(fd) == 1;
#endif
}

}  // namespace gradcal
