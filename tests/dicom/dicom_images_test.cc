/*
 * Tests the DICOM reader by writing known images with the test writer, reading them back through
 * read_dicom_file or read_dicom_memory, and comparing the result with what was written. The known_
 * helpers share one slope and one intercept, so expected grey values can be compared exactly.
 * Refusal tests change the writer's options or patch the bytes of a good file, then check the
 * status and the reason that fault_of separates from the reader's result. Tables supply the
 * parameterised cases, and several tests pick entries of them by index, so their order matters. A
 * scratch_folder holds the files of one test.
 */
#include "dicom/dicom_images.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdicdir.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/dicom_status_names.h"
#include "support/dicom_writer.h"
#include "support/status_parts.h"

namespace gradcal_test {
namespace {

using gradcal::dicom_file;
using gradcal::dicom_status;
using gradcal::image_plane;
using gradcal::patient_vector;
using gradcal::read_dicom_file;
using gradcal::read_dicom_memory;

// A folder of its own for each test, removed afterwards.
class scratch_folder {
 public:
  // Must be constructed while a test runs, because current_test_info() is null outside one. A
  // fixture member meets this, since gtest builds the fixture after setting the current test. Two
  // folders alive at once in the same test would share one path, and the second would delete the
  // first's files.
  scratch_folder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name =
        std::string(info->test_suite_name()) + "_" + info->name();
    // The names of parameterised suites and tests contain slashes, as in "each_fault/refusal".
    // Left in, they would make nested folders, and the destructor would remove just the innermost
    // one.
    for (char& c : name) {
      if (c == '/') {
        c = '_';
      }
    }
    // The process id keeps test processes that run side by side apart, and the test name keeps the
    // tests of one process apart.
    path_ = std::filesystem::temp_directory_path() /
            ("gradcal_dicom_" + std::to_string(::getpid()) + "_" + name);
    // A run that was killed leaves its folder behind, and a later process may get the same id.
    // Clearing first means that a test cannot read stale files.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~scratch_folder() {
    // The overload that takes an error code does not throw. An exception leaving a destructor
    // would end the whole test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would hold the same path, and whichever object died first would delete the files under
  // the other.
  scratch_folder(const scratch_folder&) = delete;
  scratch_folder& operator=(const scratch_folder&) = delete;
  std::string file(const std::string& name) const {
    return (path_ / name).string();
  }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Table rows print by their names in failures.
template <typename row>
auto operator<<(std::ostream& out, const row& r) -> decltype(r.name, out) {
  // The comma expression in the return type removes this overload for types without a name member
  // and otherwise has the type of out. Without that restriction the template would compete for
  // other types that are streamed in this namespace.
  return out << r.name;
}

// The stored range of each bit depth: the known image uses both ends.
struct bits_case {
  // Also becomes part of the generated test names, where gtest accepts only letters, digits and
  // underscores, and where names must be unique within a suite.
  const char* name;
  unsigned bits;
  bool is_signed;
  // Both ends are inclusive and must agree with bits and is_signed: n unsigned bits give 0 to 2^n
  // - 1, and n signed bits give -2^(n-1) to 2^(n-1) - 1.
  long lowest;
  long highest;
};

// The order is relied on: unsigned_8 and unsigned_16 are entries 0 and 4, the test without rescale
// uses entry 3, and damage_bases points to entries 0, 2, 3, 4 and 5. Add new depths at the end.
const bits_case bits_cases[] = {
    {"u8", 8, false, 0, 255},     {"s8", 8, true, -128, 127},
    {"u12", 12, false, 0, 4095},  {"s12", 12, true, -2048, 2047},
    {"u16", 16, false, 0, 65535}, {"s16", 16, true, -32768, 32767},
};

// The known image: 5 rows and 7 columns (an odd count of bytes at 8 bits),
// pixels 0.5 mm apart down a column and 0.75 mm along a row. Stored value
// (r, c) of frame f runs through the range: the lowest value first, the
// highest last, whatever lies between in steps. Grey value = slope * stored
// + intercept with a slope and an intercept that decimal and binary both
// hold exactly.
constexpr std::size_t known_rows = 5;
// Differs from the row count, so that a reader which swaps rows and columns fails. The refusal
// tables also spell out 5 x 7 in their expected texts and must change with it.
constexpr std::size_t known_columns = 7;
// A power of two, so that slope * stored + intercept stays exact in a float: stored 65535 gives
// 16383.75 - 1024 = 15359.75. This is what lets expect_planes compare pixels with ==.
constexpr double known_slope = 0.25;
constexpr double known_intercept = -1024.0;

// Gives the stored value from the pixel's index alone, so expected images need no stored table.
// The frame number shifts the pattern by 11 places, which makes frames differ: a reader that
// returns the first frame's pixels three times would fail.
long known_stored(const bits_case& bits, std::size_t frame, std::size_t r,
                  std::size_t c) {
  const std::size_t count = known_rows * known_columns;
  // Wraps around after 35 pixels. Pixel (0, 0) of frame 1 has index 11, and pixel (3, 3) of frame
  // 1 has (24 + 11) % 35 = 0, so the lowest value has moved there.
  const std::size_t i = (r * known_columns + c + frame * 11) % count;
  // The integer step rounds down, so stepping alone would not reach the top of the range. For 8
  // unsigned bits the last index would give 34 * 7 = 238 instead of 255.
  if (i == count - 1) {
    return bits.highest;
  }
  // For 8 unsigned bits the step is 255 / 35 = 7, so index 33 holds 231. The step is at least 7
  // for the depths in the table, which keeps the values within a frame distinct.
  const long step = (bits.highest - bits.lowest) / static_cast<long>(count);
  return bits.lowest + static_cast<long>(i) * step;
}

// Builds the plane that the writer is given and that the reader must return. The pixels are grey
// values, not stored ones: for 8 unsigned bits, stored 0 becomes -1024 and stored 255 becomes
// -960.25.
image_plane known_plane(const bits_case& bits, std::size_t frame) {
  image_plane plane;
  plane.rows = known_rows;
  plane.columns = known_columns;
  for (std::size_t r = 0; r < known_rows; ++r) {
    for (std::size_t c = 0; c < known_columns; ++c) {
      plane.pixels.push_back(static_cast<float>(
          known_slope * static_cast<double>(known_stored(bits, frame, r, c)) +
          known_intercept));
    }
  }
  // The two spacings differ on purpose: DICOM writes them as one pair, and with equal values an
  // exchange of the two would go unnoticed.
  plane.row_spacing_mm = 0.5;
  plane.column_spacing_mm = 0.75;
  plane.row_direction = {1.0, 0.0, 0.0};
  plane.column_direction = {0.0, 1.0, 0.0};
  // Frames lie 5 mm apart along z, so frame 2 is at 17. Position is the part of the geometry in
  // which the known frames differ from each other.
  plane.position_mm = {-12.5, 30.25, 7.0 + 5.0 * static_cast<double>(frame)};
  return plane;
}

std::vector<image_plane> known_planes(const bits_case& bits,
                                      std::size_t frames) {
  std::vector<image_plane> planes;
  for (std::size_t f = 0; f < frames; ++f) {
    planes.push_back(known_plane(bits, f));
  }
  return planes;
}

// Pairs with known_plane: the slope and intercept given to the writer must be those used for the
// plane's grey values, or the image read back would not match. Tests change single fields of the
// returned options afterwards.
dicom_options known_options(const bits_case& bits) {
  dicom_options options;
  options.bits_stored = bits.bits;
  options.is_signed = bits.is_signed;
  options.rescale_slope = known_slope;
  options.rescale_intercept = known_intercept;
  // The round trip test repeats this UID and the three texts below as literals, so a change here
  // needs the same change there.
  options.series_uid = "1.2.826.0.1.3680043.9.7.1.42";
  options.series_number = "17";
  options.series_description = "axial phantom";
  options.manufacturer = "Test Works";
  return options;
}

// Compares with gtest's tolerance of 4 units in the last place, which allows for the coordinates
// passing through decimal text and through normalisation. `what` tells the vectors apart in a
// failure message.
void expect_vector(const patient_vector& got, const patient_vector& want,
                   const char* what) {
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(got[i], want[i]) << what << "[" << i << "]";
  }
}

// Compares everything the reader gives with what was written.
void expect_planes(const dicom_file& file, const std::vector<image_plane>& want,
                   bool numbered) {
  // An ASSERT here leaves this helper alone; the calling test goes on. The size check must come
  // first because the loop indexes file.frames by the wanted count.
  ASSERT_EQ(file.frames.size(), want.size());
  for (std::size_t f = 0; f < want.size(); ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    const image_plane& got = file.frames[f].plane;
    // Frames of enhanced files are numbered from 1. Classic and secondary capture files hold a
    // single unnumbered frame, which the reader marks with 0.
    EXPECT_EQ(file.frames[f].number, numbered ? static_cast<int>(f + 1) : 0);
    ASSERT_EQ(got.rows, want[f].rows);
    ASSERT_EQ(got.columns, want[f].columns);
    // Guards the indexing of want[f].pixels below, which runs over the size of the pixels that
    // were read.
    ASSERT_EQ(got.pixels.size(), want[f].pixels.size());
    for (std::size_t i = 0; i < got.pixels.size(); ++i) {
      // Exact equality is meant, since the known values are exact in a float. Stopping at the
      // first wrong pixel keeps a wrong image from printing a failure for each of its pixels.
      ASSERT_EQ(got.pixels[i], want[f].pixels[i]) << "pixel " << i;
    }
    EXPECT_DOUBLE_EQ(got.row_spacing_mm, want[f].row_spacing_mm);
    EXPECT_DOUBLE_EQ(got.column_spacing_mm, want[f].column_spacing_mm);
    expect_vector(got.row_direction, want[f].row_direction, "row direction");
    expect_vector(got.column_direction, want[f].column_direction,
                  "column direction");
    expect_vector(got.position_mm, want[f].position_mm, "position");
  }
}

// Reads a file's bytes from memory, as a network node hands them over.
dicom_status read_memory(const std::string& bytes, dicom_file& file,
                         std::string& why) {
  // Takes the same route through fault_of as the file tests do, so that a test can compare the
  // status and reason from memory directly with those from the file.
  return gradcal_test::fault_of(
      read_dicom_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                        bytes.size(), file),
      why);
}

using syntax_case = named_syntax;
// Shares the list of transfer syntaxes with the dictionary tests, so a syntax added there is
// tested here too. The test of bare data sets takes entries 0 and 1 by position and needs them to
// be the implicit and explicit little endian ones.
constexpr const auto& syntax_cases = readable_syntaxes;

// Pairs a kind of file with the number of frames that tests write into it, because a classic file
// holds one image and an enhanced one can hold several.
struct storage_case {
  const char* name;
  dicom_storage storage;
  std::size_t frames;
};

// Tests that loop over this table cover both places where the reader finds geometry: the data set
// itself for classic files and the functional groups for enhanced ones.
const storage_case storage_cases[] = {
    {"classic", dicom_storage::classic_mr, 1},
    {"enhanced", dicom_storage::enhanced_mr, 3},
};

using round_trip_case = std::tuple<syntax_case, storage_case, bits_case>;

class round_trip : public ::testing::TestWithParam<round_trip_case> {};

// Writes the known image once, then reads it twice, by path and from memory, so that both entries
// of the reader face the same bytes. Each syntax runs with 2 storages and 6 depths, which makes 12
// tests per syntax.
TEST_P(round_trip, gives_back_the_known_image) {
  const syntax_case& syntax = std::get<0>(GetParam());
  const storage_case& storage = std::get<1>(GetParam());
  const bits_case& bits = std::get<2>(GetParam());
  SCOPED_TRACE(std::string(syntax.name) + " " + storage.name + " " + bits.name);
  scratch_folder folder;
  dicom_options options = known_options(bits);
  options.syntax = syntax.syntax;
  options.storage = storage.storage;
  const std::vector<image_plane> planes = known_planes(bits, storage.frames);
  const std::string path = folder.file("image.dcm");
  std::string error;
  ASSERT_TRUE(write_dicom(path, planes, options, error)) << error;

  dicom_file file;
  std::string why;
  ASSERT_EQ(gradcal_test::fault_of(read_dicom_file(path, file), why),
            dicom_status::image)
      << why;
  // A successful read must leave no reason behind, since the other tests take a reason that is not
  // empty as the mark of a refusal.
  EXPECT_EQ(why, "");
  expect_planes(file, planes, storage.storage == dicom_storage::enhanced_mr);
  EXPECT_EQ(file.series_uid, "1.2.826.0.1.3680043.9.7.1.42");
  EXPECT_EQ(file.series_number, "17");
  EXPECT_EQ(file.series_description, "axial phantom");
  EXPECT_EQ(file.manufacturer, "Test Works");
  EXPECT_EQ(file.modality, "MR");
  // The UIDs are those DICOM assigns to Enhanced MR Image Storage and MR Image Storage. They are
  // written out rather than taken from DCMTK's constants, so the check stands apart from the
  // library.
  EXPECT_EQ(file.sop_class_uid, storage.storage == dicom_storage::enhanced_mr
                                    ? "1.2.840.10008.5.1.4.1.1.4.1"
                                    : "1.2.840.10008.5.1.4.1.1.4");

  // The same bytes in memory give the same image.
  SCOPED_TRACE("from memory");
  // A fresh object, so that nothing from the read by path can make the read from memory look
  // complete.
  dicom_file from_memory;
  ASSERT_EQ(read_memory(read_file_bytes(path), from_memory, why),
            dicom_status::image)
      << why;
  expect_planes(from_memory, planes,
                storage.storage == dicom_storage::enhanced_mr);
  EXPECT_EQ(from_memory.series_uid, file.series_uid);
}

INSTANTIATE_TEST_SUITE_P(
    each_syntax_storage_and_depth, round_trip,
    ::testing::Combine(::testing::ValuesIn(syntax_cases),
                       ::testing::ValuesIn(storage_cases),
                       ::testing::ValuesIn(bits_cases)),
    [](const ::testing::TestParamInfo<round_trip_case>& info) {
      // Joins the three names with underscores, because gtest does not accept other punctuation in
      // a test name. The names must be unique in combination, or gtest refuses to register the
      // suite.
      return std::string(std::get<0>(info.param).name) + "_" +
             std::get<1>(info.param).name + "_" + std::get<2>(info.param).name;
    });

// References to table entries rather than copies, so the names stay tied to positions 4 and 0 of
// bits_cases.
const bits_case& unsigned_16 = bits_cases[4];
const bits_case& unsigned_8 = bits_cases[0];

// Orientations as a scanner writes them, with the directions the reader must
// give: normalised, the row direction first.
struct orientation_case {
  const char* name;
  // Six cosines in DICOM's text form, separated by backslashes: three for the row direction, then
  // three for the column direction. The text replaces what the writer would derive from the plane.
  const char* written;
  patient_vector row;
  patient_vector column;
};

// The last row is 0.5 percent off unit length and must be accepted and normalised, while the row
// long_column_direction of refusal_cases is 2 percent off and must be refused. Together they
// bracket the reader's tolerance.
const orientation_case orientation_cases[] = {
    {"axial", "1\\0\\0\\0\\1\\0", {1, 0, 0}, {0, 1, 0}},
    {"sagittal", "0\\1\\0\\0\\0\\-1", {0, 1, 0}, {0, 0, -1}},
    {"coronal", "1\\0\\0\\0\\0\\-1", {1, 0, 0}, {0, 0, -1}},
    // 3-4-5 triangles: 36.87 degrees oblique, exact in decimal.
    {"oblique", "0.6\\0.8\\0\\-0.8\\0.6\\0", {0.6, 0.8, 0}, {-0.8, 0.6, 0}},
    // Rows run right to left: the first triple is the row direction.
    {"row_direction_first", "-1\\0\\0\\0\\1\\0", {-1, 0, 0}, {0, 1, 0}},
    // A little long, as written to few decimals: normalised.
    {"normalised", "1.005\\0\\0\\0\\0.995\\0", {1, 0, 0}, {0, 1, 0}},
};

class orientation : public ::testing::TestWithParam<orientation_case> {};

// The planes passed to the writer keep their axial directions, and just the text written to the
// file changes. The directions checked can therefore come from nowhere but that text.
TEST_P(orientation, gives_the_row_and_the_column_direction) {
  const orientation_case& row = GetParam();
  SCOPED_TRACE(row.name);
  for (const storage_case& storage : storage_cases) {
    SCOPED_TRACE(storage.name);
    // Declared inside the loop, so each folder is gone before the next one is made at the same
    // path. Moving a second one into the same scope would delete the first one's files.
    scratch_folder folder;
    dicom_options options = known_options(unsigned_16);
    options.storage = storage.storage;
    options.orientation_text = row.written;
    const std::string path = folder.file("image.dcm");
    std::string error;
    ASSERT_TRUE(write_dicom(path, known_planes(unsigned_16, storage.frames),
                            options, error))
        << error;
    dicom_file file;
    std::string why;
    ASSERT_EQ(gradcal_test::fault_of(read_dicom_file(path, file), why),
              dicom_status::image)
        << why;
    for (const auto& frame : file.frames) {
      for (std::size_t i = 0; i < 3; ++i) {
        // Normalising divides by a computed length, so the result may differ from the table in its
        // last bits. 1e-12 allows for that and is still far below the 0.005 that a missing
        // normalisation would leave.
        EXPECT_NEAR(frame.plane.row_direction[i], row.row[i], 1e-12);
        EXPECT_NEAR(frame.plane.column_direction[i], row.column[i], 1e-12);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    as_scanners_write_them, orientation, ::testing::ValuesIn(orientation_cases),
    [](const ::testing::TestParamInfo<orientation_case>& info) {
      return std::string(info.param.name);
    });

// Where an enhanced file puts its geometry: each layout gives the same
// planes, and a frame's own groups win over the shared ones.
struct groups_case {
  const char* name;
  enhanced_groups groups;
};

const groups_case groups_cases[] = {
    {"shared", enhanced_groups::shared},
    {"per_frame", enhanced_groups::per_frame},
    {"shared_overridden", enhanced_groups::shared_overridden},
};

class enhanced_layout : public ::testing::TestWithParam<groups_case> {};

// Writes the same three planes in each layout and expects them back frame by frame. The expected
// values come from the planes, not from the layout, so the reader must give the same answer
// wherever the geometry was stored.
TEST_P(enhanced_layout, gives_each_frame_its_geometry) {
  const groups_case& row = GetParam();
  SCOPED_TRACE(row.name);
  scratch_folder folder;
  dicom_options options = known_options(unsigned_16);
  options.storage = dicom_storage::enhanced_mr;
  options.groups = row.groups;
  std::vector<image_plane> planes = known_planes(unsigned_16, 3);
  // The shared layout has one spacing and one orientation for the whole file, so there the planes
  // must agree in both. In the other two layouts frames 1 and 2 get values of their own, which a
  // reader that used frame 0's or the shared groups for all of them would miss.
  if (row.groups != enhanced_groups::shared) {
    // Frames of their own spacing and orientation.
    planes[1].row_spacing_mm = 0.625;
    // Exchanging the two directions keeps them perpendicular unit vectors, so the frame stays
    // acceptable while it differs clearly from its neighbours.
    planes[2].row_direction = {0.0, 1.0, 0.0};
    planes[2].column_direction = {1.0, 0.0, 0.0};
  }
  const std::string path = folder.file("image.dcm");
  std::string error;
  ASSERT_TRUE(write_dicom(path, planes, options, error)) << error;
  dicom_file file;
  std::string why;
  ASSERT_EQ(gradcal_test::fault_of(read_dicom_file(path, file), why),
            dicom_status::image)
      << why;
  expect_planes(file, planes, true);
}

// An enhanced file whose frames each carry their own slope and intercept:
// each frame's grey values come from its own, not the first frame's. The
// stored values run 0, 1, ... 15 in every frame; the grey values are
// slope * stored + intercept, worked out by hand below.
TEST(dicom_images, applies_each_frames_own_rescale) {
  scratch_folder folder;
  dicom_options options;
  options.storage = dicom_storage::enhanced_mr;
  options.groups = enhanced_groups::per_frame;
  // One pair of slope and intercept per frame, in frame order. The pairs differ enough that a
  // value rescaled with another frame's pair cannot match: stored 15 gives 3.5, 145 or 15.
  options.frame_rescales = {{0.5, -4.0}, {3.0, 100.0}, {1.0, 0.0}};
  // Written out by hand so the check does not depend on the formula that fills the planes below.
  // For frame 1, stored 15 gives 3 * 15 + 100 = 145.
  const float want[3][4] = {
      // stored 0, 1, 2, 15
      {-4.0F, -3.5F, -3.0F, 3.5F},
      {100.0F, 103.0F, 106.0F, 145.0F},
      {0.0F, 1.0F, 2.0F, 15.0F},
  };
  std::vector<image_plane> planes(3);
  for (std::size_t f = 0; f < planes.size(); ++f) {
    planes[f].rows = 4;
    planes[f].columns = 4;
    planes[f].row_spacing_mm = 1.0;
    planes[f].column_spacing_mm = 1.0;
    planes[f].position_mm = {0.0, 0.0, 5.0 * static_cast<double>(f)};
    // Filling 4 x 4 pixels with 0 to 15 makes a pixel's index equal to its stored value. The
    // checks below rely on this when they use `at` both as an index and as the stored value in the
    // message.
    for (int stored = 0; stored < 16; ++stored) {
      planes[f].pixels.push_back(
          static_cast<float>(options.frame_rescales[f][0] * stored +
                             options.frame_rescales[f][1]));
    }
  }
  const std::string path = folder.file("rescaled.dcm");
  std::string error;
  ASSERT_TRUE(write_dicom(path, planes, options, error)) << error;
  dicom_file file;
  std::string why;
  ASSERT_EQ(gradcal_test::fault_of(read_dicom_file(path, file), why),
            dicom_status::image)
      << why;
  ASSERT_EQ(file.frames.size(), 3U);
  for (std::size_t f = 0; f < 3; ++f) {
    const std::vector<float>& got = file.frames[f].plane.pixels;
    // Must be an ASSERT, because the checks below index up to pixel 15.
    ASSERT_EQ(got.size(), 16U) << "frame " << f;
    const std::size_t at[4] = {0, 1, 2, 15};
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_EQ(got[at[k]], want[f][k])
          << "frame " << f << ", stored value " << at[k];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(each_layout, enhanced_layout,
                         ::testing::ValuesIn(groups_cases),
                         [](const ::testing::TestParamInfo<groups_case>& info) {
                           return std::string(info.param.name);
                         });

TEST(dicom_images, reads_a_classic_series_file_by_file) {
  scratch_folder folder;
  dicom_options options = known_options(unsigned_16);
  const std::vector<image_plane> planes = known_planes(unsigned_16, 3);
  std::string error;
  const std::vector<std::string> paths =
      write_dicom_series(folder.path(), planes, options, error);
  // The writer reports a failure through `error` and through the number of paths, so this check
  // must come before paths and planes are matched by index.
  ASSERT_EQ(paths.size(), 3u) << error;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    dicom_file file;
    std::string why;
    ASSERT_EQ(gradcal_test::fault_of(read_dicom_file(paths[i], file), why),
              dicom_status::image)
        << paths[i] << ": " << why;
    // Each file is read on its own and gives one unnumbered frame. Joining the files of a series
    // is no part of this call; the shared series UID checked below is what links them.
    expect_planes(file, {planes[i]}, false);
    EXPECT_EQ(file.series_uid, options.series_uid);
  }
}

// How the images were acquired, from the data set of a classic file and
// from the shared functional groups of an enhanced one (whose echo time is
// a binary EffectiveEchoTime).
struct acquisition_case {
  const char* name;
  dicom_storage storage;
  // The parameters are texts on both sides. Comparing them as texts checks that the reader passes
  // on what the file says, such as "260.417", without reformatting it.
  const char* slice_thickness;
  const char* repetition_time;
  const char* echo_time;
  const char* pixel_bandwidth;
  const char* phase_encoding;
  const char* filtering;
  // Kept apart from echo_time because an enhanced file stores the time in binary. 4.76 has no
  // exact binary form, so the reader must turn the number back into "4.76" and not into a longer
  // row of digits.
  const char* echo_time_read;
};

// gtest prefers PrintTo for printing a parameter, so a failing case shows its name instead of its
// members.
void PrintTo(const acquisition_case& c, std::ostream* out) { *out << c.name; }

const acquisition_case acquisition_cases[] = {
    {"classic", dicom_storage::classic_mr, "5", "500", "20", "130", "ROW",
     "NONE", "20"},
    {"classic_column_hamming", dicom_storage::classic_mr, "3.5", "2200.5",
     "12.25", "260.417", "COL", "HAMMING", "12.25"},
    {"classic_none_given", dicom_storage::classic_mr, "", "", "", "", "", "",
     ""},
    {"enhanced", dicom_storage::enhanced_mr, "5", "500", "20", "130", "ROW",
     "HANN", "20"},
    {"enhanced_fractional_echo", dicom_storage::enhanced_mr, "2", "8.1", "4.76",
     "434", "COL", "", "4.76"},
};

class acquisition : public ::testing::TestWithParam<acquisition_case> {};

// Sets the same six fields for both kinds of storage and leaves it to the writer to put them where
// that kind keeps them. A difference between the classic and the enhanced rows then points to the
// place the reader looks in.
TEST_P(acquisition, reads_the_parameters_as_given) {
  const acquisition_case& c = GetParam();
  scratch_folder folder;
  dicom_options options = known_options(unsigned_16);
  options.storage = c.storage;
  options.slice_thickness = c.slice_thickness;
  options.repetition_time = c.repetition_time;
  options.echo_time = c.echo_time;
  options.pixel_bandwidth = c.pixel_bandwidth;
  options.phase_encoding_direction = c.phase_encoding;
  options.k_space_filtering = c.filtering;
  std::string error;
  ASSERT_TRUE(write_dicom(folder.file("a.dcm"), known_planes(unsigned_16, 2),
                          options, error))
      << error;
  dicom_file file;
  std::string why;
  ASSERT_EQ(
      gradcal_test::fault_of(read_dicom_file(folder.file("a.dcm"), file), why),
      dicom_status::image)
      << why;
  EXPECT_EQ(file.slice_thickness, c.slice_thickness);
  EXPECT_EQ(file.repetition_time, c.repetition_time);
  EXPECT_EQ(file.echo_time, c.echo_time_read);
  EXPECT_EQ(file.pixel_bandwidth, c.pixel_bandwidth);
  EXPECT_EQ(file.phase_encoding_direction, c.phase_encoding);
  EXPECT_EQ(file.k_space_filtering, c.filtering);
}

INSTANTIATE_TEST_SUITE_P(
    each_case, acquisition, ::testing::ValuesIn(acquisition_cases),
    [](const ::testing::TestParamInfo<acquisition_case>& info) {
      return std::string(info.param.name);
    });

// A secondary capture belongs to another storage class than MR, and its modality here is "OT". The
// reader must accept it because its geometry is complete, without asking for an MR image.
TEST(dicom_images, reads_a_secondary_capture_with_geometry) {
  scratch_folder folder;
  dicom_options options = known_options(unsigned_8);
  options.storage = dicom_storage::secondary_capture;
  options.modality = "OT";
  const std::vector<image_plane> planes = known_planes(unsigned_8, 1);
  std::string error;
  ASSERT_TRUE(write_dicom(folder.file("sc.dcm"), planes, options, error))
      << error;
  dicom_file file;
  std::string why;
  ASSERT_EQ(
      gradcal_test::fault_of(read_dicom_file(folder.file("sc.dcm"), file), why),
      dicom_status::image)
      << why;
  expect_planes(file, planes, false);
  EXPECT_EQ(file.modality, "OT");
}

// No rescale written: the stored values as they are.
TEST(dicom_images, reads_stored_values_without_rescale) {
  scratch_folder folder;
  // Signed 12-bit values in 16-bit words also test the sign extension: the lowest stored value
  // must come back as -2048 and not as a large positive number.
  dicom_options options = known_options(bits_cases[3]);  // signed 12 bits
  options.write_rescale = false;
  // With slope 1 and intercept 0 the writer's grey values are the stored values themselves.
  // write_rescale then leaves both attributes out, so the reader has to supply the same defaults.
  options.rescale_slope = 1.0;
  options.rescale_intercept = 0.0;
  image_plane plane = known_plane(bits_cases[3], 0);
  for (std::size_t r = 0; r < known_rows; ++r) {
    for (std::size_t c = 0; c < known_columns; ++c) {
      // Replaces the rescaled grey values of known_plane by the plain stored ones, which are what
      // the reader must now return.
      plane.pixels[r * known_columns + c] =
          static_cast<float>(known_stored(bits_cases[3], 0, r, c));
    }
  }
  for (const storage_case& storage : storage_cases) {
    SCOPED_TRACE(storage.name);
    options.storage = storage.storage;
    std::string error;
    ASSERT_TRUE(write_dicom(folder.file("image.dcm"), {plane}, options, error))
        << error;
    dicom_file file;
    std::string why;
    ASSERT_EQ(gradcal_test::fault_of(
                  read_dicom_file(folder.file("image.dcm"), file), why),
              dicom_status::image)
        << why;
    expect_planes(file, {plane}, storage.storage == dicom_storage::enhanced_mr);
  }
}

// High-throughput JPEG 2000 is a transfer syntax this DCMTK does not know:
// its UID in the meta information is enough to refuse it as JPEG 2000.
TEST(dicom_images, refuses_high_throughput_jpeg_2000_by_its_uid) {
  scratch_folder folder;
  dicom_options options = known_options(unsigned_16);
  options.syntax = dicom_syntax::jpeg_2000_declared;
  std::string error;
  // Written first as ordinary JPEG 2000, because DCMTK cannot write a syntax it does not know. The
  // bytes are then patched to carry the other UID.
  ASSERT_TRUE(write_dicom(folder.file("j2k.dcm"), known_planes(unsigned_16, 1),
                          options, error))
      << error;
  std::string bytes = read_file_bytes(folder.file("j2k.dcm"));
  // (0002,0010) UI of 22 bytes becomes one of 24, and the meta information's
  // group length (at byte 140) grows by 2.
  const std::string old_syntax =
      std::string("\x02\x00\x10\x00UI\x16\x00", 8) + "1.2.840.10008.1.2.4.90";
  // The counts passed to std::string are needed because the texts contain zero bytes, at which a
  // plain literal would end. The new UID has 23 characters and takes one zero byte to reach the
  // even length that DICOM asks for.
  const std::string new_syntax = std::string("\x02\x00\x10\x00UI\x18\x00", 8) +
                                 std::string("1.2.840.10008.1.2.4.201\0", 24);
  const std::size_t at = bytes.find(old_syntax);
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, old_syntax.size(), new_syntax);
  // Byte 140 is the low byte of the little endian group length. Adding 2 there is enough as long
  // as it does not carry into the next byte. With the old length, the end of the meta information
  // would be found two bytes early.
  bytes[140] = static_cast<char>(bytes[140] + 2);
  ASSERT_TRUE(write_file_bytes(folder.file("htj2k.dcm"), bytes));
  dicom_file file;
  std::string why;
  EXPECT_EQ(gradcal_test::fault_of(
                read_dicom_file(folder.file("htj2k.dcm"), file), why),
            dicom_status::unusable);
  EXPECT_EQ(why, "JPEG 2000 is not supported");
}

// The file's texts are untrusted: control characters (a terminal's escape
// sequences) become '?', trailing spaces go, and at most 256 bytes are kept.
TEST(dicom_images, keeps_texts_printable_and_short) {
  scratch_folder folder;
  dicom_options options = known_options(unsigned_16);
  // The escape character and the tab each become one '?', so the text keeps its length except for
  // the trailing space. The printable "[2J" stays, since it does nothing without the escape
  // character.
  options.series_description = "\x1b[2Jaxial\tslices ";
  // Longer than the 256 bytes the reader keeps, so exactly 256 of the 300 letters must remain.
  options.manufacturer = std::string(300, 'M');
  std::string error;
  ASSERT_TRUE(write_dicom(folder.file("image.dcm"),
                          known_planes(unsigned_16, 1), options, error))
      << error;
  dicom_file file;
  std::string why;
  ASSERT_EQ(gradcal_test::fault_of(
                read_dicom_file(folder.file("image.dcm"), file), why),
            dicom_status::image)
      << why;
  EXPECT_EQ(file.series_description, "?[2Jaxial?slices");
  EXPECT_EQ(file.manufacturer, std::string(256, 'M'));
}

// MONOCHROME1 is inverted within the stored range: 8 bits unsigned, stored
// s reads as 255 - s before the rescale.
TEST(dicom_images, inverts_monochrome1) {
  scratch_folder folder;
  dicom_options options = known_options(unsigned_8);
  options.monochrome1 = true;
  // Leaving the rescale out makes the grey value equal to the inverted stored value, so the
  // inversion is tested alone.
  options.write_rescale = false;
  options.rescale_slope = 1.0;
  options.rescale_intercept = 0.0;
  image_plane plane = known_plane(unsigned_8, 0);
  plane.pixels.assign(known_rows * known_columns, 0.0f);
  plane.pixels[0] = 0.0f;
  plane.pixels[1] = 1.0f;
  // An uneven value in the middle: 255 - 200 = 55. Inverting by negation, or within a 16-bit
  // range, would give something else.
  plane.pixels[2] = 200.0f;
  plane.pixels[3] = 255.0f;
  std::string error;
  ASSERT_TRUE(write_dicom(folder.file("image.dcm"), {plane}, options, error))
      << error;
  dicom_file file;
  std::string why;
  ASSERT_EQ(gradcal_test::fault_of(
                read_dicom_file(folder.file("image.dcm"), file), why),
            dicom_status::image)
      << why;
  ASSERT_EQ(file.frames.size(), 1u);
  const std::vector<float>& got = file.frames[0].plane.pixels;
  EXPECT_EQ(got[0], 255.0f);
  EXPECT_EQ(got[1], 254.0f);
  EXPECT_EQ(got[2], 55.0f);
  EXPECT_EQ(got[3], 0.0f);
  // Pixel 4 was left at stored 0 and so must read 255, which shows that the inversion covers
  // pixels beyond the four set by hand.
  EXPECT_EQ(got[4], 255.0f);
}

// A file the reader refuses, with the reason it gives.
struct refusal_case {
  const char* name;
  // Changes one thing in otherwise good options. A plain function pointer suffices because the
  // lambdas in the table capture nothing.
  void (*damage)(dicom_options&);
  dicom_status status;
  // A part of the reason, found anywhere in it. The whole text may say more, and may name a frame
  // in a file of several frames.
  const char* why;
};

const refusal_case refusal_cases[] = {
    {"no_pixel_spacing", [](dicom_options& o) { o.omit_pixel_spacing = true; },
     dicom_status::unusable, "no PixelSpacing"},
    {"no_orientation", [](dicom_options& o) { o.omit_orientation = true; },
     dicom_status::unusable, "no ImageOrientationPatient"},
    {"no_position", [](dicom_options& o) { o.omit_position = true; },
     dicom_status::unusable, "no ImagePositionPatient"},
    {"colour", [](dicom_options& o) { o.colour = true; },
     dicom_status::unusable, "colour images are not supported"},
    {"jpeg_2000",
     [](dicom_options& o) { o.syntax = dicom_syntax::jpeg_2000_declared; },
     dicom_status::unusable, "JPEG 2000 is not supported"},
    {"no_pixel_data", [](dicom_options& o) { o.omit_pixel_data = true; },
     dicom_status::not_an_image, "the file holds no image"},
    {"zero_row_spacing",
     [](dicom_options& o) { o.pixel_spacing_text = "0\\1"; },
     dicom_status::unusable, "PixelSpacing is not positive"},
    {"negative_column_spacing",
     [](dicom_options& o) { o.pixel_spacing_text = "1\\-0.5"; },
     dicom_status::unusable, "PixelSpacing is not positive"},
    {"infinite_spacing",
     [](dicom_options& o) { o.pixel_spacing_text = "inf\\1"; },
     dicom_status::unusable, "PixelSpacing is not a"},
    {"nan_spacing", [](dicom_options& o) { o.pixel_spacing_text = "nan\\1"; },
     dicom_status::unusable, "PixelSpacing is not a"},
    {"text_spacing", [](dicom_options& o) { o.pixel_spacing_text = "abc\\1"; },
     dicom_status::unusable, "PixelSpacing is not a number"},
    {"one_spacing", [](dicom_options& o) { o.pixel_spacing_text = "1"; },
     dicom_status::unusable, "PixelSpacing has fewer than 2 values"},
    {"zero_row_direction",
     [](dicom_options& o) { o.orientation_text = "0\\0\\0\\0\\1\\0"; },
     dicom_status::unusable,
     "ImageOrientationPatient does not hold unit vectors"},
    {"long_column_direction",
     [](dicom_options& o) { o.orientation_text = "1\\0\\0\\0\\1.02\\0"; },
     dicom_status::unusable,
     "ImageOrientationPatient does not hold unit vectors"},
    {"parallel_directions",
     [](dicom_options& o) { o.orientation_text = "1\\0\\0\\1\\0\\0"; },
     dicom_status::unusable, "are not perpendicular"},
    {"five_cosines",
     [](dicom_options& o) { o.orientation_text = "1\\0\\0\\0\\1"; },
     dicom_status::unusable, "ImageOrientationPatient has fewer than 6 values"},
    {"two_coordinates", [](dicom_options& o) { o.position_text = "1\\2"; },
     dicom_status::unusable, "ImagePositionPatient has fewer than 3 values"},
    {"infinite_position",
     [](dicom_options& o) { o.position_text = "0\\-inf\\0"; },
     dicom_status::unusable, "ImagePositionPatient is not a"},
    {"zero_slope", [](dicom_options& o) { o.rescale_slope_text = "0"; },
     dicom_status::unusable, "RescaleSlope is 0"},
    {"huge_slope", [](dicom_options& o) { o.rescale_slope_text = "1e300"; },
     dicom_status::unusable, "beyond the range"},
    // The limits, on both sides; the pixel data is that of 5 x 7 pixels.
    {"rows_at_limit", [](dicom_options& o) { o.declared_rows = 4096; },
     dicom_status::unusable, "the pixel data is shorter than"},
    {"rows_over_limit", [](dicom_options& o) { o.declared_rows = 4097; },
     dicom_status::unusable, "more than the limit of 4096 on a side"},
    {"columns_over_limit", [](dicom_options& o) { o.declared_columns = 65535; },
     dicom_status::unusable, "more than the limit of 4096 on a side"},
    // 65536 goes into the 16 bits of Rows as 0.
    {"rows_zero", [](dicom_options& o) { o.declared_rows = 0x10000; },
     dicom_status::unusable, "the image has no pixels"},
    {"one_row_more", [](dicom_options& o) { o.declared_rows = 6; },
     dicom_status::unusable, "the pixel data is shorter than"},
    {"frames_at_limit", [](dicom_options& o) { o.declared_frames = "4096"; },
     dicom_status::unusable, "the pixel data is shorter than"},
    {"frames_over_limit", [](dicom_options& o) { o.declared_frames = "4097"; },
     dicom_status::unusable, "more than 4096 frames"},
    {"frames_zero", [](dicom_options& o) { o.declared_frames = "0"; },
     dicom_status::unusable, "NumberOfFrames is not a positive whole number"},
    {"frames_negative", [](dicom_options& o) { o.declared_frames = "-2"; },
     dicom_status::unusable, "NumberOfFrames is not a positive whole number"},
    {"pixels_at_limit",
     [](dicom_options& o) {
       // 4096 * 4096 * 4 = 67108864 pixels, exactly the limit. The size checks must let this
       // through, so the refusal comes from the pixel data being too short, which proves that the
       // limit itself is still allowed.
       o.declared_rows = 4096;
       o.declared_columns = 4096;
       o.declared_frames = "4";
     },
     dicom_status::unusable, "the pixel data is shorter than"},
    {"pixels_over_limit",
     [](dicom_options& o) {
       // One frame more gives 83886080 pixels. Each side and the frame count are within their own
       // limits, so the limit on their product is what must refuse it.
       o.declared_rows = 4096;
       o.declared_columns = 4096;
       o.declared_frames = "5";
     },
     dicom_status::unusable, "more than 67108864 pixels"},
};

class refusal : public ::testing::TestWithParam<refusal_case> {};

// Runs each fault through both storages and both entries of the reader. The reason from memory
// must equal the one from the file, so a reason may not depend on where the bytes came from.
TEST_P(refusal, says_why) {
  const refusal_case& row = GetParam();
  SCOPED_TRACE(row.name);
  for (const storage_case& storage : storage_cases) {
    SCOPED_TRACE(storage.name);
    scratch_folder folder;
    dicom_options options = known_options(unsigned_16);
    options.storage = storage.storage;
    // Applied after the other options are set, so nothing overwrites the damage before the file is
    // written.
    row.damage(options);
    const std::string path = folder.file("image.dcm");
    std::string error;
    ASSERT_TRUE(write_dicom(path, known_planes(unsigned_16, storage.frames),
                            options, error))
        << error;
    dicom_file file;
    // A marker from an imagined earlier read. The reader must clear its output even when it
    // refuses the file, or a caller that reuses the object would mix two files.
    file.series_uid = "left over";
    std::string why;
    EXPECT_EQ(gradcal_test::fault_of(read_dicom_file(path, file), why),
              row.status)
        << why;
    EXPECT_NE(why.find(row.why), std::string::npos) << why;
    // The reason must not contain the file's name: the reader has none when it reads from memory,
    // and the two reasons are compared below.
    EXPECT_EQ(why.find("image.dcm"), std::string::npos) << why;
    EXPECT_FALSE(why.empty());
    EXPECT_TRUE(file.frames.empty());
    EXPECT_EQ(file.series_uid, "");

    // Set again because the read by path has cleared it. Otherwise the last check could not tell
    // whether the read from memory clears the object as well.
    file.series_uid = "left over";
    std::string memory_why;
    EXPECT_EQ(read_memory(read_file_bytes(path), file, memory_why), row.status)
        << "from memory: " << memory_why;
    EXPECT_EQ(memory_why, why) << "from memory";
    EXPECT_TRUE(file.frames.empty());
    EXPECT_EQ(file.series_uid, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    each_fault, refusal, ::testing::ValuesIn(refusal_cases),
    [](const ::testing::TestParamInfo<refusal_case>& info) {
      return std::string(info.param.name);
    });

// A frame's refusal names the frame, counted from 1, in a file of more than
// one frame, and no frame in a file of one. A slope of 1e300 takes the
// 16-bit stored values far beyond the largest float.
struct frame_refusal_case {
  const char* name;
  dicom_storage storage;
  std::size_t frames;
  std::size_t huge_slope_frame;  // from 0
  // The whole reason, compared exactly, unlike the parts in refusal_cases. A frame number that
  // appears in a file of one frame would therefore fail the test.
  const char* why;
};

// The first, middle and last of three frames are each tried, which shows a number counted from 0
// or a reason that always names the same frame.
const frame_refusal_case frame_refusal_cases[] = {
    {"classic", dicom_storage::classic_mr, 1, 0,
     "RescaleSlope and RescaleIntercept give values beyond the range of the "
     "pixels"},
    {"enhanced_of_one_frame", dicom_storage::enhanced_mr, 1, 0,
     "RescaleSlope and RescaleIntercept give values beyond the range of the "
     "pixels"},
    {"enhanced_first_frame", dicom_storage::enhanced_mr, 3, 0,
     "RescaleSlope and RescaleIntercept give values beyond the range of the "
     "pixels for frame 1"},
    {"enhanced_second_frame", dicom_storage::enhanced_mr, 3, 1,
     "RescaleSlope and RescaleIntercept give values beyond the range of the "
     "pixels for frame 2"},
    {"enhanced_last_frame", dicom_storage::enhanced_mr, 3, 2,
     "RescaleSlope and RescaleIntercept give values beyond the range of the "
     "pixels for frame 3"},
};

class frame_refusal : public ::testing::TestWithParam<frame_refusal_case> {};

TEST_P(frame_refusal, names_the_frame) {
  const frame_refusal_case& row = GetParam();
  SCOPED_TRACE(row.name);
  scratch_folder folder;
  dicom_options options = known_options(unsigned_16);
  options.storage = row.storage;
  if (row.storage == dicom_storage::enhanced_mr) {
    options.groups = enhanced_groups::per_frame;
    // The other frames get the known, harmless slope, so just the chosen frame can cause the
    // refusal. The index counts from 0 and the reason from 1: index 1 must be reported as frame 2.
    options.frame_rescales.assign(row.frames, {known_slope, known_intercept});
    options.frame_rescales[row.huge_slope_frame] = {1e300, 0.0};
  } else {
    options.rescale_slope = 1e300;
    options.rescale_intercept = 0.0;
  }
  const std::string path = folder.file("image.dcm");
  std::string error;
  ASSERT_TRUE(
      write_dicom(path, known_planes(unsigned_16, row.frames), options, error))
      << error;
  dicom_file file;
  std::string why;
  EXPECT_EQ(gradcal_test::fault_of(read_dicom_file(path, file), why),
            dicom_status::unusable)
      << why;
  EXPECT_EQ(why, row.why);
  // Frames before the bad one may already have been read. A refusal of frame 3 must still leave
  // the caller with no frames at all, not with the first two.
  EXPECT_TRUE(file.frames.empty());
}

INSTANTIATE_TEST_SUITE_P(
    each_frame, frame_refusal, ::testing::ValuesIn(frame_refusal_cases),
    [](const ::testing::TestParamInfo<frame_refusal_case>& info) {
      return std::string(info.param.name);
    });

// Files that hold no image at all.
struct no_image_case {
  const char* name;
  std::string bytes;
  // Separates a file that is not DICOM from a DICOM file that is damaged, which a caller going
  // through a folder may want to treat differently.
  dicom_status status;
};

// A DICOM file starts with 128 bytes of free content and the letters "DICM", 132 bytes in all. The
// table row with 132 zeros has the same length but lacks the letters, so the length alone cannot
// decide.
std::string dicom_preamble() { return std::string(128, '\0') + "DICM"; }

// Without the magic a file is not DICOM; with it, a file without a data
// set is a damaged one.
const no_image_case no_image_cases[] = {
    {"empty", "", dicom_status::not_an_image},
    {"text", "Measured phantom size in X/0 direction [mm]: 190.42\n",
     dicom_status::not_an_image},
    {"png_signature", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
     dicom_status::not_an_image},
    {"zeros_without_magic", std::string(132, '\0'), dicom_status::not_an_image},
    {"preamble_only", dicom_preamble(), dicom_status::unusable},
    {"preamble_and_garbage", dicom_preamble() + "not a meta header at all",
     dicom_status::unusable},
};

class no_image : public ::testing::TestWithParam<no_image_case> {};

TEST_P(no_image, is_not_an_image) {
  const no_image_case& row = GetParam();
  SCOPED_TRACE(row.name);
  scratch_folder folder;
  const std::string path = folder.file("file");
  // Written byte for byte without the DICOM writer, since that can produce nothing but DICOM
  // files.
  ASSERT_TRUE(write_file_bytes(path, row.bytes));
  dicom_file file;
  std::string why;
  EXPECT_EQ(gradcal_test::fault_of(read_dicom_file(path, file), why),
            row.status)
      << why;
  EXPECT_FALSE(why.empty());
  EXPECT_TRUE(file.frames.empty());
  std::string memory_why;
  EXPECT_EQ(read_memory(row.bytes, file, memory_why), row.status)
      << "from memory: " << memory_why;
  EXPECT_EQ(memory_why, why) << "from memory";
}

INSTANTIATE_TEST_SUITE_P(
    each_kind, no_image, ::testing::ValuesIn(no_image_cases),
    [](const ::testing::TestParamInfo<no_image_case>& info) {
      return std::string(info.param.name);
    });

// The length of a file's preamble and meta information, from its group
// length (little endian 32 bits at byte 140).
std::size_t meta_end(const std::string& bytes) {
  // The group length element starts at byte 132 with 4 bytes of tag, 2 of VR and 2 of length, so
  // its value is at 140. It counts the bytes after itself, hence from 144: a value of 200 means
  // that the data set starts at 344.
  std::uint32_t group_length = 0;
  for (int i = 3; i >= 0; --i) {
    group_length =
        group_length << 8 | static_cast<unsigned char>(bytes.at(140 + i));
  }
  return 144 + std::size_t{group_length};
}

// A network node may hold a data set without the file meta information; in
// little endian, implicit or explicit VR, it is recognised from its first
// element.
TEST(dicom_images, reads_a_bare_data_set_from_memory) {
  // Just these two syntaxes are tried, because without the meta information nothing names the
  // syntax and the reader has to tell it from the first bytes.
  const syntax_case bare_syntaxes[] = {syntax_cases[0], syntax_cases[1]};
  for (const syntax_case& syntax : bare_syntaxes) {
    SCOPED_TRACE(syntax.name);
    scratch_folder folder;
    dicom_options options = known_options(unsigned_16);
    options.syntax = syntax.syntax;
    const std::vector<image_plane> planes = known_planes(unsigned_16, 1);
    std::string error;
    ASSERT_TRUE(write_dicom(folder.file("image.dcm"), planes, options, error))
        << error;
    const std::string whole = read_file_bytes(folder.file("image.dcm"));
    const std::string bare = whole.substr(meta_end(whole));
    // Checks that the cut is in the right place: a data set from the writer starts with group
    // 0008, whose low byte comes first. A wrong cut would otherwise look like a fault of the
    // reader.
    ASSERT_EQ(bare.substr(0, 2), std::string("\x08\x00", 2));
    dicom_file file;
    std::string why;
    ASSERT_EQ(read_memory(bare, file, why), dicom_status::image) << why;
    expect_planes(file, planes, false);
  }
  dicom_file file;
  std::string why;
  // A null pointer with a size that is not zero must be answered with a status before any byte is
  // looked at.
  EXPECT_EQ(gradcal_test::fault_of(read_dicom_memory(nullptr, 1000, file), why),
            dicom_status::not_an_image);
  EXPECT_EQ(why, "not a DICOM file");
}

TEST(dicom_images, a_dicomdir_is_not_an_image) {
  scratch_folder folder;
  const std::string path = folder.file("DICOMDIR");
  {
    // DCMTK writes a real, empty directory file. It has the DICOM letters and a valid meta header,
    // so it cannot be told from an image by its first bytes. The block ends the object's life
    // before the reader opens the file.
    DcmDicomDir directory(path.c_str(), "PHANTOM");
    ASSERT_TRUE(directory.write().good());
  }
  dicom_file file;
  std::string why;
  EXPECT_EQ(gradcal_test::fault_of(read_dicom_file(path, file), why),
            dicom_status::not_an_image)
      << why;
}

TEST(dicom_images, a_missing_file_or_a_folder_is_unreadable) {
  scratch_folder folder;
  dicom_file file;
  std::string why;
  EXPECT_EQ(gradcal_test::fault_of(
                read_dicom_file(folder.file("missing.dcm"), file), why),
            dicom_status::unreadable);
  // The text for a missing file is left open, so the test asks only that there is one, whereas the
  // folder and the FIFO below have a fixed reason.
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(gradcal_test::fault_of(read_dicom_file(folder.path(), file), why),
            dicom_status::unreadable);
  EXPECT_EQ(why, "not a regular file");
  // A FIFO with no writer: opening it must not wait for one.
  const std::string fifo = folder.file("fifo.dcm");
  // A FIFO makes a blocking open for reading wait until someone opens it for writing. Nobody does
  // here, so a reader that opens before checking the file type would hang the test instead of
  // failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(gradcal_test::fault_of(read_dicom_file(fifo, file), why),
            dicom_status::unreadable);
  EXPECT_EQ(why, "not a regular file");
}

// Damaged copies of good files. A read may refuse them or, where the damage
// spared what it reads, give an image; it never crashes, and an image it
// gives is whole.
struct damage_base {
  const char* name;
  dicom_storage storage;
  dicom_syntax syntax;
  // Points into bits_cases, which lives as long as the program. SetUp uses it for both the options
  // and the planes, so that they agree.
  const bits_case* bits;
};

// Each row takes a different way through the reader: explicit and implicit elements, RLE, a
// deflated data set, JPEG and JPEG-LS. Damage then reaches each of these parsers.
const damage_base damage_bases[] = {
    {"classic_explicit", dicom_storage::classic_mr,
     dicom_syntax::explicit_little_endian, &bits_cases[4]},
    {"classic_implicit_8_bits", dicom_storage::classic_mr,
     dicom_syntax::implicit_little_endian, &bits_cases[0]},
    {"classic_rle", dicom_storage::classic_mr, dicom_syntax::rle_lossless,
     &bits_cases[3]},
    {"enhanced_deflated", dicom_storage::enhanced_mr, dicom_syntax::deflated,
     &bits_cases[4]},
    {"enhanced_jpeg_lossless", dicom_storage::enhanced_mr,
     dicom_syntax::jpeg_lossless, &bits_cases[2]},
    {"enhanced_jpeg_ls", dicom_storage::enhanced_mr,
     dicom_syntax::jpeg_ls_lossless, &bits_cases[5]},
};

// The rule for damaged input, where either outcome is allowed. An image must have a pixel count
// that fits its size, sides within the limits and positive spacings; a refusal must have a reason
// and no frames. It returns void because gtest's ASSERT macros need that.
void expect_whole_or_refused(dicom_status status, const dicom_file& file,
                             const std::string& why, const std::string& input) {
  if (status == dicom_status::image) {
    ASSERT_FALSE(file.frames.empty()) << input;
    for (const auto& frame : file.frames) {
      // A later user of the plane indexes the pixels by rows and columns, so a shorter vector
      // would mean reads beyond its end.
      ASSERT_EQ(frame.plane.pixels.size(),
                frame.plane.rows * frame.plane.columns)
          << input;
      ASSERT_LE(frame.plane.rows, gradcal::largest_image_side) << input;
      ASSERT_LE(frame.plane.columns, gradcal::largest_image_side) << input;
      ASSERT_GT(frame.plane.row_spacing_mm, 0.0) << input;
      ASSERT_GT(frame.plane.column_spacing_mm, 0.0) << input;
    }
  } else {
    ASSERT_FALSE(why.empty()) << input;
    ASSERT_TRUE(file.frames.empty()) << input;
  }
}

class damaged : public ::testing::TestWithParam<damage_base> {
 protected:
  // Prepares one good file per test and keeps its bytes in good_, from which the tests make their
  // damaged copies. If an ASSERT fails here, gtest skips the test body, so the body can count on
  // good_ being filled.
  void SetUp() override {
    const damage_base& row = GetParam();
    SCOPED_TRACE(row.name);
    dicom_options options = known_options(*row.bits);
    options.storage = row.storage;
    options.syntax = row.syntax;
    planes_ = known_planes(*row.bits,
                           row.storage == dicom_storage::enhanced_mr ? 3 : 1);
    std::string error;
    ASSERT_TRUE(write_dicom(folder_.file("good.dcm"), planes_, options, error))
        << error;
    good_ = read_file_bytes(folder_.file("good.dcm"));
    ASSERT_FALSE(good_.empty());
  }

  // Writes the bytes over the same file again and again, so hundreds of trials leave one file
  // behind. It uses EXPECT because an ASSERT cannot stand in a function that returns a value.
  dicom_status read_bytes(const std::string& bytes, dicom_file& file,
                          std::string& why) {
    const std::string path = folder_.file("damaged.dcm");
    EXPECT_TRUE(write_file_bytes(path, bytes));
    return gradcal_test::fault_of(read_dicom_file(path, file), why);
  }

  scratch_folder folder_;
  std::vector<image_plane> planes_;
  std::string good_;
};

// Cut short anywhere, a file loses data that the image needs: it is refused.
TEST_P(damaged, truncated_anywhere_is_refused) {
  const damage_base& row = GetParam();
  SCOPED_TRACE(row.name);
  // Tries each length from 0 to one byte short of the whole, so a cut falls inside the preamble,
  // inside element headers and inside the pixel data. The length in the message is enough to
  // repeat a failure by hand.
  for (std::size_t length = 0; length < good_.size(); ++length) {
    dicom_file file;
    std::string why;
    const dicom_status status = read_bytes(good_.substr(0, length), file, why);
    ASSERT_NE(status, dicom_status::image)
        << "cut to " << length << " of " << good_.size() << " bytes";
    ASSERT_FALSE(why.empty()) << "cut to " << length;
    ASSERT_TRUE(file.frames.empty()) << "cut to " << length;
  }
  // The uncut file must read well. Without this check the loop above would also pass if the file
  // were refused for a reason that has nothing to do with the cut.
  dicom_file file;
  std::string why;
  ASSERT_EQ(read_bytes(good_, file, why), dicom_status::image) << why;
  expect_planes(file, planes_, row.storage == dicom_storage::enhanced_mr);
}

TEST_P(damaged, bytes_overwritten_give_no_crash) {
  // A fixed seed: a failure names the places, and repeats.
  std::mt19937 random(12);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
  for (int trial = 0; trial < 400; ++trial) {
    std::string bytes = good_;
    // Runs through 1 to 8 changed bytes: trial 0 changes one, trial 7 eight, and trial 8 one
    // again. Few changes get deep into the parsers, while many hit several places at once.
    const int changes = 1 + trial % 8;
    std::string input = "overwritten at";
    for (int i = 0; i < changes; ++i) {
      // Takes the remainder of the raw generator output instead of using a distribution. The
      // standard fixes the output of mt19937 but not that of its distributions, so the same places
      // are hit with any standard library.
      const std::size_t at = random() % bytes.size();
      bytes[at] = static_cast<char>(random() & 0xff);
      // Collects the places as they are drawn, so that a failed check can print them.
      input += " " + std::to_string(at);
    }
    dicom_file file;
    std::string why;
    const dicom_status status = read_bytes(bytes, file, why);
    expect_whole_or_refused(status, file, why, input);
  }
}

INSTANTIATE_TEST_SUITE_P(each_file, damaged, ::testing::ValuesIn(damage_bases),
                         [](const ::testing::TestParamInfo<damage_base>& info) {
                           return std::string(info.param.name);
                         });

TEST(dicom_images, random_bytes_give_no_crash) {
  scratch_folder folder;
  std::mt19937 random(7);  // NOLINT(cert-msc32-c,cert-msc51-cpp): repeats
  const std::string path = folder.file("random");
  for (int trial = 0; trial < 300; ++trial) {
    // Even trials begin with the preamble and the letters, which takes the random bytes past the
    // first check and into the element parser. Odd trials test the check itself and the attempt to
    // recognise a bare data set.
    std::string bytes = trial % 2 == 0 ? dicom_preamble() : std::string();
    const std::size_t size = random() % 3000;
    for (std::size_t i = 0; i < size; ++i) {
      bytes += static_cast<char>(random() & 0xff);
    }
    ASSERT_TRUE(write_file_bytes(path, bytes));
    dicom_file file;
    std::string why;
    const dicom_status status =
        gradcal_test::fault_of(read_dicom_file(path, file), why);
    expect_whole_or_refused(status, file, why,
                            "trial " + std::to_string(trial));
    // Stricter than for damaged files: these bytes never came from an image, so no trial may give
    // one. With the fixed seed this does not change from run to run.
    EXPECT_NE(status, dicom_status::image) << "trial " << trial;
  }
}

// A deflated data set is inflated whole by DCMTK; one that inflates beyond
// the limit (here one private element holding 200 MiB of zeros) is refused
// before DCMTK reads it.
// A deflated data set of OB elements (0011,1000) on, of zeros of the given
// lengths, after the meta information of `small`.
std::string deflate_bomb(const std::string& small,
                         const std::vector<std::uint32_t>& lengths) {
  // The meta information: preamble, magic, its group length element (little
  // endian 32 bits at byte 140) and the rest of the group.
  std::uint32_t group_length = 0;
  for (int i = 3; i >= 0; --i) {
    group_length =
        group_length << 8 | static_cast<unsigned char>(small[140 + i]);
  }
  // Keeps the meta information of a file that was really written, because it names the deflated
  // syntax. Everything after it is replaced by the stream built here.
  std::string bomb = small.substr(0, 144 + group_length);
  z_stream stream{};
  // Negative window bits give raw deflate data without the zlib header and checksum, the form
  // DICOM's deflated syntax uses. Z_RLE is quick on long runs of one byte, which is nearly all
  // there is here. A failure gives an empty string, which the test checks for.
  if (deflateInit2(&stream, 1, Z_DEFLATED, -MAX_WBITS, 9, Z_RLE) != Z_OK) {
    return {};
  }
  std::vector<unsigned char> out(1 << 16);
  // Feeds one piece of the data set to the compressor and appends what comes out. The stream keeps
  // its state between calls, so the pieces form one deflate stream and must be passed in file
  // order.
  const auto put = [&](unsigned char* data, std::size_t size, int flush) {
    stream.next_in = data;
    stream.avail_in = static_cast<uInt>(size);
    // A full output buffer means that more may be waiting, so the loop goes on until some room is
    // left over. The test stands at the end because the last call brings no input but must still
    // run deflate once to finish the stream.
    do {
      stream.next_out = out.data();
      stream.avail_out = static_cast<uInt>(out.size());
      deflate(&stream, flush);
      bomb.append(reinterpret_cast<const char*>(out.data()),
                  out.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  };
  // One block of 1 MiB serves for all the zeros, so the function never holds the inflated size in
  // memory.
  std::vector<unsigned char> zeros(1 << 20, 0);
  for (std::size_t e = 0; e < lengths.size(); ++e) {
    const std::uint32_t length = lengths[e];
    // An explicit VR header of 12 bytes: the tag, "OB", two reserved bytes and a 32-bit little
    // endian length. The element number takes its low byte from e, so entry 191 becomes
    // (0011,10BF), and more than 256 lengths would repeat tags. 201 MiB is 0x0C900000 and is
    // written as 00 00 90 0C.
    std::vector<unsigned char> header = {
        0x11,
        0x00,
        static_cast<unsigned char>(e),
        0x10,
        'O',
        'B',
        0x00,
        0x00,
        static_cast<unsigned char>(length),
        static_cast<unsigned char>(length >> 8),
        static_cast<unsigned char>(length >> 16),
        static_cast<unsigned char>(length >> 24)};
    put(header.data(), header.size(), Z_NO_FLUSH);
    // Passes the zeros on in parts of at most 1 MiB, the size of the block. A length of 0 skips
    // the loop and leaves a header without a value, which the third bomb relies on.
    for (std::uint32_t left = length; left > 0;) {
      const std::uint32_t part = std::min<std::uint32_t>(
          left, static_cast<std::uint32_t>(zeros.size()));
      put(zeros.data(), part, Z_NO_FLUSH);
      left -= part;
    }
  }
  // Z_FINISH writes out what the compressor still holds and marks the end of the stream. It must
  // come before deflateEnd, which frees the state and drops pending output.
  put(nullptr, 0, Z_FINISH);
  deflateEnd(&stream);
  return bomb;
}

// A deflated data set is held to 192 MiB (201326592 bytes) inflated: one
// element that declares more is refused before anything is inflated past
// its header, many smaller ones once they inflate beyond the limit.
TEST(dicom_images, refuses_a_deflated_data_set_that_inflates_too_far) {
  scratch_folder folder;
  dicom_options options = known_options(unsigned_16);
  options.syntax = dicom_syntax::deflated;
  std::string error;
  ASSERT_TRUE(write_dicom(folder.file("small.dcm"),
                          known_planes(unsigned_16, 1), options, error))
      << error;
  const std::string small = read_file_bytes(folder.file("small.dcm"));
  // deflate_bomb reads the group length from bytes 140 to 143 without checking the size, so this
  // has to be established first.
  ASSERT_GT(small.size(), 144u);
  struct bomb_case {
    const char* name;
    std::vector<std::uint32_t> lengths;
    // The whole text, byte counts included. The counts show how far the reader got before it
    // stopped, so they prove that it refused at the declared length and not after inflating the
    // value.
    const char* why;
  };
  constexpr std::uint32_t mib = 1U << 20;
  // The first two rows stop at a declared length, the third at a header. In the third, the 12-byte
  // header and its value fill 201326592 bytes exactly, which is still allowed, and the next header
  // is the first thing beyond.
  const bomb_case cases[] = {
      // 201 MiB = 210763776 bytes, after a 12-byte header.
      {"one_element_of_201_mib",
       {201 * mib},
       "(0011,1000) declares 210763776 bytes, but only 201326580 remain of "
       "the most that the deflated data set may inflate to"},
      // Element 191 (0xBF) starts at 191 * (1 MiB + 12) and its value 12
      // bytes later, at 200280320: 1046272 bytes below the limit.
      {"elements_of_1_mib_up_to_the_limit",
       std::vector<std::uint32_t>(201, mib),
       "(0011,10BF) declares 1048576 bytes, but only 1046272 remain of the "
       "most that the deflated data set may inflate to"},
      // One element that fills the limit exactly, then a header beyond it.
      {"a_header_beyond_the_limit",
       {(192 * mib) - 12, 0},
       "the deflated data set inflates to more than 192 MiB"},
  };
  for (const bomb_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bomb = deflate_bomb(small, c.lengths);
    ASSERT_FALSE(bomb.empty());
    // The file itself must stay below 1 MiB, so that its size on disk cannot be what the reader
    // objects to.
    ASSERT_LT(bomb.size(), std::size_t{1} << 20);
    ASSERT_TRUE(write_file_bytes(folder.file("bomb.dcm"), bomb));
    dicom_file file;
    std::string why;
    EXPECT_EQ(gradcal_test::fault_of(
                  read_dicom_file(folder.file("bomb.dcm"), file), why),
              dicom_status::unusable);
    EXPECT_EQ(why, c.why);
  }
}

// The RLE header that DCMTK's decoder trusts, damaged word by word: 16
// bits are two segments, the first at byte 64 of the fragment.
struct rle_header_case {
  const char* name;
  // Counts the header's 32-bit words: word 0 is the number of segments, and the words after it are
  // the segments' offsets from the start of the header.
  std::size_t word;
  std::uint32_t value;
  const char* why;
};

// A good header for 16 bits has two segments, and as the header takes 16 words, the first begins
// at byte 64. An offset of 60 points into the header, and a second offset of 64 leaves the first
// segment no bytes.
const rle_header_case rle_header_cases[] = {
    {"one_segment", 0, 1, "holds 1 segments instead of 2"},
    {"three_segments", 0, 3, "holds 3 segments instead of 2"},
    {"first_not_after_header", 1, 60, "segment offsets are damaged"},
    {"second_before_first", 2, 64, "segment offsets are damaged"},
    {"second_beyond_fragment", 2, 0x30312d08, "segment offsets are damaged"},
};

class rle_header : public ::testing::TestWithParam<rle_header_case> {};

TEST_P(rle_header, is_checked_before_decoding) {
  const rle_header_case& row = GetParam();
  SCOPED_TRACE(row.name);
  scratch_folder folder;
  dicom_options options = known_options(unsigned_16);
  options.syntax = dicom_syntax::rle_lossless;
  std::string error;
  ASSERT_TRUE(write_dicom(folder.file("good.dcm"), known_planes(unsigned_16, 1),
                          options, error))
      << error;
  std::string bytes = read_file_bytes(folder.file("good.dcm"));
  // The last item is the one frame's fragment: its tag, its length, then
  // the RLE header.
  const std::size_t item = bytes.rfind(std::string("\xfe\xff\x00\xe0", 4));
  ASSERT_NE(item, std::string::npos);
  // Skips the 4 bytes of the item's tag and the 4 bytes of its length.
  const std::size_t header = item + 8;
  // Makes sure that the place found really is an RLE header with two segments. Otherwise the patch
  // would hit some other bytes, and the refusal would prove nothing about the header check.
  ASSERT_EQ(bytes.substr(header, 4), std::string("\x02\0\0\0", 4));
  for (std::size_t i = 0; i < 4; ++i) {
    // Writes the value low byte first. For word 2 and value 64, bytes 8 to 11 of the header become
    // 40 00 00 00. The file keeps its length, so the header is the one thing that is wrong.
    bytes[header + row.word * 4 + i] =
        static_cast<char>(row.value >> (8 * i) & 0xff);
  }
  ASSERT_TRUE(write_file_bytes(folder.file("damaged.dcm"), bytes));
  dicom_file file;
  std::string why;
  EXPECT_EQ(gradcal_test::fault_of(
                read_dicom_file(folder.file("damaged.dcm"), file), why),
            dicom_status::unusable);
  EXPECT_NE(why.find(row.why), std::string::npos) << why;
}

INSTANTIATE_TEST_SUITE_P(
    each_damage, rle_header, ::testing::ValuesIn(rle_header_cases),
    [](const ::testing::TestParamInfo<rle_header_case>& info) {
      return std::string(info.param.name);
    });

// The marker segments of a JPEG lossless frame, damaged before its frame
// header: DCMTK's scan of them loops forever on some, so they are checked
// first. The encoder writes the start of image, a 16-byte APP0 segment, then
// the tables and the frame header (SOF3).
struct jpeg_header_case {
  const char* name;
  bool in_frame_header;  // `at` counts from the frame header's marker
  // Counted from the start of the JPEG stream, or from the frame header's marker when
  // in_frame_header is set, because the tables between them have a length this table does not want
  // to depend on.
  std::size_t at;
  // Overwrites as many bytes as it holds and so keeps the stream's length. Rows with zero bytes
  // pass a count to std::string, without which the text would end at the first zero.
  std::string bytes;
  const char* why;
};

// In the stream, offset 1 is the second byte of the start marker, 2 the APP0 marker and 4 that
// segment's length. In the frame header, 4 is the sample precision, 5 the number of lines and 9
// the number of components.
const jpeg_header_case jpeg_header_cases[] = {
    // Fuzzing found this one hanging DCMTK.
    {"fill_then_tem_then_garbage", false, 2, std::string("\xff\xff\x01\x10"),
     "the JPEG data is damaged (no frame header)"},
    {"no_start_of_image", false, 1, std::string("\x00", 1),
     "the JPEG data is damaged (no start of image)"},
    {"segment_length_zero", false, 4, std::string("\x00\x00", 2),
     "the JPEG data is damaged (a marker segment beyond its end)"},
    {"segment_beyond_end", false, 4, std::string("\xff\xf0"),
     "the JPEG data is damaged (a marker segment beyond its end)"},
    {"one_line_more", true, 5, std::string("\x00\x06", 2),
     "the JPEG data holds 6 x 7 pixels instead of 5 x 7"},
    {"seventeen_bits", true, 4, std::string("\x11"),
     "the JPEG data holds 17-bit samples for 16-bit pixels"},
    {"three_components", true, 9, std::string("\x03"),
     "colour images are not supported"},
};

class jpeg_header : public ::testing::TestWithParam<jpeg_header_case> {};

TEST_P(jpeg_header, is_checked_before_decoding) {
  const jpeg_header_case& row = GetParam();
  SCOPED_TRACE(row.name);
  scratch_folder folder;
  dicom_options options = known_options(unsigned_16);
  options.syntax = dicom_syntax::jpeg_lossless;
  std::string error;
  ASSERT_TRUE(write_dicom(folder.file("good.dcm"), known_planes(unsigned_16, 1),
                          options, error))
      << error;
  std::string bytes = read_file_bytes(folder.file("good.dcm"));
  const std::size_t item = bytes.rfind(std::string("\xfe\xff\x00\xe0", 4));
  ASSERT_NE(item, std::string::npos);
  const std::size_t stream = item + 8;
  // Checks the start of image, the APP0 marker and its length of 16, on which the fixed offsets of
  // the table depend. A change in the encoder's output then fails here and not in a puzzling way
  // further down.
  ASSERT_EQ(bytes.substr(stream, 6),
            std::string("\xff\xd8\xff\xe0\x00\x10", 6));
  std::size_t at = stream + row.at;
  if (row.in_frame_header) {
    // Searches from the start of the stream, so that the same two bytes earlier in the file cannot
    // be taken for the frame header.
    const std::size_t frame_header =
        bytes.find(std::string("\xff\xc3"), stream);
    ASSERT_NE(frame_header, std::string::npos);
    at = frame_header + row.at;
  }
  bytes.replace(at, row.bytes.size(), row.bytes);
  ASSERT_TRUE(write_file_bytes(folder.file("damaged.dcm"), bytes));
  dicom_file file;
  std::string why;
  EXPECT_EQ(gradcal_test::fault_of(
                read_dicom_file(folder.file("damaged.dcm"), file), why),
            dicom_status::unusable);
  EXPECT_EQ(why, row.why);
}

INSTANTIATE_TEST_SUITE_P(
    each_damage, jpeg_header, ::testing::ValuesIn(jpeg_header_cases),
    [](const ::testing::TestParamInfo<jpeg_header_case>& info) {
      return std::string(info.param.name);
    });

// The marker segments of a JPEG-LS frame of 8-bit samples, damaged where
// CharLS would trust them. Each row names the marker whose segment it
// changes (the frame header SOF55, the preset parameters LSE or the scan
// header SOS) and the offset from that marker. The encoder writes no LSE for
// 8 bits; the test puts in one of the default values (MAXVAL 255,
// thresholds 3, 7, 21, RESET 64) before the scan.
struct jpeg_ls_header_case {
  const char* name;
  // Must be one of the constants sof55, lse and sos, not a literal of its own, because the test
  // recognises the rows that need an LSE segment by comparing pointers.
  const char* marker;
  std::size_t at;
  std::string bytes;
  // When this is empty the row lies within the limits, and the test then demands that the reader
  // does not call the data damaged or unsupported.
  const char* why;
};

// Two bytes each, neither of them zero, so they can be searched for as ordinary C strings.
const char* const sof55 = "\xff\xf7";
const char* const lse = "\xff\xf8";
const char* const sos = "\xff\xda";

// The offsets count the marker as bytes 0 and 1 and the segment length as 2 and 3. In LSE, 4 is
// the segment's type, 5 the largest value, 7 the first threshold and 13 the reset value. In SOS, 4
// is the component count, 5 the component, 6 its mapping table, 7 the near-lossless error, 8 the
// interleave and 9 the point transform.
const jpeg_ls_header_case jpeg_ls_header_cases[] = {
    {"jpeg_frame_header", sof55, 1, "\xc3",
     "the JPEG-LS pixel data holds a JPEG frame"},
    {"nine_bits", sof55, 4, "\x09",
     "the JPEG data holds 9-bit samples for 8-bit pixels"},
    {"one_column_more", sof55, 7, std::string("\x00\x08", 2),
     "the JPEG data holds 5 x 8 pixels instead of 5 x 7"},
    {"largest_value_beyond_8_bits", lse, 5, std::string("\x01\x00", 2),
     "the JPEG-LS data is damaged (its largest sample value exceeds 8 bits)"},
    {"default_presets", lse, 0, "", ""},
    {"largest_value_at_8_bits", lse, 5, std::string("\x00\xff", 2), ""},
    {"first_threshold_above_second", lse, 7, std::string("\x00\xf0", 2),
     "the JPEG-LS data is damaged (its thresholds are out of order)"},
    {"reset_2", lse, 13, std::string("\x00\x02", 2),
     "the JPEG-LS data is damaged (its reset value is out of range)"},
    {"reset_3", lse, 13, std::string("\x00\x03", 2), ""},
    {"mapping_table", lse, 4, "\x02",
     "JPEG-LS mapping tables and extended dimensions are not supported"},
    {"two_components_scanned", sos, 4, "\x02",
     "the JPEG-LS data is damaged (a scan of other than one component)"},
    {"other_component_scanned", sos, 5, "\x07",
     "the JPEG-LS data is damaged (the scan names a component the frame "
     "lacks)"},
    {"mapping_table_selected", sos, 6, "\x01",
     "JPEG-LS mapping tables are not supported"},
    {"near_128", sos, 7, "\x80",
     "the JPEG-LS data is damaged (its near-lossless error is out of range)"},
    {"line_interleave", sos, 8, "\x01",
     "the JPEG-LS data is damaged (interleave or point transform in a single "
     "component)"},
    {"point_transform", sos, 9, "\x01",
     "the JPEG-LS data is damaged (interleave or point transform in a single "
     "component)"},
};

class jpeg_ls_header : public ::testing::TestWithParam<jpeg_ls_header_case> {};

TEST_P(jpeg_ls_header, is_checked_before_decoding) {
  const jpeg_ls_header_case& row = GetParam();
  SCOPED_TRACE(row.name);
  scratch_folder folder;
  dicom_options options = known_options(unsigned_8);
  options.syntax = dicom_syntax::jpeg_ls_lossless;
  std::string error;
  ASSERT_TRUE(write_dicom(folder.file("good.dcm"), known_planes(unsigned_8, 1),
                          options, error))
      << error;
  std::string bytes = read_file_bytes(folder.file("good.dcm"));
  const std::size_t item = bytes.rfind(std::string("\xfe\xff\x00\xe0", 4));
  ASSERT_NE(item, std::string::npos);
  // Compares the pointers, not the texts, which works because the table's rows use the same
  // constant.
  if (row.marker == lse) {
    // The 15 bytes are the marker, the segment length 13, the type 1 and five 16-bit values, high
    // byte first: 255, 3, 7, 21 and 64. The count is needed because the text contains zero bytes.
    const std::string presets(
        "\xff\xf8\x00\x0d\x01\x00\xff\x00\x03\x00\x07\x00\x15\x00\x40", 15);
    // The segment must stand before the scan header, since the decoder needs the parameters before
    // the coded data begins.
    const std::size_t scan = bytes.find(sos, item + 8);
    ASSERT_NE(scan, std::string::npos);
    bytes.insert(scan, presets);
    // The fragment's length, little endian, grows by as much.
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i) {
      length = length << 8 | static_cast<unsigned char>(bytes[item + 4 + i]);
    }
    // With the old length the fragment would end before its last coded bytes, and the reader would
    // look for the next item in the middle of the data. The refusal would then have nothing to do
    // with the presets.
    length += static_cast<std::uint32_t>(presets.size());
    for (std::size_t i = 0; i < 4; ++i) {
      bytes[item + 4 + i] = static_cast<char>(length >> (8 * i) & 0xff);
    }
  }
  // The search starts behind the item's tag and length, so it finds the first such marker of the
  // stream. For LSE this is the segment just put in.
  const std::size_t marker = bytes.find(row.marker, item + 8);
  ASSERT_NE(marker, std::string::npos);
  // An empty `bytes` replaces nothing, so the row default_presets tests the inserted segment as it
  // is.
  bytes.replace(marker + row.at, row.bytes.size(), row.bytes);
  ASSERT_TRUE(write_file_bytes(folder.file("damaged.dcm"), bytes));
  dicom_file file;
  std::string why;
  const dicom_status status = gradcal_test::fault_of(
      read_dicom_file(folder.file("damaged.dcm"), file), why);
  if (std::string(row.why).empty()) {
    // Within the limits: decoded, though CharLS may find the values do not
    // fit the coded data.
    if (row.bytes.empty() || row.at == 5) {
      ASSERT_EQ(status, dicom_status::image) << why;
      expect_planes(file, known_planes(unsigned_8, 1), false);
    }
    // The header checks word their refusals as "damaged (...)" or "not supported". Looking for
    // these parts lets a failure from the decoder itself pass, and holds for a good read too,
    // where the reason is empty.
    EXPECT_EQ(why.find("damaged ("), std::string::npos) << why;
    EXPECT_EQ(why.find("not supported"), std::string::npos) << why;
  } else {
    EXPECT_EQ(status, dicom_status::unusable);
    EXPECT_EQ(why, row.why);
  }
}

INSTANTIATE_TEST_SUITE_P(
    each_damage, jpeg_ls_header, ::testing::ValuesIn(jpeg_ls_header_cases),
    [](const ::testing::TestParamInfo<jpeg_ls_header_case>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace gradcal_test
