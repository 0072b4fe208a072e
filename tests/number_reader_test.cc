/*
 * Runs read_float and read_integer over tables of byte strings and checks each row for status,
 * value, reported text and unread bytes. Every row is written to its own temporary file, so
 * leftovers from one input cannot leak into the next. The unread bytes matter as much as the
 * value: a good number leaves its terminator in the stream, while a rejected entry takes the rest
 * of its line, newline included. A last test keeps one stream open across several reads to show
 * that these stopping points chain together.
 */
#include "number_reader.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace gradcal {
namespace {

// A stream over the bytes of `text`, NULs included: a temporary file that
// holds them, read from the start. tmpfile opens it in binary mode, so line
// breaks reach the reader as written, on Windows too. `file` is null when the
// temporary file could not be made or written.
struct byte_stream {
  explicit byte_stream(const std::string& text) : file(std::tmpfile()) {
    if (file == nullptr) {
      return;
    }
    // After a short write the file is closed and nulled here, so the destructor does not close it
    // a second time and the tests' null check reports the failure.
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
      (void)std::fclose(file);
      file = nullptr;
      return;
    }
    // Besides moving to the start, this is the repositioning that C requires between writing to an
    // update stream and reading from it.
    std::rewind(file);
  }
  ~byte_stream() {
    if (file != nullptr) {
      (void)std::fclose(file);
    }
  }
  // A copy would hold the same FILE pointer, and both destructors would close it.
  byte_stream(const byte_stream&) = delete;
  byte_stream& operator=(const byte_stream&) = delete;

  // Drains the stream from its current position, so a second call returns an empty string; it must
  // come after the read under test. The file must not be null. Being const covers only the
  // pointer, not the file position.
  std::string rest() const {
    std::string left;
    // The int keeps byte 0xff, returned as 255, distinct from EOF; a char could confuse the two
    // and stop early.
    for (int c = std::getc(file); c != EOF; c = std::getc(file)) {
      left.push_back(static_cast<char>(c));
    }
    return left;
  }

  std::FILE* file;
};

const char* name(read_status status) {
  switch (status) {
    case read_status::ok:
      return "ok";
    case read_status::not_a_number:
      return "not_a_number";
    case read_status::end_of_input:
      return "end_of_input";
  }
  return "?";
}

// Renders a float so that comparing two strings compares exact bit patterns, and a failure prints
// something readable. Plain == would accept -0 for 0, but here the words 0x80000000 and 0x00000000
// differ. For 3.0F the word is 0x40400000.
std::string bits(float value) {
  unsigned word = 0;
  static_assert(sizeof word == sizeof value);
  std::memcpy(&word, &value, sizeof word);
  char text[64];
  (void)std::snprintf(text, sizeof text, "%a (0x%08x)",
                      static_cast<double>(value), word);
  return text;
}

// One input with its expected outcome. Fields that do not apply to the row's status are fillers
// and are not compared: for a failed read the test expects the output variable to be untouched,
// not equal to the value given here.
struct reader_case {
  std::string input;
  read_status status;
  float value;        // when ok; NAN stands for any NaN
  const char* shown;  // when not_a_number
  std::string rest;   // what stays unread
};

const std::string long_ones(50, '1');
// Two characters of "1." plus 1022 zeros make 1024. These strings must stay above float_cases,
// which copies them while it is initialized in order of definition.
const std::string numeral_1024 = "1." + std::string(1022, '0');
const std::string numeral_1025 = "1." + std::string(1023, '0');

