/*
 * Builds synthetic DICOM files from image planes, turning physical pixel values into stored
 * integers and writing the attributes around them as the options ask. write_dicom drives the work:
 * it checks the planes, fills one dataset with the common attributes, then the geometry, then the
 * pixels, has the pixels encoded and saves the file. The helpers return false and stop the chain
 * at the first failure, and the caller's `error` string carries the message. Encoders and the tag
 * dictionary are process-wide state, so they are set up before a dataset is touched. Several
 * options replace header text without changing the pixels, so a test can make a file whose header
 * and content disagree.
 */
#include "support/dicom_writer.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dcrlerp.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmjpeg/djencode.h>
#include <dcmtk/dcmjpeg/djrplol.h>
#include <dcmtk/dcmjpeg/djrploss.h>
#include <dcmtk/dcmjpls/djencode.h>
#include <dcmtk/dcmjpls/djrparam.h>
#include <dcmtk/oflog/oflog.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace gradcal_test {
namespace {

using gradcal::image_plane;
using gradcal::patient_vector;

// Registers DCMTK's encoders once, for the life of the test program, and
// loads DCMTK's full dictionary, in which the writer finds each tag's VR:
// the program's reader registers only the tags it reads, and may have done
// so first in the same process.
class encoder_setup {
 public:
  // The steps run in this order: silence the log, fill the dictionary under its write lock,
  // release the lock, register the codecs.
  encoder_setup() {
    OFLog::getLogger("dcmtk").setLogLevel(OFLogger::OFF_LOG_LEVEL);
    // The write lock is held until wrunlock below, so a return added in between would leave the
    // dictionary locked for the rest of the process.
    DcmDataDictionary& dictionary = dcmDataDict.wrlock();
    const std::string paths = DCM_DICT_DEFAULT_PATH;
    // Loaded already when the writer came first.
    const bool full = dictionary.numberOfEntries() > 1000;
    // Walks a separator-delimited list of files. With ":" as separator, "a:b" gives "a" from 0 to
    // 1, then "b" from 2 to 3, and `at` becomes 4, past the size of 3, which ends the loop. Empty
    // entries are skipped, and a file that fails to load is reported on stderr without stopping
    // the others.
    for (std::size_t at = 0; !full && at <= paths.size();) {
      std::size_t end = paths.find(ENVIRONMENT_PATH_SEPARATOR, at);
      if (end == std::string::npos) {
        end = paths.size();
      }
      const std::string path = paths.substr(at, end - at);
      if (!path.empty() && !dictionary.loadDictionary(path.c_str())) {
        (void)std::fprintf(stderr, "dicom_writer: cannot load %s\n",
                           path.c_str());
      }
      at = end + 1;
    }
    dcmDataDict.wrunlock();
    DJEncoderRegistration::registerCodecs();
    // The raw encoder takes the stored values as they are; the cooked one
    // renders signed ones first.
    DJLSEncoderRegistration::registerCodecs(0, 0, 0, 0, OFFalse);
    DcmRLEEncoderRegistration::registerCodecs();
  }
  // Runs at program exit, because the one instance is a function-local static, and unregisters in
  // the reverse order of registration.
  ~encoder_setup() {
    DcmRLEEncoderRegistration::cleanup();
    DJLSEncoderRegistration::cleanup();
    DJEncoderRegistration::cleanup();
  }
  encoder_setup(const encoder_setup&) = delete;
  encoder_setup& operator=(const encoder_setup&) = delete;
};

// The static is constructed on the first call and later calls do nothing, so each entry point may
// call this freely, also from several threads.
void set_up_encoders() { static const encoder_setup setup; }

}  // namespace

// Gives code outside this file the full dictionary without writing a file first. The encoders are
// registered along with it.
void load_full_dictionary() { set_up_encoders(); }

namespace {

// The generator fills the local buffer and returns a pointer to it; the conversion to std::string
// copies the text before the buffer goes away.
std::string new_uid() {
  char uid[100];
  return dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT);
}

// A decimal string of at most 16 characters that reads back as `value` for
// the values the tests choose (a few decimals).
std::string decimal(double value) {
  // Starts at 12 significant digits and drops one at a time until the text fits the 16 characters
  // a DICOM decimal string may have. For -0.00012345678912345, 12 digits take 18 characters and 11
  // take 17, so the 10-digit "-0.0001234567891" is returned.
  for (int digits = 12; digits > 4; --digits) {
    char text[64];
    (void)std::snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::string(text).size() <= 16) {
      return text;
    }
  }
  return "0";
}

