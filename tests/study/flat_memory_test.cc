// The peak memory of measuring a study does not grow with its images: the
// 1,500 generated files that a study of 2,000 has beyond one of 500 may add
// at most 3 KiB each to the peak, room for what is kept of each file (its
// name, measurement and the record that finds its copies: 1.8 to 2.0 KiB
// a file measured), while each file's image alone takes 128 KiB. The bound is
// on the growth, not on a share of the peak, since the peak's base differs
// between builds: the shared libraries of the dynamic one take some 5 MiB
// that the static binary does not map.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "support/image_run_fixture.h"
#include "support/program_runner.h"
#include "support/synthetic_scans.h"

namespace gradcal_test {
namespace {

#ifdef GRADIENT_CALIBRATION_SANITIZED
constexpr bool built_with_sanitizers = true;
#else
constexpr bool built_with_sanitizers = false;
#endif

// What each file beyond the first 500 may add to the peak.
constexpr long kib_per_added_file = 3;

// Each study is measured this often and its lowest peak compared: the
// allocator's arenas and the workers' timing add a few hundred KiB to a
// peak now and then, never take any off.
constexpr int runs_per_study = 3;

// Runs the program with `arguments` runs_per_study times; returns the first
// run with the lowest peak of them all, or the first run that failed.
program_run lowest_peak_run(const std::vector<std::string>& arguments) {
  program_run lowest = run_program(arguments, "", nullptr, 120);
  for (int i = 1; i < runs_per_study; ++i) {
    if (lowest.timed_out || lowest.exit_status != 0) {
      break;
    }
    program_run next = run_program(arguments, "", nullptr, 120);
    if (next.timed_out || next.exit_status != 0 ||
        next.max_resident_kib < lowest.max_resident_kib) {
      lowest = std::move(next);
    }
  }
  return lowest;
}

// Writes a study of `files` files of 256 x 256 pixels, as the shared scans
// are, its series numbered from `first_series`, into `folder` in a child
// process. The program's peak memory is measured
// as that of a child of this process, and on Linux it includes this process's
// own peak: the images must not pass through it.
bool write_study_apart(const std::string& folder, std::size_t files,
                       std::size_t first_series) {
  const pid_t child = fork();
  if (child == 0) {
    std::string error;
    const bool written = write_study(folder, files, 256, error, first_series);
    if (!written) {
      (void)std::fprintf(stderr, "%s\n", error.c_str());
    }
    _exit(written ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child &&
         WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The series of the printout whose 20 images were all measured.
std::size_t series_measured(const std::string& out) {
  std::size_t count = 0;
  const std::string all = "20 of 20 images measured\n";
  for (std::size_t at = out.find(all); at != std::string::npos;
       at = out.find(all, at + 1)) {
    ++count;
  }
  return count;
}

TEST(FlatMemory, PeakDoesNotGrowWithTheStudy) {
  const scan_folder scans;
  ASSERT_FALSE(scans.path().empty());
  const std::string first = scans.make("first/");
  const std::string rest = scans.make("rest/");
  // Series 1 to 25, and 26 to 100: no image twice.
  ASSERT_TRUE(write_study_apart(first, 500, 1));
  ASSERT_TRUE(write_study_apart(rest, 1500, 26));

  const struct {
    const char* name;
    std::vector<std::string> options;
  } cases[] = {
      {"one job", {"--measure", "--jobs", "1"}},
      // Each worker holds one file's image while it works: few enough that
      // all of them are busy in both runs, however loaded the machine.
      {"four jobs", {"--measure", "--jobs", "4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> small = c.options;
    small.push_back(first);
    std::vector<std::string> large = small;
    large.push_back(rest);
    const program_run of_500 = lowest_peak_run(small);
    const program_run of_2000 = lowest_peak_run(large);
    for (const program_run* run : {&of_500, &of_2000}) {
      EXPECT_FALSE(run->timed_out);
      EXPECT_EQ(run->exit_status, 0) << run->err;
      EXPECT_EQ(run->err, "");
    }
    // 25 and 100 series of 20 images each, all measured.
    EXPECT_EQ(series_measured(of_500.out), 25U);
    EXPECT_EQ(series_measured(of_2000.out), 100U);
    // The sanitizers' own bookkeeping makes the peak meaningless there.
    if (!built_with_sanitizers) {
      EXPECT_LE(of_2000.max_resident_kib,
                of_500.max_resident_kib + kib_per_added_file * 1500)
          << "peak KiB for 500 files: " << of_500.max_resident_kib
          << ", for 2000: " << of_2000.max_resident_kib;
    }
  }
}

}  // namespace
}  // namespace gradcal_test
