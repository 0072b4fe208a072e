// Reads the images of a phantom scan from one DICOM file, with the geometry
// and the series they belong to.
#ifndef GRADIENT_CALIBRATION_DICOM_IMAGES_H_
#define GRADIENT_CALIBRATION_DICOM_IMAGES_H_

#include <cstddef>
#include <string>
#include <vector>

#include "base/patient_geometry.h"
#include "base/status.h"

namespace gradcal {

// Limits on what one file may hold; a file beyond them is unusable. Before
// DCMTK parses anything, the layout of the whole file is walked (see
// dicom_structure.h): at most 256 MiB a file, sequences nested at most 128
// deep, at most 2^19 elements, items and fragments, the tags of each data
// set and item in strictly ascending order, at most 64 fragments a frame,
// and a deflated data set inflating to at most 192 MiB. A file without the
// 128-byte preamble and "DICM" must begin with an element of group 0002 or
// 0008 whose length fits the file, or it is not DICOM. Then the declared
// Rows, Columns and NumberOfFrames are checked before any pixel data is
// read; they bound the memory that reading one file takes: the pixels as
// float (at most 256 MiB) and one frame as stored; compressed pixel data of
// at most 3 times the stored image and 1 MiB. Values over 4 KiB stay in the
// file until they are needed, so the rest of the data set costs memory in
// proportion to the file's small elements only (a deflated file's are read
// at once). JPEG and JPEG-LS code streams have their marker segments, frame
// header and scan header checked against the image before they are decoded.
// Pixel values are 8 or 16 bits allocated.
inline constexpr std::size_t largest_image_side = 4096;  // rows or columns
inline constexpr std::size_t most_frames = 4096;
inline constexpr std::size_t most_pixels_per_file = std::size_t{1} << 26;

// One image of a file: a frame, numbered from 1 in a file that declares
// NumberOfFrames (a multi-frame file) and 0 in one that does not (a classic
// single-frame file).
struct dicom_frame {
  int number = 0;
  image_plane plane;  // grey values after rescale slope and intercept
};

// What a file holds. The strings are the file's own, untrusted, and may be
// empty; at most 256 bytes of each are read, without trailing spaces, and
// control characters become '?', so that they print safely. The names that
// people read (the series and study descriptions, the manufacturer, the
// model, the serial number and the station) are converted to UTF-8 by
// SpecificCharacterSet (character_sets.h).
struct dicom_file {
  std::string series_uid;  // SeriesInstanceUID
  std::string series_number;
  std::string series_description;
  std::string manufacturer;
  std::string modality;       // "MR" for the scans this program measures
  std::string sop_class_uid;  // SOPClassUID: classic, enhanced, secondary...
  // Which study, scanner and geometry the images belong to.
  std::string study_uid;               // StudyInstanceUID
  std::string frame_of_reference_uid;  // FrameOfReferenceUID
  std::string sop_instance_uid;        // SOPInstanceUID
  std::string model;                   // ManufacturerModelName
  std::string serial_number;           // DeviceSerialNumber
  std::string station;                 // StationName
  std::string field_strength;          // MagneticFieldStrength, in tesla
  std::string study_date;              // StudyDate, YYYYMMDD as given
  std::string study_time;              // StudyTime, HHMMSS.FFFFFF as given
  std::string series_date;
  std::string series_time;
  std::string study_description;
  // PatientPosition ("HFS", ...): of the data set, else of the shared or the
  // first frame's functional groups; empty when none gives it.
  std::string patient_position;
  // The distortion correction ImageType states: "DIS2D", "DIS3D" or "ND";
  // empty when its values hold none of them.
  std::string distortion_correction;
  // How the images were acquired, as given: of the data set, else of the
  // shared or the first frame's functional groups (an enhanced file's echo
  // time is its EffectiveEchoTime there). Images that differ in them are
  // not alike, and the readout direction and bandwidth say how far an
  // off-resonance moves an edge.
  std::string slice_thickness;           // SliceThickness, mm
  std::string repetition_time;           // RepetitionTime, ms
  std::string echo_time;                 // EchoTime, ms
  std::string pixel_bandwidth;           // PixelBandwidth, Hz per pixel
  std::string phase_encoding_direction;  // InPlanePhaseEncodingDirection:
                                         // "ROW", "COL" (or "COLUMN")
  std::string k_space_filtering;         // KSpaceFiltering ("NONE",
                                         // "HAMMING", ...)
  std::vector<dicom_frame> frames;
};

enum class dicom_status {
  image,         // `file` holds at least one frame
  not_an_image,  // not DICOM, or DICOM without pixel data (a DICOMDIR, a
                 // structured report)
  unusable,      // an image that cannot be used; the phrase says what is
                 // missing or unsupported
  unreadable,    // the file cannot be read at all; the phrase has the reason
};

// Reads one file. Classic and enhanced MR images are read, and any other
// single-frame greyscale image with ImageOrientationPatient,
// ImagePositionPatient and PixelSpacing; uncompressed (little or big endian),
// deflated, JPEG lossless, JPEG-LS and RLE; 8 to 16 bits stored, signed or
// not. A multi-frame file takes each frame's geometry and rescale from its
// per-frame functional groups, else from the shared ones; only its position
// cannot come from the top level of the data set. MONOCHROME1 images are
// inverted within the range of their stored values, so that brighter is
// always larger. Directions are normalised; ones further than 0.01 from unit
// length, or from perpendicular, are refused.
// Lossy compression is refused, as unusable, before any pixel is decoded:
// the lossy JPEG processes and near-lossless JPEG-LS by the name of their
// transfer syntax, and any syntax when LossyImageCompression is "01" or,
// whatever that says, LossyImageCompressionMethod names a method or
// LossyImageCompressionRatio is above 1. An
// edge moved by a codec would pass for a gradient error.
// The status's phrase is a lower-case phrase without the file's name, such as
// "JPEG 2000 is not supported" or "no PixelSpacing". On any status but
// image, `file` is left empty. Never trusts the file: a damaged or hostile
// one gives unusable or not_an_image, never a crash or a stall, and memory
// stays within the limits above. The file is opened once; a folder, a
// device or a FIFO is unreadable ("not a regular file"), without blocking.
// The first read sets up DCMTK's dictionary (dicom_dictionary.h): when
// DCMDICTPATH names dictionaries none of which can be read, every file is
// unusable with that reason. The first compressed file loads DCMTK's JPEG
// and JPEG-LS decoders; where they cannot be loaded, compressed files are
// unusable with the loader's reason.
status<dicom_status> read_dicom_file(const std::string& path, dicom_file& file);

// Sets DCMTK up as the first read does (its log silenced, the dictionary
// registered), once for the life of the program; read_dicom_file and
// read_dicom_memory call it themselves. The set-up changes the environment
// for a moment, so a program that reads in several threads calls it before
// it starts them. Fails, saying why, when every read would fail.
plain_status prepare_dicom_reading();

// Reads the `size` bytes at `data` as read_dicom_file reads a file's bytes,
// with the same checks and results: a whole DICOM file as stored (the
// preamble, "DICM" and the file meta information, then the data set), or a
// data set alone in implicit or explicit VR little endian, whose encoding
// is recognised from its first element. An object received over the
// network is therefore handed over with its file meta information when it
// is in any other transfer syntax. The bytes are not copied and must stay
// unchanged until the call returns; null `data` reads as no bytes.
status<dicom_status> read_dicom_memory(const unsigned char* data,
                                       std::size_t size, dicom_file& file);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_DICOM_IMAGES_H_
