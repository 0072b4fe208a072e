// Runs the built program as a child process with scripted standard input.
// program_runner_posix.cc implements it with posix_spawn,
// program_runner_windows.cc with CreateProcess; program_runner.cc holds what
// both share.
#ifndef GRADIENT_CALIBRATION_TESTS_PROGRAM_RUNNER_H_
#define GRADIENT_CALIBRATION_TESTS_PROGRAM_RUNNER_H_

#ifndef _WIN32
#include <spawn.h>
#include <sys/types.h>
#endif

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace gradcal_test {

// The built program under test.
const char* program_path();

// A temporary file, removed when it goes out of scope.
class temporary_file {
 public:
  temporary_file();
  ~temporary_file();
  temporary_file(const temporary_file&) = delete;
  temporary_file& operator=(const temporary_file&) = delete;

  const char* path() const { return path_.c_str(); }

  // Appends bytes; `count` copies of `c` are written in blocks, so that a
  // huge input never has to be held in memory.
  void append(const std::string& bytes) const;
  void append(std::size_t count, char c) const;

  std::string contents() const;

 private:
  std::string path_;
};

struct program_run {
  std::string out;            // everything written to standard output
  std::string err;            // everything written to standard error
  int exit_status = -1;       // -1 when it did not exit normally
  bool timed_out = false;     // killed after the time limit
  long max_resident_kib = 0;  // peak memory (POSIX only), the test's included
};

// Runs the program with `arguments` after its name and the bytes of `input`,
// unchanged, as its standard input; standard output and standard error are
// captured in files. Standard output goes to `stdout_path`, an existing file
// or device, when one is given (and is then not captured). A run that takes
// longer than `seconds` is killed.
program_run run_program(const std::vector<std::string>& arguments,
                        const std::string& input,
                        const char* stdout_path = nullptr, int seconds = 30);

// A run of the program whose input is typed through a pipe: started with
// `arguments`, it is given `typed`, and then left waiting with its input
// still open until its standard output ends with `awaited` (as written on
// this system, as_written_here). At that moment `at_wait` is called; then
// Enter is typed, the input closed and the run waited for. `reached` tells
// whether `awaited` came within 20 s.
struct waiting_run {
  program_run run;
  bool reached = false;
};
waiting_run run_until(const std::vector<std::string>& arguments,
                      const std::string& typed, const std::string& awaited,
                      const std::function<void()>& at_wait);

// What the program writes on this system where it writes `text` on POSIX.
// On Windows the C runtime writes standard output and standard error in text
// mode, so every "\n" comes out as "\r\n", and MinGW-w64's printf writes
// every not-a-number as "nan", without the sign glibc shows as "-nan".
// Elsewhere `text` itself.
std::string as_written_here(const std::string& text);

// The other way round: `text` as the program wrote it on this system, in
// the form it has on POSIX. On Windows each CR LF becomes LF, and a line
// break without its CR is marked "[LF without CR]", so that it fails every
// comparison; elsewhere `text` itself.
std::string as_written_on_posix(const std::string& text);

// run_program with the run's standard output and standard error as
// as_written_on_posix gives them, for tests that compare them with texts
// written for POSIX.
program_run run_program_posix_text(const std::vector<std::string>& arguments,
                                   const std::string& input,
                                   const char* stdout_path = nullptr,
                                   int seconds = 30);

// The name that the program shows for the path `path`, which the test
// typed: on Windows in the generic form, each '\' a '/' as between the
// folders it finds; elsewhere `path` itself, where '\' is part of a name.
std::string as_named_here(const std::string& path);

#ifndef _WIN32
// Starts the program with `arguments` after its name and its streams as
// `actions` arranges them, with SIGPIPE at its default, as a shell starts
// it, whatever the test process does with it. Returns its process id, or -1
// when it could not be started.
pid_t start_program(const std::vector<std::string>& arguments,
                    const posix_spawn_file_actions_t& actions);

// Runs the program with no arguments and the file `input` as its standard
// input, which may be larger than a test should hold in memory.
program_run run_program(const temporary_file& input, int seconds = 30);

// The same with standard output a pipe whose reading end is already closed,
// as when the program that read the screen has gone away.
program_run run_program_into_closed_pipe(const std::string& input);

// Runs the program with no arguments and standard input opened read-only
// from `path`, which may be a directory; with a null `path`, standard input
// is closed.
program_run run_program_reading(const char* path);
#endif

}  // namespace gradcal_test

#endif  // GRADIENT_CALIBRATION_TESTS_PROGRAM_RUNNER_H_
