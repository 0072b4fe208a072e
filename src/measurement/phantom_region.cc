#include "measurement/phantom_region.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "measurement/robust_statistics.h"

namespace gradcal {
namespace {

// The coarse search for the phantom.
constexpr std::size_t histogram_bins = 256;
constexpr double top_percentile = 0.995;  // of the grey values: the histogram's
                                          // top, above hot pixels
constexpr std::size_t smallest_phantom_pixels = 100;
constexpr std::size_t smallest_phantom_side = 10;  // pixels
// The phantom's level must stand this many robust standard deviations of
// the background above the background's level.
constexpr double least_contrast = 6.0;
// Background pixels for the noise estimate lie at least this far (in
// pixels) beyond the phantom's bounding box.
constexpr int background_distance = 4;
// The region is grown from the bright core into the connected pixels that
// stand this many robust standard deviations of the background, and this
// fraction of the phantom's contrast, above the background's level: the
// dark but present parts of the phantom (a wedge, shading to a quarter of
// the peak) belong to it. The fraction keeps a noise-free image's ringing
// outside the wall out of it.
constexpr double grow_sigmas = 4.0;
constexpr double grow_fraction = 0.15;
// The median of a Rayleigh distribution in units of its sigma.
constexpr double rayleigh_median = 1.1774100225154747;

// The grey levels of the background and the phantom, and the threshold
// between them.
struct grey_levels {
  bool found = false;
  double background = 0.0;
  double phantom = 0.0;
  double threshold = 0.0;
};

// The grey values that the histogram takes: every `every`-th pixel.
struct pixel_samples {
  const float* pixels;
  std::size_t size;  // of the pixels
  std::size_t every;

