// Checks of typed values for the likely mistakes of an operator.
#ifndef GRADIENT_CALIBRATION_PLAUSIBILITY_H_
#define GRADIENT_CALIBRATION_PLAUSIBILITY_H_

#include "calculator/calibration_types.h"

namespace gradcal {

// On a working scanner the gradients are off by a few per cent. A measured
// size further than this from the phantom's true size is more often a typing,
// ordering or phantom mistake than a real gradient error.
inline constexpr double plausible_difference_percent = 5.0;

// What is wrong with a single value, if anything.
enum class value_problem {
  none,
  zero,
  negative,
  infinite,
  not_a_number,
};

// Returns the problem of a size, true or measured: zero (of either sign),
// negative, infinite or NaN; none for a positive finite size.
value_problem size_problem(float size);

// Returns the problem of a calibration value in force (grdunt, grnorm):
// zero, infinite or NaN. A negative value may be meant, so it has none.
value_problem calibration_problem(float value);

// Returns measured_size as a percentage difference from true_size, rounded
// to two decimals as the warnings show it: +5 for 105 against 100, -22.63
// for 147 against 190. Meant for sizes without a size_problem; otherwise it
// gives what IEEE arithmetic gives (an infinity or NaN).
double percent_difference(float measured_size, float true_size);

// Returns true when the difference, rounded to two decimals as the warnings
// show it, is more than plausible_difference_percent: 5.00 % still fits,
// 5.01 % does not, however the typed sizes round to floats. False whenever
// either size has a size_problem.
bool differs_too_much(float measured_size, float true_size);

// Returns true when the measured sizes do not all fit the true ones, but
// would with the measured Z/1 and Y/2 sizes exchanged: the operator most
// likely typed them in the order X, Y, Z, or chose the other placement of the
// phantom. False whenever any size has a size_problem.
bool looks_exchanged(const size_triple& phantom_size,
                     const size_triple& measured_size);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_PLAUSIBILITY_H_
