// Measures a phantom's section in one image given as a plain pixel array
// with its geometry.
#ifndef GRADIENT_CALIBRATION_PHANTOM_MEASUREMENT_H_
#define GRADIENT_CALIBRATION_PHANTOM_MEASUREMENT_H_

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/patient_geometry.h"
#include "measurement/section_types.h"

namespace gradcal {

// Measures the phantom's section in one image.
//
// The phantom is found as the largest connected region above a threshold
// halfway between the background and phantom levels (of a two-class split
// of the histogram), grown into the connected pixels that stand clear of
// the background's noise, so that its dark parts belong to it, with its
// holes filled; it must stand out from the background's noise. Each row and
// column that crosses its boundary steeply (within about 45 degrees of the
// boundary's normal) gives one edge point on each side, found along that line
// of pixels: the least-squares position of the ideal band-limited step (the
// image of an edge that a matrix of whole pixels gives) from the local level
// inside the wall to the one outside, through the pixels from 1.5 pixels inside
// the edge to 0.6 outside. That is exact for a band-limited image whatever the
// edge's position between the pixels, and blind to the undershoot further out,
// which magnitude images rectify and some scanners clip. Air outside counts
// as no signal, and the fit expects the noise floor of a magnitude image,
// whose noise is estimated from the background. Where the wall's outward
// profile, averaged over the edge points, shows a low-signal halo just
// outside the wall (find_halo), the points are placed again with the
// halo's level and width in the step's model, and the outline fitted again
// to them (kept unless that fit fails). Both outlines are fitted
// robustly in mm, leaving out edge points further than three robust
// standard deviations (at least 0.1 mm) until the set stands; an ellipse
// that fits the points well is kept, otherwise the outline that fits them
// better. A fit whose residual_mm exceeds 1 mm is an unclear edge, and so is
// one that does not match the region found: on each side, a quarter of the
// rows or columns crossing its middle must find the region's boundary
// within 2 pixels (1 mm in images of finer pixels) of the outline, and no
// more than a tenth may find it further outside (an outline that leaves
// out part of the phantom's signal). fault_text then gives both sizes.
//
// The geometry beyond the two spacings is not used. Never fails on any input
// (any size, NaN, infinities, constant images); on a fault, only `fault` is
// meaningful.
section_measurement measure_section(const image_plane& image);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_PHANTOM_MEASUREMENT_H_