// Joins the numbers with a backslash, DICOM's separator between the values of one element: 1.5 and
// 2 become "1.5\2". A count of zero gives an empty string.
std::string decimals(const double* values, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      text += '\\';
    }
    text += decimal(values[i]);
  }
  return text;
}

// A text given in the options goes into the file as it stands, even if it is no valid spacing.
// Otherwise the row spacing comes first and the column spacing second, the order Pixel Spacing
// prescribes; swapping them would go unnoticed with square pixels.
std::string spacing_text(const image_plane& plane,
                         const dicom_options& options) {
  if (!options.pixel_spacing_text.empty()) {
    return options.pixel_spacing_text;
  }
  const double spacing[2] = {plane.row_spacing_mm, plane.column_spacing_mm};
  return decimals(spacing, 2);
}

// The three cosines of the row direction come before the three of the column direction, as Image
// Orientation (Patient) requires. A text from the options replaces all six.
std::string orientation_text(const image_plane& plane,
                             const dicom_options& options) {
  if (!options.orientation_text.empty()) {
    return options.orientation_text;
  }
  const double cosines[6] = {
      plane.row_direction[0],    plane.row_direction[1],
      plane.row_direction[2],    plane.column_direction[0],
      plane.column_direction[1], plane.column_direction[2]};
  return decimals(cosines, 6);
}

// Passes three values in x, y, z order straight from the plane's own storage, unless the options
// give a text instead.
std::string position_text(const image_plane& plane,
                          const dicom_options& options) {
  if (!options.position_text.empty()) {
    return options.position_text;
  }
  return decimals(plane.position_mm.data(), 3);
}

// The VR comes from the loaded dictionary, so set_up_encoders must have run. An empty `value`
// still creates the element, with no content; callers that want it absent use put_given.
bool put(DcmItem& item, const DcmTagKey& tag, const std::string& value,
         std::string& error) {
  if (item.putAndInsertString(tag, value.c_str()).bad()) {
    error = "cannot write " + std::string(DcmTag(tag).getTagName());
    return false;
  }
  return true;
}

// The binary counterpart of put for 16-bit attributes such as Rows. The cast keeps the low 16 bits
// of `value`, so callers must stay at or below 65535.
bool put_us(DcmItem& item, const DcmTagKey& tag, unsigned value,
            std::string& error) {
  if (item.putAndInsertUint16(tag, static_cast<Uint16>(value)).bad()) {
    error = "cannot write " + std::string(DcmTag(tag).getTagName());
    return false;
  }
  return true;
}

// Writes `value` unless it is empty.
bool put_given(DcmItem& item, const DcmTagKey& tag, const std::string& value,
               std::string& error) {
  // Leaving the element out counts as success, so the call can stand in a chain of && without
  // ending it.
  return value.empty() || put(item, tag, value, error);
}

// Adds a macro sequence with one item to `groups` and returns that item.
DcmItem* macro_item(DcmItem& groups, const DcmTagKey& macro) {
  // Item number -2 tells DCMTK to append a new item. A second call for the same macro on the same
  // `groups` would therefore add a second item, so a macro's attributes must be written through
  // one returned pointer. The item belongs to `groups`, not to the caller.
  DcmItem* item = nullptr;
  if (groups.findOrCreateSequenceItem(macro, item, -2).bad()) {
    return nullptr;
  }
  return item;
}

// Omitting the pixel spacing drops the whole macro, and the slice thickness with it; in the
// classic form the thickness is written regardless.
bool put_pixel_measures(DcmItem& groups, const image_plane& plane,
                        const dicom_options& options, std::string& error) {
  if (options.omit_pixel_spacing) {
    return true;
  }
  DcmItem* item = macro_item(groups, DCM_PixelMeasuresSequence);
  return item != nullptr &&
         put(*item, DCM_PixelSpacing, spacing_text(plane, options), error) &&
         put_given(*item, DCM_SliceThickness, options.slice_thickness, error);
}

// With the orientation omitted, the macro sequence itself is absent rather than present with an
// empty item.
bool put_orientation(DcmItem& groups, const image_plane& plane,
                     const dicom_options& options, std::string& error) {
  if (options.omit_orientation) {
    return true;
  }
  DcmItem* item = macro_item(groups, DCM_PlaneOrientationSequence);
  return item != nullptr && put(*item, DCM_ImageOrientationPatient,
                                orientation_text(plane, options), error);
}

