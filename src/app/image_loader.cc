// Loads the image module when a run needs it (image_module.h).
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "app/image_module.h"

namespace gradcal {
namespace {

// Where the module is looked for, in this order. $ORIGIN is the folder of
// the program itself, as the dynamic loader reads it: the module lies
// beside the program in the build tree, and below the library folder once
// installed. Given by the build.
constexpr const char* module_places[] = {GRADIENT_CALIBRATION_MODULE_PLACES};

// Returns `place` with a leading $ORIGIN replaced by the program's own folder,
// from /proc/self/exe. The loader would take $ORIGIN in a name given to
// dlopen as the folder of the object that calls it, which is not the
// program's where a sanitizer's runtime library intercepts dlopen. Without
// /proc, `place` is left to the loader as it is.
std::string resolved(const std::string& place) {
  constexpr std::string_view origin = "$ORIGIN";
  if (place.compare(0, origin.size(), origin) != 0) {
    return place;
  }
  std::error_code error;
  const std::filesystem::path program =
      std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return place;
  }
  return program.parent_path().string() + place.substr(origin.size());
}

}  // namespace

int run_image_command_from_module(const console& io,
                                  const image_command& command) {
  std::string reasons;
  for (const char* place : module_places) {
    // RTLD_NOW binds the module's functions before any of them runs, as
    // the program's own are (full RELRO); RTLD_LOCAL keeps its symbols to
    // itself.
    void* module = ::dlopen(resolved(place).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      const char* why = ::dlerror();
      reasons += std::string(reasons.empty() ? "" : "; ") +
                 (why != nullptr ? why : place);
      continue;
    }
    using entry_point = int (*)(const console*, const image_command*);
    // POSIX gives dlsym's result as a void*, which holds a function's
    // address on every system with dlopen.
    const auto run =
        reinterpret_cast<entry_point>(::dlsym(module, image_module_entry));
    if (run == nullptr) {
      const char* why = ::dlerror();
      reasons += std::string(reasons.empty() ? "" : "; ") +
                 (why != nullptr ? why : image_module_entry);
      continue;
    }
    // The module stays loaded until the program ends: what it started (the
    // worker threads' memory, DCMTK's registrations) lives until then.
    return run(&io, &command);
  }
  (void)std::fprintf(io.err,
                     "gradient_calibration: cannot load the part of the "
                     "program that reads images and writes reports: %s\n",
                     reasons.c_str());
  return exit_failed;
}

}  // namespace gradcal
