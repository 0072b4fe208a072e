// Reads the operator's numbers from a C stream, one entry at a time.
#ifndef GRADIENT_CALIBRATION_NUMBER_READER_H_
#define GRADIENT_CALIBRATION_NUMBER_READER_H_

#include <cstddef>
#include <cstdio>

namespace gradcal {

// A numeral longer than this is rejected as not a number: no operator types
// one, and the reader never holds more than this many bytes of an entry.
inline constexpr std::size_t longest_numeral = 1024;

// A rejected entry is shown with at most this many of its bytes.
inline constexpr std::size_t longest_shown_entry = 40;

enum class read_status {
  ok,            // a number was read and stored
  not_a_number,  // the entry was no number; it and the rest of its line are
                 // gone
  end_of_input,  // the stream ended, or failed, before an entry began
};

// What the operator typed when an entry was rejected, as printable text for
// a message: the entry up to the next white space, non-printing bytes written
// as \xHH, cut after longest_shown_entry bytes and then ended with "...".
struct rejected_entry {
  char text[longest_shown_entry * 4 + sizeof "..."];
};

// Both readers first skip white space, line breaks included. A number ends at
// the first character that cannot continue it; that character stays unread,
// so several numbers on one line are read one call at a time.
//
// When the entry is not a number, they consume it and the rest of its line
// (through the line break, or to the end of the stream), fill `rejected`,
// leave `value` untouched and return not_a_number. At the end of the stream,
// or on a read error, before an entry begins they return end_of_input and
// leave `value` untouched. When the stream ends inside an entry, the entry
// is judged as it stands: "14" is read as 14, while "1e" is not a number
// (and the next call returns end_of_input).

// Reads a decimal integer: an optional sign and decimal digits. A value
// beyond the range of int saturates at INT_MIN or INT_MAX, however many
// digits it has.
read_status read_integer(std::FILE* in, int& value, rejected_entry& rejected);

// Reads a floating-point number in any form that C's strtof accepts: a sign,
// a decimal point, a decimal or binary exponent, hexadecimal, "inf",
// "infinity" and "nan" with an optional "(chars)", letters in either case.
// The numeral is converted straight to the nearest float, so an entry is
// rounded once. A numeral that only begins like a number ("1e", "0x", "-",
// "infi") is not a number, and neither is one longer than longest_numeral.
// Magnitudes beyond float's range become an infinity; tiny ones a subnormal
// or zero, as strtof gives them.
read_status read_float(std::FILE* in, float& value, rejected_entry& rejected);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_NUMBER_READER_H_
