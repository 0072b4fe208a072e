/*
 * Keeps the calibration history around a run and prints it back. For a recorded run, open_history
 * fills a history_session, last_set_for draws the previously set values from it for the dialogue's
 * checks, calibration_entry turns the finished record into a history_entry, and record_run stores
 * that entry through the same session. The database has to be open before the first question,
 * because its failure message says that nothing was asked. Listing is a separate path:
 * list_history opens the database for reading, fetches the entries and hands them to list_text or
 * list_json. Both of these group neighbouring entries by scanner, so they depend on one scanner's
 * runs arriving next to each other.
 */
#include "app/history_runs.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "base/text_forms.h"
#include "calculator/phantom_catalogue.h"
#include "calculator/recalibration.h"
#include "history/history_schema.h"
#include "measurement/phantom_combination.h"

#ifndef GRADIENT_CALIBRATION_VERSION
#error "GRADIENT_CALIBRATION_VERSION must be defined by the build"
#endif

namespace gradcal {
namespace {

// Messages about the history show its path in this form, so it passes through terminal_text before
// it reaches the terminal.
std::string quoted(const std::string& path) {
  return "\"" + terminal_text(path) + "\"";
}

// The value of `entry` named `name` as printed, or "".
std::string new_value(const history_entry& entry, const std::string& name) {
  // The first match wins. A name that is absent gives the same empty text as a value recorded as
  // empty, so callers cannot tell the two apart.
  for (const recorded_value& value : entry.values) {
    if (value.name == name) {
      return value.new_text;
    }
  }
  return {};
}

// Whether the run's sizes were measured, typed or both.
const char* sources_of(const history_entry& entry) {
  bool measured = false;
  bool typed = false;
  // Sizes that are not present count for neither side, so an entry with one typed size and the
  // rest missing is "typed".
  for (const recorded_size& size : entry.sizes) {
    if (size.present) {
      (size.measured ? measured : typed) = true;
    }
  }
  if (measured && typed) {
    return "measured and typed";
  }
  return measured ? "measured" : typed ? "typed" : "no sizes";
}

// "2026-12-18T10:15:00Z" as "2026-12-18 10:15:00 UTC"; other text as it is.
std::string shown_time(const std::string& recorded_at) {
  // The length is tested first, so indexes 10 and 19 exist when they are read. Only the length and
  // the two letters are checked, not the digits.
  if (recorded_at.size() == 20 && recorded_at[10] == 'T' &&
      recorded_at[19] == 'Z') {
    // Characters 0 to 9 are the date and 11 to 18 the time; the T at 10 and the Z at 19 are
    // dropped.
    return recorded_at.substr(0, 10) + " " + recorded_at.substr(11, 8) + " UTC";
  }
  return terminal_text(recorded_at);
}

// The order matters: calibration_entry pairs these names by index with the old texts, the results
// and the uncertainties, and list_text prints them in this order. A change here needs the same
// change in those arrays.
const char* value_names[] = {"grdunt", "grnorm[0]", "grnorm[1]", "grnorm[2]"};

// Two entries belong to one scanner only if all six texts are equal, so a run with a different
// station or name gets a heading of its own in both listings.
bool same_scanner(const scanner_identity& a, const scanner_identity& b) {
  return a.manufacturer == b.manufacturer && a.model == b.model &&
         a.serial_number == b.serial_number && a.station == b.station &&
         a.field_strength == b.field_strength && a.name == b.name;
}

// Builds the whole listing as one string, with a heading per stretch of equal scanners and the
// runs indented below it. New values are printed for calibrations only.
std::string list_text(const std::vector<history_entry>& entries) {
  std::string text;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const history_entry& entry = entries[i];
    if (i == 0 || !same_scanner(entry.scanner, entries[i - 1].scanner)) {
      // The heading states the number of runs before they are printed, so this looks ahead from i
      // to the end of the stretch. For scanners A, A, B it counts 2 at the first A, is skipped at
      // the second, and counts 1 at B.
      std::size_t count = 0;
      for (std::size_t j = i; j < entries.size() &&
                              same_scanner(entries[j].scanner, entry.scanner);
           ++j) {
        ++count;
      }
      text += std::string(i == 0 ? "" : "\n") + "Scanner " +
              terminal_text(scanner_words(entry.scanner)) + ": " +
              std::to_string(count) + (count == 1 ? " run" : " runs") + "\n";
    }
    text +=
        "  " + shown_time(entry.recorded_at) + "  " +
        (entry.kind == run_kind::calibration ? "calibration" : "measurement") +
        (entry.phantom.empty() ? "" : ", " + terminal_text(entry.phantom)) +
        ", " + sources_of(entry) + "\n    sizes:";
    // Each channel is printed even when it has no size, as "none", so a gap in the run stays
    // visible.
    for (std::size_t channel = 0; channel < channel_count; ++channel) {
      const recorded_size& size = entry.sizes[channel];
      text +=
          std::string(channel == 0 ? " " : ", ") + channel_names[channel] + " ";
      if (!size.present) {
        text += "none";
        continue;
      }
      text += fixed_text(size.size_mm, 2) + " mm";
      // A true size of 0 would make the division below meaningless, so the deviation is then left
      // out and the size stands alone.
      if (size.has_true_size && size.true_mm != 0.0) {
        // The sign is always printed: 198.5 mm against a true 200 mm gives 100 * -1.5 / 200, shown
        // as " (-0.75 %)".
        char deviation[48];
        (void)std::snprintf(
            deviation, sizeof deviation, " (%+.2f %%)",
            100.0 * (size.size_mm - size.true_mm) / size.true_mm);
        text += deviation;
      }
    }
    text += "\n";
    if (entry.kind == run_kind::calibration) {
      text += "    new:";
      for (std::size_t v = 0; v < std::size(value_names); ++v) {
        text += std::string(v == 0 ? " " : ", ") + value_names[v] + " " +
                terminal_text(new_value(entry, value_names[v]));
      }
      text += "\n";
    }
  }
  return text;
}

// A size's budget as the JSON of a measurement gives it, "{"edges":
// 0.005, ...}", or null for a size without one.
std::string json_budget(const recorded_size& size) {
  // The null keeps a size without a budget distinct from one whose terms are all zero.
  if (!size.has_budget) {
    return "null";
  }
  std::string text = "{";
  // budget_terms and budget_mm are parallel, so the term's index picks both the key and the value.
  for (std::size_t term = 0; term < budget_term_count; ++term) {
    text += std::string(term == 0 ? "" : ", ") +
            json_string(budget_terms[term]) + ": " +
            json_number(size.budget_mm[term], 3);
  }
  return text + "}";
}

// A size's verdict as the JSON of a measurement gives it, or null for a
// size without one; what was not judged is null.
std::string json_verdict(const recorded_verdict& verdict) {
  if (!verdict.given) {
    return "null";
  }
  // The first argument decides whether there is an answer at all: flag(false, true) is null, not
  // true. A reader of the JSON can thus tell "not judged" from "judged and failed".
  const auto flag = [](bool given, bool value) {
    return std::string(!given ? "null" : value ? "true" : "false");
  };
  return "{\"deviation_percent\": " +
         json_number(verdict.deviation_percent, 3) +
         ", \"uncertainty_percent\": " +
         (verdict.has_uncertainty ? json_number(verdict.uncertainty_percent, 3)
                                  : std::string("null")) +
         ", \"within_noise\": " +
         flag(verdict.has_uncertainty, verdict.within_noise) +
         ", \"within_tolerance\": " +
         flag(verdict.tolerance_checked, verdict.within_tolerance) + "}";
}

// Gives one object per channel, in channel order, whether or not the run has a size for it. A
// missing size carries only its channel and a null source; a present one has all the keys, with
// null where something is not known.
std::string json_sizes(const history_entry& entry) {
  std::string text = "[";
  for (std::size_t channel = 0; channel < channel_count; ++channel) {
    const recorded_size& size = entry.sizes[channel];
    text += std::string(channel == 0 ? "" : ", ") +
            "{\"channel\": " + json_string(channel_names[channel]);
    if (size.present) {
      // The true size can be known and still be 0; true_mm is then printed while deviation_percent
      // is null, which avoids the division by zero.
      const bool deviation_known = size.has_true_size && size.true_mm != 0.0;
      text +=
          ", \"source\": " + json_string(size.measured ? "measured" : "typed") +
          ", \"size_mm\": " + json_number(size.size_mm, 2) + ", \"true_mm\": " +
          (size.has_true_size ? json_number(size.true_mm, 2) : "null") +
          ", \"deviation_percent\": " +
          (deviation_known
               ? json_number(
                     100.0 * (size.size_mm - size.true_mm) / size.true_mm, 2)
               : "null") +
          ", \"uncertainty_mm\": " +
          (size.has_uncertainty ? json_number(size.uncertainty_mm, 3)
                                : "null") +
          ", \"uncertainty_budget_mm\": " + json_budget(size) +
          ", \"from_series\": " + json_string(size.from_series) +
          ", \"verdict\": " + json_verdict(size.verdict);
    } else {
      text += ", \"source\": null";
    }
    text += "}";
  }
  return text + "]";
}

// An empty list gives "[]", so warnings and notes are arrays in the JSON even when there are none.
std::string json_texts(const std::vector<std::string>& texts) {
  std::string text = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    text += (i == 0 ? "" : ", ") + json_string(texts[i]);
  }
  return text + "]";
}

