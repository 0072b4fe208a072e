// Recalibrates the worked ACR measurement through the installed headers and
// library, and prints the four new values, then whether the measurement, and
// the same with Z/1 and Y/2 exchanged, look exchanged.
#include <gradient_calibration/phantom_catalogue.h>
#include <gradient_calibration/plausibility.h>
#include <gradient_calibration/recalibration.h>

#include <cstdio>

int main() {
  const gradcal::phantom_entry* acr = gradcal::find_phantom(3);
  if (acr == nullptr) {
    return 1;
  }
  const gradcal::gradient_calibration old = {0.8F, {1.02F, 1.0F, 0.98F}};
  const gradcal::size_triple measured = {192.5F, 191.0F, 147.0F};
  const gradcal::gradient_calibration updated =
      gradcal::recalibrate(old, acr->phantom_size, measured);
  std::printf(
      "%f %f %f %f %d %d\n", static_cast<double>(updated.grdunt),
      static_cast<double>(updated.grnorm[0]),
      static_cast<double>(updated.grnorm[1]),
      static_cast<double>(updated.grnorm[2]),
      gradcal::looks_exchanged(acr->phantom_size, measured) ? 1 : 0,
      gradcal::looks_exchanged(acr->phantom_size, {192.5F, 147.0F, 191.0F})
          ? 1
          : 0);
  return 0;
}
