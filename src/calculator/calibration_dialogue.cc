#include "calculator/calibration_dialogue.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <tuple>

#include "base/terminal.h"
#include "calculator/number_reader.h"
#include "calculator/phantom_catalogue.h"
#include "calculator/plausibility.h"
#include "calculator/recalibration.h"

namespace gradcal {
namespace {

// The streams of one run, and whether the cursor stands after a prompt on a
// terminal that shows both the screen and the diagnostics. A diagnostic that
// would stick to such a prompt, as after Ctrl-D, is put on a line of its own.
// A line break that the operator typed at that terminal has been echoed
// there, so after it none is added, but only when that line was typed after
// the prompt: the rest of a line read in part before the prompt was written
// ("192.5 mm", whose "mm" answers the next question) was echoed before it.
// Through pipes and files the streams are written exactly as the dialogue
// writes them.
class dialogue {
 public:
  explicit dialogue(const console& io)
      : io_(io),
        shared_terminal_(same_terminal(io.out, io.err)),
        input_echoed_(shared_terminal_ && same_terminal(io.in, io.out)) {}

  std::FILE* in() const { return io_.in; }

  // Returns false when the screen could not be written.
  bool write(const char* text) {
    const std::size_t length = std::strlen(text);
    if (length > 0) {
      after_prompt_ = text[length - 1] != '\n';
      if (after_prompt_) {
        line_before_prompt_ = input_line_open_;
      }
    }
    return std::fputs(text, io_.out) >= 0;
  }

  // The screen, for text that ends with a line break.
  std::FILE* lines() {
    after_prompt_ = false;
    return io_.out;
  }

  // Puts everything written so far on the screen, as is needed before every
  // read. Returns false when the screen could not be written, now or by an
  // earlier write whose failure its caller did not see (MinGW-w64's fprintf
  // counts the bytes of a failed write as printed).
  bool flush() {
    return std::fflush(io_.out) == 0 && std::ferror(io_.out) == 0;
  }

  // Skips the white space before the next entry and returns what the
  // reader found, noting whether the entry begins a line of its own.
  skipped_space skip_to_entry() {
    const skipped_space skipped = skip_white_space(io_.in);
    if (skipped.line_break) {
      input_line_open_ = false;
      line_before_prompt_ = false;
    }
    return skipped;
  }

  // Tells that an entry was taken and the rest of its line is still unread.
  void entry_taken() { input_line_open_ = true; }

  // Tells that the input read since the last prompt ended a line, with a
  // line break or without one (at the end of the input).
  void input_line_ended(bool with_line_break) {
    if (with_line_break && input_echoed_ && !line_before_prompt_) {
      after_prompt_ = false;
    }
    input_line_open_ = false;
    line_before_prompt_ = false;
  }

  // The stream for one diagnostic, which ends with a line break.
  std::FILE* diagnostics() {
    if (shared_terminal_ && after_prompt_) {
      (void)std::fputc('\n', io_.err);
    }
    after_prompt_ = false;
    return io_.err;
  }