// The "named" key is derived with is_unnamed, the same test by which last_set_for decides whether
// to look for earlier values.
std::string json_scanner(const scanner_identity& scanner) {
  return "{\"manufacturer\": " + json_string(scanner.manufacturer) +
         ", \"model\": " + json_string(scanner.model) +
         ", \"serial_number\": " + json_string(scanner.serial_number) +
         ", \"station\": " + json_string(scanner.station) +
         ", \"field_strength\": " + json_string(scanner.field_strength) +
         ", \"name\": " + json_string(scanner.name) +
         ", \"named\": " + (is_unnamed(scanner) ? "false" : "true") + "}";
}

// Writes the nested JSON in a single pass, so brackets opened for one scanner are closed only when
// the next one starts or the loop ends. For scanners A, A, B the runs array of A stays open over
// two entries and is closed just before the object of B.
std::string list_json(const std::vector<history_entry>& entries) {
  std::string text = "{\"scanners\": [";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const history_entry& entry = entries[i];
    const bool first_of_scanner =
        i == 0 || !same_scanner(entry.scanner, entries[i - 1].scanner);
    if (first_of_scanner) {
      // From the second scanner on, the "]}, " first closes the previous scanner's runs array and
      // object.
      text += std::string(i == 0 ? "" : "]}, ") +
              "\n  {\"scanner\": " + json_scanner(entry.scanner) +
              ", \"runs\": [";
    }
    // The comma separates runs within one scanner; the first run follows directly on the opening
    // bracket and must not have one.
    text += std::string(first_of_scanner ? "" : ",") + "\n    {" +
            "\"recorded_at\": " + json_string(entry.recorded_at) +
            ", \"kind\": " +
            json_string(entry.kind == run_kind::calibration ? "calibration"
                                                            : "measurement") +
            ", \"program_version\": " + json_string(entry.version) +
            ", \"phantom\": " + json_string(entry.phantom) +
            ", \"tolerance_percent\": " +
            (entry.has_tolerance ? json_number(entry.tolerance_percent, 3)
                                 : std::string("null")) +
            ", \"sources\": " + json_string(sources_of(entry)) +
            ", \"sizes\": " + json_sizes(entry) + ", \"old_values\": {";
    // Old values, new values and their uncertainties are three objects with the same keys in the
    // same order. An entry without values gives three empty objects.
    for (std::size_t v = 0; v < entry.values.size(); ++v) {
      text += (v == 0 ? "" : ", ") + json_string(entry.values[v].name) + ": " +
              json_string(entry.values[v].old_text);
    }
    text += "}, \"new_values\": {";
    for (std::size_t v = 0; v < entry.values.size(); ++v) {
      text += (v == 0 ? "" : ", ") + json_string(entry.values[v].name) + ": " +
              json_string(entry.values[v].new_text);
    }
    text += "}, \"new_value_uncertainties\": {";
    for (std::size_t v = 0; v < entry.values.size(); ++v) {
      text += (v == 0 ? "" : ", ") + json_string(entry.values[v].name) + ": " +
              (entry.values[v].has_uncertainty
                   ? json_number(entry.values[v].uncertainty, 9)
                   : std::string("null"));
    }
    text += "}, \"warnings\": " + json_texts(entry.warnings) +
            ", \"notes\": " + json_texts(entry.notes) +
            ", \"verdict\": " + json_string(entry.verdict) + "}";
  }
  // With entries, the first "]}" closes the last scanner and the second closes the scanners array
  // and the whole object. Without entries no scanner was opened, so one is enough.
  text += entries.empty() ? "]}\n" : "]}\n]}\n";
  return text;
}

}  // namespace

