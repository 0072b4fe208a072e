// The program's own DICOM dictionary: it holds every tag the reader names,
// agrees with DCMTK's full dictionary, reads every kind of file as the full
// one does, and gives way to a user's DCMDICTPATH.
#include "dicom/dicom_dictionary.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "dicom/dicom_images.h"
#include "dicom/dicom_read_text.h"
#include "support/dicom_writer.h"
#include "support/status_parts.h"

namespace gradcal_test {
namespace {

namespace fs = std::filesystem;
using gradcal::dicom_file;
using gradcal::dicom_status;
using gradcal::image_plane;

std::set<std::string> table_names() {
  std::set<std::string> names;
  for (std::size_t i = 0; i < gradcal::reader_tag_count; ++i) {
    names.insert(gradcal::reader_tags[i].name);
  }
  return names;
}

// Every DCM_ constant in the program's sources names a tag of the table:
// a tag read in an implicit-VR file without its dictionary entry comes as
// unknown bytes, and the reader would miss it.
TEST(dicom_dictionary, holds_every_tag_the_sources_name) {
  const std::set<std::string> names = table_names();
  const std::regex constant("DCM_([A-Za-z0-9]+)\\b");
  std::size_t files = 0;
  for (const fs::directory_entry& entry :
       fs::recursive_directory_iterator(GRADIENT_CALIBRATION_SOURCE_DIR)) {
    const std::string extension = entry.path().extension().string();
    if (extension != ".cc" && extension != ".h") {
      continue;
    }
    ++files;
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)),
                           std::istreambuf_iterator<char>());
    for (std::sregex_iterator match(text.begin(), text.end(), constant), end;
         match != end; ++match) {
      const std::string name = (*match)[1];
      EXPECT_EQ(names.count(name), 1U)
          << entry.path().filename().string() << " reads DCM_" << name
          << ", which the dictionary table lacks";
    }
  }
  EXPECT_GT(files, 0U) << "no sources in " << GRADIENT_CALIBRATION_SOURCE_DIR;
}

// Each row as DCMTK's full dictionary has it: the same tag for the name, and
// the same VR.
TEST(dicom_dictionary, agrees_with_the_full_dictionary) {
  load_full_dictionary();
  const DcmDataDictionary& full = dcmDataDict.rdlock();
  for (std::size_t i = 0; i < gradcal::reader_tag_count; ++i) {
    const gradcal::dictionary_tag& row = gradcal::reader_tags[i];
    SCOPED_TRACE(row.name);
    const DcmDictEntry* entry = full.findEntry(row.name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->getGroup(), row.group);
    EXPECT_EQ(entry->getElement(), row.element);
    EXPECT_STREQ(entry->getVR().getVRName(), row.vr);
    EXPECT_EQ(entry->getVMMin(), row.vm_min);
    EXPECT_EQ(entry->getVMMax(), row.vm_max);
  }
  dcmDataDict.rdunlock();
}

// A folder of its own, removed afterwards.
class probe_folder {
 public:
  probe_folder()
      : path_(
            fs::temp_directory_path() /
            ("gradcal_dictionary_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~probe_folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  probe_folder(const probe_folder&) = delete;
  probe_folder& operator=(const probe_folder&) = delete;
  std::string file(const std::string& name) const {
    return (path_ / name).string();
  }

 private:
  fs::path path_;
};

// Runs the probe on `files` with DCMDICTPATH set to `dictionary_path`, or
// removed when it is null; returns each file's text, and the probe's last
// line in `rest`.
std::vector<std::string> probe(const char* dictionary_path,
                               const std::vector<std::string>& files,
                               std::string* rest = nullptr) {
  int out_pipe[2];
  if (::pipe(out_pipe) != 0) {
    return {};
  }
  std::vector<char*> arguments;
  std::string program = GRADIENT_CALIBRATION_READ_PROBE;
  arguments.push_back(program.data());
  std::vector<std::string> names = files;
  for (std::string& name : names) {
    arguments.push_back(name.data());
  }
  arguments.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    if (dictionary_path == nullptr) {
      ::unsetenv("DCMDICTPATH");
    } else {
      ::setenv("DCMDICTPATH", dictionary_path, 1);
    }
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    ::execv(arguments[0], arguments.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  std::string out;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(out_pipe[0], buffer, sizeof buffer)) > 0) {
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out_pipe[0]);
  int status = 0;
  if (child > 0) {
    (void)::waitpid(child, &status, 0);
  }
  std::vector<std::string> texts;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find("--\n", at);
    if (end == std::string::npos) {
      break;
    }
    texts.push_back(out.substr(at, end - at));
    at = end + 3;
    if (rest != nullptr) {
      *rest = out.substr(at);
    }
  }
  return texts;
}

