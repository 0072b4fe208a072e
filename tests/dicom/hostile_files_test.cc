// Files made to break the reader: huge, deeply nested, out of order, split
// into countless fragments. Each is refused by name within a second, alone
// and inside a folder whose good series is still measured. The test runner
// also holds each test to a time limit, so that a hang fails instead of
// stalling the suite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "dicom/dicom_images.h"
#include "dicom/dicom_structure.h"
#include "support/dicom_status_names.h"
#include "support/dicom_writer.h"
#include "support/image_run_fixture.h"
#include "support/program_runner.h"
#include "support/status_parts.h"

namespace gradcal_test {
namespace {

using gradcal::dicom_file;
using gradcal::dicom_status;

// How long a refusal may take, measured around the read alone; the
// sanitizers slow every read down several times over.
#ifdef GRADIENT_CALIBRATION_SANITIZED
constexpr double refusal_seconds = 10.0;
#else
constexpr double refusal_seconds = 1.0;
#endif

std::string le16(unsigned value) {
  return {static_cast<char>(value & 0xff),
          static_cast<char>(value >> 8 & 0xff)};
}

std::string le32(std::uint32_t value) {
  return le16(value & 0xffff) + le16(value >> 16);
}

std::string tag(unsigned group, unsigned element) {
  return le16(group) + le16(element);
}

// An explicit VR little endian element of a short-length VR.
std::string element(unsigned group, unsigned number, const char* vr,
                    std::string value) {
  if (value.size() % 2 != 0) {
    value += '\0';
  }
  return tag(group, number) + vr + le16(static_cast<unsigned>(value.size())) +
         value;
}

const std::string undefined = le32(0xffffffff);
const std::string item_start = tag(0xfffe, 0xe000) + undefined;
const std::string item_end = tag(0xfffe, 0xe00d) + le32(0);
const std::string sequence_end = tag(0xfffe, 0xe0dd) + le32(0);

const char* const explicit_little = "1.2.840.10008.1.2.1";
const char* const implicit_little = "1.2.840.10008.1.2";
const char* const deflated = "1.2.840.10008.1.2.1.99";

// The preamble, "DICM" and the smallest meta information: the transfer
// syntax alone.
std::string meta(const char* syntax) {
  return std::string(128, '\0') + "DICM" +
         element(0x0002, 0x0010, "UI", syntax);
}

// The ways a sequence can be written.
enum class nesting {
  explicit_undefined,  // SQ, undefined lengths
  implicit_undefined,  // no VR, undefined lengths
  implicit_defined,    // no VR, every sequence and item of its exact length
  unknown_vr,          // UN of undefined length, whose content is implicit
};

// `depth` sequences (0008,1140), each in the one item of the one before.
std::string nested(std::size_t depth, nesting kind) {
  if (kind == nesting::implicit_defined) {
    std::string inner;
    for (std::size_t level = 0; level < depth; ++level) {
      const std::string item = tag(0xfffe, 0xe000) +
                               le32(static_cast<std::uint32_t>(inner.size())) +
                               inner;
      inner = tag(0x0008, 0x1140) +
              le32(static_cast<std::uint32_t>(item.size())) + item;
    }
    return inner;
  }
  std::string head;
  if (kind == nesting::unknown_vr) {
    head = tag(0x0008, 0x1140) + "UN" + le16(0) + undefined + item_start;
    kind = nesting::implicit_undefined;
    --depth;
  }
  const std::string open =
      kind == nesting::explicit_undefined
          ? tag(0x0008, 0x1140) + "SQ" + le16(0) + undefined + item_start
          : tag(0x0008, 0x1140) + undefined + item_start;
  std::string bytes = head;
  bytes.reserve(depth * (open.size() + 16));
  for (std::size_t level = 0; level < depth; ++level) {
    bytes += open;
  }
  for (std::size_t level = 0; level < depth; ++level) {
    bytes += item_end + sequence_end;
  }
  if (!head.empty()) {
    bytes += item_end + sequence_end;
  }
  return bytes;
}

// Raw deflate, as a deflated data set is stored.
std::string deflate_raw(const std::string& bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return {};
  }
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return result == Z_STREAM_END ? out : std::string();
}

// Raw inflate of a whole deflated stream; empty when it is not one.
std::string inflate_raw(const std::string& bytes) {
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
    return {};
  }
  std::string out;
  std::string part(1 << 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(part.data());
    stream.avail_out = static_cast<uInt>(part.size());
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(part.data(), part.size() - stream.avail_out);
  }
  inflateEnd(&stream);
  return result == Z_STREAM_END ? out : std::string();
}

