// The image module's entry point (image_module.h).
#include "app/image_module.h"

extern "C" int gradient_calibration_run_image_command(
    const gradcal::console* io, const gradcal::image_command* command) {
  return gradcal::run_image_command(*io, *command);
}
