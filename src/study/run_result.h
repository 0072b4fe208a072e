// What a run of the images gives: each stack measured, the studies found,
// the notes, and one size per channel. The study fills it; the outputs
// print, report and record it.
#ifndef GRADIENT_CALIBRATION_RUN_RESULT_H_
#define GRADIENT_CALIBRATION_RUN_RESULT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/channels.h"
#include "base/patient_geometry.h"
#include "measurement/phantom_combination.h"
#include "measurement/section_types.h"
#include "study/slice_picture.h"

namespace gradcal {

// One image that was measured, without its pixels: a whole exported study
// must not have to fit into memory.
struct measured_image {
  std::string file;
  int frame = 1;                // DICOM's frame number: 1 in a single-frame
                                // file, 1 to N in a multi-frame one
  bool multi_frame = false;     // its file holds several frames
  double position_mm = 0.0;     // along the series' normal
  patient_vector centre_mm{};   // the section's centre in the patient
  section_measurement section;  // without its edge points and outline
  // Why a rule left it out of its stack's sizes (the residual rule, the
  // outlier rule, another kind of image than its series'), with its figure;
  // empty when it entered them.
  std::string left_out;
  // Its place among images at one position: a digest of its SOP Instance
  // UID and frame, the same however the images were named or arrived.
  std::uint64_t order = 0;
};

// One stack: the images of one series that share an orientation and a frame
// of reference, ordered along their normal. A three-plane localizer is one
// series and three stacks. The strings are the files' own (untrusted).
// Fields that its images may each give otherwise (description, dates and
// times, field strength, readout, k-space filter) are those of the
// image that comes first in the stack's order, by position and then by
// SOP Instance UID, whatever the order in which the images were read or
// received; each scanner identifier is that of the first image giving it.
struct measured_series {
  std::string uid;  // SeriesInstanceUID; empty when the files gave none
  std::string number;
  std::string description;
  // The scanner: Manufacturer, ManufacturerModelName, DeviceSerialNumber and
  // StationName, each empty where the files do not give it.
  std::string manufacturer;
  std::string model;
  std::string serial_number;
  std::string station;
  std::string field_strength;  // MagneticFieldStrength (tesla), as given
  std::string date;  // SeriesDate, else StudyDate, as given (YYYYMMDD)
  std::string time;  // SeriesTime, else StudyTime, as given
  // The folder of its images, as named, or the sender that they came from;
  // of several, the first by name.
  std::string folder;
  std::string study_uid;
  std::string study_date;  // StudyDate, as given
  std::string study_time;
  std::string study_description;
  std::string frame_of_reference_uid;
  // As used: that of --position when the files gave none (position_given
  // false).
  std::string patient_position;
  bool position_given = true;
  std::string distortion_correction;  // "DIS2D", "DIS3D", "ND"; "" unknown
  // How its images were acquired, as its first image gives it: the
  // PixelBandwidth (Hz per pixel) and the InPlanePhaseEncodingDirection
  // ("ROW" or "COL"); acquisition_varies when another image of the stack
  // gives another, and neither is then known (readout_direction.h).
  std::string pixel_bandwidth;
  std::string phase_encoding_direction;
  bool acquisition_varies = false;
  // A pixel's size along each axis (along_rows, along_columns), in mm.
  std::array<double, 2> pixel_mm = {};
  // KSpaceFiltering of its first file, as given ("NONE", "HAMMING", ...);
  // empty when not stated.
  std::string k_space_filtering;
  const char* plane = "";  // "axial", "sagittal" or "coronal"
  // Of the axes along_rows, along_columns.
  std::array<std::size_t, 2> channels = {};
  // Including those without a measurement, and those refused once their
  // file was read (oblique, turned against the stack, of another position).
  std::size_t images_read = 0;
  std::vector<measured_image> images;  // those measured
  // Images measured but not of the series' kind (another echo time, ...),
  // left out before their stack was combined, each with why.
  std::vector<measured_image> unlike_images;
  // Each axis' size, as it enters its channel: measured false when it does
  // not (no slice measured it, or the phantom's geometry makes it a chord).
  std::array<combined_size, 2> sizes = {};
  std::array<double, 2> uncertainty_mm = {};  // standard, of `sizes`
  // What the stack's slices show of the phantom: round or rectangular
  // sections, and how they change along the stack.
  phantom_form form = phantom_form::cylinder_across;
  // What each axis' size is of the phantom: a diameter, a length, a width.
  std::array<size_meaning, 2> meanings = {size_meaning::chord,
                                          size_meaning::chord};
  // Each axis' size as the combination gave it: its uncertainty budget,
  // geometry, the position it is given at and the drift along the stack.
  std::array<stack_size, 2> stack_sizes = {};
  // Of a cylinder cut across: its axis' tilt from the stack's normal.
  phantom_tilt tilt;
  bool round = false;  // the stack's sections are round
  // Unit vectors in the patient along the rows and down the columns.
  std::array<patient_vector, 2> directions = {};
  // Of an axis measured but not used: why, a lower-case phrase.
  std::array<std::string, 2> why_not;
  double residual_mm = 0.0;       // the median of the images' residuals
  double rotation_degrees = 0.0;  // the median of the images' rotations
  // The slice that a report shows, kept while the images are read: the
  // measured one with the largest section (the product of its two sizes),
  // which any order of the files finds, reduced with its overlays
  // (picture_for_report). The stack holds one such picture at a time.
  report_picture picture;
  double picture_section_mm2 = 0.0;
  // The picture's image's position and order (measured_image), which
  // decide between sections of equal size.
  double picture_position_mm = 0.0;
  std::uint64_t picture_order = 0;
};

// How a channel's sizes were acquired.
enum class channel_encoding {
  not_stated,  // no size of it along a stated readout or phase encoding
  phase,       // along the phase encoding, which off-resonance does not move
  readout,     // along the readout only: off-resonance moves it unseen
  both,        // along both, in series with the phase encoding exchanged:
               // the phase-encoded size is used, the difference shown
};

// What a run tells of off-resonance on one channel.
struct channel_readout {
  channel_encoding encoding = channel_encoding::not_stated;
  // Of both: the readout sizes combined, that size less the channel's
  // (the phase-encoded one's) with its standard uncertainty, and the
  // series that gave the readout sizes (indices into
  // image_measurement::series).
  double readout_size_mm = 0.0;
  double effect_mm = 0.0;
  double effect_uncertainty_mm = 0.0;
  std::vector<std::size_t> readout_sources;
  // Of readout: how far a field offset of stated_offset_ppm across the
  // phantom would move the size, the largest of its series'; not a number
  // where a series' bandwidth or field strength is not known.
  double sensitivity_mm = 0.0;
};

// A study found in the paths, for the list that asks to pick one.
struct found_study {
  std::string uid;  // StudyInstanceUID, as --study takes it
  std::string date;
  std::string time;
  std::string description;
  std::string scanner;              // as scanner_text gives it
  std::vector<std::size_t> series;  // indices into image_measurement::series
  // Of a study that shares its StudyInstanceUID with one listed before it:
  // the scanner's field that differs and both values, `StationName "MRC1"
  // and "MRC2"`, the earlier one first.
  std::string difference;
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
  std::array<double, channel_count> uncertainty_mm = {};
  // Each channel's uncertainty in its parts.
  std::array<uncertainty_budget, channel_count> budget = {};
  // For each channel, the indices into `series` whose sizes gave it.
  std::array<std::vector<std::size_t>, channel_count> sources;
  // Each channel's readout and phase encoding, and what they tell.
  std::array<channel_readout, channel_count> readout = {};
  std::vector<found_study> studies;  // when the paths hold several
  std::vector<image_note> notes;
  // When the run failed: why, as written after "gradient_calibration: ".
  std::string fault;
};

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_RUN_RESULT_H_
