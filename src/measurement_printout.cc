/*
 * Turns a finished image_measurement into two views, lines of text for a reader and one JSON
 * object for a program, and writes either to an open stream. Both printers build their whole
 * output in a string first and write it in one go, so the formatting helpers return strings and
 * touch no stream. Sizes go through the same two-decimal formatter in both views, so the views
 * agree on the digits. A series stores its values by image axis and the result stores them by
 * channel; series.channels[axis] links the two and supplies the name printed for each axis.
 */
#include "measurement_printout.h"

#include <cmath>

namespace gradcal {
namespace {

// Returns the length of the well-formed UTF-8 sequence at text[i] of a
// character beyond ASCII, or 0 when the bytes there are not one.
std::size_t utf8_length(const std::string& text, std::size_t i) {
  const auto byte = [&](std::size_t k) {
    return static_cast<unsigned char>(text[k]);
  };
  // The lead byte fixes the length and the range of the second byte; any later bytes have the
  // plain range 0x80 to 0xBF.
  const unsigned char first = byte(i);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // 0xC0 and 0xC1 could only begin a two-byte form of an ASCII character, which UTF-8 forbids, so
  // the range starts at 0xC2.
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    // After 0xE0 a second byte below 0xA0 would encode a character that fits in two bytes. After
    // 0xED one above 0x9F would give a surrogate, U+D800 to U+DFFF, which is not a character.
    low = first == 0xE0 ? 0xA0 : 0x80;
    high = first == 0xED ? 0x9F : 0xBF;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    // After 0xF0 a second byte below 0x90 would encode a character that fits in three bytes; after
    // 0xF4 one above 0x8F would pass U+10FFFF, the last code point.
    low = first == 0xF0 ? 0x90 : 0x80;
    high = first == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  // The length test must stay first: it stops the evaluation before byte(i + 1) reads past the end
  // of a text cut off inside a character.
  if (i + length > text.size() || byte(i + 1) < low || byte(i + 1) > high) {
    return 0;
  }
  for (std::size_t k = i + 2; k < i + length; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xBF) {
      return 0;
    }
  }
  return length;
}

// Returns `text` as a JSON string, quotes included. Bytes that are not
// well-formed UTF-8 become U+FFFD, so that the object stays valid JSON.
std::string json_string(const std::string& text) {
  std::string json = "\"";
  for (std::size_t i = 0; i < text.size();) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and be
    // taken for control characters below.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      json += '\\';
      json += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      (void)std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      json += escaped;
    } else if (c >= 0x80) {
      const std::size_t length = utf8_length(text, i);
      if (length == 0) {
        // Only one byte is skipped, so that reading resumes at the next possible lead byte. For
        // the bytes E2 82 41, E2 fails because 41 is no continuation byte, 82 fails as a lead
        // byte, and 41 survives: two replacements, then "A".
        json += "\\ufffd";
        ++i;
      } else {
        json.append(text, i, length);
        i += length;
      }
      // Both branches have moved i already; falling through to the increment below would skip a
      // byte.
      continue;
    } else {
      json += static_cast<char>(c);
    }
    ++i;
  }
  return json + "\"";
}

// JSON has no NaN or infinity, so a size that is not finite becomes null, just like one not
// measured.
std::string json_size(const combined_size& size) {
  return size.measured && std::isfinite(size.size_mm) ? size_text(size.size_mm)
                                                      : "null";
}

// `format` must take exactly one double and nothing else, since the value is passed on unchecked.
// The result holds at most 63 characters.
std::string number_text(const char* format, double value) {
  char text[64];
  (void)std::snprintf(text, sizeof text, format, value);
  return text;
}

// Where a series comes from, as every view names it: the scanner, the date
// and time, the patient position used, the distortion correction and the
// folder.
std::string series_origin(const measured_series& series) {
  const std::string when = date_time_text(series.date, series.time);
  return "from " + scanner_text(series) + ", " +
         (when.empty() ? "no date" : when) + ", position " +
         series.patient_position + (series.position_given ? "" : " (assumed)") +
         ", distortion correction " +
         (series.distortion_correction.empty() ? "not stated"
                                               : series.distortion_correction) +
         ", in " + shown_text(series.folder);
}