// `slope_text` replaces only what the header says. The pixels are still computed from the numeric
// slope, so a text that differs from it makes the file read back with other values.
bool put_rescale(DcmItem& item, double slope, double intercept,
                 const std::string& slope_text, std::string& error) {
  return put(item, DCM_RescaleIntercept, decimal(intercept), error) &&
         put(item, DCM_RescaleSlope,
             slope_text.empty() ? decimal(slope) : slope_text, error) &&
         put(item, DCM_RescaleType, "US", error);
}

// Without write_rescale the macro is left out, but stored_values still applies the slope and
// intercept, so the file then holds rescaled numbers with no record of how to undo them.
bool put_value_transformation(DcmItem& groups, double slope, double intercept,
                              const dicom_options& options,
                              std::string& error) {
  if (!options.write_rescale) {
    return true;
  }
  DcmItem* item = macro_item(groups, DCM_PixelValueTransformationSequence);
  return item != nullptr && put_rescale(*item, slope, intercept,
                                        options.rescale_slope_text, error);
}

// The single mapping from the test's syntaxes to DCMTK's. stored_values uses it to choose the bit
// layout, encode to name the wanted representation and write_dicom to save, so the three agree.
E_TransferSyntax transfer_syntax(dicom_syntax syntax) {
  switch (syntax) {
    case dicom_syntax::implicit_little_endian:
      return EXS_LittleEndianImplicit;
    case dicom_syntax::explicit_little_endian:
      return EXS_LittleEndianExplicit;
    case dicom_syntax::explicit_big_endian:
      return EXS_BigEndianExplicit;
    case dicom_syntax::deflated:
      return EXS_DeflatedLittleEndianExplicit;
    case dicom_syntax::jpeg_lossless:
      return EXS_JPEGProcess14SV1;
    case dicom_syntax::jpeg_ls_lossless:
      return EXS_JPEGLSLossless;
    case dicom_syntax::rle_lossless:
      return EXS_RLELossless;
    case dicom_syntax::jpeg_2000_declared:
      return EXS_JPEG2000LosslessOnly;
    case dicom_syntax::jpeg_baseline:
      return EXS_JPEGProcess1;
    case dicom_syntax::jpeg_extended:
      return EXS_JPEGProcess2_4;
    case dicom_syntax::jpeg_ls_near_lossless:
      return EXS_JPEGLSLossy;
  }
  return EXS_LittleEndianExplicit;
}

// The stored values of all planes, one after the other, as the writer's
// words of BitsAllocated bits (8-bit values in the low byte).
// Frame f's slope and intercept.
std::array<double, 2> frame_rescale(const dicom_options& options,
                                    std::size_t f) {
  // Frames beyond the end of frame_rescales fall back to the common pair: with two entries and
  // three planes, frame index 2 gets rescale_slope and rescale_intercept.
  return f < options.frame_rescales.size()
             ? options.frame_rescales[f]
             : std::array<double, 2>{options.rescale_slope,
                                     options.rescale_intercept};
}

// Inverts the rescale for each pixel as round((value - intercept) / slope) and appends the result
// to `words`, plane after plane. With slope 2 and intercept -10, the value 5 gives 7.5, is stored
// as 8 and reads back as 6, so exact tests need values on the slope's grid. On failure `words` may
// be partly filled.
bool stored_values(const std::vector<image_plane>& planes,
                   const dicom_options& options,
                   std::vector<std::uint16_t>& words, std::string& error) {
  // The mask of the stored bits and the largest unsigned value: 12 bits give 4095. The shifts here
  // rely on write_dicom having limited bits_stored to 2 through 16.
  const long long top = (1LL << options.bits_stored) - 1;
  // Decides what happens above the stored bits. A signed 12-bit -1 becomes 0xffff in an
  // uncompressed file and 0x0fff in an encapsulated one.
  const bool encapsulated =
      DcmXfer(transfer_syntax(options.syntax)).isEncapsulated();
  // Signed 12-bit data spans -2048 to 2047, unsigned 0 to 4095.
  const long long lowest =
      options.is_signed ? -(1LL << (options.bits_stored - 1)) : 0;
  const long long highest =
      options.is_signed ? (1LL << (options.bits_stored - 1)) - 1 : top;
  for (std::size_t f = 0; f < planes.size(); ++f) {
    const image_plane& plane = planes[f];
    const std::array<double, 2> rescale = frame_rescale(options, f);
    for (const float value : plane.pixels) {
      const double stored =
          std::round((static_cast<double>(value) - rescale[1]) / rescale[0]);
      // Written as a negated "in range" so that NaN, for which both comparisons are false, is
      // refused too. The test must come before the conversion to an integer below, which is
      // undefined for a value that does not fit.
      if (!(stored >= static_cast<double>(lowest) &&
            stored <= static_cast<double>(highest))) {
        error = "the value " + decimal(value) + " does not fit " +
                std::to_string(options.bits_stored) + " stored bits";
        return false;
      }
      // Two's complement: uncompressed sign-extended above the stored bits,
      // as most scanners write it; for the encoders only the stored bits.
      words.push_back(static_cast<std::uint16_t>(
          static_cast<long long>(stored) & (encapsulated ? top : 0xffff)));
    }
  }
  return true;
}

