/*
 * Reduces each stack's slices to two sizes and merges sizes of one channel into a single value.
 * combine_stacks leaves the choice of slices to combine_slices and adds a form, a meaning and an
 * uncertainty. combine_channel turns that uncertainty into a weight, so it must be positive by
 * then.
 */
#include "phantom_combination.h"

#include <algorithm>
#include <cmath>

namespace gradcal {

// A first form: each stack's sizes by the slice rule, taken as they are, and
// the channel's size the mean weighed by the inverse variance.
std::vector<stack_result> combine_stacks(
    const std::vector<stack_input>& stacks) {
  std::vector<stack_result> results;
  for (const stack_input& stack : stacks) {
    std::vector<section_measurement> sections;
    for (const stack_slice& slice : stack.slices) {
      sections.push_back(slice.section);
    }
    const std::array<combined_size, 2> sizes = combine_slices(sections);
    stack_result result;
    // The emptiness test comes first because front() on an empty vector is undefined.
    const bool round =
        !sections.empty() && sections.front().shape == section_shape::round;
    result.form =
        round ? phantom_form::cylinder_across : phantom_form::cylinder_along;
    for (std::size_t axis = 0; axis < 2; ++axis) {
      stack_size& size = result.sizes[axis];
      size.meaning = round ? size_meaning::diameter : size_meaning::length;
      size.used = sizes[axis].measured;
      size.size_mm = sizes[axis].size_mm;
      size.slices = sizes[axis].count;
      size.residual_mm = sizes[axis].residual_mm;
      // The 0.02 mm floor keeps a residual of zero from becoming a division by zero in
      // combine_channel; the largest weight from here is 1 / 0.0004 = 2500.
      size.uncertainty_mm = std::max(0.02, sizes[axis].residual_mm);
    }
    results.push_back(result);
  }
  return results;
}

channel_result combine_channel(const std::vector<stack_size>& sizes) {
  channel_result result;
  double weights = 0.0;
  double sum = 0.0;
  double smallest = 0.0;
  double largest = 0.0;
  for (const stack_size& size : sizes) {
    const double weight = 1.0 / (size.uncertainty_mm * size.uncertainty_mm);
    weights += weight;
    sum += weight * size.size_mm;
    smallest =
        result.series == 0 ? size.size_mm : std::min(smallest, size.size_mm);
    largest =
        result.series == 0 ? size.size_mm : std::max(largest, size.size_mm);
    ++result.series;
  }
  if (result.series == 0 || !(weights > 0.0)) {
    return {};
  }
  result.measured = true;
  result.size_mm = sum / weights;
  result.uncertainty_mm = 1.0 / std::sqrt(weights);
  result.spread_percent = 100.0 * (largest - smallest) / result.size_mm;
  // Both limits are exclusive, and the size stays filled in on refuse, so callers must look at
  // agreement too.
  result.agreement =
      result.spread_percent > series_refusal_percent ? series_agreement::refuse
      : result.spread_percent > series_note_percent  ? series_agreement::note
                                                     : series_agreement::agree;
  return result;
}

}  // namespace gradcal