// Raw deflate of `bytes` up to `whole` of them, flushed to a byte boundary
// and not ended: what follows starts a new deflate block.
std::string deflate_flushed(const std::string& bytes, std::size_t whole) {
  z_stream stream{};
  if (deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return {};
  }
  std::string out(deflateBound(&stream, whole) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(whole);
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FULL_FLUSH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return result == Z_OK && stream.avail_in == 0 ? out : std::string();
}

// How a deflated image's stream is spoilt.
enum class deflate_damage {
  none,                     // re-deflated whole
  cut_short,                // its last quarter left out
  bad_block_in_the_pixels,  // a block of type 3, which deflate has not,
                            // from 3/4 of the data set on, and the rest of
                            // the stream after it
  bad_block_at_the_end,     // the same after the last element
};

// A deflated image of 16 x 16 pixels whose data set is deflated again, in
// two parts, and damaged as asked.
std::string deflated_image(deflate_damage damage) {
  const std::string path =
      std::filesystem::temp_directory_path() /
      ("gradcal_hostile_deflated_" + std::to_string(::getpid()) + ".dcm");
  gradcal::image_plane plane;
  plane.rows = 16;
  plane.columns = 16;
  for (std::size_t i = 0; i < 256; ++i) {
    plane.pixels.push_back(static_cast<float>(i * 37 % 1000));
  }
  plane.row_spacing_mm = 1.0;
  plane.column_spacing_mm = 1.0;
  dicom_options options;
  options.syntax = dicom_syntax::deflated;
  std::string error;
  if (!write_dicom(path, {plane}, options, error)) {
    return {};
  }
  const std::string bytes = read_file_bytes(path);
  std::filesystem::remove(path);
  // The meta information: preamble, magic, its group length (little endian
  // at byte 140) and the rest of the group.
  if (bytes.size() < 144) {
    return {};
  }
  std::uint32_t group_length = 0;
  for (int i = 3; i >= 0; --i) {
    group_length =
        group_length << 8 | static_cast<unsigned char>(bytes[140 + i]);
  }
  const std::size_t data_set = 144 + std::size_t{group_length};
  const std::string inflated = inflate_raw(bytes.substr(data_set));
  if (inflated.size() < 1024) {
    return {};
  }
  const std::string meta_part = bytes.substr(0, data_set);
  const std::size_t three_quarters = inflated.size() / 4 * 3;
  // A final block of type 3 (the header's bits 1, then 11), and bytes that
  // would have followed it.
  const std::string bad_block = std::string(1, '\x07') + std::string(64, 'x');
  switch (damage) {
    case deflate_damage::none:
      return meta_part + deflate_raw(inflated);
    case deflate_damage::cut_short:
      return meta_part + deflate_flushed(inflated, three_quarters);
    case deflate_damage::bad_block_in_the_pixels:
      return meta_part + deflate_flushed(inflated, three_quarters) + bad_block;
    case deflate_damage::bad_block_at_the_end:
      return meta_part + deflate_flushed(inflated, inflated.size()) + bad_block;
  }
  return {};
}

// `count` zero-length LO elements of private groups from (0009,0000) on,
// ascending, or descending when `descending`.
std::string empty_elements(std::uint32_t count, bool descending) {
  std::string bytes;
  bytes.reserve(std::size_t{count} * 8);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t t = 0x00090000 + (descending ? count - 1 - i : i);
    bytes += tag(t >> 16, t & 0xffff) + "LO" + le16(0);
  }
  return bytes;
}