// Converts the planes first, so a value out of range fails before any image attribute is written,
// then describes the pixels in the header and adds them in 8- or 16-bit form.
bool put_pixels(DcmDataset& data, const std::vector<image_plane>& planes,
                const dicom_options& options, std::string& error) {
  std::vector<std::uint16_t> words;
  if (!stored_values(planes, options, words, error)) {
    return false;
  }
  // Colour forces 8 bits allocated and stored whatever bits_stored says. Grey data takes bytes up
  // to 8 stored bits and 16-bit words from 9 on.
  const bool eight_bits = options.bits_stored <= 8 || options.colour;
  const unsigned allocated = eight_bits ? 8 : 16;
  const unsigned stored = options.colour ? 8 : options.bits_stored;
  const image_plane& first = planes.front();
  // Zero means the plane's own size. A declared size changes only the header; the number of pixels
  // written stays the same, which gives a test a file with too many or too few of them.
  const unsigned rows = options.declared_rows != 0
                            ? options.declared_rows
                            : static_cast<unsigned>(first.rows);
  const unsigned columns = options.declared_columns != 0
                               ? options.declared_columns
                               : static_cast<unsigned>(first.columns);
  const char* photometric = options.colour        ? "RGB"
                            : options.monochrome1 ? "MONOCHROME1"
                                                  : "MONOCHROME2";
  // The high bit is counted from zero, so 12 stored bits give a high bit of 11.
  if (!put_us(data, DCM_SamplesPerPixel, options.colour ? 3 : 1, error) ||
      !put(data, DCM_PhotometricInterpretation, photometric, error) ||
      !put_us(data, DCM_Rows, rows, error) ||
      !put_us(data, DCM_Columns, columns, error) ||
      !put_us(data, DCM_BitsAllocated, allocated, error) ||
      !put_us(data, DCM_BitsStored, stored, error) ||
      !put_us(data, DCM_HighBit, stored - 1, error) ||
      !put_us(data, DCM_PixelRepresentation, options.is_signed ? 1 : 0,
              error)) {
    return false;
  }
  // Zero means the samples lie pixel by pixel, R, G, B, R, G, B, which is the order the loop below
  // produces. The attribute belongs only in images with more than one sample per pixel.
  if (options.colour && !put_us(data, DCM_PlanarConfiguration, 0, error)) {
    return false;
  }
  // The attributes describing the pixels are in place by now; only the pixel element is missing.
  // write_dicom skips encode in this case, since there is nothing to compress.
  if (options.omit_pixel_data) {
    return true;
  }
  OFCondition put_data;
  if (eight_bits) {
    std::vector<Uint8> bytes;
    // In colour the one grey value serves as all three samples, so 7 becomes 7, 7, 7.
    for (const std::uint16_t word : words) {
      for (int sample = 0; sample < (options.colour ? 3 : 1); ++sample) {
        bytes.push_back(static_cast<Uint8>(word & 0xff));
      }
    }
    if (bytes.size() % 2 != 0) {
      bytes.push_back(0);  // values have even length
    }
    put_data = data.putAndInsertUint8Array(
        DCM_PixelData, bytes.data(), static_cast<unsigned long>(bytes.size()));
  } else {
    put_data = data.putAndInsertUint16Array(
        DCM_PixelData, words.data(), static_cast<unsigned long>(words.size()));
  }
  if (put_data.bad()) {
    error = std::string("cannot write the pixel data: ") + put_data.text();
    return false;
  }
  return true;
}

