// The sizes of a --measure --json printout, read without a JSON parser so
// that every build's tests can use it, the Windows one under wine included.
#ifndef GRADIENT_CALIBRATION_TESTS_JSON_SIZES_H_
#define GRADIENT_CALIBRATION_TESTS_JSON_SIZES_H_

#include <cmath>
#include <regex>
#include <string>

namespace gradcal_test {

// Returns the size of `channel` ("X/0") in the printout's "sizes", the part
// before its "series": the digits and points that follow the channel's
// name. NaN when the channel is not there or its value does not begin with
// a digit or a point (null, a negative number).
inline double json_size(const std::string& json, const std::string& channel) {
  const std::regex member("\"" + channel + "\": ([0-9.]+)");
  std::smatch match;
  const std::string sizes = json.substr(0, json.find("\"series\""));
  if (!std::regex_search(sizes, match, member)) {
    return std::nan("");
  }
  return std::stod(match[1]);
}

}  // namespace gradcal_test

#endif  // GRADIENT_CALIBRATION_TESTS_JSON_SIZES_H_
