#include "program_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace gradcal_test {

const char* program_path() { return GRADIENT_CALIBRATION_PROGRAM; }

temporary_file::temporary_file() {
  const char* dir = std::getenv("TMPDIR");
  path_ = std::string(dir != nullptr ? dir : "/tmp") +
          "/gradient_calibration_test_XXXXXX";
  const int fd = mkstemp(&path_[0]);
  if (fd >= 0) {
    close(fd);
  }
}

temporary_file::~temporary_file() { unlink(path_.c_str()); }

void temporary_file::append(const std::string& bytes) const {
  std::FILE* f = std::fopen(path(), "ab");
  if (f != nullptr) {
    (void)std::fwrite(bytes.data(), 1, bytes.size(), f);
    (void)std::fclose(f);
  }
}

void temporary_file::append(std::size_t count, char c) const {
  const std::string block(65536, c);
  for (; count > block.size(); count -= block.size()) {
    append(block);
  }
  append(block.substr(0, count));
}

std::string temporary_file::contents() const {
  std::string bytes;
  std::FILE* f = std::fopen(path(), "rb");
  if (f == nullptr) {
    return bytes;
  }
  char block[65536];
  std::size_t n = 0;
  while ((n = std::fread(block, 1, sizeof block, f)) > 0) {
    bytes.append(block, n);
  }
  (void)std::fclose(f);
  return bytes;
}

program_run run_program(const temporary_file& input, const char* stdout_path,
                        int seconds) {
  const temporary_file out;
  const temporary_file err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.path(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(
      &actions, 1, stdout_path != nullptr ? stdout_path : out.path(),
      O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.path(), O_WRONLY | O_TRUNC,
                                   0);
  char* argv[] = {const_cast<char*>(program_path()), nullptr};
  pid_t pid = 0;
  program_run run;
  const int spawned =
      posix_spawn(&pid, program_path(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    run.err = "cannot start the program";
    return run;
  }

  int status = 0;
  rusage usage{};
  const timespec tick = {0, 1000000};
  for (long waited_ms = 0;; ++waited_ms) {
    if (wait4(pid, &status, WNOHANG, &usage) == pid) {
      break;
    }
    if (waited_ms > seconds * 1000L) {
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
      run.timed_out = true;
      break;
    }
    nanosleep(&tick, nullptr);
  }
  if (WIFEXITED(status)) {
    run.exit_status = WEXITSTATUS(status);
  }
  run.max_resident_kib = usage.ru_maxrss;
  if (stdout_path == nullptr) {
    run.out = out.contents();
  }
  run.err = err.contents();
  return run;
}

program_run run_program(const std::string& input, const char* stdout_path,
                        int seconds) {
  const temporary_file file;
  file.append(input);
  return run_program(file, stdout_path, seconds);
}

}  // namespace gradcal_test
