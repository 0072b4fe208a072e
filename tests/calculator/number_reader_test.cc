#include "calculator/number_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "support/failing_stream.h"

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
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
      (void)std::fclose(file);
      file = nullptr;
      return;
    }
    std::rewind(file);
  }
  ~byte_stream() {
    if (file != nullptr) {
      (void)std::fclose(file);
    }
  }
  byte_stream(const byte_stream&) = delete;
  byte_stream& operator=(const byte_stream&) = delete;

  std::string rest() const {
    std::string left;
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
    case read_status::rejected:
      return "rejected";
    case read_status::end_of_input:
      return "end_of_input";
    case read_status::read_error:
      return "read_error";
  }
  return "?";
}

const char* name(rejection reason) {
  switch (reason) {
    case rejection::not_a_number:
      return "not_a_number";
    case rejection::decimal_comma:
      return "decimal_comma";
    case rejection::unit_after:
      return "unit_after";
    case rejection::not_whole:
      return "not_whole";
    case rejection::too_long:
      return "too_long";
  }
  return "?";
}

std::string bits(float value) {
  unsigned word = 0;
  static_assert(sizeof word == sizeof value);
  std::memcpy(&word, &value, sizeof word);
  char text[64];
  (void)std::snprintf(text, sizeof text, "%a (0x%08x)",
                      static_cast<double>(value), word);
  return text;
}

// What a call must return. For ok, `value`; for rejected, `reason`, the
// entry as `shown` and, for unit_after, the number before the unit; in every
// case what stays unread.
struct outcome {
  read_status status;
  double value;  // NAN stands for any NaN; holds every int and float exactly
  rejection reason;
  const char* shown;
  const char* number = "";
};

constexpr outcome number(double value) {
  return {read_status::ok, value, rejection::not_a_number, ""};
}
constexpr outcome rejected_as(rejection reason, const char* shown) {
  return {read_status::rejected, 0.0F, reason, shown};
}
constexpr outcome not_a_number(const char* shown) {
  return rejected_as(rejection::not_a_number, shown);
}
constexpr outcome unit_after(const char* shown, const char* number) {
  return {read_status::rejected, 0.0F, rejection::unit_after, shown, number};
}
constexpr outcome nothing_left = {read_status::end_of_input, 0.0F,
                                  rejection::not_a_number, ""};

struct reader_case {
  std::string input;
  outcome want;
  std::string rest;  // what stays unread
};

const std::string numeral_1024 = "1." + std::string(1022, '0');
const std::string numeral_1025 = "1." + std::string(1023, '0');
const char* const forty_digits_and_more =
    "1.00000000000000000000000000000000000000...";

