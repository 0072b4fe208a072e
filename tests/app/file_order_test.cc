// A series prints the same whatever the order of its files and whatever
// they are called: the fields that its images each give are those of the
// image that comes first along the stack's normal, not of the file read
// first; the image left out as turned against its series, and of copies of
// one image the one counted, are the same in any order.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/dicom_writer.h"
#include "support/image_run_fixture.h"
#include "support/order_fixtures.h"
#include "support/program_runner.h"
#include "support/synthetic_phantom.h"

namespace gradcal_test {
namespace {

constexpr int slices = 5;

// How the image at index `i` (0 the lowest along head-foot, -20 mm) is
// written apart from the others.
using image_variation = void (*)(int i, dicom_options& options);

struct order_case {
  const char* name;
  image_variation vary;
  // Text that the printout holds: what the lowest image (or, for an
  // identifier, the lowest one that gives it) says, whatever the order.
  const char* printed;
};

const order_case order_cases[] = {
    {"description and time differ",
     [](int i, dicom_options& options) {
       options.series_description = "axial " + std::to_string(i);
       options.series_date = "2026121" + std::to_string(i);
       options.series_time = "10" + std::to_string(i) + "500";
     },
     "axial 0"},
    {"station left out by the lowest, written in two cases",
     [](int i, dicom_options& options) {
       options.station = i == 0 ? "" : i % 2 == 1 ? "mrc1" : "MRC1";
     },
     "station mrc1"},
    {"k-space filter and field strength given by the lowest only",
     [](int i, dicom_options& options) {
       options.k_space_filtering = i == 0 ? "HAMMING" : "";
       options.field_strength = i == 0 ? "3" : "2.89";
     },
     "3 T"},
};

// The orders in which the five images are written and named: file k of
// the folder (by name) holds image order[k].
const std::array<std::array<int, slices>, 3> file_orders = {{
    {0, 1, 2, 3, 4},
    {4, 3, 2, 1, 0},
    {2, 4, 0, 3, 1},
}};

// Writes the series into `folder` (emptied first), image order[k] as the
// k-th file by name, each order under names of its own. Returns the error,
// or "".
std::string write_in_order(const std::string& folder, const order_case& c,
                           const std::array<int, slices>& order,
                           std::size_t naming) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::filesystem::create_directories(folder, ignored);
  for (int k = 0; k < slices; ++k) {
    const int i = order[static_cast<std::size_t>(k)];
    phantom_scene scene = small_scene();
    scene.scale = {1.012, 0.993};
    scene.seed = 70 + static_cast<std::uint64_t>(i);
    dicom_options options;
    options.series_number = "5";
    options.series_description = "axial";
    options.series_uid = "1.2.826.0.1.3680043.9.7433.1.28";
    options.sop_instance_uid =
        "1.2.826.0.1.3680043.9.7433.4.28." + std::to_string(i + 1);
    options.instance_number = std::to_string(i + 1);
    c.vary(i, options);
    std::string path = folder;
    path += '/';
    path += static_cast<char>('a' + naming);
    path += std::to_string(k);
    path += "_image.dcm";
    std::string error;
    if (!write_dicom(path,
                     {placed_image(scene, plane_kind::axial, 10.0 * (i - 2))},
                     options, error)) {
      return error;
    }
  }
  return "";
}

// The printout without the images' file names, which differ between the
// orders: the JSON's "file" of each image.
std::string without_file_names(const std::string& printout) {
  static const std::regex file_name("\"file\": \"[^\"]*\"");
  return std::regex_replace(printout, file_name, "\"file\": \"\"");
}

TEST(FileOrder, SeriesPrintsTheSameWhateverTheOrderOfItsFiles) {
  const scan_folder folder;
  const std::string series = folder.path() + "/series";
  for (const order_case& c : order_cases) {
    SCOPED_TRACE(c.name);
    std::array<program_run, 2> first{};
    for (std::size_t o = 0; o < file_orders.size(); ++o) {
      SCOPED_TRACE("file order " + std::to_string(o));
      ASSERT_EQ(write_in_order(series, c, file_orders[o], o), "");
      const std::array<program_run, 2> runs = {
          run_program({"--measure", series}, ""),
          run_program({"--measure", "--json", series}, "")};
      for (const program_run& run : runs) {
        ASSERT_EQ(run.exit_status, 0) << run.err;
      }
      EXPECT_NE(runs[0].out.find(c.printed), std::string::npos) << runs[0].out;
      if (o == 0) {
        first = runs;
        continue;
      }
      for (std::size_t r = 0; r < runs.size(); ++r) {
        EXPECT_EQ(without_file_names(runs[r].out),
                  without_file_names(first[r].out));
        EXPECT_EQ(runs[r].err, first[r].err);
      }
    }
  }
}

// Which image is left out, and which copy is counted, whatever the order in
// which the folders are named and so their files read: the printout, the
// JSON and the notes byte for byte the same.
TEST(FileOrder, LeavesOutTheSameImagesWhateverTheOrderOfTheFolders) {
  const struct {
    const char* name;
    order_fixture fixture;
    const char* printed;  // in the printout, with FOLDER for the folder
    const char* json;     // in the JSON
    const char* notes;    // the whole of standard error
  } cases[] = {
      {"a slice turned against its series", order_fixture::turned_slice,
       "series 5 \"axial\": axial, along the rows X/0, down the columns "
       "Z/1, 5 of 6 images measured\n",
       "\"file\": \"FOLDER/a/slice_1.dcm\"",
       "gradient_calibration: note: skipped FOLDER/b/slice_6.dcm: its "
       "orientation differs from the rest of its series\n"},
      {"as many slices turned each way", order_fixture::turned_tie,
       "series 5 \"axial\": axial, along the rows X/0, down the columns "
       "Z/1, 5 of 10 images measured\n",
       "\"file\": \"FOLDER/b/slice_6.dcm\"",
       "gradient_calibration: note: skipped FOLDER/a/slice_1.dcm: its "
       "orientation differs from the rest of its series\n"
       "gradient_calibration: note: skipped FOLDER/a/slice_2.dcm: its "
       "orientation differs from the rest of its series\n"
       "gradient_calibration: note: skipped FOLDER/a/slice_3.dcm: its "
       "orientation differs from the rest of its series\n"
       "gradient_calibration: note: skipped FOLDER/a/slice_4.dcm: its "
       "orientation differs from the rest of its series\n"
       "gradient_calibration: note: skipped FOLDER/a/slice_5.dcm: its "
       "orientation differs from the rest of its series\n"},
      {"copies in the series under UIDs that sort first",
       order_fixture::copies_in_series,
       "series 5 \"axial again\": axial, along the rows X/0, down the "
       "columns Z/1, 5 of 5 images measured\n",
       "\"file\": \"FOLDER/b/slice_1.dcm\"",
       "gradient_calibration: note: counted once: 5 images hold the pixels "
       "of another at the same position and orientation, under other UIDs "
       "(of each, the one whose SOPInstanceUID sorts first is counted), such "
       "as FOLDER/a/slice_1.dcm as FOLDER/b/slice_1.dcm\n"},
      {"copies as another series under UIDs that sort first",
       order_fixture::copies_as_series,
       "series 6 \"axial again\": axial, along the rows X/0, down the "
       "columns Z/1, 5 of 5 images measured\n",
       "\"file\": \"FOLDER/b/slice_1.dcm\"",
       "gradient_calibration: note: counted once: 5 images hold the pixels "
       "of another at the same position and orientation, under other UIDs "
       "(of each, the one whose SOPInstanceUID sorts first is counted), such "
       "as FOLDER/a/slice_1.dcm as FOLDER/b/slice_1.dcm\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const scan_folder folder;
    std::string error;
    ASSERT_FALSE(write_order_fixture(folder.path(), c.fixture, error).empty())
        << error;
    const auto shown = [&folder](const std::string& text) {
      return std::regex_replace(text, std::regex(folder.path()), "FOLDER");
    };
    const std::string a = folder.path() + "/a";
    const std::string b = folder.path() + "/b";
    std::array<program_run, 2> first{};
    const std::array<std::array<std::string, 2>, 2> orders = {{{a, b}, {b, a}}};
    for (std::size_t o = 0; o < orders.size(); ++o) {
      SCOPED_TRACE(orders[o][0] + " first");
      std::array<program_run, 2> runs = {
          run_program({"--measure", orders[o][0], orders[o][1]}, ""),
          run_program({"--measure", "--json", orders[o][0], orders[o][1]}, "")};
      for (program_run& run : runs) {
        ASSERT_EQ(run.exit_status, 0) << run.err;
        run.out = shown(run.out);
        run.err = shown(run.err);
        EXPECT_EQ(run.err, c.notes);
      }
      EXPECT_NE(runs[0].out.find(c.printed), std::string::npos) << runs[0].out;
      EXPECT_NE(runs[1].out.find(c.json), std::string::npos) << runs[1].out;
      if (o == 0) {
        first = runs;
        continue;
      }
      for (std::size_t r = 0; r < runs.size(); ++r) {
        EXPECT_EQ(runs[r].out, first[r].out);
      }
    }
  }
}

}  // namespace
}  // namespace gradcal_test