// A JPEG lossless file of `frames` known frames (an enhanced one when more
// than one), with `extra` empty fragments after the frames' own.
std::string fragmented_jpeg(std::size_t extra, std::string& error,
                            std::size_t frames = 1) {
  const std::string path =
      std::filesystem::temp_directory_path() /
      ("gradcal_hostile_" + std::to_string(::getpid()) + ".dcm");
  std::vector<gradcal::image_plane> planes;
  for (std::size_t k = 0; k < frames; ++k) {
    gradcal::image_plane plane;
    plane.rows = 8;
    plane.columns = 8;
    plane.pixels.assign(64, 100.0F);
    plane.row_spacing_mm = 1.0;
    plane.column_spacing_mm = 1.0;
    plane.row_direction = {1, 0, 0};
    plane.column_direction = {0, 1, 0};
    plane.position_mm = {0.0, 0.0, 5.0 * static_cast<double>(k)};
    planes.push_back(plane);
  }
  dicom_options options;
  options.syntax = dicom_syntax::jpeg_lossless;
  if (frames > 1) {
    options.storage = dicom_storage::enhanced_mr;
  }
  if (!write_dicom(path, planes, options, error)) {
    return {};
  }
  std::string bytes = read_file_bytes(path);
  std::filesystem::remove(path);
  const std::size_t end = bytes.rfind(sequence_end);
  if (end == std::string::npos) {
    error = "no sequence delimiter in the written file";
    return {};
  }
  std::string fragments;
  fragments.reserve(extra * 8);
  for (std::size_t i = 0; i < extra; ++i) {
    fragments += tag(0xfffe, 0xe000) + le32(0);
  }
  bytes.insert(end, fragments);
  return bytes;
}

struct timed_read {
  dicom_status status = dicom_status::unreadable;
  std::string why;
  double seconds = 0.0;
};

timed_read read_bytes(const std::string& bytes) {
  timed_read result;
  dicom_file file;
  const auto start = std::chrono::steady_clock::now();
  result.status = gradcal_test::fault_of(
      gradcal::read_dicom_memory(
          reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
          file),
      result.why);
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  return result;
}

timed_read read_path(const std::string& path) {
  timed_read result;
  dicom_file file;
  const auto start = std::chrono::steady_clock::now();
  result.status =
      gradcal_test::fault_of(gradcal::read_dicom_file(path, file), result.why);
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  return result;
}

struct hostile_case {
  const char* name;
  std::function<std::string()> make;
  dicom_status status;
  const char* why;
};

std::ostream& operator<<(std::ostream& out, const hostile_case& c) {
  return out << c.name;
}

const char* const too_deep = "sequences are nested more than 128 deep";
const char* const no_image = "the file holds no image";

