/*
 * Prepares what the report draws of one slice. picture_for_report counts the edge points, chooses
 * the grey window on the full slice, reduces the pixels by a whole factor and moves a copy of the
 * measurement into the reduced picture's coordinates. The close-ups are cut from the full slice
 * with the original measurement, so two coordinate systems are in use side by side: points in
 * `measured` are slice pixels, points in the returned picture are not.
 */
#include "study/slice_picture.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace gradcal {
namespace {

// The close-ups of the wall: each shows this much of the slice around an
// end of a measured size, at most close_up_half_pixels either side, at this
// size on the page.
constexpr double close_up_half_mm = 10.0;
constexpr std::size_t close_up_half_pixels = 200;

// ---- The picture kept of a slice ---------------------------------------

// Returns `slice` reduced by `factor`: each pixel the mean of the finite
// values of its block, NaN for a block without one.
image_plane reduced(const image_plane& slice, std::size_t factor) {
  if (factor <= 1) {
    return slice;
  }
  // The geometry without the pixels: a copy of a large slice's pixels
  // would double the run's peak for a moment.
  image_plane picture;
  picture.row_direction = slice.row_direction;
  picture.column_direction = slice.column_direction;
  picture.position_mm = slice.position_mm;
  // Rounded up, so that a partial block at the edge gets a pixel: 1025 rows at factor 2 give 513,
  // the last made of one row.
  picture.rows = (slice.rows + factor - 1) / factor;
  picture.columns = (slice.columns + factor - 1) / factor;
  picture.row_spacing_mm = slice.row_spacing_mm * static_cast<double>(factor);
  picture.column_spacing_mm =
      slice.column_spacing_mm * static_cast<double>(factor);
  picture.pixels.assign(picture.rows * picture.columns, 0.0F);
  // One picture row is summed at a time, so the extra memory is a single row of blocks; double
  // keeps the sums of many float values exact enough.
  std::vector<double> sums(picture.columns);
  std::vector<std::size_t> counts(picture.columns);
  for (std::size_t r = 0; r < picture.rows; ++r) {
    std::fill(sums.begin(), sums.end(), 0.0);
    std::fill(counts.begin(), counts.end(), std::size_t{0});
    const std::size_t last_row = std::min(slice.rows, (r + 1) * factor);
    for (std::size_t sr = r * factor; sr < last_row; ++sr) {
      const float* row = slice.pixels.data() + sr * slice.columns;
      for (std::size_t sc = 0; sc < slice.columns; ++sc) {
        // One NaN or infinity would spoil the mean of its whole block, so such values are neither
        // summed nor counted.
        if (std::isfinite(row[sc])) {
          sums[sc / factor] += row[sc];
          ++counts[sc / factor];
        }
      }
    }
    for (std::size_t c = 0; c < picture.columns; ++c) {
      picture.pixels[r * picture.columns + c] =
          counts[c] == 0
              ? std::numeric_limits<float>::quiet_NaN()
              : static_cast<float>(sums[c] / static_cast<double>(counts[c]));
    }
  }
  return picture;
}

// A slice pixel coordinate in a picture reduced by `factor`: block i holds
// slice pixels i * factor to i * factor + factor - 1, centred between them.
image_point in_picture(const image_point& p, std::size_t factor) {
  const auto f = static_cast<double>(factor);
  // At factor 2, block 0 holds pixels 0 and 1, centred at 0.5: (0.5 - 0.5) / 2 = 0, the centre of
  // picture pixel 0.
  return {(p.x - (f - 1.0) / 2.0) / f, (p.y - (f - 1.0) / 2.0) / f};
}

// The close-up of the slice around `at`, with the measurement's points in
// its coordinates.
report_close_up close_up_at(const image_plane& slice,
                            const section_measurement& measured,
                            std::size_t axis, std::size_t end) {
  report_close_up close_up;
  // Set before the early returns below, so that an entry without an image still tells which end it
  // stands for.
  close_up.axis = axis;
  close_up.end = end;
  const image_point at = measured.size_lines[axis][end];
  if (!std::isfinite(at.x) || !std::isfinite(at.y)) {
    return close_up;
  }
  const auto half = [](double spacing_mm) {
    // Rounded up to cover the full distance: 10 mm at 0.75 mm per pixel is 13.3, so 14 pixels; at
    // 0.04 mm it would be 250 and is cut to 200.
    const double pixels = std::ceil(close_up_half_mm / spacing_mm);
    return static_cast<long>(
        std::min(pixels, static_cast<double>(close_up_half_pixels)));
  };
  const long half_x = half(slice.column_spacing_mm);
  const long half_y = half(slice.row_spacing_mm);
  // An end far off the slice (a fit gone wrong) has no close-up.
  if (std::fabs(at.x) > static_cast<double>(slice.columns) +
                            2.0 * static_cast<double>(half_x) ||
      std::fabs(at.y) >
          static_cast<double>(slice.rows) + 2.0 * static_cast<double>(half_y)) {
    return close_up;
  }
  // The checks above must come first: lround has no defined result for a NaN or for a value that a
  // long cannot hold.
  const long centre_x = std::lround(at.x);
  const long centre_y = std::lround(at.y);
  const long first_column = std::max(0L, centre_x - half_x);
  const long first_row = std::max(0L, centre_y - half_y);
  // The end is one past the last column, hence the + 1: away from the borders the close-up is 2 *
  // half_x + 1 columns wide, with the end's pixel in the middle.
  const long end_column =
      std::min(static_cast<long>(slice.columns), centre_x + half_x + 1);
  const long end_row =
      std::min(static_cast<long>(slice.rows), centre_y + half_y + 1);
  // An end that passed the distance check can still lie more than half a window outside the slice,
  // which leaves no pixels to cut.
  if (end_column <= first_column || end_row <= first_row) {
    return close_up;
  }
  image_plane& image = close_up.image;
  image.rows = static_cast<std::size_t>(end_row - first_row);
  image.columns = static_cast<std::size_t>(end_column - first_column);
  image.row_spacing_mm = slice.row_spacing_mm;
  image.column_spacing_mm = slice.column_spacing_mm;
  image.pixels.reserve(image.rows * image.columns);
  for (long r = first_row; r < end_row; ++r) {
    const auto begin =
        slice.pixels.begin() + static_cast<std::ptrdiff_t>(
                                   static_cast<std::size_t>(r) * slice.columns +
                                   static_cast<std::size_t>(first_column));
    image.pixels.insert(image.pixels.end(), begin,
                        begin + static_cast<std::ptrdiff_t>(image.columns));
  }
  const auto x0 = static_cast<double>(first_column);
  const auto y0 = static_cast<double>(first_row);
  const auto local = [x0, y0](const image_point& p) {
    return image_point{p.x - x0, p.y - y0};
  };
  // Pixel centres have whole coordinates, so the image reaches half a pixel beyond the first and
  // last centres.
  const double right = static_cast<double>(image.columns) - 0.5;
  const double bottom = static_cast<double>(image.rows) - 0.5;
  for (const edge_point& e : measured.edges) {
    const image_point p = local(e.at);
    if (p.x >= -0.5 && p.x <= right && p.y >= -0.5 && p.y <= bottom) {
      close_up.edges.push_back({p, e.used});
    }
  }
  // Points outside the close-up are kept here, unlike the edges, so that the outline stays one
  // unbroken line.
  for (const image_point& p : measured.outline) {
    close_up.outline.push_back(local(p));
  }
  close_up.size_line = {local(measured.size_lines[axis][0]),
                        local(measured.size_lines[axis][1])};
  return close_up;
}

}  // namespace

