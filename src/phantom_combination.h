// Combines the measured slices of a phantom into sizes by what the phantom's
// geometry says each slice shows, each with its standard uncertainty, and
// the sizes of several stacks into one per channel.
#ifndef GRADIENT_CALIBRATION_PHANTOM_COMBINATION_H_
#define GRADIENT_CALIBRATION_PHANTOM_COMBINATION_H_

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "phantom_measurement.h"

namespace gradcal {

// One measured slice of a stack.
struct stack_slice {
  double position_mm = 0.0;       // along the stack's normal
  patient_vector centre_mm = {};  // the section's centre in the patient
  section_measurement section;    // without a fault; edges may be empty
};

// A stack: the slices of one series in one orientation, in one frame of
// reference. Stacks of one frame of reference share their coordinates, so
// that sections across a cylinder can locate its axis for sections along it.
struct stack_input {
  std::array<std::size_t, 2> channels = {};  // of along_rows, along_columns
  std::size_t normal_channel = 0;            // the channel across the plane
  std::string frame_of_reference;            // empty when the file gave none
  std::vector<stack_slice> slices;           // in any order
};

// What the slices of a stack show of the phantom.
enum class phantom_form {
  cylinder_across,  // round sections of one size: a cylinder cut across
  sphere,           // round sections that shrink away from one position
  cylinder_along,   // rectangular sections whose width is a chord
  box,              // rectangular sections whose widths stay in every slice
};

// What one axis' size of a stack means.
enum class size_meaning {
  diameter,  // of a cylinder cut across, or of a sphere from its chords
  length,    // of a cylinder cut along its axis, or a side of a box
  width,     // of a cylinder, in a plane through its axis
  chord,     // a cylinder's width off its axis, or with no axis located:
             // never used as a diameter
};

struct stack_size {
  size_meaning meaning = size_meaning::chord;
  bool used = false;  // enters its channel's size
  double size_mm = 0.0;
  double uncertainty_mm = 0.0;  // standard uncertainty
  std::size_t slices = 0;       // slices that entered size_mm
  double residual_mm = 0.0;     // the median residual of those slices
  // When not used, why, as a lower-case phrase with its figures: "the plane
  // lies 20.0 mm from the cylinder's axis, at most 2 mm allowed".
  std::string why_not;
};

struct stack_result {
  phantom_form form = phantom_form::cylinder_across;
  std::array<stack_size, 2> sizes = {};  // indexed by along_rows, ...
};

// Returns, for each stack in order, what its slices show and the size of
// each axis with its uncertainty.
std::vector<stack_result> combine_stacks(
    const std::vector<stack_input>& stacks);

// Series of one study whose sizes of one channel spread by more than the
// first limit (in per cent of the result) get a note; by more than the
// second, they are of different phantoms or set-ups and are not combined.
inline constexpr double series_note_percent = 0.5;
inline constexpr double series_refusal_percent = 2.0;

enum class series_agreement { agree, note, refuse };

struct channel_result {
  bool measured = false;
  double size_mm = 0.0;
  double uncertainty_mm = 0.0;
  std::size_t series = 0;       // sizes that entered it
  double spread_percent = 0.0;  // largest minus smallest, of size_mm
  series_agreement agreement = series_agreement::agree;
};

// Returns one channel's size from the used sizes of several stacks, each
// weighed by how well it is determined. No sizes: measured false.
channel_result combine_channel(const std::vector<stack_size>& sizes);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_PHANTOM_COMBINATION_H_
