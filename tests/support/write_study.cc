// Writes a generated study of many files into a folder, for the benchmark of
// whole studies and the memory tests.
//
//   write_study FOLDER FILES [ROWS]
//
// ROWS defaults to 256, the matrix of the shared scans.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/synthetic_scans.h"

namespace {

// Reads a whole number from 1 to `largest`; false for anything else.
bool whole_number(const char* text, unsigned long largest, std::size_t& value) {
  char* end = nullptr;
  const unsigned long read = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || text[0] == '-' || read == 0 ||
      read > largest) {
    return false;
  }
  value = read;
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::size_t files = 0;
  std::size_t rows = 256;
  if (argc != 3 && argc != 4) {
    (void)std::fputs("usage: write_study FOLDER FILES [ROWS]\n", stderr);
    return 2;
  }
  if (!whole_number(argv[2], 1000000, files)) {
    (void)std::fprintf(stderr,
                       "write_study: \"%s\" is not a number of files from 1 "
                       "to 1000000\n",
                       argv[2]);
    return 2;
  }
  if (argc == 4 && !whole_number(argv[3], 4096, rows)) {
    (void)std::fprintf(
        stderr, "write_study: \"%s\" is not a number of rows up to 4096\n",
        argv[3]);
    return 2;
  }
  std::string error;
  if (!gradcal_test::write_study(argv[1], files, rows, error)) {
    (void)std::fprintf(stderr, "write_study: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
