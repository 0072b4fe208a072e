#include "calculator/recalibration.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <limits>

namespace gradcal {

// Narrowing a double beyond float's range must give an infinity, as IEEE
// arithmetic does, for the odd inputs to come out as documented.
static_assert(std::numeric_limits<float>::is_iec559 &&
                  std::numeric_limits<double>::is_iec559,
              "IEEE floating point is needed");

// The formulas are evaluated in double precision, and the results depend on
// it in their last digit. FLT_EVAL_METHOD 2 (i386 with the x87 unit) would
// evaluate them in long double instead, so such a target is refused; it can
// be built with SSE arithmetic (-msse2 -mfpmath=sse), which gives 0.
static_assert(FLT_EVAL_METHOD == 0 || FLT_EVAL_METHOD == 1,
              "double expressions must be evaluated in double precision");

gradient_calibration recalibrate(const gradient_calibration& old,
                                 const size_triple& phantom_size,
                                 const size_triple& measured_size) {
  // Every operand is widened before it takes part, so no intermediate result
  // is ever rounded to single precision.
  const double old_grdunt = old.grdunt;

  gradient_calibration result;
  result.grdunt =
      static_cast<float>(old_grdunt * measured_size[1] / phantom_size[1]);

  const double new_grdunt = result.grdunt;
  for (std::size_t i = 0; i < result.grnorm.size(); ++i) {
    const double old_grnorm = old.grnorm[i];
    result.grnorm[i] =
        static_cast<float>(old_grnorm * phantom_size[i] / measured_size[i] *
                           new_grdunt / old_grdunt);
  }
  return result;
}

namespace {

// The relative standard uncertainty of one measured size, or NaN when the
// size or its uncertainty cannot enter the arithmetic.
double relative_uncertainty(float measured_mm, double uncertainty_mm) {
  const double measured = measured_mm;
  if (!std::isfinite(measured) || measured == 0.0 ||
      !std::isfinite(uncertainty_mm) || uncertainty_mm < 0.0) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return uncertainty_mm / std::fabs(measured);
}

}  // namespace

calibration_uncertainty recalibration_uncertainty(
    const gradient_calibration& old, const size_triple& phantom_size,
    const size_triple& measured_size,
    const std::array<double, 3>& measured_uncertainty_mm) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  std::array<double, 3> relative = {};
  for (std::size_t i = 0; i < relative.size(); ++i) {
    const double phantom = phantom_size[i];
    relative[i] =
        std::isfinite(phantom) && phantom != 0.0
            ? relative_uncertainty(measured_size[i], measured_uncertainty_mm[i])
            : nan;
  }
  const double old_grdunt = old.grdunt;
  const double m1 = measured_size[1];
  const double p1 = phantom_size[1];
  const bool grdunt_known =
      std::isfinite(old_grdunt) && !std::isnan(relative[1]);
  calibration_uncertainty result;
  result.grdunt =
      grdunt_known ? std::fabs(old_grdunt * m1 / p1) * relative[1] : nan;
  for (std::size_t i = 0; i < result.grnorm.size(); ++i) {
    const double old_grnorm = old.grnorm[i];
    if (!grdunt_known || old_grdunt == 0.0 || !std::isfinite(old_grnorm) ||
        std::isnan(relative[i])) {
      result.grnorm[i] = nan;
    } else if (i == 1) {
      result.grnorm[i] = 0.0;
    } else {
      const double value =
          old_grnorm * phantom_size[i] / measured_size[i] * m1 / p1;
      result.grnorm[i] =
          std::fabs(value) * std::hypot(relative[i], relative[1]);
    }
  }
  return result;
}

}  // namespace gradcal
