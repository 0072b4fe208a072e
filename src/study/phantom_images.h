// Measures the phantom in the DICOM files and folders named on the command
// line: finds the images, groups them by scanner, study, series and
// orientation, measures each one, and gives each channel a size.
#ifndef GRADIENT_CALIBRATION_PHANTOM_IMAGES_H_
#define GRADIENT_CALIBRATION_PHANTOM_IMAGES_H_

#include <array>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/status.h"
#include "study/run_result.h"
#include "study/series_texts.h"

namespace gradcal {

// What an object claims to be: the SOP Class and Instance UIDs of the
// command it came with, which its data set must repeat.
struct object_identity {
  std::string sop_class;
  std::string sop_instance;
};

// What became of an object added to the collection.
enum class object_fault {
  none,             // measured (or measured before: the same instance)
  not_its_command,  // its data set's SOP class or instance is not its
                    // identity's, or its class is not MR or enhanced MR
  unreadable,       // the reader refused it
  not_measured,     // read, but not measured: `phrase` says why
};
using object_status = status<object_fault>;

// The collection that images go into, for a source of images other than
// files: the objects received over the network.
class image_sink {
 public:
  virtual ~image_sink() = default;
  // Reads the DICOM object at `data` from memory and measures it like a file
  // in a folder: one that cannot be used is skipped with a note that names
  // it as `name` says. Its series tells where it came from as `origin`
  // says ("received from ..."), or, when `origin` is empty, by the folder
  // of `name`. Its pixels are dropped once it is measured. An object whose
  // data set does not repeat `identity`, or is of another class than MR and
  // enhanced MR image storage, is not collected. Returns what became of it,
  // its phrase short enough for an answer to the sender.
  virtual object_status add_object(const std::string& name,
                                   const std::string& origin,
                                   const unsigned char* data, std::size_t size,
                                   const object_identity& identity) = 0;
  // Keeps a note for the printout, the JSON and the report.
  virtual void note(const std::string& text) = 0;
  // Keeps a note on the object named `name` (as add_object names it), such
  // as one skipped as a copy. Notes on objects, these and add_object's own,
  // are bounded: beyond the first 100 each is only counted, and one note
  // says how many were left out. Once every object is in, they are put in
  // the order of their objects' names, whatever the order of arrival.
  virtual void note_object(const std::string& text,
                           const std::string& name) = 0;
  // Images and series taken so far, for a progress line.
  virtual std::size_t images_taken() const = 0;
  virtual std::size_t series_taken() const = 0;
};

// A second source of images: called once the files are read, it adds its
// images to the collection. It fails, saying why, when the run cannot go on.
using image_source = std::function<plain_status(image_sink& sink)>;

// The fewest characters of a StudyInstanceUID that pick a study by the
// beginning of its UID.
inline constexpr std::size_t shortest_study_prefix = 8;

// What to measure: the files and folders, the study to keep (its
// StudyInstanceUID, or the beginning of it with at least
// shortest_study_prefix characters; a whole UID wins over longer ones that
// begin with it; empty: the paths must hold one study only), and the images
// of another source (the network), if any.
struct image_request {
  std::vector<std::string> paths;
  std::string study;
  // The SeriesNumbers of the series to keep within the study, as --series
  // gives them; empty: every series.
  std::vector<std::string> series;
  // The PatientPosition for the files that give none, as --position gives
  // it (one of the eight known); empty: such files are refused.
  std::string position;
  image_source more;
  unsigned jobs = 0;     // the workers that read and measure; 0: one per core
  bool pictures = true;  // keep each series' picture for a report
};

enum class measure_outcome {
  measured,         // at least one channel has a size
  failed,           // `fault` says why
  several_studies,  // `studies` lists them; nothing is combined
};

// Reads and measures every image under the request's paths, the files by
// `jobs` workers side by side; what is kept comes in the files' order, as
// one worker would give it. A folder is
// searched through, subfolders and linked folders included (each real
// folder once), in the order of the names; files in it that are not DICOM
// images are counted in one note, and images, files and folders that cannot
// be used or read are skipped with a note naming each one and why. A file
// or folder named itself must be usable. The same SOP instance read twice
// counts once, with one note. An image must be MR and give one of the
// PatientPosition values HFS, HFP, FFS, FFP, HFDL, HFDR, FFDL or FFDR (the
// decubitus ones exchange X/0 and Z/1). A series without one takes the
// request's `position`, with a note; without that it fails, naming
// --position; so does a series whose files disagree on it, with the count
// of each value. Notes are kept in `result`, not written: the
// caller prints them. Only a progress line is written, on `progress_on`,
// when it is a terminal and there are many files; it is cleared before the
// function returns.
//
// Only one scanner's images of one study combine. Series are of one scanner
// where the Manufacturer, ManufacturerModelName, DeviceSerialNumber and
// StationName that both give agree, case and surrounding blanks aside (an
// empty one matches any), and where they share FrameOfReferenceUID and
// DeviceSerialNumber whatever their StationName; an image whose scanner
// differs so from its series' is skipped with a note. When the paths hold
// more than one (and the request picks none, or a beginning of a UID that
// several studies share), the result is several_studies with `studies`
// listing what was found. Within the study, series that disagree
// on a channel by more than series_refusal_percent, or that differ in their
// distortion correction, fail, naming the series; so do series whose sizes
// of one channel lie further apart than separate_states_factor times the
// root sum of squares of their uncertainties (two calibration states), each
// listed with its date, time, value and uncertainty on a line of its own
// (where a channel is read out in some series and phase-encoded in others,
// the phase-encoded sizes alone give it, the readout ones its off-resonance
// effect, and each group is held to this on its own: readout_direction.h);
// by more than series_note_percent they get a note naming them. With
// `series` in the request, only the files of those SeriesNumbers are kept,
// the others counted in one note; when none of the study's files is of
// them, the result is failed.
// Returns failed, with `fault` naming the file and what is wrong with it
// (or saying that no usable image was found), when nothing can be measured.
measure_outcome measure_images(const image_request& request,
                               std::FILE* progress_on,
                               image_measurement& result);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_PHANTOM_IMAGES_H_
