// The streams of one run: the operator's answers, the screen and the
// diagnostics.
#ifndef GRADIENT_CALIBRATION_CONSOLE_H_
#define GRADIENT_CALIBRATION_CONSOLE_H_

#include <cstdio>
#include <string>

namespace gradcal {

// The operator's answers come from `in`; questions and results go to `out`,
// messages, warnings and notes to `err`.
struct console {
  std::FILE* in;
  std::FILE* out;
  std::FILE* err;
};

// Writes one line of the program's own on `err`: "gradient_calibration: "
// and `message`. A line that cannot be written has nowhere else to go, so
// the write is not checked.
inline void write_message(std::FILE* err, const std::string& message) {
  (void)std::fprintf(err, "gradient_calibration: %s\n", message.c_str());
}

// As above, on the console's `err`.
inline void write_message(const console& io, const std::string& message) {
  write_message(io.err, message);
}

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_CONSOLE_H_
