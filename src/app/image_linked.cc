// The image runs linked into the program itself (image_module.h), for the
// static binary, which has no module to load: the same entry point, called
// directly.
#include "app/image_module.h"

namespace gradcal {

int run_image_command_from_module(const console& io,
                                  const image_command& command) {
  return run_image_command(io, command);
}

}  // namespace gradcal