const hostile_case hostile_cases[] = {
    // About 5,700 levels overflowed DCMTK's recursive parser.
    {"nested_5700_in_the_data_set",
     [] {
       return meta(explicit_little) + nested(5700, nesting::explicit_undefined);
     },
     dicom_status::unusable, too_deep},
    {"nested_5700_in_the_meta_information",
     [] {
       std::string meta_sequence = nested(5700, nesting::explicit_undefined);
       meta_sequence.replace(0, 4, tag(0x0002, 0x0100));
       return meta(explicit_little) + meta_sequence;
     },
     dicom_status::unusable, too_deep},
    {"nested_5700_without_preamble",
     [] { return nested(5700, nesting::explicit_undefined); },
     dicom_status::unusable, too_deep},
    {"nested_5700_implicit",
     [] {
       return meta(implicit_little) + nested(5700, nesting::implicit_undefined);
     },
     dicom_status::unusable, too_deep},
    {"nested_5700_implicit_of_defined_lengths",
     [] {
       return meta(implicit_little) + nested(5700, nesting::implicit_defined);
     },
     dicom_status::unusable, too_deep},
    {"nested_5700_in_an_unknown_value",
     [] { return meta(explicit_little) + nested(5700, nesting::unknown_vr); },
     dicom_status::unusable, too_deep},
    {"nested_5700_deflated",
     [] {
       return meta(deflated) +
              deflate_raw(nested(5700, nesting::explicit_undefined));
     },
     dicom_status::unusable, too_deep},
    // The limit itself, from both sides.
    {"nested_128",
     [] {
       return meta(explicit_little) + nested(128, nesting::explicit_undefined);
     },
     dicom_status::not_an_image, no_image},
    {"nested_129",
     [] {
       return meta(explicit_little) + nested(129, nesting::explicit_undefined);
     },
     dicom_status::unusable, too_deep},
    {"nested_129_implicit_of_defined_lengths",
     [] {
       return meta(implicit_little) + nested(129, nesting::implicit_defined);
     },
     dicom_status::unusable, too_deep},
    // DCMTK inserts each element from the list's end: descending order cost
    // it 28 s for 100,000.
    {"descending_100000",
     [] { return meta(explicit_little) + empty_elements(100000, true); },
     dicom_status::unusable,
     "the elements are out of order: (000A,869E) follows (000A,869F)"},
    {"one_element_twice",
     [] {
       return meta(explicit_little) + element(0x0008, 0x0060, "CS", "MR") +
              element(0x0008, 0x0060, "CS", "MR");
     },
     dicom_status::unusable,
     "the elements are out of order: (0008,0060) follows (0008,0060)"},
    // 2^19 elements with the meta information's one.
    {"elements_at_the_limit",
     [] {
       return meta(explicit_little) +
              empty_elements(gradcal::most_elements - 1, false);
     },
     dicom_status::not_an_image, no_image},
    {"elements_beyond_the_limit",
     [] {
       return meta(explicit_little) +
              empty_elements(gradcal::most_elements, false);
     },
     dicom_status::unusable, "the file holds more than 524288 elements"},
    // Fragments: walked once, and at most 64 for the one frame.
    {"fragments_100000",
     [] {
       std::string error;
       return fragmented_jpeg(100000 - 1, error);
     },
     dicom_status::unusable,
     "the compressed pixel data is split into 100000 fragments for 1 frame, "
     "more than 64 a frame"},
    {"fragments_64",
     [] {
       std::string error;
       return fragmented_jpeg(63, error);
     },
     dicom_status::image, ""},
    {"fragments_65",
     [] {
       std::string error;
       return fragmented_jpeg(64, error);
     },
     dicom_status::unusable,
     "the compressed pixel data is split into 65 fragments for 1 frame, more "
     "than 64 a frame"},
    // The limit is a frame's: three frames may hold 192 fragments in all,
    // though more than 64, and not 193.
    {"fragments_192_for_3_frames",
     [] {
       std::string error;
       return fragmented_jpeg(192 - 3, error, 3);
     },
     dicom_status::image, ""},
    {"fragments_193_for_3_frames",
     [] {
       std::string error;
       return fragmented_jpeg(193 - 3, error, 3);
     },
     dicom_status::unusable,
     "the compressed pixel data is split into 193 fragments for 3 frames, "
     "more than 64 a frame"},
    {"fragment_of_undefined_length",
     [] {
       std::string error;
       std::string bytes = fragmented_jpeg(0, error);
       const std::size_t end = bytes.rfind(sequence_end);
       return bytes.insert(end, item_start);
     },
     dicom_status::unusable,
     "a fragment of the compressed pixel data has no length"},
    // A deflated data set is inflated to its deflate end before DCMTK
    // reads it: one cut short, or damaged, is refused, though every element
    // may have inflated before the damage.
    {"deflated_whole", [] { return deflated_image(deflate_damage::none); },
     dicom_status::image, ""},
    {"deflated_cut_short",
     [] { return deflated_image(deflate_damage::cut_short); },
     dicom_status::unusable, "the deflated data set is cut short"},
    {"deflated_damaged_in_the_pixel_data",
     [] { return deflated_image(deflate_damage::bad_block_in_the_pixels); },
     dicom_status::unusable, "the deflated data set is damaged"},
    {"deflated_damaged_after_the_last_element",
     [] { return deflated_image(deflate_damage::bad_block_at_the_end); },
     dicom_status::unusable, "the deflated data set is damaged"},
    // Without the preamble, only a data set's start is read on.
    {"group_0010_first",
     [] {
       return element(0x0010, 0x0010, "PN", "Phantom") +
              nested(3, nesting::explicit_undefined);
     },
     dicom_status::not_an_image, "not a DICOM file"},
    {"group_0008_longer_than_the_file",
     [] { return tag(0x0008, 0x0060) + "CS" + le16(200) + "MR"; },
     dicom_status::not_an_image, "not a DICOM file"},
    // A PixelData that declares 3.5 GiB in a small file: the parser would
    // reserve the length before it finds the file short.
    {"pixel_data_longer_than_the_file",
     [] {
       return meta(explicit_little) + element(0x0008, 0x0060, "CS", "MR") +
              tag(0x7fe0, 0x0010) + "OW" + le16(0) + le32(0xe0000000U) +
              std::string(16, '\0');
     },
     dicom_status::unusable,
     "(7FE0,0010) declares 3758096384 bytes, but only 16 remain in the file"},
    // Inside an item of defined length, the item's end bounds the value.
    {"value_longer_than_its_item",
     [] {
       const std::string inner = tag(0x0008, 0x0100) + "SH" + le16(40) + "X";
       return meta(explicit_little) + element(0x0008, 0x0060, "CS", "MR") +
              tag(0x0008, 0x1140) + "SQ" + le16(0) + le32(0xffffffffU) +
              tag(0xfffe, 0xe000) +
              le32(static_cast<std::uint32_t>(inner.size())) + inner +
              std::string(60, ' ');
     },
     dicom_status::unusable,
     "(0008,0100) declares 40 bytes, but only 1 remain in its item"},
    {"group_0008_that_fits",
     [] {
       return element(0x0008, 0x0060, "CS", "MR") +
              element(0x0008, 0x0070, "LO", "gradcal");
     },
     dicom_status::not_an_image, no_image},
};

