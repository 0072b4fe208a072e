// Runs the program with posix_spawn; its standard streams are files or pipes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "support/program_runner.h"

namespace gradcal_test {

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

pid_t start_program(const std::vector<std::string>& arguments,
                    const posix_spawn_file_actions_t& actions) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv = {const_cast<char*>(program_path())};
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program_path(), &actions, &attributes,
                                  argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  return spawned == 0 ? pid : -1;
}

namespace {

// Starts the program with `arguments`, standard error into `err` and the
// other two streams as `set_up_streams` arranges them, lets `while_running`
// talk to it, and waits for it to end.
template <typename set_up, typename interact>
program_run spawn_and_wait(const std::vector<std::string>& arguments,
                           const temporary_file& err, int seconds,
                           set_up set_up_streams, interact while_running) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  set_up_streams(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err.path(), O_WRONLY | O_TRUNC,
                                   0);
  const pid_t pid = start_program(arguments, actions);
  posix_spawn_file_actions_destroy(&actions);
  program_run run;
  if (pid < 0) {
    run.err = "cannot start the program";
    return run;
  }
  while_running();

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

program_run run_from_file(const std::vector<std::string>& arguments,
                          const temporary_file& input, const char* stdout_path,
                          int seconds) {
  const temporary_file out;
  const temporary_file err;
  const char* path = stdout_path != nullptr ? stdout_path : out.path();
  program_run run = spawn_and_wait(
      arguments, err, seconds,
      [&input, path](posix_spawn_file_actions_t* actions) {
        posix_spawn_file_actions_addopen(actions, 0, input.path(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(actions, 1, path, O_WRONLY | O_TRUNC,
                                         0);
      },
      [] {});
  if (stdout_path == nullptr) {
    run.out = out.contents();
  }
  return run;
}

}  // namespace

program_run run_program(const std::vector<std::string>& arguments,
                        const std::string& input, const char* stdout_path,
                        int seconds) {
  const temporary_file file;
  file.append(input);
  return run_from_file(arguments, file, stdout_path, seconds);
}

program_run run_program(const temporary_file& input, int seconds) {
  return run_from_file({}, input, nullptr, seconds);
}

program_run run_program_reading(const char* path) {
  const temporary_file out;
  const temporary_file err;
  program_run run = spawn_and_wait(
      {}, err, 30,
      [path, &out](posix_spawn_file_actions_t* actions) {
        if (path != nullptr) {
          posix_spawn_file_actions_addopen(actions, 0, path, O_RDONLY, 0);
        } else {
          posix_spawn_file_actions_addclose(actions, 0);
        }
        posix_spawn_file_actions_addopen(actions, 1, out.path(),
                                         O_WRONLY | O_TRUNC, 0);
      },
      [] {});
  run.out = out.contents();
  return run;
}

program_run run_program_into_closed_pipe(const std::string& input) {
  const temporary_file in;
  in.append(input);
  const temporary_file err;
  int screen[2] = {-1, -1};
  if (pipe(screen) != 0) {
    program_run failed;
    failed.err = "cannot make a pipe";
    return failed;
  }
  (void)close(screen[0]);
  program_run run = spawn_and_wait(
      {}, err, 30,
      [&in, &screen](posix_spawn_file_actions_t* actions) {
        posix_spawn_file_actions_addopen(actions, 0, in.path(), O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(actions, screen[1], 1);
        posix_spawn_file_actions_addclose(actions, screen[1]);
      },
      [&screen] { (void)close(screen[1]); });
  return run;
}

}  // namespace gradcal_test
