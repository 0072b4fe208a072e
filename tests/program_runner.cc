/*
 * Each run puts the child's streams on temporary files or pipes, starts it, waits for it and
 * gathers its exit status, peak memory and text into a program_run. All the run functions go
 * through spawn_and_wait and differ only in two callables: one arranges standard input and output
 * before the start, the other acts on the parent's side once the child runs. Standard error goes
 * to a file in every case, so it can be read after the child has ended without a pipe filling up.
 */
#include "program_runner.h"

#include <fcntl.h>
#include <poll.h>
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
  // mkstemp replaces the X's in path_ itself and creates the file, so later opens by path find it
  // existing; the descriptor is not needed after that.
  const int fd = mkstemp(&path_[0]);
  if (fd >= 0) {
    close(fd);
  }
}

temporary_file::~temporary_file() { unlink(path_.c_str()); }

void temporary_file::append(const std::string& bytes) const {
  // Opened and closed on each call, so the bytes have left stdio's buffer before a child opens the
  // file by its path.
  std::FILE* f = std::fopen(path(), "ab");
  if (f != nullptr) {
    (void)std::fwrite(bytes.data(), 1, bytes.size(), f);
    (void)std::fclose(f);
  }
}

void temporary_file::append(std::size_t count, char c) const {
  const std::string block(65536, c);
  // For 150000 copies the loop writes two blocks of 65536 and leaves 18928 for the last append. A
  // count of exactly 65536 skips the loop and is written whole below.
  for (; count > block.size(); count -= block.size()) {
    append(block);
  }
  append(block.substr(0, count));
}

// An unreadable file and an empty one both give an empty string.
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

// Starts the program with standard error into `err` and the other two
// streams as `set_up_streams` arranges them, lets `while_running` talk to it,
// and waits for it to end.
template <typename set_up, typename interact>
program_run spawn_and_wait(const temporary_file& err, int seconds,
                           set_up set_up_streams, interact while_running) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  set_up_streams(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err.path(), O_WRONLY | O_TRUNC,
                                   0);
  // The program starts with SIGPIPE as a shell would give it, whatever the
  // test process does with it.
  posix_spawnattr_t attributes;
  // An ignored signal stays ignored across exec, and run_program_losing_screen_at ignores SIGPIPE
  // in this process, so without this reset later children would inherit that.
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
  // Runs before the clock below starts, so time spent here does not count towards `seconds`.
  while_running();

  int status = 0;
  rusage usage{};
  const timespec tick = {0, 1000000};
  for (long waited_ms = 0;; ++waited_ms) {
    // WNOHANG makes wait4 return 0 while the child still runs. Once it has ended, `usage` covers
    // this child, not earlier runs.
    if (wait4(pid, &status, WNOHANG, &usage) == pid) {
      break;
    }
    if (waited_ms > seconds * 1000L) {
      kill(pid, SIGKILL);
      // Blocks until the killed child is reaped, which also fills in its usage and leaves no
      // zombie.
      wait4(pid, &status, 0, &usage);
      run.timed_out = true;
      break;
    }
    nanosleep(&tick, nullptr);
  }
  // A child ended by a signal, the SIGKILL above included, keeps exit_status at -1.
  if (WIFEXITED(status)) {
    run.exit_status = WEXITSTATUS(status);
  }
  run.max_resident_kib = usage.ru_maxrss;
  run.err = err.contents();
  return run;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    // With SIGPIPE ignored, a write to a program that has gone returns -1; the remaining bytes are
    // dropped.
    if (n <= 0) {
      return;
    }
    written += static_cast<std::size_t>(n);
  }
}

// Reads from `fd` until what was read ends with `text`, for up to 10 s.
void read_until(int fd, const std::string& text) {
  std::string screen;
  for (;;) {
    pollfd ready = {fd, POLLIN, 0};
    // The 10 s apply to each wait for more output and start afresh after every read.
    if (poll(&ready, 1, 10000) <= 0) {
      return;
    }
    char block[4096];
    const ssize_t n = read(fd, block, sizeof block);
    if (n <= 0) {
      return;
    }
    screen.append(block, static_cast<std::size_t>(n));
    // Compares against everything read so far, since a prompt may arrive split over several reads.
    if (screen.size() >= text.size() &&
        screen.compare(screen.size() - text.size(), text.size(), text) == 0) {
      return;
    }
  }
}

}  // namespace

program_run run_program(const temporary_file& input, const char* stdout_path,
                        int seconds) {
  const temporary_file out;
  const temporary_file err;
  const char* path = stdout_path != nullptr ? stdout_path : out.path();
  program_run run = spawn_and_wait(
      err, seconds,
      [&input, path](posix_spawn_file_actions_t* actions) {
        posix_spawn_file_actions_addopen(actions, 0, input.path(), O_RDONLY, 0);
        // Without O_CREAT, `stdout_path` must name something that already exists.
        posix_spawn_file_actions_addopen(actions, 1, path, O_WRONLY | O_TRUNC,
                                         0);
      },
      [] {});
  if (stdout_path == nullptr) {
    run.out = out.contents();
  }
  return run;
}

program_run run_program(const std::string& input, const char* stdout_path,
                        int seconds) {
  const temporary_file file;
  file.append(input);
  return run_program(file, stdout_path, seconds);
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
  // The reading end is closed before the start, so even the child's first write finds no reader.
  program_run run = spawn_and_wait(
      err, 30,
      [&in, &screen](posix_spawn_file_actions_t* actions) {
        posix_spawn_file_actions_addopen(actions, 0, in.path(), O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(actions, screen[1], 1);
        posix_spawn_file_actions_addclose(actions, screen[1]);
      },
      [&screen] { (void)close(screen[1]); });
  return run;
}

program_run run_program_losing_screen_at(const std::string& first,
                                         const std::string& prompt,
                                         const std::string& rest) {
  const temporary_file err;
  int keys[2] = {-1, -1};
  int screen[2] = {-1, -1};
  if (pipe(keys) != 0 || pipe(screen) != 0) {
    program_run failed;
    failed.err = "cannot make a pipe";
    return failed;
  }
  // Typing into a program that has already ended must fail, not kill us.
  (void)signal(SIGPIPE, SIG_IGN);
  return spawn_and_wait(
      err, 30,
      [&keys, &screen](posix_spawn_file_actions_t* actions) {
        posix_spawn_file_actions_adddup2(actions, keys[0], 0);
        posix_spawn_file_actions_adddup2(actions, screen[1], 1);
        // A child that kept keys[1] would never see its input end, and one that kept screen[0]
        // would still count as a reader of its own screen.
        for (const int fd : {keys[0], keys[1], screen[0], screen[1]}) {
          posix_spawn_file_actions_addclose(actions, fd);
        }
      },
      [&] {
        (void)close(keys[0]);
        (void)close(screen[1]);
        // The parent has by now closed its copies of the child's ends; otherwise read_until would
        // see no end of file when the program exits.
        write_all(keys[1], first);
        read_until(screen[0], prompt);
        (void)close(screen[0]);
        // Typed only after the screen is closed, so whatever the program prints in answer meets
        // the broken pipe. Closing keys[1] afterwards ends its input.
        write_all(keys[1], rest);
        (void)close(keys[1]);
      });
}

}  // namespace gradcal_test
