// The console dialogue: menu, questions, new calibration values, closing pause.
#ifndef GRADIENT_CALIBRATION_CALIBRATION_DIALOGUE_H_
#define GRADIENT_CALIBRATION_CALIBRATION_DIALOGUE_H_

#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/console.h"
#include "calculator/calibration_types.h"

namespace gradcal {

// How a stretch of the dialogue ended.
enum class step_result {
  done,
  input_ended,   // `in` ended before every value was read
  input_failed,  // `in` could not be read; the reason is already reported
  output_lost,   // `out` could not be written
};

// Exit statuses of a run.
inline constexpr int exit_completed = 0;
inline constexpr int exit_failed = 1;

// Runs one whole calibration: asks for the phantom, the calibration values in
// force and the measured sizes, prints the new values and pauses. Returns
// exit_completed when the run reached the closing pause and everything was
// written (end of input or a read error at the pause is normal). Returns
// exit_failed, with a one-line message on `err`, when input ended or could
// not be read before every value was read (no results are printed then) or
// when `out` could not be written.
// An entry that is not a number gets a message on `err` and its question is
// asked again; a selection outside the menu is read again without a word.
// After the last value, the rest of its line is read: text on it other than
// blanks, tabs and a CR gets a warning that it was not used. Before the
// results, a line on `err` warns of each likely mistake in the values typed
// (see plausibility.h); warnings change nothing else.
// When `out` and `err` are the same terminal, a message that would follow a
// prompt on its line begins on a line of its own; otherwise both streams get
// exactly the texts above.
int run_calibration(const console& io);

// Sizes that images measured, in channel order, as the screen shows them
// ("190.42"); an empty one is asked for.
using measured_texts = std::array<std::string, channel_count>;

// The new grdunt and grnorm[0] to grnorm[2] as the screen showed them.
using printed_results = std::array<std::string, 4>;

// What one calibration ran with and gave, for a report.
struct calibration_record {
  int selection = 0;  // the menu number
  size_triple phantom_size = {0.0F, 0.0F, 0.0F};
  gradient_calibration old;
  // The old grdunt, grnorm[0] and grnorm[2] exactly as typed ("1.0200").
  std::array<std::string, 3> old_typed;
  size_triple measured_size = {0.0F, 0.0F, 0.0F};
  std::array<bool, channel_count> size_measured = {false, false,
                                                   false};  // not typed
  printed_results results;
  std::vector<std::string> warnings;  // as written after "warning: "
};

// Tells whether the phantom chosen, by its menu number and true sizes, fits
// what the measured sizes come from: "" when it does, otherwise why not, as
// a lower-case phrase.
using phantom_check =
    std::function<std::string(int selection, const size_triple& phantom_size)>;

// The new values last recorded for the scanner, as the screen printed
// them, and the date they were computed on ("2026-12-18"): the old values
// typed are checked against them.
struct values_last_set {
  std::string grdunt;
  std::string grnorm0;
  std::string grnorm2;
  std::string date;
};

// What a calibration checks beyond the values typed.
struct calibration_checks {
  // When given, asked once the phantom is chosen (with its sizes, for a
  // phantom typed in): a phantom it refuses gets its phrase on `err` and
  // the menu is shown and asked again, as often as it takes.
  phantom_check phantom;
  // When given, each old value that differs from the one last set beyond
  // that one's printed digits (by more than half a unit of its last
  // decimal) gets a warning once the old values are read, which names the
  // value as typed: "the old grdunt 0.8 differs from 0.802905, the new
  // value computed on 2026-12-18; if that value was set, check the one
  // typed". A value last set that is not a number is not compared.
  const values_last_set* last_set = nullptr;
};

// Runs the calibration of run_calibration up to and including its results,
// without the closing pause, with the checks of `checks`. A size in
// `measured` is not asked: its prompt is printed with the size and a line
// break after it, as if typed, and the size is converted as a typed one is.
// The warnings apply to it as well. Returns done once the results are on
// the screen; `record` then holds the values, the results and the warnings.
// Returns input_ended, input_failed or output_lost otherwise, with its
// one-line message written on `err`, and `record` holding what was read so
// far.
step_result calibrate(const console& io, const measured_texts& measured,
                      calibration_record& record,
                      const calibration_checks& checks = {});

// Returns the exit status of a run whose dialogue ended with `result`:
// exit_completed for done, exit_failed for the others.
int exit_status(step_result result);

// Writes "gradient_calibration: cannot write to standard output" on `err`
// and returns exit_failed.
int report_output_lost(const console& io);

// Prints the heading for a phantom of other sizes and reads its three sizes,
// each after its prompt, into phantom_size in channel order. Returns done
// when all three were read; input_ended, input_failed or output_lost
// otherwise, with the sizes not yet read left as they were.
step_result other_phantom(const console& io, size_triple& phantom_size);

// Prints "press enter to continue" and waits for the next line break, the
// operator's Enter; the dialogue has read the line of the last value before.
// End of input or a read error ends the wait and counts as done. Returns
// output_lost, with its message on `err`, when the prompt could not be
// written.
step_result pause(const console& io);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_CALIBRATION_DIALOGUE_H_
