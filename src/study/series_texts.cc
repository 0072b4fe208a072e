/*
 * Turns the fields of a measured series into short texts for people to read: a title, the scanner,
 * and one line on where the series comes from. series_origin builds that line from scanner_text
 * and date_time_text, and puts date_not_given where the latter returns nothing. Number,
 * description, scanner parts and folder go through shown_text first. plane_name and planes_giving
 * stand apart: they map channel numbers to fixed wording.
 */
#include "study/series_texts.h"

#include <string>
#include <utility>

#include "base/text_forms.h"

namespace gradcal {

std::string series_title(const measured_series& series) {
  std::string title = "series";
  if (!series.number.empty()) {
    title += " " + shown_text(series.number);
  }
  if (!series.description.empty()) {
    title += " \"" + shown_text(series.description) + "\"";
  }
  return title;
}

std::string scanner_text(const measured_series& series) {
  std::string text;
  const std::pair<const char*, const std::string*> parts[] = {
      {"", &series.manufacturer},
      {"", &series.model},
      {"serial ", &series.serial_number},
      {"station ", &series.station}};
  for (const auto& [label, value] : parts) {
    if (!value->empty()) {
      text +=
          (text.empty() ? "" : " ") + std::string(label) + shown_text(*value);
    }
  }
  return text.empty() ? "unknown scanner" : text;
}

std::string series_origin(const measured_series& series) {
  const std::string when = date_time_text(series.date, series.time);
  // A folder text that starts with "received from " already reads as a phrase, so it follows the
  // comma without "in"; rfind with position 0 looks at the start alone.
  return "from " + scanner_text(series) + ", " +
         (when.empty() ? date_not_given : when) + ", position " +
         series.patient_position +
         (series.position_given ? "" : " (from --position)") +
         ", distortion correction " +
         (series.distortion_correction.empty() ? "not stated"
                                               : series.distortion_correction) +
         (series.folder.rfind("received from ", 0) == 0 ? ", " : ", in ") +
         shown_text(series.folder);
}

std::string date_time_text(const std::string& date, const std::string& time) {
  // True when the first `count` characters are digits; what follows them is not looked at. For
  // digits to the end the search gives npos, which also passes.
  const auto digits = [](const std::string& text, std::size_t count) {
    return text.size() >= count &&
           text.find_first_not_of("0123456789") >= count;
  };
  // An anonymiser's stand-in for a removed date, the first day of year 1,
  // and a time without its date tell nothing of when the scan was made.
  if (date.empty() || date == "00010101") {
    return {};
  }
  std::string shown;
  // digits() checks a prefix, so the size test keeps a longer value from losing its tail.
  if (date.size() == 8 && digits(date, 8)) {
    shown =
        date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2);
  } else {
    shown = shown_text(date);
  }
  if (!time.empty()) {
    shown += shown.empty() ? "" : " ";
    // A fraction of a second is dropped: "101500.25" gives 10:15:00.
    if (digits(time, 6)) {
      shown +=
          time.substr(0, 2) + ":" + time.substr(2, 2) + ":" + time.substr(4, 2);
    } else if (digits(time, 4) && time.size() == 4) {
      shown += time.substr(0, 2) + ":" + time.substr(2, 2);
    } else {
      shown += shown_text(time);
    }
  }
  return shown;
}

std::string shown_text(const std::string& text) { return terminal_text(text); }

const char* plane_name(std::size_t first_channel, std::size_t second_channel) {
  // The plane is named after the channel that lies across it.
  switch (3 - first_channel - second_channel) {
    // Channels 1 and 2 in the plane leave 3 - 1 - 2 = 0 across it.
    case 0:
      return "sagittal";
    case 1:
      return "coronal";
    default:
      return "axial";
  }
}

const char* planes_giving(std::size_t channel) {
  static constexpr const char* planes[channel_count] = {
      "an axial or coronal image", "an axial or sagittal image",
      "a sagittal or coronal image"};
  return channel < channel_count ? planes[channel] : "";
}

}  // namespace gradcal
