/*
 * Tabulates the step for u from 0 to 16 by summing the integral of sinc interval by interval; at()
 * interpolates the table and mirrors it for negative u.
 */
#include "measurement/band_limited_step.h"

#include <cmath>
#include <cstddef>

namespace gradcal {
namespace {

constexpr double pi = 3.14159265358979323846;

double sinc(double u) {
  // The first slope is taken at 0, where the quotient would be 0/0.
  if (u == 0.0) {
    return 1.0;
  }
  return std::sin(pi * u) / (pi * u);
}

}  // namespace

band_limited_step::band_limited_step() {
  // The integral of sinc from 0 to u, five-point Gauss-Legendre on each
  // table step.
  constexpr double nodes[5] = {-0.9061798459386640, -0.5384693101056831, 0.0,
                               0.5384693101056831, 0.9061798459386640};
  constexpr double weights[5] = {0.2369268850561891, 0.4786286704993665,
                                 0.5688888888888889, 0.4786286704993665,
                                 0.2369268850561891};
  double integral = 0.0;
  // Includes table_size, since at() reads entry i + 1.
  for (int i = 0; i <= table_size; ++i) {
    const double u = i * table_step;
    if (i > 0) {
      const double middle = u - 0.5 * table_step;
      for (int k = 0; k < 5; ++k) {
        integral += 0.5 * table_step * weights[k] *
                    sinc(middle + 0.5 * table_step * nodes[k]);
      }
    }
    values_[static_cast<std::size_t>(i)] = 0.5 - integral;
    // Slope per interval, not per pixel, to suit at()'s t from 0 to 1: entry 0 is -1/64.
    step_slopes_[static_cast<std::size_t>(i)] = -sinc(u) * table_step;
  }
}

}  // namespace gradcal