// A known image of 6 rows and 5 columns whose values use the stored range.
std::vector<image_plane> planes(std::size_t count, unsigned bits) {
  std::vector<image_plane> made;
  for (std::size_t f = 0; f < count; ++f) {
    image_plane plane;
    plane.rows = 6;
    plane.columns = 5;
    for (std::size_t i = 0; i < 30; ++i) {
      plane.pixels.push_back(
          static_cast<float>((i * 37 + f * 11) % (std::size_t{1} << bits)));
    }
    plane.row_spacing_mm = 0.5;
    plane.column_spacing_mm = 0.75;
    plane.row_direction = {1, 0, 0};
    plane.column_direction = {0, 0, -1};
    plane.position_mm = {-10.0, 2.5 * static_cast<double>(f), 30.0};
    made.push_back(plane);
  }
  return made;
}

struct written_kind {
  std::string name;
  dicom_options options;
  std::size_t frames;
};

std::vector<written_kind> every_kind() {
  std::vector<written_kind> kinds;
  for (const named_syntax& syntax : readable_syntaxes) {
    for (const enhanced_groups groups :
         {enhanced_groups::shared, enhanced_groups::per_frame,
          enhanced_groups::shared_overridden}) {
      written_kind kind;
      kind.name = std::string(syntax.name) + "_enhanced_" +
                  std::to_string(static_cast<int>(groups));
      kind.options.syntax = syntax.syntax;
      kind.options.storage = dicom_storage::enhanced_mr;
      kind.options.groups = groups;
      kind.options.bits_stored = 12;
      kind.options.rescale_slope = 0.5;
      kind.options.rescale_intercept = -100.0;
      kind.frames = 3;
      kinds.push_back(kind);
    }
    for (const unsigned bits : {8U, 16U}) {
      written_kind kind;
      kind.name = std::string(syntax.name) + "_classic_" + std::to_string(bits);
      kind.options.syntax = syntax.syntax;
      kind.options.bits_stored = bits;
      kind.options.monochrome1 = bits == 8;
      kind.frames = 1;
      kinds.push_back(kind);
    }
    written_kind refused;
    refused.name = std::string(syntax.name) + "_without_spacing";
    refused.options.syntax = syntax.syntax;
    refused.options.omit_pixel_spacing = true;
    refused.frames = 1;
    kinds.push_back(refused);
  }
  written_kind secondary;
  secondary.name = "implicit_secondary_capture";
  secondary.options.syntax = dicom_syntax::implicit_little_endian;
  secondary.options.storage = dicom_storage::secondary_capture;
  secondary.frames = 1;
  kinds.push_back(secondary);
  return kinds;
}

// Written with the full dictionary and read in this process through it,
// then read by the probe through the program's own: the same, byte for byte.
TEST(dicom_dictionary, reads_every_kind_of_file_as_the_full_one_does) {
  probe_folder folder;
  std::vector<std::string> paths;
  std::vector<std::string> expected;
  for (const written_kind& kind : every_kind()) {
    const std::string path = folder.file(kind.name + ".dcm");
    std::string error;
    ASSERT_TRUE(write_dicom(path, planes(kind.frames, kind.options.bits_stored),
                            kind.options, error))
        << kind.name << ": " << error;
    dicom_file file;
    std::string why;
    const dicom_status status =
        gradcal_test::fault_of(gradcal::read_dicom_file(path, file), why);
    paths.push_back(path);
    expected.push_back(read_text(status, why, file));
  }
  const std::vector<std::string> own = probe(nullptr, paths);
  ASSERT_EQ(own.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(own[i], expected[i]) << paths[i];
  }
}

