// The program takes no arguments: it runs one calibration at the console.
#include <csignal>
#include <cstdio>

#include "calibration_dialogue.h"

int main() {
#ifdef SIGPIPE
  // When the reader of the screen has gone away, writing must fail and be
  // reported like any lost output, instead of ending the program unheard.
  (void)std::signal(SIGPIPE, SIG_IGN);
#endif
  return gradcal::run_calibration({stdin, stdout, stderr});
}
