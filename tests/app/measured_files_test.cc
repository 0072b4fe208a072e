// Runs of --measure on the synthetic ACR scans where names and paths are
// as a service laptop may have them: outside ASCII, longer than Windows'
// MAX_PATH, with several workers, and a report written beside them. The
// sizes come from the synthetic scanner's scale; the same tests run on
// every build, the Windows program under wine included.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "support/json_sizes.h"
#include "support/program_runner.h"
#include "support/scan_folder.h"
#include "support/synthetic_scans.h"

namespace gradcal_test {
namespace {

namespace fs = std::filesystem;

// X/0 images 1.2 % large, Z/1 0.7 % small, Y/2 2.0 % large: 190 * 1.012 =
// 192.28, 190 * 0.993 = 188.67 and 148 * 1.02 = 150.96 mm.
const channel_scale scale = {1.012, 0.993, 1.020};
const struct {
  const char* channel;
  double size;
} expected_sizes[] = {{"X/0", 192.28}, {"Z/1", 188.67}, {"Y/2", 150.96}};

// Writes the scans into `folder`/`name`, the folders on the way made. The
// DICOM writer names its files in the system's narrow encoding, so the scans
// are written under a plain name and the folder then renamed.
bool write_scans_at(const scan_folder& folder, const std::string& name,
                    std::string& error) {
  const std::string plain_folder = folder.path() + "/plain";
  std::error_code failed;
  fs::create_directory(fs::u8path(plain_folder), failed);
  if (failed || !write_acr_scans(plain_folder, scale, error)) {
    error += failed.message();
    return false;
  }
  const fs::path target = fs::u8path(folder.path() + "/" + name);
  fs::create_directories(target.parent_path(), failed);
  if (!failed) {
    fs::rename(fs::u8path(plain_folder), target, failed);
  }
  if (failed) {
    error = name + ": " + failed.message();
    return false;
  }
  return true;
}

std::string read_file(const std::string& path) {
  std::ifstream in(fs::u8path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A folder name of 40 characters; seven of them nested are 287 long.
const std::string long_part(40, 'n');
const std::string long_name = long_part + "/" + long_part + "/" + long_part +
                              "/" + long_part + "/" + long_part + "/" +
                              long_part + "/" + long_part;

struct named_case {
  const char* label;
  std::string folder;  // below the scan folder, UTF-8
};

class MeasuredFiles : public testing::TestWithParam<named_case> {};

TEST_P(MeasuredFiles, SizesAreTheScannersScale) {
  const named_case& c = GetParam();
  scan_folder folder;
  ASSERT_FALSE(folder.path().empty());
  std::string error;
  ASSERT_TRUE(write_scans_at(folder, c.folder, error)) << error;
  const std::string scans = folder.path() + "/" + c.folder;
  ASSERT_GE(scans.size(), c.folder.size());
  const program_run run = run_program({"--measure", "--json", scans}, "");
  ASSERT_EQ(run.exit_status, 0) << c.label << "\n" << run.err;
  for (const auto& e : expected_sizes) {
    EXPECT_NEAR(json_size(run.out, e.channel), e.size, 0.1)
        << c.label << ", " << e.channel << "\n"
        << run.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, MeasuredFiles,
    testing::Values(
        named_case{"ascii", "scans"},
        // German, Greek and Japanese, outside every single ANSI code page.
        named_case{"non_ascii",
                   "Pr\xc3\xbc"
                   "fung_\xce\xbc\xce\xb5_\xe6\x97\xa5\xe6\x9c\xac"},
        // Past MAX_PATH (260) with the scan folder and the file names.
        named_case{"longer_than_max_path", long_name}),
    [](const testing::TestParamInfo<named_case>& info) {
      return std::string(info.param.label);
    });

TEST(MeasuredFilesJobs, FourWorkersPrintWhatOneDoes) {
  scan_folder folder;
  std::string error;
  ASSERT_TRUE(write_scans_at(folder, "scans", error)) << error;
  const std::string scans = folder.path() + "/scans";
  const program_run one =
      run_program({"--measure", "--json", "--jobs", "1", scans}, "");
  const program_run four =
      run_program({"--measure", "--json", "--jobs", "4", scans}, "");
  ASSERT_EQ(one.exit_status, 0) << one.err;
  ASSERT_EQ(four.exit_status, 0) << four.err;
  EXPECT_EQ(four.out, one.out);
  EXPECT_NEAR(json_size(one.out, "X/0"), 192.28, 0.1) << one.out;
}

// The slices counted for one channel in --json's "slices", or -1.
long json_slices(const std::string& json, const std::string& channel) {
  const std::regex member("\"slices\": \\{[^}]*\"" + channel + "\": ([0-9]+)");
  std::smatch match;
  if (!std::regex_search(json, match, member)) {
    return -1;
  }
  return std::stol(match[1]);
}

TEST(MeasuredFilesJobs, AThousandFilesWithFourWorkersAsWithOne) {
  // A generated study of 1,000 axial images of the 190 mm cylinder at its
  // true size: 1,000 slices along X/0 and Z/1, none along Y/2.
  scan_folder folder;
  std::string error;
  ASSERT_TRUE(write_study(folder.path(), 1000, 64, error)) << error;
  const program_run one = run_program(
      {"--measure", "--json", "--jobs", "1", folder.path()}, "", nullptr, 120);
  const program_run four = run_program(
      {"--measure", "--json", "--jobs", "4", folder.path()}, "", nullptr, 120);
  ASSERT_EQ(one.exit_status, 0) << one.err;
  ASSERT_EQ(four.exit_status, 0) << four.err;
  EXPECT_EQ(four.out, one.out);
  for (const char* channel : {"X/0", "Z/1"}) {
    EXPECT_NEAR(json_size(one.out, channel), 190.0, 0.1) << channel;
    EXPECT_EQ(json_slices(one.out, channel), 1000) << channel;
  }
  EXPECT_EQ(json_slices(one.out, "Y/2"), 0);
}

TEST(MeasuredFilesReport, WrittenOnceUnderANonAsciiName) {
  scan_folder folder;
  std::string error;
  ASSERT_TRUE(write_scans_at(folder, "scans", error)) << error;
  const std::string scans = folder.path() + "/scans";
  const std::string report =
      folder.path() + "/Bericht_\xc3\xa4\xc3\xb6\xc3\xbc.html";
  const program_run first =
      run_program({"--measure", "--report", report, scans}, "");
  ASSERT_EQ(first.exit_status, 0) << first.err;
  const std::string written = read_file(report);
  EXPECT_EQ(written.rfind("<!DOCTYPE html>", 0), 0U) << written.substr(0, 80);
  EXPECT_NE(written.find("</html>"), std::string::npos);

  // A second run refuses to replace it, and leaves it as it was; no
  // temporary file is left in the folder.
  const program_run second =
      run_program({"--measure", "--report", report, scans}, "");
  EXPECT_NE(second.exit_status, 0) << second.out;
  EXPECT_NE(second.err.find("the file exists"), std::string::npos)
      << second.err;
  EXPECT_EQ(read_file(report), written);
  const std::vector<std::string> names = {
      "Bericht_\xc3\xa4\xc3\xb6\xc3\xbc.html", "scans"};
  EXPECT_EQ(folder.names(), names);
}

#ifdef GRADIENT_CALIBRATION_HISTORY
TEST(MeasuredFilesHistory, KeptUnderANonAsciiName) {
  // The run's sizes are recorded, and listed, from a history whose name is
  // outside ASCII.
  scan_folder folder;
  std::string error;
  ASSERT_TRUE(write_scans_at(folder, "scans", error)) << error;
  const std::string history =
      folder.path() + "/Verlauf_\xc3\xa4\xc3\xb6\xc3\xbc.db";
  const program_run measured =
      run_program({"--measure", "--history", history, "--scanner", "MR 1",
                   folder.path() + "/scans"},
                  "");
  ASSERT_EQ(measured.exit_status, 0) << measured.err;
  const program_run listed = run_program({"--list", "--history", history}, "");
  ASSERT_EQ(listed.exit_status, 0) << listed.err;
  EXPECT_NE(listed.out.find("(MR 1): 1 run"), std::string::npos) << listed.out;
  // The sizes as measured (the Z/1 of both series combined).
  EXPECT_NE(listed.out.find("sizes: X/0 192.28 mm, Z/1 188.6"),
            std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("Y/2 150.96 mm"), std::string::npos) << listed.out;
}
#endif

}  // namespace
}  // namespace gradcal_test