 private:
  const console io_;
  const bool shared_terminal_;
  const bool input_echoed_;
  bool after_prompt_ = false;
  // Part of the current input line has been read, its line break not yet.
  bool input_line_open_ = false;
  // The current input line was open when the last prompt was written.
  bool line_before_prompt_ = false;
};

// Diagnostics that cannot be written have nowhere else to go, so the results
// of writing them are not checked.
void report(dialogue& d, const char* message) {
  (void)std::fprintf(d.diagnostics(), "gradient_calibration: %s\n", message);
}

void report_rejected(dialogue& d, const rejected_entry& rejected) {
  std::FILE* err = d.diagnostics();
  const char* const text = rejected.text;
  switch (rejected.reason) {
    case rejection::not_a_number:
      (void)std::fprintf(err,
                         "gradient_calibration: \"%s\" is not a number; type "
                         "it again\n",
                         text);
      return;
    case rejection::decimal_comma:
      (void)std::fprintf(err,
                         "gradient_calibration: \"%s\" is not a number: the "
                         "decimal separator is a point; type it again\n",
                         text);
      return;
    case rejection::unit_after:
      (void)std::fprintf(err,
                         "gradient_calibration: \"%s\" is not a number: type "
                         "no unit (%s, not %s); type it again\n",
                         text, rejected.number, text);
      return;
    case rejection::not_whole:
      (void)std::fprintf(err,
                         "gradient_calibration: \"%s\" is not a menu number: "
                         "a menu number is a whole number from %d to %d; type "
                         "it again\n",
                         text, smallest_menu_number, largest_menu_number);
      return;
    case rejection::too_long:
      static_assert(longest_numeral == 1024, "the message names the limit");
      (void)std::fprintf(err,
                         "gradient_calibration: \"%s\" is too long: an entry "
                         "has at most 1024 characters; type it again\n",
                         text);
      return;
  }
}

// `error` is the errno that the failed read left, which the C libraries of
// POSIX and Windows both set; 0 gets a plain "read error".
void report_read_error(dialogue& d, int error) {
  (void)std::fprintf(d.diagnostics(),
                     "gradient_calibration: cannot read standard input: %s; "
                     "nothing was calculated\n",
                     error != 0 ? std::strerror(error) : "read error");
}

// Writes one warning, "gradient_calibration: warning: " and `text`, and keeps
// `text` for a report.
void warn(dialogue& d, calibration_record& record, const char* text) {
  (void)std::fprintf(d.diagnostics(), "gradient_calibration: warning: %s\n",
                     text);
  record.warnings.emplace_back(text);
}

// A value the dialogue asks for: the prompt, where the answer goes, and
// where its text as typed goes, when it is kept.
struct question {
  const char* prompt;
  float* answer;
  std::string* typed = nullptr;
};

// Asks one question until a number is typed.
step_result ask(dialogue& d, const question& q) {
  for (;;) {
    if (!d.write(q.prompt) || !d.flush()) {
      return step_result::output_lost;
    }
    const skipped_space skipped = d.skip_to_entry();
    rejected_entry rejected;
    std::string ignored;
    switch (skipped.status == read_status::ok
                ? read_float(d.in(), *q.answer,
                             q.typed != nullptr ? *q.typed : ignored, rejected)
                : skipped.status) {
      case read_status::ok:
        d.entry_taken();
        return step_result::done;
      case read_status::end_of_input:
        return step_result::input_ended;
      case read_status::read_error:
        report_read_error(d, errno);
        return step_result::input_failed;
      case read_status::rejected:
        // The reader dropped the rest of the line, up to the end of the
        // input or through its line break.
        d.input_line_ended(std::feof(d.in()) == 0);
        report_rejected(d, rejected);
        break;
    }
  }
}

step_result ask_all(dialogue& d, const question* questions, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const step_result result = ask(d, questions[i]);
    if (result != step_result::done) {
      return result;
    }
  }
  return step_result::done;
}

// Asks for the menu number until one from the menu is typed. Other numbers
// are read again without a word, and without the prompt; entries that are
// not whole numbers get a message and the prompt again.
step_result ask_selection(dialogue& d, int& selection) {
  static constexpr char prompt[] = "Press number to select:  ";
  if (!d.write(prompt)) {
    return step_result::output_lost;
  }
  for (;;) {
    if (!d.flush()) {
      return step_result::output_lost;
    }
    const skipped_space skipped = d.skip_to_entry();
    rejected_entry rejected;
    int typed = 0;
    switch (skipped.status == read_status::ok
                ? read_integer(d.in(), typed, rejected)
                : skipped.status) {
      case read_status::ok:
        d.entry_taken();
        if (find_phantom(typed) != nullptr) {
          selection = typed;
          return step_result::done;
        }
        break;
      case read_status::end_of_input:
        return step_result::input_ended;
      case read_status::read_error:
        report_read_error(d, errno);
        return step_result::input_failed;
      case read_status::rejected:
        d.input_line_ended(std::feof(d.in()) == 0);
        report_rejected(d, rejected);
        if (!d.write(prompt)) {
          return step_result::output_lost;
        }
        break;
    }
  }
}

void warn_of_problem(dialogue& d, calibration_record& record, const char* value,
                     value_problem problem) {
  const char* what = "";
  switch (problem) {
    case value_problem::none:
      return;
    case value_problem::zero:
      what = "zero";
      break;
    case value_problem::negative:
      what = "negative";
      break;
    case value_problem::infinite:
      what = "infinite";
      break;
    case value_problem::not_a_number:
      what = "not a number";
      break;
  }
  const std::string text = std::string(value) + " is " + what;
  warn(d, record, text.c_str());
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

// Writes one warning for each likely mistake in the values typed. Whatever
// it finds, the run goes on unchanged.
void warn_of_mistakes(dialogue& d, calibration_record& record,
                      const phantom_entry& phantom,
                      const size_triple& phantom_size,
                      const gradient_calibration& old,
                      const size_triple& measured_size) {
  for (std::size_t i = 0; i < std::size(channels); ++i) {
    warn_of_problem(d, record, channels[i].true_size,
                    size_problem(phantom_size[i]));
  }
  warn_of_problem(d, record, "the old grdunt", calibration_problem(old.grdunt));
  warn_of_problem(d, record, "the old grnorm[0]",
                  calibration_problem(old.grnorm[0]));
  warn_of_problem(d, record, "the old grnorm[2]",
                  calibration_problem(old.grnorm[2]));
  for (std::size_t i = 0; i < std::size(channels); ++i) {
    warn_of_problem(d, record, channels[i].measured_size,
                    size_problem(measured_size[i]));
  }
  // %.7g shows every size typed with up to 7 significant digits as typed,
  // which is what a float holds.
  for (std::size_t i = 0; i < std::size(channels); ++i) {
    if (differs_too_much(measured_size[i], phantom_size[i])) {
      char text[160];
      (void)std::snprintf(
          text, sizeof text,
          "%s: measured %.7g mm, but the phantom is %.7g mm (%+.2f %%)",
          channels[i].channel, static_cast<double>(measured_size[i]),
          static_cast<double>(phantom_size[i]),
          percent_difference(measured_size[i], phantom_size[i]));
      warn(d, record, text);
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
    const std::string text =
        std::string(
            "the Z/1 and Y/2 sizes look exchanged; the questions come in the "
            "order X/0, Z/1, Y/2") +
        other_placement;
    warn(d, record, text.c_str());
  }
}

// Prints the new values and keeps them as printed.
bool write_results(dialogue& d, const gradient_calibration& updated,
                   calibration_record& record) {
  const float values[] = {updated.grdunt, updated.grnorm[0], updated.grnorm[1],
                          updated.grnorm[2]};
  static_assert(std::size(values) == std::tuple_size_v<printed_results>,
                "one text for each value");
  for (std::size_t i = 0; i < std::size(values); ++i) {
    char text[64];
    (void)std::snprintf(text, sizeof text, "%f",
                        static_cast<double>(values[i]));
    record.results[i] = text;
  }
  return std::fprintf(d.lines(),
                      "New gradient calibration values are:\n"
                      "  grdunt = %s\n"
                      "  grnorm[0] = %s\n"
                      "  grnorm[1] = %s\n"
                      "  grnorm[2] = %s\n",
                      record.results[0].c_str(), record.results[1].c_str(),
                      record.results[2].c_str(),
                      record.results[3].c_str()) >= 0;
}

step_result ask_other_phantom(dialogue& d, size_triple& phantom_size) {
  if (!d.write("Enter the dimensions of the phantom in use [mm]\n")) {
    return step_result::output_lost;
  }
  const question questions[] = {
      {"  X/0 direction: ", &phantom_size[0]},
      {"  Z/1 direction: ", &phantom_size[1]},
      {"  Y/2 direction: ", &phantom_size[2]},
  };
  return ask_all(d, questions, std::size(questions));
}

// A read error counts as the end of input: there is nothing left to wait
// for.
step_result wait_for_enter(dialogue& d) {
  if (!d.write("press enter to continue") || !d.flush()) {
    return step_result::output_lost;
  }
  int c = std::getc(d.in());
  while (c != EOF && c != '\n') {
    c = std::getc(d.in());
  }
  return step_result::done;
}

// Shows the menu and asks which phantom is in use; keeps the selection and
// the phantom's sizes in `record`, asking for them for a phantom typed in.
// Returns done with `phantom` set, or the step that ended the dialogue,
// `phantom` then unset.
step_result choose_phantom(dialogue& d, calibration_record& record,
                           const phantom_entry*& phantom) {
  if (!d.write("Which phantom is in use?\n")) {
    return step_result::output_lost;
  }
  for (const phantom_entry& entry : phantom_catalogue) {
    if (!d.write(entry.menu_line)) {
      return step_result::output_lost;
    }
  }

  int selection = 0;
  step_result result = ask_selection(d, selection);
  if (result != step_result::done) {
    return result;
  }
  if (std::fprintf(d.lines(), " Selected %d\n", selection) < 0) {
    return step_result::output_lost;
  }

  const phantom_entry& chosen = *find_phantom(selection);
  record.selection = selection;
  record.phantom_size = chosen.phantom_size;
  if (chosen.typed_in) {
    result = ask_other_phantom(d, record.phantom_size);
    if (result != step_result::done) {
      return result;
    }
  }
  phantom = &chosen;
  return step_result::done;
}

// Asks for the old grdunt, grnorm[0] and grnorm[2] and keeps them, and
// their texts as typed, in `record`; grnorm[1] is the reference channel, 1,
// never asked. Returns the step that ended the
// questions: done once all three are read.
step_result ask_old_values(dialogue& d, calibration_record& record) {
  if (!d.write("Give the old gradient normalization values.\n")) {
    return step_result::output_lost;
  }
  gradient_calibration& old = record.old;
  old.grnorm[1] = 1.0F;
  const question questions[] = {
      {"  grdunt:  ", &old.grdunt, &record.old_typed[0]},
      {"  grnorm:  ", &old.grnorm[0], &record.old_typed[1]},
      {"  grnorm.002:  ", &old.grnorm[2], &record.old_typed[2]},
  };
  return ask_all(d, questions, std::size(questions));
}

// Takes the three measured sizes into `record`: a size in `measured` is
// shown as if typed and marked as measured, an empty one is asked. Returns
// the step that ended it: done once all three are in.
step_result take_measured_sizes(dialogue& d, const measured_texts& measured,
                                calibration_record& record) {
  size_triple& measured_size = record.measured_size;
  const question size_questions[] = {
      {"Measured phantom size in X/0 direction [mm]: ", &measured_size[0]},
      {"Measured phantom size in Z/1 direction [mm]: ", &measured_size[1]},
      {"Measured phantom size in Y/2 direction [mm]: ", &measured_size[2]},
  };
  static_assert(std::size(size_questions) == std::tuple_size_v<measured_texts>,
                "one text for each size");
  for (std::size_t i = 0; i < std::size(size_questions); ++i) {
    const question& q = size_questions[i];
    if (measured[i].empty()) {
      const step_result result = ask(d, q);
      if (result != step_result::done) {
        return result;
      }
      continue;
    }
    // Converted as a typed size is, so that typing the screen's numbers
    // gives the same results.
    *q.answer = std::strtof(measured[i].c_str(), nullptr);
    record.size_measured[i] = true;
    if (std::fprintf(d.lines(), "%s%s\n", q.prompt, measured[i].c_str()) < 0) {
      return step_result::output_lost;
    }
  }
  return step_result::done;
}

// Reads the rest of the last value's line and warns when it holds text: it
// answers no question and, unlike text after an earlier value, would
// otherwise vanish unseen. An empty rest, or none at the end of the
// input, gets no warning.
void warn_of_text_after_last_value(dialogue& d, calibration_record& record) {
  const rest_of_line rest = read_rest_of_line(d.in());
  d.input_line_ended(rest.line_break);
  if (rest.has_text) {
    const std::string text =
        std::string("\"") + rest.text + "\" after the last value was not used";
    warn(d, record, text.c_str());
  }
}

// Returns true when the value typed as `typed` differs from `recorded`, a
// value as the results print it ("0.804211"), by more than half a unit of
// recorded's last decimal, that is beyond its printed digits. The typed
// text is read as the decimal number it is, not as the float it became. A
// recorded text that is not a number as a whole gives false; infinities
// and NaN differ from everything but an infinity of the same sign.
bool differs_beyond_digits(const std::string& typed,
                           const std::string& recorded) {
  char* end = nullptr;
  const double value = std::strtod(recorded.c_str(), &end);
  if (recorded.empty() || end != recorded.c_str() + recorded.size()) {
    return false;
  }
  const double typed_value = std::strtod(typed.c_str(), nullptr);
  if (!std::isfinite(value) || !std::isfinite(typed_value)) {
    return !(typed_value == value);
  }
  int decimals = 0;
  const std::size_t point = recorded.find('.');
  for (std::size_t i = point + 1;
       point != std::string::npos && i < recorded.size() &&
       recorded[i] >= '0' && recorded[i] <= '9';
       ++i) {
    ++decimals;
  }
  // A value that lies half a unit away rounds to the recorded one: the
  // slack keeps the binary form of such a tie from counting as a change.
  const double half_unit = 0.5 * std::pow(10.0, -decimals);
  return std::fabs(typed_value - value) > half_unit * (1.0 + 1e-9);
}

// Warns of each old value that differs from the one last set beyond that
// one's printed digits.
void warn_of_values_not_last_set(dialogue& d, calibration_record& record,
                                 const values_last_set& last_set) {
  const struct {
    const char* name;
    const std::string& typed;
    const std::string& recorded;
  } checks[] = {{"grdunt", record.old_typed[0], last_set.grdunt},
                {"grnorm[0]", record.old_typed[1], last_set.grnorm0},
                {"grnorm[2]", record.old_typed[2], last_set.grnorm2}};
  for (const auto& check : checks) {
    if (!differs_beyond_digits(check.typed, check.recorded)) {
      continue;
    }
    // The typed text is a number that strtof took whole: printable ASCII.
    const std::string text = std::string("the old ") + check.name + " " +
                             check.typed + " differs from " + check.recorded +
                             ", the new value computed on " + last_set.date +
                             "; if that value was set, check the one typed";
    warn(d, record, text.c_str());
  }
}

// Runs the dialogue up to its results; the sizes in `measured` are shown as
// if typed, not asked.
step_result calibrate_until_results(dialogue& d, const measured_texts& measured,
                                    calibration_record& record,
                                    const calibration_checks& checks) {
  const phantom_entry* phantom = nullptr;
  step_result result = choose_phantom(d, record, phantom);
  // A phantom that the images refuse is asked again: its sizes would make
  // a gradient error of what is another phantom.
  while (result == step_result::done && checks.phantom) {
    const std::string refused =
        checks.phantom(record.selection, record.phantom_size);
    if (refused.empty()) {
      break;
    }
    (void)std::fprintf(d.diagnostics(),
                       "gradient_calibration: %s: choose the phantom again\n",
                       refused.c_str());
    result = choose_phantom(d, record, phantom);
  }
  if (result == step_result::done) {
    result = ask_old_values(d, record);
  }
  if (result == step_result::done && checks.last_set != nullptr) {
    warn_of_values_not_last_set(d, record, *checks.last_set);
  }
  if (result == step_result::done) {
    result = take_measured_sizes(d, measured, record);
  }
  if (result != step_result::done) {
    return result;
  }
  warn_of_text_after_last_value(d, record);
  warn_of_mistakes(d, record, *phantom, record.phantom_size, record.old,
                   record.measured_size);
  if (!write_results(
          d, recalibrate(record.old, record.phantom_size, record.measured_size),
          record) ||
      !d.flush()) {
    return step_result::output_lost;
  }
  return step_result::done;
}

int report_lost_output(dialogue& d) {
  report(d, "cannot write to standard output");
  return exit_failed;
}

// Writes the message for a dialogue that ended early; a read error's own
// message is written where it happened.
void report_failure(dialogue& d, step_result result) {
  switch (result) {
    case step_result::done:
    case step_result::input_failed:
      return;
    case step_result::input_ended:
      report(d,
             "input ended before all values were read; nothing was "
             "calculated");
      return;
    case step_result::output_lost:
      (void)report_lost_output(d);
      return;
  }
}

}  // namespace

step_result other_phantom(const console& io, size_triple& phantom_size) {
  dialogue d(io);
  return ask_other_phantom(d, phantom_size);
}

step_result pause(const console& io) {
  dialogue d(io);
  const step_result result = wait_for_enter(d);
  report_failure(d, result);
  return result;
}

step_result calibrate(const console& io, const measured_texts& measured,
                      calibration_record& record,
                      const calibration_checks& checks) {
  dialogue d(io);
  const step_result result =
      calibrate_until_results(d, measured, record, checks);
  report_failure(d, result);
  return result;
}

int run_calibration(const console& io) {
  calibration_record record;
  step_result result = calibrate(io, {}, record);
  if (result == step_result::done) {
    result = pause(io);
  }
  return exit_status(result);
}

int exit_status(step_result result) {
  return result == step_result::done ? exit_completed : exit_failed;
}

int report_output_lost(const console& io) {
  dialogue d(io);
  return report_lost_output(d);
}

}  // namespace gradcal
