/*
 * Decodes UTF-8 and turns text and numbers into forms for a terminal or for JSON. The text loops
 * take one sequence at a time from utf8_sequence and drop its length from the front; at a length
 * of 0 the validity check stops, while the two writers replace a single byte and go on. Numbers
 * are printed into fixed buffers with their precision bounded, and the signed and JSON forms build
 * on fixed_text.
 */
#include "base/text_forms.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace gradcal {

std::size_t utf8_sequence(std::string_view text, char32_t& code_point) {
  if (text.empty()) {
    return 0;
  }
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t smallest = 0;
  // 0xC0 and 0xC1 are left out because they could only begin an overlong form of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1FU;
    smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0FU;
    smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07U;
    smallest = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0U) != 0x80U) {
      return 0;
    }
    // Each continuation byte adds six bits: C3 A9 gives 0x03, then 0x03 << 6 | 0x29 = 0xE9.
    value = (value << 6U) | (byte(i) & 0x3FU);
  }
  // Refuses overlong forms (E0 80 80 decodes to 0, below 0x800), surrogates and values past the
  // end of Unicode. code_point is set only on success.
  if (value < smallest || value > 0x10FFFF ||
      (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  code_point = value;
  return length;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    char32_t code_point = 0;
    const std::size_t length = utf8_sequence(text, code_point);
    if (length == 0) {
      return false;
    }
    text.remove_prefix(length);
  }
  return true;
}

namespace {

void append_byte_escapes(std::string& out, std::string_view bytes) {
  for (const char ch : bytes) {
    char escaped[8];
    (void)std::snprintf(escaped, sizeof escaped, "\\x%02X",
                        static_cast<unsigned>(static_cast<unsigned char>(ch)));
    out += escaped;
  }
}

bool is_control(char32_t code_point) {
  return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

}  // namespace

std::string terminal_text(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  while (!text.empty()) {
    char32_t code_point = 0;
    std::size_t length = utf8_sequence(text, code_point);
    if (length == 0) {
      // Taking one byte keeps the loop moving and lets decoding resume at the next byte.
      length = 1;
      append_byte_escapes(shown, text.substr(0, 1));
    } else if (is_control(code_point) || code_point == '"' ||
               code_point == '\\') {
      // Escapes every byte of the sequence: U+0085 becomes \xC2\x85. A backslash is escaped too,
      // so that one in the text can't pass for an escape made here.
      append_byte_escapes(shown, text.substr(0, length));
    } else {
      shown.append(text.data(), length);
    }
    text.remove_prefix(length);
  }
  return shown;
}

std::string json_string(std::string_view text) {
  std::string json = "\"";
  while (!text.empty()) {
    char32_t code_point = 0;
    std::size_t length = utf8_sequence(text, code_point);
    if (length == 0) {
      length = 1;
      json += "\\ufffd";
    } else if (code_point == '"' || code_point == '\\') {
      json += '\\';
      json += static_cast<char>(code_point);
    } else if (code_point < 0x20 || code_point == 0x7F) {
      char escaped[8];
      (void)std::snprintf(escaped, sizeof escaped, "\\u%04x",
                          static_cast<unsigned>(code_point));
      json += escaped;
    } else {
      json.append(text.data(), length);
    }
    text.remove_prefix(length);
  }
  return json + "\"";
}

std::string hex_bytes(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * text.size());
  for (const char ch : text) {
    // Through unsigned char both indexes stay within 0 to 15, where a negative char would reach
    // outside the table.
    const auto byte = static_cast<unsigned char>(ch);
    hex += digits[byte >> 4U];
    hex += digits[byte & 0x0FU];
  }
  return hex;
}

std::string fixed_text(double value, int decimals) {
  // Infinities get this phrase as well as NaN.
  if (!std::isfinite(value)) {
    return "not a number";
  }
  // 1e308 with 17 decimals still fits.
  char text[400];
  (void)std::snprintf(text, sizeof text, "%.*f", std::clamp(decimals, 0, 17),
                      value);
  return text;
}

std::string typed_text(float value) {
  char text[64];
  const double magnitude = std::fabs(static_cast<double>(value));
  // Tries growing precision until the text reads back as the same float: 0.1f fails as "0" and
  // stops at "0.1". Nine significant digits identify any finite float, and 12 decimals give that
  // many from 1e-4 up. Zero takes the %g form and prints as "0"; NaN never compares equal, so it
  // runs through all the tries.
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

std::string significant_text(double value, int digits) {
  if (!std::isfinite(value)) {
    return "not a number";
  }
  // The # flag below keeps trailing zeros (2.5 to three digits is "2.50"), so zero is handled
  // apart.
  if (value == 0.0) {
    return "0";
  }
  char text[64];
  (void)std::snprintf(text, sizeof text, "%#.*g", std::clamp(digits, 1, 17),
                      value);
  return text;
}

std::string signed_fixed_text(double value, int decimals) {
  const std::string text = fixed_text(value, decimals);
  // The sign comes from the value, not from the rounded text: 0.0 gets a plus, and -0.001 to two
  // decimals stays "-0.00".
  return std::isfinite(value) && !std::signbit(value) ? "+" + text : text;
}

std::string json_number(double value, int decimals) {
  // JSON has no number for NaN or infinity.
  return std::isfinite(value) ? fixed_text(value, decimals) : "null";
}

}  // namespace gradcal
