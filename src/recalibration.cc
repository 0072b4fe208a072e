#include "recalibration.h"

#include <cfloat>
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

}  // namespace gradcal
