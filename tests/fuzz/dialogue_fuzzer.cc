// Drives the whole dialogue with the fuzzer's bytes as the operator's input
// and checks what it writes, not only that it survives:
//   - the dialogue ends, with status 0 when and only when it printed results;
//   - results come only from typed values: every value read, and every entry
//     rejected, took at least one character that is not white space;
//   - an entry is taken whole: in a run without rejected entries, the
//     selection and every value are whole blank-delimited entries of the
//     input, each a number as strtof reads it to its end;
//   - a selection is accepted at most once, and only from 1 to 4;
//   - the screen is nothing but the program's own texts, in dialogue order;
//   - every question asked again follows one rejected-entry diagnostic;
//     warnings come only in a completed run, and on standard error only;
//     standard error holds nothing else but the final input-ended line.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "app/screen_texts.h"
#include "calculator/calibration_dialogue.h"

namespace {

using namespace gradcal_test;  // the program's texts

// Collects what one stream received.
struct memory_output {
  memory_output() { file = open_memstream(&data, &size); }
  ~memory_output() {
    (void)std::fclose(file);
    std::free(data);
  }
  memory_output(const memory_output&) = delete;
  memory_output& operator=(const memory_output&) = delete;

  std::string text() {
    (void)std::fflush(file);
    return std::string(data, size);
  }

  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* file = nullptr;
};

[[noreturn]] void fail(const char* what, const std::string& out,
                       const std::string& err) {
  (void)std::fprintf(
      stderr, "invariant broken: %s\n--- stdout ---\n%s\n--- stderr ---\n%s\n",
      what, out.c_str(), err.c_str());
  std::abort();
}

// Reads the screen as the dialogue must have written it, text by text.
class screen_reader {
 public:
  explicit screen_reader(const std::string& screen) : screen_(screen) {}

  bool at_end() const { return at_ == screen_.size(); }

  bool take(const std::string& text) {
    if (screen_.compare(at_, text.size(), text) != 0) {
      return false;
    }
    at_ += text.size();
    return true;
  }

  // Takes the prompt once or more; counts the repeats.
  bool take_prompt(const std::string& prompt) {
    if (!take(prompt)) {
      return false;
    }
    while (take(prompt)) {
      ++repeats_;
    }
    return true;
  }

  // Takes "%f" of some value and the line break after it.
  bool take_value_line() {
    std::size_t end = screen_.find('\n', at_);
    if (end == std::string::npos) {
      return false;
    }
    const std::string value = screen_.substr(at_, end - at_);
    if (!is_printed_float(value)) {
      return false;
    }
    at_ = end + 1;
    return true;
  }

  int repeats() const { return repeats_; }

 private:
  static bool is_printed_float(const std::string& value) {
    std::string magnitude = value;
    if (!magnitude.empty() && magnitude[0] == '-') {
      magnitude.erase(0, 1);
    }
    if (magnitude == "inf" || magnitude == "nan") {
      return true;
    }
    const std::size_t point = magnitude.find('.');
    if (point == std::string::npos || point == 0 ||
        magnitude.size() - point - 1 != 6) {
      return false;
    }
    for (std::size_t i = 0; i < magnitude.size(); ++i) {
      if (i != point && (magnitude[i] < '0' || magnitude[i] > '9')) {
        return false;
      }
    }
    return true;
  }

