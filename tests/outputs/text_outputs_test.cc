// What the runs with images write for people and scripts: strings from the
// files in UTF-8 by their character set on the screen, in the JSON and in
// the report, and the JSON's members.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "support/dicom_writer.h"
#include "support/image_run_fixture.h"
#include "support/program_runner.h"
#include "support/synthetic_phantom.h"

namespace gradcal_test {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string file_contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes `count` axial slices of the small scene, 10 mm apart, into
// `folder`. Returns the paths, or none with `error` set.
std::vector<std::string> write_axial(const std::string& folder,
                                     const dicom_options& options, int count,
                                     std::string& error) {
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  std::vector<gradcal::image_plane> planes;
  const int middle = count / 2;
  for (int i = 0; i < count; ++i) {
    phantom_scene scene = small_scene();
    scene.seed += static_cast<std::uint64_t>(i);
    planes.push_back(placed_image(scene, plane_kind::axial,
                                  static_cast<double>(10 * (i - middle))));
  }
  return write_dicom_series(folder, planes, options, error);
}

// The value at `path` in `json`: member names, or for an array the item's
// index as digits. Null when there is none.
const json_value* value_at(const json_value& json,
                           const std::vector<std::string>& path) {
  const json_value* value = &json;
  for (const std::string& step : path) {
    if (value->type == json_value::kind::array) {
      const std::size_t index = std::stoul(step);
      if (index >= value->items.size()) {
        return nullptr;
      }
      value = &value->items[index];
    } else {
      value = value->member(step);
      if (value == nullptr) {
        return nullptr;
      }
    }
  }
  return value;
}

std::string path_text(const std::vector<std::string>& path) {
  std::string text;
  for (const std::string& step : path) {
    text += "/" + step;
  }
  return text;
}

// A description in each character set, as the file holds it and as UTF-8
// (written out by hand from the code tables).
TEST(TextOutputs, DescriptionsInUtf8ByTheirCharacterSet) {
  const struct {
    const char* name;
    std::string character_set;
    std::string stored;
    std::string utf8;
  } cases[] = {
      {"latin1", "ISO_IR 100",
       "Phantom Sch\xE4"
       "del",
       "Phantom Sch\xC3\xA4"
       "del"},
      {"utf8", "ISO_IR 192",
       "Phantom Sch\xC3\xA4"
       "del",
       "Phantom Sch\xC3\xA4"
       "del"},
      {"iso2022_korean", "\\ISO 2022 IR 149", "Hong \x1B$)C\xC8\xAB",
       "Hong \xED\x99\x8D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const scan_folder folder;
    dicom_options options;
    options.series_number = "4";
    options.series_description = c.stored;
    options.model = c.stored;
    options.specific_character_set = c.character_set;
    std::string error;
    ASSERT_FALSE(write_axial(folder.make("scans"), options, 3, error).empty())
        << error;
    const std::string report = folder.path() + "/report.html";

    const program_run run = run_program(
        {"--measure", folder.path() + "/scans", "--report", report}, "");
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "series 4 \"" + c.utf8 + "\": axial"))
        << run.out;
    EXPECT_TRUE(contains(file_contents(report), "Series 4: " + c.utf8))
        << "the report's heading";

    const program_run json =
        run_program({"--measure", "--json", folder.path() + "/scans"}, "");
    json_value value;
    ASSERT_TRUE(parse_json(json.out, value, error)) << error << json.out;
    const json_value* description =
        value_at(value, {"series", "0", "description"});
    ASSERT_NE(description, nullptr) << json.out;
    EXPECT_EQ(description->text, c.utf8);
    const json_value* model = value_at(value, {"series", "0", "model"});
    ASSERT_NE(model, nullptr) << json.out;
    EXPECT_EQ(model->text, c.utf8);
  }
}

