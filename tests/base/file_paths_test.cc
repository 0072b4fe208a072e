#include "base/file_paths.h"

#include <gtest/gtest.h>

#include <string>

namespace gradcal_test {
namespace {

struct folder_case {
  const char* path;
  const char* folder;
};

// The folder is what the report's temporary file and a series' origin are
// named by: as given, never made absolute.
TEST(FilePaths, FolderOf) {
  const folder_case cases[] = {
      {"scans/IM_1.dcm", "scans"}, {"a/b/c", "a/b"}, {"/IM_1.dcm", "/"},
      {"IM_1.dcm", "."},           {"", "."},        {"../r.html", ".."},
  };
  for (const folder_case& c : cases) {
    EXPECT_EQ(gradcal::folder_of(c.path), c.folder) << "path: " << c.path;
  }
}

}  // namespace
}  // namespace gradcal_test
