/*
 * Gives the image-run tests their scenes, program runs, file helpers and JSON reading. The placing
 * functions share one helper that draws a scene and then sets only its directions and position, so
 * the pixels are the same whichever way the slice lies. The size check runs the program, feeds its
 * standard output through the JSON reader and looks up each channel by name, a missing one turning
 * into NaN. The reader is a recursive descent over the text with a single cursor and one stored
 * failure message.
 */
#include "support/image_run_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace gradcal_test {

namespace fs = std::filesystem;

// NaN makes the checks fail by themselves: every ordered comparison with it is false, so callers
// need no separate test for a missing member.
double number_of(const json_value* value) {
  return value != nullptr && value->type == json_value::kind::number
             ? value->number
             : std::nan("");
}

void expect_measured_sizes(const std::vector<std::string>& files,
                           const std::string& refusal,
                           const std::vector<expected_size>& channels,
                           double tolerance_mm) {
  std::vector<std::string> arguments = {"--measure", "--json"};
  arguments.insert(arguments.end(), files.begin(), files.end());
  const program_run run = run_program(arguments, "");
  // An empty `refusal` means that success is expected. On a refusal the function returns here, so
  // `channels` and `tolerance_mm` play no part.
  if (!refusal.empty()) {
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_NE(run.err.find(refusal), std::string::npos) << run.err;
    return;
  }
  ASSERT_EQ(run.exit_status, 0) << run.err;
  json_value json;
  std::string why;
  ASSERT_TRUE(parse_json(run.out, json, why)) << why;
  const json_value* sizes = json.member("sizes");
  const json_value* uncertainty = json.member("uncertainty_mm");
  // A failed ASSERT returns from this function only; the calling test runs on after it.
  ASSERT_NE(sizes, nullptr);
  ASSERT_NE(uncertainty, nullptr);
  for (const expected_size& channel : channels) {
    const double size = number_of(sizes->member(channel.channel));
    const double u = number_of(uncertainty->member(channel.channel));
    // The two checks guard different things: this one holds the error against the stated
    // uncertainty, the next against a fixed limit that a large uncertainty cannot loosen. With
    // truth 190, size 191 and u 0.6, 1.0 <= 1.2 passes here, yet a tolerance of 0.5 fails below.
    EXPECT_LE(std::fabs(size - channel.truth_mm), 2.0 * u)
        << channel.channel << ": " << size << " mm +- " << u << ", truth "
        << channel.truth_mm;
    EXPECT_NEAR(size, channel.truth_mm, tolerance_mm) << channel.channel;
  }
}

phantom_scene small_scene() {
  phantom_scene scene = coarse_scene();
  scene.snr = 50.0;
  return scene;
}

namespace {

// The image of `scene` with its rows along `row`, its columns along
// `column`, and its centre at `centre`.
gradcal::image_plane placed(const phantom_scene& scene,
                            const gradcal::patient_vector& row,
                            const gradcal::patient_vector& column,
                            const gradcal::patient_vector& centre) {
  gradcal::image_plane plane = make_image(scene);
  plane.row_direction = row;
  plane.column_direction = column;
  // Half the distance between the first and last pixel centres, hence columns - 1: 128 columns of
  // 1.953125 mm give 0.5 * 127 * 1.953125 = 124.02 mm. Stepping back by this along both directions
  // puts `position_mm` at the centre of the first pixel.
  const double half_x =
      0.5 * static_cast<double>(scene.columns - 1) * scene.column_spacing_mm;
  const double half_y =
      0.5 * static_cast<double>(scene.rows - 1) * scene.row_spacing_mm;
  for (std::size_t i = 0; i < 3; ++i) {
    plane.position_mm[i] = centre[i] - half_x * row[i] - half_y * column[i];
  }
  return plane;
}

}  // namespace

gradcal::image_plane placed_image(const phantom_scene& scene, plane_kind kind,
                                  double position_mm) {
  switch (kind) {
    case plane_kind::axial:
      return placed(scene, {1, 0, 0}, {0, 1, 0}, {0, 0, position_mm});
    case plane_kind::sagittal:
      // Columns run towards the feet, so the first row lies at the head end: 128 rows of 1.953125
      // mm start at z = +124.02 mm.
      return placed(scene, {0, 1, 0}, {0, 0, -1}, {position_mm, 0, 0});
    case plane_kind::coronal:
      // Coronal leaves the switch for the return below, which also gives the function a result
      // after the switch.
      break;
  }
  return placed(scene, {1, 0, 0}, {0, 0, -1}, {0, position_mm, 0});
}

