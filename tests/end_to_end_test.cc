// Runs the built program with scripted input and compares what it writes,
// byte for byte, and how it ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_runner.h"
#include "screen_texts.h"

namespace gradcal_test {
namespace {

#ifdef GRADIENT_CALIBRATION_SANITIZED
// Kept as a constant rather than as #ifdef blocks around the check that uses it, so the memory
// limit in EndlessEntries is compiled in both kinds of build and cannot rot in one of them.
constexpr bool built_with_sanitizers = true;
#else
constexpr bool built_with_sanitizers = false;
#endif

// One run of the program: the bytes given as its input and the exact screen text, error text and
// exit status expected back. `name` appears only in failure messages.
struct run_case {
  const char* name;
  std::string input;
  std::string out;
  std::string err;
  int exit_status;
};

// Runs one case and checks all four outcomes with EXPECT rather than ASSERT, so one failure shows
// the screen text, error text and status together. A status alone rarely tells at which prompt the
// program went astray.
void expect_run(const run_case& c) {
  // `substr` clamps the length, so an input shorter than 80 characters is shown whole.
  SCOPED_TRACE(std::string(c.name) + ", input \"" + c.input.substr(0, 80) +
               "\"");
  const program_run run = run_program(c.input);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, c.err);
  EXPECT_EQ(run.exit_status, c.exit_status);
}

// Answers to the six value prompts for selection 3, in prompt order: grdunt, grnorm, grnorm2, then
// the measured x, z and y sizes. It must stay above the tables that use it, because objects in one
// source file are initialised from top to bottom.
const std::string acr_values = "0.8\n1.02\n0.98\n192.5\n191\n147\n";

// With nominal sizes X, Z and Y, the expected results are grdunt * z/Z, grnorm * z/Z * X/x, the
// constant 1, and grnorm2 * z/Z * Y/y. Selection 3 has 190, 190 and 148, so 0.8 * 191/190 gives
// 0.804211 and 0.98 * 191/190 * 148/147 gives 0.991860. A measured x of 0 therefore prints inf,
// and an infinite y prints 0. Of the selections far outside int, 4294967297 and 4294967300 would
// become 1 and 4 if cut to 32 bits, and -4294967295 would become 1.
const run_case completed_runs[] = {
    {"worked run", worked_input, worked_output, "", 0},
    {"all six values on one line", "3\n0.8 1.02 0.98 192.5 191 147\n",
     worked_output, "", 0},
    {"everything on one line", "3 0.8 1.02 0.98 192.5 191 147\n", worked_output,
     "", 0},
    {"CR LF line breaks", "3\r\n0.8\r\n1.02\r\n0.98\r\n192.5\r\n191\r\n147\r\n",
     worked_output, "", 0},
    {"blank lines and tabs between entries",
     "\n\n  3\t\n\n0.8\n\n\n1.02\n 0.98\n192.5\n191\n147\n", worked_output, "",
     0},
    // Numbers outside the menu are read again without a word.
    {"0, 5 and 2 on one line", "0 5 2\n2.0\n1\n1\n113\n141.4\n113\n",
     menu + select_prompt + selected("2") + value_prompts +
         results("2.020000", "1.010000", "1.000000", "1.010000") + pause_prompt,
     "", 0},
    {"selections far outside int",
     "-1\n99999999999\n-4294967295\n4294967297\n4294967300\n3\n" + acr_values,
     worked_output, "", 0},
    {"F2 axially, all sizes right", "1\n2\n1.1\n0.9\n113\n113\n140\n",
     menu + select_prompt + selected("1") + value_prompts +
         results("2.000000", "1.100000", "1.000000", "0.900000") + pause_prompt,
     "", 0},
    {"other phantom", "4\n150\n150\n150\n1\n1\n1\n150\n153\n147\n",
     menu + select_prompt + selected("4") + other_heading + other_x_prompt +
         other_z_prompt + other_y_prompt + value_prompts +
         results("1.020000", "1.020000", "1.000000", "1.040816") + pause_prompt,
     "", 0},
    // Three different sizes: Z/1 and Y/2 swapped would print 2.020000,
    // 2.020000, 1.000000 and 4.040000.
    {"other phantom, sizes in channel order",
     "4\n200\n100\n50\n1\n1\n1\n200\n101\n50\n",
     menu + select_prompt + selected("4") + other_heading + other_x_prompt +
         other_z_prompt + other_y_prompt + value_prompts +
         results("1.010000", "1.010000", "1.000000", "1.010000") + pause_prompt,
     "", 0},
    // Typed values are rounded to float once; via double this would print
    // 16777216.000000.
    {"typed value rounded once", "3\n16777217.000000001\n1\n1\n190\n190\n148\n",
     menu + select_prompt + selected("3") + value_prompts +
         results("16777218.000000", "1.000000", "1.000000", "1.000000") +
         pause_prompt,
     "", 0},
    {"hexadecimal and exponent forms",
     "3\n0x1.99999ap-1\n102e-2\n.98\n1925E-1\n0x17.Ep3\n147.\n", worked_output,
     "", 0},
    {"zero measured size gives inf", "3\n0.8\n1.02\n0.98\n0\n191\n147\n",
     menu + select_prompt + selected("3") + value_prompts +
         results("0.804211", "inf", "1.000000", "0.991860") + pause_prompt,
     "", 0},
    {"typed infinities", "3\n0.8\n-inf\n0.98\n192.5\n191\nINFINITY\n",
     menu + select_prompt + selected("3") + value_prompts +
         results("0.804211", "-inf", "1.000000", "0.000000") + pause_prompt,
     "", 0},
    // The closing pause: end of input there is a normal end.
    {"input ends right after the last number",
     "3\n0.8\n1.02\n0.98\n192.5\n191\n147", worked_output, "", 0},
    {"more lines after the pause", worked_input + "\nextra\nlines\n",
     worked_output, "", 0},
};

// Each of these cases must leave the error text empty and end with status 0, also where numbers
// outside the menu were passed over or the input stops at the closing pause.
TEST(EndToEnd, CompletedRuns) {
  for (const run_case& c : completed_runs) {
    expect_run(c);
  }
}

// A rejected entry shows up twice: its prompt is repeated on the screen, and a message goes to the
// error text. The prompts are spelled out one by one where the repeat falls among them. The rest
// of a bad line must go too: in "x 1 2" a kept 1 would be taken as the selection. The case with a
// NUL passes its length, 7, because a string built from the bare literal would stop at the NUL.
const run_case rejected_entries[] = {
    {"word at the selection", "abc\n3\n" + acr_values,
     menu + select_prompt + select_prompt + selected("3") + value_prompts +
         worked_results + pause_prompt,
     not_a_number("abc"), 0},
    {"rest of the line dropped at the selection", "x 1 2\n3\n" + acr_values,
     menu + select_prompt + select_prompt + selected("3") + value_prompts +
         worked_results + pause_prompt,
     not_a_number("x"), 0},
    {"comment line at grdunt", "3\n# old values\n" + acr_values,
     menu + select_prompt + selected("3") + old_values_heading + grdunt_prompt +
         grdunt_prompt + grnorm_prompt + grnorm2_prompt + x_prompt + z_prompt +
         y_prompt + worked_results + pause_prompt,
     not_a_number("#"), 0},
    {"two bad entries at one prompt",
     "3\n0.8\n,5\n--1\n1.02\n0.98\n192.5\n191\n147\n",
     menu + select_prompt + selected("3") + old_values_heading + grdunt_prompt +
         grnorm_prompt + grnorm_prompt + grnorm_prompt + grnorm2_prompt +
         x_prompt + z_prompt + y_prompt + worked_results + pause_prompt,
     not_a_number(",5") + not_a_number("--1"), 0},
    // Accepted values stay; the rest of the bad line (0.98) is not used.
    {"bad entry in the middle of a line",
     "3\n0.8 abc 0.98\n1.02\n0.98\n192.5\n191\n147\n",
     menu + select_prompt + selected("3") + old_values_heading + grdunt_prompt +
         grnorm_prompt + grnorm_prompt + grnorm2_prompt + x_prompt + z_prompt +
         y_prompt + worked_results + pause_prompt,
     not_a_number("abc"), 0},
    {"unfinished exponent", "3\n0.8\n1.02\n0.98\n192.5\n1e+\n191\n147\n",
     menu + select_prompt + selected("3") + old_values_heading + grdunt_prompt +
         grnorm_prompt + grnorm2_prompt + x_prompt + z_prompt + z_prompt +
         y_prompt + worked_results + pause_prompt,
     not_a_number("1e+"), 0},
    {"other phantom size", "4\n150\nfoo\n150\n150\n1\n1\n1\n150\n153\n147\n",
     menu + select_prompt + selected("4") + other_heading + other_x_prompt +
         other_z_prompt + other_z_prompt + other_y_prompt + value_prompts +
         results("1.020000", "1.020000", "1.000000", "1.040816") + pause_prompt,
     not_a_number("foo"), 0},
    {"binary bytes and NUL", std::string("3\n\x01\xfe\0\x7f\n", 7) + acr_values,
     menu + select_prompt + selected("3") + old_values_heading + grdunt_prompt +
         grdunt_prompt + grnorm_prompt + grnorm2_prompt + x_prompt + z_prompt +
         y_prompt + worked_results + pause_prompt,
     not_a_number("\\x01\\xfe\\x00\\x7f"), 0},
};

// A bad entry costs only a repeated prompt: the run still reaches its results and ends with status
// 0.
TEST(EndToEnd, NotANumberIsAskedAgain) {
  for (const run_case& c : rejected_entries) {
    expect_run(c);
  }
}

// Cuts the input short before each read in turn: the program says so, prints
// no results and ends with status 1.
TEST(EndToEnd, InputEndingAtEachRead) {
  // `entries` and `prompts` must have the same length, since one index walks both. The closing
  // pause has no entry here, because end of input there is a normal end.
  struct run_script {
    std::vector<std::string> entries;
    std::vector<std::string> prompts;  // what is written before each read
  };
  const run_script scripts[] = {
      {{"3", "0.8", "1.02", "0.98", "192.5", "191", "147"},
       {menu + select_prompt,
        selected("3") + old_values_heading + grdunt_prompt, grnorm_prompt,
        grnorm2_prompt, x_prompt, z_prompt, y_prompt}},
      {{"4", "150", "150", "150", "1", "1", "1", "150", "153", "147"},
       {menu + select_prompt, selected("4") + other_heading + other_x_prompt,
        other_z_prompt, other_y_prompt, old_values_heading + grdunt_prompt,
        grnorm_prompt, grnorm2_prompt, x_prompt, z_prompt, y_prompt}},
  };
  for (const run_script& script : scripts) {
    // `typed` holds the complete entries so far and `screen` all the text up to the prompt still
    // waiting. With two entries typed, "3" and "0.8", the screen must stop right after the grnorm
    // prompt.
    std::string typed;
    std::string screen;
    for (std::size_t read = 0; read < script.entries.size(); ++read) {
      screen += script.prompts[read];
      // Blanks and line breaks before the end are no entry, so the three endings must give the
      // same screen and the same single message.
      for (const char* gap : {"", "\n", "  \n\n"}) {
        expect_run({"input ends", typed + gap, screen, input_ended, 1});
      }
      // Appended only after the runs above, so that the entry belonging to the current prompt is
      // the first one missing.
      typed += script.entries[read] + "\n";
    }
  }
  // Ending after a rejected selection, or after silently rejected ones.
  expect_run({"input ends after a rejected entry", "abc\n",
              menu + select_prompt + select_prompt,
              not_a_number("abc") + input_ended, 1});
  // Numbers outside the menu repeat neither the prompt nor a message, so the select prompt is
  // expected just once.
  expect_run({"input ends after numbers outside the menu", "0 5 -1\n",
              menu + select_prompt, input_ended, 1});
  // End of input also ends the entry: "1e" is first rejected like any other bad entry, which
  // repeats the grnorm prompt, and only the next read reports that the input ended.
  expect_run({"input ends inside an unfinished number", "3\n0.8\n1e",
              menu + select_prompt + selected("3") + old_values_heading +
                  grdunt_prompt + grnorm_prompt + grnorm_prompt,
              not_a_number("1e") + input_ended, 1});
}

TEST(EndToEnd, LostOutputIsAFailure) {
  // On Linux each write to /dev/full fails with "no space left", although opening it succeeds, so
  // the loss shows only when output is really written out.
  const program_run full = run_program(worked_input, "/dev/full");
  EXPECT_FALSE(full.timed_out);
  EXPECT_EQ(full.exit_status, 1);
  EXPECT_EQ(full.err, output_lost);

  // A reader that has gone away must not end the program without a word.
  const program_run gone = run_program_into_closed_pipe(worked_input);
  EXPECT_FALSE(gone.timed_out);
  EXPECT_EQ(gone.exit_status, 1);
  EXPECT_EQ(gone.err, output_lost);

  // The screen goes away after the last question: the results are lost.
  const program_run late = run_program_losing_screen_at(
      "3\n0.8\n1.02\n0.98\n192.5\n191\n", y_prompt, "147\n\n");
  EXPECT_FALSE(late.timed_out);
  EXPECT_EQ(late.exit_status, 1);
  EXPECT_EQ(late.err, output_lost);
}

// Entries of any length keep memory bounded and end in time. The inputs are
// written in blocks, so that the peak memory measured is the program's and
// not that of a test holding 50 MiB.
TEST(EndToEnd, EndlessEntries) {
  constexpr std::size_t mebibyte = std::size_t{1024} * 1024;
  // A long entry is quoted by its first 40 characters and "...", so the message stays short
  // whatever the length of the entry.
  const std::string long_shown = std::string(40, '7') + "...";
  const std::string after_grdunt = menu + select_prompt + selected("3") +
                                   old_values_heading + grdunt_prompt +
                                   grdunt_prompt;
  // The input is `before`, then `count` times `repeated`, then `after`; only the short ends exist
  // as strings in the test.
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
  // The same digits end differently by prompt: at grdunt they are rejected with a message, at the
  // selection they pass silently as a number outside the menu. In the line that never ends, " 1 2
  // 3 4" is dropped with the rest of the bad line, so no value is left and the run ends with
  // status 1.
  const endless_case cases[] = {
      {"50 MiB of digits at grdunt", "3\n", 50 * mebibyte, '7',
       "\n" + acr_values,
       after_grdunt + grnorm_prompt + grnorm2_prompt + x_prompt + z_prompt +
           y_prompt + worked_results + pause_prompt,
       not_a_number(long_shown), 0},
      {"50 MiB of digits at the selection", "", 50 * mebibyte, '7',
       "\n3\n" + acr_values, worked_output, "", 0},
      {"a line that never ends", "3\n", 50 * mebibyte, '7', " 1 2 3 4",
       after_grdunt, not_a_number(long_shown) + input_ended, 1},
      {"megabytes of blanks", "", 20 * mebibyte, ' ', worked_input,
       worked_output, "", 0},
      {"megabytes of line breaks", "3", 20 * mebibyte, '\n', acr_values,
       worked_output, "", 0},
  };
  for (const endless_case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file for each case, since `append` adds to what is already there.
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
      // The limit of 16 MiB lies below the smallest repeated part, 20 MiB, so a program that kept
      // a whole entry or run of blanks in memory would exceed it in every case.
      EXPECT_LT(run.max_resident_kib, 16 * 1024) << "peak memory in KiB";
    }
  }
}

}  // namespace
}  // namespace gradcal_test
