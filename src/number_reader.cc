#include "number_reader.h"

#include <climits>
#include <cstdlib>

namespace gradcal {
namespace {

// The white space of the C locale.
bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int to_lower(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

bool is_hex_digit(int c) {
  const int lower = to_lower(c);
  return is_digit(c) || (lower >= 'a' && lower <= 'f');
}

bool is_sign(int c) { return c == '+' || c == '-'; }

// The characters allowed between the parentheses of "nan(...)".
bool is_nan_char(int c) {
  const int lower = to_lower(c);
  return is_digit(c) || (lower >= 'a' && lower <= 'z') || c == '_';
}

int skip_space(std::FILE* in) {
  int c = std::getc(in);
  while (is_space(c)) {
    c = std::getc(in);
  }
  return c;
}

// Puts back the character that ended a number, for the next read. One
// character pushed back after a read always fits, so the result is not
// checked; end of input stays where it is.
void leave_unread(std::FILE* in, int c) {
  if (c != EOF) {
    (void)std::ungetc(c, in);
  }
}

// Builds the printable form of a rejected entry, byte by byte.
class shown_entry {
 public:
  explicit shown_entry(rejected_entry& out) : out_(out) {}

  void add(int c) {
    if (shown_ == longest_shown_entry) {
      cut_ = true;
      return;
    }
    ++shown_;
    if (c >= ' ' && c <= '~') {
      out_.text[length_++] = static_cast<char>(c);
      return;
    }
    static constexpr char hex[] = "0123456789abcdef";
    const unsigned byte = static_cast<unsigned char>(c);
    out_.text[length_++] = '\\';
    out_.text[length_++] = 'x';
    out_.text[length_++] = hex[byte >> 4U];
    out_.text[length_++] = hex[byte & 0xFU];
  }

  void finish() {
    if (cut_) {
      for (const char* dot = "..."; *dot != '\0'; ++dot) {
        out_.text[length_++] = *dot;
      }
    }
    out_.text[length_] = '\0';
  }

 private:
  rejected_entry& out_;
  std::size_t length_ = 0;
  std::size_t shown_ = 0;
  bool cut_ = false;
};

// Rejects an entry of which `typed` has been read and `next` is the character
// after it: records the entry for the message and drops the rest of the line.
read_status reject(std::FILE* in, const char* typed, std::size_t typed_length,
                   int next, rejected_entry& rejected) {
  shown_entry shown(rejected);
  for (std::size_t i = 0; i < typed_length; ++i) {
    shown.add(static_cast<unsigned char>(typed[i]));
  }
  int c = next;
  while (c != EOF && !is_space(c)) {
    shown.add(c);
    c = std::getc(in);
  }
  while (c != EOF && c != '\n') {
    c = std::getc(in);
  }
  shown.finish();
  return read_status::not_a_number;
}

// Follows a numeral character by character and tells whether the next
// character can continue it and whether what was taken is a whole numeral.
class numeral_scanner {
 public:
  // Returns true and takes c when c can continue the numeral taken so far.
  bool take(int c) {
    const state next = next_state(c);
    if (next == state::no_numeral) {
      return false;
    }
    state_ = next;
    return true;
  }

  // Returns true when what has been taken is a whole numeral.
  bool complete() const {
    switch (state_) {
      case state::leading_zero:
      case state::digits:
      case state::fraction:
      case state::exponent_digits:
      case state::hex_digits:
      case state::hex_fraction:
      case state::binary_exponent_digits:
      case state::nan_closed:
        return true;
      case state::word:
        return matched_ == 3 || word_[matched_] == '\0';
      default:
        return false;
    }
  }

 private:
  enum class state {
    start,
    sign,
    leading_zero,  // "0": may still turn into "0x..."
    digits,
    point_only,  // "." with no digit yet
    fraction,
    exponent_mark,
    exponent_sign,
    exponent_digits,
    hex_mark,  // "0x" with no digit yet
    hex_digits,
    hex_point_only,
    hex_fraction,
    binary_exponent_mark,
    binary_exponent_sign,
    binary_exponent_digits,
    word,  // part of "inf", "infinity" or "nan"
    nan_payload,
    nan_closed,
    no_numeral,
  };

  state start_of_number(int c) {
    if (c == '0') {
      return state::leading_zero;
    }
    if (is_digit(c)) {
      return state::digits;
    }
    if (c == '.') {
      return state::point_only;
    }
    const int lower = to_lower(c);
    if (lower == 'i' || lower == 'n') {
      word_ = lower == 'i' ? "infinity" : "nan";
      matched_ = 1;
      return state::word;
    }
    return state::no_numeral;
  }

  state next_state(int c) {
    const int lower = to_lower(c);
    switch (state_) {
      case state::start:
        return is_sign(c) ? state::sign : start_of_number(c);
      case state::sign:
        return start_of_number(c);
      case state::leading_zero:
        if (lower == 'x') {
          return state::hex_mark;
        }
        [[fallthrough]];
      case state::digits:
        if (is_digit(c)) {
          return state::digits;
        }
        if (c == '.') {
          return state::fraction;
        }
        return lower == 'e' ? state::exponent_mark : state::no_numeral;
      case state::point_only:
        return is_digit(c) ? state::fraction : state::no_numeral;
      case state::fraction:
        if (is_digit(c)) {
          return state::fraction;
        }
        return lower == 'e' ? state::exponent_mark : state::no_numeral;
      case state::exponent_mark:
        if (is_sign(c)) {
          return state::exponent_sign;
        }
        [[fallthrough]];
      case state::exponent_sign:
      case state::exponent_digits:
        return is_digit(c) ? state::exponent_digits : state::no_numeral;
      case state::hex_mark:
        if (is_hex_digit(c)) {
          return state::hex_digits;
        }
        return c == '.' ? state::hex_point_only : state::no_numeral;
      case state::hex_digits:
        if (is_hex_digit(c)) {
          return state::hex_digits;
        }
        if (c == '.') {
          return state::hex_fraction;
        }
        return lower == 'p' ? state::binary_exponent_mark : state::no_numeral;
      case state::hex_point_only:
        return is_hex_digit(c) ? state::hex_fraction : state::no_numeral;
      case state::hex_fraction:
        if (is_hex_digit(c)) {
          return state::hex_fraction;
        }
        return lower == 'p' ? state::binary_exponent_mark : state::no_numeral;
      case state::binary_exponent_mark:
        if (is_sign(c)) {
          return state::binary_exponent_sign;
        }
        [[fallthrough]];
      case state::binary_exponent_sign:
      case state::binary_exponent_digits:
        return is_digit(c) ? state::binary_exponent_digits : state::no_numeral;
      case state::word:
        if (word_[matched_] != '\0' && lower == word_[matched_]) {
          ++matched_;
          return state::word;
        }
        if (word_[0] == 'n' && matched_ == 3 && c == '(') {
          return state::nan_payload;
        }
        return state::no_numeral;
      case state::nan_payload:
        if (is_nan_char(c)) {
          return state::nan_payload;
        }
        return c == ')' ? state::nan_closed : state::no_numeral;
      case state::nan_closed:
      case state::no_numeral:
        return state::no_numeral;
    }
    return state::no_numeral;
  }

  state state_ = state::start;
  const char* word_ = "";
  std::size_t matched_ = 0;
};

}  // namespace

read_status read_integer(std::FILE* in, int& value, rejected_entry& rejected) {
  int c = skip_space(in);
  if (c == EOF) {
    return read_status::end_of_input;
  }
  char sign = '+';
  std::size_t sign_length = 0;
  if (is_sign(c)) {
    sign = static_cast<char>(c);
    sign_length = 1;
    c = std::getc(in);
  }
  if (!is_digit(c)) {
    return reject(in, &sign, sign_length, c, rejected);
  }

  // The magnitude stops growing just past INT_MAX + 1, which is enough to
  // tell every int apart from every number beyond int.
  constexpr long long saturated = static_cast<long long>(INT_MAX) + 2;
  long long magnitude = 0;
  while (is_digit(c)) {
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > saturated) {
      magnitude = saturated;
    }
    c = std::getc(in);
  }
  leave_unread(in, c);

