// Tells whether C streams are terminals, and whether two are one and the
// same terminal.
#ifndef GRADIENT_CALIBRATION_TERMINAL_H_
#define GRADIENT_CALIBRATION_TERMINAL_H_

#include <cstdio>

namespace gradcal {

// Returns true when both streams are terminals and the same one: the same
// device and the same file. False for pipes, files, a stream without a file
// descriptor (a memory stream) and on systems without POSIX terminals, which
// the dialogue then treats as separate screens.
bool same_terminal(std::FILE* a, std::FILE* b);

// Returns true when `stream` is a terminal, on which a progress line that
// is drawn over and over may be shown. False for pipes, files, a stream
// without a file descriptor and on Windows.
bool is_terminal(std::FILE* stream);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_TERMINAL_H_
