// Runs of the built program that need POSIX process control: output into a
// pipe whose reader has gone, and the peak memory of entries of any length.
#include <gtest/gtest.h>

#include <string>

#include "app/screen_texts.h"
#include "support/program_runner.h"

namespace gradcal_test {
namespace {

#ifdef GRADIENT_CALIBRATION_SANITIZED
constexpr bool built_with_sanitizers = true;
#else
constexpr bool built_with_sanitizers = false;
#endif

// A reader that has gone away must not end the program without a word.
TEST(NativeRuns, ReaderGoneIsAFailure) {
  const program_run gone = run_program_into_closed_pipe(worked_input);
  EXPECT_FALSE(gone.timed_out);
  EXPECT_EQ(gone.exit_status, 1);
  EXPECT_EQ(gone.err, output_lost);
}

// Standard input that cannot be read is not the end of input: the message
// gives the system's reason, and no results are printed.
TEST(NativeRuns, UnreadableInputIsAFailure) {
  const struct {
    const char* what;
    const char* path;
    const char* reason;
  } cases[] = {
      {"a directory", "/", "Is a directory"},
      {"a closed descriptor", nullptr, "Bad file descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const program_run run = run_program_reading(c.path);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.out, menu + select_prompt);
    EXPECT_EQ(run.err, read_error(c.reason));
    EXPECT_EQ(run.exit_status, 1);
  }
}

// Entries of any length keep memory bounded and end in time. The inputs are
// written in blocks, so that the peak memory measured is the program's and
// not that of a test holding 50 MiB.
TEST(NativeRuns, EndlessEntries) {
  constexpr std::size_t mebibyte = std::size_t{1024} * 1024;
  const std::string acr_values = "0.8\n1.02\n0.98\n192.5\n191\n147\n";
  const std::string long_shown = std::string(40, '7') + "...";
  const std::string after_grdunt = menu + select_prompt + selected("3") +
                                   old_values_heading + grdunt_prompt +
                                   grdunt_prompt;
  struct endless_case {
    const char* name;
    std::string before;
    std::size_t count;
    char repeated;
    std::string after;
    std::string out;
    std::string err;
    int exit_status;
  };
  const endless_case cases[] = {
      {"50 MiB of digits at grdunt", "3\n", 50 * mebibyte, '7',
       "\n" + acr_values,
       after_grdunt + grnorm_prompt + grnorm2_prompt + x_prompt + z_prompt +
           y_prompt + worked_results + pause_prompt,
       too_long(long_shown), 0},
      {"50 MiB of digits at the selection", "", 50 * mebibyte, '7',
       "\n3\n" + acr_values,
       menu + select_prompt + select_prompt + selected("3") + value_prompts +
           worked_results + pause_prompt,
       too_long(long_shown), 0},
      {"a line that never ends", "3\n", 50 * mebibyte, '7', " 1 2 3 4",
       after_grdunt, too_long(long_shown) + input_ended, 1},
      {"megabytes of blanks", "", 20 * mebibyte, ' ', worked_input,
       worked_output, "", 0},
      {"megabytes of line breaks", "3", 20 * mebibyte, '\n', acr_values,
       worked_output, "", 0},
  };
  for (const endless_case& c : cases) {
    SCOPED_TRACE(c.name);
    const temporary_file input;
    input.append(c.before);
    input.append(c.count, c.repeated);
    input.append(c.after);
    const program_run run = run_program(input);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.exit_status, c.exit_status);
    // The sanitizers' own bookkeeping makes the peak meaningless there.
    if (!built_with_sanitizers) {
      EXPECT_LT(run.max_resident_kib, 16 * 1024) << "peak memory in KiB";
    }
  }
}

}  // namespace
}  // namespace gradcal_test
