#include "phantom_images.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

#include "dicom_images.h"
#include "text_forms.h"

namespace gradcal {
namespace {

namespace fs = std::filesystem;

// A file to read, and whether it was named on the command line itself.
struct found_file {
  std::string path;
  bool named;
};

// Progress is shown for folders with at least this many files, every
// progress_step files.
constexpr std::size_t files_worth_a_progress = 200;
constexpr std::size_t progress_step = 50;

// File names come from folders as they are: shown_text keeps them from
// acting on the terminal.
void report_fault(std::FILE* err, const std::string& what,
                  const std::string& why) {
  (void)std::fprintf(err, "gradient_calibration: %s: %s\n",
                     shown_text(what).c_str(), why.c_str());
}

// The progress line on a terminal. Whatever else is written on `err` while it
// shows must first clear it, or it would stick to the count.
struct progress_line {
  std::FILE* err;
  bool shown = false;

  void show(std::size_t done, std::size_t files) {
    (void)std::fprintf(err, "\rreading images: %zu of %zu files", done, files);
    (void)std::fflush(err);
    shown = true;
  }

  void clear() {
    if (shown) {
      (void)std::fputs("\r                                        \r", err);
      shown = false;
    }
  }
};

// Writes a note on `err` and keeps it, with the file it is about, for the
// JSON and the report.
void note(std::FILE* err, std::vector<image_note>& notes,
          const std::string& text, const std::string& file = {}) {
  (void)std::fprintf(err, "gradient_calibration: note: %s\n", text.c_str());
  notes.push_back({text, file});
}

// Lists `path` itself when it is a file, and every regular file below it,
// sorted by name, when it is a folder. Anything else (a device, a pipe) is
// refused: reading it could wait forever.
bool list_files(const std::string& path, std::vector<found_file>& files,
                std::FILE* err) {
  if (path.empty()) {
    (void)std::fputs(
        "gradient_calibration: an empty name is not a file or a folder\n", err);
    return false;
  }
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error) {
    report_fault(err, path, error.message());
    return false;
  }
  if (fs::is_regular_file(status)) {
    files.push_back({path, true});
    return true;
  }
  if (!fs::is_directory(status)) {
    report_fault(err, path, "not a file or a folder");
    return false;
  }
  std::vector<std::string> found;
  fs::recursive_directory_iterator entry(
      path, fs::directory_options::skip_permission_denied, error);
  for (; !error && entry != fs::recursive_directory_iterator();
       entry.increment(error)) {
    std::error_code kind_error;
    if (entry->is_regular_file(kind_error)) {
      found.push_back(entry->path().string());
    }
  }
  if (error) {
    report_fault(err, path, error.message());
    return false;
  }
  std::sort(found.begin(), found.end());
  for (std::string& file : found) {
    files.push_back({std::move(file), false});
  }
  return true;
}

// The name of one image in messages: the file, and the frame of a
// multi-frame file.
std::string image_name(const std::string& file, int frame) {
  if (frame == 0) {
    return file;
  }
  return file + " (frame " + std::to_string(frame) + ")";
}

patient_vector cross(const patient_vector& a, const patient_vector& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
          a[0] * b[1] - a[1] * b[0]};
}

