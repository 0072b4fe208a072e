// Writes synthetic images as DICOM files with DCMTK, for the tests: classic
// and enhanced MR, in the transfer syntaxes the reader reads, and with
// attributes left out or damaged on request.
#ifndef GRADIENT_CALIBRATION_TESTS_DICOM_WRITER_H_
#define GRADIENT_CALIBRATION_TESTS_DICOM_WRITER_H_

#include <array>
#include <string>
#include <vector>

#include "measurement/phantom_measurement.h"

namespace gradcal_test {

enum class dicom_storage {
  classic_mr,         // MR Image Storage: one plane per file
  enhanced_mr,        // Enhanced MR Image Storage: all planes as frames
  secondary_capture,  // Secondary Capture Image Storage, one plane, with
                      // the geometry attributes of a classic image
};

enum class dicom_syntax {
  implicit_little_endian,
  explicit_little_endian,
  explicit_big_endian,
  deflated,
  jpeg_lossless,  // process 14, first-order prediction
  jpeg_ls_lossless,
  rle_lossless,
  jpeg_2000_declared,  // declared as JPEG 2000 lossless, holding a fragment
                       // that is no real JPEG 2000 code stream
  // Lossy, for the refusals: the planes must fit 8 bits (baseline) or 12.
  jpeg_baseline,          // process 1, 8 bits
  jpeg_extended,          // process 4, 12 bits
  jpeg_ls_near_lossless,  // JPEG-LS with a NEAR of 2
};

// A transfer syntax by the short name that the tests' rows and names give
// it.
struct named_syntax {
  const char* name;
  dicom_syntax syntax;
};

// The lossless syntaxes that the reader reads, each with its name.
inline constexpr named_syntax readable_syntaxes[] = {
    {"implicit", dicom_syntax::implicit_little_endian},
    {"explicit", dicom_syntax::explicit_little_endian},
    {"big_endian", dicom_syntax::explicit_big_endian},
    {"deflated", dicom_syntax::deflated},
    {"jpeg_lossless", dicom_syntax::jpeg_lossless},
    {"jpeg_ls", dicom_syntax::jpeg_ls_lossless},
    {"rle", dicom_syntax::rle_lossless},
};

// Where an enhanced file puts the geometry and the rescale. The position is
// always per frame.
enum class enhanced_groups {
  shared,             // pixel measures, orientation and rescale shared
  per_frame,          // all of them in each frame's groups
  shared_overridden,  // shared ones hold wrong values (spacing 9 mm, a
                      // coronal orientation, slope 7 and intercept -7) that
                      // each frame's own groups override
};

struct dicom_options {
  dicom_storage storage = dicom_storage::classic_mr;
  dicom_syntax syntax = dicom_syntax::explicit_little_endian;
  unsigned bits_stored = 16;  // 8 (in 8 bits allocated), 12 or 16 (in 16)
  bool is_signed = false;
  // The plane's values are written as round((value - intercept) / slope).
  bool write_rescale = true;  // RescaleSlope and RescaleIntercept
  double rescale_slope = 1.0;
  double rescale_intercept = 0.0;
  enhanced_groups groups = enhanced_groups::shared;
  // Enhanced storage with per-frame groups: each frame's own slope and
  // intercept, in frame order, instead of rescale_slope and
  // rescale_intercept; empty for those in every frame.
  std::vector<std::array<double, 2>> frame_rescales;
  bool monochrome1 = false;  // declared MONOCHROME1; values written as given

  // Empty: a new UID for each call.
  std::string series_uid;
  std::string series_number = "1";
  std::string series_description = "synthetic phantom";
  std::string manufacturer = "gradcal test writer";
  std::string modality = "MR";
  std::string instance_number = "1";
  // One study of one scanner unless the tests ask for another: files
  // written apart must still group as one session.
  std::string study_uid = "1.2.826.0.1.3680043.9.7433.2.1";
  std::string frame_of_reference_uid = "1.2.826.0.1.3680043.9.7433.3.1";
  std::string sop_instance_uid;  // empty: a new UID for each file
  std::string model = "synthetic 3T";
  std::string serial_number = "4711";
  std::string station = "MRC1";  // empty, as the next ones: left out
  std::string field_strength = "3";
  std::string study_date = "20261218";
  std::string study_time = "101500";
  std::string series_date;
  std::string series_time;
  std::string study_description = "gradient calibration";
  std::string patient_position = "HFS";
  // Enhanced storage: PatientPosition written in the shared functional
  // groups' unassigned converted attributes instead of the data set.
  bool patient_position_in_groups = false;
  std::string image_type = "ORIGINAL\\PRIMARY";
  // How the images were acquired; empty ones are left out. Classic storage
  // writes them in the data set; enhanced storage in the shared functional
  // groups' macros, the echo time there as EffectiveEchoTime.
  std::string slice_thickness = "5";
  std::string repetition_time;
  std::string echo_time;
  std::string pixel_bandwidth;
  std::string phase_encoding_direction;  // "ROW" or "COL"
  std::string k_space_filtering;
  std::string lossy_image_compression;   // LossyImageCompression
  std::string lossy_compression_ratio;   // LossyImageCompressionRatio
  std::string lossy_compression_method;  // LossyImageCompressionMethod
  bool omit_series_uid = false;
  // SpecificCharacterSet, written when not empty; the strings above are
  // written as bytes, in that character set.
  std::string specific_character_set;

  // Left out or damaged, for the error tests.
  bool omit_pixel_spacing = false;
  bool omit_orientation = false;
  bool omit_position = false;
  bool omit_pixel_data = false;
  bool colour = false;  // RGB, 3 samples per pixel, 8 bits: grey copied
  // Written instead of the plane's own values, when not empty, as the
  // decimal strings given ("0\\0.5", "nan\\1").
  std::string pixel_spacing_text;
  std::string orientation_text;
  std::string position_text;
  std::string rescale_slope_text;  // RescaleSlope as written ("0")
  // Declared instead of the planes' real size, when not 0 or empty; the
  // pixel data stays that of the real planes.
  unsigned declared_rows = 0;
  unsigned declared_columns = 0;
  std::string declared_frames;  // NumberOfFrames, written in every storage
};

// Writes `planes` to the file `path`: the first plane for classic and
// secondary capture storage, all of them as frames for enhanced storage
// (each with its own position; spacing and orientation of the first plane
// unless the groups are per frame). The planes must all have the first
// one's rows and columns. Returns false, with `error` saying why, when a
// value does not fit the stored bits, a plane is missing or DCMTK fails.
bool write_dicom(const std::string& path,
                 const std::vector<gradcal::image_plane>& planes,
                 const dicom_options& options, std::string& error);

// Writes a classic series into the existing folder `folder`: one file per
// plane, named slice_001.dcm, slice_002.dcm, ... with one series UID (that of
// the options, or a new one) and the InstanceNumber counting from 1. Returns
// the paths written, or an empty vector with `error` set.
std::vector<std::string> write_dicom_series(
    const std::string& folder, const std::vector<gradcal::image_plane>& planes,
    const dicom_options& options, std::string& error);

// Loads DCMTK's full data dictionary into the process, as the writer does
// before it first writes: it finds each tag's VR there.
void load_full_dictionary();

// A file's bytes, to damage them; empty when the file cannot be read.
std::string read_file_bytes(const std::string& path);

// Writes `bytes` to `path`; returns false when it cannot.
bool write_file_bytes(const std::string& path, const std::string& bytes);

}  // namespace gradcal_test

#endif  // GRADIENT_CALIBRATION_TESTS_DICOM_WRITER_H_
