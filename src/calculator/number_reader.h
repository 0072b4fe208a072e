// Reads the operator's numbers from a C stream, one whole entry at a time.
#ifndef GRADIENT_CALIBRATION_NUMBER_READER_H_
#define GRADIENT_CALIBRATION_NUMBER_READER_H_

#include <cstddef>
#include <cstdio>
#include <string>

namespace gradcal {

// An entry longer than this is rejected as too_long: no operator types one,
// and the reader never holds more than this many bytes of an entry.
inline constexpr std::size_t longest_numeral = 1024;

// A rejected entry is shown with at most this many of its bytes.
inline constexpr std::size_t longest_shown_entry = 40;

enum class read_status {
  ok,            // a number was read and stored
  rejected,      // the entry was not a number of the kind asked; it and the
                 // rest of its line are gone
  end_of_input,  // the stream ended before an entry began
  read_error,    // the stream could not be read; errno tells why
};

// Why an entry was rejected.
enum class rejection {
  not_a_number,   // nothing better to say: "abc", "1.0.2", "1e5q"
  decimal_comma,  // a number once its commas are points: "1,02", "0,8"
  unit_after,     // a plain decimal number and letters: "192.5mm", "190cm"
  not_whole,      // a number, but not a whole one, where one is asked: "3.5"
  too_long,       // longer than longest_numeral, whatever it holds
};

// Room for typed text shown in a message: non-printing bytes written as
// \xHH, cut after longest_shown_entry bytes and then ended with "...".
inline constexpr std::size_t shown_text_size =
    longest_shown_entry * 4 + sizeof "...";

// What the operator typed when an entry was rejected: the entry up to the
// next white space, shown as above. For unit_after, `number` shows the
// number without its unit ("192.5" of "192.5mm"); otherwise it is empty.
struct rejected_entry {
  char text[shown_text_size];
  char number[shown_text_size];
  rejection reason;
};

// Both readers first skip white space (blank, tab, line breaks, \v, \f).
// The entry then runs to the next white space or the end of the stream, and
// is taken only when it is, as a whole, a number of the kind asked. The white
// space after it stays unread, so several entries on one line are read one
// call at a time.
//
// An entry that is not such a number is consumed with the rest of its line
// (through the line break, or to the end of the stream); `rejected` is
// filled, `value` left untouched and rejected returned. So is an entry
// longer than longest_numeral, as too_long.
//
// At the end of the stream before an entry begins they return end_of_input.
// When the stream cannot be read, before or inside an entry, they return
// read_error with errno as the failed read left it; none of the entry is
// used. `value` is untouched in both cases.

// Reads a decimal integer: an optional sign and decimal digits, nothing
// else. A value beyond the range of int saturates at INT_MIN or INT_MAX,
// however many digits it has. An entry that is a number but not of this form
// ("3.5", "3.0", "1e0", "3,0") is rejected as not_whole.
read_status read_integer(std::FILE* in, int& value, rejected_entry& rejected);

// Reads a floating-point number in any form that C's strtof accepts whole: a
// sign, a decimal point, a decimal or binary exponent, hexadecimal, "inf",
// "infinity" and "nan" with an optional "(chars)", letters in either case.
// The numeral is converted straight to the nearest float, so an entry is
// rounded once. Magnitudes beyond float's range become an infinity; tiny ones
// a subnormal or zero, as strtof gives them. An entry that would be a number
// with its commas read as points is rejected as decimal_comma; one that is
// digits with an optional sign and point followed by ASCII letters only, a
// unit, as unit_after ("192.5mm"; not "1e5q", nor "5e" or "0x", a form
// begun).
read_status read_float(std::FILE* in, float& value, rejected_entry& rejected);

// As read_float; when it returns ok, `typed` also holds the entry exactly
// as typed, "1.0200" of 1.0200, and is left untouched otherwise.
read_status read_float(std::FILE* in, float& value, std::string& typed,
                       rejected_entry& rejected);

// The white space before an entry, as skip_white_space found it.
struct skipped_space {
  read_status status;  // ok when an entry follows; end_of_input or
                       // read_error (errno as the read left it) otherwise
  bool line_break;     // a line break was among it
};

// Skips white space as both readers do, and tells whether a line break was
// among it, that is whether the entry that follows begins a line of its own.
// The entry itself stays unread. After end_of_input or read_error the
// stream is not read again, so a console that would wait for more input
// after its end of input (Windows after Ctrl-Z) does not.
skipped_space skip_white_space(std::FILE* in);

// What stood on a line after its last entry.
struct rest_of_line {
  bool has_text;    // more than blanks, tabs and CRs
  bool line_break;  // the line ended with a line break, not with the stream
  char text[shown_text_size];  // when has_text: from its first to its last
                               // byte of text, shown as above
};

// Reads the rest of the current line, through its line break or to the end
// of the stream, and tells what it held. A read error ends the line as the
// end of the stream does; the text read before it is still told.
rest_of_line read_rest_of_line(std::FILE* in);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_NUMBER_READER_H_