// Opens the history for writing and leaves it in `session`, which the caller may use only when
// exit_completed is returned. A migration counts as success and is only reported.
int open_history(const console& io, const std::string& path,
                 history_session& session) {
  session.path = path;
  const history_status opened = calibration_history::open(
      path, calibration_history::access::write, session.db);
  if (!opened.ok()) {
    write_message(io, "cannot use the calibration history " + quoted(path) +
                          ": " + opened.phrase +
                          "; nothing was asked or recorded");
    return exit_failed;
  }
  // A migrated_from of 0 means that no migration took place.
  if (session.db->migrated_from() != 0) {
    write_message(io, "note: the calibration history " + quoted(path) +
                          " is migrated from schema version " +
                          std::to_string(session.db->migrated_from()) + " to " +
                          std::to_string(history_schema_version) +
                          "; a copy of it as it was is kept as " +
                          quoted(session.db->migrated_copy()));
  }
  return exit_completed;
}

// Gives the values that the latest entry found for this scanner had set, or nothing. A failed read
// is reported but does not stop the run: the dialogue goes on without the check of the old values.
std::optional<values_last_set> last_set_for(const console& io,
                                            const history_session& session,
                                            const scanner_identity& scanner) {
  // Runs of an unnamed scanner cannot be told apart by scanner, and a session without a database
  // has nothing to read; neither is an error, so no message is written.
  if (is_unnamed(scanner) || session.db == nullptr) {
    return std::nullopt;
  }
  std::vector<history_entry> last;
  const history_status read = session.db->runs_of(scanner, 1, true, last);
  if (!read.ok()) {
    write_message(io, "note: the calibration history " + quoted(session.path) +
                          " could not be read, so the old values are not "
                          "checked: " +
                          read.phrase);
    return std::nullopt;
  }
  if (last.empty()) {
    return std::nullopt;
  }
  // grnorm[1] is left out because the dialogue never asks for it. The first ten characters of the
  // time are the date, "2026-12-18" from "2026-12-18T10:15:00Z".
  return values_last_set{
      new_value(last[0], "grdunt"), new_value(last[0], "grnorm[0]"),
      new_value(last[0], "grnorm[2]"), last[0].recorded_at.substr(0, 10)};
}

