// The runs that read images or write a report: --measure, --images and
// --report, in builds that read images.
#ifndef GRADIENT_CALIBRATION_IMAGE_COMMANDS_H_
#define GRADIENT_CALIBRATION_IMAGE_COMMANDS_H_

#include <string>
#include <vector>

#include "base/console.h"
#include "network/dicom_node.h"

namespace gradcal {

// What a run does with images.
enum class image_mode {
  dialogue,  // no images: the dialogue as typed, with a report
  images,    // the dialogue, with the sizes measured
  measure,   // measure only, no dialogue
};

// What the command line asked for, once it is understood.
struct image_command {
  image_mode mode = image_mode::dialogue;
  bool json = false;                // with measure: one JSON object
  std::string report;               // empty: no report
  std::string study;                // --study: its StudyInstanceUID, or empty
  std::vector<std::string> series;  // --series: SeriesNumbers; empty: all
  std::string position;  // --position: for series without PatientPosition
  unsigned jobs = 0;     // --jobs: the workers; 0: one per core
  std::vector<std::string> paths;  // the DICOM files and folders
  bool receive = false;            // --receive: images from the network too
  node_settings node;              // where and how it receives
  std::string keep;                // --keep FOLDER; empty: nothing kept
  // --history FILE, or GRADIENT_CALIBRATION_HISTORY; empty: nothing kept.
  std::string history;
  std::string scanner;  // --scanner NAME: names the scanner in the history
  bool list = false;    // --list: print the history's runs
  // --phantom: the menu number of the phantom to judge a measurement
  // against (1 to 3), or 0; --tolerance: a site's limit in per cent, or 0.
  int phantom = 0;
  double tolerance_percent = 0.0;
};

// Runs `command`:
// - a report is checked first: an existing file is refused with exit_usage,
//   a folder that cannot be written with exit_failed, before anything else;
// - with receive, the node listens before anything else is read (a port in
//   use, or a --keep folder that exists, ends the run with exit_failed);
// - the images are read and measured before anything is asked, the files
//   first and then those received; when none can be used, or a file named
//   itself cannot, or nothing arrives, or the run is interrupted while
//   receiving, the run ends with exit_failed;
//   so it does when they come from more than one scanner or study (and
//   --study picks none): the studies are listed on `err`, each with its
//   series, with how to pick one;
// - measure prints what the images gave (see measurement_printout.h),
//   with a verdict on each channel against the phantom when one is named;
//   images and a report alone run the dialogue, with each measured size
//   shown instead of asked;
// - the report is written once the results are printed, before the closing
//   pause, and a line on `err` says where. A report that cannot be written
//   leaves no file behind and makes the run end with exit_failed;
// - with a history, it is opened before anything is read (a file that
//   cannot be used ends the run with exit_failed); the old values are
//   checked against the ones last set for the scanner of the images; the
//   run is recorded once its results or measurement are printed, and a
//   record that cannot be written makes the run end with exit_failed.
// Returns the exit status.
int run_image_command(const console& io, const image_command& command);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_IMAGE_COMMANDS_H_
