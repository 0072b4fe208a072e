// The three gradient channels, their order and their names.
#ifndef GRADIENT_CALIBRATION_CHANNELS_H_
#define GRADIENT_CALIBRATION_CHANNELS_H_

#include <cstddef>

namespace gradcal {

// The channels in channel order: index 0 is X/0, index 1 is Z/1 and index 2
// is Y/2 (Z comes before Y).
inline constexpr std::size_t channel_count = 3;

// The gradient channels in channel order, named as the prompts name them.
// X/0 is the patient's left-right direction, Z/1 anterior-posterior and Y/2
// head-foot: patient axis i is channel i.
inline constexpr const char* channel_names[channel_count] = {"X/0", "Z/1",
                                                             "Y/2"};

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_CHANNELS_H_