  std::size_t count() const { return (size + every - 1) / every; }
};

// The range of the samples that the histogram covers.
struct sample_range {
  float lowest;
  float high;  // the value that would stand at the index asked if sorted
};

// Returns the lowest sample and the one that would stand at `index` if the
// samples were sorted, for an index near their top: the smallest of the
// largest count - index, kept in a heap, so that most samples cost one
// comparison.
sample_range range_of(const pixel_samples& samples, std::size_t index) {
  const std::size_t kept = samples.count() - index;
  // A heap whose top is the smallest of the largest values seen so far.
  std::vector<float> largest(kept);
  float lowest = samples.pixels[0];
  std::size_t i = 0;
  for (std::size_t k = 0; k < kept; ++k, i += samples.every) {
    largest[k] = samples.pixels[i];
    lowest = std::min(lowest, largest[k]);
  }
  std::make_heap(largest.begin(), largest.end(), std::greater<>());
  for (; i < samples.size; i += samples.every) {
    const float value = samples.pixels[i];
    lowest = std::min(lowest, value);
    if (value > largest.front()) {
      std::pop_heap(largest.begin(), largest.end(), std::greater<>());
      largest.back() = value;
      std::push_heap(largest.begin(), largest.end(), std::greater<>());
    }
  }
  return {lowest, largest.front()};
}

// Splits the histogram of the grey values into two classes (Otsu) and takes
// the median of each class as its level.
grey_levels find_levels(const std::vector<float>& pixels) {
  grey_levels levels;
  // Every few pixels suffice for the histogram.
  const pixel_samples samples{pixels.data(), pixels.size(),
                              std::max<std::size_t>(1, pixels.size() / 8192)};
  const auto top_index = static_cast<std::size_t>(
      top_percentile * static_cast<double>(samples.count() - 1));
  const sample_range range = range_of(samples, top_index);
  const double high = range.high;
  const double low = range.lowest;
  if (!(high > low) || !std::isfinite(high - low)) {
    return levels;
  }
  const double bin_width = (high - low) / static_cast<double>(histogram_bins);
  const double bins_per_value = 1.0 / bin_width;
  // No sample lies below `low`, their lowest, so every bin found is from 0
  // to histogram_bins - 1.
  std::array<std::size_t, histogram_bins> whole_counts = {};
  for (std::size_t i = 0; i < samples.size; i += samples.every) {
    const double bin = std::min(
        (static_cast<double>(samples.pixels[i]) - low) * bins_per_value,
        static_cast<double>(histogram_bins - 1));
    ++whole_counts[static_cast<std::size_t>(static_cast<int>(bin))];
  }
  // As doubles for the sums below, which they keep exact.
  std::vector<double> counts(whole_counts.begin(), whole_counts.end());
  const double total = static_cast<double>(samples.count());
  double weighted_total = 0.0;
  for (std::size_t i = 0; i < histogram_bins; ++i) {
    weighted_total += static_cast<double>(i) * counts[i];
  }
  double below = 0.0;
  double weighted_below = 0.0;
  double best_variance = -1.0;
  std::size_t split = 0;  // the lower class is bins 0 to split
  for (std::size_t i = 0; i + 1 < histogram_bins; ++i) {
    below += counts[i];
    weighted_below += static_cast<double>(i) * counts[i];
    const double above = total - below;
    if (below <= 0.0 || above <= 0.0) {
      continue;
    }
    const double mean_below = weighted_below / below;
    const double mean_above = (weighted_total - weighted_below) / above;
    const double variance =
        below * above * (mean_above - mean_below) * (mean_above - mean_below);
    if (variance > best_variance) {
      best_variance = variance;
      split = i;
    }
  }
  if (best_variance < 0.0) {
    return levels;
  }
  // The median bin of each class.
  const auto class_median = [&](std::size_t first, std::size_t last) {
    double count = 0.0;
    for (std::size_t i = first; i <= last; ++i) {
      count += counts[i];
    }
    double running = 0.0;
    for (std::size_t i = first; i <= last; ++i) {
      running += counts[i];
      if (running >= 0.5 * count) {
        return low + (static_cast<double>(i) + 0.5) * bin_width;
      }
    }
    return low + (static_cast<double>(last) + 0.5) * bin_width;
  };
  levels.background = class_median(0, split);
  levels.phantom = class_median(split + 1, histogram_bins - 1);
  levels.threshold = 0.5 * (levels.background + levels.phantom);
  levels.found = levels.phantom > levels.background;
  return levels;
}

// The column from `c` on where the pixels of `row` stop lying above
// `limit` (or, with `above` false, stop lying not above it), or `columns`.
// A block of pixels at a time while the whole block lies on one side: the
// count of those above, summed without branches over a fixed number of
// pixels, which the compiler turns into vector instructions.
template <bool above>
int skip_while(const float* row, int c, int columns, float limit) {
  constexpr int block = 32;
  constexpr int all = above ? block : 0;
  while (c + block <= columns) {
    int count = 0;
    for (int k = 0; k < block; ++k) {
      count += static_cast<int>(row[c + k] > limit);
    }
    if (count != all) {
      // A pixel of this block lies on the other side, before the row ends.
      while ((row[c] > limit) == above) {
        ++c;
      }
      return c;
    }
    c += block;
  }
  // The last pixels, fewer than a block: counted the same way.
  int count = 0;
  for (int k = c; k < columns; ++k) {
    count += static_cast<int>(row[k] > limit);
  }
  if (count == (above ? columns - c : 0)) {
    return columns;
  }
  // One of them lies on the other side.
  while ((row[c] > limit) == above) {
    ++c;
  }
  return c;
}

// As skip_while<true>, but passing over the runs from `next` to `end`, of
// pixels known to lie above `limit`, without looking at their pixels;
// `next` is left at the first of them not yet passed.
int skip_above(const float* row, int c, int columns, float limit,
               const pixel_run*& next, const pixel_run* end) {
  for (;;) {
    while (next != end && next->last < c) {
      ++next;
    }
    if (next != end && next->first <= c) {
      c = next->last + 1;
      continue;
    }
    const int stop = next != end ? next->first : columns;
    c = skip_while<true>(row, c, stop, limit);
    if (c < stop || stop == columns) {
      return c;
    }
  }
}

// The runs of the pixels above `threshold`, row by row. `known`, when not
// null, holds runs of pixels known to lie above it, which are not looked
// at again.
run_image runs_above(const std::vector<float>& pixels, int rows, int columns,
                     double threshold, const run_image* known) {
  run_image image;
  image.row_start.reserve(static_cast<std::size_t>(rows) + 1);
  // A float lies above `threshold` exactly when it lies above the largest
  // float not above it; float with float compares in vector instructions.
  float limit = static_cast<float>(threshold);
  if (static_cast<double>(limit) > threshold) {
    limit = std::nextafter(limit, -std::numeric_limits<float>::infinity());
  }
  for (int r = 0; r < rows; ++r) {
    image.row_start.push_back(image.runs.size());
    const float* row = pixels.data() + static_cast<std::size_t>(r) * columns;
    const pixel_run* next = nullptr;
    const pixel_run* end = nullptr;
    if (known != nullptr) {
      next = known->runs.data() + known->row_start[static_cast<std::size_t>(r)];
      end = known->runs.data() +
            known->row_start[static_cast<std::size_t>(r) + 1];
    }
    int c = 0;
    while (c < columns) {
      c = skip_while<false>(row, c, columns, limit);
      if (c == columns) {
        break;
      }
      const int first = c;
      c = skip_above(row, c, columns, limit, next, end);
      image.runs.push_back({r, first, c - 1});
    }
  }
  image.row_start.push_back(image.runs.size());
  return image;
}

// Disjoint sets of runs.
class run_sets {
 public:
  explicit run_sets(std::size_t count) {
    parent_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      parent_.push_back(i);
    }
  }
  std::size_t root(std::size_t i) {
    while (parent_[i] != i) {
      parent_[i] = parent_[parent_[i]];
      i = parent_[i];
    }
    return i;
  }
  void unite(std::size_t a, std::size_t b) {
    a = root(a);
    b = root(b);
    if (a != b) {
      parent_[std::max(a, b)] = std::min(a, b);
    }
  }

