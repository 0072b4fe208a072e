// The summaries the benchmarks print of a list of values.
#ifndef GRADIENT_CALIBRATION_BENCH_STATISTICS_H_
#define GRADIENT_CALIBRATION_BENCH_STATISTICS_H_

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace gradcal_bench {

// Returns the median of `values`; NaN for none.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n == 0) {
    return std::nan("");
  }
  return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// Returns the mean of `values`; NaN for none.
inline double mean(const std::vector<double>& values) {
  double sum = 0.0;
  for (const double v : values) {
    sum += v;
  }
  return values.empty() ? std::nan("")
                        : sum / static_cast<double>(values.size());
}

// Returns the standard deviation of `values` (over n - 1); 0 for fewer
// than two.
inline double spread(const std::vector<double>& values) {
  const double m = mean(values);
  double squares = 0.0;
  for (const double v : values) {
    squares += (v - m) * (v - m);
  }
  return values.size() < 2
             ? 0.0
             : std::sqrt(squares / static_cast<double>(values.size() - 1));
}

}  // namespace gradcal_bench

#endif  // GRADIENT_CALIBRATION_BENCH_STATISTICS_H_
