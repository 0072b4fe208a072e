// The program's command line as UTF-8, on POSIX and on Windows
// (native_arguments_posix.cc, native_arguments_windows.cc).
#ifndef GRADIENT_CALIBRATION_NATIVE_ARGUMENTS_H_
#define GRADIENT_CALIBRATION_NATIVE_ARGUMENTS_H_

#include <string>
#include <vector>

namespace gradcal {

// Returns the program's arguments, its name first, in UTF-8. On POSIX they
// are `argv` as given; on Windows they are read again in UTF-16 from the
// process's command line (main's `argv` holds them in the ANSI code page,
// where a name outside it is lost) and the console is set to show UTF-8,
// which is what the program writes. An argc of 0 gives no arguments.
std::vector<std::string> utf8_arguments(int argc, char* argv[]);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_NATIVE_ARGUMENTS_H_
