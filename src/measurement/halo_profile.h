// Finds a low-signal halo just outside the phantom's wall from the wall's
// outward profile, averaged over the edge points around the outline.
#ifndef GRADIENT_CALIBRATION_HALO_PROFILE_H_
#define GRADIENT_CALIBRATION_HALO_PROFILE_H_

#include <vector>

#include "base/patient_geometry.h"
#include "measurement/edge_points.h"
#include "measurement/outline_fit.h"
#include "measurement/phantom_region.h"

namespace gradcal {

// A halo found: a band of `level` times the local level inside the wall,
// from the wall to `width_mm` beyond it along the wall's normal.
struct halo_band {
  bool found = false;
  double level = 0.0;
  double width_mm = 0.0;
};

// A halo this faint moves the edge points by under a hundredth of a pixel
// and is not sought; one narrower than this many pixels cannot be told
// from the wall's own blur (a k-space filter's wider edge fits as a halo
// half as bright as the phantom, one pixel wide). One brighter than this
// is not a low-signal halo.
inline constexpr double least_halo_level = 0.03;
inline constexpr double most_halo_level = 0.3;
inline constexpr double least_halo_width_pixels = 1.5;

// The halo outside the wall of the section that `fit` outlines, from the
// pixels across the wall at its edge points (`points`, those that the fit
// used, on lines within about 15 degrees of the outline's normal, at most
// 192 of them spread around it): each profile taken relative to the median
// level from 1.5 to 7.5 pixels inside the wall, all binned by their
// distance from their edge point and fitted by least squares as a
// magnitude image shows the band-limited wall, without a halo and with
// one. The model without a halo takes a shift of the edge points along
// each image axis, and the undershoot beyond the wall rectified or
// clipped, whichever fits better; the halo's model, of that kind, adds the
// halo's level and width (the halo moved the points outwards). A halo is
// found when its level lies between least_halo_level and most_halo_level,
// it is at least least_halo_width_pixels wide and it leaves at most 0.9 of
// the squares of the fit without it. None is found from fewer than 24
// usable profiles, for an outline that is not finite, or for any odd input.
halo_band find_halo(const image_plane& image, const phantom_region& region,
                    const std::vector<wall_point>& points,
                    const fitted_outline& fit);

// For each point, how far the halo reaches along its line, in pixels: the
// width over the spacing along the line, over the cosine between the line
// and the outline's normal at the point (at least 0.5).
std::vector<double> halo_reach_pixels(const std::vector<wall_point>& points,
                                      const fitted_outline& fit,
                                      double width_mm, double dx, double dy);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_HALO_PROFILE_H_