// Needs a session with an open database, as session.db is used without a test for null. A failure
// is reported here, so the caller only has to turn false into its exit status.
bool record_run(const console& io, const history_session& session,
                const history_entry& entry) {
  const history_status recorded = session.db->record(entry);
  if (!recorded.ok()) {
    write_message(io, "the run is NOT recorded in the calibration history " +
                          quoted(session.path) + ": " + recorded.phrase);
    return false;
  }
  return true;
}

std::string recorded_now() {
  return utc_timestamp(static_cast<long long>(std::time(nullptr)));
}

// Judges one size and keeps apart what could not be judged: the flags in the result say which of
// its numbers count.
recorded_verdict verdict_of(double size_mm, bool has_uncertainty,
                            double uncertainty_mm, double true_mm,
                            double tolerance_percent) {
  recorded_verdict verdict;
  // judge_size takes a plain number, so a missing uncertainty goes in as 0. What it then says
  // about noise has no basis and is discarded below through has_uncertainty.
  const size_verdict judged =
      judge_size(size_mm, has_uncertainty ? uncertainty_mm : 0.0, true_mm,
                 tolerance_percent);
  // Without a finite deviation there is nothing to judge, so the verdict goes back without `given`
  // being set.
  if (!std::isfinite(judged.deviation_percent)) {
    return verdict;
  }
  verdict.given = true;
  verdict.deviation_percent = judged.deviation_percent;
  verdict.has_uncertainty =
      has_uncertainty && std::isfinite(judged.uncertainty_percent);
  verdict.uncertainty_percent =
      verdict.has_uncertainty ? judged.uncertainty_percent : 0.0;
  verdict.within_noise = verdict.has_uncertainty && judged.within_noise;
  verdict.tolerance_checked = judged.tolerance_given;
  verdict.within_tolerance = judged.within_tolerance;
  return verdict;
}

