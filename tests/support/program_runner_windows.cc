// Runs the program with CreateProcess; its three standard streams are files.
#include <windows.h>

#include <string>
#include <vector>

#include "support/program_runner.h"

namespace gradcal_test {

temporary_file::temporary_file() {
  char dir[MAX_PATH + 1];
  char name[MAX_PATH + 1];
  const DWORD length = GetTempPathA(sizeof dir, dir);
  // GetTempFileNameA creates the file under a name no other file has, so
  // that tests running at the same time never share one.
  if (length > 0 && length <= MAX_PATH &&
      GetTempFileNameA(dir, "gct", 0, name) != 0) {
    path_ = name;
  }
}

temporary_file::~temporary_file() {
  if (!path_.empty()) {
    (void)DeleteFileA(path_.c_str());
  }
}

namespace {

// A handle, closed when it goes out of scope.
class owned_handle {
 public:
  explicit owned_handle(HANDLE h) : handle_(h) {}
  ~owned_handle() { close(); }
  owned_handle(const owned_handle&) = delete;
  owned_handle& operator=(const owned_handle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  void close() {
    if (valid()) {
      (void)CloseHandle(handle_);
      handle_ = INVALID_HANDLE_VALUE;
    }
  }

 private:
  HANDLE handle_;
};

// Opens an existing file or device that the child process inherits as one
// of its standard streams: for reading, or for writing from empty.
HANDLE open_inheritable(const char* path, bool for_writing) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  return CreateFileA(path, for_writing ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     &inherit, for_writing ? TRUNCATE_EXISTING : OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// One argument as the C runtime splits a command line: quoted when it is
// empty or holds a blank or a quote, with the backslashes before a quote
// (and before the closing quote) doubled and the quote itself escaped.
std::string quoted(const std::string& argument) {
  if (!argument.empty() &&
      argument.find_first_of(" \t\n\v\"") == std::string::npos) {
    return argument;
  }
  std::string result = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    result.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    result += c;
  }
  result.append(backslashes * 2, '\\');
  return result + "\"";
}

}  // namespace

program_run run_program(const std::vector<std::string>& arguments,
                        const std::string& input, const char* stdout_path,
                        int seconds) {
  program_run run;
  const temporary_file in;
  in.append(input);
  const temporary_file out;
  const temporary_file err;
  owned_handle in_handle(open_inheritable(in.path(), false));
  owned_handle out_handle(open_inheritable(
      stdout_path != nullptr ? stdout_path : out.path(), true));
  owned_handle err_handle(open_inheritable(err.path(), true));
  if (!in_handle.valid() || !out_handle.valid() || !err_handle.valid()) {
    run.err = "cannot open the files for the standard streams";
    return run;
  }

  std::string command_line = quoted(program_path());
  for (const std::string& argument : arguments) {
    command_line += ' ' + quoted(argument);
  }
  // The arguments are UTF-8; CreateProcessW passes them on whatever the
  // ANSI code page.
  const auto wide = [](const std::string& text) {
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(size > 0 ? static_cast<std::size_t>(size) : 1, L'\0');
    (void)MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
    return out;
  };
  std::wstring wide_command_line = wide(command_line);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_handle.get();
  startup.hStdOutput = out_handle.get();
  startup.hStdError = err_handle.get();
  PROCESS_INFORMATION process{};
  if (CreateProcessW(wide(program_path()).c_str(), wide_command_line.data(),
                     nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                     &process) == 0) {
    run.err = "cannot start the program";
    return run;
  }
  const owned_handle process_handle(process.hProcess);
  const owned_handle thread_handle(process.hThread);
  // Only the child may hold the files open now, so that they are complete
  // once it has ended.
  in_handle.close();
  out_handle.close();
  err_handle.close();

  const DWORD limit_ms = static_cast<DWORD>(seconds) * 1000;
  if (WaitForSingleObject(process.hProcess, limit_ms) == WAIT_TIMEOUT) {
    (void)TerminateProcess(process.hProcess, 1);
    (void)WaitForSingleObject(process.hProcess, INFINITE);
    run.timed_out = true;
  } else {
    DWORD status = 0;
    if (GetExitCodeProcess(process.hProcess, &status) != 0) {
      run.exit_status = static_cast<int>(status);
    }
  }
  if (stdout_path == nullptr) {
    run.out = out.contents();
  }
  run.err = err.contents();
  return run;
}

}  // namespace gradcal_test
