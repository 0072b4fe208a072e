// Writes a sample report of two synthetic series, for the browser check and
// for looking at the page: an axial slice of a round phantom with inserts
// and an air bubble, and a sagittal localizer of its length, both with
// noise and soft edges. The edge points lie on the known wall.
//
//   sample_report FILE.html [--blank]
//
// --blank makes every picture one flat grey, for checking that a blank
// picture is noticed. Exits 1 with a message when the file cannot be
// written (an existing one is not replaced).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "outputs/report.h"

namespace gradcal_test {
namespace {

using gradcal::edge_point;
using gradcal::image_plane;
using gradcal::report_content;
using gradcal::report_series;
using gradcal::section_measurement;

constexpr double pi = 3.14159265358979323846;

// A small deterministic noise source: the same page on every run.
class noise {
 public:
  double next() {
    // Sum of four uniform values: near enough to normal for a picture.
    double sum = 0.0;
    for (int i = 0; i < 4; ++i) {
      state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
      sum += static_cast<double>(state_ >> 11U) / 9007199254740992.0;
    }
    return (sum - 2.0) * std::sqrt(3.0);
  }

 private:
  unsigned long long state_ = 12345;
};

// A soft step across an edge at distance d (mm, positive inside).
double soft_step(double d) { return 0.5 * (1.0 + std::erf(d / 0.8)); }

report_series axial_series(bool blank) {
  report_series s;
  s.series_number = "3";
  s.description = "ACR axial T1 <synthetic>";
  s.uid = "1.2.826.0.1.3680043.9.7433.3";
  s.manufacturer = "Synthetic";
  for (int i = 1; i <= 11; ++i) {
    s.files.push_back("scans/axial/IM_" + std::to_string(i) + ".dcm");
  }
  s.plane = "axial";
  s.channels = {0, 1};
  s.slices_used = 9;
  s.slices_read = 11;
  image_plane image;
  image.rows = 256;
  image.columns = 256;
  image.row_spacing_mm = 0.977;
  image.column_spacing_mm = 0.977;
  const double cx = 131.4;
  const double cy = 124.8;
  const double radius = 95.0;
  const double bubble_depth = 4.0;  // mm of air under the anterior wall
  noise n;
  image.pixels.resize(image.rows * image.columns);
  for (std::size_t r = 0; r < image.rows; ++r) {
    for (std::size_t c = 0; c < image.columns; ++c) {
      const double x = (static_cast<double>(c) - cx) * image.column_spacing_mm;
      const double y = (static_cast<double>(r) - cy) * image.row_spacing_mm;
      const double d = radius - std::hypot(x, y);
      double value = 1000.0 * soft_step(d) * (1.0 + 0.002 * x);
      // The air bubble: a dark cap along the anterior (top) wall.
      if (y < -radius + bubble_depth + 8.0 && std::abs(x) < 30.0) {
        value *= 1.0 - soft_step(-radius + bubble_depth - y);
      }
      // Inserts: a dark bar and four dark rods.
      if (std::abs(y - 40.0) < 5.0 && std::abs(x) < 55.0) {
        value *= 0.25;
      }
      for (int k = 0; k < 4; ++k) {
        const double rx = -45.0 + 30.0 * k;
        if (std::hypot(x - rx, y + 20.0) < 6.0) {
          value *= 0.15;
        }
      }
      value += 25.0 * n.next() + 40.0;
      image.pixels[r * image.columns + c] =
          blank ? 500.0F : static_cast<float>(std::abs(value));
    }
  }
  section_measurement m;
  const double a = radius / image.column_spacing_mm;
  const double b = radius / image.row_spacing_mm;
  for (int i = 0; i < 180; ++i) {
    const double angle = 2.0 * pi * i / 180.0;
    edge_point e;
    e.at = {cx + a * std::cos(angle), cy + b * std::sin(angle)};
    // Under the bubble the edge is found on the water's surface instead.
    const double x = (e.at.x - cx) * image.column_spacing_mm;
    if (std::sin(angle) < 0.0 && std::abs(x) < 28.0) {
      e.at.y += bubble_depth / image.row_spacing_mm;
      e.used = false;
    }
    m.edges.push_back(e);
  }
  for (int i = 0; i < 120; ++i) {
    const double angle = 2.0 * pi * i / 120.0;
    m.outline.push_back({cx + a * std::cos(angle), cy + b * std::sin(angle)});
  }
  m.size_mm = {190.42, 189.05};
  m.residual_mm = 0.041;
  m.size_lines = {
      {{{{cx - a, cy}, {cx + a, cy}}}, {{{cx, cy - b}, {cx, cy + b}}}}};
  s.sizes[0] = {true, 190.42, 9};
  s.sizes[1] = {true, 189.05, 9};
  s.picture = gradcal::picture_for_report(image, m);
  // The sizes along the stack: nine slices 10 mm apart that drift by
  // 0.8 mm per 100 mm about the value at the isocentre, and a tenth that
  // was left out.
  for (std::size_t axis = 0; axis < 2; ++axis) {
    gradcal::stack_size& fit = s.fits[axis];
    fit.used = true;
    fit.size_mm = s.sizes[axis].size_mm;
    fit.uncertainty_mm = 0.03;
    fit.drift_known = true;
    fit.drift_mm_per_100mm = axis == 0 ? 0.8 : -0.3;
    for (int k = -4; k <= 4; ++k) {
      const double p = 10.0 * k;
      fit.points.push_back(
          {p,
           fit.size_mm + fit.drift_mm_per_100mm * p / 100.0 + 0.02 * n.next(),
           0.025, true});
    }
    fit.points.push_back({15.0, fit.size_mm + 0.35, 0.025, false});
  }
  return s;
}

report_series sagittal_series(bool blank) {
  report_series s;
  s.series_number = "1";
  s.description = "localizer sagittal";
  s.uid = "1.2.826.0.1.3680043.9.7433.1";
  s.manufacturer = "Synthetic";
  s.files = {"scans/localizer/IM_1.dcm"};
  s.plane = "sagittal";
  s.channels = {1, 2};
  s.slices_used = 1;
  s.slices_read = 1;
  image_plane image;
  image.rows = 192;
  image.columns = 256;
  image.row_spacing_mm = 1.25;  // not square
  image.column_spacing_mm = 0.977;
  const double cx = 121.0;
  const double cy = 98.3;
  const double half_x = 95.0;  // anterior-posterior
  const double half_y = 74.0;  // head-foot
  noise n;
  image.pixels.resize(image.rows * image.columns);
  for (std::size_t r = 0; r < image.rows; ++r) {
    for (std::size_t c = 0; c < image.columns; ++c) {
      const double x = (static_cast<double>(c) - cx) * image.column_spacing_mm;
      const double y = (static_cast<double>(r) - cy) * image.row_spacing_mm;
      double value = 900.0 * soft_step(half_x - std::abs(x)) *
                     soft_step(half_y - std::abs(y));
      if (std::abs(x) < 60.0 && std::abs(y - 20.0) < 3.0) {
        value *= 0.3;  // a bar across
      }
      value += 25.0 * n.next() + 40.0;
      image.pixels[r * image.columns + c] =
          blank ? 500.0F : static_cast<float>(std::abs(value));
    }
  }
  section_measurement m;
  m.shape = gradcal::section_shape::rectangular;
  const double a = half_x / image.column_spacing_mm;
  const double b = half_y / image.row_spacing_mm;
  for (int i = 2; i < 39; ++i) {
    const double t = i / 40.0;
    m.edges.push_back({{cx - a + 2.0 * a * t, cy - b}, true});
    m.edges.push_back({{cx - a + 2.0 * a * t, cy + b}, true});
    m.edges.push_back({{cx - a, cy - b + 2.0 * b * t}, true});
    m.edges.push_back({{cx + a, cy - b + 2.0 * b * t}, true});
  }
  // A ghost beside the phantom, left out.
  for (int i = 0; i < 5; ++i) {
    m.edges.push_back({{cx + a + 6.0, cy - 20.0 + 8.0 * i}, false});
  }
  m.outline = {
      {cx - a, cy - b}, {cx + a, cy - b}, {cx + a, cy + b}, {cx - a, cy + b}};
  m.size_mm = {189.05, 148.11};
  m.rotation_degrees = 0.12;
  m.residual_mm = 0.056;
  m.size_lines = {
      {{{{cx - a, cy}, {cx + a, cy}}}, {{{cx, cy - b}, {cx, cy + b}}}}};
  s.sizes[0] = {true, 189.05, 1};
  s.sizes[1] = {true, 148.11, 1};
  s.picture = gradcal::picture_for_report(image, m);
  return s;
}

int run(int argc, char** argv) {
  if (argc < 2 || argc > 3 ||
      (argc == 3 && std::strcmp(argv[2], "--blank") != 0)) {
    (void)std::fprintf(stderr, "usage: sample_report FILE.html [--blank]\n");
    return 1;
  }
  const bool blank = argc == 3;
  report_content report;
  report.date_time = "2026-12-18 19:05:17 +0000";
  report.version = "1.0.0";
  report.dialogue = true;
  report.phantom = "3 - ACR phantom";
  report.phantom_size_mm = {190.0, 190.0, 148.0};
  report.old_values = {{"grdunt", "0.8"},
                       {"grnorm X/0", "1.02"},
                       {"grnorm Z/1", "1"},
                       {"grnorm Y/2", "0.98"}};
  report.new_values = {{"grdunt", "0.796000"},
                       {"grnorm X/0", "1.013412"},
                       {"grnorm Z/1", "1.000000"},
                       {"grnorm Y/2", "0.975842"}};
  report.sizes[0] = {
      gradcal::size_source::measured, 190.42, true, 190.0, 0.03, {}, {}};
  report.sizes[1] = {
      gradcal::size_source::measured, 189.05, true, 190.0, 0.03, {}, {}};
  report.sizes[2] = {
      gradcal::size_source::measured, 148.11, true, 148.0, 0.03, {}, {}};
  report.series = {axial_series(blank), sagittal_series(blank)};
  const gradcal::plain_status written =
      gradcal::write_report(argv[1], gradcal::report_html(report));
  if (!written.ok()) {
    (void)std::fprintf(stderr, "sample_report: %s: %s\n", argv[1],
                       written.phrase.c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace gradcal_test

int main(int argc, char** argv) { return gradcal_test::run(argc, argv); }