class hostile : public ::testing::TestWithParam<hostile_case> {};

TEST_P(hostile, is_refused_at_once) {
  const hostile_case& row = GetParam();
  const std::string bytes = row.make();
  ASSERT_FALSE(bytes.empty());
  const timed_read read = read_bytes(bytes);
  EXPECT_EQ(read.status, row.status) << read.why;
  EXPECT_EQ(read.why, row.why);
  // A file at a limit is read whole by DCMTK, which may take longer on a
  // loaded machine; the runner's time limit still holds it.
  if (row.status == dicom_status::unusable) {
    EXPECT_LT(read.seconds, refusal_seconds);
  }
}

INSTANTIATE_TEST_SUITE_P(
    each_file, hostile, ::testing::ValuesIn(hostile_cases),
    [](const ::testing::TestParamInfo<hostile_case>& info) {
      return std::string(info.param.name);
    });

// A sparse file of `size` bytes that begins with `start`; "" when it cannot
// be made.
std::string sparse_file(const scan_folder& folder, const std::string& name,
                        const std::string& start, std::uint64_t size) {
  const std::string path = folder.make(name);
  if (!write_file_bytes(path, start)) {
    return {};
  }
  std::error_code error;
  std::filesystem::resize_file(path, size, error);
  return error ? std::string() : path;
}

