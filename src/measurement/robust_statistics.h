// Order statistics that the measurement's stages share.
#ifndef GRADIENT_CALIBRATION_ROBUST_STATISTICS_H_
#define GRADIENT_CALIBRATION_ROBUST_STATISTICS_H_

#include <vector>

namespace gradcal {

// Returns the median of `values` (the mean of the middle two for an even
// count) and leaves them reordered. An empty vector gives 0; a NaN among
// them gives an unspecified one of the values.
double median_of(std::vector<double>& values);

// The factor that turns the median absolute deviation of normally
// distributed values into their standard deviation.
inline constexpr double mad_to_sigma = 1.4826;

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_ROBUST_STATISTICS_H_
