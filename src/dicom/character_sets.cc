/*
 * Converts text to UTF-8 through a DCMTK converter made afresh for each call that needs one; every
 * refusal on the way falls back to the unchanged input.
 */
#include "dicom/character_sets.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcspchrs.h>

namespace gradcal {
namespace {

bool is_ascii(const std::string& text) {
  for (const char ch : text) {
    // The cast matters where char is signed: byte 0xE9 would be negative there and pass for ASCII.
    if (static_cast<unsigned char>(ch) >= 0x80 || ch == '\x1B') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string text_in_utf8(const std::string& text,
                         const std::string& character_set) {
  // ESC counts as beyond ASCII: it starts an ISO 2022 escape sequence.
  if (is_ascii(text) || character_set.empty()) {
    return text;
  }
  DcmSpecificCharacterSet converter;
  if (converter
          .selectCharacterSet(
              OFString(character_set.c_str(), character_set.size()))
          .bad()) {
    return text;
  }
  OFString converted;
  if (converter.convertString(text.data(), text.size(), converted).bad()) {
    return text;
  }
  return std::string(converted.c_str(), converted.length());
}

}  // namespace gradcal
