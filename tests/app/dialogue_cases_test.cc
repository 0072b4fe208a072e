// The dialogue cases: the built program is run with scripted input, and what
// it writes to standard output and standard error is compared byte for byte,
// with its exit status. Every build runs every case, the Windows one under
// wine; as_written_here adapts the expected texts to the system. Each case
// is one test, named after its row.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "app/screen_texts.h"
#include "support/program_runner.h"

namespace gradcal_test {
namespace {

// One run of the program and everything it must produce. The rows of listed_cases fill the members
// by position, so their order here is the order in each row; a member added in the middle would
// shift the values after it. input_ending_at_each_read builds the same type in code, and the test
// body treats both kinds alike.
struct dialogue_case {
  std::string name;  // the test's name: letters, digits and "_" only
  // The command line as separate arguments, without the program's name. {} starts the dialogue;
  // {""} is something else, one argument that is empty, which the program must refuse as unknown.
  // Keeping the arguments apart also lets a row pass a space or a backslash inside one, as the AE
  // titles "MRI " and "A\B" do.
  std::vector<std::string> arguments;
  // The bytes given to standard input. Input with a NUL inside is built with an explicit length,
  // as std::string("3\n\x01\xfe\0\x7f\n", 7), because a plain literal would end at the NUL; the
  // length must be corrected whenever such a text changes. A hexadecimal escape takes every hex
  // digit that follows it, so "\x1a" and "1.02" are written as two literals that the compiler
  // joins.
  std::string input;
  // The whole of standard output, not an excerpt. The typed entries are not echoed in it, so
  // prompts follow one another directly, and a prompt asked again after a rejected entry appears
  // twice. An empty text is a real expectation too: a command line that is refused must not show
  // even the menu.
  std::string out;
  // The whole of standard error, with its messages in the order they are written: rejected entries
  // as they occur, then text left unused after the last value, then the sizes that are far off,
  // then the hint that two were exchanged. With Z/1 typed as 147 for 190 the difference is (147 -
  // 190) / 190 = -22.63 %, and Y/2 typed as 191 for 148 is +29.05 %. An empty text demands that no
  // message comes at all.
  std::string err;
  // 0 for a completed run, also one with warnings or with results such as inf, and for --help and
  // --version. 1 when the input ends before the last value or a path cannot be used. 2 when the
  // command line is refused, including an option that the build does not offer. Scripts can tell
  // the last two apart, so a row that moves from 1 to 2 changes behaviour that callers see.
  int exit_status;
  // It has a default and stands last, so that rows without it stay valid; the Ctrl-Z row is the
  // one that sets it.
  bool windows_only = false;  // input that only Windows reads specially
};

// The test list shows the name only: it must stay on one line.
void PrintTo(const dialogue_case& c, std::ostream* os) { *os << c.name; }

// The six entries that follow selection 3: the old grdunt, grnorm[0] and grnorm[2], then the
// measured X/0, Z/1 and Y/2. Rows with these numbers expect 0.8 * 191 / 190 = 0.804211 for grdunt,
// 1.02 * (190 / 192.5) * (191 / 190) = 1.012052 for grnorm[0], 1.000000 for grnorm[1] and 0.98 *
// (148 / 147) * (191 / 190) = 0.991860 for grnorm[2]. It must be defined before listed_cases,
// whose rows copy it while the table is being built.
const std::string acr_values = "0.8\n1.02\n0.98\n192.5\n191\n147\n";

// The screen of a run with the ACR phantom that stops where input ended
// before `prompts`, the prompts shown so far after " Selected 3".
std::string acr_screen_until(const std::string& prompts) {
  // The caller lists every prompt in the order it is asked, repeats included: a rejected entry at
  // grnorm[0] is written as grdunt_prompt + grnorm_prompt + grnorm_prompt. Nothing is added after
  // the prompts, so a row for a run that goes on to the end appends worked_results and
  // pause_prompt itself, while a row whose input runs out uses the text as it is.
  return menu + select_prompt + selected("3") + old_values_heading + prompts;
}

// The cases written by hand, grouped by subject. Rows that refuse a command line still supply
// worked_input: if the program started the dialogue by mistake, it would have a full run to read,
// and its screen and status would differ from the row. The preprocessor conditions choose rows by
// build: with images, the options are checked in detail; without them, the same options must be
// refused with a plain message; the history rows exist where the history does not. A new row needs
// a name that no other row or generated case has.
const dialogue_case listed_cases[] = {
    // Completed runs.
    {"worked_run", {}, worked_input, worked_output, "", 0},
    {"all_six_values_on_one_line",
     {},
     "3\n0.8 1.02 0.98 192.5 191 147\n",
     worked_output,
     "",
     0},
    {"everything_on_one_line",
     {},
     "3 0.8 1.02 0.98 192.5 191 147\n",
     worked_output,
     "",
     0},
    {"crlf_line_breaks",
     {},
     "3\r\n0.8\r\n1.02\r\n0.98\r\n192.5\r\n191\r\n147\r\n",
     worked_output,
     "",
     0},
    {"blank_lines_and_tabs_between_entries",
     {},
     "\n\n  3\t\n\n0.8\n\n\n1.02\n 0.98\n192.5\n191\n147\n",
     worked_output,
     "",
     0},
    {"f2_axially_all_sizes_right",
     {},
     "1\n2\n1.1\n0.9\n113\n113\n140\n",
     menu + select_prompt + selected("1") + value_prompts +
         results("2.000000", "1.100000", "1.000000", "0.900000") + pause_prompt,
     "",
     0},
    {"other_phantom",
     {},
     "4\n150\n150\n150\n1\n1\n1\n150\n153\n147\n",
     menu + select_prompt + selected("4") + other_heading + other_x_prompt +
         other_z_prompt + other_y_prompt + value_prompts +
         results("1.020000", "1.020000", "1.000000", "1.040816") + pause_prompt,
     "",
     0},
    // Three different sizes: Z/1 and Y/2 swapped would print 2.020000,
    // 2.020000, 1.000000 and 4.040000.
    {"other_phantom_sizes_in_channel_order",
     {},
     "4\n200\n100\n50\n1\n1\n1\n200\n101\n50\n",
     menu + select_prompt + selected("4") + other_heading + other_x_prompt +
         other_z_prompt + other_y_prompt + value_prompts +
         results("1.010000", "1.010000", "1.000000", "1.010000") + pause_prompt,
     "",
     0},
    // Typed values are rounded to float once; via double this would print
    // 16777216.000000.
    {"typed_value_rounded_once",
     {},
     "3\n16777217.000000001\n1\n1\n190\n190\n148\n",
     menu + select_prompt + selected("3") + value_prompts +
         results("16777218.000000", "1.000000", "1.000000", "1.000000") +
         pause_prompt,
     "",
     0},
    {"hexadecimal_and_exponent_forms",
     {},
     "3\n0x1.99999ap-1\n102e-2\n.98\n1925E-1\n0x17.Ep3\n147.\n",
     worked_output,
     "",
     0},
    {"zero_measured_size_gives_inf",
     {},
     "3\n0.8\n1.02\n0.98\n0\n191\n147\n",
     menu + select_prompt + selected("3") + value_prompts +
         results("0.804211", "inf", "1.000000", "0.991860") + pause_prompt,
     unusable("the measured X/0 size", "zero"),
     0},
    // 0 / 0 * 0 / 0.8: glibc prints this NaN, whose sign bit is set, as
    // "-nan".
    {"zero_measured_z_size_gives_nan",
     {},
     "3\n0.8\n1.02\n0.98\n192.5\n0\n147\n",
     menu + select_prompt + selected("3") + value_prompts +
         results("0.000000", "0.000000", "-nan", "0.000000") + pause_prompt,
     unusable("the measured Z/1 size", "zero"),
     0},
    {"typed_infinities",
     {},
     "3\n0.8\n-inf\n0.98\n192.5\n191\nINFINITY\n",
     menu + select_prompt + selected("3") + value_prompts +
         results("0.804211", "-inf", "1.000000", "0.000000") + pause_prompt,
     unusable("the old grnorm[0]", "infinite") +
         unusable("the measured Y/2 size", "infinite"),
     0},

    // Numbers outside the menu are read again without a word.
    {"selections_0_5_2_on_one_line",
     {},
     "0 5 2\n2.0\n1\n1\n113\n141.4\n113\n",
     menu + select_prompt + selected("2") + value_prompts +
         results("2.020000", "1.010000", "1.000000", "1.010000") + pause_prompt,
     "",
     0},
    {"selections_far_outside_int",
     {},
     "-1\n99999999999\n-4294967295\n4294967297\n4294967300\n3\n" + acr_values,
     worked_output,
     "",
     0},

    // The closing pause: end of input there is a normal end.
    {"input_ends_right_after_the_last_number",
     {},
     "3\n0.8\n1.02\n0.98\n192.5\n191\n147",
     worked_output,
     "",
     0},
    {"more_lines_after_the_pause",
     {},
     worked_input + "\nextra\nlines\n",
     worked_output,
     "",
     0},
    // The rest of the last value's line is read before the results: blanks,
    // tabs and a CR go without a word, anything else gets a warning that it
    // was not used, shown as a rejected entry is. The screen stays the same.
    {"blank_after_the_last_value",
     {},
     "3\n0.8 1.02 0.98 192.5 191 147 \n",
     worked_output,
     "",
     0},
    {"blanks_tabs_and_cr_after_the_last_value",
     {},
     "3\n0.8\n1.02\n0.98\n192.5\n191\n147 \t \r\n",
     worked_output,
     "",
     0},
    // 147.5 would give grnorm[2] = 0.988497.
    {"text_after_the_last_value",
     {},
     "3\n0.8\n1.02\n0.98\n192.5\n191\n147 .5\n",
     worked_output,
     not_used(".5"),
     0},
    {"words_after_the_last_value_crlf",
     {},
     "3\r\n0.8\r\n1.02\r\n0.98\r\n192.5\r\n191\r\n147\tmm, I think \r\n",
     worked_output,
     not_used("mm, I think"),
     0},
    {"text_after_the_last_value_without_line_break",
     {},
     "3\n0.8\n1.02\n0.98\n192.5\n191\n147 1",
     worked_output,
     not_used("1"),
     0},
    {"long_text_after_the_last_value",
     {},
     "3 0.8 1.02 0.98 192.5 191 147 " + std::string(40, 'x') + " \x01\n",
     worked_output,
     not_used(std::string(40, 'x') + "..."),
     0},
    {"binary_bytes_after_the_last_value",
     {},
     std::string("3 0.8 1.02 0.98 192.5 191 147 \x7f\0\xff \n", 35),
     worked_output,
     not_used("\\x7f\\x00\\xff"),
     0},
    // The pause still waits for a line of its own: this input ends there.
    {"text_after_the_last_value_then_the_pause",
     {},
     "3\n0.8\n1.02\n0.98\n192.5\n191\n147 .5\n\nnot read\n",
     worked_output,
     not_used(".5"),
     0},
    {"text_after_the_last_value_before_other_warnings",
     {},
     "3\n0.8\n1.02\n0.98\n192.5\n147\n191 x\n",
     menu + select_prompt + selected("3") + value_prompts +
         results("0.618947", "0.778909", "1.000000", "0.587514") + pause_prompt,
     not_used("x") + size_off("Z/1", "147", "190", "-22.63") +
         size_off("Y/2", "191", "148", "+29.05") + sizes_exchanged,
     0},

    // An entry that is not a number: a message, and the question again.
    {"word_at_the_selection",
     {},
     "abc\n3\n" + acr_values,
     menu + select_prompt + select_prompt + selected("3") + value_prompts +
         worked_results + pause_prompt,
     not_a_number("abc"),
     0},
    {"rest_of_the_line_dropped_at_the_selection",
     {},
     "x 1 2\n3\n" + acr_values,
     menu + select_prompt + select_prompt + selected("3") + value_prompts +
         worked_results + pause_prompt,
     not_a_number("x"),
     0},
    {"comment_line_at_grdunt",
     {},
     "3\n# old values\n" + acr_values,
     acr_screen_until(grdunt_prompt + grdunt_prompt + grnorm_prompt +
                      grnorm2_prompt + x_prompt + z_prompt + y_prompt) +
         worked_results + pause_prompt,
     not_a_number("#"),
     0},
    {"two_bad_entries_at_one_prompt",
     {},
     "3\n0.8\n,5\n--1\n1.02\n0.98\n192.5\n191\n147\n",
     acr_screen_until(grdunt_prompt + grnorm_prompt + grnorm_prompt +
                      grnorm_prompt + grnorm2_prompt + x_prompt + z_prompt +
                      y_prompt) +
         worked_results + pause_prompt,
     decimal_comma(",5") + not_a_number("--1"),
     0},
    // Accepted values stay; the rest of the bad line (0.98) is not used.
    {"bad_entry_in_the_middle_of_a_line",
     {},
     "3\n0.8 abc 0.98\n1.02\n0.98\n192.5\n191\n147\n",
     acr_screen_until(grdunt_prompt + grnorm_prompt + grnorm_prompt +
                      grnorm2_prompt + x_prompt + z_prompt + y_prompt) +
         worked_results + pause_prompt,
     not_a_number("abc"),
     0},
    {"bad_entry_in_the_middle_of_a_line_crlf",
     {},
     "3\r\n0.8 abc 0.98\r\n1.02\r\n0.98\r\n192.5\r\n191\r\n147\r\n",
     acr_screen_until(grdunt_prompt + grnorm_prompt + grnorm_prompt +
                      grnorm2_prompt + x_prompt + z_prompt + y_prompt) +
         worked_results + pause_prompt,
     not_a_number("abc"),
     0},
    {"unfinished_exponent",
     {},
     "3\n0.8\n1.02\n0.98\n192.5\n1e+\n191\n147\n",
     acr_screen_until(grdunt_prompt + grnorm_prompt + grnorm2_prompt +
                      x_prompt + z_prompt + z_prompt + y_prompt) +
         worked_results + pause_prompt,
     not_a_number("1e+"),
     0},
    {"bad_other_phantom_size",
     {},
     "4\n150\nfoo\n150\n150\n1\n1\n1\n150\n153\n147\n",
     menu + select_prompt + selected("4") + other_heading + other_x_prompt +
         other_z_prompt + other_z_prompt + other_y_prompt + value_prompts +
         results("1.020000", "1.020000", "1.000000", "1.040816") + pause_prompt,
     not_a_number("foo"),
     0},
    {"binary_bytes_and_nul",
     {},
     std::string("3\n\x01\xfe\0\x7f\n", 7) + acr_values,
     acr_screen_until(grdunt_prompt + grdunt_prompt + grnorm_prompt +
                      grnorm2_prompt + x_prompt + z_prompt + y_prompt) +
         worked_results + pause_prompt,
     not_a_number("\\x01\\xfe\\x00\\x7f"),
     0},
    // An entry is taken whole or not at all: no part of a rejected one
    // becomes a value, and the rest of its line goes with it.
    {"decimal_comma_at_grnorm",
     {},
     "3\n0.8\n1,02\n1.02\n0.98\n192.5\n191\n147\n",
     acr_screen_until(grdunt_prompt + grnorm_prompt + grnorm_prompt +
                      grnorm2_prompt + x_prompt + z_prompt + y_prompt) +
         worked_results + pause_prompt,
     decimal_comma("1,02"),
     0},
    {"decimal_comma_at_grdunt_drops_its_line",
     {},
     "3\n0,8 1.02\n0.8\n1.02\n0.98\n192.5\n191\n147\n",
     acr_screen_until(grdunt_prompt + grdunt_prompt + grnorm_prompt +
                      grnorm2_prompt + x_prompt + z_prompt + y_prompt) +
         worked_results + pause_prompt,
     decimal_comma("0,8"),
     0},
    {"unit_after_a_measured_size",
     {},
     "3\n0.8\n1.02\n0.98\n192.5mm\n192.5\n191\n147\n",
     acr_screen_until(grdunt_prompt + grnorm_prompt + grnorm2_prompt +
                      x_prompt + x_prompt + z_prompt + y_prompt) +
         worked_results + pause_prompt,
     unit_after("192.5mm", "192.5"),
     0},
    {"two_points",
     {},
     "3\n0.8\n1.02\n0.98\n192.5\n1.9.1\n191\n147\n",
     acr_screen_until(grdunt_prompt + grnorm_prompt + grnorm2_prompt +
                      x_prompt + z_prompt + z_prompt + y_prompt) +
         worked_results + pause_prompt,
     not_a_number("1.9.1"),
     0},
    {"letter_after_an_exponent",
     {},
     "3\n1e5q\n" + acr_values,
     acr_screen_until(grdunt_prompt + grdunt_prompt + grnorm_prompt +
                      grnorm2_prompt + x_prompt + z_prompt + y_prompt) +
         worked_results + pause_prompt,
     not_a_number("1e5q"),
     0},
    // 3.0 does not select 3 and leave .0 for grdunt.
    {"fraction_at_the_menu",
     {},
     "3.0\n3\n" + acr_values,
     menu + select_prompt + select_prompt + selected("3") + value_prompts +
         worked_results + pause_prompt,
     not_a_menu_number("3.0"),
     0},
    {"fraction_at_the_menu_drops_its_line",
     {},
     "3.5 0.8\n2\n2\n1\n1\n113\n141.4\n113\n",
     menu + select_prompt + select_prompt + selected("2") + value_prompts +
         results("2.020000", "1.010000", "1.000000", "1.010000") + pause_prompt,
     not_a_menu_number("3.5"),
     0},
    {"decimal_comma_at_the_menu",
     {},
     "3,0\n3\n" + acr_values,
     menu + select_prompt + select_prompt + selected("3") + value_prompts +
         worked_results + pause_prompt,
     not_a_menu_number("3,0"),
     0},
    {"nan_at_the_menu",
     {},
     "nan\n3\n" + acr_values,
     menu + select_prompt + select_prompt + selected("3") + value_prompts +
         worked_results + pause_prompt,
     not_a_menu_number("nan"),
     0},
    {"signed_menu_number", {}, "+3\n" + acr_values, worked_output, "", 0},
    // 1024 characters are the most an entry may have.
    {"longest_entry",
     {},
     "3\n0." + std::string(1022, '8') + "\n1.02\n0.98\n192.5\n191\n147\n",
     menu + select_prompt + selected("3") + value_prompts +
         results("0.893567", "1.012052", "1.000000", "0.991860") + pause_prompt,
     "",
     0},
    {"entry_one_character_too_long",
     {},
     "3\n0." + std::string(1023, '8') + "\n" + acr_values,
     acr_screen_until(grdunt_prompt + grdunt_prompt + grnorm_prompt +
                      grnorm2_prompt + x_prompt + z_prompt + y_prompt) +
         worked_results + pause_prompt,
     too_long("0." + std::string(38, '8') + "..."),
     0},

    // Warnings of likely mistakes, on standard error before the results;
    // the screen and the status are as without them. The worked run and the
    // other completed runs above are within 5 % and get none.
    // The ACR sizes typed in the order X, Y, Z.
    {"acr_sizes_typed_x_y_z",
     {},
     "3\n0.8\n1.02\n0.98\n192.5\n147\n191\n",
     menu + select_prompt + selected("3") + value_prompts +
         results("0.618947", "0.778909", "1.000000", "0.587514") + pause_prompt,
     size_off("Z/1", "147", "190", "-22.63") +
         size_off("Y/2", "191", "148", "+29.05") + sizes_exchanged,
     0},
    {"f2_axially_measured_as_placed_vertically",
     {},
     "1\n2\n1\n1\n113\n140\n113\n",
     menu + select_prompt + selected("1") + value_prompts +
         results("2.477876", "1.238938", "1.000000", "1.534968") + pause_prompt,
     size_off("Z/1", "140", "113", "+23.89") +
         size_off("Y/2", "113", "140", "-19.29") +
         sizes_exchanged_or_placed("2"),
     0},
    {"f2_vertically_measured_as_placed_axially",
     {},
     "2\n2\n1\n1\n113\n113\n140\n",
     menu + select_prompt + selected("2") + value_prompts +
         results("1.614286", "0.807143", "1.000000", "0.651480") + pause_prompt,
     size_off("Z/1", "113", "140", "-19.29") +
         size_off("Y/2", "140", "113", "+23.89") +
         sizes_exchanged_or_placed("1"),
     0},
    // 5 % of 113 mm is 5.65 mm. The float nearest 118.65 lies a little
    // above it, but the difference is shown as 5.00 %: no warning.
    {"f2_x_size_5_percent_over",
     {},
     "1\n2\n1.1\n0.9\n118.65\n113\n140\n",
     menu + select_prompt + selected("1") + value_prompts +
         results("2.000000", "1.047619", "1.000000", "0.900000") + pause_prompt,
     "",
     0},
    {"f2_x_size_just_over_5_percent",
     {},
     "1\n2\n1.1\n0.9\n118.66\n113\n140\n",
     menu + select_prompt + selected("1") + value_prompts +
         results("2.000000", "1.047531", "1.000000", "0.900000") + pause_prompt,
     size_off("X/0", "118.66", "113", "+5.01"),
     0},
    // A size is shown with the 7 digits that a float holds, as typed.
    {"seven_digit_size_in_a_warning",
     {},
     "3\n0.8\n1.02\n0.98\n1060.125\n191\n147\n",
     menu + select_prompt + selected("3") + value_prompts +
         results("0.804211", "0.183771", "1.000000", "0.991860") + pause_prompt,
     size_off("X/0", "1060.125", "190", "+457.96"),
     0},
    // 5 % of 190 mm is 9.5 mm: the limit itself draws no warning.
    {"x_size_5_percent_over",
     {},
     "3\n0.8\n1.02\n0.98\n199.5\n191\n147\n",
     menu + select_prompt + selected("3") + value_prompts +
         results("0.804211", "0.976541", "1.000000", "0.991860") + pause_prompt,
     "",
     0},
    {"x_size_over_5_percent",
     {},
     "3\n0.8\n1.02\n0.98\n199.6\n191\n147\n",
     menu + select_prompt + selected("3") + value_prompts +
         results("0.804211", "0.976052", "1.000000", "0.991860") + pause_prompt,
     size_off("X/0", "199.6", "190", "+5.05"),
     0},
    {"x_size_just_over_5_percent",
     {},
     "3\n0.8\n1.02\n0.98\n199.51\n191\n147\n",
     menu + select_prompt + selected("3") + value_prompts +
         results("0.804211", "0.976492", "1.000000", "0.991860") + pause_prompt,
     size_off("X/0", "199.51", "190", "+5.01"),
     0},
    {"x_size_5_percent_under",
     {},
     "3\n0.8\n1.02\n0.98\n180.5\n191\n147\n",
     menu + select_prompt + selected("3") + value_prompts +
         results("0.804211", "1.079335", "1.000000", "0.991860") + pause_prompt,
     "",
     0},
    {"x_size_under_5_percent",
     {},
     "3\n0.8\n1.02\n0.98\n180.4\n191\n147\n",
     menu + select_prompt + selected("3") + value_prompts +
         results("0.804211", "1.079934", "1.000000", "0.991860") + pause_prompt,
     size_off("X/0", "180.4", "190", "-5.05"),
     0},
    {"other_phantom_zero_and_negative_true_sizes",
     {},
     "4\n0\n-150\n150\n1\n1\n1\n150\n150\n150\n",
     menu + select_prompt + selected("4") + other_heading + other_x_prompt +
         other_z_prompt + other_y_prompt + value_prompts +
         results("-1.000000", "-0.000000", "1.000000", "-1.000000") +
         pause_prompt,
     unusable("the phantom's X/0 size", "zero") +
         unusable("the phantom's Z/1 size", "negative"),
     0},
    // inf * 0 and 0 / 0 give a NaN with its sign bit set; a typed nan
    // passes through without it.
    {"zero_infinite_and_nan_old_values",
     {},
     "3\n0\ninf\nnan\n192.5\n191\n147\n",
     menu + select_prompt + selected("3") + value_prompts +
         results("0.000000", "-nan", "-nan", "nan") + pause_prompt,
     unusable("the old grdunt", "zero") +
         unusable("the old grnorm[0]", "infinite") +
         unusable("the old grnorm[2]", "not a number"),
     0},
    {"negative_infinite_and_nan_measured_sizes",
     {},
     "3\n0.8\n1.02\n0.98\n-192.5\ninf\nnan\n",
     menu + select_prompt + selected("3") + value_prompts +
         results("inf", "-inf", "-nan", "nan") + pause_prompt,
     unusable("the measured X/0 size", "negative") +
         unusable("the measured Z/1 size", "infinite") +
         unusable("the measured Y/2 size", "not a number"),
     0},
    // A negative calibration value may be meant.
    {"negative_old_grdunt_gets_no_warning",
     {},
     "3\n-0.8\n1.02\n0.98\n192.5\n191\n147\n",
     menu + select_prompt + selected("3") + value_prompts +
         results("-0.804211", "1.012052", "1.000000", "0.991860") +
         pause_prompt,
     "",
     0},

    // The command line: --help and --version alone; anything else is
    // refused before the dialogue starts.
    {"help", {"--help"}, worked_input, usage, "", 0},
    {"version", {"--version"}, worked_input, version, "", 0},
    {"help_and_version",
     {"--help", "--version"},
     worked_input,
     "",
     unexpected_argument("--version", "--help"),
     2},
    {"version_and_more",
     {"--version", "x"},
     worked_input,
     "",
     unexpected_argument("x", "--version"),
     2},
    {"unknown_option",
     {"--verbose"},
     worked_input,
     "",
     unknown_argument("--verbose"),
     2},
    // An option is its whole name, not its start.
    {"help_with_more_letters",
     {"--helpme"},
     worked_input,
     "",
     unknown_argument("--helpme"),
     2},
    {"help_with_a_value",
     {"--help=x"},
     worked_input,
     "",
     unknown_argument("--help=x"),
     2},
    {"version_with_a_digit",
     {"--version2"},
     worked_input,
     "",
     unknown_argument("--version2"),
     2},
    {"start_of_an_option",
     {"--vers"},
     worked_input,
     "",
     unknown_argument("--vers"),
     2},
    {"short_help_is_unknown",
     {"-h"},
     worked_input,
     "",
     unknown_argument("-h"),
     2},
    {"menu_number_as_argument",
     {"3"},
     worked_input,
     "",
     unknown_argument("3"),
     2},
    {"argument_before_an_option",
     {"x", "--help"},
     worked_input,
     "",
     unknown_argument("x"),
     2},
    {"empty_argument", {""}, worked_input, "", unknown_argument(""), 2},
#ifdef GRADIENT_CALIBRATION_IMAGES
    // The options of the runs with images, in any order with the paths.
    {"measure_without_paths",
     {"--measure"},
     worked_input,
     "",
     usage_error("--measure needs at least one DICOM file or folder"),
     2},
    {"measure_json_without_paths",
     {"--json", "--measure"},
     worked_input,
     "",
     usage_error("--measure needs at least one DICOM file or folder"),
     2},
    {"images_without_paths",
     {"--images", "--report", "r.html"},
     worked_input,
     "",
     usage_error("--images needs at least one DICOM file or folder"),
     2},
    {"json_alone",
     {"--json"},
     worked_input,
     "",
     usage_error("--json goes with --measure only"),
     2},
    {"json_with_images",
     {"--images", "scans", "--json"},
     worked_input,
     "",
     usage_error("--json goes with --measure only"),
     2},
    {"measure_with_images",
     {"--measure", "scans", "--images"},
     worked_input,
     "",
     usage_error("--measure and --images cannot be combined"),
     2},
    {"measure_twice",
     {"--measure", "a", "--measure", "b"},
     worked_input,
     "",
     usage_error("\"--measure\" is given twice"),
     2},
    {"images_twice",
     {"--images", "a", "--images"},
     worked_input,
     "",
     usage_error("\"--images\" is given twice"),
     2},
    {"json_twice",
     {"--measure", "--json", "a", "--json"},
     worked_input,
     "",
     usage_error("\"--json\" is given twice"),
     2},
    {"report_twice",
     {"--report", "a.html", "--images", "b", "--report", "c.html"},
     worked_input,
     "",
     usage_error("\"--report\" is given twice"),
     2},
    {"report_without_a_file_name",
     {"--images", "scans", "--report"},
     worked_input,
     "",
     usage_error("--report needs the name of the file to write"),
     2},
    {"report_with_an_empty_file_name",
     {"--report", "", "--images", "scans"},
     worked_input,
     "",
     usage_error("--report needs the name of the file to write"),
     2},
    // The name that --report takes must not be the next option.
    {"report_followed_by_an_option",
     {"--report", "--images", "scans"},
     worked_input,
     "",
     usage_error("--report needs the name of the file to write"),
     2},
    // "-" names no file: the report would land in a file called "-".
    {"report_to_a_dash",
     {"--images", "scans", "--report", "-"},
     worked_input,
     "",
     usage_error("--report needs the name of a file: a report is a file to "
                 "keep, not a stream"),
     2},
    // --study takes a StudyInstanceUID, and goes with a run that reads
    // images.
    {"study_without_a_uid",
     {"--measure", "scans", "--study"},
     worked_input,
     "",
     usage_error("--study needs the StudyInstanceUID of the study"),
     2},
    {"study_followed_by_an_option",
     {"--study", "--measure", "scans"},
     worked_input,
     "",
     usage_error("--study needs the StudyInstanceUID of the study"),
     2},
    {"study_twice",
     {"--measure", "scans", "--study", "1.2", "--study", "1.3"},
     worked_input,
     "",
     usage_error("\"--study\" is given twice"),
     2},
    {"study_without_measure_or_images",
     {"--study", "1.2", "--report", "r.html"},
     worked_input,
     "",
     usage_error("--study goes with --measure or --images"),
     2},
    // --series takes a SeriesNumber, a whole number of up to 12 digits,
    // and goes with a run that reads images; it may be given again.
    {"series_without_a_number",
     {"--measure", "scans", "--series"},
     worked_input,
     "",
     usage_error("--series needs the SeriesNumber of a series"),
     2},
    {"series_followed_by_an_option",
     {"--series", "--measure", "scans"},
     worked_input,
     "",
     usage_error("--series needs the SeriesNumber of a series"),
     2},
    {"series_not_a_whole_number",
     {"--measure", "scans", "--series", "5a"},
     worked_input,
     "",
     usage_error("--series takes a SeriesNumber, a whole number, not \"5a\""),
     2},
    {"series_negative",
     {"--measure", "scans", "--series", "-5"},
     worked_input,
     "",
     usage_error("--series takes a SeriesNumber, a whole number, not \"-5\""),
     2},
    {"series_of_13_digits",
     {"--measure", "scans", "--series", "1234567890123"},
     worked_input,
     "",
     usage_error("--series takes a SeriesNumber, a whole number, not "
                 "\"1234567890123\""),
     2},
    {"series_without_measure_or_images",
     {"--series", "5", "--report", "r.html"},
     worked_input,
     "",
     usage_error("--series goes with --measure or --images"),
     2},
    // --position takes one of the eight patient positions, once.
    {"position_without_a_value",
     {"--measure", "scans", "--position"},
     worked_input,
     "",
     usage_error("--position takes a patient position: HFS, HFP, FFS, FFP, "
                 "HFDL, HFDR, FFDL or FFDR"),
     2},
    {"position_not_known",
     {"--measure", "scans", "--position", "hfs"},
     worked_input,
     "",
     usage_error("--position takes a patient position: HFS, HFP, FFS, FFP, "
                 "HFDL, HFDR, FFDL or FFDR, not \"hfs\""),
     2},
    {"position_twice",
     {"--measure", "scans", "--position", "HFS", "--position", "HFS"},
     worked_input,
     "",
     usage_error("\"--position\" is given twice"),
     2},
    {"position_without_measure_or_images",
     {"--position", "HFS", "--report", "r.html"},
     worked_input,
     "",
     usage_error("--position goes with --measure or --images"),
     2},
    // --jobs takes 1 to 16 workers: both ends are taken (the run then
    // finds no such path), the values past them and anything that is not
    // a plain whole number are refused.
    {"jobs_1_taken",
     {"--measure", "--jobs", "1", "no_such_scans"},
     worked_input,
     "",
     "gradient_calibration: no_such_scans: No such file or directory\n",
     1},
    {"jobs_16_taken",
     {"--jobs", "16", "--images", "no_such_scans"},
     worked_input,
     "",
     "gradient_calibration: no_such_scans: No such file or directory\n",
     1},
    {"jobs_0_refused",
     {"--measure", "--jobs", "0", "scans"},
     worked_input,
     "",
     usage_error("--jobs takes a number of workers from 1 to 16, not \"0\""),
     2},
    {"jobs_17_refused",
     {"--measure", "--jobs", "17", "scans"},
     worked_input,
     "",
     usage_error("--jobs takes a number of workers from 1 to 16, not \"17\""),
     2},
    {"jobs_far_too_many_refused",
     {"--measure", "--jobs", "99999999999999999999", "scans"},
     worked_input,
     "",
     usage_error("--jobs takes a number of workers from 1 to 16, not "
                 "\"99999999999999999999\""),
     2},
    {"jobs_not_a_whole_number_refused",
     {"--measure", "--jobs", "4.0", "scans"},
     worked_input,
     "",
     usage_error("--jobs takes a number of workers from 1 to 16, not \"4.0\""),
     2},
    {"jobs_signed_refused",
     {"--measure", "--jobs", "+4", "scans"},
     worked_input,
     "",
     usage_error("--jobs takes a number of workers from 1 to 16, not \"+4\""),
     2},
    {"jobs_empty_refused",
     {"--measure", "scans", "--jobs", ""},
     worked_input,
     "",
     usage_error("--jobs takes a number of workers from 1 to 16, not \"\""),
     2},
    {"jobs_without_a_number",
     {"--measure", "scans", "--jobs"},
     worked_input,
     "",
     usage_error("--jobs needs a number of workers"),
     2},
    {"jobs_twice",
     {"--measure", "--jobs", "2", "scans", "--jobs", "2"},
     worked_input,
     "",
     usage_error("\"--jobs\" is given twice"),
     2},
    // --phantom names one of three phantoms, with --measure only (the
    // dialogue asks for it); --tolerance a limit above 0 and at most 100 %,
    // with --phantom. Both ends are taken (the run then finds no such
    // path), the values past them refused.
    {"phantom_and_tolerance_taken",
     {"--measure", "no_such_scans", "--phantom", "f2-axial", "--tolerance",
      "100"},
     worked_input,
     "",
     "gradient_calibration: no_such_scans: No such file or directory\n",
     1},
    {"tolerance_of_a_thousandth_taken",
     {"--tolerance", "0.001", "--phantom", "acr", "--measure", "no_such_scans"},
     worked_input,
     "",
     "gradient_calibration: no_such_scans: No such file or directory\n",
     1},
    {"phantom_not_known",
     {"--measure", "scans", "--phantom", "ACR"},
     worked_input,
     "",
     usage_error("--phantom takes acr, f2-axial or f2-vertical, not \"ACR\""),
     2},
    {"phantom_without_a_name",
     {"--measure", "scans", "--phantom"},
     worked_input,
     "",
     usage_error("--phantom needs a phantom: acr, f2-axial or f2-vertical"),
     2},
    {"phantom_twice",
     {"--measure", "scans", "--phantom", "acr", "--phantom", "acr"},
     worked_input,
     "",
     usage_error("\"--phantom\" is given twice"),
     2},
    {"phantom_with_images",
     {"--images", "scans", "--phantom", "acr"},
     worked_input,
     "",
     usage_error("--phantom goes with --measure only: the dialogue asks for "
                 "the phantom"),
     2},
    {"tolerance_without_phantom",
     {"--measure", "scans", "--tolerance", "0.2"},
     worked_input,
     "",
     usage_error("--tolerance goes with --measure and --phantom"),
     2},
    {"tolerance_0_refused",
     {"--measure", "scans", "--phantom", "acr", "--tolerance", "0"},
     worked_input,
     "",
     usage_error("--tolerance takes a limit in per cent above 0 and at most "
                 "100, such as 0.2, not \"0\""),
     2},
    {"tolerance_past_100_refused",
     {"--measure", "scans", "--phantom", "acr", "--tolerance", "100.01"},
     worked_input,
     "",
     usage_error("--tolerance takes a limit in per cent above 0 and at most "
                 "100, such as 0.2, not \"100.01\""),
     2},
    {"tolerance_with_a_comma_refused",
     {"--measure", "scans", "--phantom", "acr", "--tolerance", "0,2"},
     worked_input,
     "",
     usage_error("--tolerance takes a limit in per cent above 0 and at most "
                 "100, such as 0.2, not \"0,2\""),
     2},
    {"tolerance_with_a_unit_refused",
     {"--measure", "scans", "--phantom", "acr", "--tolerance", "0.2%"},
     worked_input,
     "",
     usage_error("--tolerance takes a limit in per cent above 0 and at most "
                 "100, such as 0.2, not \"0.2%\""),
     2},
    {"tolerance_without_a_limit",
     {"--measure", "scans", "--phantom", "acr", "--tolerance"},
     worked_input,
     "",
     usage_error("--tolerance needs a limit in per cent"),
     2},
    {"jobs_without_measure_or_images",
     {"--jobs", "4", "--report", "r.html"},
     worked_input,
     "",
     usage_error("--jobs goes with --measure or --images"),
     2},
    // Of several options out of place, the one named is the first of: a
    // path without a mode, an option of --measure, then --jobs, --study,
    // --series and --position without a mode, whatever their order.
    {"path_named_before_phantom",
     {"--phantom", "acr", "scans"},
     worked_input,
     "",
     unknown_argument("scans"),
     2},
    {"phantom_named_before_jobs",
     {"--jobs", "2", "--phantom", "acr"},
     worked_input,
     "",
     usage_error("--phantom goes with --measure only: the dialogue asks for "
                 "the phantom"),
     2},
    {"jobs_named_before_study",
     {"--study", "1.2", "--jobs", "2"},
     worked_input,
     "",
     usage_error("--jobs goes with --measure or --images"),
     2},
    {"study_named_before_series_and_position",
     {"--position", "HFS", "--series", "5", "--study", "1.2"},
     worked_input,
     "",
     usage_error("--study goes with --measure or --images"),
     2},
    {"series_named_before_position",
     {"--position", "HFS", "--series", "5"},
     worked_input,
     "",
     usage_error("--series goes with --measure or --images"),
     2},
    {"empty_path",
     {"--measure", ""},
     worked_input,
     "",
     "gradient_calibration: an empty name is not a file or a folder\n",
     1},
    {"path_without_measure_or_images",
     {"scans"},
     worked_input,
     "",
     unknown_argument("scans"),
     2},
    {"path_with_report_only",
     {"--report", "r.html", "scans"},
     worked_input,
     "",
     unknown_argument("scans"),
     2},
    {"help_after_a_path",
     {"--measure", "scans", "--help"},
     worked_input,
     "",
     usage_error("\"--help\" must stand alone"),
     2},
    {"version_after_a_path",
     {"--images", "scans", "--version"},
     worked_input,
     "",
     usage_error("\"--version\" must stand alone"),
     2},
    {"unknown_option_among_paths",
     {"--measure", "a", "--verbose", "b"},
     worked_input,
     "",
     unknown_argument("--verbose"),
     2},
    // An option is its whole name.
    {"measure_with_a_value",
     {"--measure=scans"},
     worked_input,
     "",
     unknown_argument("--measure=scans"),
     2},
    // The options of receiving over the network.
    {"receive_without_a_port",
     {"--measure", "--receive"},
     worked_input,
     "",
     usage_error("--receive needs a port, as [ADDRESS:]PORT with a numeric "
                 "ADDRESS and PORT from 1 to 65535"),
     2},
    {"receive_followed_by_an_option",
     {"--receive", "--measure"},
     worked_input,
     "",
     usage_error("--receive needs a port, as [ADDRESS:]PORT with a numeric "
                 "ADDRESS and PORT from 1 to 65535"),
     2},
    {"receive_port_0",
     {"--measure", "--receive", "0"},
     worked_input,
     "",
     usage_error("--receive needs a port, as [ADDRESS:]PORT with a numeric "
                 "ADDRESS and PORT from 1 to 65535, not \"0\""),
     2},
    {"receive_port_65536",
     {"--measure", "--receive", "127.0.0.1:65536"},
     worked_input,
     "",
     usage_error("--receive needs a port, as [ADDRESS:]PORT with a numeric "
                 "ADDRESS and PORT from 1 to 65535, not \"127.0.0.1:65536\""),
     2},
    {"receive_port_not_a_number",
     {"--measure", "--receive", "11112x"},
     worked_input,
     "",
     usage_error("--receive needs a port, as [ADDRESS:]PORT with a numeric "
                 "ADDRESS and PORT from 1 to 65535, not \"11112x\""),
     2},
    {"receive_empty_address",
     {"--measure", "--receive", ":11112"},
     worked_input,
     "",
     usage_error("--receive needs a port, as [ADDRESS:]PORT with a numeric "
                 "ADDRESS and PORT from 1 to 65535, not \":11112\""),
     2},
    {"receive_at_a_name",
     {"--measure", "--receive", "localhost:11112"},
     worked_input,
     "",
     usage_error("--receive needs a port, as [ADDRESS:]PORT with a numeric "
                 "ADDRESS and PORT from 1 to 65535, not \"localhost:11112\""),
     2},
    {"receive_twice",
     {"--measure", "--receive", "11112", "--receive", "11113"},
     worked_input,
     "",
     usage_error("\"--receive\" is given twice"),
     2},
    {"receive_without_measure_or_images",
     {"--receive", "11112"},
     worked_input,
     "",
     usage_error("--receive goes with --measure or --images"),
     2},
    {"receive_with_report_only",
     {"--report", "r.html", "--receive", "11112"},
     worked_input,
     "",
     usage_error("--receive goes with --measure or --images"),
     2},
    {"aet_without_receive",
     {"--measure", "scans", "--aet", "GRADCAL"},
     worked_input,
     "",
     usage_error("--aet goes with --receive only"),
     2},
    {"keep_without_receive",
     {"--measure", "scans", "--keep", "kept"},
     worked_input,
     "",
     usage_error("--keep goes with --receive only"),
     2},
    {"aet_of_17_characters",
     {"--measure", "--receive", "11112", "--aet", "ABCDEFGHIJKLMNOPQ"},
     worked_input,
     "",
     usage_error("--aet needs an AE title of 1 to 16 characters, not "
                 "\"ABCDEFGHIJKLMNOPQ\""),
     2},
    {"aet_with_a_backslash",
     {"--measure", "--receive", "11112", "--aet", "A\\B"},
     worked_input,
     "",
     usage_error("--aet needs an AE title of 1 to 16 characters, not \"A\\B\""),
     2},
    {"accept_from_with_a_space_at_its_end",
     {"--measure", "--receive", "11112", "--accept-from", "MRI "},
     worked_input,
     "",
     usage_error(
         "--accept-from needs an AE title of 1 to 16 characters, not \"MRI \""),
     2},
    {"idle_0",
     {"--measure", "--receive", "11112", "--idle", "0"},
     worked_input,
     "",
     usage_error(
         "--idle needs a whole number of seconds from 1 to 86400, not \"0\""),
     2},
    {"idle_86401",
     {"--measure", "--receive", "11112", "--idle", "86401"},
     worked_input,
     "",
     usage_error("--idle needs a whole number of seconds from 1 to 86400, not "
                 "\"86401\""),
     2},
    {"wait_not_a_number",
     {"--measure", "--receive", "11112", "--wait", "1.5"},
     worked_input,
     "",
     usage_error(
         "--wait needs a whole number of seconds from 1 to 86400, not \"1.5\""),
     2},
    {"wait_twice",
     {"--measure", "--receive", "11112", "--wait", "5", "--wait", "6"},
     worked_input,
     "",
     usage_error("\"--wait\" is given twice"),
     2},
    {"max_images_0",
     {"--measure", "--receive", "11112", "--max-images", "0"},
     worked_input,
     "",
     usage_error("--max-images needs a whole number of images from 1 to "
                 "1000000, not \"0\""),
     2},
    {"max_images_1000001",
     {"--measure", "--receive", "11112", "--max-images", "1000001"},
     worked_input,
     "",
     usage_error("--max-images needs a whole number of images from 1 to "
                 "1000000, not \"1000001\""),
     2},
    {"max_images_negative",
     {"--measure", "--receive", "11112", "--max-images", "-5"},
     worked_input,
     "",
     usage_error("--max-images needs a whole number of images from 1 to "
                 "1000000, not \"-5\""),
     2},
    {"keep_followed_by_an_option",
     {"--measure", "--receive", "11112", "--keep", "--json"},
     worked_input,
     "",
     usage_error("--keep needs the name of a folder that does not exist yet"),
     2},
    // "--" ends the options: what follows is a path, even "--help", and a
    // missing path is an input fault, not a command line not understood.
    {"double_dash_ends_the_options",
     {"--measure", "--", "--help"},
     worked_input,
     "",
     "gradient_calibration: --help: No such file or directory\n",
     1},
#else
    // Builds without DCMTK read no images, but keep the whole dialogue.
    {"measure_in_a_build_without_images",
     {"--measure", "scans"},
     worked_input,
     "",
     no_images_here,
     2},
    {"images_in_a_build_without_images",
     {"--images", "scans"},
     worked_input,
     "",
     no_images_here,
     2},
    {"report_in_a_build_without_images",
     {"--report", "r.html"},
     worked_input,
     "",
     no_images_here,
     2},
    {"json_in_a_build_without_images",
     {"--json"},
     worked_input,
     "",
     no_images_here,
     2},
    {"jobs_in_a_build_without_images",
     {"--jobs", "2"},
     worked_input,
     "",
     no_images_here,
     2},
    {"receive_in_a_build_without_images",
     {"--measure", "--receive", "11112"},
     worked_input,
     "",
     "gradient_calibration: this build receives no images: --receive and "
     "its options are not available\n",
     2},
#endif
#ifndef GRADIENT_CALIBRATION_HISTORY
    // Builds without SQLite, as the static and Windows ones, keep no
    // calibration history and say so; nothing is asked.
    {"history_in_a_build_without_it",
     {"--history", "h.db"},
     worked_input,
     "",
     no_history_here,
     2},
    {"list_in_a_build_without_it",
     {"--list", "--json", "--history", "h.db"},
     worked_input,
     "",
     no_history_here,
     2},
#endif

    // Input ending before every value was read: a message, no results and
    // status 1. input_ending_at_each_read() adds a case for every read.
    {"input_ends_at_y_without_line_break",
     {},
     "3\n0.8\n1.02\n0.98\n192.5\n191",
     acr_screen_until(grdunt_prompt + grnorm_prompt + grnorm2_prompt +
                      x_prompt + z_prompt + y_prompt),
     input_ended,
     1},
    {"input_ends_at_the_last_other_value_crlf",
     {},
     "4\r\n150\r\n150\r\n150\r\n1\r\n1\r\n1\r\n150\r\n153\r\n",
     menu + select_prompt + selected("4") + other_heading + other_x_prompt +
         other_z_prompt + other_y_prompt + value_prompts,
     input_ended,
     1},
    {"input_ends_after_a_rejected_entry",
     {},
     "abc\n",
     menu + select_prompt + select_prompt,
     not_a_number("abc") + input_ended,
     1},
    {"input_ends_after_numbers_outside_the_menu",
     {},
     "0 5 -1\n",
     menu + select_prompt,
     input_ended,
     1},
    {"input_ends_inside_an_unfinished_number",
     {},
     "3\n0.8\n1e",
     acr_screen_until(grdunt_prompt + grnorm_prompt + grnorm_prompt),
     not_a_number("1e") + input_ended,
     1},
    // Read in text mode, a Ctrl-Z byte (0x1A) ends the input on Windows, as
    // when it is typed at a console; elsewhere it is just a byte.
    {"ctrl_z_ends_the_input",
     {},
     "3\r\n0.8\r\n\x1a"
     "1.02\r\n0.98\r\n192.5\r\n191\r\n147\r\n",
     acr_screen_until(grdunt_prompt + grnorm_prompt),
     input_ended,
     1,
     true},
};

// Cuts the input short before each read in turn, right after the last
// entry, after its line break, and after blank lines too.
std::vector<dialogue_case> input_ending_at_each_read() {
  // A complete run, split at its reads: before entries[i] is read, the program has written
  // prompts[i]. The two lists must be equally long, because the loop below counts through entries
  // and uses the same index for prompts.
  struct run_script {
    // The start of the names of this script's cases, as in "acr_input_ends_at_read_1". It must
    // differ between scripts, or two cases would share a name, and it may hold letters, digits and
    // "_" only, like every test name.
    const char* phantom;
    // The entries without line breaks, which the loop adds as it types them. The last one is
    // listed so that its read is counted, but it never reaches the input of a case.
    std::vector<std::string> entries;
    // Holds everything since the read before, not the question alone: the second text of "acr" is
    // the line that confirms the selection, the heading and the grdunt prompt, all of which come
    // out between the first read and the second.
    std::vector<std::string> prompts;  // what is written before each read
  };
  // The ACR run has 7 reads. The run with another phantom has 10, since its three true sizes are
  // asked for before the old values, so the heading of the old values moves to its fifth read.
  // With three gaps for each read this makes (7 + 10) * 3 = 51 cases.
  const run_script scripts[] = {
      {"acr",
       {"3", "0.8", "1.02", "0.98", "192.5", "191", "147"},
       {menu + select_prompt,
        selected("3") + old_values_heading + grdunt_prompt, grnorm_prompt,
        grnorm2_prompt, x_prompt, z_prompt, y_prompt}},
      {"other",
       {"4", "150", "150", "150", "1", "1", "1", "150", "153", "147"},
       {menu + select_prompt, selected("4") + other_heading + other_x_prompt,
        other_z_prompt, other_y_prompt, old_values_heading + grdunt_prompt,
        grnorm_prompt, grnorm2_prompt, x_prompt, z_prompt, y_prompt}},
  };
  // What is still typed after the last complete entry before the input ends. It must be blank: the
  // program passes over it in silence, so the three cases of a read share the same expected screen
  // and message.
  struct gap {
    // The end of the test's name. It is empty for the first gap, whose cases end in the number of
    // the read.
    const char* name;
    // Goes after the text typed so far, which already ends with the line break of its last entry,
    // or is empty at the first read.
    const char* typed;
  };
  // For a run cut at its second read the three inputs are "3\n", "3\n\n" and "3\n  \n\n". At the
  // first read they are nothing at all, a lone line break, and a line of two blanks with an empty
  // line after it. A program that took a blank line for an entry, or asked its question again
  // after one, would fail the second and third.
  const gap gaps[] = {{"", ""},
                      {"_after_a_line_break", "\n"},
                      {"_after_blank_lines", "  \n\n"}};
  // Filled script by script, read by read and gap by gap, so that the cases of one read stand
  // together in the test list.
  std::vector<dialogue_case> cases;
  for (const run_script& script : scripts) {
    // Both texts start afresh for each script and grow with its reads: `typed` is the input that
    // was accepted so far, `screen` what the program has written in answer to it.
    std::string typed;
    std::string screen;
    // The index starts at 0, while the names count reads from 1. The last round is the read of the
    // last value, so no case here holds a complete run, and input_ended is right for all of them.
    for (std::size_t read = 0; read < script.entries.size(); ++read) {
      // Added before the cases are made, because the program writes a prompt and then finds that
      // the input has ended: the question without an answer belongs to the expected screen.
      screen += script.prompts[read];
      // The end of input is the same event after each gap, so neither `typed` nor `screen` changes
      // in this loop.
      for (const gap& g : gaps) {
        // No arguments, so that the dialogue starts; input_ended is the one message, and the
        // status is 1. windows_only keeps its default, and these cases run on every system. Cut at
        // the second read after a line break, the ACR run gives
        // "acr_input_ends_at_read_2_after_a_line_break" with the input "3\n\n".
        cases.push_back({std::string(script.phantom) + "_input_ends_at_read_" +
                             std::to_string(read + 1) + g.name,
                         {},
                         typed + g.typed,
                         screen,
                         input_ended,
                         1});
      }
      // Must follow the inner loop: the cases of a read stop before its entry. Typed earlier, the
      // entry would be accepted, and the program would go on to the next prompt, which `screen`
      // does not hold yet. The line break ends the entry, so that the next one is not joined to
      // it.
      typed += script.entries[read] + "\n";
    }
  }
  return cases;
}

#ifdef _WIN32
// A constant instead of a condition around the rows themselves: the rows meant for Windows are
// compiled on every system, and a mistake in one shows up everywhere. _WIN32 tells the target of
// the build, so a Windows program run under wine counts as Windows here.
constexpr bool on_windows = true;
#else
constexpr bool on_windows = false;
#endif

// Joins the table and the generated cases into the list from which the tests are made. The cases
// are copied, so the list does not depend on the table or on the temporary vector of generated
// ones.
std::vector<dialogue_case> all_cases() {
  std::vector<dialogue_case> cases;
  for (const dialogue_case& c : listed_cases) {
    // A row is dropped when it is for Windows and this build is not. It then makes no test at all,
    // rather than a skipped one, so the number of tests differs between systems. Rows not so
    // marked pass on the first half of the condition, whatever the system.
    if (!c.windows_only || on_windows) {
      cases.push_back(c);
    }
  }
  // The returned vector lives until the loop ends, since the range of a for loop keeps a temporary
  // alive. The filter above is not needed here, because no generated case is marked for Windows.
  for (const dialogue_case& c : input_ending_at_each_read()) {
    cases.push_back(c);
  }
  return cases;
}

// The bytes of `text` in one line: printable ASCII as it is, except the
// backslash, and every other byte as \n, \r, \t or \xHH.
std::string shown(const std::string& text) {
  // Used for the messages of a failed test alone; the comparisons are made on the bytes
  // themselves.
  std::string result;
  // Goes by the string's length, not to the first NUL, so the binary inputs are shown to their
  // end.
  for (const char c : text) {
    // char may be signed, and the byte 0xff would then be -1. Converted straight to unsigned it
    // would become a huge number, fail to fit in two hex digits and be cut off in the buffer
    // below; by way of unsigned char it is 255.
    const unsigned byte = static_cast<unsigned char>(c);
    // The three common control characters get their short names before the general case, which
    // would show a line break as \x0a. The break itself is not copied, so that a long input stays
    // on one line of the message.
    if (c == '\n') {
      result += "\\n";
    } else if (c == '\r') {
      result += "\\r";
    } else if (c == '\t') {
      result += "\\t";
    } else if (byte >= 0x20 && byte < 0x7f && c != '\\') {
      // 0x20 is the blank and 0x7e the last printable character; 0x7f is a control character and
      // goes on to the hex form. The backslash goes there too, as \x5c, so that an escape in the
      // result cannot be mistaken for typed text: a line break reads \n, a typed backslash and n
      // read \x5cn.
      result += c;
    } else {
      // Room for the backslash, the x, two digits and the closing NUL. As a byte is at most 255,
      // %02x gives exactly two digits, with a leading zero for small ones: 1 becomes \x01.
      char hex[5];
      (void)std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      result += hex;
    }
  }
  return result;
}

// Has no state or set-up of its own; it ties the parameter type to the tests. GoogleTest makes a
// new object for each case, so nothing is carried from one run of the program to the next.
class Dialogue : public testing::TestWithParam<dialogue_case> {};

// Runs once for each case: it describes the case for the failure messages, runs the program with
// the case's arguments and input, and compares the three results. The body knows nothing of what a
// case is about, so new behaviour is covered by adding a row and not by changing the code here.
TEST_P(Dialogue, ScreenErrorsAndStatus) {
  const dialogue_case& c = GetParam();
  std::string arguments;
  // Each argument gets its own quotes, so that an empty one shows as "" and a blank at the end of
  // "MRI " can be seen.
  for (const std::string& argument : c.arguments) {
    arguments += " \"" + shown(argument) + "\"";
  }
  // The text is added to every failure reported until the test ends, so it has to come before the
  // run and the checks. Arguments and input go through shown(), which makes control characters and
  // binary bytes visible. A case without arguments reads: worked_run: arguments none, input
  // "3\n0.8...
  SCOPED_TRACE(c.name + ": arguments" +
               (arguments.empty() ? " none" : arguments) + ", input \"" +
               shown(c.input) + "\"");
  const program_run run = run_program(c.arguments, c.input);
  // ASSERT ends the test here, so that a program that hung is reported as just that, without three
  // further differences from a run that was not completed.
  ASSERT_FALSE(run.timed_out);
  // EXPECT goes on after a difference, so one failing run shows its screen, its messages and its
  // status together. The expected text is adapted and the real output left untouched; a wrong line
  // break in the output is therefore found and not smoothed over.
  EXPECT_EQ(run.out, as_written_here(c.out));
  // Compared in full like the screen, so a warning too many fails the test as surely as a missing
  // one.
  EXPECT_EQ(run.err, as_written_here(c.err));
  // Checked even where the messages match: a warning and an error can both leave text on standard
  // error, and the status is what tells a script whether the run succeeded.
  EXPECT_EQ(run.exit_status, c.exit_status);
}

// Makes one test for each element of all_cases(). The full names have the form
// Cases/Dialogue.ScreenErrorsAndStatus/worked_run, so a single case can be picked with
// --gtest_filter.
INSTANTIATE_TEST_SUITE_P(Cases, Dialogue, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<dialogue_case>& info) {
                           // Without this function GoogleTest would number the tests, and a row
                           // added in the middle would rename those after it. It checks the names
                           // when the tests are registered: a duplicate, or a character other than
                           // a letter, a digit or "_", stops the whole test program and not just
                           // that case.
                           return info.param.name;
                         });

// Output that cannot be written: a message and status 1, never success, for
// the dialogue and for --help and --version alike.
// Windows has no full device; under wine, /dev/full opens as a file whose
// writes fail, as they do natively.
TEST(LostOutput, FullDeviceIsAFailure) {
  // A trial run on the device: opening it for writing shows whether the system has one. On Linux
  // the opening succeeds and the writes then fail as on a full disk, so nothing is written here
  // and the file is just closed again.
  std::FILE* full = std::fopen("/dev/full", "wb");
  if (full == nullptr) {
    // Leaves the test at once and marks it as skipped, so that a system without the device shows
    // neither a failure nor a pass that was not earned.
    GTEST_SKIP() << "no /dev/full here";
  }
  (void)std::fclose(full);
  // The dialogue and the two options that print a text and stop. The first element is an empty
  // list of arguments, not a missing one.
  const std::vector<std::string> command_lines[] = {
      {}, {"--help"}, {"--version"}};
  for (const std::vector<std::string>& arguments : command_lines) {
    // Names the run in a failure message. The test for an empty list has to come first, since the
    // dialogue's run has no arguments[0].
    SCOPED_TRACE(arguments.empty() ? "no arguments" : arguments[0]);
    // The third argument takes the place of the captured standard output: what the program writes
    // goes to the full device. worked_input holds a complete run, so the dialogue cannot fail for
    // want of input, and the lost output is the one cause left for status 1.
    const program_run run = run_program(arguments, worked_input, "/dev/full");
    // Ends the whole test and not this round alone, so the command lines after a run that timed
    // out are not tried.
    ASSERT_FALSE(run.timed_out);
    // Standard error is still captured, so the message can be read. It has to be this one text and
    // nothing else; the screen is not compared, as it went to the device.
    EXPECT_EQ(run.err, as_written_here(output_lost));
    // Input that ends too early gives status 1 as well; together with the message above it is
    // certain that the run failed for its output.
    EXPECT_EQ(run.exit_status, 1);
  }
}

}  // namespace
}  // namespace gradcal_test