// `measured` is read only for channels that the record marks as measured, so a run with typed
// sizes alone can pass value-initialised channels.
history_entry calibration_entry(
    const calibration_record& record,
    const std::array<measured_channel, channel_count>& measured,
    const scanner_identity& scanner, const std::vector<std::string>& notes) {
  history_entry entry;
  entry.kind = run_kind::calibration;
  entry.recorded_at = recorded_now();
  entry.version = GRADIENT_CALIBRATION_VERSION;
  entry.scanner = scanner;
  const phantom_entry* phantom = find_phantom(record.selection);
  entry.phantom = phantom != nullptr ? phantom->name : "";
  // Typed sizes keep an uncertainty of 0 here, so in a mixed run only the measured ones add to the
  // uncertainty of the new values.
  std::array<double, channel_count> size_uncertainty = {};
  bool any_measured = false;
  for (std::size_t i = 0; i < channel_count; ++i) {
    recorded_size& size = entry.sizes[i];
    size.present = true;
    size.measured = record.size_measured[i];
    size.size_mm = record.measured_size[i];
    size.has_true_size = true;
    size.true_mm = record.phantom_size[i];
    if (size.measured) {
      size.has_uncertainty = true;
      size.uncertainty_mm = measured[i].uncertainty_mm;
      size.has_budget = true;
      size.budget_mm = measured[i].budget_mm;
      size.from_series = measured[i].from_series;
      size_uncertainty[i] = measured[i].uncertainty_mm;
      any_measured = true;
    }
    size.verdict = verdict_of(size.size_mm, size.has_uncertainty,
                              size.uncertainty_mm, size.true_mm, 0.0);
  }
  // With typed sizes alone this is never computed, and any_measured keeps its contents out of the
  // entry.
  calibration_uncertainty u;
  if (any_measured) {
    u = recalibration_uncertainty(record.old, record.phantom_size,
                                  record.measured_size, size_uncertainty);
  }
  // grnorm[1], the reference channel, is never asked: it is 1.
  const std::string old_texts[] = {record.old_typed[0], record.old_typed[1],
                                   "1", record.old_typed[2]};
  // The same order as value_names, which the loop below uses as the common index.
  const double uncertainties[] = {u.grdunt, u.grnorm[0], u.grnorm[1],
                                  u.grnorm[2]};
  for (std::size_t v = 0; v < std::size(value_names); ++v) {
    recorded_value value;
    value.name = value_names[v];
    value.old_text = old_texts[v];
    value.new_text = record.results[v];
    // Stored as the report shows it, to two significant digits.
    value.has_uncertainty = any_measured && std::isfinite(uncertainties[v]);
    // The value goes through its rounded text and back, so 0.0012345 is stored as 0.0012. Without
    // a known uncertainty a 0 is stored, and has_uncertainty tells it from a real zero.
    value.uncertainty =
        value.has_uncertainty
            ? std::strtod(significant_text(uncertainties[v], 2).c_str(),
                          nullptr)
            : 0.0;
    entry.values.push_back(std::move(value));
  }
  entry.warnings = record.warnings;
  entry.notes = notes;
  entry.verdict =
      record.warnings.empty()
          ? std::string("no warnings")
          : std::to_string(record.warnings.size()) +
                (record.warnings.size() == 1 ? " warning" : " warnings");
  return entry;
}

