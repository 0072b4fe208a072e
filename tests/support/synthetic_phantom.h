// Makes synthetic MR images of a phantom's section, with a known truth, the
// way a scanner makes them: the section is rendered with area coverage on a
// fine grid, band-limited by truncating its spectrum to the image's matrix
// (which gives the partial-volume edges and the Gibbs ringing of a real
// image), and taken as the magnitude of the signal plus complex Gaussian
// noise.
#ifndef GRADIENT_CALIBRATION_TESTS_SYNTHETIC_PHANTOM_H_
#define GRADIENT_CALIBRATION_TESTS_SYNTHETIC_PHANTOM_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "measurement/phantom_measurement.h"

namespace gradcal_test {

// A dark structure inside the phantom (an insert, a bar, a wedge's block).
// It may reach into or beyond the wall: only the part inside the section is
// dark.
struct dark_insert {
  gradcal::section_shape shape = gradcal::section_shape::round;
  // Its centre, from the section's centre, and its full sizes, along the
  // section's own axes (the image's x and y when the section is not
  // rotated), in mm before the image scale.
  std::array<double, 2> centre_mm = {0.0, 0.0};
  std::array<double, 2> size_mm = {10.0, 10.0};
  double level = 0.0;  // its signal, as a fraction of the phantom's
};

// Everything that makes one image. The defaults are an ACR axial slice as
// the real scans show it: 190 mm round, centred, 256 x 256 pixels of
// 0.9765625 mm, band-limited, without noise or any disturbance.
struct phantom_scene {
  std::size_t rows = 256;
  std::size_t columns = 256;
  double row_spacing_mm = 0.9765625;     // between rows: along y
  double column_spacing_mm = 0.9765625;  // between columns: along x

  gradcal::section_shape shape = gradcal::section_shape::round;
  // Full sizes along the section's own axes, in mm: an ellipse's diameters
  // or a rectangle's sides.
  std::array<double, 2> size_mm = {190.0, 190.0};
  // The section's centre from the image's centre ((columns - 1) / 2,
  // (rows - 1) / 2 in pixels), along x and y, in mm.
  std::array<double, 2> offset_mm = {0.0, 0.0};
  // Positive turns the section's first axis from x towards y, as
  // section_measurement::rotation_degrees counts it.
  double rotation_degrees = 0.0;
  // The image scale along x and y: what a gradient error does. A 190 mm
  // section at scale 1.012 shows 192.28 mm. Applied about the section's
  // centre after the rotation.
  std::array<double, 2> scale = {1.0, 1.0};
  // Gradient non-linearity that bends the ends of a rectangle's long sides:
  // the short size grows with the fourth power of the distance along the
  // long sides, to bend_mm more at their ends than in their middle, which
  // keeps size_mm.
  double bend_mm = 0.0;

  std::vector<dark_insert> inserts;
  // The depth of a dark air cap on the anterior wall, in mm from the
  // section's most anterior point; 0 for none. `anterior` points anterior
  // in the image (x, y): the top of an axial image (small row index) by
  // default. The cap lies beyond a straight water line: on a round section
  // a cap, on a rectangle a layer along a whole side (no image can tell that
  // from a shorter section; a bubble on part of a side is a dark insert).
  double air_cap_mm = 0.0;
  std::array<double, 2> anterior = {0.0, -1.0};

  // A low-signal halo just outside the wall, as real scans show one (a
  // coil's or a wrap's signal, the wall's own): a band `halo_mm` wide
  // around the whole section at `halo_level` of the signal (0.1 for 10 %).
  // It is outside the phantom: the sizes do not include it.
  double halo_level = 0.0;
  double halo_mm = 0.0;

  // Smooth multiplicative coil shading: the signal changes linearly along
  // shading_direction (x, y in the image), by +-shading at the section's
  // ends (0.3 for +-30 %).
  double shading = 0.0;
  std::array<double, 2> shading_direction = {0.6, 0.8};
  // Coil shading from a corner, instead: above 0, the signal falls
  // linearly along shading_direction from `signal` where the section
  // reaches furthest against it (a corner of a rectangle) to this fraction
  // of it where the section reaches furthest along it.
  double shading_floor = 0.0;

  // Off-resonance: a field offset that grows linearly along the readout,
  // by off_resonance_hz_per_mm for each mm of the signal's true place from
  // the image's centre, where it is zero. Signal whose frequency is off by
  // f Hz appears f / pixel_bandwidth_hz pixels further along the readout,
  // so that one wall moves against the other: the size along the readout
  // grows by the factor 1 + off_resonance_hz_per_mm * spacing /
  // pixel_bandwidth_hz (the spacing along the readout), and nothing moves
  // along the phase encoding. readout_axis 0 reads out along x (the rows),
  // 1 along y (the columns).
  double off_resonance_hz_per_mm = 0.0;
  double pixel_bandwidth_hz = 130.0;
  std::size_t readout_axis = 0;

