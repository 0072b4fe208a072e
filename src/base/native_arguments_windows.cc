// The command line on Windows: read in UTF-16 and converted to UTF-8.
#include <windows.h>
// shellapi.h needs the types of windows.h first.
#include <shellapi.h>

#include "base/native_arguments.h"

namespace gradcal {

std::vector<std::string> utf8_arguments(int argc, char* argv[]) {
  (void)SetConsoleOutputCP(CP_UTF8);
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  if (wide == nullptr || count != argc) {
    // The C runtime's own reading, should the two disagree.
    for (int i = 0; i < argc; ++i) {
      arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
    }
  } else {
    for (int i = 0; i < count; ++i) {
      const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0,
                                           nullptr, nullptr);
      std::string argument(size > 0 ? static_cast<std::size_t>(size) : 1, '\0');
      (void)WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, argument.data(), size,
                                nullptr, nullptr);
      argument.pop_back();  // the closing null
      arguments.push_back(std::move(argument));
    }
  }
  if (wide != nullptr) {
    LocalFree(static_cast<void*>(wide));
  }
  return arguments;
}

}  // namespace gradcal
