#include "outputs/measurement_printout.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/text_forms.h"
#include "measurement/readout_shift.h"
#include "study/readout_direction.h"

namespace gradcal {
namespace {

std::string json_size(const combined_size& size) {
  return size.measured ? json_number(size.size_mm, 2) : "null";
}

// A string the files may leave out: null when they do.
std::string json_given(const std::string& text) {
  return text.empty() ? "null" : json_string(text);
}

std::string json_uncertainty(bool measured, double uncertainty_mm) {
  return measured ? json_number(uncertainty_mm, 2) : "null";
}

// A budget's parts: {"edges": 0.005, "spread": ..., "scatter": ...}.
std::string json_budget(const uncertainty_budget& budget) {
  std::string text;
  for (const budget_part& part : budget_parts) {
    text += (text.empty() ? "{\"" : ", \"") + std::string(part.name) +
            "\": " + json_number(budget.*part.part, 3);
  }
  return text + "}";
}

}  // namespace

std::string size_text(double size_mm) { return fixed_text(size_mm, 2); }

std::string uncertainty_text(double uncertainty_mm) {
  return fixed_text(uncertainty_mm, 2);
}

namespace {

// What would give a channel that was not measured: of a series that gave it
// only as a chord, the other plane that holds the channel ("an axial
// image"); otherwise either plane that holds it.
std::string giving_text(const image_measurement& result, std::size_t channel) {
  for (const measured_series& series : result.series) {
    for (std::size_t axis = 0; axis < 2; ++axis) {
      if (series.channels[axis] == channel && !series.why_not[axis].empty()) {
        const std::string other =
            plane_name(channel, 3 - series.channels[0] - series.channels[1]);
        return (other == "axial" ? "an " : "a ") + other + " image";
      }
    }
  }
  return planes_giving(channel);
}

}  // namespace

std::vector<std::string> size_sources(const image_measurement& result) {
  std::vector<std::string> lines;
  for (std::size_t channel = 0; channel < channel_count; ++channel) {
    const channel_size& size = result.channels[channel];
    std::string line = std::string(channel_names[channel]) + ": ";
    if (!size.size.measured) {
      lines.push_back(line + "not measured: " + giving_text(result, channel) +
                      " would give it; it is asked");
      continue;
    }
    line += size_text(size.size.size_mm) + " mm \u00b1 " +
            uncertainty_text(result.uncertainty_mm[channel]) + " measured in ";
    bool first = true;
    for (const std::size_t index : result.sources[channel]) {
      const measured_series& series = result.series[index];
      for (std::size_t axis = 0; axis < 2; ++axis) {
        if (series.channels[axis] == channel && series.sizes[axis].measured) {
          const std::size_t slices = series.sizes[axis].count;
          line += std::string(first ? "" : " and ") + series_title(series) +
                  " (" + series.plane + ", " + std::to_string(slices) +
                  (slices == 1 ? " slice)" : " slices)");
          first = false;
        }
      }
    }
    lines.push_back(line);
  }
  return lines;
}

std::string budget_text(const uncertainty_budget& budget) {
  std::string text;
  for (const budget_part& part : budget_parts) {
    text += (text.empty() ? "" : ", ") + std::string(part.words) + " " +
            fixed_text(budget.*part.part, 3);
  }
  return text + " mm";
}

namespace {

// A figure with its sign and two decimals; one that rounds to 0 is +0.00.
std::string signed_hundredths(double value) {
  const double shown = std::fabs(value) < 0.005 ? 0.0 : value;
  return (shown >= 0.0 ? "+" : "") + fixed_text(shown, 2);
}

}  // namespace

std::string position_text(const stack_size& size) {
  std::string text = "at " + fixed_text(size.position_mm, 1) + " mm";
  if (!size.drift_known) {
    return text + (size.at_isocentre
                       ? ", the isocentre, from one position: drift not known"
                       : ", from one position, not the isocentre: drift not "
                         "known");
  }
  return text +
         (size.at_isocentre
              ? ", the isocentre"
              : ", the slices' nearest end to the isocentre, which they do "
                "not reach") +
         ", drift " + signed_hundredths(size.drift_mm_per_100mm) +
         " mm per 100 mm";
}

std::string tilt_text(const measured_series& series) {
  if (!series.round) {
    return "rotation " + fixed_text(series.rotation_degrees, 2) + " degrees";
  }
  if (!series.tilt.known) {
    return "tilt not known (the sections' centres from one position)";
  }
  return "tilt " + fixed_text(series.tilt.degrees, 2) + " degrees \u00b1 " +
         fixed_text(series.tilt.uncertainty_degrees, 2);
}

std::string readout_text(const image_measurement& result, std::size_t channel) {
  const channel_readout& readout = result.readout[channel];
  if (readout.encoding == channel_encoding::readout) {
    return "along the readout only: " +
           readout_only_text(readout.sensitivity_mm);
  }
  if (readout.encoding != channel_encoding::both) {
    return {};
  }
  std::string by;
  for (const std::size_t s : readout.readout_sources) {
    by += (by.empty() ? "" : " and ") + series_title(result.series[s]);
  }
  return "off-resonance: along the readout (" + by + ") " +
         signed_fixed_text(readout.effect_mm, 2) + " mm \u00b1 " +
         fixed_text(readout.effect_uncertainty_mm, 2) +
         " against the phase encoding, whose size this is";
}

std::string filter_text(const measured_series& series) {
  return series.k_space_filtering.empty()
             ? std::string("k-space filter not stated")
             : "k-space filter " + shown_text(series.k_space_filtering);
}

namespace {

// One series as printed: its title with plane, channels and images, where
// it comes from and how it was acquired, each image left out and why, each
// axis' size or why it is not used, how well the edges fitted, and where
// along the stack each size is given.
std::string series_printout(const measured_series& series) {
  std::string text =
      series_title(series) + ": " + series.plane + ", along the rows " +
      channel_names[series.channels[along_rows]] + ", down the columns " +
      channel_names[series.channels[along_columns]] + ", " +
      std::to_string(series.images.size()) + " of " +
      std::to_string(series.images_read) + " images measured\n";
  text += "  " + series_origin(series) + "\n";
  text += "  " + acquisition_text(series) + "\n";
  for (const auto* images : {&series.images, &series.unlike_images}) {
    for (const measured_image& image : *images) {
      if (!image.left_out.empty()) {
        text +=
            "  left out: " + shown_text(image.file) +
            (image.multi_frame ? " (frame " + std::to_string(image.frame) + ")"
                               : std::string()) +
            ": " + image.left_out + "\n";
      }
    }
  }
  for (std::size_t axis = 0; axis < 2; ++axis) {
    const combined_size& size = series.sizes[axis];
    text +=
        std::string("  ") + channel_names[series.channels[axis]] + ": " +
        (size.measured ? size_text(size.size_mm) + " mm from " +
                             std::to_string(size.count) + " of them"
         : series.why_not[axis].empty() ? std::string("not measured")
                                        : "not used: " + series.why_not[axis]) +
        "\n";
  }
  text += "  edges: residual " + fixed_text(series.residual_mm, 3) + " mm, " +
          tilt_text(series) + ", " + filter_text(series) + "\n";
  std::string along;
  for (std::size_t axis = 0; axis < 2; ++axis) {
    if (series.sizes[axis].measured) {
      along += std::string(along.empty() ? "" : "; ") +
               channel_names[series.channels[axis]] + " " +
               position_text(series.stack_sizes[axis]);
    }
  }
  if (!along.empty()) {
    text += "  along the stack: " + along + "\n";
  }
  return text;
}

// The channels' sizes as printed: each measured one with its uncertainty,
// budget and what off-resonance does to it; each other one with what would
// give it.
std::string sizes_printout(const image_measurement& result) {
  std::string text = "Measured phantom sizes:\n";
  for (std::size_t channel = 0; channel < channel_count; ++channel) {
    const channel_size& size = result.channels[channel];
    text += std::string("  ") + channel_names[channel] + ": ";
    if (size.size.measured) {
      text += size_text(size.size.size_mm) + " mm \u00b1 " +
              uncertainty_text(result.uncertainty_mm[channel]) + "\n" +
              "    budget: " + budget_text(result.budget[channel]) + "\n";
      const std::string readout = readout_text(result, channel);
      if (!readout.empty()) {
        text += "    " + readout + "\n";
      }
    } else {
      text += std::string("not measured: ") + giving_text(result, channel) +
              " would give it\n";
    }
  }
  return text;
}

// The verdict on each measured channel against the phantom, as printed.
std::string verdicts_printout(const image_measurement& result,
                              const judged_phantom& phantom) {
  std::string text = "Against the " + phantom.name + ":\n";
  for (std::size_t channel = 0; channel < channel_count; ++channel) {
    if (!result.channels[channel].size.measured) {
      continue;
    }
    text += std::string("  ") + channel_names[channel] + ": " +
            verdict_text(
                judge_size(result.channels[channel].size.size_mm,
                           result.uncertainty_mm[channel],
                           phantom.true_mm[channel], phantom.tolerance_percent),
                phantom.true_mm[channel], phantom.tolerance_percent) +
            "\n";
  }
  return text;
}

}  // namespace

bool print_measurement(std::FILE* out, const image_measurement& result,
                       const judged_phantom& phantom) {
  std::string text;
  for (const measured_series& series : result.series) {
    text += series_printout(series);
  }
  text += sizes_printout(result);
  if (phantom.given) {
    text += verdicts_printout(result, phantom);
  }
  return std::fputs(text.c_str(), out) >= 0 && std::fflush(out) == 0;
}

namespace {

// A file's members: "file", and "file_bytes" in hexadecimal when the name is
// not valid UTF-8, so that a script can still open it.
std::string json_file(const std::string& file) {
  std::string json = "\"file\": " + json_string(file);
  if (!is_valid_utf8(file)) {
    json += ", \"file_bytes\": \"" + hex_bytes(file) + "\"";
  }
  return json;
}

// One member per channel, in channel order: "{"X/0": ..., ...}".
template <typename Value>
std::string json_channels(Value value) {
  std::string json = "{";
  for (std::size_t channel = 0; channel < channel_count; ++channel) {
    json += std::string(channel == 0 ? "" : ", ") + "\"" +
            channel_names[channel] + "\": " + value(channel);
  }
  return json + "}";
}

std::string json_notes(const std::vector<image_note>& notes) {
  std::string json = "[";
  for (std::size_t i = 0; i < notes.size(); ++i) {
    json += std::string(i == 0 ? "" : ",") +
            "\n    {\"text\": " + json_string(notes[i].text) + ", " +
            (notes[i].file.empty() ? std::string("\"file\": null")
                                   : json_file(notes[i].file)) +
            "}";
  }
  return json + (notes.empty() ? "]" : "\n  ]");
}

// A number the files give, or null where they give none that is a
// positive number.
std::string json_given_number(const std::optional<double>& value,
                              int decimals) {
  return value ? json_number(*value, decimals) : "null";
}

// How the series was acquired: "readout" and "phase_encoding" name the
// channels (null where not stated), then the bandwidth, the field and the
// readout's sensitivity to stated_offset_ppm.
std::string json_acquisition(const measured_series& series) {
  const series_readout readout = readout_of(series);
  std::string read = "null";
  std::string phase = "null";
  for (std::size_t axis = 0; axis < 2; ++axis) {
    const std::string name =
        std::string("\"") + channel_names[series.channels[axis]] + "\"";
    if (readout.axes[axis] == axis_encoding::readout) {
      read = name;
    } else if (readout.axes[axis] == axis_encoding::phase) {
      phase = name;
    }
  }
  return "\"readout\": " + read + ", \"phase_encoding\": " + phase +
         ", \"acquisition_varies\": " +
         (series.acquisition_varies ? "true" : "false") +
         ", \"pixel_bandwidth_hz\": " +
         json_given_number(readout.bandwidth_hz_per_pixel, 3) +
         ", \"field_strength_t\": " +
         json_given_number(readout.field_tesla, 3) +
         ", \"readout_shift_mm_per_0_1_ppm\": " +
         json_given_number(readout.sensitivity_mm, 4);
}

// One member per image axis of a series, each named by the axis' channel
// and holding that axis' entry of `values`: "{"X/0": ..., "Z/1": ...}".
std::string json_axes(const measured_series& series,
                      const std::array<std::string, 2>& values) {
  std::string json = "{";
  for (std::size_t axis = 0; axis < 2; ++axis) {
    json += std::string(axis == 0 ? "" : ", ") + "\"" +
            channel_names[series.channels[axis]] + "\": " + values[axis];
  }
  return json + "}";
}

// Where a series comes from: its names, the scanner, the study, the date
// and time and the folder, then how the patient lay and what the scanner
// did to the images.
std::string json_series_origin(const measured_series& series) {
  return "\"uid\": " + json_string(series.uid) +
         ", \"number\": " + json_string(series.number) +
         ", \"description\": " + json_string(series.description) +
         ", \"manufacturer\": " + json_string(series.manufacturer) +
         ", \"model\": " + json_given(series.model) +
         ", \"serial_number\": " + json_given(series.serial_number) +
         ", \"station\": " + json_given(series.station) +
         ",\n     \"study_uid\": " + json_given(series.study_uid) +
         ", \"date_time\": " +
         json_given(date_time_text(series.date, series.time)) +
         ", \"folder\": " + json_given(series.folder) +
         ",\n     \"patient_position\": " +
         json_string(series.patient_position) +
         ", \"patient_position_given\": " +
         (series.position_given ? "true" : "false") +
         ", \"distortion_correction\": " +
         json_given(series.distortion_correction) +
         ", \"k_space_filtering\": " + json_given(series.k_space_filtering);
}

// The series' plane, the channels of its rows and columns, and how many of
// its images were read and measured.
std::string json_series_plane(const measured_series& series) {
  return std::string("\"plane\": \"") + series.plane + "\", \"channels\": [\"" +
         channel_names[series.channels[along_rows]] + "\", \"" +
         channel_names[series.channels[along_columns]] +
         "\"], \"images_read\": " + std::to_string(series.images_read) +
         ", \"images_measured\": " + std::to_string(series.images.size());
}

// Each axis' size, its slices, its uncertainty and the uncertainty's
// budget; null where the axis gave no size.
std::string json_series_sizes(const measured_series& series) {
  std::array<std::string, 2> sizes;
  std::array<std::string, 2> slices;
  std::array<std::string, 2> uncertainties;
  std::array<std::string, 2> budgets;
  for (std::size_t axis = 0; axis < 2; ++axis) {
    const combined_size& size = series.sizes[axis];
    sizes[axis] = json_size(size);
    slices[axis] = std::to_string(size.count);
    uncertainties[axis] =
        json_uncertainty(size.measured, series.uncertainty_mm[axis]);
    budgets[axis] = size.measured ? json_budget(series.stack_sizes[axis].budget)
                                  : std::string("null");
  }
  return "\"sizes\": " + json_axes(series, sizes) +
         ", \"slices\": " + json_axes(series, slices) +
         ", \"uncertainty_mm\": " + json_axes(series, uncertainties) +
         ", \"uncertainty_budget_mm\": " + json_axes(series, budgets);
}

// Where along the stack each axis' size is given, whether that is the
// isocentre, and the stack's drift; null (false) where the axis gave no
// size, and the drift null where it is not known.
std::string json_series_positions(const measured_series& series) {
  std::array<std::string, 2> positions;
  std::array<std::string, 2> at_isocentre;
  std::array<std::string, 2> drifts;
  for (std::size_t axis = 0; axis < 2; ++axis) {
    const bool measured = series.sizes[axis].measured;
    const stack_size& size = series.stack_sizes[axis];
    positions[axis] =
        measured ? json_number(size.position_mm, 1) : std::string("null");
    at_isocentre[axis] = measured && size.at_isocentre ? "true" : "false";
    drifts[axis] = measured && size.drift_known
                       ? json_number(size.drift_mm_per_100mm, 3)
                       : std::string("null");
  }
  return "\"position_mm\": " + json_axes(series, positions) +
         ", \"at_isocentre\": " + json_axes(series, at_isocentre) +
         ", \"drift_mm_per_100mm\": " + json_axes(series, drifts);
}

// How well the outlines fitted, and how the phantom lies: its rotation,
// and of round sections the tilt with its uncertainty (null where not
// known or not round).
std::string json_series_lie(const measured_series& series) {
  const bool tilt_known = series.round && series.tilt.known;
  return "\"residual_mm\": " + json_number(series.residual_mm, 3) +
         ", \"rotation_degrees\": " + json_number(series.rotation_degrees, 2) +
         ", \"tilt_degrees\": " +
         (tilt_known ? json_number(series.tilt.degrees, 2)
                     : std::string("null")) +
         ", \"tilt_uncertainty_degrees\": " +
         (tilt_known ? json_number(series.tilt.uncertainty_degrees, 2)
                     : std::string("null"));
}

// The images measured, with those of another kind left out before the
// combination, in order along the normal (images at one position in the
// order the series holds them): each with its file, frame, position, sizes
// and residual, and whether it was used or why not.
std::string json_series_images(const measured_series& series) {
  std::vector<const measured_image*> images;
  for (const measured_image& image : series.images) {
    images.push_back(&image);
  }
  for (const measured_image& image : series.unlike_images) {
    images.push_back(&image);
  }
  std::stable_sort(images.begin(), images.end(),
                   [](const measured_image* a, const measured_image* b) {
                     return a->position_mm < b->position_mm;
                   });
  std::string json;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const measured_image& image = *images[i];
    json += std::string(i == 0 ? "" : ",") + "\n       {" +
            json_file(image.file) +
            ", \"frame\": " + std::to_string(image.frame) +
            ", \"position_mm\": " + json_number(image.position_mm, 2);
    for (std::size_t axis = 0; axis < 2; ++axis) {
      json += std::string(", \"") + channel_names[series.channels[axis]] +
              "\": " + json_number(image.section.size_mm[axis], 2);
    }
    json += ", \"residual_mm\": " + json_number(image.section.residual_mm, 3) +
            ", \"used\": " + (image.left_out.empty() ? "true" : "false") +
            ", \"left_out\": " + json_given(image.left_out) + "}";
  }
  return json;
}

// One series' object, its members in the order of the stages above, a few
// to a line.
std::string json_series(const measured_series& series) {
  return "\n    {" + json_series_origin(series) + ",\n     " +
         json_acquisition(series) + ",\n     " + json_series_plane(series) +
         ",\n     " + json_series_sizes(series) + ",\n     " +
         json_series_positions(series) + ",\n     " + json_series_lie(series) +
         ",\n     \"images\": [" + json_series_images(series) + "]}";
}

// One channel's readout: how it was measured ("both", "phase_encoding",
// "readout" or null), of both the off-resonance effect and the series of
// the readout sizes, of the readout only its sensitivity.
std::string json_readout(const image_measurement& result, std::size_t channel) {
  const channel_readout& readout = result.readout[channel];
  const bool both = readout.encoding == channel_encoding::both;
  std::string sources = "[";
  for (const std::size_t s : readout.readout_sources) {
    sources += (sources.size() == 1 ? "" : ", ") + std::to_string(s);
  }
  const char* along = "null";
  switch (readout.encoding) {
    case channel_encoding::both:
      along = "\"both\"";
      break;
    case channel_encoding::phase:
      along = "\"phase_encoding\"";
      break;
    case channel_encoding::readout:
      along = "\"readout\"";
      break;
    case channel_encoding::not_stated:
      break;
  }
  return std::string("{\"measured_along\": ") + along +
         ", \"readout_size_mm\": " +
         (both ? json_number(readout.readout_size_mm, 2) : "null") +
         ", \"off_resonance_mm\": " +
         (both ? json_number(readout.effect_mm, 3) : "null") +
         ", \"off_resonance_uncertainty_mm\": " +
         (both ? json_number(readout.effect_uncertainty_mm, 3) : "null") +
         ", \"readout_sources\": " + sources + "]" +
         ", \"readout_shift_mm_per_0_1_ppm\": " +
         (readout.encoding == channel_encoding::readout
              ? json_number(readout.sensitivity_mm, 4)
              : "null") +
         "}";
}

// The slices behind a channel's size: those of every series that gave it
// (not those of a readout size that only shows the off-resonance).
std::size_t channel_slices(const image_measurement& result,
                           std::size_t channel) {
  std::size_t slices = 0;
  for (const std::size_t s : result.sources[channel]) {
    const measured_series& series = result.series[s];
    for (std::size_t axis = 0; axis < 2; ++axis) {
      if (static_cast<std::size_t>(series.channels[axis]) == channel &&
          series.sizes[axis].measured) {
        slices += series.sizes[axis].count;
      }
    }
  }
  return slices;
}

// The series that gave a channel's size, as indices into "series".
std::string json_sources(const image_measurement& result, std::size_t channel) {
  std::string json = "[";
  for (const std::size_t s : result.sources[channel]) {
    json += (json.size() == 1 ? "" : ", ") + std::to_string(s);
  }
  return json + "]";
}

// A measured channel judged against the phantom's true size: the true
// size, the deviation and the size's uncertainty in per cent, whether the
// deviation lies within the noise and within the tolerance (null without
// one); null for a channel not measured.
std::string json_channel_verdict(const image_measurement& result,
                                 const judged_phantom& phantom,
                                 std::size_t channel) {
  if (!result.channels[channel].size.measured) {
    return "null";
  }
  const size_verdict v = judge_size(
      result.channels[channel].size.size_mm, result.uncertainty_mm[channel],
      phantom.true_mm[channel], phantom.tolerance_percent);
  return "{\"true_mm\": " + json_number(phantom.true_mm[channel], 2) +
         ", \"deviation_percent\": " + json_number(v.deviation_percent, 3) +
         ", \"uncertainty_percent\": " + json_number(v.uncertainty_percent, 3) +
         ", \"within_noise\": " + (v.within_noise ? "true" : "false") +
         ", \"within_tolerance\": " +
         (v.tolerance_given ? (v.within_tolerance ? "true" : "false")
                            : "null") +
         "}";
}

// The verdict on the sizes: the phantom as named, the site's tolerance
// (null without one) and each channel's verdict.
std::string json_verdict(const image_measurement& result,
                         const judged_phantom& phantom) {
  return "{\"phantom\": " + json_string(phantom.key) +
         ", \"tolerance_percent\": " +
         (phantom.tolerance_percent > 0.0
              ? json_number(phantom.tolerance_percent, 3)
              : std::string("null")) +
         ", \"channels\": " +
         json_channels([&result, &phantom](std::size_t channel) {
           return json_channel_verdict(result, phantom, channel);
         }) +
         "}";
}

}  // namespace

