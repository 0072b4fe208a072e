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

namespace {

// Starts the program with standard input from `input`, standard error into
// `err` and standard output as `redirect_stdout` sets it up, and waits for it.
template <typename redirect>
program_run spawn_and_wait(const temporary_file& input,
                           const temporary_file& err, int seconds,
                           redirect redirect_stdout) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.path(), O_RDONLY, 0);
  redirect_stdout(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err.path(), O_WRONLY | O_TRUNC,
                                   0);
  // The program starts with SIGPIPE as a shell would give it, whatever the
  // test process does with it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  char* argv[] = {const_cast<char*>(program_path()), nullptr};
  pid_t pid = 0;
  program_run run;
  const int spawned =
      posix_spawn(&pid, program_path(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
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
  run.err = err.contents();
  return run;
}

}  // namespace

program_run run_program(const temporary_file& input, const char* stdout_path,
                        int seconds) {
  const temporary_file out;
  const temporary_file err;
  const char* path = stdout_path != nullptr ? stdout_path : out.path();
  program_run run = spawn_and_wait(
      input, err, seconds, [path](posix_spawn_file_actions_t* actions) {
        posix_spawn_file_actions_addopen(actions, 1, path, O_WRONLY | O_TRUNC,
                                         0);
      });
  if (stdout_path == nullptr) {
    run.out = out.contents();
  }
  return run;
}

program_run run_program_into_closed_pipe(const std::string& input) {
  const temporary_file in;
  in.append(input);
  const temporary_file err;
  int ends[2] = {-1, -1};
  if (pipe(ends) != 0) {
    program_run failed;
    failed.err = "cannot make a pipe";
    return failed;
  }
  (void)close(ends[0]);
  const int write_end = ends[1];
  program_run run = spawn_and_wait(
      in, err, 30, [write_end](posix_spawn_file_actions_t* actions) {
        posix_spawn_file_actions_adddup2(actions, write_end, 1);
        posix_spawn_file_actions_addclose(actions, write_end);
      });
  (void)close(write_end);
  return run;
}

program_run run_program(const std::string& input, const char* stdout_path,
                        int seconds) {
  const temporary_file file;
  file.append(input);
  return run_program(file, stdout_path, seconds);
}

}  // namespace gradcal_test
