// Writes the synthetic scanner's scans of the ACR phantom into a folder, for
// the browser check of a report and for a look at the program by hand.
//
//   write_acr_scans FOLDER [SCALE_X SCALE_Z SCALE_Y [STUDY_UID [STUDY_DATE]]]
//
// The scales default to the closed loop's: X/0 1.012, Z/1 0.993, Y/2 1.020;
// the study's UID and date to the DICOM writer's.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/synthetic_scans.h"

int main(int argc, char* argv[]) {
  if (argc != 2 && (argc < 5 || argc > 7)) {
    (void)std::fputs(
        "usage: write_acr_scans FOLDER [SCALE_X SCALE_Z SCALE_Y [STUDY_UID "
        "[STUDY_DATE]]]\n",
        stderr);
    return 2;
  }
  gradcal_test::channel_scale scale = {1.012, 0.993, 1.020};
  for (int i = 2; i < argc && i < 5; ++i) {
    char* end = nullptr;
    scale[static_cast<std::size_t>(i - 2)] = std::strtod(argv[i], &end);
    if (end == argv[i] || *end != '\0') {
      (void)std::fprintf(stderr, "write_acr_scans: \"%s\" is not a scale\n",
                         argv[i]);
      return 2;
    }
  }
  std::string error;
  const std::string study_uid = argc > 5 ? argv[5] : "";
  const std::string study_date = argc > 6 ? argv[6] : "";
  if (!gradcal_test::write_acr_scans(argv[1], scale, error, study_uid,
                                     study_date)) {
    (void)std::fprintf(stderr, "write_acr_scans: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