bool print_measurement_json(std::FILE* out, const image_measurement& result,
                            const judged_phantom& phantom) {
  std::string json =
      "{\n  \"sizes\": " + json_channels([&result](std::size_t channel) {
        return json_size(result.channels[channel].size);
      });
  json += ",\n  \"slices\": " + json_channels([&result](std::size_t channel) {
            return std::to_string(channel_slices(result, channel));
          });
  json += ",\n  \"uncertainty_mm\": " +
          json_channels([&result](std::size_t channel) {
            return json_uncertainty(result.channels[channel].size.measured,
                                    result.uncertainty_mm[channel]);
          });
  json += ",\n  \"uncertainty_budget_mm\": " +
          json_channels([&result](std::size_t channel) {
            return result.channels[channel].size.measured
                       ? json_budget(result.budget[channel])
                       : std::string("null");
          });
  json += ",\n  \"sources\": " + json_channels([&result](std::size_t channel) {
            return json_sources(result, channel);
          });
  json += ",\n  \"disagree\": " + json_channels([&result](std::size_t channel) {
            return std::string(result.channels[channel].disagree ? "true"
                                                                 : "false");
          });
  json += ",\n  \"readout\": " + json_channels([&result](std::size_t channel) {
            return json_readout(result, channel);
          });
  if (phantom.given) {
    json += ",\n  \"verdict\": " + json_verdict(result, phantom);
  }
  json += ",\n  \"notes\": " + json_notes(result.notes);
  json += ",\n  \"series\": [";
  for (std::size_t s = 0; s < result.series.size(); ++s) {
    json += (s == 0 ? "" : ",") + json_series(result.series[s]);
  }
  json += "\n  ]\n}\n";
  return std::fputs(json.c_str(), out) >= 0 && std::fflush(out) == 0;
}

}  // namespace gradcal
