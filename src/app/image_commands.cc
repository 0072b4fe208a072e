#include "app/image_commands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_line.h"
#include "base/civil_days.h"
#include "base/text_forms.h"
#include "calculator/calibration_dialogue.h"
#include "calculator/phantom_catalogue.h"
#include "calculator/recalibration.h"
#include "network/image_reception.h"
#include "outputs/measurement_printout.h"
#include "outputs/report.h"
#include "outputs/report_content.h"
#include "study/phantom_check.h"
#include "study/phantom_images.h"
#ifdef GRADIENT_CALIBRATION_HISTORY
#include "app/history_runs.h"
#endif

#ifndef GRADIENT_CALIBRATION_VERSION
#error "GRADIENT_CALIBRATION_VERSION must be defined by the build"
#endif

namespace gradcal {
namespace {

// True when the history keys its budget terms as the measurement names its
// budget's parts, one for one and in the same order.
constexpr bool budget_terms_match() {
  if (std::size(budget_terms) != std::size(budget_parts)) {
    return false;
  }
  for (std::size_t i = 0; i < std::size(budget_parts); ++i) {
    if (std::string_view(budget_terms[i]) != budget_parts[i].name) {
      return false;
    }
  }
  return true;
}
static_assert(budget_terms_match(), "the history keeps every budget part");

// Writes the report and says where; returns false, with the reason written,
// when it could not be written.
bool write_report_file(const console& io, const std::string& path,
                       const report_content& report) {
  const plain_status written = write_report(path, report_html(report));
  if (!written.ok()) {
    write_message(
        io, "cannot write the report \"" + path + "\": " + written.phrase);
    return false;
  }
  write_message(io, "report written to \"" + path + "\"");
  return true;
}

// Lists the studies found, each with its series, and how to pick one;
// `asked` is the beginning of a UID that --study gave, if any.
void list_studies(const console& io, const image_measurement& measurement,
                  const std::string& asked) {
  std::string text =
      asked.empty()
          ? "gradient_calibration: the images come from " +
                std::to_string(measurement.studies.size()) +
                " studies or scanners; only the images of one scanner's "
                "study are combined:\n"
          : "gradient_calibration: --study " + shown_text(asked) + " fits " +
                std::to_string(measurement.studies.size()) +
                " studies or scanners; only the images of one scanner's "
                "study are combined:\n";
  for (const found_study& study : measurement.studies) {
    const std::string when = date_time_text(study.date, study.time);
    text += "  study " +
            (study.uid.empty() ? std::string("without a StudyInstanceUID")
                               : shown_text(study.uid)) +
            ": " + (when.empty() ? date_not_given : when) + ", " +
            study.scanner;
    if (!study.description.empty()) {
      text += ", \"" + shown_text(study.description) + "\"";
    }
    text += "\n";
    if (!study.difference.empty()) {
      text +=
          "    not the scanner of the study above: " + study.difference + "\n";
    }
    for (const std::size_t index : study.series) {
      const measured_series& series = measurement.series[index];
      text += "    " + series_title(series) + ": " + series.plane + ", " +
              std::to_string(series.images_read) +
              (series.images_read == 1 ? " image" : " images") + ", in " +
              shown_text(series.folder) + "\n";
    }
  }
  // One study of several scanners: --study cannot part them, folders can.
  bool one_uid = true;
  for (const found_study& study : measurement.studies) {
    one_uid = one_uid && study.uid == measurement.studies.front().uid;
  }
  text += one_uid ? "gradient_calibration: the study holds images of more "
                    "than one scanner: name the folders of one scanner only\n"
                  : "gradient_calibration: pick one with --study and its UID "
                    "as listed, or name the folders of one study only\n";
  (void)std::fputs(text.c_str(), io.err);
}

// The history of the run, when it keeps one: nothing without it.
struct run_history {
#ifdef GRADIENT_CALIBRATION_HISTORY
  history_session session;
#endif
  bool kept = false;
};

#ifdef GRADIENT_CALIBRATION_HISTORY
// The scanner of the images, which all come from one, with the name given
// by --scanner.
scanner_identity scanner_of(const image_command& command,
                            const image_measurement& measurement) {
  scanner_identity scanner;
  if (!measurement.series.empty()) {
    const measured_series& series = measurement.series.front();
    scanner.manufacturer = series.manufacturer;
    scanner.model = series.model;
    scanner.serial_number = series.serial_number;
    scanner.station = series.station;
    scanner.field_strength = series.field_strength;
  }
  scanner.name = command.scanner;
  return scanner;
}

// Each channel's measured uncertainty, its budget and the series that
// gave it.
std::array<measured_channel, channel_count> measured_channels(
    const image_measurement& measurement) {
  std::array<measured_channel, channel_count> channels;
  for (std::size_t i = 0; i < channel_count; ++i) {
    channels[i].uncertainty_mm = measurement.uncertainty_mm[i];
    const uncertainty_budget& budget = measurement.budget[i];
    for (std::size_t term = 0; term < budget_term_count; ++term) {
      channels[i].budget_mm[term] = budget.*budget_parts[term].part;
    }
    for (const std::size_t index : measurement.sources[i]) {
      const measured_series& series = measurement.series[index];
      channels[i].from_series += (channels[i].from_series.empty() ? "" : "; ") +
                                 series_title(series) + " (" + series.plane +
                                 ")";
    }
  }
  return channels;
}

std::vector<std::string> note_texts(const image_measurement& measurement) {
  std::vector<std::string> notes;
  for (const image_note& note : measurement.notes) {
    notes.push_back(note.text);
  }
  return notes;
}

// "2026-12-18T10:15:00Z" in days since 1970; not a number for other text.
double days_of(const std::string& recorded_at) {
  static constexpr char form[] = "dddd-dd-ddTdd:dd:ddZ";
  if (recorded_at.size() != sizeof form - 1) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  for (std::size_t i = 0; i < recorded_at.size(); ++i) {
    const char c = recorded_at[i];
    if (form[i] == 'd' ? (c < '0' || c > '9') : c != form[i]) {
      return std::numeric_limits<double>::quiet_NaN();
    }
  }
  const auto digits = [&recorded_at](std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      value = value * 10 + (recorded_at[i] - '0');
    }
    return value;
  };
  return static_cast<double>(seconds_from_civil(digits(0, 4), digits(5, 2),
                                                digits(8, 2), digits(11, 2),
                                                digits(14, 2), digits(17, 2))) /
         86400.0;
}

// The scanner's last ten calibrations before this run, for the report.
report_trend trend_of(const run_history& history,
                      const scanner_identity& scanner) {
  report_trend trend;
  trend.shown = true;
  trend.scanner = scanner_words(scanner);
  trend.scanner_named = !is_unnamed(scanner);
  std::vector<history_entry> entries;
  if (!trend.scanner_named ||
      !history.session.db->runs_of(scanner, 10, true, entries).ok()) {
    return trend;
  }
  constexpr double unknown = std::numeric_limits<double>::quiet_NaN();
  for (const history_entry& entry : entries) {
    report_earlier_run run;
    run.date_time = entry.recorded_at.size() == 20
                        ? entry.recorded_at.substr(0, 10) + " " +
                              entry.recorded_at.substr(11, 5) + " UTC"
                        : entry.recorded_at;
    run.days = days_of(entry.recorded_at);
    run.phantom = entry.phantom;
    bool measured = false;
    bool typed = false;
    for (std::size_t i = 0; i < channel_count; ++i) {
      const recorded_size& size = entry.sizes[i];
      run.deviation_percent[i] =
          size.present && size.has_true_size && size.true_mm != 0.0
              ? 100.0 * (size.size_mm - size.true_mm) / size.true_mm
              : unknown;
      if (size.present) {
        (size.measured ? measured : typed) = true;
      }
    }
    run.sources = measured && typed ? "measured and typed"
                  : measured        ? "measured"
                                    : "typed";
    static constexpr const char* names[] = {"grdunt", "grnorm[0]", "grnorm[1]",
                                            "grnorm[2]"};
    for (std::size_t v = 0; v < std::size(names); ++v) {
      run.uncertainties[v] = unknown;
      for (const recorded_value& value : entry.values) {
        if (value.name == names[v]) {
          run.values[v] = value.new_text;
          run.uncertainties[v] =
              value.has_uncertainty ? value.uncertainty : unknown;
        }
      }
    }
    trend.runs.push_back(std::move(run));
  }
  return trend;
}

// The record of a --measure run: the sizes that the images gave, each with
// its budget, and with --phantom the phantom, its true sizes and each
// size's verdict, against the tolerance when one is given.
history_entry measurement_entry(const image_command& command,
                                const image_measurement& measurement,
                                const judged_phantom& phantom) {
  history_entry entry;
  entry.kind = run_kind::measurement;
  entry.recorded_at = recorded_now();
  entry.version = GRADIENT_CALIBRATION_VERSION;
  entry.scanner = scanner_of(command, measurement);
  if (phantom.given) {
    entry.phantom = phantom.name;
    entry.has_tolerance = phantom.tolerance_percent > 0.0;
    entry.tolerance_percent = phantom.tolerance_percent;
  }
  const std::array<measured_channel, channel_count> channels =
      measured_channels(measurement);
  std::size_t count = 0;
  std::size_t checked = 0;  // against the tolerance
  std::size_t within = 0;
  for (std::size_t i = 0; i < channel_count; ++i) {
    const channel_size& size = measurement.channels[i];
    if (!size.size.measured) {
      continue;
    }
    ++count;
    recorded_size& recorded = entry.sizes[i];
    recorded.present = true;
    recorded.measured = true;
    recorded.size_mm =
        std::strtod(size_text(size.size.size_mm).c_str(), nullptr);
    recorded.has_uncertainty = true;
    recorded.uncertainty_mm = channels[i].uncertainty_mm;
    recorded.has_budget = true;
    recorded.budget_mm = channels[i].budget_mm;
    recorded.from_series = channels[i].from_series;
    if (phantom.given) {
      recorded.has_true_size = true;
      recorded.true_mm = phantom.true_mm[i];
      // Judged as the printout judges it: the size before it is rounded.
      recorded.verdict =
          verdict_of(size.size.size_mm, true, measurement.uncertainty_mm[i],
                     phantom.true_mm[i], phantom.tolerance_percent);
      if (recorded.verdict.tolerance_checked) {
        ++checked;
        within += recorded.verdict.within_tolerance ? 1 : 0;
      }
    }
  }
  entry.notes = note_texts(measurement);
  entry.verdict = std::to_string(count) + " of 3 channels measured";
  if (checked > 0) {
    char tolerance[64];
    (void)std::snprintf(tolerance, sizeof tolerance, "%g %%",
                        phantom.tolerance_percent);
    entry.verdict +=
        within == checked
            ? std::string(", all within the tolerance of ") + tolerance
            : ", " + std::to_string(checked - within) +
                  " outside the tolerance of " + tolerance;
  }
  return entry;
}
#endif

// The phantom that --phantom names, with the tolerance, for the verdict.
judged_phantom judged_of(const image_command& command) {
  judged_phantom phantom;
  const phantom_entry* entry = find_phantom(command.phantom);
  if (entry == nullptr || entry->typed_in) {
    return phantom;
  }
  phantom.given = true;
  phantom.name = entry->name;
  phantom.key = command.phantom == 3   ? "acr"
                : command.phantom == 1 ? "f2-axial"
                                       : "f2-vertical";
  for (std::size_t i = 0; i < channel_count; ++i) {
    phantom.true_mm[i] = entry->phantom_size[i];
  }
  phantom.tolerance_percent = command.tolerance_percent;
  return phantom;
}

int measure_only(const console& io, const image_command& command,
                 const image_measurement& measurement,
                 const run_history& history) {
  const judged_phantom phantom = judged_of(command);
  const bool printed =
      command.json ? print_measurement_json(io.out, measurement, phantom)
                   : print_measurement(io.out, measurement, phantom);
  if (!printed) {
    return report_output_lost(io);
  }
#ifdef GRADIENT_CALIBRATION_HISTORY
  const bool recorded =
      !history.kept ||
      record_run(io, history.session,
                 measurement_entry(command, measurement, phantom));
#else
  const bool recorded = !history.kept;
#endif
  if (!command.report.empty()) {
    report_content report = report_of_measurement(measurement);
    if (phantom.given) {
      report.phantom = phantom.name;
      report.phantom_size_mm = phantom.true_mm;
      report.tolerance_percent = phantom.tolerance_percent;
      for (std::size_t i = 0; i < channel_count; ++i) {
        report.sizes[i].has_true_size = true;
        report.sizes[i].true_size_mm = phantom.true_mm[i];
      }
    }
    if (!write_report_file(io, command.report, report)) {
      return exit_failed;
    }
  }
  return recorded ? exit_completed : exit_failed;
}

int calibrate_with(const console& io, const image_command& command,
                   const image_measurement& measurement,
                   const run_history& history) {
  measured_texts measured;
  for (std::size_t i = 0; i < channel_count; ++i) {
    if (measurement.channels[i].size.measured) {
      measured[i] = size_text(measurement.channels[i].size.size_mm);
    }
  }
  // Where each size comes from, before the first question; the dialogue's
  // own screen stays as typed.
  calibration_checks checks;
  if (command.mode == image_mode::images) {
    for (const std::string& line : size_sources(measurement)) {
      write_message(io, line);
    }
    checks.phantom = [&measurement](int selection,
                                    const size_triple& phantom_size) {
      return images_contradict(measurement, *find_phantom(selection),
                               phantom_size);
    };
  }
  calibration_record record;
  std::optional<values_last_set> last;
#ifdef GRADIENT_CALIBRATION_HISTORY
  const scanner_identity scanner = scanner_of(command, measurement);
  if (history.kept) {
    last = last_set_for(io, history.session, scanner);
  }
#else
  // A build without SQLite (the static binary among them) keeps none.
  (void)history;
#endif
  checks.last_set = last ? &*last : nullptr;
  step_result result = calibrate(io, measured, record, checks);
  bool recorded = true;
  report_trend trend;
#ifdef GRADIENT_CALIBRATION_HISTORY
  if (result == step_result::done && history.kept && !command.report.empty()) {
    trend = trend_of(history, scanner);
  }
  if (result == step_result::done && history.kept) {
    recorded =
        record_run(io, history.session,
                   calibration_entry(record, measured_channels(measurement),
                                     scanner, note_texts(measurement)));
  }
#endif
  bool report_written = true;
  if (result == step_result::done && !command.report.empty()) {
    report_content report = report_of_measurement(measurement);
    add_dialogue(report, record);
    report.trend = trend;
    // Sizes typed by hand name no scanner; the name given for the history
    // does.
    if (report.scanner.empty() && !command.scanner.empty()) {
      report.scanner = command.scanner;
    }
#ifdef GRADIENT_CALIBRATION_HISTORY
    // A report to be signed must not pass for a recorded calibration.
    if (!recorded) {
      report.warnings.push_back(
          "gradient_calibration: the run is NOT recorded in the calibration "
          "history \"" +
          history.session.path + "\"");
    }
#endif
    report_written = write_report_file(io, command.report, report);
  }
  if (result == step_result::done) {
    result = pause(io);
  }
  return report_written && recorded ? exit_status(result) : exit_failed;
}

// Returns exit_completed when the run writes no report or the report's file
// can be made; otherwise the run's exit status, with the reason written.
int check_report_file(const console& io, const image_command& command) {
  if (command.report.empty()) {
    return exit_completed;
  }
  const status<report_check> checked = check_report_path(command.report);
  switch (checked.fault) {
    case report_check::ok:
      break;
    case report_check::exists:
      write_message(io, "\"" + command.report + "\": " + checked.phrase +
                            "; a report is never overwritten");
      return exit_usage;
    case report_check::not_writable:
      write_message(io, "cannot write the report \"" + command.report +
                            "\": " + checked.phrase);
      return exit_failed;
  }
  return exit_completed;
}

// Returns exit_completed when the run keeps no history or `history` has been
// opened and is kept; exit_failed when it cannot be opened (the reason
// written), or when this build keeps none.
int open_run_history(const console& io, const image_command& command,
                     run_history& history) {
  if (command.history.empty()) {
    return exit_completed;
  }
#ifdef GRADIENT_CALIBRATION_HISTORY
  if (open_history(io, command.history, history.session) != exit_completed) {
    return exit_failed;
  }
  history.kept = true;
  return exit_completed;
#else
  (void)io;
  (void)history;
  return exit_failed;
#endif
}

// Returns exit_completed when the images are measured, or the run measures
// none; exit_failed when they cannot be, with the studies listed or the
// reason written. The measurement's notes are written either way.
int measure_for(const console& io, const image_command& command,
                const image_source& received, image_measurement& measurement) {
  if (command.mode == image_mode::dialogue) {
    return exit_completed;
  }
  const measure_outcome outcome = measure_images(
      {command.paths, command.study, command.series, command.position, received,
       command.jobs, !command.report.empty()},
      io.err, measurement);
  for (const image_note& note : measurement.notes) {
    (void)std::fprintf(io.err, "gradient_calibration: note: %s\n",
                       note.text.c_str());
  }
  switch (outcome) {
    case measure_outcome::measured:
      break;
    case measure_outcome::several_studies:
      list_studies(io, measurement, command.study);
      return exit_failed;
    case measure_outcome::failed:
      write_message(io, measurement.fault);
      return exit_failed;
  }
  return exit_completed;
}

}  // namespace

