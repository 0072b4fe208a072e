// The sizes and calibration values that every part of the program shares.
#ifndef GRADIENT_CALIBRATION_CALIBRATION_TYPES_H_
#define GRADIENT_CALIBRATION_CALIBRATION_TYPES_H_

#include <array>

#include "base/channels.h"

namespace gradcal {

// Three sizes in millimetres, one per gradient channel, in channel order:
// index 0 is X/0, index 1 is Z/1 and index 2 is Y/2 (Z comes before Y).
// Used both for the true size of a phantom and for the size measured.
using size_triple = std::array<float, channel_count>;

// The calibration values of the scanner's gradients. `grdunt` acts on all
// three channels; `grnorm` holds one normalisation factor per channel, in
// channel order. Channel 1 (Z/1) is the reference: its factor is 1.
struct gradient_calibration {
  float grdunt = 0.0F;
  std::array<float, channel_count> grnorm = {0.0F, 0.0F, 0.0F};
};

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_CALIBRATION_TYPES_H_