gradcal::image_plane oblique_axial_image(const phantom_scene& scene,
                                         double degrees) {
  const double turn = degrees * std::acos(-1.0) / 180.0;
  const double c = std::cos(turn);
  const double s = std::sin(turn);
  // Both directions stay unit vectors at right angles and their cross product stays (0, 0, 1), so
  // only the in-plane angle changes. At 30 degrees the rows are (0.87, 0.5, 0) and the columns
  // (-0.5, 0.87, 0).
  return placed(scene, {c, s, 0}, {-s, c, 0}, {0, 0, 0});
}

// The tilt must stay well short of 90 degrees, since the centre is divided by its cosine.
gradcal::image_plane tilted_axial_image(const phantom_scene& scene,
                                        double degrees, bool about_rows,
                                        double position_mm) {
  const double tilt = degrees * std::acos(-1.0) / 180.0;
  const double c = std::cos(tilt);
  const double s = std::sin(tilt);
  // The normal is rows x columns; the plane at position_mm along it meets
  // the head-foot axis at position_mm / cos(degrees).
  const gradcal::patient_vector centre = {0, 0, position_mm / c};
  // The normal is (0, -s, c) here and (-s, 0, c) below; its product with the centre (0, 0,
  // position_mm / c) is `position_mm` either way. For 50 mm at 10 degrees the centre lies at z =
  // 50.77 mm.
  if (about_rows) {
    return placed(scene, {1, 0, 0}, {0, c, s}, centre);
  }
  return placed(scene, {c, 0, s}, {0, 1, 0}, centre);
}

std::string program_copy_in(const std::string& folder) {
  // The program, and the module of its image runs that it loads from beside
  // itself.
  const fs::path program = program_path();
  const fs::path module =
      program.parent_path() / "gradient_calibration_images.so";
  std::error_code error;
  for (const fs::path& file : {program, module}) {
    // Only the module may be absent; a missing program makes copy_file fail and the result empty.
    if (file == module && !fs::exists(module, error)) {
      continue;
    }
    const fs::path copy = fs::path(folder) / file.filename();
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing, error);
    if (error) {
      return "";
    }
    // Replaces the mode outright, so the copy's rights depend neither on the source file's nor on
    // the umask.
    fs::permissions(copy,
                    fs::perms::owner_all | fs::perms::group_read |
                        fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    error);
    if (error) {
      return "";
    }
  }
  return (fs::path(folder) / program.filename()).string();
}

bool write_text_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // The flush comes before the test because a buffered write may fail only then. A failed open is
  // caught too, as the stream keeps its fail state.
  return static_cast<bool>(out.flush());
}

// With duplicate names the first one wins. The pointer leads into `members`, so it holds only
// while this value lives unchanged.
const json_value* json_value::member(const std::string& name) const {
  for (const auto& m : members) {
    if (m.first == name) {
      return &m.second;
    }
  }
  return nullptr;
}

namespace {

// Each read function starts with `at_` on the first byte of its item and, on success, leaves it
// just past the last. The text is held by reference and must outlive the reader.
class json_reader {
 public:
  explicit json_reader(const std::string& text) : text_(text) {}

  bool read_document(json_value& value, std::string& why) {
    skip_space();
    if (!read_value(value, 0)) {
      // The cursor stays where reading stopped, so "[1,]" gives "not a value at byte 3". `value`
      // may be partly filled by then.
      why = why_ + " at byte " + std::to_string(at_);
      return false;
    }
    skip_space();
    if (at_ != text_.size()) {
      why = "text after the value at byte " + std::to_string(at_);
      return false;
    }
    return true;
  }

 private:
  bool fail(const char* why) {
    why_ = why;
    return false;
  }

  void skip_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                  text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  bool literal(const char* word) {
    const std::string w = word;
    // compare() clips to the text left, so a cut-off "nul" simply differs. Letters after the word,
    // as in "nullx", are left for the caller to reject.
    if (text_.compare(at_, w.size(), w) != 0) {
      return fail("unknown literal");
    }
    at_ += w.size();
    return true;
  }

  bool digits() {
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      ++at_;
    }
    return at_ > start;
  }