// Writes what the classic and enhanced forms have in common. An empty option passed through
// put_given leaves its element out, while one passed through put, such as the manufacturer, is
// written empty. The order of the calls does not shape the file, because DCMTK keeps a dataset
// sorted by tag.
bool put_common(DcmDataset& data, const char* sop_class,
                const std::string& series_uid, const dicom_options& options,
                std::string& error) {
  // Without a given UID, each call makes a new one, so two files written with the same options
  // remain distinct instances.
  const std::string instance =
      options.sop_instance_uid.empty() ? new_uid() : options.sop_instance_uid;
  // The chain ends at the first failed element, and `error` then names its tag. The patient
  // position is left out here when patient_position_in_groups is set; put_enhanced_geometry then
  // writes it into the shared groups.
  return put(data, DCM_SOPClassUID, sop_class, error) &&
         put(data, DCM_SOPInstanceUID, instance, error) &&
         put_given(data, DCM_StudyInstanceUID, options.study_uid, error) &&
         (options.omit_series_uid ||
          put(data, DCM_SeriesInstanceUID, series_uid, error)) &&
         put_given(data, DCM_FrameOfReferenceUID,
                   options.frame_of_reference_uid, error) &&
         put(data, DCM_Modality, options.modality, error) &&
         put(data, DCM_Manufacturer, options.manufacturer, error) &&
         put_given(data, DCM_ManufacturerModelName, options.model, error) &&
         put_given(data, DCM_DeviceSerialNumber, options.serial_number,
                   error) &&
         put_given(data, DCM_StationName, options.station, error) &&
         put_given(data, DCM_MagneticFieldStrength, options.field_strength,
                   error) &&
         put_given(data, DCM_StudyDate, options.study_date, error) &&
         put_given(data, DCM_StudyTime, options.study_time, error) &&
         put_given(data, DCM_SeriesDate, options.series_date, error) &&
         put_given(data, DCM_SeriesTime, options.series_time, error) &&
         put_given(data, DCM_StudyDescription, options.study_description,
                   error) &&
         (options.patient_position_in_groups ||
          put_given(data, DCM_PatientPosition, options.patient_position,
                    error)) &&
         put_given(data, DCM_LossyImageCompression,
                   options.lossy_image_compression, error) &&
         put_given(data, DCM_LossyImageCompressionRatio,
                   options.lossy_compression_ratio, error) &&
         put_given(data, DCM_LossyImageCompressionMethod,
                   options.lossy_compression_method, error) &&
         put(data, DCM_SeriesNumber, options.series_number, error) &&
         put(data, DCM_SeriesDescription, options.series_description, error) &&
         put(data, DCM_PatientName, "Phantom^Synthetic", error) &&
         put(data, DCM_PatientID, "phantom", error) &&
         put(data, DCM_ImageType, options.image_type, error) &&
         put(data, DCM_InstanceNumber, options.instance_number, error) &&
         (options.specific_character_set.empty() ||
          put(data, DCM_SpecificCharacterSet, options.specific_character_set,
              error));
}

// Places geometry and rescale at the top level of the dataset, as single-frame images have them;
// put_enhanced_geometry puts the same values into functional groups. Both take their texts from
// the same helpers, so an override acts alike in either form.
bool put_classic_geometry(DcmDataset& data, const image_plane& plane,
                          const dicom_options& options, std::string& error) {
  if (!options.omit_pixel_spacing &&
      !put(data, DCM_PixelSpacing, spacing_text(plane, options), error)) {
    return false;
  }
  if (!options.omit_orientation &&
      !put(data, DCM_ImageOrientationPatient, orientation_text(plane, options),
           error)) {
    return false;
  }
  if (!options.omit_position && !put(data, DCM_ImagePositionPatient,
                                     position_text(plane, options), error)) {
    return false;
  }
  if (options.write_rescale &&
      !put_rescale(data, options.rescale_slope, options.rescale_intercept,
                   options.rescale_slope_text, error)) {
    return false;
  }
  return put_given(data, DCM_SliceThickness, options.slice_thickness, error) &&
         put_given(data, DCM_RepetitionTime, options.repetition_time, error) &&
         put_given(data, DCM_EchoTime, options.echo_time, error) &&
         put_given(data, DCM_PixelBandwidth, options.pixel_bandwidth, error) &&
         put_given(data, DCM_InPlanePhaseEncodingDirection,
                   options.phase_encoding_direction, error) &&
         put_given(data, DCM_KSpaceFiltering, options.k_space_filtering, error);
}

