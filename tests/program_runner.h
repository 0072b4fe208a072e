// Runs the built program as a child process with scripted standard input.
#ifndef GRADIENT_CALIBRATION_TESTS_PROGRAM_RUNNER_H_
#define GRADIENT_CALIBRATION_TESTS_PROGRAM_RUNNER_H_

#include <cstddef>
#include <string>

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
  long max_resident_kib = 0;  // peak memory, the test process's included
};

// Runs the program with the file `input` as its standard input. Standard
// output goes to `stdout_path` when one is given (and is then not captured).
// A run that takes longer than `seconds` is killed.
program_run run_program(const temporary_file& input,
                        const char* stdout_path = nullptr, int seconds = 30);

// The same with the bytes of `input` as standard input.
program_run run_program(const std::string& input,
                        const char* stdout_path = nullptr, int seconds = 30);

// The same with standard output a pipe whose reading end is already closed,
// as when the program that read the screen has gone away.
program_run run_program_into_closed_pipe(const std::string& input);

// Runs the program with pipes for standard input and output: types `first`,
// waits until the screen ends with `prompt`, closes the screen as a reader
// that goes away would, then types `rest`. `out` stays empty.
program_run run_program_losing_screen_at(const std::string& first,
                                         const std::string& prompt,
                                         const std::string& rest);

}  // namespace gradcal_test

#endif  // GRADIENT_CALIBRATION_TESTS_PROGRAM_RUNNER_H_
