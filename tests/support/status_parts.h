// A status taken apart, for tests whose tables hold a fault and a phrase.
#ifndef GRADIENT_CALIBRATION_TESTS_STATUS_PARTS_H_
#define GRADIENT_CALIBRATION_TESTS_STATUS_PARTS_H_

#include <string>
#include <utility>

#include "base/status.h"

namespace gradcal_test {

// Returns the fault of `outcome`, with its phrase put in `why`.
template <typename Fault>
Fault fault_of(gradcal::status<Fault> outcome, std::string& why) {
  why = std::move(outcome.phrase);
  return outcome.fault;
}

}  // namespace gradcal_test

#endif  // GRADIENT_CALIBRATION_TESTS_STATUS_PARTS_H_