// Writes the acquisition's parameters into their macros of `shared`; the
// slice thickness goes with the pixel measures.
bool put_enhanced_acquisition(DcmItem& shared, const dicom_options& options,
                              std::string& error) {
  // Returns before creating the macro when the value is empty, so no empty item is left behind.
  // Each use adds its own item, so a second attribute for one of these macros would have to share
  // the item instead of calling this again.
  const auto in_macro = [&](const DcmTagKey& macro, const DcmTagKey& tag,
                            const std::string& value) {
    if (value.empty()) {
      return true;
    }
    DcmItem* item = macro_item(shared, macro);
    return item != nullptr && put(*item, tag, value, error);
  };
  // Handled apart from the others because the enhanced form stores the effective echo time as a
  // binary double, not as text. The option must begin with a number, since std::stod throws
  // otherwise.
  if (!options.echo_time.empty()) {
    DcmItem* echo = macro_item(shared, DCM_MREchoSequence);
    if (echo == nullptr ||
        echo->putAndInsertFloat64(DCM_EffectiveEchoTime,
                                  std::stod(options.echo_time))
            .bad()) {
      error = "cannot write EffectiveEchoTime";
      return false;
    }
  }
  return in_macro(DCM_MRTimingAndRelatedParametersSequence, DCM_RepetitionTime,
                  options.repetition_time) &&
         in_macro(DCM_MRImagingModifierSequence, DCM_PixelBandwidth,
                  options.pixel_bandwidth) &&
         in_macro(DCM_MRFOVGeometrySequence, DCM_InPlanePhaseEncodingDirection,
                  options.phase_encoding_direction) &&
         in_macro(DCM_MRModifierSequence, DCM_KSpaceFiltering,
                  options.k_space_filtering);
}

// Creates one shared item and then one per-frame item for each plane, in plane order, which ties
// item f to the f-th block of pixels from stored_values. options.groups decides whether spacing,
// orientation and rescale go into the shared item, the per-frame items or both.
bool put_enhanced_geometry(DcmDataset& data,
                           const std::vector<image_plane>& planes,
                           const dicom_options& options, std::string& error) {
  DcmItem* shared = nullptr;
  if (data.findOrCreateSequenceItem(DCM_SharedFunctionalGroupsSequence, shared,
                                    -2)
          .bad()) {
    error = "cannot write the shared functional groups";
    return false;
  }
  // The position goes into the sequence for converted attributes that have no macro of their own,
  // in place of the top-level element that put_common skipped.
  if (options.patient_position_in_groups) {
    DcmItem* unassigned =
        macro_item(*shared, DCM_UnassignedSharedConvertedAttributesSequence);
    if (unassigned == nullptr || !put(*unassigned, DCM_PatientPosition,
                                      options.patient_position, error)) {
      return false;
    }
  }
  if (!put_enhanced_acquisition(*shared, options, error)) {
    return false;
  }
  // True for shared_overridden as well: there the per-frame macros carry the real values.
  const bool per_frame = options.groups != enhanced_groups::shared;
  // The first plane speaks for all, so the planes should agree in spacing and orientation when
  // this mode is chosen.
  if (options.groups == enhanced_groups::shared) {
    if (!put_pixel_measures(*shared, planes.front(), options, error) ||
        !put_orientation(*shared, planes.front(), options, error) ||
        !put_value_transformation(*shared, options.rescale_slope,
                                  options.rescale_intercept, options, error)) {
      return false;
    }
  } else if (options.groups == enhanced_groups::shared_overridden) {
    // Fills the shared groups with values meant to be overridden: 9 mm spacing, another
    // orientation, slope 7 and intercept -7. A reader that prefers the shared item over the
    // per-frame one gets visibly different results.
    image_plane wrong;
    wrong.row_spacing_mm = 9.0;
    wrong.column_spacing_mm = 9.0;
    wrong.row_direction = {1.0, 0.0, 0.0};
    wrong.column_direction = {0.0, 0.0, -1.0};
    // Default options keep the caller's replacement texts and omissions from reaching the
    // deliberately wrong values.
    dicom_options plain;
    if (!put_pixel_measures(*shared, wrong, plain, error) ||
        !put_orientation(*shared, wrong, plain, error) ||
        !put_value_transformation(*shared, 7.0, -7.0, plain, error)) {
      return false;
    }
  }
  // The append with -2 makes the order of the loop the order of the frames, and the stack position
  // counts from 1.
  for (std::size_t f = 0; f < planes.size(); ++f) {
    DcmItem* groups = nullptr;
    if (data.findOrCreateSequenceItem(DCM_PerFrameFunctionalGroupsSequence,
                                      groups, -2)
            .bad()) {
      error = "cannot write the per-frame functional groups";
      return false;
    }
    DcmItem* content = macro_item(*groups, DCM_FrameContentSequence);
    if (content == nullptr || !put(*content, DCM_InStackPositionNumber,
                                   std::to_string(f + 1), error)) {
      return false;
    }
    // The position stays per frame in every mode, since it is what tells parallel slices apart.
    if (!options.omit_position) {
      DcmItem* position = macro_item(*groups, DCM_PlanePositionSequence);
      if (position == nullptr ||
          !put(*position, DCM_ImagePositionPatient,
               position_text(planes[f], options), error)) {
        return false;
      }
    }
    // frame_rescale must be asked for the same `f` here as in stored_values, or the header would
    // undo a different rescale from the one applied to the frame's pixels.
    if (per_frame && (!put_pixel_measures(*groups, planes[f], options, error) ||
                      !put_orientation(*groups, planes[f], options, error) ||
                      !put_value_transformation(
                          *groups, frame_rescale(options, f)[0],
                          frame_rescale(options, f)[1], options, error))) {
      return false;
    }
  }
  return true;
}

