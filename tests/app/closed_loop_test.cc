// The closed loop: a synthetic scanner with gradients off by known factors
// images the ACR phantom; the program measures the scans and computes new
// values; set to them, the scanner images the phantom at its true size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "app/screen_texts.h"
#include "support/json_sizes.h"
#include "support/program_runner.h"
#include "support/scan_folder.h"
#include "support/synthetic_scans.h"

namespace gradcal_test {
namespace {

// The number after `label` on the screen, or NaN when it is not there.
double value_after(const std::string& screen, const std::string& label) {
  const std::size_t at = screen.find(label);
  if (at == std::string::npos) {
    return std::nan("");
  }
  return std::strtod(screen.c_str() + at + label.size(), nullptr);
}

TEST(ClosedLoop, RecalibratedScannerImagesTheTrueSize) {
  // X/0 images 1.2 % large, Z/1 0.7 % small, Y/2 2.0 % large with the values
  // in force, which the operator types.
  synthetic_scanner scanner;
  scanner.calibration.grdunt = 0.8F;
  scanner.calibration.grnorm = {1.02F, 1.0F, 0.98F};
  scanner.scale = {1.012, 0.993, 1.020};

  scan_folder before;
  std::string error;
  ASSERT_TRUE(write_acr_scans(before.path(), scanner.scale, error)) << error;
  const program_run calibration =
      run_program({"--images", before.path()}, "3\n0.8\n1.02\n0.98\n\n");
  ASSERT_EQ(calibration.exit_status, 0) << calibration.err;
  // 190 * 1.012 = 192.28, 190 * 0.993 = 188.67 and 148 * 1.02 = 150.96.
  const struct {
    const std::string* prompt;
    double shown;
  } measured[] = {
      {&x_prompt, 192.28}, {&z_prompt, 188.67}, {&y_prompt, 150.96}};
  for (const auto& m : measured) {
    EXPECT_NEAR(value_after(calibration.out, *m.prompt), m.shown, 0.1)
        << *m.prompt << "\n"
        << calibration.out;
  }

  gradcal::gradient_calibration set;
  set.grdunt =
      static_cast<float>(value_after(calibration.out, result_labels[0]));
  for (std::size_t i = 0; i < 3; ++i) {
    set.grnorm[i] =
        static_cast<float>(value_after(calibration.out, result_labels[i + 1]));
  }
  scan_folder after;
  ASSERT_TRUE(write_acr_scans(after.path(), scale_at(scanner, set), error))
      << error;
  const program_run check =
      run_program({"--measure", "--json", after.path()}, "");
  ASSERT_EQ(check.exit_status, 0) << check.err;
  const struct {
    const char* channel;
    double true_size;
  } channels[] = {{"X/0", 190.0}, {"Z/1", 190.0}, {"Y/2", 148.0}};
  for (const auto& c : channels) {
    EXPECT_NEAR(json_size(check.out, c.channel), c.true_size, 0.1)
        << c.channel << "\n"
        << check.out;
  }
}

}  // namespace
}  // namespace gradcal_test
