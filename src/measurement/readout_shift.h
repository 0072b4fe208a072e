// How far an off-resonance moves an edge along the readout, and what one
// channel's sizes along the readout and along the phase encoding tell of it.
#ifndef GRADIENT_CALIBRATION_READOUT_SHIFT_H_
#define GRADIENT_CALIBRATION_READOUT_SHIFT_H_

#include "measurement/phantom_combination.h"

namespace gradcal {

// The proton's gyromagnetic ratio over 2 pi, in MHz per tesla.
inline constexpr double proton_mhz_per_tesla = 42.577;

// The field offset across the phantom that a readout size's sensitivity is
// stated for, in parts per million of the main field: what a good shim
// leaves.
inline constexpr double stated_offset_ppm = 0.1;

// Returns how far, in mm, a field `offset_ppm` off the main field of
// `field_tesla` moves signal along the readout at `bandwidth_hz_per_pixel`
// with pixels of `readout_spacing_mm` along it: the offset's frequency
// (offset_ppm 1e-6 times proton_mhz_per_tesla 1e6 times the field) over the
// bandwidth, in pixels, times the spacing. An offset that differs by that
// between the phantom's two walls changes the size along the readout by
// as much. A field, bandwidth or spacing that is not a positive finite
// number, or an offset that is not finite, gives a result that is not a
// number.
double readout_shift_mm(double field_tesla, double bandwidth_hz_per_pixel,
                        double readout_spacing_mm, double offset_ppm);

// What off-resonance did to one channel: its size along the readout less
// its size along the phase encoding, which off-resonance does not move.
struct off_resonance_effect {
  bool measured = false;
  double effect_mm = 0.0;
  double uncertainty_mm = 0.0;  // standard
};

// Returns the readout combination's size less the phase-encoded one's, with
// the standard uncertainty of that difference. Of `one_geometry` sizes (all
// of them of one frame of reference, orientation and positions), each
// shared part of the budget (spread, sampling, trend, tilt) is one error
// that both carry, and only the difference of the two parts remains; the
// edges and the scatter are independent. Either combination not measured,
// or a size or part that is not finite: measured false.
off_resonance_effect readout_against_phase(const channel_result& readout,
                                           const channel_result& phase,
                                           bool one_geometry);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_READOUT_SHIFT_H_
