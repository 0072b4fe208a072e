/*
 * Turns measured numbers and fault codes into words for status messages; the second number
 * formatter calls the first repeatedly, adding digits until a value and its limit read
 * differently.
 */
#include "measurement/measurement_status.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "base/text_forms.h"

namespace gradcal {

std::string figure(double value, int decimals) {
  if (!std::isfinite(value)) {
    return "not a number";
  }
  // Beyond 1e15 the phrase would only grow; such a figure fails its check
  // by far anyway.
  constexpr double largest = 1e15;
  if (std::fabs(value) > largest) {
    return value > 0.0 ? "more than a million billion"
                       : "less than minus a million billion";
  }
  // A negative count of decimals becomes 0, and one above 9 becomes 9.
  constexpr int most_decimals = 9;
  return fixed_text(value, std::clamp(decimals, 0, most_decimals));
}

std::string figure_beyond(double value, double limit, int decimals) {
  constexpr int most_decimals = 6;
  std::string text = figure(value, decimals);
  // Without this exit, a value equal to its limit would gain digits to no purpose, 1 against 1
  // ending as "1.000000".
  if (value == limit) {
    return text;
  }
  // For 1.004 against 1 from one decimal, "1.0" and "1.00" match the limit's text, then "1.004"
  // differs from "1.000" and the loop stops. A difference too small for six decimals still reads
  // the same as the limit.
  for (int d = std::max(decimals, 0); d < most_decimals; ++d) {
    if (text != figure(limit, d) || !std::isfinite(value)) {
      break;
    }
    text = figure(value, d + 1);
  }
  return text;
}

const char* describe(measurement_fault fault) {
  switch (fault) {
    case measurement_fault::none:
      return "measured";
    case measurement_fault::unusable_geometry:
      return "the image is too small or has no usable pixel spacing";
    case measurement_fault::unusable_pixels:
      return "the image holds pixel values that are not finite numbers";
    case measurement_fault::no_phantom:
      return "no phantom in the image";
    case measurement_fault::touches_edge:
      return "the phantom touches the edge of the image";
    case measurement_fault::unclear_edge:
      return "the phantom's edge is not clear enough to measure";
  }
  // Reached only by a value outside the cases above.
  return "unknown fault";
}

}  // namespace gradcal