  const std::string& screen_;
  std::size_t at_ = 0;
  int repeats_ = 0;
};

// Takes the prompts of a run of questions in turn. Returns false when the
// screen ends after one of them, as it does where input ended.
bool take_questions(screen_reader& screen,
                    std::initializer_list<std::string> prompts,
                    const std::string& out, const std::string& err) {
  for (const std::string& prompt : prompts) {
    if (!screen.take_prompt(prompt)) {
      fail("the questions in order", out, err);
    }
    if (screen.at_end()) {
      return false;
    }
  }
  return true;
}

// Follows the screen through the dialogue; returns true when it shows the
// whole run with its results, false when it stops where input ended.
// Anything else breaks an invariant.
bool check_screen(screen_reader& screen, int& selection, int& values,
                  const std::string& out, const std::string& err) {
  if (!screen.take(menu) || !screen.take_prompt(select_prompt)) {
    fail("menu and selection prompt", out, err);
  }
  if (screen.at_end()) {
    return false;
  }
  for (int number = 1; number <= 4; ++number) {
    if (screen.take(selected(std::to_string(number)))) {
      if (selection != 0) {
        fail("one selection only", out, err);
      }
      selection = number;
    }
  }
  if (selection == 0) {
    fail("a selection from 1 to 4", out, err);
  }
  values = selection == 4 ? 10 : 7;
  if (selection == 4) {
    if (!screen.take(other_heading)) {
      fail("heading for other sizes", out, err);
    }
    if (!take_questions(screen,
                        {other_x_prompt, other_z_prompt, other_y_prompt}, out,
                        err)) {
      return false;
    }
  }
  if (!screen.take(old_values_heading)) {
    fail("heading for the old values", out, err);
  }
  if (!take_questions(screen,
                      {grdunt_prompt, grnorm_prompt, grnorm2_prompt, x_prompt,
                       z_prompt, y_prompt},
                      out, err)) {
    return false;
  }
  if (!screen.take(results_heading)) {
    fail("results heading", out, err);
  }
  for (const std::string& label : result_labels) {
    if (!screen.take(label) || !screen.take_value_line()) {
      fail("result line", out, err);
    }
  }
  if (!screen.take(pause_prompt) || !screen.at_end()) {
    fail("closing pause and nothing after it", out, err);
  }
  return true;
}

bool is_white_space(char c) {
  static constexpr char white_space[] = {' ', '\t', '\n', '\v', '\f', '\r'};
  return std::memchr(white_space, c, sizeof white_space) != nullptr;
}

std::vector<std::string> entries_of(const std::vector<char>& input) {
  std::vector<std::string> entries;
  std::string entry;
  for (const char c : input) {
    if (is_white_space(c)) {
      if (!entry.empty()) {
        entries.push_back(entry);
      }
      entry.clear();
    } else {
      entry.push_back(c);
    }
  }
  if (!entry.empty()) {
    entries.push_back(entry);
  }
  return entries;
}

bool is_whole_float(const std::string& entry) {
  char* end = nullptr;
  (void)std::strtof(entry.c_str(), &end);
  return !entry.empty() && entry.size() <= 1024 &&
         end == entry.c_str() + entry.size();
}

constexpr int not_a_menu_value = -1000;

// Returns the value of an optional sign and decimal digits, held to -10 to
// 10 (both outside the menu), and not_a_menu_value for anything else.
int menu_value(const std::string& entry) {
  const bool signed_entry = entry[0] == '+' || entry[0] == '-';
  const std::size_t first = signed_entry ? 1 : 0;
  if (first == entry.size() || entry.size() > 1024) {
    return not_a_menu_value;
  }
  int magnitude = 0;
  for (std::size_t i = first; i < entry.size(); ++i) {
    if (entry[i] < '0' || entry[i] > '9') {
      return not_a_menu_value;
    }
    magnitude = std::min(magnitude * 10 + (entry[i] - '0'), 10);
  }
  return entry[0] == '-' ? -magnitude : magnitude;
}

// In a completed run without rejected entries, the entries of the input
// must be: numbers outside the menu, the selection, and one whole number
// for each value asked after it.
bool entries_taken_whole(const std::vector<std::string>& entries, int selection,
                         int values) {
  std::size_t i = 0;
  while (i < entries.size() && menu_value(entries[i]) != selection) {
    const int value = menu_value(entries[i]);
    if (value >= 1 && value <= 4) {
      return false;  // a menu number that was not taken
    }
    if (value == not_a_menu_value) {
      return false;  // not a number, yet not rejected
    }
    ++i;
  }
  if (i == entries.size()) {
    return false;
  }
  for (int read = 1; read < values; ++read) {
    ++i;
    if (i >= entries.size() || !is_whole_float(entries[i])) {
      return false;
    }
  }
  return true;
}

int count_lines(const std::string& text, const std::string& start,
                const std::string& end) {
  int count = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t line_end = text.find('\n', at);
    if (line_end == std::string::npos) {
      return -1;  // a diagnostic without its line break
    }
    const std::string line = text.substr(at, line_end - at);
    const std::size_t start_length = start.size();
    const std::size_t end_length = end.size();
    if (line.size() >= start_length + end_length &&
        line.compare(0, start_length, start) == 0 &&
        line.compare(line.size() - end_length, end_length, end) == 0) {
      ++count;
    }
    at = line_end + 1;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::vector<char> input(data, data + size);
  std::FILE* in = size > 0 ? fmemopen(input.data(), size, "r") : std::tmpfile();
  memory_output out;
  memory_output err;
  const int status = gradcal::run_calibration({in, out.file, err.file});
  (void)std::fclose(in);

  const std::string screen_text = out.text();
  const std::string err_text = err.text();
  screen_reader screen(screen_text);
  int selection = 0;
  int values = 0;
  const bool completed =
      check_screen(screen, selection, values, screen_text, err_text);

  const bool ended_early =
      err_text.size() >= input_ended.size() &&
      err_text.compare(err_text.size() - input_ended.size(), input_ended.size(),
                       input_ended) == 0;
  if (completed != (status == gradcal::exit_completed)) {
    fail("results printed exactly when the run completed", screen_text,
         err_text);
  }
  if (completed == ended_early || (!completed && status != 1)) {
    fail("input ended: message and status 1, without results", screen_text,
         err_text);
  }
  const int rejected = count_lines(err_text, rejected_start, rejected_end);
  const int warnings = count_lines(err_text, warning_start, "");
  const int lines = count_lines(err_text, "", "");
  if (rejected != screen.repeats() ||
      lines != rejected + warnings + (ended_early ? 1 : 0)) {
    fail("one diagnostic for each question asked again, and nothing else",
         screen_text, err_text);
  }
  if (warnings > 0 && !completed) {
    fail("warnings only in a completed run", screen_text, err_text);
  }
  if (completed) {
    std::size_t typed = 0;
    for (std::size_t i = 0; i < size; ++i) {
      typed += is_white_space(static_cast<char>(data[i])) ? 0 : 1;
    }
    if (typed <
        static_cast<std::size_t>(values) + static_cast<std::size_t>(rejected)) {
      fail("every value typed", screen_text, err_text);
    }
    if (rejected == 0 &&
        !entries_taken_whole(entries_of(input), selection, values)) {
      fail("entries taken whole", screen_text, err_text);
    }
  }
  return 0;
}