// Runs the dialogue between opening the history and recording into it, so an unusable history ends
// the run before the user has typed anything.
int run_recorded_calibration(const console& io, const std::string& path,
                             const std::string& scanner_name) {
  history_session session;
  if (open_history(io, path, session) != exit_completed) {
    return exit_failed;
  }
  scanner_identity scanner;
  // Only the name is known without images; the other identity texts stay as they are constructed.
  scanner.name = scanner_name;
  const std::optional<values_last_set> last =
      last_set_for(io, session, scanner);
  calibration_record record;
  calibration_checks checks;
  // The checks hold a pointer into `last`, which therefore has to live until calibrate returns.
  // Null means there are no earlier values to compare with.
  checks.last_set = last ? &*last : nullptr;
  step_result result = calibrate(io, {}, record, checks);
  // Starts as true so that a dialogue that ends early, with nothing to record, returns its own
  // status and not a recording failure.
  bool recorded = true;
  if (result == step_result::done) {
    // The run is recorded before the pause, so it is already stored if the user ends the program
    // there.
    recorded =
        record_run(io, session, calibration_entry(record, {}, scanner, {}));
    result = pause(io);
  }
  // A run that could not be recorded fails even when the dialogue itself was completed.
  return recorded ? exit_status(result) : exit_failed;
}

// Output is built in full before anything is written, so a history that cannot be read leaves
// `out` untouched.
int list_history(const console& io, const std::string& path,
                 const std::string& filter, bool json) {
  std::unique_ptr<calibration_history> db;
  history_status status =
      calibration_history::open(path, calibration_history::access::read, db);
  std::vector<history_entry> entries;
  if (status.ok()) {
    status = db->runs(filter, entries);
  }
  if (!status.ok()) {
    write_message(io, "cannot read the calibration history " + quoted(path) +
                          ": " + status.phrase);
    return exit_failed;
  }
  // A history with a newer schema can still be listed; the note goes out as a message, apart from
  // the listing, so the JSON stays parseable.
  if (db->schema_version() > history_schema_version) {
    write_message(io, "note: the calibration history " + quoted(path) +
                          " has a newer schema; it is read, not written");
  }
  std::string text = json ? list_json(entries) : list_text(entries);
  // Only the text form gets a sentence for an empty result; the JSON form stays an object with an
  // empty scanners array.
  if (!json && entries.empty()) {
    text = filter.empty() ? "No runs recorded.\n"
                          : "No runs recorded for scanner " +
                                terminal_text(filter) + ".\n";
  }
  // The flush is needed because fputs may only fill the buffer: a full disk can show up first when
  // the buffer is written out.
  if (std::fputs(text.c_str(), io.out) < 0 || std::fflush(io.out) != 0 ||
      std::ferror(io.out) != 0) {
    return report_output_lost(io);
  }
  return exit_completed;
}

}  // namespace gradcal