double dot(const patient_vector& a, const patient_vector& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Returns the channels of an image's two axes, or false with `why` when the
// image is oblique or its axes are not two different patient axes.
bool image_channels(const image_plane& plane,
                    std::array<std::size_t, 2>& channels, std::string& why) {
  const axis_channel axes[2] = {channel_of(plane.row_direction),
                                channel_of(plane.column_direction)};
  const char* const axis_names[2] = {"rows", "columns"};
  for (std::size_t i = 0; i < 2; ++i) {
    if (!axes[i].channel) {
      why = std::string("the orientation of its ") + axis_names[i] +
            " is missing or zero";
      return false;
    }
    if (!(axes[i].angle_degrees <= largest_axis_angle_degrees)) {
      char text[160];
      (void)std::snprintf(text, sizeof text,
                          "the image is oblique: its %s lie %.1f degrees off "
                          "the nearest patient axis (at most %g allowed)",
                          axis_names[i], axes[i].angle_degrees,
                          largest_axis_angle_degrees);
      why = text;
      return false;
    }
    channels[i] = *axes[i].channel;
  }
  if (channels[0] == channels[1]) {
    why = "its rows and columns lie along the same patient axis";
    return false;
  }
  return true;
}

// Returns true when two images' rows and columns point the same ways,
// within the angle that makes an image oblique: slices of one series must,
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

template <typename T>
double median_of(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n == 0) {
    return 0.0;
  }
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Keeps a measurement's numbers and lets its points go.
section_measurement without_points(section_measurement section) {
  section.edges = {};
  section.outline = {};
  return section;
}

// Collects the images of every series as they are read.
class series_collector : public image_sink {
 public:
  series_collector(progress_line& progress, std::vector<image_note>& notes)
      : err_(progress.err), progress_(progress), notes_(notes) {}

  // Reads one file and keeps what it gives. Returns false when a named file
  // cannot be used; the message is written.
  bool add_file(const found_file& found) {
    dicom_file file;
    std::string why;
    const dicom_status status = read_dicom_file(found.path, file, why);
    return add_read(found, status, file, why);
  }

  void add_object(const std::string& name, const unsigned char* data,
                  std::size_t size) override {
    dicom_file file;
    std::string why;
    const dicom_status status = read_dicom_memory(data, size, file, why);
    if (status == dicom_status::not_an_image) {
      skipped(name, name, why.empty() ? "not a DICOM image" : why);
      return;
    }
    (void)add_read({name, false}, status, file, why);
  }

  void note(const std::string& text) override {
    progress_.clear();
    gradcal::note(err_, notes_, text);
  }

  std::size_t images_taken() const override { return images_; }
  std::size_t series_taken() const override { return series_.size(); }

  // Keeps what a file or an object gave, once read.
  bool add_read(const found_file& found, dicom_status status,
                const dicom_file& file, std::string why) {
    ++images_;
    if (status == dicom_status::not_an_image) {
      if (found.named) {
        fault(found.path, why.empty() ? "not a DICOM image" : why);
        return false;
      }
      ++not_images_;
      return true;
    }
    if (status != dicom_status::image) {
      return refuse(found, found.path, why);
    }

    std::array<std::size_t, 2> channels = {};
    for (const dicom_frame& frame : file.frames) {
      if (!image_channels(frame.plane, channels, why)) {
        return refuse(found, image_name(found.path, frame.number), why);
      }
    }
    const orientation first = orientation_of(file.frames.front().plane);
    for (const dicom_frame& frame : file.frames) {
      if (!same_orientation(orientation_of(frame.plane), first)) {
        return refuse(found, found.path,
                      "its frames have different orientations");
      }
    }

    const std::string key = file.series_uid.empty()
                                ? "file " + found.path
                                : "series " + file.series_uid;
    auto known = index_.find(key);
    if (known == index_.end()) {
      known = index_.emplace(key, series_.size()).first;
      measured_series series;
      series.uid = file.series_uid;
      series.number = file.series_number;
      series.description = file.series_description;
      series.manufacturer = file.manufacturer;
      series.channels = channels;
      series.plane = plane_name(series.channels[0], series.channels[1]);
      series_.push_back(std::move(series));
      orientations_.push_back(first);
    }
    measured_series& series = series_[known->second];
    if (!same_orientation(first, orientations_[known->second])) {
      return refuse(found, found.path,
                    "its orientation differs from the rest of its series");
    }

    std::size_t measured = 0;
    std::string first_fault;
    for (const dicom_frame& frame : file.frames) {
      ++series.images_read;
      const section_measurement section = measure_section(frame.plane);
      const std::string name = image_name(found.path, frame.number);
      if (section.fault != measurement_fault::none) {
        if (first_fault.empty()) {
          first_fault = section.fault_text;
        }
        if (!found.named || file.frames.size() > 1) {
          skipped(found.path, name, section.fault_text);
        }
        continue;
      }
      const double section_mm2 = section.size_mm[0] * section.size_mm[1];
      if (section_mm2 > series.picture_section_mm2) {
        series.picture = picture_for_report(frame.plane, section);
        series.picture_section_mm2 = section_mm2;
      }
      const patient_vector normal =
          cross(frame.plane.row_direction, frame.plane.column_direction);
      series.images.push_back({found.path, std::max(frame.number, 1),
                               dot(frame.plane.position_mm, normal),
                               without_points(section)});
      ++measured;
    }
    if (found.named && measured == 0) {
      fault(found.path, first_fault);
      return false;
    }
    return true;
  }

  std::size_t not_images() const { return not_images_; }

  std::vector<measured_series> take_series() { return std::move(series_); }

 private:
  // An image that cannot be used: an error when its file was named, a note
  // otherwise.
  bool refuse(const found_file& found, const std::string& name,
              const std::string& why) {
    if (found.named) {
      fault(name, why);
      return false;
    }
    skipped(found.path, name, why);
    return true;
  }

  void skipped(const std::string& file, const std::string& name,
               const std::string& why) {
    progress_.clear();
    gradcal::note(err_, notes_, "skipped " + shown_text(name) + ": " + why,
                  file);
  }

  void fault(const std::string& name, const std::string& why) {
    progress_.clear();
    report_fault(err_, name, why);
  }

  std::FILE* err_;
  progress_line& progress_;
  std::vector<orientation> orientations_;  // of each series' first image
  std::vector<image_note>& notes_;
  std::vector<measured_series> series_;
  std::map<std::string, std::size_t> index_;
  std::size_t not_images_ = 0;
  std::size_t images_ = 0;
};

void combine(measured_series& series) {
  std::stable_sort(series.images.begin(), series.images.end(),
                   [](const measured_image& a, const measured_image& b) {
                     return a.position_mm < b.position_mm;
                   });
  std::vector<section_measurement> sections;
  std::vector<double> residuals;
  std::vector<double> rotations;
  for (const measured_image& image : series.images) {
    sections.push_back(image.section);
    residuals.push_back(image.section.residual_mm);
    rotations.push_back(image.section.rotation_degrees);
  }
  series.sizes = combine_slices(sections);
  series.residual_mm = median_of(residuals);
  series.rotation_degrees = median_of(rotations);
}

}  // namespace