// `measured` is that of the size the uncertainty belongs to: without a size the uncertainty is
// null, whatever number it holds.
std::string json_uncertainty(bool measured, double uncertainty_mm) {
  return measured && std::isfinite(uncertainty_mm)
             ? uncertainty_text(uncertainty_mm)
             : "null";
}

}  // namespace

std::string uncertainty_text(double uncertainty_mm) {
  return number_text("%.2f", uncertainty_mm);
}

// Rounds to hundredths of a millimetre and keeps trailing zeros: 189.996 gives "190.00".
std::string size_text(double size_mm) { return number_text("%.2f", size_mm); }

// Returns false when the text could not be written or flushed.
bool print_measurement(std::FILE* out, const image_measurement& result) {
  std::string text;
  for (const measured_series& series : result.series) {
    text += series_title(series) + ": " + series.plane + ", rows " +
            channel_names[series.channels[along_rows]] + ", columns " +
            channel_names[series.channels[along_columns]] + ", " +
            std::to_string(series.images.size()) + " of " +
            std::to_string(series.images_read) + " images measured\n";
    text += "  " + series_origin(series) + "\n";
    for (std::size_t axis = 0; axis < 2; ++axis) {
      // Three cases: a size with the number of images behind it, a size left out for a stated
      // reason, and one without a reason, which is just "not measured".
      const combined_size& size = series.sizes[axis];
      text += std::string("  ") + channel_names[series.channels[axis]] + ": " +
              (size.measured ? size_text(size.size_mm) + " mm from " +
                                   std::to_string(size.count) + " of them"
               : series.why_not[axis].empty()
                   ? std::string("not measured")
                   : "not used: " + series.why_not[axis]) +
              "\n";
    }
    text += "  edges: residual " + number_text("%.3f", series.residual_mm) +
            " mm, rotation " + number_text("%.2f", series.rotation_degrees) +
            " degrees\n";
  }
  text += "Measured phantom sizes:\n";
  for (std::size_t channel = 0; channel < channel_count; ++channel) {
    const channel_size& size = result.channels[channel];
    text += std::string("  ") + channel_names[channel] + ": ";
    if (size.size.measured) {
      text += size_text(size.size.size_mm) + " mm \u00b1 " +
              uncertainty_text(result.uncertainty_mm[channel]) + "\n";
    } else {
      text += std::string("not measured: ") + planes_giving(channel) +
              " would give it\n";
    }
  }
  // The stream may buffer, so a full disk can show only at the flush; checking fputs alone would
  // miss it.
  return std::fputs(text.c_str(), out) >= 0 && std::fflush(out) == 0;
}

