// The command line on POSIX: the bytes the program was given.
#include "base/native_arguments.h"

namespace gradcal {

std::vector<std::string> utf8_arguments(int argc, char* argv[]) {
  std::vector<std::string> arguments;
  arguments.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  for (int i = 0; i < argc; ++i) {
    arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
  }
  return arguments;
}

}  // namespace gradcal