std::string shown_text(const std::string& text) { return terminal_text(text); }

const char* plane_name(std::size_t first_channel, std::size_t second_channel) {
  // The plane is named after the channel that lies across it.
  switch (3 - first_channel - second_channel) {
    case 0:
      return "sagittal";
    case 1:
      return "coronal";
    default:
      return "axial";
  }
}

const char* planes_giving(std::size_t channel) {
  static constexpr const char* planes[channel_count] = {
      "an axial or coronal image", "an axial or sagittal image",
      "a sagittal or coronal image"};
  return channel < channel_count ? planes[channel] : "";
}

bool measure_images(const std::vector<std::string>& paths, std::FILE* err,
                    image_measurement& result) {
  return measure_images(paths, nullptr, err, result);
}

bool measure_images(const std::vector<std::string>& paths,
                    const std::function<bool(image_sink&)>& more,
                    std::FILE* err, image_measurement& result) {
  std::vector<found_file> listed;
  for (const std::string& path : paths) {
    if (!list_files(path, listed, err)) {
      return false;
    }
  }
  // A file named twice, or named and inside a folder named too, is read
  // once: its images must not count twice.
  // Named itself, it must be usable, wherever else it is found.
  std::vector<found_file> files;
  std::map<std::string, std::size_t> seen;
  for (found_file& file : listed) {
    std::error_code error;
    const fs::path canonical = fs::canonical(file.path, error);
    const auto known =
        seen.emplace(error ? file.path : canonical.string(), files.size());
    if (known.second) {
      files.push_back(std::move(file));
    } else if (file.named) {
      files[known.first->second].named = true;
    }
  }

  const bool show_progress =
      files.size() >= files_worth_a_progress && isatty(fileno(err)) == 1;
  result = {};
  progress_line progress{err};
  series_collector collector(progress, result.notes);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (show_progress && (i % progress_step == 0 || !progress.shown)) {
      progress.show(i, files.size());
    }
    if (!collector.add_file(files[i])) {
      return false;
    }
  }
  progress.clear();
  if (more && !more(collector)) {
    return false;
  }

  if (collector.not_images() > 0) {
    note(err, result.notes,
         "skipped " + std::to_string(collector.not_images()) +
             (collector.not_images() == 1 ? " file that is"
                                          : " files that are") +
             " not a DICOM image");
  }

  for (measured_series& series : collector.take_series()) {
    if (!series.images.empty()) {
      combine(series);
      result.series.push_back(std::move(series));
    }
  }
  if (result.series.empty()) {
    (void)std::fputs("gradient_calibration: no usable image was found\n", err);
    return false;
  }

  for (std::size_t channel = 0; channel < channel_count; ++channel) {
    std::vector<double> sizes;
    std::vector<double> residuals;
    for (const measured_series& series : result.series) {
      for (std::size_t axis = 0; axis < 2; ++axis) {
        if (series.channels[axis] == channel && series.sizes[axis].measured) {
          sizes.push_back(series.sizes[axis].size_mm);
          residuals.push_back(series.sizes[axis].residual_mm);
        }
      }
    }
    result.channels[channel] = combine_series(sizes, residuals);
    if (result.channels[channel].disagree) {
      const auto range = std::minmax_element(sizes.begin(), sizes.end());
      char text[160];
      (void)std::snprintf(text, sizeof text,
                          "the series disagree on %s by more than %g %%: "
                          "%.2f to %.2f mm",
                          channel_names[channel], series_disagreement_percent,
                          *range.first, *range.second);
      note(err, result.notes, text);
    }
  }
  return true;
}

}  // namespace gradcal
