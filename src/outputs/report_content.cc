#include "outputs/report_content.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "base/civil_days.h"
#include "base/text_forms.h"
#include "calculator/phantom_catalogue.h"
#include "calculator/recalibration.h"
#include "outputs/measurement_printout.h"
#include "study/phantom_images.h"
#include "study/readout_direction.h"

#ifndef GRADIENT_CALIBRATION_VERSION
#error "GRADIENT_CALIBRATION_VERSION must be defined by the build"
#endif

namespace gradcal {
namespace {

// The local time of `now` in `local`; false when it cannot be told. The C
// library's thread-safe form is localtime_r on POSIX, localtime_s (with
// its arguments the other way round) on Windows.
bool local_time(std::time_t now, std::tm& local) {
#ifdef _WIN32
  return localtime_s(&local, &now) == 0;
#else
  return localtime_r(&now, &local) != nullptr;
#endif
}

// The local date and time of the run, as the report shows it, with the
// offset from UTC as +hhmm. The offset is worked out from the local time's
// fields, not with strftime's %z, which Windows' C library writes as the
// zone's name.
std::string now_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!local_time(now, local)) {
    return {};
  }
  char text[64] = "";
  (void)std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  const long long local_seconds = seconds_from_civil(
      local.tm_year + 1900L, local.tm_mon + 1L, local.tm_mday, local.tm_hour,
      local.tm_min, local.tm_sec);
  const long long offset_minutes =
      (local_seconds - static_cast<long long>(now)) / 60;
  const long long away = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char offset[32] = "";
  (void)std::snprintf(offset, sizeof offset, " %c%02lld%02lld",
                      offset_minutes < 0 ? '-' : '+', away / 60, away % 60);
  return std::string(text) + offset;
}

// A new value's standard uncertainty as the report shows it: two
// significant digits, trailing zeros kept ("0.00012", "0.00010"); "0" for
// none, "not known" when it is not a number.
std::string uncertainty_digits(double value) {
  return std::isfinite(value) ? significant_text(value, 2) : "not known";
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
    page.acquisition = acquisition_text(series);
    for (const measured_image& image : series.images) {
      if (page.files.empty() || page.files.back() != image.file) {
        page.files.push_back(image.file);
      }
    }
    page.plane = series.plane;
    page.k_space_filtering = series.k_space_filtering;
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
        page.fits[axis] = series.stack_sizes[axis];
      }
    }
    page.lie = tilt_text(series);
    page.picture = series.picture;
    shown.push_back(std::move(page));
  }
  return shown;
}

}  // namespace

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
      report.size_readout[i] = readout_text(measurement, i);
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
  // The images of a run come from one scanner's study; its first series
  // names them.
  if (!measurement.series.empty()) {
    const measured_series& first = measurement.series.front();
    report.scanner = scanner_text(first);
    if (!first.field_strength.empty()) {
      report.scanner += ", " + first.field_strength + " T";
    }
    const std::string when = date_time_text(first.date, first.time);
    report.scan_date_time = when.empty() ? date_not_given : when;
  }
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
  // The old values as the operator typed them; a record made without the
  // dialogue holds no texts, and its values are shown in their shortest form.
  const auto as_typed = [&record](std::size_t i, float value) {
    return record.old_typed[i].empty() ? typed_text(value)
                                       : record.old_typed[i];
  };
  report.old_values = {{"grdunt", as_typed(0, record.old.grdunt)},
                       {"grnorm[0]", as_typed(1, record.old.grnorm[0])},
                       {"grnorm[1]", "1 (the reference, not asked)"},
                       {"grnorm[2]", as_typed(2, record.old.grnorm[2])}};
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

}  // namespace gradcal