  double signal = 1000.0;  // the phantom's signal
  // The part of the signal that the section shows: less than 1 for a slice
  // that only partly lies inside the phantom, 0 for an image of noise only.
  double fill = 1.0;
  // Signal to noise: `signal` (not reduced by `fill`) over the sigma of each
  // of the noise's two Gaussian components. 0 for no noise.
  double snr = 0.0;
  std::uint64_t seed = 1;  // the same seed gives the same noise

  // False leaves out the band-limiting: the area coverage sampled at the
  // pixel centres, with ideal partial-volume edges and no ringing.
  bool band_limited = true;
  int oversampling = 4;  // fine grid points per pixel along each axis
  // A k-space filter, as scanners apply against the ringing: the kept
  // spectrum weighted by a raised cosine from 1 at its centre to
  // 1 - k_space_filter at its edges (1 for a Hann filter, 0 for none).
  // Symmetric, so that it widens the edges without moving them.
  double k_space_filter = 0.0;
  // True sets the band-limited signal's undershoot below zero to zero
  // before the noise, as a reconstruction does that keeps only the real
  // part and clips it: the air just outside the wall lies flat at the
  // noise floor instead of showing the ringing's first lobe.
  bool clip_undershoot = false;
};

// The structures of other makers' sagittal and coronal localizers of the
// ACR phantom, added to a rectangular scene (sizes in the section's axes,
// x along its first size, y along its second, the top wall at -y):
//   - two dark slots in the upper half, from beyond the top wall down to
//     40 mm below it, so that they open the wall;
//   - a wedge end along the lowest third of the left side, in two halves
//     at 60 % (upper) and 40 % (lower) of the signal, 25 mm deep;
//   - a dark bar across 5 mm tall just below the middle, from beyond the
//     left wall to 12 mm short of the right one.
phantom_scene with_wall_slots(phantom_scene scene);
phantom_scene with_wedge_end(phantom_scene scene);
phantom_scene with_bar_across(phantom_scene scene);
// Coil shading from the top right corner down to a quarter of the peak at
// the bottom left one, where the wedge end lies.
phantom_scene with_corner_shading(phantom_scene scene);

// Rings inside the wall, each inner one `ratio` times as bright as the one
// outside it: returns `scene` with `rings` rings of `ring_mm` added, a
// signal that brightens towards the wall as a coil's sensitivity makes it.
// No rings for `rings` below 1.
phantom_scene with_brightening(phantom_scene scene, int rings, double ring_mm,
                               double ratio);

// Returns a scene of 128 x 128 pixels of 1.953125 mm (a 250 mm field) at
// signal to noise 40, the defaults otherwise: small enough that tests which
// measure many images stay quick.
phantom_scene coarse_scene();

// Returns the image of a scene: `rows` x `columns` magnitude values, with
// the scene's spacings and the default geometry of image_plane otherwise.
gradcal::image_plane make_image(const phantom_scene& scene);

// The sizes the image of a scene shows, along the section's own axes: its
// size_mm times its scale, and along the readout times the off-resonance's
// stretch. Exact for an unrotated section, or one with the same scale and
// no off-resonance along x and y.
std::array<double, 2> true_size_mm(const phantom_scene& scene);

// The ACR phantom, a water-filled cylinder with its axis along head-foot,
// and what slices of it show.
struct cylinder_phantom {
  double diameter_mm = 190.0;
  double length_mm = 148.0;
};

// The scene of one slice through the cylinder, built on `base` (its
// matrix, spacings, noise, disturbances):
//   - axial, at `position_mm` along the axis from the cylinder's centre: a
//     round section of the full diameter, its fill the part of the slice's
//     thickness inside the cylinder (0 past the ends: noise only);
//   - sagittal, at `position_mm` left-right from the axis, rows along
//     anterior-posterior and columns head-foot: a rectangle of the full
//     length by the chord that the slice cuts, averaged over its thickness
//     (the partial-volume edge's centre), its fill the part of the
//     thickness that cuts the cylinder; fill 0 when it misses.
enum class cylinder_plane { axial, sagittal };
phantom_scene cylinder_slice(const cylinder_phantom& phantom,
                             cylinder_plane plane, double position_mm,
                             double thickness_mm, const phantom_scene& base);

}  // namespace gradcal_test

#endif  // GRADIENT_CALIBRATION_TESTS_SYNTHETIC_PHANTOM_H_
