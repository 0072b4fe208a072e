// The program's texts as the operator sees them, for comparing whole screens.
#ifndef GRADIENT_CALIBRATION_TESTS_SCREEN_TEXTS_H_
#define GRADIENT_CALIBRATION_TESTS_SCREEN_TEXTS_H_

#include <string>

namespace gradcal_test {

// Builds the exact text the program is expected to write, so that a test can compare screens and
// messages byte for byte. Fixed texts are constants, and texts that carry a value come from small
// functions that splice in strings the caller has already formatted. Larger expectations are
// joined from these pieces, up to the transcript of a complete run. Since the joining happens
// while the constants are initialized, a constant must stand below those it is built from,
// including the ones it reaches through a function. The help text depends on
// GRADIENT_CALIBRATION_IMAGES, so the tests need the same setting as the program they run.
inline const std::string menu =
    "Which phantom is in use?\n"
    "  1. F2 axially\n"
    "  2. F2 vertically\n"
    "  3. ACR phantom\n"
    "  4. Other\n";
// The two trailing blanks belong to the prompt. The step-by-step session waits until the screen
// ends with exactly this text, so one blank more or less leaves it waiting until its time limit.
// There is no line break, because the answer is typed on the same line.
inline const std::string select_prompt = "Press number to select:  ";
inline const std::string other_heading =
    "Enter the dimensions of the phantom in use [mm]\n";
// The dimensions come in the order X/0, Z/1, Y/2, not alphabetically, the same order as the
// measured sizes further down.
inline const std::string other_x_prompt = "  X/0 direction: ";
inline const std::string other_z_prompt = "  Z/1 direction: ";
inline const std::string other_y_prompt = "  Y/2 direction: ";
inline const std::string old_values_heading =
    "Give the old gradient normalization values.\n";
// These prompts end in two blanks, those for the sizes in one. Three old values are asked for,
// although four results are printed.
inline const std::string grdunt_prompt = "  grdunt:  ";
inline const std::string grnorm_prompt = "  grnorm:  ";
inline const std::string grnorm2_prompt = "  grnorm.002:  ";
inline const std::string x_prompt =
    "Measured phantom size in X/0 direction [mm]: ";
// The test of input ending at X/0 cuts value_prompts at the first occurrence of this text, so it
// must not also occur in an earlier prompt.
inline const std::string z_prompt =
    "Measured phantom size in Z/1 direction [mm]: ";
inline const std::string y_prompt =
    "Measured phantom size in Y/2 direction [mm]: ";
// Has no line break at its end: after it the program waits, and on a terminal the operator's Enter
// is echoed right behind it.
inline const std::string pause_prompt = "press enter to continue";

// The leading blank is part of the output. Through pipes nothing typed is echoed, so this text
// follows select_prompt on the same line; on a terminal the echoed Enter comes between them.
inline std::string selected(const std::string& number) {
  return " Selected " + number + "\n";
}

// The six prompts for the calibration in force and the measured sizes.
inline const std::string value_prompts = old_values_heading + grdunt_prompt +
                                         grnorm_prompt + grnorm2_prompt +
                                         x_prompt + z_prompt + y_prompt;

inline const std::string results_heading =
    "New gradient calibration values are:\n";
// What stands before each of the four results, in the order printed.
inline const std::string result_labels[] = {
    "  grdunt = ", "  grnorm[0] = ", "  grnorm[1] = ", "  grnorm[2] = "};

// Takes the four values as text, so the number of decimals is compared along with the value. They
// must be passed in the order of result_labels, as nothing here can tell one from another. The
// last line also ends with a break, which puts pause_prompt on a line of its own.
inline std::string results(const std::string& grdunt, const std::string& g0,
                           const std::string& g1, const std::string& g2) {
  return results_heading + result_labels[0] + grdunt + "\n" + result_labels[1] +
         g0 + "\n" + result_labels[2] + g1 + "\n" + result_labels[3] + g2 +
         "\n";
}

// The message for a rejected entry: the entry as shown stands between the
// two parts, and a line break follows.
inline const std::string not_a_number_start = "gradient_calibration: \"";
inline const std::string not_a_number_end = "\" is not a number; type it again";

inline std::string not_a_number(const std::string& shown) {
  return not_a_number_start + shown + not_a_number_end + "\n";
}

inline const std::string input_ended =
    "gradient_calibration: input ended before all values were read; "
    "nothing was calculated\n";
inline const std::string output_lost =
    "gradient_calibration: cannot write to standard output\n";

// The worked run: the ACR phantom, 0.8, 1.02, 0.98, 192.5, 191 and 147.
inline const std::string worked_input = "3\n0.8\n1.02\n0.98\n192.5\n191\n147\n";
// Calls results() during initialization, so results_heading and result_labels must be defined
// above. The second value can be checked by hand: 1.02 * 191 / 192.5 is 1.012052 to six decimals.
inline const std::string worked_results =
    results("0.804211", "1.012052", "1.000000", "0.991860");
// Contains none of the typed answers, so it matches a run whose input is not echoed. On a terminal
// the answers would stand between the prompts.
inline const std::string worked_output = menu + select_prompt + selected("3") +
                                         value_prompts + worked_results +
                                         pause_prompt;

}  // namespace gradcal_test

#endif  // GRADIENT_CALIBRATION_TESTS_SCREEN_TEXTS_H_
