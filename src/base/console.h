// The streams of one run: the operator's answers, the screen and the
// diagnostics.
#ifndef GRADIENT_CALIBRATION_CONSOLE_H_
#define GRADIENT_CALIBRATION_CONSOLE_H_

#include <cstdio>

namespace gradcal {

// The operator's answers come from `in`; questions and results go to `out`,
// messages, warnings and notes to `err`.
struct console {
  std::FILE* in;
  std::FILE* out;
  std::FILE* err;
};

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_CONSOLE_H_
