/*
 * Classifies single values and compares measured sizes with true ones. size_problem screens each
 * size, the rounded percentage then decides whether a pair fits, and the exchange check applies
 * that to whole triples. No state is kept between calls.
 */
#include "calculator/plausibility.h"

#include <cmath>
#include <cstddef>

namespace gradcal {
namespace {

bool all_usable(const size_triple& sizes) {
  for (const float size : sizes) {
    if (size_problem(size) != value_problem::none) {
      return false;
    }
  }
  return true;
}

bool all_fit(const size_triple& phantom_size,
             const size_triple& measured_size) {
  for (std::size_t i = 0; i < phantom_size.size(); ++i) {
    if (differs_too_much(measured_size[i], phantom_size[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

value_problem size_problem(float size) {
  if (size > 0.0F) {
    return std::isinf(size) ? value_problem::infinite : value_problem::none;
  }
  if (size == 0.0F) {
    return value_problem::zero;
  }
  if (size < 0.0F) {
    return std::isinf(size) ? value_problem::infinite : value_problem::negative;
  }
  // NaN fails all three comparisons above, so it alone gets here.
  return value_problem::not_a_number;
}

value_problem calibration_problem(float value) {
  const value_problem problem = size_problem(value);
  return problem == value_problem::negative ? value_problem::none : problem;
}

double percent_difference(float measured_size, float true_size) {
  const double true_mm = true_size;
  // The first factor gives per cent, the second lets round keep two decimals: 119 against 113
  // gives 530.97, then 531, then 5.31.
  return std::round((measured_size - true_mm) / true_mm * 100.0 * 100.0) /
         100.0;
}

bool differs_too_much(float measured_size, float true_size) {
  if (size_problem(measured_size) != value_problem::none ||
      size_problem(true_size) != value_problem::none) {
    return false;
  }
  return std::fabs(percent_difference(measured_size, true_size)) >
         plausible_difference_percent;
}

bool looks_exchanged(const size_triple& phantom_size,
                     const size_triple& measured_size) {
  // differs_too_much is false for an unusable size, so without this test all_fit would count a
  // zero or NaN as fitting.
  if (!all_usable(phantom_size) || !all_usable(measured_size)) {
    return false;
  }
  const size_triple exchanged = {measured_size[0], measured_size[2],
                                 measured_size[1]};
  // Sizes that fit as typed give false, even if they would also fit exchanged.
  return !all_fit(phantom_size, measured_size) &&
         all_fit(phantom_size, exchanged);
}

}  // namespace gradcal