  const long long signed_value = sign == '-' ? -magnitude : magnitude;
  if (signed_value > INT_MAX) {
    value = INT_MAX;
  } else if (signed_value < INT_MIN) {
    value = INT_MIN;
  } else {
    value = static_cast<int>(signed_value);
  }
  return read_status::ok;
}

read_status read_float(std::FILE* in, float& value, rejected_entry& rejected) {
  int c = skip_space(in);
  if (c == EOF) {
    return read_status::end_of_input;
  }

  char numeral[longest_numeral + 1];
  std::size_t length = 0;
  numeral_scanner scanner;
  while (c != EOF && scanner.take(c)) {
    if (length == longest_numeral) {
      return reject(in, numeral, length, c, rejected);
    }
    numeral[length++] = static_cast<char>(c);
    c = std::getc(in);
  }
  if (!scanner.complete()) {
    return reject(in, numeral, length, c, rejected);
  }
  numeral[length] = '\0';

  // The scanner accepts only what strtof reads whole; checking the end as
  // well keeps a value from ever coming out of a partly read numeral.
  char* end = nullptr;
  const float converted = std::strtof(numeral, &end);
  if (end != numeral + length) {
    return reject(in, numeral, length, c, rejected);
  }
  leave_unread(in, c);
  value = converted;
  return read_status::ok;
}

}  // namespace gradcal
