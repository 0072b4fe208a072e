#include "calibration_dialogue.h"

#include <iterator>

#include "number_reader.h"
#include "phantom_catalogue.h"
#include "recalibration.h"

namespace gradcal {
namespace {

// A value the dialogue asks for: the prompt, and where the answer goes.
struct question {
  const char* prompt;
  float* answer;
};

bool write_text(const console& io, const char* text) {
  return std::fputs(text, io.out) >= 0;
}

// Puts everything written so far on the screen, as is needed before every
// read. Returns false when the screen could not be written.
bool flush_screen(const console& io) { return std::fflush(io.out) == 0; }

// Diagnostics that cannot be written have nowhere else to go, so the results
// of writing them are not checked.
void report(const console& io, const char* message) {
  (void)std::fprintf(io.err, "gradient_calibration: %s\n", message);
}

void report_rejected(const console& io, const rejected_entry& rejected) {
  (void)std::fprintf(io.err,
                     "gradient_calibration: \"%s\" is not a number; "
                     "type it again\n",
                     rejected.text);
}

// Asks one question until a number is typed.
step_result ask(const console& io, const question& q) {
  for (;;) {
    if (!write_text(io, q.prompt) || !flush_screen(io)) {
      return step_result::output_lost;
    }
    rejected_entry rejected;
    switch (read_float(io.in, *q.answer, rejected)) {
      case read_status::ok:
        return step_result::done;
      case read_status::end_of_input:
        return step_result::input_ended;
      case read_status::not_a_number:
        report_rejected(io, rejected);
        break;
    }
  }
}

step_result ask_all(const console& io, const question* questions,
                    std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const step_result result = ask(io, questions[i]);
    if (result != step_result::done) {
      return result;
    }
  }
  return step_result::done;
}

// Asks for the menu number until one from the menu is typed. Other numbers
// are read again without a word; non-numbers get a message and the prompt.
step_result ask_selection(const console& io, int& selection) {
  static constexpr char prompt[] = "Press number to select:  ";
  if (!write_text(io, prompt)) {
    return step_result::output_lost;
  }
  for (;;) {
    if (!flush_screen(io)) {
      return step_result::output_lost;
    }
    rejected_entry rejected;
    int typed = 0;
    switch (read_integer(io.in, typed, rejected)) {
      case read_status::ok:
        if (find_phantom(typed) != nullptr) {
          selection = typed;
          return step_result::done;
        }
        break;
      case read_status::end_of_input:
        return step_result::input_ended;
      case read_status::not_a_number:
        report_rejected(io, rejected);
        if (!write_text(io, prompt)) {
          return step_result::output_lost;
        }
        break;
    }
  }
}

bool write_results(const console& io, const gradient_calibration& updated) {
  return std::fprintf(io.out,
                      "New gradient calibration values are:\n"
                      "  grdunt = %f\n"
                      "  grnorm[0] = %f\n"
                      "  grnorm[1] = %f\n"
                      "  grnorm[2] = %f\n",
                      static_cast<double>(updated.grdunt),
                      static_cast<double>(updated.grnorm[0]),
                      static_cast<double>(updated.grnorm[1]),
                      static_cast<double>(updated.grnorm[2])) >= 0;
}

step_result calibrate(const console& io) {
  if (!write_text(io, "Which phantom is in use?\n")) {
    return step_result::output_lost;
  }
  for (const phantom_entry& entry : phantom_catalogue) {
    if (!write_text(io, entry.menu_line)) {
      return step_result::output_lost;
    }
  }

  int selection = 0;
  step_result result = ask_selection(io, selection);
  if (result != step_result::done) {
    return result;
  }
  if (std::fprintf(io.out, " Selected %d\n", selection) < 0) {
    return step_result::output_lost;
  }

  const phantom_entry& phantom = *find_phantom(selection);
  size_triple phantom_size = phantom.phantom_size;
  if (phantom.typed_in) {
    result = other_phantom(io, phantom_size);
    if (result != step_result::done) {
      return result;
    }
  }

  if (!write_text(io, "Give the old gradient normalization values.\n")) {
    return step_result::output_lost;
  }
  gradient_calibration old;
  old.grnorm[1] = 1.0F;  // the reference channel; never asked
  size_triple measured_size = {0.0F, 0.0F, 0.0F};
  const question questions[] = {
      {"  grdunt:  ", &old.grdunt},
      {"  grnorm:  ", &old.grnorm[0]},
      {"  grnorm.002:  ", &old.grnorm[2]},
      {"Measured phantom size in X/0 direction [mm]: ", &measured_size[0]},
      {"Measured phantom size in Z/1 direction [mm]: ", &measured_size[1]},
      {"Measured phantom size in Y/2 direction [mm]: ", &measured_size[2]},
  };
  result = ask_all(io, questions, std::size(questions));
  if (result != step_result::done) {
    return result;
  }

  if (!write_results(io, recalibrate(old, phantom_size, measured_size))) {
    return step_result::output_lost;
  }
  return pause(io);
}

}  // namespace

step_result other_phantom(const console& io, size_triple& phantom_size) {
  if (!write_text(io, "Enter the dimensions of the phantom in use [mm]\n")) {
    return step_result::output_lost;
  }
  const question questions[] = {
      {"  X/0 direction: ", &phantom_size[0]},
      {"  Z/1 direction: ", &phantom_size[1]},
      {"  Y/2 direction: ", &phantom_size[2]},
  };
  return ask_all(io, questions, std::size(questions));
}

step_result pause(const console& io) {
  if (!write_text(io, "press enter to continue") || !flush_screen(io)) {
    return step_result::output_lost;
  }
  // The first read takes the line break left after the last entry; the
  // second waits for Enter.
  if (std::getc(io.in) != EOF) {
    (void)std::getc(io.in);
  }
  return step_result::done;
}

int run_calibration(const console& io) {
  step_result result = calibrate(io);
  if (result == step_result::done && !flush_screen(io)) {
    result = step_result::output_lost;
  }
  switch (result) {
    case step_result::done:
      return exit_completed;
    case step_result::input_ended:
      report(io,
             "input ended before all values were read; nothing was "
             "calculated");
      return exit_failed;
    case step_result::output_lost:
      report(io, "cannot write to standard output");
      return exit_failed;
  }
  return exit_failed;
}

}  // namespace gradcal
