// Combines the measured slices of a phantom into sizes by what the phantom's
// geometry says each slice shows, each with its standard uncertainty, and
// the sizes of several stacks into one per channel.
#ifndef GRADIENT_CALIBRATION_PHANTOM_COMBINATION_H_
#define GRADIENT_CALIBRATION_PHANTOM_COMBINATION_H_

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/patient_geometry.h"
#include "measurement/section_types.h"

namespace gradcal {

// A size taken over several measurements.
struct combined_size {
  bool measured = false;
  double size_mm = 0.0;
  std::size_t count = 0;     // measurements that entered it
  double residual_mm = 0.0;  // the median residual_mm of those measurements
};

// A slice whose residual_mm exceeds both this many times its stack's median
// residual and slice_residual_floor_mm is left out of its stack.
inline constexpr double slice_residual_factor = 3.0;
inline constexpr double slice_residual_floor_mm = 0.1;

// One channel's size from the stacks that give it.
struct channel_size {
  combined_size size;
  bool disagree = false;  // the stacks' sizes disagree
};

// The k-space filter (apodisation) that an acquisition states in its
// KSpaceFiltering: it widens the edges, and how far the edge model then
// misses the wall depends on it.
enum class k_space_filter {
  not_stated,
  none,     // "NONE"
  hamming,  // "HAMMING"
  hann,     // "HANNING", "HANN"
  other,    // stated, but not one the edge model was tried with
};

// Returns the filter that a file's KSpaceFiltering names, upper or lower
// case, spaces around it ignored: not_stated for an empty text, other for a
// name not listed above ("FERMI", "RIESZ", "USER", ...).
k_space_filter filter_named(std::string_view stated);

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
  // Unit vectors in the patient along the image's rows and down its
  // columns, for the phantom's tilt from the sections' centres.
  std::array<patient_vector, 2> directions = {patient_vector{1.0, 0.0, 0.0},
                                              patient_vector{0.0, 1.0, 0.0}};
  // As the series' files state it: it sets the edge definition's term.
  k_space_filter filter = k_space_filter::not_stated;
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

// A size's standard uncertainty in its named parts, in mm; the total is
// their root sum of squares.
//   - edges: the noise of the fitted edges, over the root of the slices;
//   - spread: how far the slices scatter about their trend beyond that
//     noise, over the root of the slices;
//   - sampling: where the wall lies between the pixels (round_ or
//     rectangular_phase_error_pixels, and edge_model_noise_factor times the
//     slices' noise unless the acquisition is stated unfiltered), the same
//     in every slice of one geometry;
//   - edge definition: how far the edge model's wall lies from the true
//     one under the acquisition's k-space filter (edge_definition_pixels),
//     the same in every slice of one geometry;
//   - trend: the size's drift along the stack carried from the slices to
//     the position the size is given at;
//   - tilt: the uncertainty of the correction for a tilted phantom;
//   - scatter: of a channel only, the widening when its stacks scatter
//     more than their uncertainties allow.
// Of these, edges alone is independent between stacks of one geometry (the
// same frame of reference, orientation and positions): the others they
// share, and combining them does not shrink those.
struct uncertainty_budget {
  double edges_mm = 0.0;
  double spread_mm = 0.0;
  double sampling_mm = 0.0;
  double edge_definition_mm = 0.0;
  double trend_mm = 0.0;
  double tilt_mm = 0.0;
  double scatter_mm = 0.0;
};

// The budget's named parts, in the order every output lists them: the name
// as the JSON and the history key it, the words of the printout, and the
// part itself.
struct budget_part {
  const char* name;
  const char* words;
  double uncertainty_budget::*part;
};
inline constexpr budget_part budget_parts[] = {
    {"edges", "edges", &uncertainty_budget::edges_mm},
    {"spread", "spread", &uncertainty_budget::spread_mm},
    {"sampling", "sampling", &uncertainty_budget::sampling_mm},
    {"edge_definition", "edge definition",
     &uncertainty_budget::edge_definition_mm},
    {"trend", "trend", &uncertainty_budget::trend_mm},
    {"tilt", "tilt", &uncertainty_budget::tilt_mm},
    {"scatter", "scatter", &uncertainty_budget::scatter_mm},
};

// Returns the root sum of squares of the budget's parts.
double total_of(const uncertainty_budget& budget);

// Returns the budget's parts that stacks of one geometry share, as a root
// sum of squares: all but edges and scatter.
double shared_part_of(const uncertainty_budget& budget);

// No geometry shared with another stack.
inline constexpr std::size_t own_geometry = static_cast<std::size_t>(-1);

// One slice's size as it entered a stack's size, for a plot of the drift:
// its position along the stack's normal, its size along the axis (divided
// by the tilt's lengthening where the phantom is tilted) and the slice's
// own standard uncertainty. `used` is false for an outlier left out.
struct size_point {
  double position_mm = 0.0;
  double size_mm = 0.0;
  double uncertainty_mm = 0.0;
  bool used = true;
};

// A slice that a rule left out of its stack's sizes: where it lies, as its
// stack_slice gives it, and why, a phrase with its figure, the rule's limit
// and the rule's name ("its residual 0.412 mm is above the 0.300 mm
// allowed, 3 times the stack's median: the residual rule").
struct left_out_slice {
  double position_mm = 0.0;
  std::string why;
};

struct stack_size {
  size_meaning meaning = size_meaning::chord;
  bool used = false;  // enters its channel's size
  double size_mm = 0.0;
  double uncertainty_mm = 0.0;  // standard uncertainty: total_of(budget)
  std::size_t slices = 0;       // slices that entered size_mm
  double residual_mm = 0.0;     // the median residual of those slices
  // When not used, why, as a lower-case phrase with its figures: "the plane
  // lies 20.0 mm from the cylinder's axis, at most 2 mm allowed".
  std::string why_not;
  uncertainty_budget budget;
  // Stacks whose sizes carry the same geometry index (the index of the
  // first stack of that geometry) share the budget's shared parts;
  // own_geometry shares nothing.
  std::size_t geometry = own_geometry;
  // Where along the stack's normal the size is given: the position nearest
  // the magnet's isocentre (0) that the slices reach.
  double position_mm = 0.0;
  bool at_isocentre = false;        // the slices span position 0
  bool drift_known = false;         // two or more positions: a line was fitted
  double drift_mm_per_100mm = 0.0;  // the fitted line's slope
  // The size before the tilt's correction, as the slices measured it.
  double uncorrected_mm = 0.0;
  // Of a used size, the slices it was fitted to, in the stack's order; the
  // fitted line runs through size_mm at position_mm with the drift's slope
  // (a sphere's sizes are its sections' chords, without a line).
  std::vector<size_point> points;
  // The slices that its outlier test left out, their why without the axis
  // ("size 191.20 mm, ...").
  std::vector<left_out_slice> outliers;
};

// A round stack's phantom axis, from the sections' centres along the stack.
struct phantom_tilt {
  bool known = false;    // two or more positions at least 1 mm apart
  double degrees = 0.0;  // between the axis and the stack's normal
  double uncertainty_degrees = 0.0;
  // The axis' slope along each image axis (along_rows, along_columns) per
  // mm along the normal.
  std::array<double, 2> slope = {0.0, 0.0};
};

struct stack_result {
  phantom_form form = phantom_form::cylinder_across;
  std::array<stack_size, 2> sizes = {};  // indexed by along_rows, ...
  phantom_tilt tilt;  // of a cylinder cut across; not known otherwise
  // Every slice left out by the residual rule or by a size's outlier test
  // (named by its channel: "its X/0 size 191.20 mm ..."), in that order.
  std::vector<left_out_slice> left_out;
};

// Two stacks have one geometry, and share their sampling, edge definition
// and trend, when
// they have the same non-empty frame of reference, the same channels and
// normal, and the same number of usable positions, each within this of the
// other's.
inline constexpr double same_position_mm = 0.5;

// A round section in images turned about their normal (rows and columns
// off the patient axes) is read along the patient axes: the turn's mixing
// of the two channels is taken out (for a 190 mm section whose channels
// differ by 2 %, 0.115 mm at 10 degrees; by 4 %, 0.23 mm), and noise-free
// synthetic images turned by 3 to 10 degrees, their channels 2 and 4 %
// apart, at 0.98 and 1.95 mm pixels, read within 0.01 mm of the truth
// after it, as images not turned do. This fraction of the correction is
// carried in the tilt's term.
inline constexpr double turn_error_fraction = 0.05;

// A phantom whose axis is tilted further than this from a round stack's
// normal is not measured from it.
inline constexpr double largest_tilt_degrees = 10.0;

// The method's own error, in pixels of the axis measured, in the parts
// that every slice of one geometry shares. Synthetic images of the
// acquisition's point-spread function at 0.98 and 1.95 mm pixels, 190 mm
// round and 185 x 148 mm rectangular, shifted by eighths of a pixel along
// rows and columns, without noise:
//   - unfiltered, the sizes spread with the phase by 0.002 pixel (round)
//     and 0.006 (rectangular) about a bias of -0.004 and 0.000: the phase
//     error (sampling) and the unfiltered edge definition below;
//   - with a Hamming or Hann filter (their figures agree within 0.005
//     pixel), round sections read 0.035-0.038 pixel short (spread 0.011),
//     rectangular ones 0.02-0.05 pixel short with a spread of 0.12-0.16 that
//     follows the phase (from +0.16 to -0.36 at the worst phase): the edge
//     model is an unfiltered step. The root-mean-square error, 0.04 and
//     0.16 pixel, is carried whole: the edge definition carries what it
//     leaves beyond the phase error. A filter not stated, or one the model
//     was not tried with, is carried as the largest of these.
inline constexpr double round_phase_error_pixels = 0.01;
inline constexpr double rectangular_phase_error_pixels = 0.015;
inline constexpr double round_unfiltered_edge_pixels = 0.005;
inline constexpr double rectangular_unfiltered_edge_pixels = 0.01;
inline constexpr double round_filtered_error_pixels = 0.04;
inline constexpr double rectangular_filtered_error_pixels = 0.16;

// A round section under a stated Hamming or Hann filter reads short by the
// same amount at every phase (0.035-0.038 pixel, the filters within 0.003 of
// each other): that much is added to its diameters along both image axes,
// and the edge definition carries what is left, the root mean square of the
// remaining spread (0.011) and of the range between the two filters. A
// rectangle's error follows the phase and is carried, not corrected.
inline constexpr double round_filter_shortfall_pixels = 0.0365;
inline constexpr double round_corrected_filter_error_pixels = 0.015;

// Returns what a round section's diameters read short in pixels under
// `filter`: round_filter_shortfall_pixels for a stated Hamming or Hann
// filter, 0 for any other, not stated included.
double round_filter_shortfall(k_space_filter filter);

// Returns the edge definition's term in pixels for a section of `shape`
// under `filter`: the unfiltered figure for none; for a round section
// under a stated Hamming or Hann filter, corrected by its shortfall, the
// corrected error beyond the phase error; for any other (not stated and
// other included) the filtered error beyond the phase error, the root of
// the difference of their squares.
double edge_definition_pixels(section_shape shape, k_space_filter filter);
// The edge model's error grows with how badly it fits the edges, which a
// slice's noise (below) shows: a filtered round section reads 0.04 pixel
// short at SNR 240 and 0.12 at SNR 15, two and a half to three times one
// slice's noise, the same in every slice. The sampling term carries this
// many times the slices' root-mean-square noise beside the fixed part,
// except of a stack stated unfiltered (k_space_filter::none): its edges are
// the model's own step, and synthetic unfiltered series at SNR 15 to 240
// miss by no more than their noise (at SNR 240 by 0.004 pixel, where this
// part stated 0.04).
inline constexpr double edge_model_noise_factor = 2.0;
inline constexpr double slice_error_pixels = 0.01;
// How far one slice's size may differ from another's beyond their noise,
// for the outlier test: the same synthetic images without a filter, at
// random offsets, sub-pixel phases and scales, spread by 0.010 pixel (root
// mean square) for round sections and 0.014 for rectangular ones.
inline constexpr double slice_phase_error_pixels = 0.015;
// One slice's noise: its residual over the root of its used edge points,
// times sqrt(8) (the two opposite walls, each fitted from a quarter of the
// points) and a factor for the outline's other parameters. The synthetic
// images measure it as 1.3 for an ellipse and 1.8 for four lines; the four
// lines' factor is raised to cover dark structures, shading and bent ends,
// which raise the residual less than the error.
inline constexpr double round_noise_factor = 1.5;
inline constexpr double rectangular_noise_factor = 2.5;

// A section's size is told to change with the slice's position like a
// circle's chord, (size / 2)^2 = a + b * p + c * p^2 with c near -1, or to
// stay, c near 0, when the fitted c lies nearer that value and its standard
// error is at most this; otherwise the slices cannot tell.
inline constexpr double largest_curvature_error = 0.25;
// Of a sphere, slices whose size is below this fraction of the largest are
// left out of its fit: near the poles the size changes steeply with the
// position, and the slice's thickness blurs the section.
inline constexpr double sphere_least_size_fraction = 0.7;
// The width of a cylinder cut along its axis counts only in slices whose
// plane lies within this of the axis.
inline constexpr double largest_axis_distance_mm = 2.0;
// Of the sizes that should be one (a cylinder's diameter or length, a box's
// side), a slice further from their trend along the stack than this many
// robust standard deviations, than this many of its own uncertainty and
// than size_outlier_floor_mm is left out. The floor keeps the slow drift of
// a size with the gradients' non-linearity, which bends away from a
// straight line towards a stack's ends by a tenth of a millimetre.
inline constexpr double size_outlier_factor = 4.0;
inline constexpr double size_outlier_floor_mm = 0.3;

// Returns, for each stack in order, what its slices show, the size of
// each axis with its uncertainty budget, and the slices that the residual
// rule and the outlier tests left out, each with why. The rules:
//   - slices with a fault, a size or residual that is not a finite number,
//     or a residual above both slice_residual_factor times the stack's
//     median and slice_residual_floor_mm are left out;
//   - of round sections in images turned about their normal (the rows
//     off their patient axis by the turn that stack.directions give),
//     each slice's diameters are first taken along the patient axes, the
//     turn's mixing of the two solved out, with turn_error_fraction of the
//     correction carried in the tilt's term. Of a cylinder cut across
//     (below), the tilt's lengthening along the image axes comes out of
//     each diameter before the turn's solution, so that a plane both
//     tilted and turned reads as one only tilted or only turned;
//   - mostly round sections: a sphere when the size of both axes falls off
//     with the position like a chord of a circle (decided as for
//     largest_curvature_error, from at least three positions), its diameter
//     the top of the fitted parabola of (size / 2)^2, 2 * sqrt(a - b^2 / 4c);
//     c is fitted, not fixed at -1, since a gradient error between the slice
//     channel and the image's channel changes it. Otherwise (also with one
//     or two slices) a cylinder cut across: its axis' tilt from the stack's
//     normal fitted to the sections' centres (a straight line against the
//     position, from two positions at least), each slice's diameter along
//     an image axis divided by how much longer the tilt makes it (the
//     section is an ellipse of D / cos(tilt) along the tilt's direction),
//     and the stack refused beyond largest_tilt_degrees, naming the tilt;
//   - mostly rectangular: a box when neither axis' size falls off like a
//     chord and both are told to stay. Otherwise a cylinder cut along its
//     axis. Its width is the side across the cylinder's axis where round
//     stacks of the same frame of reference give the axis' direction (their
//     normal); otherwise the side that falls off like a chord; otherwise
//     the one not along head-foot (channel 2); otherwise neither side is
//     used. Its length is the other side. Its width is used only in slices
//     within largest_axis_distance_mm of the axis that the centres of round
//     sections across it (another stack, same non-empty frame of reference)
//     locate, with the slice's distance from the axis added back, as the
//     half chord's Pythagoras gives it; without such sections it is a chord
//     and not used;
//   - a size that every slice shows (a cylinder's diameter or length, a
//     box's side) is the least-squares straight line through the slices
//     against their position, without outliers (size_outlier_factor, from
//     the line that the repeated median fits), taken at position 0, the
//     magnet's isocentre, where the slices span it, else at their nearest
//     end (at_isocentre false); one position gives its mean.
// The budget: edges, the slices' noise (their residual over the root of
// their edge points, times a factor for the outline, at least
// slice_error_pixels; of a round section whose own axes the turn or the
// tilt turns away from the image's, the residual less the misfit that an
// ellipse along the image's axes leaves it) over the root of their count;
// spread, their variance about the line (about the mean for two slices) beyond
// that noise, over the root of their count; trend, the line's uncertainty
// carried from the slices' mean position to the size's; sampling, round_ or
// rectangular_phase_error_pixels with edge_model_noise_factor times the
// slices' root-mean-square noise (not of a stack stated unfiltered); edge
// definition, edge_definition_pixels
// of the sections' shape and the stack's filter; tilt, the change of the tilt's
// correction over the tilt's uncertainty; for a sphere, edges as the
// parabola's fit carries them. A pixel's size along an axis is the size in
// mm over its size line's length in pixels, or 1 mm where the section has
// no size lines. Each size's geometry is the index of the first stack of
// the same geometry (same_position_mm). A stack without usable slices, or
// whose sizes overflow the arithmetic, gives sizes with used false and
// why_not saying so.
std::vector<stack_result> combine_stacks(
    const std::vector<stack_input>& stacks);

// Series of one study whose sizes of one channel spread by more than the
// first limit (in per cent of the result) get a note; by more than the
// second, they are of different phantoms or set-ups and are not combined.
inline constexpr double series_note_percent = 0.5;
inline constexpr double series_refusal_percent = 2.0;
// Two stacks of one channel whose sizes mean the same (two diameters, two
// lengths) further apart than this many times the root sum of squares of
// their uncertainties are not one measurement that scatters: they were
// taken in two calibration states (before and after a change of the
// gradients), and are not combined. Sizes of different meanings are not
// held to it: a diameter and a width differ also by what the uncertainties
// do not hold (a thick slice along a cylinder reads its width short by
// about thickness^2 / (16 radius), 0.07 mm at 10 mm across 190 mm).
inline constexpr double separate_states_factor = 3.0;

enum class series_agreement {
  agree,
  note,    // spread beyond series_note_percent
  states,  // a pair apart beyond separate_states_factor, within
           // series_refusal_percent: two calibration states
  refuse,  // spread beyond series_refusal_percent: two phantoms or set-ups
};

struct channel_result {
  bool measured = false;
  double size_mm = 0.0;
  double uncertainty_mm = 0.0;
  std::size_t series = 0;       // sizes that entered it
  double spread_percent = 0.0;  // largest minus smallest, of size_mm
  // Of the pair of sizes of the same meaning furthest apart in units of
  // their uncertainties: their distance over the root sum of squares of the
  // two uncertainties; 0 without such a pair.
  double largest_separation = 0.0;
  series_agreement agreement = series_agreement::agree;
  // uncertainty_mm in its parts: each the part of the stacks' own that the
  // combination carries, and the scatter's widening.
  uncertainty_budget budget;
};

// Returns one channel's size from the used sizes of several stacks: the
// mean of least variance for their covariance, in which two sizes of one
// geometry (the same geometry index, not own_geometry) share the products
// of their shared parts (spread, sampling, edge definition, trend, tilt)
// and all others are
// independent, so that a stack of many slices that agree outweighs one
// slice and two stacks of one geometry do not shrink what they share;
// where that mean would weigh a size below zero (shared parts of very
// different sizes), each is weighed by the inverse of its own variance
// instead, and the mean's variance is the covariance those weights carry,
// w^T C w. A size's own part is what its total leaves beyond its shared parts
// (all of it for a size given with its total only). Its uncertainty is that of
// the mean, in parts (each w^T C_part w), widened by how far the sizes scatter
// beyond their covariance (the root of chi-square over its degrees of
// freedom, when above 1: the budget's scatter). The agreement: refuse beyond
// series_refusal_percent, else states when two sizes of the same meaning
// lie further apart than separate_states_factor times the root sum of
// squares of their uncertainties, else note beyond series_note_percent.
// Sizes with used false are
// passed over. No used size, a used size or uncertainty that is not a
// positive finite number, or sizes so far apart that the result
// overflows: measured false.
channel_result combine_channel(const std::vector<stack_size>& sizes);

// A measured size judged against the phantom's true size.
struct size_verdict {
  double deviation_percent = 0.0;    // (size - true) / true, in per cent
  double uncertainty_percent = 0.0;  // the size's uncertainty, likewise
  // The deviation lies within twice its uncertainty: what the scan cannot
  // tell from no deviation, so that a change would be noise.
  bool within_noise = false;
  bool tolerance_given = false;
  bool within_tolerance = false;  // |deviation| <= the tolerance
};

// Returns the verdict on a size of `size_mm` +- `uncertainty_mm` against
// `true_mm`, and against a site's tolerance in per cent when
// `tolerance_percent` is above 0. A true size that is not a positive finite
// number gives deviations that are not numbers and neither "within".
size_verdict judge_size(double size_mm, double uncertainty_mm, double true_mm,
                        double tolerance_percent);

// Returns the verdict on one size as the printout and the report say it:
// "-0.39 % ± 0.02 % of 190.00 mm: beyond what the scan can measure", or
// "...: within what the scan can measure: a change would be noise", and
// with a tolerance "; within the tolerance of 0.2 %" or "; outside the
// tolerance of 0.2 %".
std::string verdict_text(const size_verdict& verdict, double true_mm,
                         double tolerance_percent);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_PHANTOM_COMBINATION_H_
