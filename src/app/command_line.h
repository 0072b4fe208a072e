// The program's command line: the dialogue, the runs with images and
// reports, --help and --version.
#ifndef GRADIENT_CALIBRATION_COMMAND_LINE_H_
#define GRADIENT_CALIBRATION_COMMAND_LINE_H_

#include "calculator/calibration_dialogue.h"

namespace gradcal {

// Exit status for a command line that is not understood.
inline constexpr int exit_usage = 2;

// Runs the program as its arguments ask (argv[1] to argv[argc - 1]):
// - none: one whole calibration, run_calibration's status;
// - "--help" alone: a short usage on `out`, exit_completed;
// - "--version" alone: "gradient_calibration <version>", exit_completed;
// - --measure, --images, --json and --report FILE with paths, in any order
//   ("--" ends the options): run_image_command's status (image_commands.h);
//   in a build without images, one line saying so and exit_usage;
// - anything else: one line on `err` naming what is not understood,
//   exit_usage; nothing is read and the dialogue does not start.
// When `out` cannot be written, a message on `err` and exit_failed.
// An argc of 0 counts as no arguments.
int run_command_line(const console& io, int argc, const char* const argv[]);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_COMMAND_LINE_H_