// One folder with what each member is about: an axial series of 3 slices,
// one of them under a name that is not UTF-8; an enhanced coronal file of 3
// frames; an oblique slice that is skipped; and a text file.
TEST(TextOutputs, JsonMembers) {
  const scan_folder folder;
  const std::string scans = folder.make("scans");
  dicom_options axial;
  axial.series_number = "2";
  axial.series_description = "axial";
  std::string error;
  const std::vector<std::string> slices =
      write_axial(scans + "/axial", axial, 3, error);
  ASSERT_EQ(slices.size(), 3U) << error;
  // "slice_\xFF.dcm" sorts after slice_003.dcm: it is the third image.
  const std::string odd_name = scans + "/axial/slice_\xFF.dcm";
  std::error_code renamed;
  fs::rename(slices[2], odd_name, renamed);
  ASSERT_FALSE(renamed) << renamed.message();

  dicom_options coronal;
  coronal.storage = dicom_storage::enhanced_mr;
  coronal.series_number = "3";
  std::vector<gradcal::image_plane> frames;
  frames.reserve(3);
  for (int i = 0; i < 3; ++i) {
    frames.push_back(
        placed_image(small_scene(), plane_kind::coronal, 10.0 * (i - 1)));
  }
  const std::string enhanced = scans + "/coronal.dcm";
  ASSERT_TRUE(write_dicom(enhanced, frames, coronal, error)) << error;

  dicom_options turned;
  turned.series_number = "9";
  const std::string oblique = scans + "/oblique/slice.dcm";
  fs::create_directories(scans + "/oblique");
  ASSERT_TRUE(write_dicom(oblique, {oblique_axial_image(small_scene(), 12.0)},
                          turned, error))
      << error;
  ASSERT_TRUE(write_text_file(scans + "/readme.txt", "not an image\n"));

  const program_run run = run_program({"--measure", "--json", scans}, "");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  json_value json;
  ASSERT_TRUE(parse_json(run.out, json, error)) << error << "\n" << run.out;

  // The series come in the order of their first file's name: axial/...,
  // then coronal.dcm.
  using path = std::vector<std::string>;
  const struct {
    path at;
    double number;
  } numbers[] = {
      {{"slices", "X/0"}, 6},  // 3 axial slices and 3 coronal frames
      {{"slices", "Z/1"}, 3},
      {{"slices", "Y/2"}, 3},
      {{"series", "0", "slices", "X/0"}, 3},
      {{"series", "0", "slices", "Z/1"}, 3},
      {{"series", "1", "slices", "Y/2"}, 3},
      {{"series", "0", "images_read"}, 3},
      {{"series", "0", "images", "0", "frame"}, 1},  // a single-frame file
      {{"series", "0", "images", "2", "frame"}, 1},
      {{"series", "1", "images", "0", "frame"}, 1},  // frames count from 1
      {{"series", "1", "images", "2", "frame"}, 3},
      // Both stacks span the isocentre, -10 to 10 mm: their sizes are
      // given there.
      {{"series", "0", "position_mm", "X/0"}, 0.0},
      {{"series", "0", "position_mm", "Z/1"}, 0.0},
      {{"series", "1", "position_mm", "Y/2"}, 0.0},
  };
  for (const auto& n : numbers) {
    SCOPED_TRACE(path_text(n.at));
    const json_value* value = value_at(json, n.at);
    ASSERT_NE(value, nullptr) << run.out;
    ASSERT_EQ(value->type, json_value::kind::number);
    EXPECT_EQ(value->number, n.number);
  }
  const struct {
    path at;
    std::string text;  // "null" for a JSON null
  } texts[] = {
      {{"series", "0", "images", "0", "file"}, slices[0]},
      {{"series", "0", "images", "2", "file"},
       scans + "/axial/slice_\xEF\xBF\xBD.dcm"},
      {{"series", "0", "images", "2", "file_bytes"},
       [&] {
         std::string hex;
         for (const char ch : odd_name) {
           char two[3];
           (void)std::snprintf(two, sizeof two, "%02x",
                               static_cast<unsigned char>(ch));
           hex += two;
         }
         return hex;
       }()},
      {{"series", "1", "images", "1", "file"}, enhanced},
      {{"notes", "0", "file"}, oblique},
      {{"notes", "1", "text"}, "skipped 1 file that is not a DICOM image"},
      {{"notes", "1", "file"}, "null"},
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(path_text(t.at));
    const json_value* value = value_at(json, t.at);
    ASSERT_NE(value, nullptr) << run.out;
    if (t.text == "null") {
      EXPECT_EQ(value->type, json_value::kind::null);
    } else {
      ASSERT_EQ(value->type, json_value::kind::string);
      EXPECT_EQ(value->text, t.text);
    }
  }
  // Three positions give each stack's drift, and the position 0 that
  // they span is the isocentre.
  for (const path& at : {path{"series", "0", "drift_mm_per_100mm", "X/0"},
                         path{"series", "0", "drift_mm_per_100mm", "Z/1"},
                         path{"series", "1", "drift_mm_per_100mm", "Y/2"}}) {
    const json_value* value = value_at(json, at);
    ASSERT_NE(value, nullptr) << path_text(at) << "\n" << run.out;
    EXPECT_EQ(value->type, json_value::kind::number) << path_text(at);
  }
  for (const path& at : {path{"series", "0", "at_isocentre", "X/0"},
                         path{"series", "0", "at_isocentre", "Z/1"},
                         path{"series", "1", "at_isocentre", "Y/2"}}) {
    const json_value* value = value_at(json, at);
    ASSERT_NE(value, nullptr) << path_text(at) << "\n" << run.out;
    ASSERT_EQ(value->type, json_value::kind::boolean) << path_text(at);
    EXPECT_TRUE(value->boolean) << path_text(at);
  }
  const json_value* skipped = value_at(json, {"notes", "0", "text"});
  ASSERT_NE(skipped, nullptr);
  EXPECT_TRUE(contains(skipped->text, "skipped " + oblique +
                                          ": the image is "
                                          "oblique"))
      << skipped->text;
  // A name that is valid UTF-8 has no file_bytes.
  EXPECT_EQ(value_at(json, {"series", "0", "images", "0", "file_bytes"}),
            nullptr);
  EXPECT_EQ(value_at(json, {"notes", "2"}), nullptr) << "only two notes";
}