// DCMDICTPATH names the user's dictionaries, which DCMTK loads instead: one
// without Rows loses it in implicit VR, and one that cannot be read is said
// to be missing.
TEST(dicom_dictionary, gives_way_to_the_users_dictionary) {
  probe_folder folder;
  const std::vector<image_plane> image = planes(1, 16);
  std::vector<std::string> files;
  for (const dicom_syntax syntax : {dicom_syntax::implicit_little_endian,
                                    dicom_syntax::explicit_little_endian}) {
    dicom_options options;
    options.syntax = syntax;
    const std::string path = folder.file(
        syntax == dicom_syntax::implicit_little_endian ? "implicit.dcm"
                                                       : "explicit.dcm");
    std::string error;
    ASSERT_TRUE(write_dicom(path, image, options, error)) << error;
    files.push_back(path);
  }
  // DCMTK's text format: tag, VR, name, VM, version, tab-separated.
  const std::string dictionary = folder.file("user.dic");
  {
    std::ofstream out(dictionary);
    for (std::size_t i = 0; i < gradcal::reader_tag_count; ++i) {
      const gradcal::dictionary_tag& row = gradcal::reader_tags[i];
      if (std::string(row.name) == "Rows") {
        continue;
      }
      char tag[16];
      (void)std::snprintf(tag, sizeof tag, "(%04x,%04x)", row.group,
                          row.element);
      const std::string vm =
          row.vm_max < 0 ? std::to_string(row.vm_min) + "-n"
          : row.vm_max == row.vm_min
              ? std::to_string(row.vm_min)
              : std::to_string(row.vm_min) + "-" + std::to_string(row.vm_max);
      out << tag << '\t' << row.vr << '\t' << row.name << '\t' << vm
          << "\tDICOM\n";
    }
    ASSERT_TRUE(out.good());
  }
  const std::vector<std::string> users = probe(dictionary.c_str(), files);
  ASSERT_EQ(users.size(), 2U);
  EXPECT_NE(users[0].find("\nwhy no Rows\n"), std::string::npos) << users[0];
  EXPECT_NE(users[1].find("status 0\n"), std::string::npos) << users[1];

  const std::vector<std::string> missing = probe("/no/such/dicom.dic", files);
  ASSERT_EQ(missing.size(), 2U);
  for (const std::string& text : missing) {
    EXPECT_NE(text.find("\nwhy no DICOM dictionary could be read from "
                        "DCMDICTPATH=/no/such/dicom.dic\n"),
              std::string::npos)
        << text;
  }
}

// The JPEG and JPEG-LS decoders, with CharLS, are loaded at the first
// compressed file, and not for an uncompressed one. The static build has
// them linked in, with nothing to load; its JPEG files are read by the
// image tests.
TEST(dicom_decoders, are_loaded_at_the_first_compressed_file) {
#ifdef GRADIENT_CALIBRATION_LINKED_DECODERS
  GTEST_SKIP() << "the decoders are linked into this build";
#endif
  probe_folder folder;
  std::vector<std::string> files;
  for (const dicom_syntax syntax :
       {dicom_syntax::explicit_little_endian, dicom_syntax::deflated,
        dicom_syntax::jpeg_ls_lossless}) {
    dicom_options options;
    options.syntax = syntax;
    const std::string path =
        folder.file(std::to_string(static_cast<int>(syntax)) + ".dcm");
    std::string error;
    ASSERT_TRUE(write_dicom(path, planes(1, 16), options, error)) << error;
    files.push_back(path);
  }
  const struct {
    std::size_t read;
    const char* loaded;
  } rows[] = {
      {2, "decoders not loaded\n"},
      {3, "decoders loaded\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.read);
    std::vector<std::string> arguments = {"--decoders"};
    arguments.insert(arguments.end(), files.begin(),
                     files.begin() + static_cast<std::ptrdiff_t>(row.read));
    std::string rest;
    const std::vector<std::string> texts = probe(nullptr, arguments, &rest);
    ASSERT_EQ(texts.size(), row.read);
    for (const std::string& text : texts) {
      EXPECT_EQ(text.substr(0, 9), "status 0\n") << text;
    }
    EXPECT_EQ(rest, row.loaded);
  }
}

}  // namespace
}  // namespace gradcal_test
