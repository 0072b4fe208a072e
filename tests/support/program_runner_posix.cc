// Runs the program with posix_spawn; its standard streams are files or pipes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/program_runner.h"

namespace gradcal_test {

// mkstemp creates the file and writes the final name over the XXXXXX in path_. Only the name is
// needed afterwards, so the descriptor is closed at once; the file stays, which lets the runs open
// it without O_CREAT.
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
  // An ignored signal stays ignored in a spawned program, and run_until ignores SIGPIPE in the
  // test process; naming it here puts it back to its default in the child.
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  // The pointers lead into `arguments`, which outlives the call; posix_spawn takes char* but does
  // not change the strings. The list must end with a null pointer.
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
  // Actions run in the child in the order they are added, so standard error is opened after the
  // caller's streams are in place.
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
  // Looks for the end about once a millisecond and counts the sleeps rather than reading a clock,
  // so the limit is approximate. wait4 is used instead of waitpid because it also reports the
  // child's resource usage.
  for (long waited_ms = 0;; ++waited_ms) {
    if (wait4(pid, &status, WNOHANG, &usage) == pid) {
      break;
    }
    if (waited_ms > seconds * 1000L) {
      kill(pid, SIGKILL);
      // Waits without WNOHANG, since a killed child still has to be collected, and its usage is
      // wanted too.
      wait4(pid, &status, 0, &usage);
      run.timed_out = true;
      break;
    }
    nanosleep(&tick, nullptr);
  }
  // A program ended by a signal, the SIGKILL above included, keeps the exit status -1.
  if (WIFEXITED(status)) {
    run.exit_status = WEXITSTATUS(status);
  }
  run.max_resident_kib = usage.ru_maxrss;
  run.err = err.contents();
  return run;
}

// With files on all three streams the program never waits for the test to read or write, so
// nothing has to be done while it runs. The output is read back only once it has ended.
// `stdout_path` must exist, because it is opened without O_CREAT, and a regular file there is
// emptied first.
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
          // Descriptor 0 stays closed in the program: opening the output next may use it for a
          // moment, but the result is moved to 1.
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
  // The reading end is closed before the start, so the child cannot inherit it and the pipe has no
  // reader from the first byte on. Output into it then raises SIGPIPE, or fails with EPIPE if the
  // program ignores the signal. Nothing is captured, so run.out stays empty.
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

namespace {

// The monotonic clock does not jump when the system time is set, so deadlines made from it hold.
long now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

// A pipe may take only part of the bytes, so the rest is offered again. False when a write fails,
// as it does once the program has closed its input.
bool type_all(int fd, const std::string& keys) {
  std::size_t written = 0;
  while (written < keys.size()) {
    const ssize_t n = write(fd, keys.data() + written, keys.size() - written);
    if (n <= 0) {
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// The size is compared first because the subtraction would wrap around for a text shorter than
// `end`. An empty `end` matches at once.
bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() &&
         text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Reads what is there on `fd` within `timeout_ms`; false at its end or when
// nothing came.
bool read_some(int fd, std::string& into, int timeout_ms) {
  // poll also returns when the writing end is closed; read then gives 0, which counts as the end.
  pollfd ready = {fd, POLLIN, 0};
  if (poll(&ready, 1, timeout_ms) <= 0) {
    return false;
  }
  char block[4096];
  const ssize_t n = read(fd, block, sizeof block);
  if (n <= 0) {
    return false;
  }
  into.append(block, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

waiting_run run_until(const std::vector<std::string>& arguments,
                      const std::string& typed, const std::string& awaited,
                      const std::function<void()>& at_wait) {
  waiting_run result;
  int keys[2] = {-1, -1};
  int screen[2] = {-1, -1};
  if (pipe(keys) != 0 || pipe(screen) != 0) {
    result.run.err = "cannot make the pipes";
    return result;
  }
  // Typing into a program that has already ended must fail, not kill us.
  (void)signal(SIGPIPE, SIG_IGN);
  const temporary_file err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe ends are copied to 0 and 1 before the originals are closed below. If the child kept
  // keys[1], it would hold its own input open and never see its end.
  posix_spawn_file_actions_adddup2(&actions, keys[0], 0);
  posix_spawn_file_actions_adddup2(&actions, screen[1], 1);
  for (const int fd : {keys[0], keys[1], screen[0], screen[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err.path(), O_WRONLY | O_TRUNC,
                                   0);
  const pid_t pid = start_program(arguments, actions);
  // The test then closes the two ends that belong to the child. Without that, its own copy of
  // screen[1] would keep the output from ever ending.
  posix_spawn_file_actions_destroy(&actions);
  (void)close(keys[0]);
  (void)close(screen[1]);
  if (pid < 0) {
    (void)close(keys[1]);
    (void)close(screen[0]);
    result.run.err = "cannot start the program";
    return result;
  }

  (void)type_all(keys[1], typed);
  // One deadline covers all reads: if the first takes 15 s, the next may wait only 5 s.
  const long deadline = now_ms() + 20000;
  // The text must stand at the very end of what has been read so far; output that already runs
  // past it does not count.
  while (!ends_with(result.run.out, awaited)) {
    const long left = deadline - now_ms();
    if (left <= 0 ||
        !read_some(screen[0], result.run.out, static_cast<int>(left))) {
      break;
    }
  }
  result.reached = ends_with(result.run.out, awaited);
  if (result.reached) {
    at_wait();
    (void)type_all(keys[1], "\n");
  }
  (void)close(keys[1]);
  // Reads on until the output ends or nothing comes for 10 s. Reading before waiting for the exit
  // matters, as a program blocked on a full pipe could not end.
  while (read_some(screen[0], result.run.out, 10000)) {
  }
  (void)close(screen[0]);

  int status = 0;
  bool exited = false;
  // About 10 s more for the exit itself, in steps of 1 ms, before the program is killed and
  // collected.
  for (long waited_ms = 0; waited_ms < 10000; ++waited_ms) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    const timespec tick = {0, 1000000};
    nanosleep(&tick, nullptr);
  }
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    result.run.timed_out = true;
  } else if (WIFEXITED(status)) {
    result.run.exit_status = WEXITSTATUS(status);
  }
  result.run.err = err.contents();
  return result;
}

}  // namespace gradcal_test