const reader_case float_cases[] = {
    // Plain forms; the white space after an entry stays unread.
    {"3", number(3.0F), ""},
    {"  \n\t 42\n", number(42.0F), "\n"},
    {"0.8 1.02", number(0.8F), " 1.02"},
    {"\v\f7\f", number(7.0F), "\f"},
    {"+1.5\t", number(1.5F), "\t"},
    {"-2e3", number(-2000.0F), ""},
    {"1E-2", number(0.01F), ""},
    {".5", number(0.5F), ""},
    {"5.", number(5.0F), ""},
    {"007", number(7.0F), ""},
    {"0.1\r\n", number(0.1F), "\r\n"},
    {"\r\n147\r\n", number(147.0F), "\r\n"},
    // Hexadecimal, infinities and NaNs, in either case.
    {"0x1.8p1 ", number(3.0F), " "},
    {"0X10", number(16.0F), ""},
    {"0x.8", number(0.5F), ""},
    {"-0xAp-1", number(-5.0F), ""},
    {"0x1P+4", number(16.0F), ""},
    {"inf", number(HUGE_VAL), ""},
    {"-Infinity", number(-HUGE_VAL), ""},
    {"INFINITY\n", number(HUGE_VAL), "\n"},
    {"nan", number(NAN), ""},
    {"-NaN\n", number(NAN), "\n"},
    {"nan(12_ab) 1", number(NAN), " 1"},
    // Rounded once, straight to float: via double, this would be 16777216.
    {"16777217.000000001", number(16777218.0F), ""},
    {"16777217", number(16777216.0F), ""},
    // Beyond float's range, and the sign of zero.
    {"1e39", number(HUGE_VAL), ""},
    {"-1e39", number(-HUGE_VAL), ""},
    {"1e-50", number(0.0F), ""},
    {"-0", number(-0.0F), ""},
    {"1e-45", number(0x1p-149F), ""},
    // The longest entry read, and one byte more.
    {numeral_1024 + " 2", number(1.0F), " 2"},
    {numeral_1025 + " 2\n3",
     rejected_as(rejection::too_long, forty_digits_and_more), "3"},
    {std::string(1025, 'a') + "\n",
     rejected_as(rejection::too_long,
                 "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa..."),
     ""},
    // A decimal comma: the entry would be a number with a point.
    {"1,02\n5", rejected_as(rejection::decimal_comma, "1,02"), "5"},
    {"0,8 1\n", rejected_as(rejection::decimal_comma, "0,8"), ""},
    {",5\n7", rejected_as(rejection::decimal_comma, ",5"), "7"},
    {"1,5,5\n", not_a_number("1,5,5"), ""},
    {",\n", not_a_number(","), ""},
    // A number with more after it is rejected whole, with its line.
    {"192.5mm 191\n147", unit_after("192.5mm", "192.5"), "147"},
    // A unit: a plain decimal number, then letters only; not an exponent
    // begun, nor letters after an exponent or a hexadecimal number.
    {"190cm\n", unit_after("190cm", "190"), ""},
    {"-.5MM", unit_after("-.5MM", "-.5"), ""},
    {"+7.mm", unit_after("+7.mm", "+7."), ""},
    {"5em", unit_after("5em", "5"), ""},
    {std::string(41, '1') + "mm",
     unit_after("1111111111111111111111111111111111111111...",
                "1111111111111111111111111111111111111111..."),
     ""},
    {"5e\n", not_a_number("5e"), ""},
    {"192.5m2\n", not_a_number("192.5m2"), ""},
    {"192.5 mm", number(192.5F), " mm"},
    {"mm\n", not_a_number("mm"), ""},
    {".mm\n", not_a_number(".mm"), ""},
    {"-mm\n", not_a_number("-mm"), ""},
    {"1e5mm\n", not_a_number("1e5mm"), ""},
    {"192,5mm\n", not_a_number("192,5mm"), ""},
    {"1.0.2\n", not_a_number("1.0.2"), ""},
    {"1.5.5", not_a_number("1.5.5"), ""},
    {"1e5q\n", not_a_number("1e5q"), ""},
    {"1e5e3", not_a_number("1e5e3"), ""},
    {"12abc", unit_after("12abc", "12"), ""},
    {"1-2", not_a_number("1-2"), ""},
    {"0x1g", not_a_number("0x1g"), ""},
    {"+infz", not_a_number("+infz"), ""},
    {"INFINITYx", not_a_number("INFINITYx"), ""},
    {"nanx", not_a_number("nanx"), ""},
    {std::string("1\0\n2", 4), not_a_number("1\\x00"), "2"},
    // Not numbers at all.
    {"abc def\nnext", not_a_number("abc"), "next"},
    {"--1\n", not_a_number("--1"), ""},
    {"+-2\n", not_a_number("+-2"), ""},
    {"# a comment\n2", not_a_number("#"), "2"},
    {"1e\n", not_a_number("1e"), ""},
    {"1e+x 5\n9", not_a_number("1e+x"), "9"},
    {"2E-", not_a_number("2E-"), ""},
    {"0x\n", not_a_number("0x"), ""},
    {"0xp1\n", not_a_number("0xp1"), ""},
    {"0x1p\n", not_a_number("0x1p"), ""},
    {"-\n", not_a_number("-"), ""},
    {".\n", not_a_number("."), ""},
    {".e5\n", not_a_number(".e5"), ""},
    {"in\n", not_a_number("in"), ""},
    {"infinit\n", not_a_number("infinit"), ""},
    {"nan(\n", not_a_number("nan("), ""},
    {"nan(a b)\n4", not_a_number("nan(a"), "4"},
    {"abc", not_a_number("abc"), ""},
    {std::string("\x01\xff\0x\n1", 6), not_a_number("\\x01\\xff\\x00x"), "1"},
    {std::string(40, 'a') + "\n",
     not_a_number("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), ""},
    {std::string(41, 'a') + "\n",
     not_a_number("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa..."), ""},
    // Nothing left to read.
    {"", nothing_left, ""},
    {"  \n\t\r\n\v\f", nothing_left, ""},
};

// Checks the status and, for a rejected entry, why and what it showed; the
// callers check the value, which must stay untouched unless status is ok.
void expect_outcome(read_status status, const rejected_entry& rejected,
                    const outcome& want) {
  ASSERT_STREQ(name(status), name(want.status));
  if (status == read_status::rejected) {
    EXPECT_STREQ(name(rejected.reason), name(want.reason));
    EXPECT_STREQ(rejected.text, want.shown);
    EXPECT_STREQ(rejected.number, want.number);
  }
}

TEST(ReadFloat, Table) {
  for (const reader_case& c : float_cases) {
    SCOPED_TRACE("input \"" + c.input.substr(0, 60) + "\"");
    byte_stream in(c.input);
    ASSERT_NE(in.file, nullptr) << "cannot make a temporary file";
    float value = -12345.0F;
    rejected_entry rejected;
    const read_status status = read_float(in.file, value, rejected);
    expect_outcome(status, rejected, c.want);
    if (status != read_status::ok) {
      EXPECT_EQ(value, -12345.0F) << "value changed without a number";
    } else if (std::isnan(c.want.value)) {
      EXPECT_TRUE(std::isnan(value)) << bits(value);
    } else {
      EXPECT_EQ(bits(value), bits(static_cast<float>(c.want.value)));
    }
    EXPECT_EQ(in.rest(), c.rest);
  }
}

constexpr outcome whole(int value) { return number(value); }

const reader_case integer_cases[] = {
    {"3", whole(3), ""},
    {" \n+4 ", whole(4), " "},
    {"-1\n", whole(-1), "\n"},
    {"0", whole(0), ""},
    {"007", whole(7), ""},
    {"4\r\n", whole(4), "\r\n"},
    {"\f2\v", whole(2), "\v"},
    // On both sides of int's limits, and far beyond them: values saturate,
    // they never wrap into the menu's range.
    {"2147483647", whole(INT_MAX), ""},
    {"2147483648", whole(INT_MAX), ""},
    {"-2147483647", whole(-INT_MAX), ""},
    {"-2147483648", whole(INT_MIN), ""},
    {"-2147483649", whole(INT_MIN), ""},
    {"99999999999", whole(INT_MAX), ""},
    {"4294967297", whole(INT_MAX), ""},
    {"4294967300", whole(INT_MAX), ""},
    {"-4294967295", whole(INT_MIN), ""},
    {std::string(1024, '9') + " 1", whole(INT_MAX), " 1"},
    {"-" + std::string(1023, '1'), whole(INT_MIN), ""},
    {std::string(1021, '0') + "003\n", whole(3), "\n"},
    {std::string(1025, '9') + "\n1",
     rejected_as(rejection::too_long,
                 "9999999999999999999999999999999999999999..."),
     "1"},
    // Numbers, but not whole ones.
    {"3.5\n1", rejected_as(rejection::not_whole, "3.5"), "1"},
    {"3.0 4\n", rejected_as(rejection::not_whole, "3.0"), ""},
    {"3,0\n", rejected_as(rejection::not_whole, "3,0"), ""},
    {".5\n", rejected_as(rejection::not_whole, ".5"), ""},
    {",5", rejected_as(rejection::not_whole, ",5"), ""},
    {"1e0\n", rejected_as(rejection::not_whole, "1e0"), ""},
    {"0x3\n", rejected_as(rejection::not_whole, "0x3"), ""},
    // Not numbers.
    {"x\n3", not_a_number("x"), "3"},
    {"3abc\n", not_a_number("3abc"), ""},
    {"+\n", not_a_number("+"), ""},
    {"- 1\n2", not_a_number("-"), "2"},
    {"--1\n", not_a_number("--1"), ""},
    {"2-\n", not_a_number("2-"), ""},
    {std::string("\0\n", 2), not_a_number("\\x00"), ""},
    {"", nothing_left, ""},
    {" \n ", nothing_left, ""},
};

TEST(ReadInteger, Table) {
  for (const reader_case& c : integer_cases) {
    SCOPED_TRACE("input \"" + c.input.substr(0, 60) + "\"");
    byte_stream in(c.input);
    ASSERT_NE(in.file, nullptr) << "cannot make a temporary file";
    int value = -12345;
    rejected_entry rejected;
    const read_status status = read_integer(in.file, value, rejected);
    expect_outcome(status, rejected, c.want);
    EXPECT_EQ(value, status == read_status::ok ? c.want.value : -12345.0);
    EXPECT_EQ(in.rest(), c.rest);
  }
}

// Several numbers on one line are read one call at a time.
TEST(ReadFloat, SuccessiveReadsShareALine) {
  byte_stream in("0.8 1.02\t0.98\n192.5");
  ASSERT_NE(in.file, nullptr) << "cannot make a temporary file";
  const float want[] = {0.8F, 1.02F, 0.98F, 192.5F};
  for (const float expected : want) {
    float value = 0.0F;
    rejected_entry rejected;
    ASSERT_EQ(read_float(in.file, value, rejected), read_status::ok);
    EXPECT_EQ(value, expected);
  }
  float value = 0.0F;
  rejected_entry rejected;
  EXPECT_EQ(read_float(in.file, value, rejected), read_status::end_of_input);
}

// The white space before an entry: whether a line break was among it, and
// the entry left unread.
TEST(SkipWhiteSpace, Table) {
  const struct {
    std::string input;
    read_status status;
    bool line_break;
    std::string rest;
  } cases[] = {
      {"mm\n", read_status::ok, false, "mm\n"},
      {" \tmm\n", read_status::ok, false, "mm\n"},
      {" \r\n 191", read_status::ok, true, "191"},
      {"\v\f\r191", read_status::ok, false, "191"},
      {"\n\n\t5", read_status::ok, true, "5"},
      {"", read_status::end_of_input, false, ""},
      {" \t", read_status::end_of_input, false, ""},
      {" \n ", read_status::end_of_input, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input \"" + c.input + "\"");
    byte_stream in(c.input);
    ASSERT_NE(in.file, nullptr) << "cannot make a temporary file";
    const skipped_space skipped = skip_white_space(in.file);
    EXPECT_STREQ(name(skipped.status), name(c.status));
    EXPECT_EQ(skipped.line_break, c.line_break);
    EXPECT_EQ(in.rest(), c.rest);
  }
}

// The rest of a line: its text from the first to the last byte that is not
// a blank, tab or CR, shown as a rejected entry is; the next line stays.
TEST(ReadRestOfLine, Table) {
  const struct {
    std::string input;
    bool has_text;
    bool line_break;
    std::string shown;
    std::string rest;
  } cases[] = {
      {"\nnext", false, true, "", "next"},
      {" \t\r\nnext", false, true, "", "next"},
      {"", false, false, "", ""},
      {"  \t", false, false, "", ""},
      {" .5\n147", true, true, ".5", "147"},
      {"\t mm, I think \r\n", true, true, "mm, I think", ""},
      {" 1 2 3", true, false, "1 2 3", ""},
      {" \v\f\n", true, true, "\\x0b\\x0c", ""},
      {std::string(" \0\x7f\xff\n", 5), true, true, "\\x00\\x7f\\xff", ""},
      {std::string(40, 'x') + "   \n", true, true, std::string(40, 'x'), ""},
      {std::string(41, 'x') + "\n", true, true, std::string(40, 'x') + "...",
       ""},
      {std::string(40, 'x') + " y\n", true, true, std::string(40, 'x') + "...",
       ""},
      {"x" + std::string(5000, ' ') + "\nnext", true, true, "x", "next"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input \"" + c.input.substr(0, 60) + "\"");
    byte_stream in(c.input);
    ASSERT_NE(in.file, nullptr) << "cannot make a temporary file";
    const rest_of_line rest = read_rest_of_line(in.file);
    EXPECT_EQ(rest.has_text, c.has_text);
    EXPECT_EQ(rest.line_break, c.line_break);
    if (c.has_text) {
      EXPECT_EQ(std::string(rest.text), c.shown);
    }
    EXPECT_EQ(in.rest(), c.rest);
  }
}

#ifdef __GLIBC__
using gradcal_test::failing_stream;

// A read error is not the end of input: before an entry, inside one or in
// the rest of a rejected one's line. The part of an entry read before it is
// never taken as a value, and the stream stays failed.
TEST(Readers, ReadErrorIsNotTheEndOfInput) {
  const struct {
    const char* before;  // what is read before the error
    int numbers_first;   // floats read from it before the failing read
    bool as_integer;     // the failing read is read_integer's
  } cases[] = {
      {"", 0, false},         {"  \n", 0, false}, {"12", 0, false},
      {"1,5", 0, false},      {"abc", 0, false},  {"abc def", 0, false},
      {"0.8\n1.0", 1, false}, {"", 0, true},      {"3", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.as_integer ? "read_integer" : "read_float") +
                 ", read error after \"" + c.before + "\"");
    failing_stream in(c.before);
    ASSERT_NE(in.file, nullptr);
    rejected_entry rejected;
    for (int i = 0; i < c.numbers_first; ++i) {
      float value = 0.0F;
      ASSERT_EQ(read_float(in.file, value, rejected), read_status::ok);
    }
    float value = -12345.0F;
    int selection = -12345;
    const read_status status = c.as_integer
                                   ? read_integer(in.file, selection, rejected)
                                   : read_float(in.file, value, rejected);
    EXPECT_STREQ(name(status), "read_error");
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(value, -12345.0F);
    EXPECT_EQ(selection, -12345);
    EXPECT_STREQ(name(read_integer(in.file, selection, rejected)),
                 "read_error");
    EXPECT_EQ(selection, -12345);
  }
}
#endif

}  // namespace
}  // namespace gradcal
