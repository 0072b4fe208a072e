// Reads each file named on the command line with the program's reader, in a
// process of its own, so with the dictionary the program sets up (or the
// one DCMDICTPATH names), and prints what each read gives, each file's text
// ended by a line "--". Then, after a first argument --decoders, a line that
// tells whether DCMTK's JPEG-LS decoder library is loaded in the process:
// "decoders loaded" or "decoders not loaded".
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "dicom/dicom_images.h"
#include "dicom/dicom_read_text.h"

int main(int argc, char** argv) {
  const bool decoders = argc > 1 && std::strcmp(argv[1], "--decoders") == 0;
  for (int i = decoders ? 2 : 1; i < argc; ++i) {
    gradcal::dicom_file file;
    const gradcal::status<gradcal::dicom_status> read =
        gradcal::read_dicom_file(argv[i], file);
    const std::string text =
        gradcal_test::read_text(read.fault, read.phrase, file);
    if (std::fputs(text.c_str(), stdout) < 0 ||
        std::fputs("--\n", stdout) < 0) {
      return 1;
    }
  }
  if (decoders) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    bool loaded = false;
    while (std::getline(maps, line)) {
      loaded = loaded || line.find("libdcmjpls") != std::string::npos;
    }
    (void)std::fputs(loaded ? "decoders loaded\n" : "decoders not loaded\n",
                     stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
