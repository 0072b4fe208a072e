/*
 * Redraws one terminal line in place: shown_ carries the length of the last text from show to
 * clear, and stays 0 off a terminal, so clear writes nothing there.
 */
#include "base/progress_line.h"

#include "base/terminal.h"

namespace gradcal {

progress_line::progress_line(std::FILE* stream)
    : stream_(stream), terminal_(is_terminal(stream)) {}

void progress_line::show(const std::string& text) {
  if (!terminal_) {
    return;
  }
  std::string line = "\r" + text;
  if (text.size() < shown_) {
    // After 15 characters, a text of 12 gets 3 spaces.
    line.append(shown_ - text.size(), ' ');
  }
  (void)std::fputs(line.c_str(), stream_);
  (void)std::fflush(stream_);
  shown_ = text.size();
}

void progress_line::clear() {
  if (shown_ == 0) {
    return;
  }
  const std::string blank = "\r" + std::string(shown_, ' ') + "\r";
  (void)std::fputs(blank.c_str(), stream_);
  (void)std::fflush(stream_);
  shown_ = 0;
}

}  // namespace gradcal
