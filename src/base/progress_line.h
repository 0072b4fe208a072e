// A line of progress drawn over and over on a terminal.
#ifndef GRADIENT_CALIBRATION_PROGRESS_LINE_H_
#define GRADIENT_CALIBRATION_PROGRESS_LINE_H_

#include <cstddef>
#include <cstdio>
#include <string>

namespace gradcal {

// Shows a line such as "reading images: 250 of 256 files" on `stream` when
// it is a terminal, each time in place of the one before, and clears it
// before anything else is written there. Off a terminal it writes nothing.
class progress_line {
 public:
  explicit progress_line(std::FILE* stream);
  progress_line(const progress_line&) = delete;
  progress_line& operator=(const progress_line&) = delete;
  ~progress_line() { clear(); }

  // Draws `text` over the line shown before, blanking what of that one is
  // longer.
  void show(const std::string& text);

  // Blanks the line shown, if any, and leaves the cursor at its start.
  void clear();

 private:
  std::FILE* stream_;
  bool terminal_;
  std::size_t shown_ = 0;  // characters of the line on the screen
};

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_PROGRESS_LINE_H_
