// Reads DICOM files as the program does and does nothing else with them: the
// floor that bench/run.sh compares the measurement's wall time with.
#include <cstdio>
#include <string>

#include "dicom/dicom_images.h"

int main(int argc, char* argv[]) {
  std::size_t frames = 0;
  for (int i = 1; i < argc; ++i) {
    gradcal::dicom_file file;
    const gradcal::status<gradcal::dicom_status> read =
        gradcal::read_dicom_file(argv[i], file);
    if (!read.ok()) {
      (void)std::fprintf(stderr, "read_images: %s: %s\n", argv[i],
                         read.phrase.c_str());
      return 1;
    }
    frames += file.frames.size();
  }
  return std::printf("%zu frames read\n", frames) < 0 ? 1 : 0;
}
