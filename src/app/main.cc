// The program's entry point: what the command line asks for, with the
// console's three streams.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "base/native_arguments.h"

int main(int argc, char* argv[]) {
#ifdef SIGPIPE
  // When the reader of the screen has gone away, writing must fail and be
  // reported like any lost output, instead of ending the program unheard.
  (void)std::signal(SIGPIPE, SIG_IGN);
#endif
#ifdef SIGXFSZ
  // A file that would grow past the size limit fails to be written, and is
  // reported as such, instead of ending the program.
  (void)std::signal(SIGXFSZ, SIG_IGN);
#endif
  const std::vector<std::string> arguments =
      gradcal::utf8_arguments(argc, argv);
  std::vector<const char*> pointers;
  pointers.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) {
    pointers.push_back(argument.c_str());
  }
  pointers.push_back(nullptr);
  return gradcal::run_command_line({stdin, stdout, stderr},
                                   static_cast<int>(arguments.size()),
                                   pointers.data());
}
