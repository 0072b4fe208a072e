// What the study's steps pass along: the files found, and the notes and the
// fault of a run.
#ifndef GRADIENT_CALIBRATION_RUN_LOG_H_
#define GRADIENT_CALIBRATION_RUN_LOG_H_

#include <string>
#include <vector>

#include "study/run_result.h"
#include "study/series_texts.h"

namespace gradcal {

// A file to read, and whether it was named on the command line itself.
struct found_file {
  std::string path;
  bool named;
  std::string origin;  // where it came from, when not from its folder
};

// What a run tells besides its result: the notes, and the fault that ends
// it, each as data for the command line to print. File names come from
// folders as they are: shown_text keeps them from acting on the terminal.
struct run_log {
  std::vector<image_note>& notes;
  std::string& fault;

  void note(const std::string& text, const std::string& file = {}) {
    notes.push_back({text, file});
  }

  void fail(const std::string& what, const std::string& why) {
    fault = shown_text(what) + ": " + why;
  }
};

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_RUN_LOG_H_
