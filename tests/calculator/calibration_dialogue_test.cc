// The dialogue driven in the test process, for what a child process cannot
// be made to meet: a standard input whose reads fail part-way.
#include "calculator/calibration_dialogue.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app/screen_texts.h"
#include "support/failing_stream.h"

namespace gradcal_test {
namespace {

#ifdef __GLIBC__
// Everything written to a temporary file, from its start.
std::string contents(std::FILE* file) {
  std::string text;
  std::rewind(file);
  for (int c = std::getc(file); c != EOF; c = std::getc(file)) {
    text.push_back(static_cast<char>(c));
  }
  return text;
}

// A read error before the last value is a failure with its reason and no
// results; one at the closing pause ends the wait, as end of input does.
TEST(CalibrationDialogue, ReadErrors) {
  const struct {
    std::string before_the_error;
    std::string out;
    std::string err;
    int exit_status;
  } cases[] = {
      {"", menu + select_prompt, read_error("Input/output error"), 1},
      {"3\n0.8\n1",
       menu + select_prompt + selected("3") + old_values_heading +
           grdunt_prompt + grnorm_prompt,
       read_error("Input/output error"), 1},
      {"3\n0.8\n1.02\n0.98\n192.5\n191\n147\n", worked_output, "", 0},
      {"3\n0.8\n1.02\n0.98\n192.5\n191\n147\n\n", worked_output, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input \"" + c.before_the_error + "\", then a read error");
    failing_stream in(c.before_the_error);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_NE(in.file, nullptr);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(gradcal::run_calibration({in.file, out, err}), c.exit_status);
    EXPECT_EQ(contents(out), c.out);
    EXPECT_EQ(contents(err), c.err);
    (void)std::fclose(out);
    (void)std::fclose(err);
  }
}
#endif

}  // namespace
}  // namespace gradcal_test
