/*
 * Finds a median by partial selection, reordering the caller's vector; an empty one gives 0.
 */
#include "measurement/robust_statistics.h"

#include <algorithm>
#include <cstddef>

namespace gradcal {

double median_of(std::vector<double>& values) {
  const std::size_t n = values.size();
  if (n == 0) {
    return 0.0;
  }
  const std::size_t half = n / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<long>(half),
                   values.end());
  const double upper = values[half];
  if (n % 2 == 1) {
    return upper;
  }
  // Nothing before `half` now exceeds `upper`, so {4, 1, 3, 2} gives 2 and 3, hence 2.5.
  const double lower = *std::max_element(
      values.begin(), values.begin() + static_cast<long>(half));
  return 0.5 * (lower + upper);
}

}  // namespace gradcal