// Every channel gets a key in each of the first four objects, measured or not, so a reader can
// rely on the keys and need only test for null or an empty list.
bool print_measurement_json(std::FILE* out, const image_measurement& result) {
  std::string json = "{\n  \"sizes\": {";
  for (std::size_t channel = 0; channel < channel_count; ++channel) {
    // The comma goes before each entry but the first, because JSON allows none after the last. The
    // std::string wrapper is needed: two character pointers cannot be added.
    json += std::string(channel == 0 ? "" : ", ") + "\"" +
            channel_names[channel] +
            "\": " + json_size(result.channels[channel].size);
  }
  json += "},\n  \"uncertainty_mm\": {";
  for (std::size_t channel = 0; channel < channel_count; ++channel) {
    json += std::string(channel == 0 ? "" : ", ") + "\"" +
            channel_names[channel] + "\": " +
            json_uncertainty(result.channels[channel].size.measured,
                             result.uncertainty_mm[channel]);
  }
  json += "},\n  \"sources\": {";
  for (std::size_t channel = 0; channel < channel_count; ++channel) {
    json += std::string(channel == 0 ? "" : ", ") + "\"" +
            channel_names[channel] + "\": [";
    for (std::size_t i = 0; i < result.sources[channel].size(); ++i) {
      json += (i == 0 ? "" : ", ") + std::to_string(result.sources[channel][i]);
    }
    json += "]";
  }
  json += "},\n  \"disagree\": {";
  for (std::size_t channel = 0; channel < channel_count; ++channel) {
    json += std::string(channel == 0 ? "" : ", ") + "\"" +
            channel_names[channel] +
            "\": " + (result.channels[channel].disagree ? "true" : "false");
  }
  json += "},\n  \"series\": [";
  for (std::size_t s = 0; s < result.series.size(); ++s) {
    const measured_series& series = result.series[s];
    // Texts of the series are escaped by json_string, while the plane and channel names are put
    // between quotes as they are and so must contain nothing that needs escaping. An empty
    // distortion correction becomes null; other empty texts stay "".
    json += std::string(s == 0 ? "" : ",") +
            "\n    {\"uid\": " + json_string(series.uid) +
            ", \"number\": " + json_string(series.number) +
            ", \"description\": " + json_string(series.description) +
            ", \"manufacturer\": " + json_string(series.manufacturer) +
            ", \"model\": " + json_string(series.model) +
            ", \"serial_number\": " + json_string(series.serial_number) +
            ", \"station\": " + json_string(series.station) +
            ",\n     \"study_uid\": " + json_string(series.study_uid) +
            ", \"date_time\": " +
            json_string(date_time_text(series.date, series.time)) +
            ", \"folder\": " + json_string(series.folder) +
            ",\n     \"patient_position\": " +
            json_string(series.patient_position) +
            ", \"patient_position_given\": " +
            (series.position_given ? "true" : "false") +
            ", \"distortion_correction\": " +
            (series.distortion_correction.empty()
                 ? std::string("null")
                 : json_string(series.distortion_correction)) +
            ",\n     \"plane\": \"" + series.plane + "\", \"channels\": [\"" +
            channel_names[series.channels[along_rows]] + "\", \"" +
            channel_names[series.channels[along_columns]] +
            "\"], \"images_read\": " + std::to_string(series.images_read) +
            ", \"images_measured\": " + std::to_string(series.images.size()) +
            ",\n     \"sizes\": {";
    for (std::size_t axis = 0; axis < 2; ++axis) {
      // The key is the channel and the value is taken by axis: if channels[0] is 2, sizes[0]
      // appears under channel_names[2].
      json += std::string(axis == 0 ? "" : ", ") + "\"" +
              channel_names[series.channels[axis]] +
              "\": " + json_size(series.sizes[axis]);
    }
    json += "}, \"uncertainty_mm\": {";
    for (std::size_t axis = 0; axis < 2; ++axis) {
      json += std::string(axis == 0 ? "" : ", ") + "\"" +
              channel_names[series.channels[axis]] + "\": " +
              json_uncertainty(series.sizes[axis].measured,
                               series.uncertainty_mm[axis]);
    }
    json += "}, \"residual_mm\": " + number_text("%.3f", series.residual_mm) +
            ", \"rotation_degrees\": " +
            number_text("%.2f", series.rotation_degrees) +
            ",\n     \"images\": [";
    for (std::size_t i = 0; i < series.images.size(); ++i) {
      const measured_image& image = series.images[i];
      json += std::string(i == 0 ? "" : ",") +
              "\n       {\"file\": " + json_string(image.file) +
              ", \"frame\": " + std::to_string(image.frame) +
              ", \"position_mm\": " + number_text("%.2f", image.position_mm);
      for (std::size_t axis = 0; axis < 2; ++axis) {
        // An image's two sizes stand directly in its object, beside "file" and "frame", not in a
        // nested "sizes" as for the series.
        json += std::string(", \"") + channel_names[series.channels[axis]] +
                "\": " + size_text(image.section.size_mm[axis]);
      }
      json += ", \"residual_mm\": " +
              number_text("%.3f", image.section.residual_mm) + "}";
    }
    json += "]}";
  }
  json += "\n  ]\n}\n";
  return std::fputs(json.c_str(), out) >= 0 && std::fflush(out) == 0;
}

}  // namespace gradcal