 private:
  std::vector<std::size_t> parent_;
};

// Joins the runs of adjacent rows that share a column (4-connected regions).
run_sets connect(const run_image& image) {
  run_sets sets(image.runs.size());
  const std::size_t rows = image.row_start.size() - 1;
  for (std::size_t r = 1; r < rows; ++r) {
    std::size_t a = image.row_start[r - 1];
    const std::size_t a_end = image.row_start[r];
    std::size_t b = image.row_start[r];
    const std::size_t b_end = image.row_start[r + 1];
    while (a < a_end && b < b_end) {
      const pixel_run& above = image.runs[a];
      const pixel_run& here = image.runs[b];
      if (above.first <= here.last && here.first <= above.last) {
        sets.unite(a, b);
      }
      if (above.last < here.last) {
        ++a;
      } else {
        ++b;
      }
    }
  }
  return sets;
}

// The largest 4-connected region of the runs, and its pixel count.
std::pair<run_image, std::size_t> largest_region(const run_image& image) {
  run_sets sets = connect(image);
  std::vector<std::size_t> sizes(image.runs.size(), 0);
  std::size_t best = 0;
  std::size_t best_size = 0;
  for (std::size_t i = 0; i < image.runs.size(); ++i) {
    const std::size_t root = sets.root(i);
    sizes[root] +=
        static_cast<std::size_t>(image.runs[i].last - image.runs[i].first + 1);
    if (sizes[root] > best_size) {
      best_size = sizes[root];
      best = root;
    }
  }
  run_image region;
  const std::size_t rows = image.row_start.size() - 1;
  for (std::size_t r = 0; r < rows; ++r) {
    region.row_start.push_back(region.runs.size());
    for (std::size_t i = image.row_start[r]; i < image.row_start[r + 1]; ++i) {
      if (best_size > 0 && sets.root(i) == best) {
        region.runs.push_back(image.runs[i]);
      }
    }
  }
  region.row_start.push_back(region.runs.size());
  return {region, best_size};
}

// The runs of `image` connected to the run `seed` of it.
run_image component_of(const run_image& image, run_sets& sets,
                       std::size_t seed) {
  const std::size_t root = sets.root(seed);
  run_image region;
  const std::size_t rows = image.row_start.size() - 1;
  region.row_start.reserve(rows + 1);
  for (std::size_t r = 0; r < rows; ++r) {
    region.row_start.push_back(region.runs.size());
    for (std::size_t i = image.row_start[r]; i < image.row_start[r + 1]; ++i) {
      if (sets.root(i) == root) {
        region.runs.push_back(image.runs[i]);
      }
    }
  }
  region.row_start.push_back(region.runs.size());
  return region;
}

// The pixels above `low` connected to `core`, a non-empty region of pixels
// above it.
run_image grown_region(const image_plane& image, const run_image& core,
                       double low) {
  const run_image above =
      runs_above(image.pixels, static_cast<int>(image.rows),
                 static_cast<int>(image.columns), low, &core);
  run_sets sets = connect(above);
  // The run above `low` that holds the core's first pixel.
  const pixel_run& start = core.runs.front();
  const auto row = static_cast<std::size_t>(start.row);
  std::size_t seed = above.row_start[row];
  while (seed + 1 < above.row_start[row + 1] &&
         above.runs[seed].last < start.first) {
    ++seed;
  }
  return component_of(above, sets, seed);
}

// The region with its holes filled: every pixel that the image's border
// cannot reach through 4-connected pixels outside the region.
run_image fill_holes(const run_image& region, int columns) {
  // The runs outside the region: the gaps of each row.
  run_image outside;
  const std::size_t rows = region.row_start.size() - 1;
  for (std::size_t r = 0; r < rows; ++r) {
    outside.row_start.push_back(outside.runs.size());
    int next = 0;
    for (std::size_t i = region.row_start[r]; i < region.row_start[r + 1];
         ++i) {
      if (region.runs[i].first > next) {
        outside.runs.push_back(
            {static_cast<int>(r), next, region.runs[i].first - 1});
      }
      next = region.runs[i].last + 1;
    }
    if (next < columns) {
      outside.runs.push_back({static_cast<int>(r), next, columns - 1});
    }
  }
  outside.row_start.push_back(outside.runs.size());
  run_sets sets = connect(outside);
  std::vector<std::uint8_t> open(outside.runs.size(), 0);
  for (std::size_t i = 0; i < outside.runs.size(); ++i) {
    const pixel_run& run = outside.runs[i];
    if (run.row == 0 || run.row + 1 == static_cast<int>(rows) ||
        run.first == 0 || run.last == columns - 1) {
      open[sets.root(i)] = 1;
    }
  }
  run_image filled;
  for (std::size_t r = 0; r < rows; ++r) {
    filled.row_start.push_back(filled.runs.size());
    // Merge the region's runs and the holes of this row, in column order.
    std::size_t a = region.row_start[r];
    std::size_t b = outside.row_start[r];
    while (a < region.row_start[r + 1] || b < outside.row_start[r + 1]) {
      pixel_run run{};
      if (b >= outside.row_start[r + 1] ||
          (a < region.row_start[r + 1] &&
           region.runs[a].first < outside.runs[b].first)) {
        run = region.runs[a++];
      } else if (open[sets.root(b)] == 0) {
        run = outside.runs[b++];
      } else {
        ++b;
        continue;
      }
      if (filled.runs.size() > filled.row_start.back() &&
          filled.runs.back().last + 1 == run.first) {
        filled.runs.back().last = run.last;
      } else {
        filled.runs.push_back(run);
      }
    }
  }
  filled.row_start.push_back(filled.runs.size());
  return filled;
}

// The bounding box of `runs`, the region's before its holes are filled:
// filling them does not move it.
void bound(phantom_region& region, const run_image& runs, int rows,
           int columns) {
  region.top = rows;
  region.bottom = 0;
  region.leftmost = columns;
  region.rightmost = 0;
  for (const pixel_run& run : runs.runs) {
    region.top = std::min(region.top, run.row);
    region.bottom = std::max(region.bottom, run.row);
    region.leftmost = std::min(region.leftmost, run.first);
    region.rightmost = std::max(region.rightmost, run.last);
  }
}

// The filled region as a mask over the image, each byte written once.
std::vector<std::uint8_t> mask_of(const run_image& region, int rows,
                                  int columns) {
  const std::size_t size =
      static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns);
  std::vector<std::uint8_t> mask;
  mask.reserve(size);
  for (const pixel_run& run : region.runs) {
    const std::size_t start =
        static_cast<std::size_t>(run.row) * static_cast<std::size_t>(columns);
    mask.insert(mask.end(),
                start + static_cast<std::size_t>(run.first) - mask.size(),
                std::uint8_t{0});
    mask.insert(mask.end(),
                static_cast<std::size_t>(run.last) + 1 -
                    static_cast<std::size_t>(run.first),
                std::uint8_t{1});
  }
  mask.insert(mask.end(), size - mask.size(), std::uint8_t{0});
  return mask;
}

