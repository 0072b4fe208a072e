#include "calculator/number_reader.h"

#include <climits>
#include <cstdlib>

namespace gradcal {
namespace {

// The white space of the C locale.
bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One entry as typed: its first longest_numeral bytes, NUL-terminated.
struct entry {
  char bytes[longest_numeral + 1];
  std::size_t length;
  bool too_long;
};

// Returns the next character, or EOF at the end of the stream and on a read
// error; `failed` tells the two apart.
int next_char(std::FILE* in, bool& failed) {
  const int c = std::getc(in);
  failed = c == EOF && std::ferror(in) != 0;
  return c;
}

// Skips white space and takes the next entry into `typed`. The white space
// after the entry stays unread; one character pushed back after a read
// always fits, so ungetc is not checked.
read_status take_entry(std::FILE* in, entry& typed) {
  bool failed = false;
  int c = next_char(in, failed);
  while (is_space(c)) {
    c = next_char(in, failed);
  }
  if (c == EOF) {
    return failed ? read_status::read_error : read_status::end_of_input;
  }
  typed.length = 0;
  typed.too_long = false;
  while (c != EOF && !is_space(c)) {
    if (typed.length < longest_numeral) {
      typed.bytes[typed.length++] = static_cast<char>(c);
    } else {
      typed.too_long = true;
    }
    c = next_char(in, failed);
  }
  if (failed) {
    return read_status::read_error;
  }
  typed.bytes[typed.length] = '\0';
  if (c != EOF) {
    (void)std::ungetc(c, in);
  }
  return read_status::ok;
}

// Writes `bytes` as printable text: the first longest_shown_entry of them,
// each non-printing one as \xHH, and "..." when there are more or `cut`.
void show(const char* bytes, std::size_t length, bool cut,
          char (&text)[shown_text_size]) {
  static constexpr char hex[] = "0123456789abcdef";
  std::size_t at = 0;
  for (std::size_t i = 0; i < length && i < longest_shown_entry; ++i) {
    const unsigned byte = static_cast<unsigned char>(bytes[i]);
    if (byte >= ' ' && byte <= '~') {
      text[at++] = static_cast<char>(byte);
    } else {
      text[at++] = '\\';
      text[at++] = 'x';
      text[at++] = hex[byte >> 4U];
      text[at++] = hex[byte & 0xFU];
    }
  }
  if (length > longest_shown_entry || cut) {
    for (const char* dot = "..."; *dot != '\0'; ++dot) {
      text[at++] = *dot;
    }
  }
  text[at] = '\0';
}

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Returns the length of the number before a unit in `typed`: a sign, digits
// and a point, at least one digit, then only letters, not one of e, E, x or X
// alone (an exponent or a hexadecimal number begun, "5e", "0x"). Returns 0
// when `typed` is not such a number and unit.
std::size_t number_before_unit(const entry& typed) {
  std::size_t i = 0;
  if (typed.length > 0 && (typed.bytes[0] == '-' || typed.bytes[0] == '+')) {
    i = 1;
  }
  bool digit = false;
  bool point = false;
  for (; i < typed.length; ++i) {
    const char c = typed.bytes[i];
    if (is_digit(c)) {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  const std::size_t number_length = i;
  if (!digit || number_length == typed.length) {
    return 0;
  }
  for (; i < typed.length; ++i) {
    if (!is_letter(typed.bytes[i])) {
      return 0;
    }
  }
  const char first = typed.bytes[number_length];
  const bool form_begun =
      typed.length - number_length == 1 &&
      (first == 'e' || first == 'E' || first == 'x' || first == 'X');
  return form_begun ? 0 : number_length;
}

// Records a rejected entry for its message and drops the rest of its line,
// through its line break.
read_status reject(std::FILE* in, const entry& typed, rejection reason,
                   rejected_entry& rejected) {
  show(typed.bytes, typed.length, typed.too_long, rejected.text);
  rejected.number[0] = '\0';
  if (reason == rejection::unit_after) {
    show(typed.bytes, number_before_unit(typed), false, rejected.number);
  }
  rejected.reason = reason;
  bool failed = false;
  int c = next_char(in, failed);
  while (c != EOF && c != '\n') {
    c = next_char(in, failed);
  }
  return failed ? read_status::read_error : read_status::rejected;
}

// Returns true and stores the value when `numeral`, never empty, is as a
// whole a number that strtof reads.
bool convert_float(const char* numeral, std::size_t length, float& value) {
  char* end = nullptr;
  const float converted = std::strtof(numeral, &end);
  if (end != numeral + length) {
    return false;
  }
  value = converted;
  return true;
}

// Tells why an entry that is not a number of the kind asked was rejected.
rejection reason_for(const entry& typed, bool whole_number_asked) {
  if (typed.too_long) {
    return rejection::too_long;
  }
  entry pointed = typed;
  bool had_comma = false;
  for (std::size_t i = 0; i < pointed.length; ++i) {
    if (pointed.bytes[i] == ',') {
      pointed.bytes[i] = '.';
      had_comma = true;
    }
  }
  float ignored = 0.0F;
  if (!convert_float(pointed.bytes, pointed.length, ignored)) {
    return !whole_number_asked && number_before_unit(typed) > 0
               ? rejection::unit_after
               : rejection::not_a_number;
  }
  if (whole_number_asked) {
    return rejection::not_whole;
  }
  return had_comma ? rejection::decimal_comma : rejection::not_a_number;
}

// Returns true and stores the value when `typed` is an optional sign and
// decimal digits, saturated to int's range.
bool convert_integer(const entry& typed, int& value) {
  std::size_t i = 0;
  const bool negative = typed.length > 0 && typed.bytes[0] == '-';
  if (typed.length > 0 && (typed.bytes[0] == '-' || typed.bytes[0] == '+')) {
    i = 1;
  }
  if (i == typed.length) {
    return false;
  }
  // The magnitude stops growing at INT_MAX + 1, the largest one an int's
  // negative range still holds; anything larger saturates all the same.
  constexpr long long saturated = static_cast<long long>(INT_MAX) + 1;
  long long magnitude = 0;
  for (; i < typed.length; ++i) {
    if (!is_digit(typed.bytes[i])) {
      return false;
    }
    magnitude = magnitude * 10 + (typed.bytes[i] - '0');
    if (magnitude > saturated) {
      magnitude = saturated;
    }
  }
  if (negative) {
    value = magnitude == saturated ? INT_MIN : static_cast<int>(-magnitude);
  } else {
    value = magnitude >= saturated ? INT_MAX : static_cast<int>(magnitude);
  }
  return true;
}

}  // namespace

read_status read_integer(std::FILE* in, int& value, rejected_entry& rejected) {
  entry typed;
  const read_status status = take_entry(in, typed);
  if (status != read_status::ok) {
    return status;
  }
  if (typed.too_long || !convert_integer(typed, value)) {
    return reject(in, typed, reason_for(typed, true), rejected);
  }
  return read_status::ok;
}

read_status read_float(std::FILE* in, float& value, rejected_entry& rejected) {
  std::string ignored;
  return read_float(in, value, ignored, rejected);
}

read_status read_float(std::FILE* in, float& value, std::string& typed,
                       rejected_entry& rejected) {
  entry taken;
  const read_status status = take_entry(in, taken);
  if (status != read_status::ok) {
    return status;
  }
  if (taken.too_long || !convert_float(taken.bytes, taken.length, value)) {
    return reject(in, taken, reason_for(taken, false), rejected);
  }
  typed.assign(taken.bytes, taken.length);
  return read_status::ok;
}

skipped_space skip_white_space(std::FILE* in) {
  skipped_space skipped{read_status::ok, false};
  bool failed = false;
  int c = next_char(in, failed);
  while (is_space(c)) {
    skipped.line_break = skipped.line_break || c == '\n';
    c = next_char(in, failed);
  }
  if (c == EOF) {
    skipped.status =
        failed ? read_status::read_error : read_status::end_of_input;
  } else {
    (void)std::ungetc(c, in);
  }
  return skipped;
}

rest_of_line read_rest_of_line(std::FILE* in) {
  rest_of_line rest{};
  // From the first byte of text on: the first bytes, for the message; how
  // many bytes there are; and how many up to the last byte of text, so that
  // the message leaves out blanks at the end.
  char kept[longest_shown_entry];
  std::size_t count = 0;
  std::size_t text_end = 0;
  for (int c = std::getc(in); c != EOF; c = std::getc(in)) {
    if (c == '\n') {
      rest.line_break = true;
      break;
    }
    const bool blank = c == ' ' || c == '\t' || c == '\r';
    if (blank && !rest.has_text) {
      continue;
    }
    rest.has_text = true;
    if (count < longest_shown_entry) {
      kept[count] = static_cast<char>(c);
    }
    ++count;
    if (!blank) {
      text_end = count;
    }
  }
  if (rest.has_text) {
    show(kept, text_end, false, rest.text);
  }
  return rest;
}

}  // namespace gradcal