// An unfinished form such as "1e", "0x" or "nan(" is rejected whole instead of yielding 1, 0 or
// NaN with a leftover, whereas "nanx" is a NaN followed by "x". In the rounding rows, floats near
// 16777216 are 2 apart: 16777217 is a tie and goes to the even neighbour, but the extra
// 0.000000001 tips it up to 16777218. A double would lose that extra first. Inputs containing a
// NUL need an explicit length, or the string would end there.
const reader_case float_cases[] = {
    // Plain forms; the character that ends a number stays unread.
    {"3", read_status::ok, 3.0F, "", ""},
    {"  \n\t 42\n", read_status::ok, 42.0F, "", "\n"},
    {"0.8 1.02", read_status::ok, 0.8F, "", " 1.02"},
    {"+1.5x", read_status::ok, 1.5F, "", "x"},
    {"-2e3,", read_status::ok, -2000.0F, "", ","},
    {"1E-2", read_status::ok, 0.01F, "", ""},
    {".5", read_status::ok, 0.5F, "", ""},
    {"5.", read_status::ok, 5.0F, "", ""},
    {"007", read_status::ok, 7.0F, "", ""},
    {"0.1\r\n", read_status::ok, 0.1F, "", "\r\n"},
    {"\r\n147\r\n", read_status::ok, 147.0F, "", "\r\n"},
    {"1e5e3", read_status::ok, 1e5F, "", "e3"},
    {"12abc", read_status::ok, 12.0F, "", "abc"},
    {"1-2", read_status::ok, 1.0F, "", "-2"},
    {"1.5.5", read_status::ok, 1.5F, "", ".5"},
    // Hexadecimal, infinities and NaNs, in either case.
    {"0x1.8p1 ", read_status::ok, 3.0F, "", " "},
    {"0X10", read_status::ok, 16.0F, "", ""},
    {"0x.8", read_status::ok, 0.5F, "", ""},
    {"-0xAp-1", read_status::ok, -5.0F, "", ""},
    {"0x1g", read_status::ok, 1.0F, "", "g"},
    {"inf", read_status::ok, INFINITY, "", ""},
    {"-Infinity", read_status::ok, -INFINITY, "", ""},
    {"INFINITYx", read_status::ok, INFINITY, "", "x"},
    {"+infz", read_status::ok, INFINITY, "", "z"},
    {"nan", read_status::ok, NAN, "", ""},
    {"-NaN\n", read_status::ok, NAN, "", "\n"},
    {"nan(12_ab) 1", read_status::ok, NAN, "", " 1"},
    {"nanx", read_status::ok, NAN, "", "x"},
    // Rounded once, straight to float: via double, this would be 16777216.
    {"16777217.000000001", read_status::ok, 16777218.0F, "", ""},
    {"16777217", read_status::ok, 16777216.0F, "", ""},
    // Beyond float's range, and the sign of zero.
    {"1e39", read_status::ok, INFINITY, "", ""},
    {"-1e39", read_status::ok, -INFINITY, "", ""},
    {"1e-50", read_status::ok, 0.0F, "", ""},
    {"-0", read_status::ok, -0.0F, "", ""},
    {"1e-45", read_status::ok, 0x1p-149F, "", ""},
    // The longest numeral read, and one character more.
    {numeral_1024 + " 2", read_status::ok, 1.0F, "", " 2"},
    {numeral_1025 + " 2\n3", read_status::not_a_number, 0.0F,
     "1.00000000000000000000000000000000000000...", "3"},
    // Not numbers: the entry and the rest of its line are dropped.
    {"abc def\nnext", read_status::not_a_number, 0.0F, "abc", "next"},
    {",5\n7", read_status::not_a_number, 0.0F, ",5", "7"},
    {"--1\n", read_status::not_a_number, 0.0F, "--1", ""},
    {"+-2\n", read_status::not_a_number, 0.0F, "+-2", ""},
    {"# a comment\n2", read_status::not_a_number, 0.0F, "#", "2"},
    {"1e\n", read_status::not_a_number, 0.0F, "1e", ""},
    {"1e+x 5\n9", read_status::not_a_number, 0.0F, "1e+x", "9"},
    {"2E-", read_status::not_a_number, 0.0F, "2E-", ""},
    {"0x\n", read_status::not_a_number, 0.0F, "0x", ""},
    {"0xp1\n", read_status::not_a_number, 0.0F, "0xp1", ""},
    {"0x1p\n", read_status::not_a_number, 0.0F, "0x1p", ""},
    {"-\n", read_status::not_a_number, 0.0F, "-", ""},
    {".\n", read_status::not_a_number, 0.0F, ".", ""},
    {".e5\n", read_status::not_a_number, 0.0F, ".e5", ""},
    {"in\n", read_status::not_a_number, 0.0F, "in", ""},
    {"infinit\n", read_status::not_a_number, 0.0F, "infinit", ""},
    {"nan(\n", read_status::not_a_number, 0.0F, "nan(", ""},
    {"nan(a b)\n4", read_status::not_a_number, 0.0F, "nan(a", "4"},
    {"abc", read_status::not_a_number, 0.0F, "abc", ""},
    {std::string("\x01\xff\0x\n1", 6), read_status::not_a_number, 0.0F,
     "\\x01\\xff\\x00x", "1"},
    {std::string(40, 'a') + "\n", read_status::not_a_number, 0.0F,
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", ""},
    {std::string(41, 'a') + "\n", read_status::not_a_number, 0.0F,
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...", ""},
    // Nothing left to read.
    {"", read_status::end_of_input, 0.0F, "", ""},
    {"  \n\t\r\n", read_status::end_of_input, 0.0F, "", ""},
};

TEST(ReadFloat, Table) {
  for (const reader_case& c : float_cases) {
    // Cut to 60 characters so that the rows with over a thousand digits do not flood a failure
    // message.
    SCOPED_TRACE("input \"" + c.input.substr(0, 60) + "\"");
    byte_stream in(c.input);
    ASSERT_NE(in.file, nullptr) << "cannot make a temporary file";
    // No row expects this number, so finding it afterwards shows that the reader did not write to
    // value.
    float value = -12345.0F;
    rejected_entry rejected;
    const read_status status = read_float(in.file, value, rejected);
    // Fatal, because the checks below choose their branch by status; a mismatch therefore also
    // ends the loop, and later rows do not run.
    ASSERT_STREQ(name(status), name(c.status));
    if (status == read_status::ok) {
      // NaN compares unequal even to itself and has many bit patterns, so its sign and payload are
      // left unchecked.
      if (std::isnan(c.value)) {
        EXPECT_TRUE(std::isnan(value)) << bits(value);
      } else {
        EXPECT_EQ(bits(value), bits(c.value));
      }
    } else {
      EXPECT_EQ(value, -12345.0F) << "value changed without a number";
    }
    if (status == read_status::not_a_number) {
      EXPECT_STREQ(rejected.text, c.shown);
    }
    // Kept last because it consumes what the reader left.
    EXPECT_EQ(in.rest(), c.rest);
  }
}

// The counterpart of reader_case for read_integer; value and shown again count only for the
// matching status.
struct integer_case {
  std::string input;
  read_status status;
  int value;
  const char* shown;
  std::string rest;
};

// Only decimal digits are taken, so "0x3" reads as 0 and leaves "x3". The values 4294967297 and
// -4294967295 are chosen because both would become 1 if reduced to 32 bits, which would look like
// a plausible entry. The 10000-digit rows show that integers have no length limit like the one for
// floats: digits past saturation are still consumed, leaving " 1" in the first of them.
const integer_case integer_cases[] = {
    {"3", read_status::ok, 3, "", ""},
    {" \n+4 ", read_status::ok, 4, "", " "},
    {"-1\n", read_status::ok, -1, "", "\n"},
    {"0", read_status::ok, 0, "", ""},
    {"007", read_status::ok, 7, "", ""},
    {"3.5", read_status::ok, 3, "", ".5"},
    {"0x3", read_status::ok, 0, "", "x3"},
    {"2e1", read_status::ok, 2, "", "e1"},
    {"4\r\n", read_status::ok, 4, "", "\r\n"},
    // On both sides of int's limits, and far beyond them: values saturate,
    // they never wrap into the menu's range.
    {"2147483647", read_status::ok, INT_MAX, "", ""},
    {"2147483648", read_status::ok, INT_MAX, "", ""},
    {"-2147483648", read_status::ok, INT_MIN, "", ""},
    {"-2147483649", read_status::ok, INT_MIN, "", ""},
    {"99999999999", read_status::ok, INT_MAX, "", ""},
    {"4294967297", read_status::ok, INT_MAX, "", ""},
    {"-4294967295", read_status::ok, INT_MIN, "", ""},
    {std::string(10000, '9') + " 1", read_status::ok, INT_MAX, "", " 1"},
    {"-" + std::string(10000, '1'), read_status::ok, INT_MIN, "", ""},
    // Not numbers.
    {"x\n3", read_status::not_a_number, 0, "x", "3"},
    {"+\n", read_status::not_a_number, 0, "+", ""},
    {"- 1\n2", read_status::not_a_number, 0, "-", "2"},
    {"--1\n", read_status::not_a_number, 0, "--1", ""},
    {",5", read_status::not_a_number, 0, ",5", ""},
    {".5\n", read_status::not_a_number, 0, ".5", ""},
    {std::string("\0\n", 2), read_status::not_a_number, 0, "\\x00", ""},
    {"", read_status::end_of_input, 0, "", ""},
    {" \n ", read_status::end_of_input, 0, "", ""},
};

TEST(ReadInteger, Table) {
  for (const integer_case& c : integer_cases) {
    SCOPED_TRACE("input \"" + c.input.substr(0, 60) + "\"");
    byte_stream in(c.input);
    ASSERT_NE(in.file, nullptr) << "cannot make a temporary file";
    int value = -12345;
    rejected_entry rejected;
    const read_status status = read_integer(in.file, value, rejected);
    ASSERT_STREQ(name(status), name(c.status));
    // Covers both outcomes at once: the row's value after a success, the untouched starting value
    // otherwise.
    EXPECT_EQ(value, status == read_status::ok ? c.value : -12345);
    if (status == read_status::not_a_number) {
      EXPECT_STREQ(rejected.text, c.shown);
    }
    EXPECT_EQ(in.rest(), c.rest);
  }
}

// Several numbers on one line are read one call at a time.
TEST(ReadFloat, SuccessiveReadsShareALine) {
  // Each read stops before the space, tab or newline, and the next one skips it as leading
  // whitespace. The final number has no terminator, so it also checks that reaching the end of the
  // file right after a digit still counts as ok.
  byte_stream in("0.8 1.02\t0.98\n192.5");
  ASSERT_NE(in.file, nullptr) << "cannot make a temporary file";
  const float want[] = {0.8F, 1.02F, 0.98F, 192.5F};
  for (const float expected : want) {
    float value = 0.0F;
    rejected_entry rejected;
    ASSERT_EQ(read_float(in.file, value, rejected), read_status::ok);
    // Exact equality is intended: the reader must round to the same float as the compiler does for
    // the literal.
    EXPECT_EQ(value, expected);
  }
  float value = 0.0F;
  rejected_entry rejected;
  // The end is reported only by this fifth call, once no number is left, not by the read that
  // reached it.
  EXPECT_EQ(read_float(in.file, value, rejected), read_status::end_of_input);
}

}  // namespace
}  // namespace gradcal