// The first (or, with `from_bottom`, last) row of the region in each column,
// or -1. Each column is set by the first run that covers it; `next[c]`
// leads past the columns already set, so that each is looked at about
// once, however many runs cover it.
std::vector<int> column_ends(const run_image& region, int columns,
                             bool from_bottom) {
  std::vector<int> ends(static_cast<std::size_t>(columns), -1);
  std::vector<int> next(static_cast<std::size_t>(columns) + 1);
  for (int c = 0; c <= columns; ++c) {
    next[static_cast<std::size_t>(c)] = c;
  }
  // The first column from c on that is not yet set.
  const auto open_from = [&](int c) {
    int root = c;
    while (next[static_cast<std::size_t>(root)] != root) {
      root = next[static_cast<std::size_t>(root)];
    }
    while (next[static_cast<std::size_t>(c)] != root) {
      const int step = next[static_cast<std::size_t>(c)];
      next[static_cast<std::size_t>(c)] = root;
      c = step;
    }
    return root;
  };
  const std::size_t count = region.runs.size();
  for (std::size_t k = 0; k < count; ++k) {
    const pixel_run& run = region.runs[from_bottom ? count - 1 - k : k];
    for (int c = open_from(run.first); c <= run.last; c = open_from(c)) {
      ends[static_cast<std::size_t>(c)] = run.row;
      next[static_cast<std::size_t>(c)] = c + 1;
    }
  }
  return ends;
}

