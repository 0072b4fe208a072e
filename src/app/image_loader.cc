// Loads the image module when a run needs it (image_module.h).
#include <dlfcn.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "app/image_module.h"

namespace gradcal {
namespace {

// Where the module is looked for, in this order, relative to the program's
// own folder: beside the program in the build tree, and below the library
// folder once installed. Given by the build.
constexpr const char* module_places[] = {GRADIENT_CALIBRATION_MODULE_PLACES};

// Returns the program's own folder with a final '/', as the system names
// the running program's file; where it cannot be read, "$ORIGIN/", which
// the dynamic loader reads as the folder of the object that calls dlopen
// (the program, unless a library such as a sanitizer's runtime stands in
// between).
std::string program_folder() {
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
  if (length > 0 && static_cast<std::size_t>(length) < sizeof path) {
    const std::string program(path, static_cast<std::size_t>(length));
    const std::size_t slash = program.rfind('/');
    if (slash != std::string::npos) {
      return program.substr(0, slash + 1);
    }
  }
  return "$ORIGIN/";
}

}  // namespace

int run_image_command_from_module(const console& io,
                                  const image_command& command) {
  const std::string folder = program_folder();
  std::string reasons;
  for (const char* place : module_places) {
    // RTLD_NOW binds the module's functions before any of them runs, as
    // the program's own are (full RELRO); RTLD_LOCAL keeps its symbols to
    // itself.
    void* module = ::dlopen((folder + place).c_str(), RTLD_NOW | RTLD_LOCAL);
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
