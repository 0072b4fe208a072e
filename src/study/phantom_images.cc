#include "study/phantom_images.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include "base/file_paths.h"
#include "base/progress_line.h"
#include "base/terminal.h"
#include "base/text_forms.h"
#include "dicom/dicom_images.h"
#include "measurement/measurement_status.h"
#include "measurement/phantom_combination.h"
#include "measurement/readout_shift.h"
#include "measurement/robust_statistics.h"
#include "study/file_pool.h"
#include "study/folder_walk.h"
#include "study/measured_file.h"
#include "study/readout_direction.h"

namespace gradcal {
namespace {

namespace fs = std::filesystem;

// Progress is shown for folders with at least this many files, every
// progress_step files.
constexpr std::size_t files_worth_a_progress = 200;
constexpr std::size_t progress_step = 50;

// The storage classes of the images a received object may hold.
constexpr char mr_image_storage[] = "1.2.840.10008.5.1.4.1.1.4";
constexpr char enhanced_mr_image_storage[] = "1.2.840.10008.5.1.4.1.1.4.1";

// The name of one image in messages: the file, and the frame of a
// multi-frame file.
std::string image_name(const std::string& file, int frame) {
  if (frame == 0) {
    return file;
  }
  return file + " (frame " + std::to_string(frame) + ")";
}

// The name of a measured image in messages, as image_name gives it.
std::string measured_name(const measured_image& image) {
  return image_name(image.file, image.multi_frame ? image.frame : 0);
}

patient_vector cross(const patient_vector& a, const patient_vector& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
          a[0] * b[1] - a[1] * b[0]};
}

double dot(const patient_vector& a, const patient_vector& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// The patient axes of an image's two axes (0 left-right, 1 anterior-
// posterior, 2 head-foot), or false with `why` when the image is too
// oblique (its normal further than largest_oblique_degrees from every
// patient axis, or its rows or columns further than largest_turn_degrees
// from theirs) or its axes are not two different patient axes.
bool image_axes(const image_plane& plane, std::array<std::size_t, 2>& axes,
                std::string& why) {
  // The files' direction cosines, decimal strings of some 16 characters,
  // hold an angle of exactly a limit only to about 1e-6 degrees.
  constexpr double cosines_precision_degrees = 1e-5;
  const patient_vector& r = plane.row_direction;
  const patient_vector& c = plane.column_direction;
  const axis_channel normal = channel_of(cross(r, c));
  // The normal first: a plane tilted about its columns also moves its rows
  // off their patient axis, and the tilt is what names it.
  if (normal.channel &&
      !(normal.angle_degrees <=
        largest_oblique_degrees + cosines_precision_degrees)) {
    why = "the image is oblique: its normal lies " +
          figure_beyond(normal.angle_degrees, largest_oblique_degrees) +
          " degrees off the nearest patient axis, at most " +
          fixed_text(largest_oblique_degrees, 0) + " allowed";
    return false;
  }
  const axis_channel found[2] = {channel_of(r), channel_of(c)};
  const char* const axis_names[2] = {"rows", "columns"};
  for (std::size_t i = 0; i < 2; ++i) {
    if (!found[i].channel) {
      why = std::string("the orientation of its ") + axis_names[i] +
            " is missing or zero";
      return false;
    }
    if (!(found[i].angle_degrees <=
          largest_turn_degrees + cosines_precision_degrees)) {
      why = std::string("the image is oblique: its ") + axis_names[i] +
            " lie " +
            figure_beyond(found[i].angle_degrees, largest_turn_degrees) +
            " degrees off the nearest patient axis, at most " +
            fixed_text(largest_turn_degrees, 0) + " allowed";
      return false;
    }
    axes[i] = *found[i].channel;
  }
  if (axes[0] == axes[1]) {
    why = "its rows and columns lie along the same patient axis";
    return false;
  }
  if (!normal.channel) {
    why = "its rows and columns are parallel: it has no normal";
    return false;
  }
  return true;
}

// The patient positions whose patient axes map to the channels, and whether
// each exchanges X/0 and Z/1: lying on a side puts the patient's left-right
// axis along the magnet's vertical one.
struct known_position {
  const char* name;
  bool exchanges;
};
constexpr known_position known_positions[] = {
    {"HFS", false}, {"HFP", false}, {"FFS", false}, {"FFP", false},
    {"HFDL", true}, {"HFDR", true}, {"FFDL", true}, {"FFDR", true}};
constexpr const char* provisional_position = "HFS";

const known_position* find_position(const std::string& name) {
  for (const known_position& position : known_positions) {
    if (name == position.name) {
      return &position;
    }
  }
  return nullptr;
}

std::string known_position_list() {
  std::string list;
  for (const known_position& position : known_positions) {
    list += std::string(list.empty() ? "" : ", ") + position.name;
  }
  return list;
}

// Returns true when two images' rows and columns point the same ways,
// within the angle that makes an image oblique: slices of one stack must,
// or their order along the normal would mix two coordinate systems.
using orientation = std::array<patient_vector, 2>;  // rows, columns

orientation orientation_of(const image_plane& plane) {
  return {plane.row_direction, plane.column_direction};
}

bool same_orientation(const orientation& a, const orientation& b) {
  constexpr double degree = 3.14159265358979323846 / 180.0;
  const double least = std::cos(largest_axis_angle_degrees * degree);
  return dot(a[0], b[0]) >= least && dot(a[1], b[1]) >= least;
}

// The report's picture of frame `f` of a file: the one its measurement
// kept, or, for a frame that was not the largest of its file (a file whose
// frames fall into several stacks), made from the file read again by
// `reread`. Returns false when it cannot be read again.
using rereader = std::function<dicom_status(dicom_file&, std::string&)>;

bool picture_of(const rereader& reread, measured_file& read, std::size_t f,
                report_picture& picture) {
  if (read.picture_frame == f) {
    picture = std::move(read.picture);
    return true;
  }
  dicom_file again;
  std::string why;
  if (reread(again, why) != dicom_status::image || f >= again.frames.size()) {
    return false;
  }
  const image_plane& plane = again.frames[f].plane;
  picture = picture_for_report(plane, measure_section(plane));
  return true;
}

// The section's centre in the patient: the middle of its two size lines,
// from pixel coordinates (x along the rows, y down the columns).
patient_vector section_centre(const image_plane& plane,
                              const section_measurement& section) {
  double x = 0.0;
  double y = 0.0;
  for (const auto& line : section.size_lines) {
    x += (line[0].x + line[1].x) / 4.0;
    y += (line[0].y + line[1].y) / 4.0;
  }
  patient_vector centre = plane.position_mm;
  for (std::size_t i = 0; i < 3; ++i) {
    centre[i] += plane.row_direction[i] * x * plane.column_spacing_mm +
                 plane.column_direction[i] * y * plane.row_spacing_mm;
  }
  return centre;
}

// The series of a file: by its study and SeriesInstanceUID, or without one
// by its study and series number (its orientation then parts it further).
// The scanner is not part of it: files of one series that name their
// scanner differently are told apart by scanner_difference.
std::string series_key(const dicom_file& file) {
  return file.study_uid + '\n' +
         (file.series_uid.empty() ? "number " + file.series_number
                                  : "uid " + file.series_uid);
}

// An identifier as it is compared: without surrounding blanks, and ASCII
// letters in lower case ("SIEMENS " is "Siemens").
std::string identifier(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) {
    return {};
  }
  std::string kept = text.substr(first, text.find_last_not_of(' ') - first + 1);
  for (char& c : kept) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return kept;
}

// The scanner's identifiers of a series or a file, by their DICOM names.
struct scanner_ids {
  const std::string* values[4];
  const std::string* frame_of_reference;
};
constexpr const char* scanner_fields[4] = {"Manufacturer",
                                           "ManufacturerModelName",
                                           "DeviceSerialNumber", "StationName"};
constexpr std::size_t station_field = 3;
constexpr std::size_t serial_field = 2;

scanner_ids ids_of(const measured_series& series) {
  return {{&series.manufacturer, &series.model, &series.serial_number,
           &series.station},
          &series.frame_of_reference_uid};
}

scanner_ids ids_of(const dicom_file& file) {
  return {{&file.manufacturer, &file.model, &file.serial_number, &file.station},
          &file.frame_of_reference_uid};
}

// Returns "" when `a` and `b` can be one scanner: each identifier that both
// give agrees, case and surrounding blanks aside; an empty one matches any.
// With the same FrameOfReferenceUID and DeviceSerialNumber, both given, the
// StationName does not count: a station is a name a site gives and changes.
// Otherwise the first field that differs, with both values: `StationName
// "MRC1" and "MRC2"`.
std::string scanner_difference(const scanner_ids& a, const scanner_ids& b) {
  const bool same_frame_and_serial =
      !a.frame_of_reference->empty() &&
      *a.frame_of_reference == *b.frame_of_reference &&
      !identifier(*a.values[serial_field]).empty() &&
      identifier(*a.values[serial_field]) ==
          identifier(*b.values[serial_field]);
  for (std::size_t f = 0; f < 4; ++f) {
    const std::string x = identifier(*a.values[f]);
    const std::string y = identifier(*b.values[f]);
    if (x.empty() || y.empty() || x == y ||
        (f == station_field && same_frame_and_serial)) {
      continue;
    }
    return std::string(scanner_fields[f]) + " \"" + shown_text(*a.values[f]) +
           "\" and \"" + shown_text(*b.values[f]) + "\"";
  }
  return {};
}

// Returns true when a SeriesNumber as --series gives it names the series of
// a file's SeriesNumber: the same after surrounding blanks, or the same
// whole number ("5" and "05"). An empty one names no series.
bool same_series_number(const std::string& wanted, const std::string& given) {
  const auto trimmed = [](const std::string& text) {
    const std::size_t first = text.find_first_not_of(' ');
    return first == std::string::npos
               ? std::string()
               : text.substr(first, text.find_last_not_of(' ') - first + 1);
  };
  const std::string a = trimmed(wanted);
  const std::string b = trimmed(given);
  if (a.empty() || b.empty()) {
    return false;
  }
  if (a == b) {
    return true;
  }
  const auto whole = [](const std::string& text, long long& value) {
    if (text.size() > 12 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    value = std::stoll(text);
    return true;
  };
  long long x = 0;
  long long y = 0;
  return whole(a, x) && whole(b, y) && x == y;
}

// The series numbers as a note lists them: "5", "5 and 7", "5, 7 and 9".
std::string series_list(const std::vector<std::string>& numbers) {
  std::string list;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    list += (i == 0                    ? ""
             : i + 1 == numbers.size() ? " and "
                                       : ", ") +
            shown_text(numbers[i]);
  }
  return list;
}

// The whole number a SeriesNumber gives (surrounding blanks aside, at most
// 12 digits), or -1 for an empty or other one.
long long series_number_value(const std::string& number) {
  const std::size_t first = number.find_first_not_of(' ');
  if (first == std::string::npos) {
    return -1;
  }
  const std::string digits =
      number.substr(first, number.find_last_not_of(' ') - first + 1);
  if (digits.size() > 12 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return std::stoll(digits);
}

// Where an image stands among its stack's images that lie at one position
// (echoes, repeats), whatever the order in which they were read or
// received: by its SOP Instance UID's digest, then its frame. Images
// without a UID share the digest of the empty text and keep their order.
std::uint64_t instance_order(const std::string& sop_instance_uid, int frame) {
  std::uint64_t digest = 14695981039346656037ULL;
  for (const char c : sop_instance_uid) {
    digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  }
  return (digest ^ static_cast<std::uint64_t>(frame)) * 1099511628211ULL;
}

// Returns true when the image at `a_mm` of order `a_order` comes before
// the one at `b_mm` of `b_order` in its stack: by position along the
// normal, then by instance_order.
bool image_before(double a_mm, std::uint64_t a_order, double b_mm,
                  std::uint64_t b_order) {
  return a_mm != b_mm ? a_mm < b_mm : a_order < b_order;
}

// Returns true when the stack `a` comes before `b` in a run's printout:
// by StudyInstanceUID, then by SeriesNumber (numbered series first, as
// numbers, the others by their text), then by series key and plane
// (axial, coronal, sagittal). The order is the same whatever the order in
// which the files were named or the objects arrived.
bool stack_before(const std::string& a_key, const measured_series& a,
                  const std::string& b_key, const measured_series& b) {
  if (a.study_uid != b.study_uid) {
    return a.study_uid < b.study_uid;
  }
  const long long a_number = series_number_value(a.number);
  const long long b_number = series_number_value(b.number);
  if (a_number != b_number) {
    return a_number >= 0 && (b_number < 0 || a_number < b_number);
  }
  if (a.number != b.number) {
    return a.number < b.number;
  }
  if (a_key != b_key) {
    return a_key < b_key;
  }
  return std::strcmp(a.plane, b.plane) < 0;
}

// The acquisition's figures that make images of one series alike, by name
// and unit as the notes give them.
struct acquisition_figure {
  const char* name;
  const char* unit;
};
constexpr acquisition_figure acquisition_figures[4] = {
    {"slice thickness", "mm"},
    {"repetition time", "ms"},
    {"echo time", "ms"},
    {"pixel bandwidth", "Hz per pixel"}};

std::array<std::string, 4> acquisition_of(const dicom_file& file) {
  return {file.slice_thickness, file.repetition_time, file.echo_time,
          file.pixel_bandwidth};
}

// Two figures that differ by at most this fraction of the larger are one:
// "20" and "20.0", or a time written with another rounding, are alike.
constexpr double alike_fraction = 1e-3;

std::string trimmed_text(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  return first == std::string::npos
             ? std::string()
             : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Returns true when two figures as the files give them are alike: both
// absent, or numbers within alike_fraction of each other, or, where either
// is not one number, the same text. An absent figure is alike only to an
// absent one: it is not known to be the same acquisition.
bool alike_figures(const std::string& a, const std::string& b) {
  const std::string x = trimmed_text(a);
  const std::string y = trimmed_text(b);
  const auto number = [](const std::string& text, double& value) {
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && end == text.c_str() + text.size() &&
           std::isfinite(value);
  };
  double u = 0.0;
  double v = 0.0;
  if (number(x, u) && number(y, v)) {
    return std::fabs(u - v) <=
           alike_fraction * std::max(std::fabs(u), std::fabs(v));
  }
  return x == y;
}

// A figure as a note names it: "20 ms", or "not stated".
std::string figure_text(const std::string& value, const char* unit) {
  const std::string kept = trimmed_text(value);
  return kept.empty() ? std::string("not stated")
                      : shown_text(kept) + " " + unit;
}

// Images of one stack whose spacings differ by less than this, and whose
// places in the plane by less than geometry_place_mm, are of one geometry.
constexpr double geometry_spacing_mm = 0.001;
constexpr double geometry_place_mm = 0.5;

// What makes the images of one stack alike: images that differ in their
// matrix, pixel spacing, distortion correction, slice thickness,
// repetition or echo time or pixel bandwidth are of another acquisition.
struct image_kind {
  std::array<std::size_t, 2> matrix{};  // rows, columns
  std::array<double, 2> spacing_mm{};
  std::string distortion_correction;
  std::array<std::string, 4> acquisition;  // as acquisition_figures
};

image_kind kind_of(const image_plane& plane, const dicom_file& file) {
  return {{plane.rows, plane.columns},
          {plane.row_spacing_mm, plane.column_spacing_mm},
          file.distortion_correction,
          acquisition_of(file)};
}

// How two kinds of image differ: the first figure that does, with its
// value in each ("echo time", "30 ms", "20 ms"); `what` is empty when they
// are alike.
struct kind_difference {
  std::string what;
  std::string theirs;
  std::string ours;
  bool plural = false;  // "rows and columns ... differ"

  // "its echo time 30 ms differs from its series' 20 ms".
  std::string text() const {
    return "its " + what + " " + theirs + (plural ? " differ" : " differs") +
           " from its series' " + ours;
  }
};

kind_difference difference_of(const image_kind& theirs,
                              const image_kind& ours) {
  char a[80];
  char b[80];
  if (theirs.matrix != ours.matrix) {
    (void)std::snprintf(a, sizeof a, "%zu x %zu", theirs.matrix[0],
                        theirs.matrix[1]);
    (void)std::snprintf(b, sizeof b, "%zu x %zu", ours.matrix[0],
                        ours.matrix[1]);
    return {"rows and columns", a, b, true};
  }
  if (!(std::fabs(theirs.spacing_mm[0] - ours.spacing_mm[0]) <
        geometry_spacing_mm) ||
      !(std::fabs(theirs.spacing_mm[1] - ours.spacing_mm[1]) <
        geometry_spacing_mm)) {
    (void)std::snprintf(a, sizeof a, "%.4g x %.4g mm", theirs.spacing_mm[0],
                        theirs.spacing_mm[1]);
    (void)std::snprintf(b, sizeof b, "%.4g x %.4g mm", ours.spacing_mm[0],
                        ours.spacing_mm[1]);
    return {"pixel spacing", a, b};
  }
  if (theirs.distortion_correction != ours.distortion_correction) {
    const auto named = [](const std::string& value) {
      return value.empty() ? std::string("not stated") : shown_text(value);
    };
    return {"distortion correction", named(theirs.distortion_correction),
            named(ours.distortion_correction)};
  }
  for (std::size_t i = 0; i < ours.acquisition.size(); ++i) {
    if (!alike_figures(theirs.acquisition[i], ours.acquisition[i])) {
      const acquisition_figure& named = acquisition_figures[i];
      return {named.name, figure_text(theirs.acquisition[i], named.unit),
              figure_text(ours.acquisition[i], named.unit)};
    }
  }
  return {};
}

// Where an image stands in its stack's order: its position along the
// normal, and its instance_order.
struct stack_place {
  double position_mm = 0.0;
  std::uint64_t order = 0;
};

// Returns true when the image at `a` comes before the one at `b` in its
// stack (image_before).
bool place_before(const stack_place& a, const stack_place& b) {
  return image_before(a.position_mm, a.order, b.position_mm, b.order);
}

// A stack being collected, with what places its images.
struct stack_state {
  std::string key;  // series_key of its files
  orientation first{};
  measured_series series;
  // The place of the image whose series-level fields the series holds (the
  // first in the stack's order so far), and of the image that gave each of
  // the scanner's identifiers.
  stack_place lead;
  std::array<stack_place, 4> ids_given{};
  // The FrameOfReferenceUIDs its images give, and whether the images make
  // one stack all the same: the first one's pixel spacing, and its place in
  // the plane (the position along the rows and the columns).
  std::set<std::string> frames_of_reference;
  std::array<double, 2> spacing_mm{};
  std::array<double, 2> in_plane_mm{};
  // What its images are alike in, as the first one gives it.
  image_kind kind;
  bool one_geometry = true;
  // Of its images, the files named on the command line: the first, and
  // how many (a stack of odd ones out left out fails the run for them).
  std::string first_named;
  std::size_t named_images = 0;
  // The folders or senders its images came from, with how many each: the
  // series is named by the first of them by name, and a copy of an image
  // counted instead of one of its images takes its count away (drop_copy).
  std::map<std::string, std::size_t> origins;
};

// Where an image lies in its own plane: its first pixel's position along
// its rows and along its columns.
std::array<double, 2> place_in_plane(const image_plane& plane) {
  return {dot(plane.position_mm, plane.row_direction),
          dot(plane.position_mm, plane.column_direction)};
}

// Where frame `frame` of `file` stands in its stack: its first pixel's
// position along the normal of its plane, and its instance_order.
stack_place place_of(const dicom_file& file, const dicom_frame& frame) {
  const patient_vector normal =
      cross(frame.plane.row_direction, frame.plane.column_direction);
  return {dot(frame.plane.position_mm, normal),
          instance_order(file.sop_instance_uid, frame.number)};
}

// Of a series, in the order first found: its name and the PatientPosition
// of its kept files ("" for none), counted.
struct series_positions {
  std::string title;
  std::string folder;
  std::map<std::string, std::size_t> counts;
};

// An image read, by its pixels' digest folded with its study and
// orientation, and its position in hundredths of a millimetre.
using pixel_key = std::array<std::uint64_t, 4>;

// Of the copies of one image (the same pixels at the same position and
// orientation, under other UIDs), the one counted: its file in the list of
// files that outlives the collector, its SOP Instance UID (a key of the
// collector's map of instances, or null for none), its place in its stack,
// the stack's index and its frame (0 in a single-frame file). Five words,
// kept for every image.
struct seen_image {
  const found_file* found = nullptr;
  const std::string* sop = nullptr;
  stack_place place;
  std::uint32_t stack = 0;
  int frame = 0;
};

// A copy left out: its file and frame, and the key of the image it is a
// copy of.
struct dropped_copy {
  const found_file* found = nullptr;
  int frame = 0;
  pixel_key key{};
};

// Returns true when the copy of an image in `a_file`, frame `a_frame`, of
// the SOP Instance UID `a_sop` (null for none) is counted rather than the
// one in `b`: the copy whose SOP Instance UID sorts first, character by
// character (none before any), then whose file or object name does, then
// whose frame, whatever the order in which they were read or received.
bool copy_before(const std::string* a_sop, const std::string& a_file,
                 int a_frame, const std::string* b_sop,
                 const std::string& b_file, int b_frame) {
  const std::string none;
  const std::string& a_uid = a_sop == nullptr ? none : *a_sop;
  const std::string& b_uid = b_sop == nullptr ? none : *b_sop;
  if (a_uid != b_uid) {
    return a_uid < b_uid;
  }
  if (a_file != b_file) {
    return a_file < b_file;
  }
  return a_frame < b_frame;
}

// Of the stacks of one series and plane, those of one orientation: the
// orientation, the stacks' indices, their images, and the place of the
// first image.
struct orientation_group {
  orientation first;
  std::vector<std::size_t> stacks;
  std::size_t images = 0;
  stack_place lead;
};

// The notes on received objects that a run keeps, naming each object; the
// rest are counted in one note.
constexpr std::size_t most_object_notes = 100;

// Sets a flag for as long as it lives: an object being added.
class object_notes_scope {
 public:
  explicit object_notes_scope(bool& flag) : flag_(flag) { flag_ = true; }
  ~object_notes_scope() { flag_ = false; }
  object_notes_scope(const object_notes_scope&) = delete;
  object_notes_scope& operator=(const object_notes_scope&) = delete;

 private:
  bool& flag_;
};

// Collects the images of every stack as they are read.
class series_collector : public image_sink {
 public:
  series_collector(run_log& log, std::string study,
                   std::vector<std::string> series, std::string position,
                   bool pictures)
      : log_(log),
        study_(std::move(study)),
        series_(std::move(series)),
        position_(std::move(position)),
        pictures_(pictures) {}

  // Reads one file and keeps what it gives. Returns false when a named file
  // cannot be used; the log holds the fault.
  bool add_file(const found_file& found, measured_file& read) {
    return add_read(found, read, [&found](dicom_file& again, std::string& why) {
      status<dicom_status> read = read_dicom_file(found.path, again);
      why = std::move(read.phrase);
      return read.fault;
    });
  }

  object_status add_object(const std::string& name, const std::string& origin,
                           const unsigned char* data, std::size_t size,
                           const object_identity& identity) override {
    const object_notes_scope scope(in_object_);
    measured_file read = measure_object(data, size, pictures_);
    if (read.status != dicom_status::image) {
      const std::string why = read.why.empty() ? "not a DICOM image" : read.why;
      skipped(name, name, why);
      return failure(object_fault::unreadable, why);
    }
    const std::string mismatch = identity_mismatch(read.file, identity);
    if (!mismatch.empty()) {
      skipped(name, name, mismatch);
      return failure(object_fault::not_its_command, mismatch);
    }
    object_measured_ = false;
    object_skipped_.clear();
    // Kept for as long as the collector: the maps of images read already
    // point at the names of their files.
    objects_.push_back({name, false, origin});
    (void)add_read(objects_.back(), read,
                   [data, size](dicom_file& again, std::string& why) {
                     status<dicom_status> read =
                         read_dicom_memory(data, size, again);
                     why = std::move(read.phrase);
                     return read.fault;
                   });
    if (object_measured_) {
      return {};
    }
    return failure(object_fault::not_measured, object_skipped_.empty()
                                                   ? "no image measured"
                                                   : object_skipped_);
  }

  // The notes on received objects in the order of the objects' names, as a
  // run over the files they were kept as would give them, whatever the
  // order in which they arrived; then a note counting those left out.
  void order_object_notes() {
    const std::size_t count = object_note_names_.size();
    if (count > 0 && first_object_note_ + count <= log_.notes.size()) {
      std::vector<std::size_t> order(count);
      for (std::size_t i = 0; i < count; ++i) {
        order[i] = i;
      }
      std::stable_sort(order.begin(), order.end(),
                       [this](std::size_t a, std::size_t b) {
                         return object_note_names_[a] < object_note_names_[b];
                       });
      std::vector<image_note> sorted;
      sorted.reserve(count);
      for (const std::size_t i : order) {
        sorted.push_back(std::move(log_.notes[first_object_note_ + i]));
      }
      std::move(
          sorted.begin(), sorted.end(),
          log_.notes.begin() + static_cast<std::ptrdiff_t>(first_object_note_));
    }
    object_note_names_.clear();
    if (object_notes_left_out_ > 0) {
      log_.note("left out " + std::to_string(object_notes_left_out_) +
                " more notes on received objects that were skipped or "
                "refused, beyond the first " +
                std::to_string(most_object_notes));
    }
  }

  void note(const std::string& text) override { log_.note(text); }

  void note_object(const std::string& text, const std::string& name) override {
    (void)keep_object_note(text, name);
  }

  std::size_t images_taken() const override { return files_kept_; }
  std::size_t series_taken() const override { return stacks_.size(); }

  // Keeps what a file or an object gave, once read and measured; `reread`
  // reads it again for a picture that its measurement did not keep.
  bool add_read(const found_file& found, measured_file& read,
                const rereader& reread) {
    const dicom_file& file = read.file;
    std::string why = read.why;
    const dicom_status status = read.status;
    if (status == dicom_status::not_an_image) {
      if (found.named) {
        fault(found.path, why.empty() ? "not a DICOM image" : why);
        return false;
      }
      ++not_images_;
      return true;
    }
    if (status != dicom_status::image) {
      return skip_unless_named(found, found.path, why);
    }
    if (!study_.empty() && !study_matches(file.study_uid)) {
      ++other_studies_;
      object_skipped_ = "not of the study that --study names";
      return true;
    }
    if (!series_.empty() && std::none_of(series_.begin(), series_.end(),
                                         [&file](const std::string& number) {
                                           return same_series_number(
                                               number, file.series_number);
                                         })) {
      ++other_series_;
      return true;
    }
    why = check_modality(file);
    // A file without PatientPosition takes that of --position; without
    // either, the series is refused once every file is read (position_fault)
    // and its images are placed as head-first supine meanwhile.
    const std::string& given_position =
        file.patient_position.empty() ? position_ : file.patient_position;
    const known_position* position = find_position(
        given_position.empty() ? provisional_position : given_position);
    if (why.empty() && position == nullptr) {
      why = "its PatientPosition " + shown_text(file.patient_position) +
            " is not one whose axes are known to map to the gradient "
            "channels (" +
            known_position_list() + ")";
    }
    if (!why.empty()) {
      count_refused(file, why);
      return skip_unless_named(found, found.path, why);
    }
    std::vector<std::array<std::size_t, 2>> axes(file.frames.size());
    for (std::size_t f = 0; f < file.frames.size(); ++f) {
      if (!image_axes(file.frames[f].plane, axes[f], why)) {
        count_refused(file, why);
        return skip_unless_named(
            found, image_name(found.path, file.frames[f].number), why);
      }
    }
    if (!file.sop_instance_uid.empty()) {
      const auto known = instances_.emplace(file.sop_instance_uid, &found.path);
      if (!known.second) {
        if (duplicates_ == 0) {
          first_duplicate_ = {found.path, *known.first->second};
        }
        ++duplicates_;
        object_measured_ = true;
        return true;
      }
    }
    ++files_kept_;
    ++files_by_study_[file.study_uid];
    count_position(found, file, given_position);
    return add_frames(found, read, reread, *position, axes);
  }

  // When the study asked for is a whole UID that other studies' UIDs begin
  // with too, drops the images of those others, counted as of other studies.
  void keep_exact_study() {
    const auto exact = files_by_study_.find(study_);
    if (study_.empty() || exact == files_by_study_.end() ||
        files_by_study_.size() == 1) {
      return;
    }
    for (const auto& [uid, files] : files_by_study_) {
      if (uid != study_) {
        other_studies_ += files;
        files_kept_ -= files;
      }
    }
    stacks_.erase(std::remove_if(stacks_.begin(), stacks_.end(),
                                 [this](const stack_state& stack) {
                                   return stack.series.study_uid != study_;
                                 }),
                  stacks_.end());
    files_by_study_ = {*exact};
  }

  // Once every file is read: of the stacks of one series and plane whose
  // images are turned against each other (stack_for), the orientation of
  // the most images is the series'; of orientations with as many images,
  // the one whose image stands first in the stack's order (by position
  // along the normal, then by instance_order). The images of the others
  // are left out, each with a note, in the order of their names, and
  // counted as refused towards the series' stack: the same images whatever
  // the order in which the files were read or the objects arrived. Stacks
  // that lost every image to a copy sorting before it (drop_copy) go too.
  // Returns false, with the fault in the log, when an image left out is of
  // a file named on the command line.
  bool settle_orientations() {
    static const std::string why =
        "its orientation differs from the rest of its series";
    std::map<std::string, std::vector<std::size_t>> planes;
    std::vector<bool> left_out(stacks_.size(), false);
    for (std::size_t i = 0; i < stacks_.size(); ++i) {
      if (stacks_[i].series.images_read == 0) {
        left_out[i] = true;
        continue;
      }
      planes[stacks_[i].key + '\n' + stacks_[i].series.plane].push_back(i);
    }
    std::vector<std::pair<std::string, std::string>> turned;  // file, name
    for (const auto& [key, members] : planes) {
      const std::vector<orientation_group> groups = orientation_groups(members);
      const std::size_t kept = most_turned_alike(groups);
      for (std::size_t g = 0; g < groups.size(); ++g) {
        if (g == kept) {
          continue;
        }
        for (const std::size_t m : groups[g].stacks) {
          const stack_state& odd = stacks_[m];
          if (odd.named_images > 0) {
            fault(odd.first_named, why);
            return false;
          }
          for (const measured_image& image : odd.series.images) {
            turned.emplace_back(image.file, measured_name(image));
          }
          refused_[key] += odd.series.images_read;
          refused_why_.emplace(key, why);
          left_out[m] = true;
        }
      }
    }
    std::sort(turned.begin(), turned.end());
    for (const auto& [file, name] : turned) {
      skipped(file, name, why);
    }
    drop_stacks(left_out);
    return true;
  }

  // The stacks `members` (of one series and plane) by orientation, in the
  // order each orientation is first met, with their images and the place
  // of the first of them.
  std::vector<orientation_group> orientation_groups(
      const std::vector<std::size_t>& members) const {
    std::vector<orientation_group> groups;
    for (const std::size_t m : members) {
      const stack_state& stack = stacks_[m];
      auto group = std::find_if(groups.begin(), groups.end(),
                                [&stack](const orientation_group& g) {
                                  return same_orientation(g.first, stack.first);
                                });
      if (group == groups.end()) {
        groups.push_back({stack.first, {}, 0, stack.lead});
        group = groups.end() - 1;
      }
      group->stacks.push_back(m);
      group->images += stack.series.images_read;
      if (place_before(stack.lead, group->lead)) {
        group->lead = stack.lead;
      }
    }
    return groups;
  }

  // Of `groups` (none empty), the index of the one with the most images;
  // of those with as many, the one whose first image stands first.
  static std::size_t most_turned_alike(
      const std::vector<orientation_group>& groups) {
    std::size_t kept = 0;
    for (std::size_t g = 1; g < groups.size(); ++g) {
      if (groups[g].images > groups[kept].images ||
          (groups[g].images == groups[kept].images &&
           place_before(groups[g].lead, groups[kept].lead))) {
        kept = g;
      }
    }
    return kept;
  }

  // Drops the stacks whose flag in `left_out` (one for each stack) is set,
  // keeping the order of the rest.
  void drop_stacks(const std::vector<bool>& left_out) {
    std::size_t i = 0;
    stacks_.erase(std::remove_if(stacks_.begin(), stacks_.end(),
                                 [&left_out, &i](const stack_state&) {
                                   return left_out[i++];
                                 }),
                  stacks_.end());
  }

  // Once every file is read: of the stacks of one series and plane, which
  // hold images of different kinds (stack_for), the kind of the most images
  // is the series'. The others are odd ones out, left out with a note each
  // naming what differs, while together they are fewer than a third of the
  // images; from a third on the series mixes kinds and is refused, naming
  // them. Returns false, with the fault in the log, for such a series, or
  // when an image left out is of a file named on the command line.
  bool settle_kinds() {
    std::map<std::string, std::vector<std::size_t>> kinds;
    for (std::size_t i = 0; i < stacks_.size(); ++i) {
      kinds[stacks_[i].key + '\n' + stacks_[i].series.plane].push_back(i);
    }
    std::vector<bool> left_out(stacks_.size(), false);
    std::map<std::size_t, std::vector<measured_image>> unlike;
    for (const auto& [key, members] : kinds) {
      if (members.size() < 2) {
        continue;
      }
      std::size_t majority = members.front();
      std::size_t total = 0;
      for (const std::size_t m : members) {
        total += stacks_[m].series.images_read;
        if (stacks_[m].series.images_read >
            stacks_[majority].series.images_read) {
          majority = m;
        }
      }
      const stack_state& kept = stacks_[majority];
      const std::size_t others = total - kept.series.images_read;
      if (3 * others >= total) {
        log_.fault = mixed_kinds(members, majority);
        return false;
      }
      for (const std::size_t m : members) {
        if (m == majority) {
          continue;
        }
        stack_state& odd = stacks_[m];
        const std::string why = difference_of(odd.kind, kept.kind).text();
        if (odd.named_images > 0) {
          fault(odd.first_named, why);
          return false;
        }
        for (measured_image& image : odd.series.images) {
          skipped(image.file, measured_name(image), why);
          image.left_out = why;
          unlike[majority].push_back(std::move(image));
        }
        refused_[key] += odd.series.images_read;
        refused_why_.emplace(key, why);
        left_out[m] = true;
      }
    }
    for (auto& [majority, images] : unlike) {
      std::vector<measured_image>& kept =
          stacks_[majority].series.unlike_images;
      kept.insert(kept.end(), std::make_move_iterator(images.begin()),
                  std::make_move_iterator(images.end()));
    }
    drop_stacks(left_out);
    return true;
  }

  // The fault of a series whose images are of several kinds, none of them
  // few: each kind with its count, the most first.
  std::string mixed_kinds(const std::vector<std::size_t>& members,
                          std::size_t majority) const {
    const stack_state& kept = stacks_[majority];
    std::vector<std::size_t> order = members;
    std::stable_sort(
        order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
          return stacks_[a].series.images_read > stacks_[b].series.images_read;
        });
    const kind_difference first =
        difference_of(stacks_[order[1]].kind, kept.kind);
    std::string listed = std::to_string(kept.series.images_read) +
                         " images of " + first.what + " " + first.ours;
    for (std::size_t k = 1; k < order.size(); ++k) {
      const kind_difference d =
          difference_of(stacks_[order[k]].kind, kept.kind);
      listed += std::string(k + 1 == order.size() ? " and " : ", ") +
                std::to_string(stacks_[order[k]].series.images_read) + " of " +
                d.what + " " + d.theirs;
    }
    const measured_series& series = kept.series;
    return series_title(series) + " (" + series.plane + ", " +
           shown_text(series.folder) +
           ") mixes images of different acquisitions: " + listed +
           "; they do not make one stack, so the series is not measured";
  }

  // The notes that sum up what was skipped, once every file is read.
  void note_totals() {
    if (not_images_ > 0) {
      log_.note("skipped " + std::to_string(not_images_) +
                (not_images_ == 1 ? " file that is" : " files that are") +
                " not a DICOM image");
    }
    if (other_studies_ > 0) {
      log_.note("skipped " + std::to_string(other_studies_) +
                (other_studies_ == 1 ? " file" : " files") +
                " of other studies than " + shown_text(study_));
    }
    if (other_series_ > 0) {
      log_.note("skipped " + std::to_string(other_series_) +
                (other_series_ == 1 ? " file" : " files") +
                " of other series than " + series_list(series_));
    }
    if (same_pixels_ > 0) {
      // The copy left out whose name sorts first, and the one counted.
      const auto kept = pixels_.find(first_dropped_.key);
      if (kept != pixels_.end()) {
        first_same_pixels_ = {
            image_name(first_dropped_.found->path, first_dropped_.frame),
            image_name(kept->second.found->path, kept->second.frame)};
      }
      log_.note("counted once: " + std::to_string(same_pixels_) +
                    (same_pixels_ == 1 ? " image holds" : " images hold") +
                    " the pixels of another at the same position and "
                    "orientation, under other UIDs (of each, the one whose "
                    "SOPInstanceUID sorts first is counted), such as " +
                    shown_text(first_same_pixels_[0]) + " as " +
                    shown_text(first_same_pixels_[1]),
                first_same_pixels_[0]);
    }
    if (duplicates_ > 0) {
      log_.note("counted once: " + std::to_string(duplicates_) +
                    (duplicates_ == 1 ? " file holds an image"
                                      : " files hold images") +
                    " read already (the same SOPInstanceUID), such as " +
                    shown_text(first_duplicate_[0]) + " as " +
                    shown_text(first_duplicate_[1]),
                first_duplicate_[0]);
    }
    for (const stack_state& stack : stacks_) {
      const measured_series& series = stack.series;
      if (stack.frames_of_reference.size() > 1 && stack.one_geometry) {
        log_.note(series_title(series) + " (" + series.plane + ", " +
                  shown_text(series.folder) + "): its " +
                  std::to_string(series.images_read) + " images give " +
                  std::to_string(stack.frames_of_reference.size()) +
                  " FrameOfReferenceUIDs, as some anonymisers write them: "
                  "taken as one geometry, since their orientation, spacing "
                  "and place in the plane make one stack");
      }
      if (!series.position_given && !position_.empty()) {
        log_.note(series_title(series) + " (" + series.plane +
                  ") gives no PatientPosition: taken as " + position_ +
                  ", as --position says");
      }
      if (series.uid.empty()) {
        log_.note(series_title(series) + " (" + series.plane + ", " +
                  shown_text(series.folder) +
                  ") has no SeriesInstanceUID: its images are grouped by "
                  "study, series number and orientation");
      }
    }
  }

  std::size_t files_kept() const { return files_kept_; }

  // Returns "" unless a stack's images give several FrameOfReferenceUIDs
  // and do not make one geometry; then the fault that names it. Asked
  // before take_series.
  std::string geometry_fault() const {
    for (const stack_state& stack : stacks_) {
      if (stack.frames_of_reference.size() > 1 && !stack.one_geometry) {
        const measured_series& series = stack.series;
        return series_title(series) + " (" + series.plane + ", " +
               shown_text(series.folder) + "): its images give " +
               std::to_string(stack.frames_of_reference.size()) +
               " FrameOfReferenceUIDs, and their pixel spacing or place in "
               "the plane differ: they do not make one stack, and the series "
               "is not measured";
      }
    }
    return {};
  }

  // Returns "" when every series gives one PatientPosition (its own, or
  // that of --position for its files that give none). Otherwise the fault:
  // a series whose files disagree, with the count of each value; or the
  // series that give none, naming --position.
  std::string position_fault() const {
    std::string missing;
    for (const series_positions& series : positions_) {
      if (series.counts.size() > 1) {
        std::vector<std::pair<std::size_t, std::string>> counts;
        for (const auto& [value, count] : series.counts) {
          counts.emplace_back(count, value);
        }
        std::stable_sort(
            counts.begin(), counts.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
        std::string listed;
        for (std::size_t i = 0; i < counts.size(); ++i) {
          listed += (i == 0                   ? ""
                     : i + 1 == counts.size() ? " and "
                                              : ", ") +
                    (counts[i].second.empty() ? std::string("none")
                                              : shown_text(counts[i].second)) +
                    " in " + std::to_string(counts[i].first) +
                    (counts[i].first == 1 ? " file" : " files");
        }
        return series.title + " (" + shown_text(series.folder) +
               ") disagrees on PatientPosition: " + listed +
               "; the position decides which gradient each direction of "
               "the images is, so the series is not measured";
      }
      if (series.counts.begin()->first.empty()) {
        missing += (missing.empty() ? "" : "; ") + series.title + " (" +
                   shown_text(series.folder) + ")";
      }
    }
    if (missing.empty()) {
      return {};
    }
    return missing +
           ": no PatientPosition is given, and it decides which gradient "
           "each direction of the images is; give it with --position VALUE "
           "(" +
           known_position_list() + ")";
  }
  std::size_t other_series() const { return other_series_; }

  std::vector<measured_series> take_series() {
    // The stacks by study, series number and plane, whatever the order of
    // the files or objects that gave them.
    std::stable_sort(stacks_.begin(), stacks_.end(),
                     [](const stack_state& a, const stack_state& b) {
                       return stack_before(a.key, a.series, b.key, b.series);
                     });
    std::vector<measured_series> series;
    for (stack_state& stack : stacks_) {
      const std::string key = stack.key + '\n' + stack.series.plane;
      const auto refused = refused_.find(key);
      if (refused != refused_.end()) {
        stack.series.images_read += refused->second;
        // What is left of a stack that lost most of its images is not the
        // series: the check that took them is to be looked at.
        if (lost_fault_.empty() &&
            2 * refused->second > stack.series.images_read) {
          const measured_series& lost = stack.series;
          lost_fault_ = series_title(lost) + " (" + lost.plane + ", " +
                        shown_text(lost.folder) +
                        "): " + std::to_string(refused->second) + " of its " +
                        std::to_string(lost.images_read) +
                        " images were refused, the first because " +
                        refused_why_[key] +
                        ": what is left would not stand for the series, "
                        "so it is not measured";
        }
      }
      series.push_back(std::move(stack.series));
    }
    return series;
  }

  // After take_series: "" unless a stack lost more than half its images to
  // the checks (orientation, scanner, lossy compression and the others);
  // then the fault that names the first such stack, the counts and the
  // first image's reason.
  const std::string& lost_fault() const { return lost_fault_; }

 private:
  // The key of an image among the images read: a few words per image, for
  // every image of a study: the pixels' digest folded with the study and
  // the orientation (to 1e-4), and the position to 0.01 mm. Images of the
  // same key are copies of one image, whatever their other UIDs: a series
  // exported twice must not count its slices twice.
  static pixel_key copy_key(const std::string& file_study,
                            const image_plane& plane, std::uint64_t digest) {
    std::uint64_t folded = digest;
    const auto fold = [&folded](std::uint64_t value) {
      folded = (folded ^ value) * 1099511628211ULL;
    };
    for (const char c : file_study) {
      fold(static_cast<unsigned char>(c));
    }
    for (std::size_t i = 0; i < 3; ++i) {
      fold(static_cast<std::uint64_t>(
          std::llround(plane.row_direction[i] * 1e4)));
      fold(static_cast<std::uint64_t>(
          std::llround(plane.column_direction[i] * 1e4)));
    }
    pixel_key key = {folded, 0, 0, 0};
    for (std::size_t i = 0; i < 3; ++i) {
      const double hundredths = plane.position_mm[i] * 100.0;
      key[i + 1] = std::isfinite(hundredths) && std::fabs(hundredths) < 1e15
                       ? static_cast<std::uint64_t>(std::llround(hundredths))
                       : 0;
    }
    return key;
  }

  // Counts a copy left out of the image `key`, the image `frame` of
  // `found`, keeping the one whose name sorts first for the note.
  void count_copy(const pixel_key& key, const found_file& found, int frame) {
    if (same_pixels_++ == 0 ||
        std::tie(found.path, frame) <
            std::tie(first_dropped_.found->path, first_dropped_.frame)) {
      first_dropped_ = {&found, frame, key};
    }
  }

  // Takes the copy `kept` out of its stack, now that the copy `found`,
  // frame `frame` (at `place` in the stack of index `stack`, of `file` in
  // `plane`), sorts before it and was added instead: its stack no longer
  // counts it, nor names its folder, and a stack left without images is
  // dropped once every file is read (settle_orientations). In the same
  // stack the new copy stands where the old one stood: it takes over the
  // lead (the series-level fields) and the picture when the old one had
  // them. Then `kept` names the new copy.
  void drop_copy(const pixel_key& key, seen_image& kept,
                 const found_file& found, int frame, std::uint32_t stack,
                 const stack_place& place, const dicom_file& file,
                 const image_plane& plane) {
    stack_state& old = stacks_[kept.stack];
    measured_series& series = old.series;
    --series.images_read;
    const std::string& path = kept.found->path;
    const int shown_frame = std::max(kept.frame, 1);
    const auto image =
        std::find_if(series.images.begin(), series.images.end(),
                     [&path, shown_frame](const measured_image& i) {
                       return i.frame == shown_frame && i.file == path;
                     });
    if (image != series.images.end()) {
      series.images.erase(image);
    }
    const auto origin = old.origins.find(origin_of(*kept.found));
    if (origin != old.origins.end() && --origin->second == 0) {
      old.origins.erase(origin);
    }
    if (!old.origins.empty()) {
      series.folder = old.origins.begin()->first;
    }
    if (kept.stack == stack) {
      if (!place_before(place, old.lead) &&
          old.lead.position_mm == kept.place.position_mm &&
          old.lead.order == kept.place.order) {
        old.lead = place;
        take_lead(series, file, plane);
      }
      if (series.picture.file == path && series.picture.frame == shown_frame) {
        series.picture.file = found.path;
        series.picture.frame = std::max(frame, 1);
        series.picture.multi_frame = frame > 0;
        series.picture_order = place.order;
      }
    }
    const found_file& dropped = *kept.found;
    const int dropped_frame = kept.frame;
    kept.found = &found;
    kept.frame = frame;
    kept.stack = stack;
    kept.place = place;
    count_copy(key, dropped, dropped_frame);
  }

  // Counts the PatientPosition that a kept file gives (or --position for
  // it), by series.
  void count_position(const found_file& found, const dicom_file& file,
                      const std::string& position) {
    const std::string key = series_key(file);
    const auto known = position_index_.emplace(key, positions_.size());
    if (known.second) {
      measured_series named;
      named.number = file.series_number;
      named.description = file.series_description;
      positions_.push_back(
          {series_title(named),
           found.origin.empty() ? folder_of(found.path) : found.origin,
           {}});
    }
    ++positions_[known.first->second].counts[position];
  }

  // Counts the images of a file refused after it was read towards the stack
  // of its series and (nearest) plane: a series of three files of which two
  // are refused has read three images.
  void count_refused(const dicom_file& file, const std::string& why) {
    for (const dicom_frame& frame : file.frames) {
      const axis_channel rows = channel_of(frame.plane.row_direction);
      const axis_channel columns = channel_of(frame.plane.column_direction);
      if (rows.channel && columns.channel &&
          *rows.channel != *columns.channel) {
        refused_one(series_key(file) + '\n' +
                        plane_name(*rows.channel, *columns.channel),
                    why);
      }
    }
  }

  // Why a received object's data set is not what its command says, or not
  // an MR image whatever the command says; empty when it is.
  static std::string identity_mismatch(const dicom_file& file,
                                       const object_identity& identity) {
    if (file.sop_class_uid != mr_image_storage &&
        file.sop_class_uid != enhanced_mr_image_storage) {
      return "its data set is of SOP class " + shown_text(file.sop_class_uid) +
             ", not MR";
    }
    if (file.sop_class_uid != identity.sop_class) {
      return "its data set's SOP class differs from its command's";
    }
    if (file.sop_instance_uid != identity.sop_instance) {
      return "its data set's SOP Instance UID differs from its command's";
    }
    return {};
  }

  // Counts one image refused towards the stack `key` (series key and
  // plane), keeping the first reason.
  void refused_one(const std::string& key, const std::string& why) {
    ++refused_[key];
    refused_why_.emplace(key, why);
  }

  static std::string check_modality(const dicom_file& file) {
    if (file.modality.empty()) {
      return "it gives no Modality: not known to be an MR image";
    }
    if (file.modality != "MR") {
      return "it is not an MR image (Modality " + shown_text(file.modality) +
             ")";
    }
    return {};
  }

  // What became of a frame added: measured into its stack, left out (a
  // later copy of an image counted, refused, or not measured), or the run's
  // fault, which stops it.
  enum class frame_outcome { measured, left_out, stop };

  // Puts each frame into its stack and measures it. Returns false when a
  // frame of a named file stops the run, or a named file has no image
  // measured; the log holds the fault.
  bool add_frames(const found_file& found, measured_file& read,
                  const rereader& reread, const known_position& position,
                  const std::vector<std::array<std::size_t, 2>>& axes) {
    const dicom_file& file = read.file;
    std::size_t measured = 0;
    std::string first_fault;
    // The file's SOP Instance UID, as the map of instances holds it.
    const auto instance = instances_.find(file.sop_instance_uid);
    const std::string* const sop =
        instance == instances_.end() ? nullptr : &instance->first;
    for (std::size_t f = 0; f < file.frames.size(); ++f) {
      const frame_outcome outcome = add_frame(found, read, reread, position,
                                              axes[f], f, sop, first_fault);
      if (outcome == frame_outcome::stop) {
        return false;
      }
      if (outcome == frame_outcome::measured) {
        ++measured;
      }
    }
    if (found.named && measured == 0) {
      fault(found.path,
            first_fault.empty() ? "no image measured" : first_fault);
      return false;
    }
    return true;
  }

  // Of copies of one image, the one that sorts first is counted
  // (copy_before): a later one is left out, an earlier one takes the place
  // of the one counted so far once it is in its stack. A frame's entry
  // among the images counted (null when its pixels were not digested),
  // whether it is a later copy, or whether it takes the entry's place.
  struct copy_claim {
    pixel_key key{};
    seen_image* copy = nullptr;
    bool later = false;
    bool replaces = false;
  };

  // Adds frame `f` of a file, of the SOP Instance UID `sop` (null for
  // none), whose image axes are `axes`, to its stack and keeps its
  // measurement; `first_fault` keeps the first measurement fault of the
  // file's frames.
  frame_outcome add_frame(const found_file& found, measured_file& read,
                          const rereader& reread,
                          const known_position& position,
                          const std::array<std::size_t, 2>& axes, std::size_t f,
                          const std::string* sop, std::string& first_fault) {
    const dicom_file& file = read.file;
    const dicom_frame& frame = file.frames[f];
    copy_claim claim;
    if (f < read.digests.size()) {
      claim = claim_copy(copy_key(file.study_uid, frame.plane, read.digests[f]),
                         found, frame.number, sop);
      if (claim.later) {
        // Its image is measured, as the copy counted: a received copy is
        // answered as taken, whichever copy came first.
        count_copy(claim.key, found, frame.number);
        object_measured_ = true;
        return frame_outcome::left_out;
      }
    }
    const stack_place place = place_of(file, frame);
    std::string why;
    measured_series* series =
        stack_for(found, file, position, axes, frame.plane, place, why);
    if (series == nullptr) {
      // A copy that no stack takes is not the image counted: a later copy
      // may be.
      if (claim.copy != nullptr && !claim.replaces) {
        pixels_.erase(claim.key);
      }
      refused_one(series_key(file) + '\n' + plane_name(axes[0], axes[1]), why);
      return skip_unless_named(found, image_name(found.path, frame.number), why)
                 ? frame_outcome::left_out
                 : frame_outcome::stop;
    }
    ++series->images_read;
    if (claim.copy != nullptr) {
      settle_copy(claim, found, file, frame, sop, *series, place);
    }
    // Measured, whether or not the phantom shows in it: the slices past
    // the phantom's ends belong to every scan of it.
    object_measured_ = true;
    return keep_section(found, read, reread, f, *series, place, first_fault)
               ? frame_outcome::measured
               : frame_outcome::left_out;
  }

  // The claim of frame `frame` of a file, of the SOP Instance UID `sop`,
  // whose image is `key`: its entry among the images counted, made empty
  // when the image is new, and whether the frame is a later copy of the
  // one counted or sorts before it.
  copy_claim claim_copy(const pixel_key& key, const found_file& found,
                        int frame, const std::string* sop) {
    copy_claim claim;
    claim.key = key;
    const auto known = pixels_.emplace(key, seen_image{});
    claim.copy = &known.first->second;
    if (!known.second) {
      claim.later = !copy_before(sop, found.path, frame, claim.copy->sop,
                                 claim.copy->found->path, claim.copy->frame);
      claim.replaces = !claim.later;
    }
    return claim;
  }

  // Makes a frame that went into `series` at `place` the copy counted of
  // its image: the first copy fills the entry, an earlier one drops the
  // copy counted so far (drop_copy).
  void settle_copy(const copy_claim& claim, const found_file& found,
                   const dicom_file& file, const dicom_frame& frame,
                   const std::string* sop, const measured_series& series,
                   const stack_place& place) {
    const std::uint32_t stack = stack_index(&series);
    if (claim.replaces) {
      drop_copy(claim.key, *claim.copy, found, frame.number, stack, place, file,
                frame.plane);
    } else {
      *claim.copy = {&found, sop, place, stack, frame.number};
    }
  }

  // Keeps the measured section of frame `f` of a file in `series`, where
  // the frame stands at `place`, with the series' picture when it is the
  // largest. Returns false, keeping the first fault in `first_fault`, when
  // the section was not measured; the frame is skipped with a note unless
  // it is the one frame of a named file, whose fault the run reports.
  bool keep_section(const found_file& found, measured_file& read,
                    const rereader& reread, std::size_t f,
                    measured_series& series, const stack_place& place,
                    std::string& first_fault) {
    const dicom_frame& frame = read.file.frames[f];
    const section_measurement& section = read.sections[f];
    if (section.fault != measurement_fault::none) {
      if (first_fault.empty()) {
        first_fault = section.fault_text;
      }
      if (!found.named || read.file.frames.size() > 1) {
        skipped(found.path, image_name(found.path, frame.number),
                section.fault_text);
      }
      return false;
    }
    keep_picture(found, read, reread, f, series, place);
    const patient_vector centre = section_centre(frame.plane, section);
    series.images.push_back({found.path,
                             std::max(frame.number, 1),
                             frame.number > 0,
                             place.position_mm,
                             centre,
                             std::move(read.sections[f]),
                             {},
                             place.order});
    return true;
  }

  // Makes frame `f` the picture of `series` when pictures are asked for and
  // its section is the largest so far; of equal ones, the first by position
  // and instance, so that any order of the images picks the same. A frame
  // that cannot be read again for its picture leaves the picture as it is.
  void keep_picture(const found_file& found, measured_file& read,
                    const rereader& reread, std::size_t f,
                    measured_series& series, const stack_place& place) {
    const dicom_frame& frame = read.file.frames[f];
    const section_measurement& section = read.sections[f];
    const double section_mm2 = section.size_mm[0] * section.size_mm[1];
    const bool larger =
        section_mm2 > series.picture_section_mm2 ||
        (section_mm2 == series.picture_section_mm2 &&
         series.picture_section_mm2 > 0.0 &&
         image_before(place.position_mm, place.order,
                      series.picture_position_mm, series.picture_order));
    if (pictures_ && larger && picture_of(reread, read, f, series.picture)) {
      series.picture.file = found.path;
      series.picture.frame = std::max(frame.number, 1);
      series.picture.multi_frame = frame.number > 0;
      series.picture_section_mm2 = section_mm2;
      series.picture_position_mm = place.position_mm;
      series.picture_order = place.order;
    }
  }

  // The index in stacks_ of the stack whose series is `series`.
  std::uint32_t stack_index(const measured_series* series) const {
    std::uint32_t i = 0;
    while (i + 1U < stacks_.size() && &stacks_[i].series != series) {
      ++i;
    }
    return i;
  }

  // The stack of one frame: its series (by SeriesInstanceUID, or without
  // one by study, series number and orientation) and its plane. The frame
  // stands at `place` in the stack's order; the series-level fields are
  // those of the frame that stands first (take_lead). Returns nullptr, with
  // `why`, when the frame is turned against the stack of its plane, or
  // differs from it in frame of reference or PatientPosition.
  measured_series* stack_for(const found_file& found, const dicom_file& file,
                             const known_position& position,
                             const std::array<std::size_t, 2>& axes,
                             const image_plane& plane, const stack_place& place,
                             std::string& why) {
    const std::string key = series_key(file);
    const char* const plane_of = plane_name(axes[0], axes[1]);
    const image_kind kind = kind_of(plane, file);
    stack_state* const stack =
        stack_of(key, plane_of, orientation_of(plane), kind);
    if (stack == nullptr) {
      return new_stack(found, file, position, axes, plane, place, key, kind);
    }
    return join_stack(*stack, found, file, plane, place, why);
  }

  // Images of one plane form one stack: one turned against it, or in
  // another frame of reference, would mix two coordinate systems. An image
  // turned against a stack goes into a stack of its own orientation: once
  // every file is read, the orientation of the most images is the series'
  // (settle_orientations). An image of another kind goes into a stack of
  // its own kind, of the same series and plane: once every file is read,
  // the kind of the most images is the series' (settle_kinds). Returns the
  // first stack of the series `key` and the plane `plane_of` in the
  // orientation `turned` and of the kind `kind`, or nullptr for none.
  stack_state* stack_of(const std::string& key, const char* plane_of,
                        const orientation& turned, const image_kind& kind) {
    for (stack_state& stack : stacks_) {
      if (stack.key == key && std::strcmp(stack.series.plane, plane_of) == 0 &&
          same_orientation(stack.first, turned) &&
          difference_of(kind, stack.kind).what.empty()) {
        return &stack;
      }
    }
    return nullptr;
  }

  // Adds a frame to the stack of its series, plane, orientation and kind.
  // Returns the stack's series, or nullptr, with `why`, when the frame's
  // scanner differs from the series'; its frame of reference and geometry
  // are taken into the stack either way.
  static measured_series* join_stack(
      stack_state& stack, const found_file& found, const dicom_file& file,
      const image_plane& plane, const stack_place& place, std::string& why) {
    note_geometry(stack, file, plane);
    // A series that disagrees on PatientPosition is refused as a whole
    // (position_fault): its images stay in their stack meanwhile.
    const std::string other =
        scanner_difference(ids_of(stack.series), ids_of(file));
    if (!other.empty()) {
      why = "its scanner differs from its series': " + other;
      return nullptr;
    }
    // Compared with the readout of the image first so far before that may
    // change: every image is compared with one before it, so a difference
    // is found whatever the order.
    stack.series.acquisition_varies =
        stack.series.acquisition_varies ||
        !same_readout(stack.series, file.phase_encoding_direction,
                      file.pixel_bandwidth);
    fill_scanner(stack, file, place);
    // A series spread over several folders or senders is named by the
    // first of them by name.
    ++stack.origins[origin_of(found)];
    stack.series.folder = stack.origins.begin()->first;
    if (place_before(place, stack.lead)) {
      stack.lead = place;
      take_lead(stack.series, file, plane);
    }
    stack.series.position_given =
        stack.series.position_given && !file.patient_position.empty();
    count_named(stack, found);
    return &stack.series;
  }

  // Images of one series in several frames of reference (as some
  // anonymisers write them) stay one stack when they make one geometry:
  // keeps the frame's frame of reference, and whether its pixel spacing and
  // its place in the plane are the first image's. geometry_fault refuses
  // the series otherwise.
  static void note_geometry(stack_state& stack, const dicom_file& file,
                            const image_plane& plane) {
    stack.frames_of_reference.insert(file.frame_of_reference_uid);
    const std::array<double, 2> in_plane = place_in_plane(plane);
    for (std::size_t i = 0; i < 2; ++i) {
      const double spacing =
          i == 0 ? plane.row_spacing_mm : plane.column_spacing_mm;
      stack.one_geometry =
          stack.one_geometry &&
          std::fabs(spacing - stack.spacing_mm[i]) < geometry_spacing_mm &&
          std::fabs(in_plane[i] - stack.in_plane_mm[i]) < geometry_place_mm;
    }
  }

  // Counts a frame of a file named on the command line towards its stack,
  // keeping the first such file's name.
  static void count_named(stack_state& stack, const found_file& found) {
    if (found.named && stack.named_images++ == 0) {
      stack.first_named = found.path;
    }
  }

  // Starts the stack of the series `key` with a frame of the kind `kind`,
  // which stands first in it and gives its series-level fields. Returns the
  // new stack's series.
  measured_series* new_stack(const found_file& found, const dicom_file& file,
                             const known_position& position,
                             const std::array<std::size_t, 2>& axes,
                             const image_plane& plane, const stack_place& place,
                             const std::string& key, const image_kind& kind) {
    stack_state stack;
    stack.key = key;
    stack.first = orientation_of(plane);
    stack.frames_of_reference.insert(file.frame_of_reference_uid);
    stack.spacing_mm = {plane.row_spacing_mm, plane.column_spacing_mm};
    stack.kind = kind;
    count_named(stack, found);
    stack.in_plane_mm = place_in_plane(plane);
    stack.lead = place;
    stack.ids_given.fill(place);
    measured_series& series = stack.series;
    series.uid = file.series_uid;
    series.number = file.series_number;
    series.manufacturer = file.manufacturer;
    series.model = file.model;
    series.serial_number = file.serial_number;
    series.station = file.station;
    series.study_uid = file.study_uid;
    series.patient_position = position.name;
    series.position_given = !file.patient_position.empty();
    series.distortion_correction = file.distortion_correction;
    series.plane = plane_name(axes[0], axes[1]);
    series.folder = origin_of(found);
    stack.origins[series.folder] = 1;
    take_lead(series, file, plane);
    for (std::size_t i = 0; i < 2; ++i) {
      // Lying on a side exchanges the left-right and the anterior-posterior
      // axes against the magnet's.
      series.channels[i] =
          position.exchanges && axes[i] < 2 ? 1 - axes[i] : axes[i];
    }
    stacks_.push_back(std::move(stack));
    return &stacks_.back().series;
  }

  // Whether a file of the study `uid` is kept: the study asked for is its
  // whole UID, or a prefix of it of at least shortest_study_prefix
  // characters.
  bool study_matches(const std::string& uid) const {
    return uid == study_ || (study_.size() >= shortest_study_prefix &&
                             uid.compare(0, study_.size(), study_) == 0);
  }

  // Where an image came from: the sender that its origin names, or the
  // folder of its file.
  static std::string origin_of(const found_file& found) {
    return found.origin.empty() ? folder_of(found.path) : found.origin;
  }

  // The fields of a series that its images may each give otherwise, taken
  // from the image that stands first in its stack so far: its description,
  // dates and times, field strength, readout and k-space filter, frame of
  // reference, directions and pixel size. Taken
  // anew whenever an image before it is added, so that the series is the
  // same whatever the order in which its images were read or received.
  static void take_lead(measured_series& series, const dicom_file& file,
                        const image_plane& plane) {
    series.description = file.series_description;
    series.field_strength = file.field_strength;
    series.date = file.series_date.empty() ? file.study_date : file.series_date;
    series.time = file.series_time.empty() ? file.study_time : file.series_time;
    series.frame_of_reference_uid = file.frame_of_reference_uid;
    series.pixel_bandwidth = file.pixel_bandwidth;
    series.phase_encoding_direction = file.phase_encoding_direction;
    series.k_space_filtering = file.k_space_filtering;
    series.pixel_mm = {plane.column_spacing_mm, plane.row_spacing_mm};
    series.directions = {plane.row_direction, plane.column_direction};
    series.study_date = file.study_date;
    series.study_time = file.study_time;
    series.study_description = file.study_description;
  }

  // Each of the scanner's identifiers as the first image in the stack's
  // order that gives it does: images that leave one empty take it from
  // another, and the images agree on it but for case and blanks
  // (scanner_difference).
  static void fill_scanner(stack_state& stack, const dicom_file& file,
                           const stack_place& place) {
    measured_series& series = stack.series;
    std::string* const kept[4] = {&series.manufacturer, &series.model,
                                  &series.serial_number, &series.station};
    const scanner_ids given = ids_of(file);
    for (std::size_t f = 0; f < 4; ++f) {
      if (!identifier(*given.values[f]).empty() &&
          (identifier(*kept[f]).empty() ||
           place_before(place, stack.ids_given[f]))) {
        *kept[f] = *given.values[f];
        stack.ids_given[f] = place;
      }
    }
  }

  // An image that cannot be used: skipped with a note, unless its file was
  // named on the command line, when it is the run's fault. Returns true when
  // it was skipped and the run goes on, false when the run stops.
  bool skip_unless_named(const found_file& found, const std::string& name,
                         const std::string& why) {
    if (found.named) {
      fault(name, why);
      return false;
    }
    skipped_alike(found.path, name, why);
    return true;
  }

  void skipped(const std::string& file, const std::string& name,
               const std::string& why) {
    if (object_skipped_.empty()) {
      object_skipped_ = why;
    }
    const std::string text = "skipped " + shown_text(name) + ": " + why;
    if (in_object_) {
      (void)keep_object_note(text, file);
      return;
    }
    log_.note(text, file);
  }

  // Keeps a note on the received object `name`, or, beyond
  // most_object_notes of them, only counts it: a peer that sends objects
  // without end to be refused must not fill memory and the screen. Returns
  // whether it was kept.
  bool keep_object_note(const std::string& text, const std::string& name) {
    if (object_note_names_.size() >= most_object_notes) {
      ++object_notes_left_out_;
      return false;
    }
    if (object_note_names_.empty()) {
      first_object_note_ = log_.notes.size();
    }
    // Object notes come one after another: the node's own notes follow
    // them once receiving ends.
    object_note_names_.push_back(name);
    log_.note(text, name);
    return true;
  }

  // An image skipped for a reason that holds for whole series and has a
  // remedy (lossy compression, not MR): the first one gets its note, and
  // each further one for the same reason turns that note into one that
  // counts them and says what to do, where it stood, so that a series of
  // lossy files does not fill the screen. Other reasons, such as a damaged
  // file, keep a note naming each file.
  void skipped_alike(const std::string& file, const std::string& name,
                     const std::string& why) {
    if (advice_for(why).empty()) {
      skipped(file, name, why);
      return;
    }
    const auto known = alike_.emplace(why, alike_skips{});
    alike_skips& alike = known.first->second;
    alike.whole_files = alike.whole_files && name == file;
    if (alike.count++ == 0) {
      alike.note = log_.notes.size();
      skipped(file, name, why);
      if (log_.notes.size() == alike.note) {
        alike.note = left_out_note;  // counted as left out
      }
      return;
    }
    if (alike.note == left_out_note) {
      ++object_notes_left_out_;
      return;
    }
    log_.notes[alike.note] = {
        std::to_string(alike.count) +
            (alike.whole_files ? " files skipped: " : " images skipped: ") +
            why + advice_for(why),
        {}};
  }

  // What to do about images skipped for `why`, after "; ", or nothing.
  static std::string advice_for(const std::string& why) {
    static constexpr struct {
      const char* reason_start;
      const char* advice;
    } advice[] = {
        {"lossy compression", "export the series uncompressed"},
        {"it is not an MR image", "name the folders of the MR series only"},
        {"it gives no Modality", "name the folders of the MR series only"},
    };
    for (const auto& a : advice) {
      if (why.rfind(a.reason_start, 0) == 0) {
        return std::string("; ") + a.advice;
      }
    }
    return {};
  }

  void fault(const std::string& name, const std::string& why) {
    log_.fail(name, why);
  }

  run_log& log_;
  std::string study_;
  std::vector<std::string> series_;  // the SeriesNumbers to keep; empty: all
  std::string position_;  // --position, for files without PatientPosition
  bool pictures_;
  // Of each series, in the order first found.
  std::vector<series_positions> positions_;
  std::map<std::string, std::size_t> position_index_;
  std::vector<stack_state> stacks_;
  std::deque<found_file> objects_;  // the objects received, by name
  // SOP instance: its file, in the list of files that outlives the
  // collector; a copy of each name would cost memory for every file.
  std::map<std::string, const std::string*> instances_;
  // Images refused after their file was read, by series key and plane, and
  // the first one's reason.
  std::map<std::string, std::size_t> refused_;
  std::map<std::string, std::string> refused_why_;
  std::string lost_fault_;
  std::array<std::string, 2> first_duplicate_;
  // Images skipped alike: by reason, how many and where their note stands.
  struct alike_skips {
    std::size_t count = 0;
    std::size_t note = 0;  // index into the log's notes
    bool whole_files = true;
  };
  std::map<std::string, alike_skips> alike_;
  // An alike_skips' note that was left out, beyond most_object_notes.
  static constexpr std::size_t left_out_note = static_cast<std::size_t>(-1);
  // Files kept, by StudyInstanceUID.
  std::map<std::string, std::size_t> files_by_study_;
  // The images read, by pixel digest, study, orientation and position: the
  // copy of each that is counted.
  std::map<pixel_key, seen_image> pixels_;
  std::array<std::string, 2> first_same_pixels_;
  dropped_copy first_dropped_;  // of the copies left out, the first by name
  std::size_t same_pixels_ = 0;
  std::size_t not_images_ = 0;
  std::size_t other_studies_ = 0;
  std::size_t other_series_ = 0;
  std::size_t duplicates_ = 0;
  std::size_t files_kept_ = 0;
  // Of the last object added: whether an image of it went into a stack
  // and was measured, and why the first of its images that was refused
  // was.
  bool object_measured_ = false;
  std::string object_skipped_;
  // Whether the image being added is a received object, whose notes are
  // bounded; those kept, by the name of their object, from where the first
  // stands in the log; and how many were left out.
  bool in_object_ = false;
  std::vector<std::string> object_note_names_;
  std::size_t first_object_note_ = 0;
  std::size_t object_notes_left_out_ = 0;
};

// Lists the studies of `series`, in the order their first series came: a
// series joins the first study of its StudyInstanceUID whose every series
// can be of its scanner (scanner_difference). A study that shares its
// StudyInstanceUID with one before it says how its scanner differs from
// that one's first series.
std::vector<found_study> studies_of(const std::vector<measured_series>& all) {
  std::vector<found_study> studies;
  for (std::size_t s = 0; s < all.size(); ++s) {
    const measured_series& series = all[s];
    found_study* joined = nullptr;
    std::string difference;
    for (found_study& study : studies) {
      if (study.uid != series.study_uid) {
        continue;
      }
      std::string differs;
      for (const std::size_t member : study.series) {
        differs = scanner_difference(ids_of(all[member]), ids_of(series));
        if (!differs.empty()) {
          break;
        }
      }
      if (differs.empty()) {
        joined = &study;
        break;
      }
      if (difference.empty()) {
        difference = differs;
      }
    }
    if (joined == nullptr) {
      studies.push_back({series.study_uid,
                         series.study_date,
                         series.study_time,
                         series.study_description,
                         scanner_text(series),
                         {},
                         difference});
      joined = &studies.back();
    }
    joined->series.push_back(s);
  }
  return studies;
}

std::string mm_text(double value) {
  char text[32];
  (void)std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// How a note or a fault names a series and the size it gave: `series 5
// "axial" (axial, /scans/a): 190.42 mm`.
std::string series_and_size(const measured_series& series, std::size_t axis) {
  return series_title(series) + " (" + series.plane + ", " +
         shown_text(series.folder) +
         "): " + mm_text(series.sizes[axis].size_mm) + " mm";
}

// Images of one stack closer than this along the normal lie at one
// position: echoes or repeats of one slice.
constexpr double same_position_mm = 0.05;

// The slices of a stack, one per position: images at one position (echoes,
// repeats) become one slice, the mean of their sizes, so that they count as
// one position where the slices' number enters the uncertainty. Their
// other figures (residual, edge points) are the first's.
std::vector<stack_slice> slices_by_position(const measured_series& series) {
  std::vector<const measured_image*> images;
  for (const measured_image& image : series.images) {
    images.push_back(&image);
  }
  std::stable_sort(images.begin(), images.end(),
                   [](const measured_image* a, const measured_image* b) {
                     return image_before(a->position_mm, a->order,
                                         b->position_mm, b->order);
                   });
  std::vector<stack_slice> slices;
  for (std::size_t i = 0; i < images.size();) {
    std::size_t end = i + 1;
    while (end < images.size() &&
           images[end]->position_mm - images[i]->position_mm <
               same_position_mm) {
      ++end;
    }
    stack_slice slice{images[i]->position_mm, images[i]->centre_mm,
                      images[i]->section};
    for (std::size_t axis = 0; axis < 2; ++axis) {
      double sum = 0.0;
      for (std::size_t k = i; k < end; ++k) {
        sum += images[k]->section.size_mm[axis];
      }
      slice.section.size_mm[axis] = sum / static_cast<double>(end - i);
    }
    slices.push_back(std::move(slice));
    i = end;
  }
  return slices;
}

// One stack per measured series, its slices placed in the patient; a note
// for each series with several images at one position.
std::vector<stack_input> stacks_of(const std::vector<measured_series>& all,
                                   run_log& log) {
  std::vector<stack_input> stacks;
  for (const measured_series& series : all) {
    stack_input stack;
    for (std::size_t axis = 0; axis < 2; ++axis) {
      stack.channels[axis] = series.channels[axis];
    }
    stack.normal_channel = 3 - stack.channels[0] - stack.channels[1];
    stack.frame_of_reference = series.frame_of_reference_uid;
    stack.directions = series.directions;
    stack.slices = slices_by_position(series);
    stack.filter = filter_named(series.k_space_filtering);
    if (stack.filter == k_space_filter::other) {
      log.note(series_title(series) + " (" + series.plane + ", " +
               shown_text(series.folder) + "): its k-space filter \"" +
               shown_text(series.k_space_filtering) +
               "\" is not one the edge model was tried with (NONE, HAMMING, "
               "HANNING): its edge definition is carried as the largest "
               "measured, a Hann filter's");
    }
    if (stack.slices.size() < series.images.size()) {
      log.note(series_title(series) + " (" + series.plane + ", " +
               shown_text(series.folder) +
               "): " + std::to_string(series.images.size()) + " images at " +
               std::to_string(stack.slices.size()) +
               (stack.slices.size() == 1 ? " position" : " positions") +
               " (echoes or repeats): the images of one position count as "
               "one slice, their mean");
    }
    stacks.push_back(std::move(stack));
  }
  return stacks;
}

// Marks the images of `series` at the positions that the combination left
// out (one slice may be several images at one position), each with why,
// and notes each: "left out /scans/a/5.dcm of series 5 "axial" (axial,
// /scans/a): its X/0 size 191.20 mm lies ...". The images are in order
// along the normal.
void note_left_out(measured_series& series,
                   const std::vector<left_out_slice>& left_out, run_log& log) {
  for (const left_out_slice& slice : left_out) {
    for (measured_image& image : series.images) {
      if (!(std::fabs(image.position_mm - slice.position_mm) <
            same_position_mm)) {
        continue;
      }
      image.left_out += (image.left_out.empty() ? "" : "; ") + slice.why;
      log.note("left out " + shown_text(measured_name(image)) + " of " +
                   series_title(series) + " (" + series.plane + ", " +
                   shown_text(series.folder) + "): " + slice.why,
               image.file);
    }
  }
}

// Gives each series its sizes by the phantom's geometry.
void size_series(std::vector<measured_series>& all, run_log& log) {
  const std::vector<stack_result> results = combine_stacks(stacks_of(all, log));
  for (std::size_t s = 0; s < all.size() && s < results.size(); ++s) {
    measured_series& series = all[s];
    std::stable_sort(series.images.begin(), series.images.end(),
                     [](const measured_image& a, const measured_image& b) {
                       return image_before(a.position_mm, a.order,
                                           b.position_mm, b.order);
                     });
    std::vector<double> residuals;
    std::vector<double> rotations;
    for (const measured_image& image : series.images) {
      residuals.push_back(image.section.residual_mm);
      rotations.push_back(image.section.rotation_degrees);
    }
    series.residual_mm = median_of(residuals);
    series.rotation_degrees = median_of(rotations);
    series.form = results[s].form;
    series.tilt = results[s].tilt;
    series.round = results[s].form == phantom_form::cylinder_across ||
                   results[s].form == phantom_form::sphere;
    note_left_out(series, results[s].left_out, log);
    for (std::size_t axis = 0; axis < 2; ++axis) {
      const stack_size& size = results[s].sizes[axis];
      series.stack_sizes[axis] = size;
      series.sizes[axis] = {size.used, size.size_mm, size.slices,
                            size.residual_mm};
      series.uncertainty_mm[axis] = size.uncertainty_mm;
      series.meanings[axis] = size.meaning;
      series.why_not[axis] = size.used ? std::string() : size.why_not;
    }
  }
}

std::string distortion_text(const measured_series& series) {
  return series.distortion_correction.empty()
             ? "distortion correction not stated"
             : "distortion correction " + series.distortion_correction;
}

// The fault of series that give a channel in two calibration states: the
// pair furthest apart in units of the root sum of squares of their
// uncertainties, each series that gives the channel on a line of its own
// (its date and time, its value and uncertainty), and how to pick the series
// of one state. Series without a number are picked by their folders.
std::string separate_states_fault(
    const std::vector<measured_series>& all,
    const std::vector<std::pair<std::size_t, std::size_t>>& given,
    std::size_t channel, double separation) {
  char text[256];
  (void)std::snprintf(
      text, sizeof text,
      "the series that give %s lie %s times the root sum of squares of "
      "their uncertainties apart, more than %g: they were taken in different "
      "calibration states (before and after a change of the gradients?) and "
      "are not combined:\n",
      channel_names[channel],
      figure_beyond(separation, separate_states_factor).c_str(),
      separate_states_factor);
  std::string fault = text;
  for (const auto& [s, axis] : given) {
    const measured_series& series = all[s];
    const std::string when = date_time_text(series.date, series.time);
    (void)std::snprintf(text, sizeof text, "%.2f mm \u00b1 %.3f",
                        series.sizes[axis].size_mm,
                        series.uncertainty_mm[axis]);
    fault += "  " + series_title(series) + " (" + series.plane + ", " +
             shown_text(series.folder) +
             "): " + (when.empty() ? "no date" : when) + ", " + text + "\n";
  }
  return fault +
         "gradient_calibration: pick the series of one state with --series "
         "NUMBER (once for each series), or name their folders";
}

// One channel's measured sizes by how they were acquired, each as its
// series and axis.
struct channel_sizes {
  std::vector<std::pair<std::size_t, std::size_t>> readout;
  std::vector<std::pair<std::size_t, std::size_t>> phase;
  std::vector<std::pair<std::size_t, std::size_t>> not_stated;
};

channel_sizes split_by_readout(
    const std::vector<measured_series>& all,
    const std::vector<std::pair<std::size_t, std::size_t>>& given) {
  channel_sizes split;
  for (const auto& one : given) {
    switch (readout_of(all[one.first]).axes[one.second]) {
      case axis_encoding::readout:
        split.readout.push_back(one);
        break;
      case axis_encoding::phase:
        split.phase.push_back(one);
        break;
      case axis_encoding::not_stated:
        split.not_stated.push_back(one);
        break;
    }
  }
  return split;
}

// The sizes that enter a channel, as combine_channel takes them, of the
// series' axes `given`: with their budget and geometry, since stacks of one
// geometry share their sampling and trend.
std::vector<stack_size> sizes_of(
    const std::vector<measured_series>& all,
    const std::vector<std::pair<std::size_t, std::size_t>>& given) {
  std::vector<stack_size> sizes;
  for (const auto& [s, axis] : given) {
    const measured_series& series = all[s];
    stack_size size = series.stack_sizes[axis];
    size.used = true;
    size.size_mm = series.sizes[axis].size_mm;
    size.uncertainty_mm = series.uncertainty_mm[axis];
    size.meaning = series.meanings[axis];
    size.slices = series.sizes[axis].count;
    size.residual_mm = series.sizes[axis].residual_mm;
    sizes.push_back(size);
  }
  return sizes;
}

// How a channel was acquired: along both readout and phase encoding, one
// of them, or neither stated; of one along the readout only, the largest
// sensitivity of its series (not a number where one is not known).
channel_readout readout_of_channel(const std::vector<measured_series>& all,
                                   const channel_sizes& split) {
  channel_readout readout;
  if (!split.readout.empty() && !split.phase.empty()) {
    readout.encoding = channel_encoding::both;
  } else if (!split.phase.empty()) {
    readout.encoding = channel_encoding::phase;
  } else if (!split.readout.empty()) {
    readout.encoding = channel_encoding::readout;
    for (const auto& given : split.readout) {
      const std::optional<double> sensitivity =
          readout_of(all[given.first]).sensitivity_mm;
      readout.sensitivity_mm =
          sensitivity ? std::max(readout.sensitivity_mm, *sensitivity)
                      : std::numeric_limits<double>::quiet_NaN();
    }
  }
  return readout;
}

// A series and the size it gave, as the off-resonance note names it:
// `series 5 "axial" (axial, /scans/a)`.
std::string series_and_place(const measured_series& series) {
  return series_title(series) + " (" + series.plane + ", " +
         shown_text(series.folder) + ")";
}

// Of a channel given along the readout and along the phase encoding: the
// readout sizes combined and their difference from the channel's
// phase-encoded `phase`, kept in the result with a note; sizes whose
// acquisition is not stated are passed over with a note. Returns false,
// with the fault in the log, when the readout sizes were taken in two
// calibration states.
bool off_resonance_of(image_measurement& result, std::size_t channel,
                      const channel_sizes& split, const channel_result& phase,
                      run_log& log) {
  const std::vector<stack_size> sizes = sizes_of(result.series, split.readout);
  const channel_result read = combine_channel(sizes);
  if (read.agreement == series_agreement::states) {
    log.fault = separate_states_fault(result.series, split.readout, channel,
                                      read.largest_separation);
    return false;
  }
  // The difference loses what both carry when every size is of one
  // geometry (the same positions, the phase encoding exchanged).
  const std::vector<stack_size> phase_sizes =
      sizes_of(result.series, split.phase);
  bool one_geometry = sizes.front().geometry != own_geometry;
  for (const std::vector<stack_size>* group : {&sizes, &phase_sizes}) {
    for (const stack_size& size : *group) {
      one_geometry = one_geometry && size.geometry == sizes.front().geometry;
    }
  }
  const off_resonance_effect effect =
      readout_against_phase(read, phase, one_geometry);
  channel_readout& readout = result.readout[channel];
  readout.readout_size_mm = read.size_mm;
  readout.effect_mm = effect.measured
                          ? effect.effect_mm
                          : std::numeric_limits<double>::quiet_NaN();
  readout.effect_uncertainty_mm = effect.uncertainty_mm;
  std::string read_by;
  for (const auto& given : split.readout) {
    readout.readout_sources.push_back(given.first);
    read_by += (read_by.empty() ? "" : " and ") +
               series_and_place(result.series[given.first]);
  }
  std::string phase_by;
  for (const auto& given : split.phase) {
    phase_by += (phase_by.empty() ? "" : " and ") +
                series_and_place(result.series[given.first]);
  }
  log.note(std::string(channel_names[channel]) +
           " is taken along the phase encoding, from " + phase_by +
           "; along the readout, in " + read_by + ", it differs by " +
           signed_fixed_text(readout.effect_mm, 2) + " mm \u00b1 " +
           fixed_text(readout.effect_uncertainty_mm, 2) +
           ": the off-resonance effect, which is not used");
  for (const auto& [s, axis] : split.not_stated) {
    const measured_series& series = result.series[s];
    log.note(series_and_place(series) + ": its " + channel_names[channel] +
             " size is not used: its phase-encoding direction is not stated, "
             "and other series give " +
             channel_names[channel] + " along the phase encoding");
  }
  return true;
}

// The series and axis of each size measured and used of `channel`, in the
// series' order; empty when none gives it.
std::vector<std::pair<std::size_t, std::size_t>> sizes_given(
    const std::vector<measured_series>& all, std::size_t channel) {
  std::vector<std::pair<std::size_t, std::size_t>> given;
  for (std::size_t s = 0; s < all.size(); ++s) {
    for (std::size_t axis = 0; axis < 2; ++axis) {
      if (all[s].channels[axis] == channel && all[s].sizes[axis].measured) {
        given.emplace_back(s, axis);
      }
    }
  }
  return given;
}

// The sizes of `given` listed for a message, each with its series, "; "
// between them; empty for none.
std::string listed_sizes(
    const std::vector<measured_series>& all,
    const std::vector<std::pair<std::size_t, std::size_t>>& given) {
  std::string listed;
  for (const auto& [s, axis] : given) {
    listed += (listed.empty() ? "" : "; ") + series_and_size(all[s], axis);
  }
  return listed;
}

// Returns "" when the series of `given` agree on their distortion
// correction; otherwise the fault that names each series and its
// correction, since sizes with and without it are not one calibration.
std::string distortion_fault(
    const std::vector<measured_series>& all,
    const std::vector<std::pair<std::size_t, std::size_t>>& given,
    std::size_t channel) {
  const bool mixed = std::any_of(
      given.begin(), given.end(), [&all, &given](const auto& given_one) {
        return all[given_one.first].distortion_correction !=
               all[given.front().first].distortion_correction;
      });
  if (!mixed) {
    return {};
  }
  std::string named;
  for (const auto& given_one : given) {
    const measured_series& series = all[given_one.first];
    named += (named.empty() ? "" : "; ") + series_title(series) + " (" +
             series.plane + ", " + shown_text(series.folder) +
             "): " + distortion_text(series);
  }
  return std::string("the series that give ") + channel_names[channel] +
         " differ in their distortion correction and are not combined: " +
         named;
}

// "the series disagree on CHANNEL by N %, more than LIMIT %: ", with the
// spread given with enough digits to show it beyond the limit.
std::string disagreement_text(std::size_t channel, double spread_percent,
                              double limit_percent) {
  char text[96];
  (void)std::snprintf(text, sizeof text,
                      "the series disagree on %s by %s %%, more than %g %%: ",
                      channel_names[channel],
                      figure_beyond(spread_percent, limit_percent, 2).c_str(),
                      limit_percent);
  return text;
}

// Keeps the combined size of `channel` in `result`, with its uncertainty,
// budget and the series that gave it (those of `given`), and notes what a
// reader must know of it: series that disagree beyond the note's limit, a
// channel measured along the readout only.
void keep_channel(image_measurement& result, std::size_t channel,
                  const channel_result& combined,
                  const std::vector<std::pair<std::size_t, std::size_t>>& given,
                  const std::string& listed, run_log& log) {
  channel_size& size = result.channels[channel];
  size.size = {combined.measured, combined.size_mm, combined.series, 0.0};
  size.disagree = combined.agreement == series_agreement::note;
  result.uncertainty_mm[channel] = combined.uncertainty_mm;
  result.budget[channel] = combined.budget;
  for (const auto& given_one : given) {
    result.sources[channel].push_back(given_one.first);
  }
  if (size.disagree) {
    log.note(disagreement_text(channel, combined.spread_percent,
                               series_note_percent) +
             listed);
  }
  const channel_readout& readout = result.readout[channel];
  if (readout.encoding == channel_encoding::readout) {
    log.note(std::string(channel_names[channel]) +
             " is measured along the readout only: " +
             readout_only_text(readout.sensitivity_mm) +
             "; a second series with the phase encoding exchanged would "
             "remove it");
  }
}

// Combines each channel from the series' used sizes: those that give it,
// held to one distortion correction and to the disagreement limit; with the
// phase encoding exchanged between series, the phase-encoded sizes alone,
// held to the states rule, and the off-resonance from the readout sizes.
// Returns false, with the fault in the log, when series of different
// distortion correction or of sizes too far apart would enter one channel.
bool combine_channels(image_measurement& result, run_log& log) {
  for (std::size_t channel = 0; channel < channel_count; ++channel) {
    std::vector<std::pair<std::size_t, std::size_t>> given =
        sizes_given(result.series, channel);
    std::string listed = listed_sizes(result.series, given);
    std::string fault = distortion_fault(result.series, given, channel);
    if (!fault.empty()) {
      log.fault = std::move(fault);
      return false;
    }
    const channel_result all = combine_channel(sizes_of(result.series, given));
    if (all.agreement == series_agreement::refuse) {
      log.fault = disagreement_text(channel, all.spread_percent,
                                    series_refusal_percent) +
                  listed +
                  "; they are of different phantoms or set-ups, and one of "
                  "them is to be chosen by its folder";
      return false;
    }
    // With the phase encoding exchanged between series, the phase-encoded
    // sizes alone give the channel: a readout size differs from them by
    // the off-resonance, which is not two calibration states. Each group
    // is held to the states rule on its own.
    const channel_sizes by_readout = split_by_readout(result.series, given);
    result.readout[channel] = readout_of_channel(result.series, by_readout);
    const bool exchanged =
        result.readout[channel].encoding == channel_encoding::both;
    if (exchanged) {
      given = by_readout.phase;
      listed = listed_sizes(result.series, given);
    }
    const channel_result combined =
        exchanged ? combine_channel(sizes_of(result.series, given)) : all;
    if (combined.agreement == series_agreement::states) {
      log.fault = separate_states_fault(result.series, given, channel,
                                        combined.largest_separation);
      return false;
    }
    if (exchanged &&
        !off_resonance_of(result, channel, by_readout, combined, log)) {
      return false;
    }
    keep_channel(result, channel, combined, given, listed, log);
  }
  return true;
}

// Reads and measures `files` by the request's workers and hands each to
// `collector` in the files' order, so that the collection runs as it would
// one by one; a progress line on `progress_on` meanwhile, when it is a
// terminal and the files are many, cleared at the end. Returns false, with
// the fault in the log, when the collector refused a file: the files after
// it are not collected.
bool collect_files(const std::vector<found_file>& files,
                   const image_request& request, std::FILE* progress_on,
                   series_collector& collector) {
  const bool show_progress =
      files.size() >= files_worth_a_progress && is_terminal(progress_on);
  // The only thing written while the files are read; cleared once they are.
  progress_line progress(progress_on);
  const unsigned jobs = request.jobs == 0 ? default_jobs() : request.jobs;
  std::vector<measured_file> slots(pool_slots(jobs));
  keep_freed_memory_at_hand();
  const bool complete = run_in_order(
      files.size(), jobs,
      [&](std::size_t i, std::size_t slot) {
        slots[slot] = read_and_measure(files[i].path, request.pictures);
      },
      [&](std::size_t i, std::size_t slot) {
        if (show_progress && i % progress_step == 0) {
          progress.show("reading images: " + std::to_string(i) + " of " +
                        std::to_string(files.size()) + " files");
        }
        const bool kept = collector.add_file(files[i], slots[slot]);
        slots[slot] = {};
        return kept;
      });
  progress.clear();
  return complete;
}

// Notes each size of `all` that was measured but not used (a chord), with
// why. When no series gives its channel, the note adds the other plane that
// holds the channel, since this series' plane did not give it. Notes
// nothing when every size measured is used.
void note_unused_sizes(const std::vector<measured_series>& all, run_log& log) {
  const auto channel_given = [&all](std::size_t channel) {
    return std::any_of(
        all.begin(), all.end(), [channel](const measured_series& other) {
          return (other.channels[0] == channel && other.sizes[0].measured) ||
                 (other.channels[1] == channel && other.sizes[1].measured);
        });
  };
  for (const measured_series& series : all) {
    for (std::size_t axis = 0; axis < 2; ++axis) {
      if (!series.why_not[axis].empty()) {
        const std::size_t channel = series.channels[axis];
        const std::string other =
            plane_name(channel, 3 - series.channels[0] - series.channels[1]);
        log.note(series_title(series) + " (" + series.plane + ", " +
                 shown_text(series.folder) + "): its " +
                 channel_names[channel] +
                 " size is not used: " + series.why_not[axis] +
                 (channel_given(channel)
                      ? std::string()
                      : std::string("; ") + (other == "axial" ? "an " : "a ") +
                            other + " image would give it"));
      }
    }
  }
}

// Reads and measures every file found, then takes what request.more adds
// (the objects received), and settles the stacks once all are in: notes
// in the order of their objects, only the study asked for, one orientation
// and one kind a series. Returns false, with the fault in the log, when a
// named file, an object or a series cannot be used.
bool collect_all(const std::vector<found_file>& files,
                 const image_request& request, std::FILE* progress_on,
                 series_collector& collector, run_log& log) {
  if (!collect_files(files, request, progress_on, collector)) {
    return false;
  }
  if (request.more) {
    plain_status added = request.more(collector);
    if (!added.ok()) {
      log.fault = std::move(added.phrase);
      return false;
    }
  }
  collector.order_object_notes();
  collector.keep_exact_study();
  if (!collector.settle_orientations() || !collector.settle_kinds()) {
    return false;
  }
  collector.note_totals();
  return true;
}

// Whether the run's --study and --series kept a file: `files_kept` is
// not 0, or neither was asked for. Returns false, with the fault in the
// log naming what was asked for, when no file was kept.
bool found_asked_for(const image_request& request, std::size_t files_kept,
                     run_log& log) {
  if (files_kept > 0) {
    return true;
  }
  if (!request.study.empty()) {
    log.fault =
        "no image of the study " + shown_text(request.study) + " was found" +
        (request.study.size() < shortest_study_prefix
             ? " (a part of a UID has at least " +
                   std::to_string(shortest_study_prefix) + " characters)"
             : std::string()) +
        "; without --study, the studies found are listed";
    return false;
  }
  if (!request.series.empty()) {
    log.fault =
        "no image of series " + series_list(request.series) +
        (request.study.empty() ? std::string()
                               : " of the study " + shown_text(request.study)) +
        " was found; without --series, every series is used";
    return false;
  }
  return true;
}

// Drops the stacks without a measured image: they have nothing to combine.
// Returns false, with the fault in the log, when none is left.
bool keep_measured(std::vector<measured_series>& all, run_log& log) {
  all.erase(std::remove_if(all.begin(), all.end(),
                           [](const measured_series& series) {
                             return series.images.empty();
                           }),
            all.end());
  if (all.empty()) {
    log.fault = "no usable image was found";
    return false;
  }
  return true;
}

}  // namespace

measure_outcome measure_images(const image_request& request,
                               std::FILE* progress_on,
                               image_measurement& result) {
  result = {};
  run_log log{result.notes, result.fault};
  std::vector<found_file> files;
  if (!files_to_read(request.paths, files, log)) {
    return measure_outcome::failed;
  }

  // The collector points at the files found: they outlive it.
  series_collector collector(log, request.study, request.series,
                             request.position, request.pictures);
  if (!collect_all(files, request, progress_on, collector, log)) {
    return measure_outcome::failed;
  }
  // Before the stacks are taken: it names their series.
  const std::string geometry = collector.geometry_fault();

  std::vector<measured_series> all = collector.take_series();
  result.series = std::move(all);
  if (!found_asked_for(request, collector.files_kept(), log)) {
    return measure_outcome::failed;
  }
  result.studies = studies_of(result.series);
  if (result.studies.size() > 1) {
    return measure_outcome::several_studies;
  }
  result.studies.clear();
  log.fault = collector.position_fault();
  if (log.fault.empty()) {
    log.fault = geometry;
  }
  if (log.fault.empty()) {
    log.fault = collector.lost_fault();
  }
  if (!log.fault.empty()) {
    return measure_outcome::failed;
  }
  if (!keep_measured(result.series, log)) {
    return measure_outcome::failed;
  }
  size_series(result.series, log);
  note_unused_sizes(result.series, log);
  return combine_channels(result, log) ? measure_outcome::measured
                                       : measure_outcome::failed;
}

}  // namespace gradcal
