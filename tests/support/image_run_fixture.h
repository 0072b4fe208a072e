// What the tests of the image runs share: a folder of scans that is removed
// afterwards, synthetic images placed in the patient as axial, sagittal and
// coronal slices, a run of the program that waits at its closing pause, and
// a strict JSON reader for the --json printout.
#ifndef GRADIENT_CALIBRATION_TESTS_IMAGE_RUN_FIXTURE_H_
#define GRADIENT_CALIBRATION_TESTS_IMAGE_RUN_FIXTURE_H_

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "measurement/phantom_measurement.h"
#include "support/program_runner.h"
#include "support/scan_folder.h"
#include "support/synthetic_phantom.h"

namespace gradcal_test {

// A small, fast scene: 128 x 128 pixels of 1.953125 mm (a 250 mm field),
// band-limited (the measurement reads a rectangle's edges up to 0.2 mm off
// in images that are not), at SNR 50; a 190 mm round section otherwise.
phantom_scene small_scene();

// The scene's image placed in the patient (DICOM's patient coordinates:
// x to the patient's left, y posterior, z head):
//   - axial at head-foot position `position_mm`: rows along x (X/0),
//     columns along y (Z/1);
//   - sagittal at left-right position `position_mm`: rows along y (Z/1),
//     columns along -z (Y/2);
//   - coronal at anterior-posterior position `position_mm`: rows along x
//     (X/0), columns along -z (Y/2).
// The image's centre lies on the patient's axes through `position_mm`.
enum class plane_kind { axial, sagittal, coronal };
gradcal::image_plane placed_image(const phantom_scene& scene, plane_kind kind,
                                  double position_mm);

// An axial image whose rows and columns are turned by `degrees` about the
// head-foot axis: oblique when that is more than 1 degree.
gradcal::image_plane oblique_axial_image(const phantom_scene& scene,
                                         double degrees);

// An axial image whose plane is tilted by `degrees` about its columns'
// axis (patient y; its rows then lean towards head-foot) or, with
// `about_rows`, about its rows' axis (patient x), its centre on the
// head-foot axis where a plane at `position_mm` along its normal crosses
// it. The scene is drawn as it is: a cylinder along head-foot shows its
// section stretched by 1 / cos(degrees) along the tilted axis.
gradcal::image_plane tilted_axial_image(const phantom_scene& scene,
                                        double degrees, bool about_rows,
                                        double position_mm);

// A channel's size that a run should measure: its name as the JSON keys it
// ("X/0") and the truth that the synthetic images were made with.
struct expected_size {
  const char* channel;
  double truth_mm;
};

// Runs the program with --measure --json on `files` and checks, through
// the test's expectations: with a `refusal`, that the run ends with exit
// status 1 and its standard error holds the refusal; otherwise that it
// ends with 0, its printout is JSON, and each channel's size lies within
// twice its stated uncertainty of the truth and within `tolerance_mm` of
// it. A size or uncertainty missing from the JSON fails as not a number.
void expect_measured_sizes(const std::vector<std::string>& files,
                           const std::string& refusal,
                           const std::vector<expected_size>& channels,
                           double tolerance_mm);

// Returns the path of a copy of the program (and of the module it loads for
// image runs) in `folder`, with mode 0755, for
// runs as another user: the checkout may lie in a folder that only its owner
// may enter (root's home, a folder made by mktemp -d). Empty when the copy
// cannot be made.
std::string program_copy_in(const std::string& folder);

// Writes `text` to the file `path`; false when it cannot.
bool write_text_file(const std::string& path, const std::string& text);

// A JSON value as read by parse_json.
struct json_value {
  enum class kind { null, boolean, number, string, array, object };
  kind type = kind::null;
  bool boolean = false;
  double number = 0.0;
  std::string text;  // a string's value, its escapes decoded to UTF-8
  std::vector<json_value> items;
  std::vector<std::pair<std::string, json_value>> members;  // in order

  // The member named `name` of an object, or nullptr.
  const json_value* member(const std::string& name) const;
};

// Reads `text` as one JSON value (RFC 8259: no trailing commas, no
// comments, no NaN, no control characters in strings) with only white space
// around it. Returns false with `why` saying where it went wrong.
bool parse_json(const std::string& text, json_value& value, std::string& why);

// Returns the number that `value` holds; NaN for a member missing (nullptr)
// or of another kind.
double number_of(const json_value* value);

}  // namespace gradcal_test

#endif  // GRADIENT_CALIBRATION_TESTS_IMAGE_RUN_FIXTURE_H_
