// The image part of the program as a module of its own, loaded only by runs
// that read images, receive them or write a report: the plain dialogue then
// starts without loading DCMTK, libpng and what they bring.
#ifndef GRADIENT_CALIBRATION_IMAGE_MODULE_H_
#define GRADIENT_CALIBRATION_IMAGE_MODULE_H_

#include "app/image_commands.h"
#include "calculator/calibration_dialogue.h"

// The module's one entry point, looked up by this name: runs
// run_image_command (image_commands.h) and returns its exit status.
extern "C" int gradient_calibration_run_image_command(
    const gradcal::console* io, const gradcal::image_command* command);

namespace gradcal {

// The name under which the entry point is looked up.
inline constexpr char image_module_entry[] =
    "gradient_calibration_run_image_command";

// Loads the image module and runs `command` with it: returns what
// run_image_command returns. The module is looked for beside the program
// (the build tree), then where it is installed relative to the program.
// When it cannot be loaded, says so on `io.err` with the loader's reason and
// returns exit_failed; nothing else is written then.
int run_image_command_from_module(const console& io,
                                  const image_command& command);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_IMAGE_MODULE_H_