  bool read_number(json_value& value) {
    const std::size_t start = at_;
    if (text_[at_] == '-') {
      ++at_;
    }
    // A leading zero must stand alone: "012" is read as 0, and the "12" left over is then refused
    // by the caller.
    if (at_ < text_.size() && text_[at_] == '0') {
      ++at_;
    } else if (!digits()) {
      return fail("a number without digits");
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (!digits()) {
        return fail("a number without digits after its point");
      }
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) {
        ++at_;
      }
      if (!digits()) {
        return fail("a number without digits in its exponent");
      }
    }
    value.type = json_value::kind::number;
    // strtod sees only the slice checked above, so the wider forms it accepts, such as hexadecimal
    // or "inf", cannot get in.
    value.number =
        std::strtod(text_.substr(start, at_ - start).c_str(), nullptr);
    return true;
  }

  static void append_utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      // Four hex digits reach at most 0xFFFF, so three bytes are the longest form needed. 0xB5
      // takes two: 0xC0 | 2 = 0xC2, then 0x80 | 0x35 = 0xB5.
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // Appends to `out`, so callers pass an empty string, and they have already seen the opening
  // quote.
  bool read_string(std::string& out) {
    ++at_;  // the opening quote
    while (at_ < text_.size()) {
      // Without the unsigned cast, UTF-8 bytes from 0x80 up would be negative where char is
      // signed, and the control character test would refuse them.
      const auto c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') {
        return true;
      }
      if (c < 0x20) {
        return fail("a control character in a string");
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at_ >= text_.size()) {
        break;
      }
      const char e = text_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          // Covers all four reads below; a quote that ends the string too early is then caught as
          // a bad digit.
          if (at_ + 4 > text_.size()) {
            return fail("a short \\u escape");
          }
          unsigned code = 0;
          for (int k = 0; k < 4; ++k) {
            const char h = text_[at_++];
            code *= 16;
            if (h >= '0' && h <= '9') {
              code += static_cast<unsigned>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
              code += static_cast<unsigned>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
              code += static_cast<unsigned>(h - 'A' + 10);
            } else {
              return fail("a bad \\u escape");
            }
          }
          append_utf8(out, code);
          break;
        }
        default:
          return fail("an unknown escape");
      }
    }
    return fail("an unterminated string");
  }

  bool read_value(json_value& value, int depth) {
    // Bounds the recursion. The outermost value has depth 0, so 65 lists may nest, and a value
    // inside the 65th is refused.
    if (depth > 64) {
      return fail("nested too deeply");
    }
    if (at_ >= text_.size()) {
      return fail("the text ends where a value should be");
    }
    const char c = text_[at_];
    if (c == 'n') {
      value.type = json_value::kind::null;
      return literal("null");
    }
    if (c == 't' || c == 'f') {
      value.type = json_value::kind::boolean;
      value.boolean = c == 't';
      return literal(c == 't' ? "true" : "false");
    }
    if (c == '"') {
      value.type = json_value::kind::string;
      return read_string(value.text);
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      return read_number(value);
    }
    if (c == '[') {
      value.type = json_value::kind::array;
      return read_list(value, depth, ']');
    }
    if (c == '{') {
      value.type = json_value::kind::object;
      return read_list(value, depth, '}');
    }
    return fail("not a value");
  }

  // Serves arrays and objects alike, `close` deciding whether each item needs a name and a colon
  // first.
  bool read_list(json_value& value, int depth, char close) {
    ++at_;
    skip_space();
    // The only place where a list may close without an item before it; after a comma the loop
    // demands another value, which rules out trailing commas.
    if (at_ < text_.size() && text_[at_] == close) {
      ++at_;
      return true;
    }
    for (;;) {
      skip_space();
      json_value item;
      if (close == '}') {
        std::string name;
        if (at_ >= text_.size() || text_[at_] != '"') {
          return fail("a member without a name");
        }
        if (!read_string(name)) {
          return false;
        }
        skip_space();
        if (at_ >= text_.size() || text_[at_] != ':') {
          return fail("a member without a colon");
        }
        ++at_;
        skip_space();
        if (!read_value(item, depth + 1)) {
          return false;
        }
        // Members are appended without a look for duplicates, in the order of the text.
        value.members.emplace_back(std::move(name), std::move(item));
      } else {
        if (!read_value(item, depth + 1)) {
          return false;
        }
        value.items.push_back(std::move(item));
      }
      skip_space();
      if (at_ < text_.size() && text_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < text_.size() && text_[at_] == close) {
        ++at_;
        return true;
      }
      return fail("neither a comma nor the end of the list");
    }
  }

  const std::string& text_;
  std::size_t at_ = 0;
  std::string why_;
};

}  // namespace

bool parse_json(const std::string& text, json_value& value, std::string& why) {
  // Reading appends to the text, items and members, so a reused value would otherwise keep its old
  // contents.
  value = {};
  return json_reader(text).read_document(value, why);
}

}  // namespace gradcal_test