// The report shows the series' largest section, whichever file holds it,
// and names that file. The diameters are the scenes' own.
TEST(TextOutputs, ReportShowsTheLargestSection) {
  const struct {
    const char* name;
    double diameters_mm[3];  // of slice_001.dcm to slice_003.dcm
    const char* shown;
  } cases[] = {
      {"first", {190.0, 186.0, 182.0}, "slice_001.dcm"},
      {"middle", {186.0, 190.0, 186.0}, "slice_002.dcm"},
      {"last", {182.0, 186.0, 190.0}, "slice_003.dcm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const scan_folder folder;
    const std::string scans = folder.make("scans");
    std::error_code made;
    fs::create_directories(scans, made);
    std::vector<gradcal::image_plane> planes;
    for (int i = 0; i < 3; ++i) {
      phantom_scene scene = small_scene();
      scene.size_mm = {c.diameters_mm[i], c.diameters_mm[i]};
      scene.seed += static_cast<std::uint64_t>(i);
      planes.push_back(placed_image(scene, plane_kind::axial,
                                    static_cast<double>(10 * (i - 1))));
    }
    std::string error;
    ASSERT_EQ(write_dicom_series(scans, planes, dicom_options{}, error).size(),
              3U)
        << error;
    const std::string report = folder.path() + "/report.html";
    const program_run run =
        run_program({"--measure", scans, "--report", report}, "");
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const std::string page = file_contents(report);
    EXPECT_TRUE(contains(page, "Slice shown, the largest section: " + scans +
                                   "/" + c.shown + ";"))
        << page.substr(0, 4000);
  }
}

}  // namespace
}  // namespace gradcal_test
