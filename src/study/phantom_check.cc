#include "study/phantom_check.h"

#include <cmath>
#include <cstdio>

#include "base/channels.h"
#include "calculator/plausibility.h"
#include "study/phantom_images.h"

namespace gradcal {
namespace {

bool round_section(const measured_series& series) {
  return series.form == phantom_form::cylinder_across ||
         series.form == phantom_form::sphere;
}

// Whether a series lies across Y/2 (an axial plane, whatever the position).
bool across_y2(const measured_series& series) {
  return 3 - series.channels[0] - series.channels[1] == 2;
}

// Whether the sections of `series` are those that a phantom of `shape`
// shows in its plane.
bool section_fits(const measured_series& series, phantom_shape shape) {
  switch (shape) {
    case phantom_shape::any:
      return true;
    case phantom_shape::box:
      return !round_section(series);
    case phantom_shape::cylinder:
      return round_section(series) == across_y2(series);
  }
  return true;
}

// A size as the dialogue takes it: printed with two decimals, read as a
// float.
float as_printed(double size_mm) {
  return static_cast<float>(std::round(size_mm * 100.0) / 100.0);
}

// The first channel whose measured size lies more than
// plausible_difference_percent off `phantom_size`, or channel_count.
std::size_t size_off(const image_measurement& measurement,
                     const size_triple& phantom_size) {
  for (std::size_t c = 0; c < channel_count; ++c) {
    const channel_size& size = measurement.channels[c];
    if (size.size.measured && phantom_size[c] > 0.0F &&
        std::isfinite(phantom_size[c]) &&
        differs_too_much(as_printed(size.size.size_mm), phantom_size[c])) {
      return c;
    }
  }
  return channel_count;
}

// The first series whose sections do not fit `shape`, or nullptr.
const measured_series* section_off(const image_measurement& measurement,
                                   phantom_shape shape) {
  for (const measured_series& series : measurement.series) {
    if (!section_fits(series, shape)) {
      return &series;
    }
  }
  return nullptr;
}

bool fits(const image_measurement& measurement, const phantom_entry& entry,
          const size_triple& phantom_size) {
  return section_off(measurement, entry.shape) == nullptr &&
         size_off(measurement, phantom_size) == channel_count;
}

int menu_number(const phantom_entry& entry) {
  return smallest_menu_number +
         static_cast<int>(&entry - phantom_catalogue.data());
}

std::string entry_text(const phantom_entry& entry) {
  return "entry " + std::to_string(menu_number(entry)) + " (" + entry.name +
         ")";
}

std::string mm(double value, const char* format) {
  char text[48];
  (void)std::snprintf(text, sizeof text, format, value);
  return text;
}

// "a round section 190.0 mm across", "a rectangular section 190.0 by
// 148.0 mm", from the sizes of the series' axes that were measured.
std::string section_text(const measured_series& series) {
  std::string text =
      round_section(series) ? "a round section" : "a rectangular section";
  const combined_size& first = series.sizes[0];
  const combined_size& second = series.sizes[1];
  if (first.measured && second.measured) {
    // A round section of one diameter is "across"; an ellipse or a
    // rectangle has two sides.
    const bool alike = round_section(series) &&
                       std::fabs(first.size_mm - second.size_mm) <=
                           0.005 * std::fmax(first.size_mm, second.size_mm);
    text += alike ? " " + mm((first.size_mm + second.size_mm) / 2.0, "%.1f") +
                        " mm across"
                  : " " + mm(first.size_mm, "%.1f") + " by " +
                        mm(second.size_mm, "%.1f") + " mm";
  } else if (first.measured || second.measured) {
    text += " " + mm((first.measured ? first : second).size_mm, "%.1f") +
            " mm long";
  }
  return text + " (" + series_title(series) + ", " + series.plane + ")";
}

const char* shape_text(phantom_shape shape) {
  return shape == phantom_shape::box ? "the box" : "the cylinder";
}

}  // namespace

std::string images_contradict(const image_measurement& measurement,
                              const phantom_entry& chosen,
                              const size_triple& phantom_size) {
  std::string shown;
  if (const measured_series* off = section_off(measurement, chosen.shape)) {
    shown = "the images show " + section_text(*off) + ", not " +
            shape_text(chosen.shape) + " of " + entry_text(chosen);
  } else {
    const std::size_t c = size_off(measurement, phantom_size);
    if (c == channel_count) {
      return {};
    }
    const float size = as_printed(measurement.channels[c].size.size_mm);
    shown = std::string("the images show ") + channel_names[c] + " " +
            mm(static_cast<double>(size), "%.2f") + " mm, " +
            mm(std::fabs(percent_difference(size, phantom_size[c])), "%.2f") +
            " % off the " + mm(static_cast<double>(phantom_size[c]), "%.7g") +
            " mm of " + entry_text(chosen);
  }
  for (const phantom_entry& entry : phantom_catalogue) {
    if (&entry != &chosen && !entry.typed_in &&
        fits(measurement, entry, entry.phantom_size)) {
      return shown + "; " + entry_text(entry) + " fits them";
    }
  }
  for (const phantom_entry& entry : phantom_catalogue) {
    if (entry.typed_in) {
      return shown + "; no phantom of the menu fits them: for another, " +
             entry_text(entry) + " takes its sizes";
    }
  }
  return shown;
}

}  // namespace gradcal
