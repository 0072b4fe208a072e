// Whole runs of the program on cases where a quiet slip would give a wrong
// or lost result: a report that cannot be written at the end of the run,
// and folder names that the JSON must carry back exactly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <vector>

#include "image_run_fixture.h"
#include "program_runner.h"
#include "synthetic_scans.h"

namespace gradcal_test {
namespace {

constexpr channel_scale known_scale = {1.012, 0.993, 1.02};

// Holds the size of any file this process and the programs it starts write
// to `bytes`, with SIGXFSZ ignored so that a write past it fails with EFBIG
// instead of ending the writer; both are put back at the end.
class file_size_limit {
 public:
  explicit file_size_limit(rlim_t bytes) {
    set_ = getrlimit(RLIMIT_FSIZE, &old_) == 0;
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    if (set_) {
      rlimit limited = old_;
      limited.rlim_cur = bytes;
      set_ = setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
  }
  ~file_size_limit() {
    if (set_) {
      setrlimit(RLIMIT_FSIZE, &old_);
    }
    signal(SIGXFSZ, old_handler_);
  }
  file_size_limit(const file_size_limit&) = delete;
  file_size_limit& operator=(const file_size_limit&) = delete;

  bool set() const { return set_; }

 private:
  rlimit old_ = {};
  bool set_ = false;
  void (*old_handler_)(int) = SIG_DFL;
};

// The report's folder passes the check at the start (a small file can be
// made there), but the report itself, some 200 KB with its pictures, cannot
// be written at the end: the run says so and ends with status 1, leaving no
// part of a report behind, whether it measured only or asked too.
TEST(ReportLostAtTheEnd, EndsWithStatusOne) {
  const scan_folder folder;
  std::string error;
  ASSERT_TRUE(write_acr_scans(folder.path(), known_scale, error)) << error;
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string typed;
  } runs[] = {
      {"measure", {"--measure", folder.path()}, ""},
      {"images", {"--images", folder.path()}, "3\n0.8\n1.02\n0.98\n\n\n"},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.name);
    const scan_folder reports;
    const std::string path = reports.path() + "/calibration.html";
    std::vector<std::string> arguments = r.arguments;
    arguments.insert(arguments.end(), {"--report", path});
    program_run run;
    {
      const file_size_limit limit(64 * 1024);
      ASSERT_TRUE(limit.set()) << "no file size limit can be set";
      run = run_program(arguments, r.typed);
    }
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 1) << run.err;
    EXPECT_NE(run.err.find("calibration.html"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("report written"), std::string::npos) << run.err;
    EXPECT_EQ(reports.names(), std::vector<std::string>{});
  }
}

// A backslash in a folder's name reaches the JSON escaped once, so that a
// JSON reader gets the name back byte for byte, in the series' folder and
// in each image's file.
TEST(JsonStrings, BackslashInAFolderNameReadBackExactly) {
  const scan_folder folder;
  for (const std::string name : {"a\\b", "trailing\\", "\\\\twice"}) {
    SCOPED_TRACE(name);
    // make() makes the folders on the way: the scans' folder and axial/.
    const std::string scans = folder.path() + "/" + name;
    folder.make(name + "/axial/");
    std::string error;
    ASSERT_TRUE(write_acr_scans(scans, known_scale, error)) << error;
    const program_run run = run_program({"--measure", "--json", scans}, "");
    ASSERT_EQ(run.exit_status, 0) << run.err;
    json_value value;
    std::string why;
    ASSERT_TRUE(parse_json(run.out, value, why)) << why << "\n" << run.out;
    const json_value* series = value.member("series");
    ASSERT_NE(series, nullptr);
    ASSERT_EQ(series->items.size(), 2U) << run.out;
    std::vector<std::string> folders;
    for (const json_value& s : series->items) {
      const json_value* in = s.member("folder");
      ASSERT_NE(in, nullptr);
      folders.push_back(in->text);
      const json_value* images = s.member("images");
      ASSERT_NE(images, nullptr);
      ASSERT_FALSE(images->items.empty());
      for (const json_value& image : images->items) {
        const json_value* file = image.member("file");
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->text.rfind(in->text + "/", 0), 0U) << file->text;
      }
    }
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (std::vector<std::string>{scans + "/axial",
                                                 scans + "/sagittal"}));
  }
}

}  // namespace
}  // namespace gradcal_test
