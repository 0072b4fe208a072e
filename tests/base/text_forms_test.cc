// The text forms of the outputs: what a UTF-8 terminal, a JSON reader and a
// page are given for text that came from files.
#include "base/text_forms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace gradcal {
namespace {

// Each case: the bytes, whether they are valid UTF-8, the terminal's form
// and the JSON string's form. The forms are written out by hand.
struct text_case {
  const char* name;
  std::string bytes;
  bool valid;
  std::string terminal;
  std::string json;
};

const text_case text_cases[] = {
    {"ascii", "Axial T1", true, "Axial T1", "\"Axial T1\""},
    {"empty", "", true, "", "\"\""},
    {"latin_letters_in_utf8",
     "Sch\xC3\xA4"
     "del",
     true,
     "Sch\xC3\xA4"
     "del",
     "\"Sch\xC3\xA4"
     "del\""},
    {"three_byte_kanji", "\xE5\xB1\xB1\xE7\x94\xB0", true,
     "\xE5\xB1\xB1\xE7\x94\xB0", "\"\xE5\xB1\xB1\xE7\x94\xB0\""},
    {"four_byte_emoji", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80",
     "\"\xF0\x9F\x98\x80\""},
    {"latin1_byte",
     "Sch\xE4"
     "del",
     false, "Sch\\xE4del", "\"Sch\\ufffddel\""},
    {"quote_and_backslash", "a\"b\\c", true, "a\\x22b\\x5Cc",
     "\"a\\\"b\\\\c\""},
    {"escape_and_newline", "\x1B[2J\n", true, "\\x1B[2J\\x0A",
     "\"\\u001b[2J\\u000a\""},
    {"delete", "\x7F", true, "\\x7F", "\"\\u007f\""},
    // C1 controls are valid UTF-8, but a terminal acts on them (U+009B is
    // the CSI of an escape sequence).
    {"c1_control",
     "\xC2\x9B"
     "2J",
     true, "\\xC2\\x9B2J",
     "\"\xC2\x9B"
     "2J\""},
    {"first_beyond_c1", "\xC2\xA0", true, "\xC2\xA0", "\"\xC2\xA0\""},
    {"truncated_sequence", "\xE5\xB1", false, "\\xE5\\xB1",
     "\"\\ufffd\\ufffd\""},
    {"stray_continuation", "\x80", false, "\\x80", "\"\\ufffd\""},
    {"overlong_slash", "\xC0\xAF", false, "\\xC0\\xAF", "\"\\ufffd\\ufffd\""},
    {"encoded_surrogate", "\xED\xA0\x80", false, "\\xED\\xA0\\x80",
     "\"\\ufffd\\ufffd\\ufffd\""},
    {"beyond_u10ffff", "\xF4\x90\x80\x80", false, "\\xF4\\x90\\x80\\x80",
     "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
    {"largest_code_point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF",
     "\"\xF4\x8F\xBF\xBF\""},
};

TEST(TextForms, TerminalAndJsonForms) {
  for (const text_case& c : text_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(terminal_text(c.bytes), c.terminal);
    EXPECT_EQ(json_string(c.bytes), c.json);
  }
}

TEST(TextForms, HexBytes) {
  EXPECT_EQ(hex_bytes(""), "");
  EXPECT_EQ(hex_bytes(std::string("M\\\xFF\0", 4)), "4d5cff00");
}

TEST(TextForms, FixedDecimals) {
  const struct {
    double value;
    int decimals;
    const char* fixed;
    const char* json;
    const char* signed_fixed;
  } cases[] = {
      {190.424, 2, "190.42", "190.42", "+190.42"},
      {190.425001, 2, "190.43", "190.43", "+190.43"},
      {-0.05, 2, "-0.05", "-0.05", "-0.05"},
      {0.0, 3, "0.000", "0.000", "+0.000"},
      {1e9, 0, "1000000000", "1000000000", "+1000000000"},
      {std::nan(""), 2, "not a number", "null", "not a number"},
      {std::numeric_limits<double>::infinity(), 2, "not a number", "null",
       "not a number"},
      {-std::numeric_limits<double>::infinity(), 2, "not a number", "null",
       "not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(fixed_text(c.value, c.decimals), c.fixed);
    EXPECT_EQ(json_number(c.value, c.decimals), c.json);
    EXPECT_EQ(signed_fixed_text(c.value, c.decimals), c.signed_fixed);
  }
}

// A typed value is shown as typed: the shortest text that reads back as the
// same float, plain decimals where they are not too long.
TEST(TextForms, TypedText) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.8F, "0.8"},
      {100.0F, "100"},
      {192.5F, "192.5"},
      {1.02F, "1.02"},
      {0.0001F, "0.0001"},
      {0.00001F, "1e-05"},
      {123456789.0F, "123456792"},
      {1e9F, "1e+09"},
      {0.0F, "0"},
      {-0.98F, "-0.98"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(typed_text(c.value), c.text) << "value: " << c.value;
  }
}

// Two significant digits with their trailing zeros, as the report shows a
// new value's uncertainty and the history stores it.
TEST(TextForms, SignificantDigits) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.00012, "0.00012"}, {0.0001, "0.00010"}, {0.000125, "0.00013"},
      {1.5, "1.5"},         {0.0, "0"},          {std::nan(""), "not a number"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(significant_text(c.value, 2), c.text) << "value: " << c.value;
  }
}

}  // namespace
}  // namespace gradcal