// A JPEG 2000 pixel sequence: an empty offset table and one fragment that
// starts like a code stream.
bool put_jpeg_2000_pixels(DcmDataset& data, std::string& error) {
  // Needs the element put_pixels made. Its uncompressed content is replaced, so the image values
  // are gone and the file merely claims the syntax; no encoder is involved.
  DcmElement* element = nullptr;
  if (data.findAndGetElement(DCM_PixelData, element).bad()) {
    error = "no pixel data to declare as JPEG 2000";
    return false;
  }
  auto* pixels = OFstatic_cast(DcmPixelData*, element);
  // Ownership moves upward: the sequence takes the items inserted into it and the pixel element
  // takes the sequence, so nothing is deleted here.
  auto* sequence = new DcmPixelSequence(DCM_PixelSequenceTag);
  sequence->insert(new DcmPixelItem(DCM_PixelItemTag));
  auto* fragment = new DcmPixelItem(DCM_PixelItemTag);
  const Uint8 code_stream[8] = {0xff, 0x4f, 0xff, 0x51, 0, 0x29, 0, 0};
  fragment->putUint8Array(code_stream, sizeof code_stream);
  sequence->insert(fragment);
  pixels->putOriginalRepresentation(EXS_JPEG2000LosslessOnly, nullptr,
                                    sequence);
  return true;
}

// Asks DCMTK to compress the pixels already in the dataset. The uncompressed and deflated syntaxes
// reach the default branch and succeed untouched, because saveFile itself handles byte order and
// deflation.
bool encode(DcmDataset& data, dicom_syntax syntax, std::string& error) {
  OFCondition chosen = EC_Normal;
  switch (syntax) {
    case dicom_syntax::jpeg_lossless: {
      const DJ_RPLossless parameters;
      chosen = data.chooseRepresentation(EXS_JPEGProcess14SV1, &parameters);
      break;
    }
    case dicom_syntax::jpeg_ls_lossless: {
      // A deviation of 0 makes the decoded values equal to the stored ones.
      const DJLSRepresentationParameter parameters(0, OFTrue);
      chosen = data.chooseRepresentation(EXS_JPEGLSLossless, &parameters);
      break;
    }
    case dicom_syntax::rle_lossless: {
      const DcmRLERepresentationParameter parameters;
      chosen = data.chooseRepresentation(EXS_RLELossless, &parameters);
      break;
    }
    case dicom_syntax::jpeg_baseline:
    case dicom_syntax::jpeg_extended: {
      // Quality 90 for both lossy JPEG syntaxes; transfer_syntax tells which of the two is meant.
      // Tests on such files must allow for changed pixel values.
      const DJ_RPLossy parameters(90);
      chosen = data.chooseRepresentation(transfer_syntax(syntax), &parameters);
      break;
    }
    case dicom_syntax::jpeg_ls_near_lossless: {
      // Near-lossless with a deviation of 2: a decoded value may differ from the stored one by up
      // to 2.
      const DJLSRepresentationParameter parameters(2, OFTrue);
      chosen = data.chooseRepresentation(EXS_JPEGLSLossy, &parameters);
      break;
    }
    case dicom_syntax::jpeg_2000_declared:
      return put_jpeg_2000_pixels(data, error);
    default:
      return true;
  }
  const E_TransferSyntax wanted = transfer_syntax(syntax);
  // Both answers are needed: the conversion must have succeeded, and the dataset as a whole must
  // be writable in the wanted syntax.
  if (chosen.bad() || !data.canWriteXfer(wanted)) {
    error = std::string("DCMTK cannot encode the pixels as ") +
            DcmXfer(wanted).getXferName() + ": " + chosen.text();
    return false;
  }
  return true;
}

}  // namespace

