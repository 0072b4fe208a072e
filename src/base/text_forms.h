// Text as each output writes it: the UTF-8 check, the escapers for the
// terminal and for JSON, and numbers with fixed decimals.
#ifndef GRADIENT_CALIBRATION_TEXT_FORMS_H_
#define GRADIENT_CALIBRATION_TEXT_FORMS_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace gradcal {

// Returns the length of the valid UTF-8 sequence at the start of `text` and
// its code point in `code_point`; an ASCII byte is a sequence of 1. Returns
// 0, leaving `code_point` as it was, for empty text and for bytes that are
// not valid UTF-8: a stray continuation byte, a truncated sequence, an
// overlong form, an encoded surrogate or a code point beyond U+10FFFF.
std::size_t utf8_sequence(std::string_view text, char32_t& code_point);

// Returns true when all of `text` is valid UTF-8 (empty text is).
bool is_valid_utf8(std::string_view text);

// Returns `text` fit for a UTF-8 terminal: valid UTF-8 as it is, but '"'
// and '\', control characters (C0, DEL and C1) and every byte that is not
// part of valid UTF-8 as \xHH, one for each byte, so that a string from a
// file can neither move the cursor nor pass for the program's own words.
std::string terminal_text(std::string_view text);

// Returns `text` as a JSON string, quotes included: '"' and '\' escaped,
// control characters (C0 and DEL) as \u00XX, valid UTF-8 beyond ASCII as it
// is, and each byte that is not part of valid UTF-8 as \ufffd.
std::string json_string(std::string_view text);

// Returns the bytes of `text` as lower-case hexadecimal, two digits a byte:
// "4d\ff" gives "4d5cff".
std::string hex_bytes(std::string_view text);

// Returns `value` with `decimals` decimals (0 to 17; others are clamped),
// as "%.*f" prints it in the C locale: "190.42", "-0.05". A value that is
// not finite gives "not a number"; a JSON writer wants json_number.
std::string fixed_text(double value, int decimals);

// Returns the shortest decimal text that reads back as `value`: a typed 0.8
// shows as 0.8, not as the 0.800000012 that the float holds, and 100 as 100,
// not 1e+02. Only values too large or too small for plain decimals get an
// exponent; inf and nan as the C library writes them.
std::string typed_text(float value);

// Returns `value` with `digits` significant digits, trailing zeros kept
// ("0.00012", "0.00010" for two); "0" for zero and "not a number" for a
// value that is not finite. `digits` is held to 1 to 17.
std::string significant_text(double value, int digits);

// As fixed_text, with a sign in front of a positive value too ("+0.25").
std::string signed_fixed_text(double value, int decimals);

// As fixed_text, but "null" for a value that is not finite, as JSON has no
// such numbers.
std::string json_number(double value, int decimals);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_TEXT_FORMS_H_
