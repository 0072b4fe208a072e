#include "calibration_dialogue.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <tuple>

#include "number_reader.h"
#include "phantom_catalogue.h"
#include "plausibility.h"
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
  const char* why = "is not a number";
  switch (rejected.reason) {
    case rejection::not_a_number:
      break;
    case rejection::decimal_comma:
      why = "is not a number: the decimal separator is a point";
      break;
    case rejection::not_whole:
      why = "is not a menu number: a menu number is a whole number from 1 to 4";
      break;
    case rejection::too_long:
      static_assert(longest_numeral == 1024, "the message names the limit");
      why = "is too long: an entry has at most 1024 characters";
      break;
  }
  (void)std::fprintf(io.err, "gradient_calibration: \"%s\" %s; type it again\n",
                     rejected.text, why);
}

// Reports why `in` could not be read; `error` is the errno that the failed
// read left, which the C libraries of POSIX and Windows both set; 0 gets a
// plain "read error".
void report_read_error(const console& io, int error) {
  (void)std::fprintf(io.err,
                     "gradient_calibration: cannot read standard input: %s; "
                     "nothing was calculated\n",
                     error != 0 ? std::strerror(error) : "read error");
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
      case read_status::read_error:
        report_read_error(io, errno);
        return step_result::input_failed;
      case read_status::rejected:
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
      case read_status::read_error:
        report_read_error(io, errno);
        return step_result::input_failed;
      case read_status::rejected:
        report_rejected(io, rejected);
        if (!write_text(io, prompt)) {
          return step_result::output_lost;
        }
        break;
    }
  }
}

const char* describe(value_problem problem) {
  switch (problem) {
    case value_problem::none:
      break;
    case value_problem::zero:
      return "zero";
    case value_problem::negative:
      return "negative";
    case value_problem::infinite:
      return "infinite";
    case value_problem::not_a_number:
      return "not a number";
  }
  return "usable";
}

void warn_of_problem(const console& io, const char* value,
                     value_problem problem) {
  if (problem != value_problem::none) {
    (void)std::fprintf(io.err, "gradient_calibration: warning: %s is %s\n",
                       value, describe(problem));
  }
}

// How the warnings name each channel and its two sizes, in channel order.
struct channel_names {
  const char* channel;
  const char* true_size;
  const char* measured_size;
};
constexpr channel_names channels[] = {
    {"X/0", "the phantom's X/0 size", "the measured X/0 size"},
    {"Z/1", "the phantom's Z/1 size", "the measured Z/1 size"},
    {"Y/2", "the phantom's Y/2 size", "the measured Y/2 size"},
};
static_assert(std::size(channels) == std::tuple_size_v<size_triple>,
              "one name for each channel");

// Writes one warning on `err` for each likely mistake in the values typed:
// an unusable value, a measured size far from the true one, and Z/1 and Y/2
// typed the wrong way round. Whatever it finds, the run goes on unchanged.
void warn_of_mistakes(const console& io, const phantom_entry& phantom,
                      const size_triple& phantom_size,
                      const gradient_calibration& old,
                      const size_triple& measured_size) {
  for (std::size_t i = 0; i < std::size(channels); ++i) {
    warn_of_problem(io, channels[i].true_size, size_problem(phantom_size[i]));
  }
  warn_of_problem(io, "the old grdunt", calibration_problem(old.grdunt));
  warn_of_problem(io, "the old grnorm[0]", calibration_problem(old.grnorm[0]));
  warn_of_problem(io, "the old grnorm[2]", calibration_problem(old.grnorm[2]));
  for (std::size_t i = 0; i < std::size(channels); ++i) {
    warn_of_problem(io, channels[i].measured_size,
                    size_problem(measured_size[i]));
  }
  for (std::size_t i = 0; i < std::size(channels); ++i) {
    if (differs_too_much(measured_size[i], phantom_size[i])) {
      (void)std::fprintf(
          io.err,
          "gradient_calibration: warning: %s: measured %.7g mm, but the "
          "phantom is %.7g mm (%+.2f %%)\n",
          channels[i].channel, static_cast<double>(measured_size[i]),
          static_cast<double>(phantom_size[i]),
          percent_difference(measured_size[i], phantom_size[i]));
    }
  }
  if (looks_exchanged(phantom_size, measured_size)) {
    char other_placement[80] = "";
    if (phantom.other_orientation != 0) {
      (void)std::snprintf(other_placement, sizeof other_placement,
                          ", or menu entry %d, the phantom placed the other "
                          "way, was meant",
                          phantom.other_orientation);
    }
    (void)std::fprintf(io.err,
                       "gradient_calibration: warning: the Z/1 and Y/2 sizes "
                       "look exchanged; the questions come in the order X/0, "
                       "Z/1, Y/2%s\n",
                       other_placement);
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
  // " Selected %d\n", written without printf's formatting machinery: a menu
  // number is a single digit.
  static_assert(largest_menu_number <= 9, "menu numbers are single digits");
  char selected[] = " Selected ?\n";
  selected[sizeof selected - 3] = static_cast<char>('0' + selection);
  if (!write_text(io, selected)) {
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

  warn_of_mistakes(io, phantom, phantom_size, old, measured_size);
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
  // The first line is the rest of the one the last entry stood on, often
  // just its line break; the second is the operator's Enter. A read error
  // counts as the end of input: there is nothing left to wait for.
  for (int line = 0; line < 2; ++line) {
    int c = std::getc(io.in);
    while (c != EOF && c != '\n') {
      c = std::getc(io.in);
    }
    if (c == EOF) {
      break;
    }
  }
  return step_result::done;
}

int run_calibration(const console& io) {
  // The closing pause has flushed the screen before it read.
  switch (calibrate(io)) {
    case step_result::done:
      return exit_completed;
    case step_result::input_ended:
      report(io,
             "input ended before all values were read; nothing was "
             "calculated");
      return exit_failed;
    case step_result::input_failed:
      return exit_failed;
    case step_result::output_lost:
      return report_output_lost(io);
  }
  return exit_failed;
}

int report_output_lost(const console& io) {
  report(io, "cannot write to standard output");
  return exit_failed;
}

}  // namespace gradcal
