// Series written so that which image of them is counted or left out can
// only come from the images themselves: the same series read in another
// order, or received in another, must give the same run byte for byte.
#ifndef GRADIENT_CALIBRATION_TESTS_ORDER_FIXTURES_H_
#define GRADIENT_CALIBRATION_TESTS_ORDER_FIXTURES_H_

#include <string>
#include <vector>

namespace gradcal_test {

// What the two folders of a fixture hold, beside five axial slices of
// series 5 in a/ (slice_1.dcm to slice_5.dcm, 10 mm apart from -20 mm, SOP
// Instance UIDs ending in .29.1 to .29.5):
//   - turned_slice: the five turned 0.6 degrees about head-foot, and in b/
//     a sixth slice of the series at 25 mm turned -0.6 degrees (1.2 against
//     them, within a degree of its own axes): the sixth is left out;
//   - turned_tie: the five turned 0.6 degrees about head-foot, and in b/
//     five more slices of the series turned -0.6 degrees, at -25 mm to
//     15 mm (slice_6.dcm to slice_10.dcm, UIDs ending in .29.6 to .29.10):
//     as many images of each orientation, b/'s are kept, their first
//     standing first along the normal (-25 mm against -20 mm), and a/'s
//     left out;
//   - copies_in_series: b/ holds the same pixels at the same places in the
//     same series, described "axial again", under SOP Instance UIDs ending
//     in .27.1 to .27.5, which sort first, though a/'s stand first among
//     the images of one position (instance_order): b/'s are counted;
//   - copies_as_series: the same, b/ as series 6 of its own: series 6 is
//     measured, and series 5 left without images.
enum class order_fixture {
  turned_slice,
  turned_tie,
  copies_in_series,
  copies_as_series
};

// Writes the fixture into the existing folder `folder`, as `folder`/a and
// `folder`/b. Returns the files written, a/'s then b/'s, or an empty vector
// with `error` set.
std::vector<std::string> write_order_fixture(const std::string& folder,
                                             order_fixture which,
                                             std::string& error);

}  // namespace gradcal_test

#endif  // GRADIENT_CALIBRATION_TESTS_ORDER_FIXTURES_H_
