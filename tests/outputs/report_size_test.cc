// The report of large images: it keeps a reduced picture of each series, so
// that neither the run's memory nor the page grows with the images.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "support/dicom_writer.h"
#include "support/image_run_fixture.h"
#include "support/program_runner.h"

namespace gradcal_test {
namespace {

namespace fs = std::filesystem;

// A 4096 x 4096 axial slice of a 250 mm field: a 190 mm disc at 1000 over
// a background of 20, its edge blurred over about a pixel, with noise of
// 10 (a fixed sequence). Made directly: the band-limited scenes take seconds
// at this size.
gradcal::image_plane large_slice() {
  constexpr std::size_t side = 4096;
  gradcal::image_plane plane;
  plane.rows = side;
  plane.columns = side;
  plane.row_spacing_mm = 250.0 / side;
  plane.column_spacing_mm = 250.0 / side;
  plane.row_direction = {1.0, 0.0, 0.0};
  plane.column_direction = {0.0, 1.0, 0.0};
  plane.position_mm = {-125.0, -125.0, 0.0};
  plane.pixels.resize(side * side);
  const double centre = (side - 1) / 2.0;
  const double radius = 95.0 / plane.column_spacing_mm;
  std::uint32_t state = 12345U;
  for (std::size_t r = 0; r < side; ++r) {
    for (std::size_t c = 0; c < side; ++c) {
      const double d = std::hypot(static_cast<double>(c) - centre,
                                  static_cast<double>(r) - centre) -
                       radius;
      state = state * 1664525U + 1013904223U;
      const double noise =
          (static_cast<double>(state >> 8U) / 16777216.0 - 0.5) * 20.0;
      plane.pixels[r * side + c] = static_cast<float>(
          20.0 + 980.0 * 0.5 * std::erfc(d / 1.2) + noise + 10.0);
    }
  }
  return plane;
}

// Eight series of one 4096 x 4096 slice each (a 250 mm field). Kept whole,
// their pictures would add 8 x 64 MiB as float to the run's peak and make a
// page of about 100 MB; reduced to 1024 pixels a side, each keeps 4 MiB,
// its close-ups 2 MiB, and about a megabyte of page. The peak of measuring
// alone is the measure of what the report may add. Both run with one
// worker: each worker holds a slice of its own while it measures it, so
// with more the peaks depend on how many happen to overlap.
TEST(ReportSize, EightSeriesOf4096Pixels) {
  constexpr int series_count = 8;
  constexpr long most_added_kib = 64L * 1024;
  constexpr std::uintmax_t most_page_bytes = 12000000;
  const scan_folder folder;
  // The scans are made in a child process: the peak that the program's run
  // reports includes that of the process that started it.
  const pid_t maker = fork();
  ASSERT_GE(maker, 0);
  if (maker == 0) {
    const gradcal::image_plane plane = large_slice();
    for (int i = 1; i <= series_count; ++i) {
      dicom_options options;
      options.series_number = std::to_string(i);
      options.series_uid = "1.2.826.0.1.3680043.9.7433.3." + std::to_string(i);
      std::string error;
      const std::string path =
          folder.make("scans/series_" + std::to_string(i) + "/slice.dcm");
      if (!write_dicom(path, {plane}, options, error)) {
        (void)std::fprintf(stderr, "%s\n", error.c_str());
        _exit(1);
      }
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(maker, &status, 0), maker);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the scans could not be written";
  const program_run measured = run_program(
      {"--measure", "--jobs", "1", folder.path() + "/scans"}, "", nullptr, 120);
  ASSERT_FALSE(measured.timed_out);
  ASSERT_EQ(measured.exit_status, 0) << measured.err;
  const std::string report = folder.path() + "/report.html";
  const program_run run =
      run_program({"--measure", "--jobs", "1", folder.path() + "/scans",
                   "--report", report},
                  "", nullptr, 120);
  ASSERT_FALSE(run.timed_out);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  std::error_code error;
  const std::uintmax_t page_bytes = fs::file_size(report, error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_LE(page_bytes, most_page_bytes);
  EXPECT_LE(run.max_resident_kib, measured.max_resident_kib + most_added_kib)
      << "measuring alone peaks at " << measured.max_resident_kib << " KiB";
}

}  // namespace
}  // namespace gradcal_test