// The filled region's mask and its ends on every row and column.
void paint(phantom_region& region, int rows, int columns) {
  region.mask = mask_of(region.filled, rows, columns);
  region.row_first.assign(static_cast<std::size_t>(rows), -1);
  region.row_last.assign(static_cast<std::size_t>(rows), -1);
  for (const pixel_run& run : region.filled.runs) {
    const auto r = static_cast<std::size_t>(run.row);
    if (region.row_first[r] < 0) {
      region.row_first[r] = run.first;
    }
    region.row_last[r] = run.last;
  }
  region.column_first = column_ends(region.filled, columns, false);
  region.column_last = column_ends(region.filled, columns, true);
}

// Every few pixels suffice for the medians of the levels.
constexpr std::size_t most_samples = 4096;

// The background's grey values, every few rows and columns: what lies
// beyond the phantom's bounding box widened by background_distance, or, if
// that is too little, all that lies outside the phantom.
std::vector<double> background_samples(const image_plane& image,
                                       const phantom_region& region,
                                       const run_image& bright) {
  const std::vector<float>& pixels = image.pixels;
  const int rows = static_cast<int>(image.rows);
  const int columns = static_cast<int>(image.columns);
  const std::size_t every =
      std::max<std::size_t>(1, pixels.size() / most_samples);
  int every_row = 1;
  int every_column = 1;
  while (static_cast<std::size_t>(every_row) *
             static_cast<std::size_t>(every_column) <
         every) {
    (every_row <= every_column ? every_row : every_column) *= 2;
  }
  std::vector<double> background;
  background.reserve(
      static_cast<std::size_t>((rows + every_row - 1) / every_row) *
      static_cast<std::size_t>((columns + every_column - 1) / every_column));
  const int near_top = region.top - background_distance;
  const int near_bottom = region.bottom + background_distance;
  const int near_left = region.leftmost - background_distance;
  // The first sampled column beyond the box, as the box's right side is
  // not negative.
  const int beyond_right =
      ((region.rightmost + background_distance) / every_column + 1) *
      every_column;
  for (int r = 0; r < rows; r += every_row) {
    const float* row = pixels.data() + static_cast<std::size_t>(r) * columns;
    const bool beside = r >= near_top && r <= near_bottom;
    int c = 0;
    for (; c < columns && (!beside || c < near_left); c += every_column) {
      background.push_back(row[c]);
    }
    for (c = std::max(c, beyond_right); c < columns; c += every_column) {
      background.push_back(row[c]);
    }
  }
  if (background.size() < 64) {
    background.clear();
    const std::vector<std::uint8_t> mask =
        mask_of(fill_holes(bright, columns), rows, columns);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      if (mask[i] == 0) {
        background.push_back(pixels[i]);
      }
    }
  }
  return background;
}

