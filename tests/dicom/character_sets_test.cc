// Text of DICOM files in UTF-8 by their SpecificCharacterSet.
#include "dicom/character_sets.h"

#include <gtest/gtest.h>

#include <string>

namespace gradcal {
namespace {

// The UTF-8 forms are written out by hand from the code tables: Latin-1
// E4 is U+00E4; ISO 8859-5 B4 is U+0414; in KS X 1001, C8AB is U+D64D,
// B1E6 U+AE38 and B5BF U+B3D9 (the standard's example of Korean names).
TEST(CharacterSets, TextInUtf8) {
  const struct {
    const char* name;
    std::string character_set;
    std::string text;
    std::string utf8;
  } cases[] = {
      {"latin1", "ISO_IR 100",
       "Phantom Sch\xE4"
       "del",
       "Phantom Sch\xC3\xA4"
       "del"},
      {"latin1_padded_term", "ISO_IR 100 ", "\xE4", "\xC3\xA4"},
      {"utf8", "ISO_IR 192",
       "Sch\xC3\xA4"
       "del",
       "Sch\xC3\xA4"
       "del"},
      {"cyrillic", "ISO_IR 144", "\xB4", "\xD0\x94"},
      {"iso2022_korean", "\\ISO 2022 IR 149",
       "Hong^Gildong=\x1B$)C\xC8\xAB^\x1B$)C\xB1\xE6\xB5\xBF",
       "Hong^Gildong=\xED\x99\x8D^\xEA\xB8\xB8\xEB\x8F\x99"},
      {"iso2022_latin1", "ISO 2022 IR 6\\ISO 2022 IR 100",
       "Sch\x1B-A\xE4"
       "del",
       "Sch\xC3\xA4"
       "del"},
      // Seven-bit bytes after an escape sequence are ISO 2022 text, not
      // ASCII: in JIS X 0201 Roman (ESC ( J), 7E is U+203E, the overline.
      // (Kanji after ESC $ B would show it too, but glibc's iconv has no
      // ISO 2022 IR 87: they stay as their bytes either way.)
      {"iso2022_jis_roman_7_bit", "\\ISO 2022 IR 13", "Yen=\x1B(J~\x1B(B~",
       "Yen=\xE2\x80\xBE~"},
      {"ascii_in_latin1", "ISO_IR 100", "Axial T1", "Axial T1"},
      // Nothing named, or nothing known: the bytes as they are.
      {"none_named", "",
       "Sch\xE4"
       "del",
       "Sch\xE4"
       "del"},
      {"unknown", "ISO_IR 999",
       "Sch\xE4"
       "del",
       "Sch\xE4"
       "del"},
      // Bytes that are not UTF-8 in a file that says UTF-8 stay as they are.
      {"invalid_utf8", "ISO_IR 192",
       "Sch\xE4"
       "del",
       "Sch\xE4"
       "del"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_in_utf8(c.text, c.character_set), c.utf8);
  }
}

}  // namespace
}  // namespace gradcal