// A large file is judged by its first bytes and its size, without reading
// it: 300 MB of zeros took 14 s before.
TEST(hostile_sizes, are_refused_without_reading_the_file) {
  const scan_folder folder;
  ASSERT_NE(folder.path(), "");
  const std::string zeros =
      sparse_file(folder, "zeros", "", std::uint64_t{300} << 20);
  ASSERT_NE(zeros, "");
  timed_read read = read_path(zeros);
  EXPECT_EQ(read.status, dicom_status::not_an_image) << read.why;
  EXPECT_EQ(read.why, "not a DICOM file");
  EXPECT_LT(read.seconds, refusal_seconds);

  // A good image, then (FFFC,FFFC) DataSetTrailingPadding of zeros up to the
  // file's size: at the limit it is read, a byte more and it is refused.
  std::string error;
  const std::string image = folder.make("image.dcm");
  gradcal::image_plane plane;
  plane.rows = 4;
  plane.columns = 4;
  plane.pixels.assign(16, 7.0F);
  plane.row_spacing_mm = 1.0;
  plane.column_spacing_mm = 1.0;
  plane.row_direction = {1, 0, 0};
  plane.column_direction = {0, 1, 0};
  ASSERT_TRUE(write_dicom(image, {plane}, dicom_options(), error)) << error;
  const std::string good = read_file_bytes(image);
  const struct {
    const char* name;
    std::uint64_t size;
    dicom_status status;
    const char* why;
  } sizes[] = {
      {"at_the_limit", gradcal::largest_file_bytes, dicom_status::image, ""},
      {"a_byte_more", gradcal::largest_file_bytes + 1, dicom_status::unusable,
       "the file holds 268435457 bytes, more than the limit of 256 MiB"},
  };
  for (const auto& row : sizes) {
    SCOPED_TRACE(row.name);
    const std::uint64_t padding = row.size - good.size() - 12;
    const std::string start = good + tag(0xfffc, 0xfffc) + "OB" + le16(0) +
                              le32(static_cast<std::uint32_t>(padding));
    const std::string path =
        sparse_file(folder, std::string(row.name) + ".dcm", start, row.size);
    ASSERT_NE(path, "");
    read = read_path(path);
    EXPECT_EQ(read.status, row.status) << read.why;
    EXPECT_EQ(read.why, row.why);
    EXPECT_LT(read.seconds, refusal_seconds);
  }
}

// Beside a good series, each hostile file is skipped with a note that names
// it and says why, and the series is measured.
TEST(hostile_folder, skips_each_file_and_measures_the_series) {
  const scan_folder folder;
  ASSERT_NE(folder.path(), "");
  std::vector<gradcal::image_plane> planes;
  for (const double z : {-10.0, 0.0, 10.0}) {
    planes.push_back(placed_image(small_scene(), plane_kind::axial, z));
  }
  dicom_options options;
  options.series_number = "4";
  options.series_description = "good";
  std::string error;
  const std::string good = folder.path() + "/good";
  std::filesystem::create_directories(good);
  ASSERT_FALSE(write_dicom_series(good, planes, options, error).empty())
      << error;

  std::string notes;
  for (const hostile_case& row : hostile_cases) {
    if (row.status != dicom_status::unusable) {
      continue;
    }
    const std::string path = folder.make(std::string("hostile/") + row.name);
    ASSERT_TRUE(write_file_bytes(path, row.make())) << row.name;
    notes +=
        "gradient_calibration: note: skipped " + path + ": " + row.why + "\n";
  }
  const std::string zeros =
      sparse_file(folder, "hostile/zeros_300_mb", "", std::uint64_t{300} << 20);
  ASSERT_NE(zeros, "");

  const auto start = std::chrono::steady_clock::now();
  const program_run run = run_program({"--measure", folder.path()}, "");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  for (std::size_t at = 0; at < notes.size();) {
    const std::size_t end = notes.find('\n', at);
    const std::string line = notes.substr(at, end + 1 - at);
    EXPECT_NE(run.err.find(line), std::string::npos) << line << run.err;
    at = end + 1;
  }
  EXPECT_NE(run.err.find("skipped 1 file that is not a DICOM image"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.out.find("series 4 \"good\""), std::string::npos) << run.out;
  EXPECT_LT(seconds, 10.0);
}

}  // namespace
}  // namespace gradcal_test