// The grey values of every few pixels of `bright`, the region above the
// threshold (without its holes), which holds `count` pixels.
std::vector<double> phantom_samples(const image_plane& image,
                                    const run_image& bright,
                                    std::size_t count) {
  std::vector<double> phantom;
  const std::size_t every = std::max<std::size_t>(1, count / most_samples);
  phantom.reserve((count + every - 1) / every);
  const auto step = static_cast<int>(every);
  int skip = 0;  // to the next sample, carried from run to run
  for (const pixel_run& run : bright.runs) {
    const float* row =
        image.pixels.data() + static_cast<std::size_t>(run.row) * image.columns;
    int c = run.first + skip;
    for (; c <= run.last; c += step) {
      phantom.push_back(row[c]);
    }
    skip = c - run.last - 1;
  }
  return phantom;
}

// How close the region comes to the image's edges, in whole pixels, and
// which edge that is.
measurement_status check_margins(const phantom_region& region, int rows,
                                 int columns) {
  constexpr int margin = static_cast<int>(edge_margin);
  const struct {
    const char* edge;
    int clear;  // pixels of the image beyond the region
  } edges[] = {{"top", region.top},
               {"bottom", rows - 1 - region.bottom},
               {"left", region.leftmost},
               {"right", columns - 1 - region.rightmost}};
  for (const auto& e : edges) {
    if (e.clear < margin) {
      return failure(measurement_fault::touches_edge,
                     "the phantom lies " + std::to_string(e.clear) +
                         (e.clear == 1 ? " pixel" : " pixels") +
                         " from the image's " + e.edge + " edge, at least " +
                         std::to_string(margin) + " needed");
    }
  }
  return {};
}

}  // namespace

phantom_region find_phantom(const image_plane& image) {
  phantom_region region;
  const grey_levels levels = find_levels(image.pixels);
  if (!levels.found) {
    region.status = failure(
        measurement_fault::no_phantom,
        "no phantom in the image: all its pixels have nearly one value");
    return region;
  }
  const int rows = static_cast<int>(image.rows);
  const int columns = static_cast<int>(image.columns);
  const auto [bright, bright_count] = largest_region(
      runs_above(image.pixels, rows, columns, levels.threshold, nullptr));
  if (bright_count < smallest_phantom_pixels) {
    region.status =
        failure(measurement_fault::no_phantom,
                "no phantom in the image: its largest bright region has " +
                    std::to_string(bright_count) + " pixels, " +
                    std::to_string(smallest_phantom_pixels) + " needed");
    return region;
  }
  bound(region, bright, rows, columns);
  const int height = region.bottom - region.top + 1;
  const int width = region.rightmost - region.leftmost + 1;
  if (height < static_cast<int>(smallest_phantom_side) ||
      width < static_cast<int>(smallest_phantom_side)) {
    region.status =
        failure(measurement_fault::no_phantom,
                "no phantom in the image: its bright region is " +
                    std::to_string(width) + " by " + std::to_string(height) +
                    " pixels, " + std::to_string(smallest_phantom_side) +
                    " needed each way");
    return region;
  }
  std::vector<double> background = background_samples(image, region, bright);
  if (background.empty()) {
    region.status = failure(measurement_fault::touches_edge,
                            "the phantom fills the image: no background");
    return region;
  }
  std::vector<double> phantom = phantom_samples(image, bright, bright_count);
  region.background_level = median_of(background);
  for (double& value : background) {
    value = std::fabs(value - region.background_level);
  }
  const double spread = mad_to_sigma * median_of(background);
  region.contrast = median_of(phantom) - region.background_level;
  if (!(region.contrast > least_contrast * spread) ||
      !(region.contrast > 0.0)) {
    region.status = failure(
        measurement_fault::no_phantom,
        region.contrast > 0.0
            ? "no phantom in the image: its brightest region stands " +
                  figure_beyond(region.contrast / spread, least_contrast) +
                  " noise deviations above the background, " +
                  figure(least_contrast) + " needed"
            : "no phantom in the image: its brightest region is no "
              "brighter than the background");
    return region;
  }
  region.noise_sigma = std::max(0.0, region.background_level) / rayleigh_median;
  const double low =
      region.background_level +
      std::max(grow_sigmas * spread, grow_fraction * region.contrast);
  if (low < levels.threshold) {
    const run_image grown = grown_region(image, bright, low);
    bound(region, grown, rows, columns);
    region.filled = fill_holes(grown, columns);
  } else {
    region.filled = fill_holes(bright, columns);
  }
  paint(region, rows, columns);
  region.status = check_margins(region, rows, columns);
  return region;
}

}  // namespace gradcal
