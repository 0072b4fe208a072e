// Measures the phantom in the DICOM files and folders named on the command
// line: finds the images, measures each one, and gives each channel a size.
#ifndef GRADIENT_CALIBRATION_PHANTOM_IMAGES_H_
#define GRADIENT_CALIBRATION_PHANTOM_IMAGES_H_

#include <array>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "phantom_measurement.h"
#include "report.h"

namespace gradcal {

// One image that was measured, without its pixels: a whole exported study
// must not have to fit into memory.
struct measured_image {
  std::string file;
  int frame = 1;                // DICOM's frame number: 1 in a single-frame
                                // file, 1 to N in a multi-frame one
  double position_mm = 0.0;     // along the series' normal
  section_measurement section;  // without its edge points and outline
};

// One series: the images of one SeriesInstanceUID, all of one orientation,
// ordered along their normal.
struct measured_series {
  std::string uid;
  std::string number;
  std::string description;
  std::string manufacturer;
  const char* plane = "";  // "axial", "sagittal" or "coronal"
  std::array<std::size_t, 2> channels =
      {};                              // of the axes along_rows, along_columns
  std::size_t images_read = 0;         // including those without a measurement
  std::vector<measured_image> images;  // those measured
  std::array<combined_size, 2> sizes = {};
  double residual_mm = 0.0;       // the median of the images' residuals
  double rotation_degrees = 0.0;  // the median of the images' rotations
  // The slice that a report shows, kept while the images are read: the
  // measured one with the largest section (the product of its two sizes),
  // which any order of the files finds, reduced with its overlays
  // (picture_for_report). The series holds one such picture at a time.
  report_picture picture;
  double picture_section_mm2 = 0.0;
};

// A note of the run: a file skipped, series that disagree.
struct image_note {
  std::string text;  // as written after "note: ", names made terminal-safe
  std::string file;  // the file it is about, exactly as found; empty for a
                     // note about no one file
};

// What all the images gave.
struct image_measurement {
  std::vector<measured_series> series;
  std::array<channel_size, channel_count> channels = {};
  std::vector<image_note> notes;
};

// Reads and measures every image under `paths`. A folder is searched through,
// subfolders included, in the order of the names; files in it that are not
// DICOM images are counted in one note on `err`, and images that cannot be
// used are skipped with a note naming each one and why. A file named itself
// must be a usable image. Notes also tell of series that disagree. When `err`
// is a terminal and there are many files, the progress is shown on it.
// Returns true when at least one image was measured; otherwise false, with
// one line on `err` naming the file and the fault (or saying that no usable
// image was found).
bool measure_images(const std::vector<std::string>& paths, std::FILE* err,
                    image_measurement& result);

// The collection that images go into, for a source of images other than
// files: the objects received over the network.
class image_sink {
 public:
  virtual ~image_sink() = default;
  // Reads the DICOM object at `data` from memory and measures it like a file
  // in a folder: one that cannot be used is skipped with a note that names
  // it as `name` says. Its pixels are dropped once it is measured; `name`
  // is also the file that a report reads its picture from again.
  virtual void add_object(const std::string& name, const unsigned char* data,
                          std::size_t size) = 0;
  // Writes a note on `err` and keeps it for the JSON and the report.
  virtual void note(const std::string& text) = 0;
  // Images and series taken so far, for a progress line.
  virtual std::size_t images_taken() const = 0;
  virtual std::size_t series_taken() const = 0;
};

// measure_images with a second source: once the files under `paths` (which
// may be none) are read, `more` is called with the collection, and the
// images it adds are measured with them. When it returns false, having
// written why, measuring ends and so does this, with false.
bool measure_images(const std::vector<std::string>& paths,
                    const std::function<bool(image_sink&)>& more,
                    std::FILE* err, image_measurement& result);

// Returns `text` fit for a terminal: terminal_text (text_forms.h).
std::string shown_text(const std::string& text);

// Returns the plane of a series whose image axes give these two channels:
// "axial", "sagittal" or "coronal".
const char* plane_name(std::size_t first_channel, std::size_t second_channel);

// Returns the planes that give a channel, for a message about a channel that
// was not measured: "an axial or coronal image" for X/0, ...
const char* planes_giving(std::size_t channel);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_PHANTOM_IMAGES_H_
