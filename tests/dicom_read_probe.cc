// Reads each file named on the command line with the program's reader, in a
// process of its own, so with the dictionary the program sets up (or the
// one DCMDICTPATH names), and prints what each read gives, each file's text
// ended by a line "--".
#include <cstdio>
#include <string>

#include "dicom_images.h"
#include "dicom_read_text.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    gradcal::dicom_file file;
    std::string why;
    const gradcal::dicom_status status =
        gradcal::read_dicom_file(argv[i], file, why);
    const std::string text = gradcal_test::read_text(status, why, file);
    if (std::fputs(text.c_str(), stdout) < 0 ||
        std::fputs("--\n", stdout) < 0) {
      return 1;
    }
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
