#include "app/image_commands.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "app/command_line.h"
#include "calculator/phantom_catalogue.h"
#include "calculator/recalibration.h"
#include "network/image_reception.h"
#include "outputs/measurement_printout.h"
#include "outputs/report.h"
#include "study/phantom_images.h"

#ifndef GRADIENT_CALIBRATION_VERSION
#error "GRADIENT_CALIBRATION_VERSION must be defined by the build"
#endif

namespace gradcal {
namespace {

// Writes one line of the program's own on `err`: a fault, or where the
// report went.
void write_message(const console& io, const std::string& message) {
  (void)std::fprintf(io.err, "gradient_calibration: %s\n", message.c_str());
}

// The local date and time of the run, as the report shows it.
std::string now_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char text[64] = "";
  if (localtime_r(&now, &local) != nullptr) {
    (void)std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
  }
  return text;
}

// Returns the shortest decimal text that reads back as `value`: a typed 0.8
// shows as 0.8, not as the 0.800000012 that the float holds, and 100 as 100,
// not 1e+02. Only values too large or too small for plain decimals get an
// exponent.
std::string typed_text(float value) {
  char text[64];
  const double magnitude = std::fabs(static_cast<double>(value));
  const bool plain = magnitude >= 1e-4 && magnitude < 1e9;
  for (int digits = plain ? 0 : 1; digits <= 12; ++digits) {
    (void)std::snprintf(text, sizeof text, plain ? "%.*f" : "%.*g", digits,
                        static_cast<double>(value));
    if (std::strtof(text, nullptr) == value) {
      break;
    }
  }
  return text;
}

// A new value's standard uncertainty as the report shows it: two
// significant digits, "0.00012"; "not known" when it is not a number.
std::string uncertainty_digits(double value) {
  if (!std::isfinite(value)) {
    return "not known";
  }
  char text[32];
  (void)std::snprintf(text, sizeof text, "%.2g", value);
  return text;
}

// The series as the report shows them, each with the picture kept while
// its images were read.
std::vector<report_series> report_series_of(
    const image_measurement& measurement) {
  std::vector<report_series> shown;
  for (const measured_series& series : measurement.series) {
    report_series page;
    page.series_number = series.number;
    page.description = series.description;
    page.uid = series.uid;
    page.manufacturer = series.manufacturer;
    page.origin = series_origin(series);
    for (const measured_image& image : series.images) {
      if (page.files.empty() || page.files.back() != image.file) {
        page.files.push_back(image.file);
      }
    }
    page.plane = series.plane;
    page.channels = {series.channels[0], series.channels[1]};
    // The slices measured of those read; each size's own count of the
    // slices that entered it stands beside it.
    page.slices_used = series.images.size();
    page.slices_read = series.images_read;
    page.sizes = series.sizes;
    page.uncertainty_mm = series.uncertainty_mm;
    page.why_not = series.why_not;
    for (std::size_t axis = 0; axis < 2; ++axis) {
      if (series.sizes[axis].measured) {
        page.position[axis] = position_text(series.stack_sizes[axis]);
      }
    }
    page.lie = tilt_text(series);
    page.picture = series.picture;
    shown.push_back(std::move(page));
  }
  return shown;
}

report_content report_of_measurement(const image_measurement& measurement) {
  report_content report;
  report.date_time = now_text();
  report.version = GRADIENT_CALIBRATION_VERSION;
  for (std::size_t i = 0; i < channel_count; ++i) {
    const channel_size& size = measurement.channels[i];
    if (size.size.measured) {
      report.sizes[i].source = size_source::measured;
      report.sizes[i].size_mm =
          std::strtod(size_text(size.size.size_mm).c_str(), nullptr);
      report.sizes[i].uncertainty_mm = measurement.uncertainty_mm[i];
      report.sizes[i].budget = measurement.budget[i];
      for (const std::size_t index : measurement.sources[i]) {
        const measured_series& series = measurement.series[index];
        report.sizes[i].from_series.push_back(series_title(series) + " (" +
                                              series.plane + ")");
      }
    }
  }
  for (const image_note& note : measurement.notes) {
    report.notes.push_back(note.text);
  }
  report.series = report_series_of(measurement);
  return report;
}

void add_dialogue(report_content& report, const calibration_record& record) {
  const phantom_entry& phantom = *find_phantom(record.selection);
  report.dialogue = true;
  report.phantom = phantom.name;
  report.phantom_sizes_typed = phantom.typed_in;
  for (std::size_t i = 0; i < channel_count; ++i) {
    report.phantom_size_mm[i] = record.phantom_size[i];
    report_size& size = report.sizes[i];
    size.source =
        record.size_measured[i] ? size_source::measured : size_source::typed;
    if (!record.size_measured[i]) {
      size.from_series.clear();
    }
    size.size_mm = record.measured_size[i];
    size.has_true_size = true;
    size.true_size_mm = record.phantom_size[i];
  }
  report.old_values = {{"grdunt", typed_text(record.old.grdunt)},
                       {"grnorm[0]", typed_text(record.old.grnorm[0])},
                       {"grnorm[1]", "1 (the reference, not asked)"},
                       {"grnorm[2]", typed_text(record.old.grnorm[2])}};
  // The new values' uncertainty from the measured sizes'; typed ones count
  // as exact.
  std::array<double, channel_count> size_uncertainty = {};
  bool any_measured = false;
  for (std::size_t i = 0; i < channel_count; ++i) {
    if (record.size_measured[i]) {
      size_uncertainty[i] = report.sizes[i].uncertainty_mm;
      any_measured = true;
    }
  }
  if (any_measured) {
    const calibration_uncertainty u =
        recalibration_uncertainty(record.old, record.phantom_size,
                                  record.measured_size, size_uncertainty);
    report.new_value_uncertainty = {
        {"grdunt", uncertainty_digits(u.grdunt)},
        {"grnorm[0]", uncertainty_digits(u.grnorm[0])},
        {"grnorm[1]", uncertainty_digits(u.grnorm[1])},
        {"grnorm[2]", uncertainty_digits(u.grnorm[2])}};
  }
  report.new_values = {{"grdunt", record.results[0]},
                       {"grnorm[0]", record.results[1]},
                       {"grnorm[1]", record.results[2]},
                       {"grnorm[2]", record.results[3]}};
  for (const std::string& warning : record.warnings) {
    report.warnings.push_back("gradient_calibration: warning: " + warning);
  }
}

// Writes the report and says where; returns false, with the reason written,
// when it could not be written.
bool write_report_file(const console& io, const std::string& path,
                       const report_content& report) {
  std::string why;
  if (!write_report(path, report_html(report), why)) {
    write_message(io, "cannot write the report \"" + path + "\": " + why);
    return false;
  }
  write_message(io, "report written to \"" + path + "\"");
  return true;
}

// Lists the studies found, each with its series, and how to pick one.
void list_studies(const console& io, const image_measurement& measurement) {
  std::string text =
      "gradient_calibration: the images come from " +
      std::to_string(measurement.studies.size()) +
      " studies or scanners; only the images of one scanner's study are "
      "combined:\n";
  for (const found_study& study : measurement.studies) {
    const std::string when = date_time_text(study.date, study.time);
    text += "  study " +
            (study.uid.empty() ? std::string("without a StudyInstanceUID")
                               : shown_text(study.uid)) +
            ": " + (when.empty() ? "no date" : when) + ", " + study.scanner;
    if (!study.description.empty()) {
      text += ", \"" + shown_text(study.description) + "\"";
    }
    text += "\n";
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
                 const image_measurement& measurement) {
  const judged_phantom phantom = judged_of(command);
  const bool printed =
      command.json ? print_measurement_json(io.out, measurement, phantom)
                   : print_measurement(io.out, measurement, phantom);
  if (!printed) {
    return report_output_lost(io);
  }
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
  return exit_completed;
}

int calibrate_with(const console& io, const image_command& command,
                   const image_measurement& measurement) {
  measured_texts measured;
  for (std::size_t i = 0; i < channel_count; ++i) {
    if (measurement.channels[i].size.measured) {
      measured[i] = size_text(measurement.channels[i].size.size_mm);
    }
  }
  calibration_record record;
  step_result result = calibrate(io, measured, record);
  bool report_written = true;
  if (result == step_result::done && !command.report.empty()) {
    report_content report = report_of_measurement(measurement);
    add_dialogue(report, record);
    report_written = write_report_file(io, command.report, report);
  }
  if (result == step_result::done) {
    result = pause(io);
  }
  return report_written ? exit_status(result) : exit_failed;
}

}  // namespace

int run_image_command(const console& io, const image_command& command) {
  if (!command.report.empty()) {
    std::string why;
    switch (check_report_path(command.report, why)) {
      case report_check::ok:
        break;
      case report_check::exists:
        write_message(io, "\"" + command.report + "\": " + why +
                              "; a report is never overwritten");
        return exit_usage;
      case report_check::not_writable:
        write_message(
            io, "cannot write the report \"" + command.report + "\": " + why);
        return exit_failed;
    }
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
    received = [&reception](image_sink& sink, std::string& fault) {
      return reception->receive(sink, fault);
    };
  }
  if (command.mode != image_mode::dialogue) {
    const measure_outcome outcome =
        measure_images({command.paths, command.study, received, command.jobs,
                        !command.report.empty()},
                       io.err, measurement);
    for (const image_note& note : measurement.notes) {
      (void)std::fprintf(io.err, "gradient_calibration: note: %s\n",
                         note.text.c_str());
    }
    switch (outcome) {
      case measure_outcome::measured:
        break;
      case measure_outcome::several_studies:
        list_studies(io, measurement);
        return exit_failed;
      case measure_outcome::failed:
        write_message(io, measurement.fault);
        return exit_failed;
    }
  }
  if (command.mode == image_mode::measure) {
    return measure_only(io, command, measurement);
  }
  return calibrate_with(io, command, measurement);
}

}  // namespace gradcal
