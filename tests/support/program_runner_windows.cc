// Runs the program with CreateProcess; its three standard streams are files,
// or for run_until two pipes and a file.
#include <windows.h>

#include <functional>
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

// Starts the program with `arguments` after its name and the three handles,
// which it inherits, as its standard streams. Returns false when it could
// not be started.
bool start_program(const std::vector<std::string>& arguments, HANDLE in,
                   HANDLE out, HANDLE err, PROCESS_INFORMATION& process) {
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
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  return CreateProcessW(wide(program_path()).c_str(), wide_command_line.data(),
                        nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process) != 0;
}

// Waits up to `limit_ms` for the process to end, and kills it after that;
// sets the run's exit status, or timed_out.
void wait_for(HANDLE process, DWORD limit_ms, program_run& run) {
  if (WaitForSingleObject(process, limit_ms) == WAIT_TIMEOUT) {
    (void)TerminateProcess(process, 1);
    (void)WaitForSingleObject(process, INFINITE);
    run.timed_out = true;
    return;
  }
  DWORD status = 0;
  if (GetExitCodeProcess(process, &status) != 0) {
    run.exit_status = static_cast<int>(status);
  }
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
  PROCESS_INFORMATION process{};
  if (!start_program(arguments, in_handle.get(), out_handle.get(),
                     err_handle.get(), process)) {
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

  wait_for(process.hProcess, static_cast<DWORD>(seconds) * 1000, run);
  if (stdout_path == nullptr) {
    run.out = out.contents();
  }
  run.err = err.contents();
  return run;
}

namespace {

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() &&
         text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Writes all of `keys` into the pipe; false when the program's end of it is
// closed.
bool type_all(HANDLE pipe, const std::string& keys) {
  std::size_t written = 0;
  while (written < keys.size()) {
    DWORD n = 0;
    if (WriteFile(pipe, keys.data() + written,
                  static_cast<DWORD>(keys.size() - written), &n,
                  nullptr) == 0 ||
        n == 0) {
      return false;
    }
    written += n;
  }
  return true;
}

// Reads what comes through the pipe within `timeout_ms`; false at its end
// (the program has closed its end) or when nothing came. An anonymous pipe
// has no waiting read with a time limit, so it is looked into every few
// milliseconds.
bool read_some(HANDLE pipe, std::string& into, DWORD timeout_ms) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  for (;;) {
    DWORD available = 0;
    if (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) == 0) {
      return false;
    }
    if (available > 0) {
      char block[4096];
      DWORD n = 0;
      if (ReadFile(pipe, block, sizeof block, &n, nullptr) == 0 || n == 0) {
        return false;
      }
      into.append(block, n);
      return true;
    }
    if (GetTickCount64() >= deadline) {
      return false;
    }
    Sleep(2);
  }
}

}  // namespace

waiting_run run_until(const std::vector<std::string>& arguments,
                      const std::string& typed, const std::string& awaited,
                      const std::function<void()>& at_wait) {
  waiting_run result;
  // Both pipes are inherited by the program at its end only.
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE keys_read = INVALID_HANDLE_VALUE;
  HANDLE keys_write = INVALID_HANDLE_VALUE;
  HANDLE screen_read = INVALID_HANDLE_VALUE;
  HANDLE screen_write = INVALID_HANDLE_VALUE;
  const bool made = CreatePipe(&keys_read, &keys_write, &inherit, 0) != 0 &&
                    CreatePipe(&screen_read, &screen_write, &inherit, 0) != 0;
  owned_handle program_keys(keys_read);
  owned_handle keys(keys_write);
  owned_handle screen(screen_read);
  owned_handle program_screen(screen_write);
  const temporary_file err;
  owned_handle err_handle(open_inheritable(err.path(), true));
  if (!made || !err_handle.valid() ||
      SetHandleInformation(keys.get(), HANDLE_FLAG_INHERIT, 0) == 0 ||
      SetHandleInformation(screen.get(), HANDLE_FLAG_INHERIT, 0) == 0) {
    result.run.err = "cannot make the pipes";
    return result;
  }
  PROCESS_INFORMATION process{};
  if (!start_program(arguments, program_keys.get(), program_screen.get(),
                     err_handle.get(), process)) {
    result.run.err = "cannot start the program";
    return result;
  }
  const owned_handle process_handle(process.hProcess);
  const owned_handle thread_handle(process.hThread);
  // The screen's pipe ends once the program, its only writer, has ended.
  program_keys.close();
  program_screen.close();
  err_handle.close();

  (void)type_all(keys.get(), typed);
  const std::string written = as_written_here(awaited);
  const ULONGLONG deadline = GetTickCount64() + 20000;
  while (!ends_with(result.run.out, written)) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline || !read_some(screen.get(), result.run.out,
                                      static_cast<DWORD>(deadline - now))) {
      break;
    }
  }
  result.reached = ends_with(result.run.out, written);
  if (result.reached) {
    at_wait();
    (void)type_all(keys.get(), "\n");
  }
  keys.close();
  while (read_some(screen.get(), result.run.out, 10000)) {
  }
  wait_for(process.hProcess, 10000, result.run);
  result.run.err = err.contents();
  return result;
}

}  // namespace gradcal_test
