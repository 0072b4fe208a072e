// The ideal band-limited step: the profile across a wall that an image made
// of a whole matrix of pixels shows, which the edges' fits and the wall's
// outward profile are modelled with.
#ifndef GRADIENT_CALIBRATION_BAND_LIMITED_STEP_H_
#define GRADIENT_CALIBRATION_BAND_LIMITED_STEP_H_

#include <array>
#include <cmath>
#include <cstddef>

namespace gradcal {

// The image of an edge at 0 that a matrix of whole pixels gives, falling
// from 1 inside (u < 0) to 0 outside, in pixels along the line:
// 1/2 - Si(pi u) / pi. It is tabulated once, with its derivative -sinc(u),
// and interpolated with cubic Hermite pieces for |u| below table_reach, as
// far as the wall's outward profile is taken; beyond that its asymptotic
// form holds it to better than 0.001.
class band_limited_step {
 public:
  static constexpr int table_size = 1024;
  static constexpr double table_step = 1.0 / 64.0;
  static constexpr double table_reach = table_size * table_step;

  band_limited_step();

  // The step's value and its derivative at u; any finite u.
  void at(double u, double& value, double& slope) const;

 private:
  static constexpr double step_pi = 3.14159265358979323846;

  std::array<double, table_size + 1> values_ = {};
  // The derivative times table_step, exactly, as a power of two.
  std::array<double, table_size + 1> step_slopes_ = {};
};

inline void band_limited_step::at(double u, double& value,
                                  double& slope) const {
  const double a = std::fabs(u);
  if (a >= table_reach) {
    // Si(z) = pi/2 - cos(z)/z - sin(z)/z^2 for large z.
    const double z = step_pi * a;
    const double tail =
        std::cos(z) / (step_pi * z) + std::sin(z) / (step_pi * z * z);
    value = u > 0.0 ? tail : 1.0 - tail;
    slope = -std::sin(z) / z;
    return;
  }
  const double position = a / table_step;
  const int whole = static_cast<int>(position);  // below table_size
  const double t = position - whole;
  const auto i = static_cast<std::size_t>(whole);
  const double v0 = values_[i];
  const double v1 = values_[i + 1];
  const double m0 = step_slopes_[i];
  const double m1 = step_slopes_[i + 1];
  const double t2 = t * t;
  const double t3 = t2 * t;
  const double v = (2 * t3 - 3 * t2 + 1) * v0 + (t3 - 2 * t2 + t) * m0 +
                   (-2 * t3 + 3 * t2) * v1 + (t3 - t2) * m1;
  const double dv = ((6 * t2 - 6 * t) * v0 + (3 * t2 - 4 * t + 1) * m0 +
                     (-6 * t2 + 6 * t) * v1 + (3 * t2 - 2 * t) * m1) /
                    table_step;
  // The step is odd about (0, 1/2).
  value = u >= 0.0 ? v : 1.0 - v;
  slope = dv;
}

// Returns the one table, made on the first call.
inline const band_limited_step& step_function() {
  static const band_limited_step step;
  return step;
}

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_BAND_LIMITED_STEP_H_