report_picture picture_for_report(const image_plane& slice,
                                  const section_measurement& measured) {
  report_picture picture;
  picture.slice_rows = slice.rows;
  picture.slice_columns = slice.columns;
  picture.slice_row_spacing_mm = slice.row_spacing_mm;
  picture.slice_column_spacing_mm = slice.column_spacing_mm;
  picture.measurement = measured;
  // Counted on the full measurement, before the used points are thinned out below.
  for (const edge_point& e : measured.edges) {
    ++(e.used ? picture.edges_used : picture.edges_left_out);
  }
  if (!has_pixels(slice)) {
    // Without an image there is no picture for these points to lie in; the sizes and the counts
    // above are kept.
    picture.measurement.edges = {};
    picture.measurement.outline = {};
    return picture;
  }
  const std::size_t longer = std::max(slice.rows, slice.columns);
  // Rounded up: a long side of 1024 gives 1, 1025 gives 2.
  picture.factor = (longer + report_picture_side - 1) / report_picture_side;
  picture.window = choose_window(slice);
  picture.image = reduced(slice, picture.factor);

  section_measurement& m = picture.measurement;
  const std::size_t factor = picture.factor;
  m.edges.clear();
  std::size_t used_seen = 0;
  for (const edge_point& e : measured.edges) {
    // The counter moves for used points alone, because || stops at a point left out. At factor 3
    // the used points 0, 3, 6 and so on stay.
    if (!e.used || used_seen++ % factor == 0) {
      m.edges.push_back({in_picture(e.at, factor), e.used});
    }
  }
  for (image_point& p : m.outline) {
    p = in_picture(p, factor);
  }
  for (auto& line : m.size_lines) {
    for (image_point& p : line) {
      p = in_picture(p, factor);
    }
  }
  // close_up_at divides by the pixel spacing, so it must be known.
  if (measured.fault == measurement_fault::none && spacing_known(slice)) {
    for (std::size_t axis = 0; axis < 2; ++axis) {
      for (std::size_t end = 0; end < 2; ++end) {
        // Takes `measured`, not `m`, whose points have already been moved to the reduced picture.
        picture.close_ups.push_back(close_up_at(slice, measured, axis, end));
      }
    }
  }
  return picture;
}

display_window choose_window(const image_plane& image) {
  // Percentiles of at most about a million values, taken evenly.
  constexpr std::size_t most_samples = std::size_t{1} << 20;
  constexpr double background_fraction = 0.01;
  constexpr double phantom_fraction = 0.995;
  // The + 1 keeps the step above zero and the sample within the limit: 512 x 512 pixels give step
  // 1, 4096 x 4096 give 17 and 986,896 samples.
  const std::size_t step = image.pixels.size() / most_samples + 1;
  std::vector<float> values;
  values.reserve(image.pixels.size() / step + 1);
  for (std::size_t i = 0; i < image.pixels.size(); i += step) {
    if (std::isfinite(image.pixels[i])) {
      values.push_back(image.pixels[i]);
    }
  }
  if (values.empty()) {
    return {0.0, 1.0};
  }
  const auto percentile = [&values](double fraction) {
    // Of 1000 values, 0.01 picks index 9 and 0.995 index 994 in sorted order.
    const auto at = static_cast<std::size_t>(
        fraction * static_cast<double>(values.size() - 1));
    // Puts the value of that rank in its place without a full sort. It reorders `values`, which
    // does not harm the second call, since a rank does not depend on the order.
    std::nth_element(values.begin(),
                     values.begin() + static_cast<std::ptrdiff_t>(at),
                     values.end());
    return static_cast<double>(values[at]);
  };
  const double low = percentile(background_fraction);
  const double high = percentile(phantom_fraction);
  if (!(high > low)) {
    // A flat image still gets a window of width 1, so that low and high differ.
    return {low - 0.5, low + 0.5};
  }
  return {low, high};
}
}  // namespace gradcal