int run_image_command(const console& io, const image_command& command) {
  const int report_usable = check_report_file(io, command);
  if (report_usable != exit_completed) {
    return report_usable;
  }
  run_history history;
  if (open_run_history(io, command, history) != exit_completed) {
    return exit_failed;
  }
  image_measurement measurement;
  std::unique_ptr<image_reception> reception;
  if (command.receive) {
    reception = image_reception::open({command.node, command.keep}, io.err);
    if (reception == nullptr) {
      return exit_failed;
    }
  }
  image_source received;
  if (reception != nullptr) {
    received = [&reception](image_sink& sink) {
      return reception->receive(sink);
    };
  }
  if (measure_for(io, command, received, measurement) != exit_completed) {
    return exit_failed;
  }
  // Images that a sender could not deliver may be missing from the result:
  // the run says so after its results and fails, so that the console's send
  // is repeated; such a result is not recorded in the history.
  const bool short_of_images =
      reception != nullptr && !reception->shortfall().empty();
  if (short_of_images) {
    history.kept = false;
  }
  const int status = command.mode == image_mode::measure
                         ? measure_only(io, command, measurement, history)
                         : calibrate_with(io, command, measurement, history);
  if (short_of_images) {
    write_message(io, reception->shortfall());
    return status == 0 ? exit_failed : status;
  }
  return status;
}

}  // namespace gradcal