// Returns true once the file is saved; otherwise `error` is meant for the test's failure message.
// Nothing reaches the disk before saveFile, so a failure in an earlier step leaves no file behind.
bool write_dicom(const std::string& path,
                 const std::vector<image_plane>& planes,
                 const dicom_options& options, std::string& error) {
  set_up_encoders();
  error.clear();
  if (planes.empty()) {
    error = "no plane to write";
    return false;
  }
  // Only the enhanced storage holds several frames. For the others the first plane is written and
  // the rest are ignored; write_dicom_series is the way to write them all.
  const bool enhanced = options.storage == dicom_storage::enhanced_mr;
  const std::vector<image_plane> written =
      enhanced ? planes : std::vector<image_plane>{planes.front()};
  // Rows and Columns occur once for the whole file and the frames are stored end to end, so one
  // plane of another size would shift the frames after it.
  for (const image_plane& plane : written) {
    if (plane.rows != written.front().rows ||
        plane.columns != written.front().columns ||
        plane.pixels.size() != plane.rows * plane.columns) {
      error = "the planes differ in size or lack pixels";
      return false;
    }
  }
  // These limits guard stored_values, which shifts by bits_stored and divides by the slope.
  if (options.bits_stored < 2 || options.bits_stored > 16 ||
      options.rescale_slope == 0.0) {
    error = "unusable bits or rescale slope";
    return false;
  }
  const char* sop_class = enhanced ? UID_EnhancedMRImageStorage
                          : options.storage == dicom_storage::classic_mr
                              ? UID_MRImageStorage
                              : UID_SecondaryCaptureImageStorage;
  // A missing series UID is made anew in each call, so files written separately fall into
  // different series unless the caller gives one.
  const std::string series_uid =
      options.series_uid.empty() ? new_uid() : options.series_uid;

  DcmFileFormat file;
  DcmDataset& data = *file.getDataset();
  if (!put_common(data, sop_class, series_uid, options, error)) {
    return false;
  }
  if (enhanced) {
    // The declared text may contradict the number of planes; the per-frame items and the pixels
    // still follow the planes.
    const std::string frames = options.declared_frames.empty()
                                   ? std::to_string(written.size())
                                   : options.declared_frames;
    if (!put(data, DCM_NumberOfFrames, frames, error) ||
        !put_enhanced_geometry(data, written, options, error)) {
      return false;
    }
  } else {
    // A single-frame file normally has no Number of Frames; it gets one only when the options
    // declare it.
    if (!options.declared_frames.empty() &&
        !put(data, DCM_NumberOfFrames, options.declared_frames, error)) {
      return false;
    }
    if (!put_classic_geometry(data, written.front(), options, error)) {
      return false;
    }
  }
  // Must precede encode, which works on the pixel element added here.
  if (!put_pixels(data, written, options, error)) {
    return false;
  }
  if (!options.omit_pixel_data && !encode(data, options.syntax, error)) {
    return false;
  }
  const E_TransferSyntax syntax = transfer_syntax(options.syntax);
  // Has to be the syntax encode prepared. With the pixels omitted there was no encoding, and the
  // file still declares the chosen syntax.
  const OFCondition saved = file.saveFile(path.c_str(), syntax);
  if (saved.bad()) {
    error = "cannot write " + path + ": " + saved.text();
    return false;
  }
  return true;
}

// Writes one file per plane, slice_001.dcm onwards, into an existing folder and returns the paths
// in plane order. No planes give an empty list with `error` left as it was.
std::vector<std::string> write_dicom_series(
    const std::string& folder, const std::vector<image_plane>& planes,
    const dicom_options& options, std::string& error) {
  // A copy, so that the series UID can be fixed once before the loop; otherwise write_dicom would
  // put each slice into a series of its own. A sop_instance_uid given in the options is carried
  // into each file, so it should be empty when the slices need their own.
  dicom_options each = options;
  if (each.series_uid.empty()) {
    each.series_uid = new_uid();
  }
  // One plane per file calls for a single-frame storage, so the enhanced one is turned into
  // classic MR.
  each.storage = options.storage == dicom_storage::enhanced_mr
                     ? dicom_storage::classic_mr
                     : options.storage;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < planes.size(); ++i) {
    // Room for the longest case: 7 characters of prefix, 20 digits of a 64-bit index, 4 of
    // extension and the terminating null make 32.
    char name[32];
    (void)std::snprintf(name, sizeof name, "/slice_%03zu.dcm", i + 1);
    const std::string path = folder + name;
    each.instance_number = std::to_string(i + 1);
    // A failure gives an empty list, not a partial one, though the slices written before it stay
    // on disk.
    if (!write_dicom(path, {planes[i]}, each, error)) {
      return {};
    }
    paths.push_back(path);
  }
  return paths;
}

// A file that cannot be opened gives an empty string, the same as an empty file, so a test that
// must tell them apart has to check separately.
std::string read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool write_file_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the check flushes the buffer, so a write that fails only at that point, as on a
  // full disk, is reported too.
  out.close();
  return !out.fail();
}

}  // namespace gradcal_test
