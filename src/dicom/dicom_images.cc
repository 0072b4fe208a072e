#include "dicom/dicom_images.h"

#ifndef GRADIENT_CALIBRATION_LINKED_DECODERS
#include <dlfcn.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

// The DCMTK headers come after the standard ones: they configure themselves
// through their own osconfig.h.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfcache.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpls/djdecode.h>
#include <dcmtk/dcmjpls/djlsutil.h>
#include <dcmtk/oflog/oflog.h>

#include "dicom/character_sets.h"
#include "dicom/dicom_dictionary.h"
#include "dicom/dicom_input.h"
#include "dicom/dicom_structure.h"

namespace gradcal {
namespace {

// Values up to this size are read with the rest of the data set; larger ones
// (the pixel data, a long private blob) stay in the file until asked for, so
// that a file declaring a huge value costs no memory for it.
constexpr Uint32 largest_value_read_at_once = 4096;

// Encapsulated pixel data may be at most this much larger than the image it
// decodes to; lossless coders expand noise by far less.
constexpr std::uintmax_t compressed_size_factor = 3;
constexpr std::uintmax_t compressed_size_allowance = std::uintmax_t{1} << 20;

// The longest string kept of the file's texts.
constexpr std::size_t longest_text = 256;

bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Keeps DCMTK's own log quiet (the caller reports what went wrong) and sets
// up its dictionary, once for the life of the program. Returns ok, or the
// failure that stops every read.
const plain_status& set_up_dcmtk() {
  static const plain_status set_up = [] {
    OFLog::getLogger("dcmtk").setLogLevel(OFLogger::OFF_LOG_LEVEL);
    return set_up_dicom_dictionary();
  }();
  return set_up;
}

#ifdef GRADIENT_CALIBRATION_LINKED_DECODERS
// The static binary has DCMTK's JPEG and JPEG-LS decoders linked in, with
// nothing to load: they are registered at the first compressed file, as the
// loaded ones are, and never fail to be there.
class decoder_registration {
 public:
  decoder_registration() {
    DcmRLEDecoderRegistration::registerCodecs();
    DJDecoderRegistration::registerCodecs(EDC_photometricInterpretation,
                                          EUC_default, EPC_default, OFFalse,
                                          OFFalse, OFFalse);
    DJLSDecoderRegistration::registerCodecs(EJLSUC_default, EJLSPC_restore,
                                            OFFalse, OFFalse);
  }
  ~decoder_registration() {
    DJLSDecoderRegistration::cleanup();
    DJDecoderRegistration::cleanup();
    DcmRLEDecoderRegistration::cleanup();
  }
  decoder_registration(const decoder_registration&) = delete;
  decoder_registration& operator=(const decoder_registration&) = delete;

  // Whether the JPEG and JPEG-LS decoders are there: always ok, here.
  const plain_status& loaded() const { return loaded_; }

 private:
  plain_status loaded_;
};
#else
// DCMTK's JPEG and JPEG-LS decoders live in libraries of their own (with
// the IJG and CharLS coders), which are loaded at the first compressed file:
// linked at start, their relocations and initialisers cost the dialogue more
// than all it does itself. The registration functions are found by their
// C++ names in the library of the soname the build was made against.
class decoder_registration {
 public:
  decoder_registration() {
    DcmRLEDecoderRegistration::registerCodecs();
    rle_ = true;
    void* jpeg = open(GRADIENT_CALIBRATION_DCMJPEG_LIBRARY);
    void* jpeg_ls = open(GRADIENT_CALIBRATION_DCMJPLS_LIBRARY);
    libraries_ = {jpeg, jpeg_ls};
    decltype(&DJDecoderRegistration::registerCodecs) register_jpeg = nullptr;
    decltype(&DJLSDecoderRegistration::registerCodecs) register_jpeg_ls =
        nullptr;
    if (!find(jpeg,
              "_ZN21DJDecoderRegistration14registerCodecsE35E_"
              "DecompressionColorSpaceConversion13E_UIDCreation21E_"
              "PlanarConfigurationbbb",
              register_jpeg) ||
        !find(jpeg, "_ZN21DJDecoderRegistration7cleanupEv", jpeg_cleanup_) ||
        !find(jpeg_ls,
              "_ZN23DJLSDecoderRegistration14registerCodecsE15JLS_"
              "UIDCreation23JLS_PlanarConfigurationbb",
              register_jpeg_ls) ||
        !find(jpeg_ls, "_ZN23DJLSDecoderRegistration7cleanupEv",
              jpeg_ls_cleanup_)) {
      jpeg_cleanup_ = nullptr;
      jpeg_ls_cleanup_ = nullptr;
      return;
    }
    register_jpeg(EDC_photometricInterpretation, EUC_default, EPC_default,
                  OFFalse, OFFalse, OFFalse);
    register_jpeg_ls(EJLSUC_default, EJLSPC_restore, OFFalse, OFFalse);
  }
  // Deregisters the decoders, then closes their libraries.
  ~decoder_registration() {
    if (rle_) {
      DcmRLEDecoderRegistration::cleanup();
    }
    if (jpeg_ls_cleanup_ != nullptr) {
      jpeg_ls_cleanup_();
    }
    if (jpeg_cleanup_ != nullptr) {
      jpeg_cleanup_();
    }
    for (void* library : libraries_) {
      if (library != nullptr) {
        (void)::dlclose(library);
      }
    }
  }
  decoder_registration(const decoder_registration&) = delete;
  decoder_registration& operator=(const decoder_registration&) = delete;

  // Whether the JPEG and JPEG-LS decoders are registered: ok when they
  // are, else the first reason they are not.
  const plain_status& loaded() const { return loaded_; }

 private:
  void* open(const char* library) {
    void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr && loaded_.ok()) {
      const char* error = ::dlerror();
      loaded_ = failed(std::string("the JPEG decoders cannot be loaded: ") +
                       (error != nullptr ? error : library));
    }
    return handle;
  }
  template <typename function>
  bool find(void* library, const char* name, function& found) {
    if (library == nullptr) {
      return false;
    }
    void* symbol = ::dlsym(library, name);
    if (symbol == nullptr) {
      loaded_ = failed(std::string("the JPEG decoders cannot be loaded: ") +
                       "no " + name);
      return false;
    }
    static_assert(sizeof found == sizeof symbol, "function pointer size");
    std::memcpy(&found, &symbol, sizeof found);
    return true;
  }

  bool rle_ = false;
  std::array<void*, 2> libraries_{};
  void (*jpeg_cleanup_)() = nullptr;
  void (*jpeg_ls_cleanup_)() = nullptr;
  plain_status loaded_;
};
#endif

// Whether the transfer syntax `uid` stores the pixel data compressed: JPEG,
// JPEG-LS, JPEG 2000 and the like (1.2.840.10008.1.2.4.x), RLE (…1.2.5).
bool is_compressed_syntax(const std::string& uid) {
  return starts_with(uid, "1.2.840.10008.1.2.4.") ||
         uid == "1.2.840.10008.1.2.5";
}

std::string tag_name(const DcmTagKey& tag) {
  DcmTag named(tag);
  return named.getTagName();
}

// Returns the element `tag` of `item` itself (not of its sequences), or
// nullptr.
DcmElement* find_element(DcmItem& item, const DcmTagKey& tag) {
  DcmElement* element = nullptr;
  if (item.findAndGetElement(tag, element, OFFalse).bad()) {
    return nullptr;
  }
  return element;
}

// Returns the first item of the sequence `tag` in `item`, or nullptr when
// there is no such sequence or it is empty.
DcmItem* first_item(DcmItem* item, const DcmTagKey& tag) {
  if (item == nullptr) {
    return nullptr;
  }
  DcmItem* found = nullptr;
  if (item->findAndGetSequenceItem(tag, found, 0).bad()) {
    return nullptr;
  }
  return found;
}

// Reads `count` numbers of a decimal string into `values`. Returns ok when
// done, else fails saying why: too long, too few values, or one that is not
// a finite number.
plain_status read_numbers(DcmElement& element, std::size_t count,
                          double* values) {
  const std::string name = tag_name(element.getTag());
  if (element.getLength() > largest_value_read_at_once) {
    return failed(name + " is too long");
  }
  if (element.getVM() < count) {
    return failed(name + " has fewer than " + std::to_string(count) +
                  " values");
  }
  for (std::size_t i = 0; i < count; ++i) {
    Float64 value = 0.0;
    if (element.getFloat64(value, static_cast<unsigned long>(i)).bad()) {
      return failed(name + " is not a number");
    }
    if (!std::isfinite(value)) {
      return failed(name + " is not a finite number");
    }
    values[i] = value;
  }
  return {};
}

// Reads an unsigned short of the data set. Returns false when it is missing
// or not one.
bool read_ushort(DcmItem& item, const DcmTagKey& tag, unsigned& value) {
  Uint16 read = 0;
  if (item.findAndGetUint16(tag, read, 0, OFFalse).bad()) {
    return false;
  }
  value = read;
  return true;
}

// Returns the file's text `tag`, at most longest_text bytes of it, without
// trailing spaces, converted to UTF-8 from `character_set` (the file's
// SpecificCharacterSet; see text_in_utf8), and with control characters
// replaced by '?', so that it prints safely; empty when missing. The
// conversion comes first: ISO 2022's escape sequences begin with ESC.
std::string read_text(DcmItem& item, const DcmTagKey& tag,
                      const std::string& character_set = {}) {
  DcmElement* element = find_element(item, tag);
  if (element == nullptr || element->getLength() == 0) {
    return {};
  }
  const Uint32 length = element->getLength();
  std::string text(std::min<std::size_t>(length, longest_text), '\0');
  if (element->getVR() == EVR_SQ || element->isaString() == OFFalse ||
      element->getPartialValue(text.data(), 0, static_cast<Uint32>(text.size()))
          .bad()) {
    return {};
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) {
    text.pop_back();
  }
  text = text_in_utf8(text, character_set);
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      c = '?';
    }
  }
  return text;
}

// What the Image Pixel attributes say about the pixel data.
struct pixel_format {
  std::size_t rows = 0;
  std::size_t columns = 0;
  std::size_t frames = 1;
  bool declares_frames = false;  // NumberOfFrames is present
  unsigned bits_allocated = 0;
  unsigned bits_stored = 0;
  bool is_signed = false;
  bool monochrome1 = false;
};

// Checks that a pixel is one grey sample, MONOCHROME1 (noted in `format`) or
// MONOCHROME2. Returns ok when it is, else fails saying why: colour is
// refused as such, any other interpretation by its name.
plain_status read_photometric(DcmDataset& data, pixel_format& format) {
  unsigned samples = 0;
  if (!read_ushort(data, DCM_SamplesPerPixel, samples)) {
    return failed("no SamplesPerPixel");
  }
  if (samples != 1) {
    return failed("colour images are not supported");
  }
  const std::string photometric =
      read_text(data, DCM_PhotometricInterpretation);
  if (photometric == "MONOCHROME1") {
    format.monochrome1 = true;
  } else if (photometric.empty()) {
    return failed("no PhotometricInterpretation");
  } else if (photometric != "MONOCHROME2") {
    if (photometric == "PALETTE COLOR" || starts_with(photometric, "RGB") ||
        starts_with(photometric, "YBR")) {
      return failed("colour images are not supported");
    }
    return failed("photometric interpretation " + photometric +
                  " is not supported");
  }
  return {};
}

// Reads Rows, Columns and NumberOfFrames (one frame when it is missing).
// Returns ok when each is within its limit and all the file's pixels
// together within most_pixels_per_file, else fails saying why.
plain_status read_image_size(DcmDataset& data, pixel_format& format) {
  unsigned rows = 0;
  unsigned columns = 0;
  if (!read_ushort(data, DCM_Rows, rows)) {
    return failed("no Rows");
  }
  if (!read_ushort(data, DCM_Columns, columns)) {
    return failed("no Columns");
  }
  if (rows == 0 || columns == 0) {
    return failed("the image has no pixels (Rows or Columns is 0)");
  }
  if (rows > largest_image_side || columns > largest_image_side) {
    return failed("the image is " + std::to_string(rows) + " x " +
                  std::to_string(columns) + " pixels, more than the limit of " +
                  std::to_string(largest_image_side) + " on a side");
  }
  format.rows = rows;
  format.columns = columns;

  if (DcmElement* frames = find_element(data, DCM_NumberOfFrames)) {
    format.declares_frames = true;
    Sint32 count = 0;
    if (frames->getLength() > largest_value_read_at_once ||
        frames->getSint32(count, 0).bad() || count < 1) {
      return failed("NumberOfFrames is not a positive whole number");
    }
    if (static_cast<std::size_t>(count) > most_frames) {
      return failed("the file holds more than " + std::to_string(most_frames) +
                    " frames");
    }
    format.frames = static_cast<std::size_t>(count);
  }
  if (format.rows * format.columns * format.frames > most_pixels_per_file) {
    return failed("the file holds more than " +
                  std::to_string(most_pixels_per_file) + " pixels");
  }
  return {};
}

// Reads how a stored value is packed: 8 or 16 bits allocated, BitsStored
// within them, HighBit at BitsStored - 1, and whether it is signed. Returns
// ok when done, else fails saying why, naming the first attribute that is
// missing or out of range.
plain_status read_bits(DcmDataset& data, pixel_format& format) {
  unsigned high_bit = 0;
  unsigned representation = 0;
  if (!read_ushort(data, DCM_BitsAllocated, format.bits_allocated)) {
    return failed("no BitsAllocated");
  }
  if (format.bits_allocated != 8 && format.bits_allocated != 16) {
    return failed("BitsAllocated " + std::to_string(format.bits_allocated) +
                  " is not supported (only 8 and 16)");
  }
  if (!read_ushort(data, DCM_BitsStored, format.bits_stored)) {
    return failed("no BitsStored");
  }
  if (format.bits_stored == 0 || format.bits_stored > format.bits_allocated) {
    return failed("BitsStored " + std::to_string(format.bits_stored) +
                  " does not fit BitsAllocated " +
                  std::to_string(format.bits_allocated));
  }
  if (!read_ushort(data, DCM_HighBit, high_bit)) {
    return failed("no HighBit");
  }
  if (high_bit + 1 != format.bits_stored) {
    return failed("HighBit " + std::to_string(high_bit) +
                  " is not BitsStored - 1: not supported");
  }
  if (!read_ushort(data, DCM_PixelRepresentation, representation)) {
    return failed("no PixelRepresentation");
  }
  if (representation > 1) {
    return failed("PixelRepresentation " + std::to_string(representation) +
                  " is neither 0 nor 1");
  }
  format.is_signed = representation == 1;
  return {};
}

// Fills `format` from the Image Pixel attributes: the kind of pixel, the
// image's size, then the packing of its values. Returns ok when done, else
// the failure of the first check that fails.
plain_status read_pixel_format(DcmDataset& data, pixel_format& format) {
  plain_status read = read_photometric(data, format);
  if (read.ok()) {
    read = read_image_size(data, format);
  }
  if (read.ok()) {
    read = read_bits(data, format);
  }
  return read;
}

// Where a frame's geometry is found: in its own functional groups, in the
// shared ones, or (single-frame files) in the data set itself.
struct geometry_sources {
  DcmItem* per_frame = nullptr;
  DcmItem* shared = nullptr;
  DcmDataset* data = nullptr;
  bool data_gives_position = true;
};

// Returns the element `tag` of the functional group macro `macro`, taken
// from the frame's own groups when they hold the macro, else from the
// shared groups, else from the data set; nullptr when none has it.
DcmElement* find_in_groups(const geometry_sources& sources,
                           const DcmTagKey& macro, const DcmTagKey& tag,
                           bool from_data) {
  for (DcmItem* groups : {sources.per_frame, sources.shared}) {
    if (DcmItem* item = first_item(groups, macro)) {
      return find_element(*item, tag);
    }
  }
  if (from_data && sources.data != nullptr) {
    return find_element(*sources.data, tag);
  }
  return nullptr;
}

// Reads the frame's PixelSpacing into the plane. Returns ok when done, else
// fails saying why: missing, unreadable or not positive.
plain_status read_spacing(const geometry_sources& sources, image_plane& plane) {
  DcmElement* spacing = find_in_groups(sources, DCM_PixelMeasuresSequence,
                                       DCM_PixelSpacing, true);
  if (spacing == nullptr) {
    return failed("no PixelSpacing");
  }
  std::array<double, 2> spacings{};
  plain_status read = read_numbers(*spacing, 2, spacings.data());
  if (!read.ok()) {
    return read;
  }
  if (spacings[0] <= 0.0 || spacings[1] <= 0.0) {
    return failed("PixelSpacing is not positive");
  }
  plane.row_spacing_mm = spacings[0];
  plane.column_spacing_mm = spacings[1];
  return {};
}

// Reads the frame's ImageOrientationPatient into the plane's row and column
// directions, scaled to unit length. Returns ok when done, else fails saying
// why: missing, unreadable, a vector more than 0.01 from unit length, or the
// two more than 0.01 from perpendicular.
plain_status read_orientation(const geometry_sources& sources,
                              image_plane& plane) {
  DcmElement* orientation = find_in_groups(
      sources, DCM_PlaneOrientationSequence, DCM_ImageOrientationPatient, true);
  if (orientation == nullptr) {
    return failed("no ImageOrientationPatient");
  }
  std::array<double, 6> cosines{};
  plain_status read = read_numbers(*orientation, 6, cosines.data());
  if (!read.ok()) {
    return read;
  }
  for (std::size_t axis = 0; axis < 2; ++axis) {
    patient_vector& direction =
        axis == 0 ? plane.row_direction : plane.column_direction;
    const double* given = &cosines[axis * 3];
    const double length = std::sqrt(given[0] * given[0] + given[1] * given[1] +
                                    given[2] * given[2]);
    // The values carry a few decimals; a length further from 1 is not a
    // direction cosine.
    if (!(std::fabs(length - 1.0) <= 0.01)) {
      return failed("ImageOrientationPatient does not hold unit vectors");
    }
    for (std::size_t i = 0; i < 3; ++i) {
      direction[i] = given[i] / length;
    }
  }
  const double dot = plane.row_direction[0] * plane.column_direction[0] +
                     plane.row_direction[1] * plane.column_direction[1] +
                     plane.row_direction[2] * plane.column_direction[2];
  if (std::fabs(dot) > 0.01) {
    return failed(
        "ImageOrientationPatient's row and column directions are not "
        "perpendicular");
  }
  return {};
}

// Reads the frame's RescaleSlope and RescaleIntercept, 1 and 0 when it has
// neither. Returns ok when done, else fails saying why: one without the
// other, either unreadable, or a slope of 0.
plain_status read_rescale(const geometry_sources& sources, double& slope,
                          double& intercept) {
  slope = 1.0;
  intercept = 0.0;
  DcmElement* slope_element = find_in_groups(
      sources, DCM_PixelValueTransformationSequence, DCM_RescaleSlope, true);
  DcmElement* intercept_element =
      find_in_groups(sources, DCM_PixelValueTransformationSequence,
                     DCM_RescaleIntercept, true);
  if ((slope_element == nullptr) != (intercept_element == nullptr)) {
    return failed(slope_element == nullptr
                      ? "RescaleIntercept without RescaleSlope"
                      : "RescaleSlope without RescaleIntercept");
  }
  if (slope_element != nullptr) {
    plain_status read = read_numbers(*slope_element, 1, &slope);
    if (read.ok()) {
      read = read_numbers(*intercept_element, 1, &intercept);
    }
    if (!read.ok()) {
      return read;
    }
    if (slope == 0.0) {
      return failed("RescaleSlope is 0");
    }
  }
  return {};
}

// Fills the plane's geometry, and the rescale, of one frame: spacing,
// orientation, position, then rescale. Returns ok when done, else the
// failure of the first of them that fails.
plain_status read_geometry(const geometry_sources& sources, image_plane& plane,
                           double& slope, double& intercept) {
  plain_status read = read_spacing(sources, plane);
  if (read.ok()) {
    read = read_orientation(sources, plane);
  }
  if (!read.ok()) {
    return read;
  }
  DcmElement* position =
      find_in_groups(sources, DCM_PlanePositionSequence,
                     DCM_ImagePositionPatient, sources.data_gives_position);
  if (position == nullptr) {
    return failed("no ImagePositionPatient");
  }
  read = read_numbers(*position, 3, plane.position_mm.data());
  if (!read.ok()) {
    return read;
  }
  return read_rescale(sources, slope, intercept);
}

bool is_jpeg_2000(E_TransferSyntax syntax) {
  return syntax == EXS_JPEG2000LosslessOnly || syntax == EXS_JPEG2000 ||
         syntax == EXS_JPEG2000MulticomponentLosslessOnly ||
         syntax == EXS_JPEG2000Multicomponent;
}

// Checks one RLE fragment's header, which DCMTK's decoder trusts: as many
// segments as bytes per pixel, the first right after the header, each
// starting after the one before and inside the fragment. Returns ok when
// it is sound, else fails saying what is wrong with it.
plain_status check_rle_fragment(DcmPixelItem& fragment, unsigned segments) {
  constexpr Uint32 header_bytes = 64;
  const Uint32 length = fragment.getLength();
  std::array<unsigned char, header_bytes> header{};
  if (length < header_bytes ||
      fragment.getPartialValue(header.data(), 0, header_bytes).bad()) {
    return failed("an RLE fragment is too short for its header");
  }
  const auto word = [&header](std::size_t i) {
    const unsigned char* at = &header[i * 4];
    return Uint32{at[0]} | Uint32{at[1]} << 8 | Uint32{at[2]} << 16 |
           Uint32{at[3]} << 24;
  };
  if (word(0) != segments) {
    return failed("an RLE fragment holds " + std::to_string(word(0)) +
                  " segments instead of " + std::to_string(segments));
  }
  Uint32 previous = 0;
  for (std::size_t i = 1; i <= segments; ++i) {
    const Uint32 offset = word(i);
    if ((i == 1 && offset != header_bytes) || offset <= previous ||
        offset >= length) {
      return failed("an RLE fragment's segment offsets are damaged");
    }
    previous = offset;
  }
  return {};
}

bool is_jpeg_or_jpeg_ls(E_TransferSyntax syntax) {
  return (syntax >= EXS_JPEGProcess1 && syntax <= EXS_JPEGProcess14SV1) ||
         syntax == EXS_JPEGLSLossless || syntax == EXS_JPEGLSLossy;
}

// What a JPEG-LS preset parameters segment (LSE, id 1) gives; 0 is the
// default.
struct jpeg_ls_preset {
  bool given = false;
  unsigned max_value = 0;
  std::array<unsigned, 3> thresholds{};
  unsigned reset = 0;
};

// Checks a JPEG-LS scan's parameters against its frame's sample precision
// and the preset parameters, as the standard bounds them: CharLS asserts on
// some values out of range. Returns ok when they are within bounds, else
// fails naming the first that is not.
plain_status check_jpeg_ls_scan(unsigned bits, unsigned near,
                                unsigned interleave, unsigned point_transform,
                                const jpeg_ls_preset& preset) {
  const std::string damaged = "the JPEG-LS data is damaged";
  const unsigned largest = (1U << bits) - 1;
  const unsigned max_value = preset.max_value == 0 ? largest : preset.max_value;
  if (max_value > largest) {
    return failed(damaged + " (its largest sample value exceeds " +
                  std::to_string(bits) + " bits)");
  }
  if (near > std::min(255U, max_value / 2)) {
    return failed(damaged + " (its near-lossless error is out of range)");
  }
  if (interleave != 0 || point_transform != 0) {
    return failed(damaged +
                  " (interleave or point transform in a single component)");
  }
  unsigned lowest = near + 1;
  for (const unsigned threshold : preset.thresholds) {
    if (threshold == 0) {
      continue;  // the default
    }
    if (threshold < lowest) {
      return failed(damaged + " (its thresholds are out of order)");
    }
    if (threshold > max_value) {
      return failed(damaged +
                    " (a threshold exceeds the largest sample value)");
    }
    lowest = threshold;
  }
  if (preset.reset != 0 &&
      (preset.reset < 3 || preset.reset > std::max(255U, max_value))) {
    return failed(damaged + " (its reset value is out of range)");
  }
  return {};
}

// One marker segment of a JPEG or JPEG-LS code stream.
struct jpeg_segment {
  Uint8 code = 0;
  const Uint8* field = nullptr;  // the bytes after the segment's length
  std::size_t fields = 0;
};

// What the marker segments before the first scan have given so far.
struct jpeg_header {
  bool have_frame = false;
  unsigned bits = 0;
  unsigned component = 0;
  jpeg_ls_preset preset;
};

// Reads the next marker segment from `at` on, passing over fill bytes and
// markers without a segment, and leaves `at` after it. Returns ok when one
// is read, else fails saying why: no marker where one must stand, a start or
// end of image there (the frame or scan header is missing), or a segment
// whose length reaches beyond the fragment.
plain_status next_jpeg_segment(const Uint8* data, Uint32 length,
                               const std::string& damaged, bool have_frame,
                               std::size_t& at, jpeg_segment& segment) {
  while (true) {
    std::string missing =
        damaged + (have_frame ? " (no scan header)" : " (no frame header)");
    if (at >= length || data[at] != 0xff) {
      return failed(std::move(missing));
    }
    while (at < length && data[at] == 0xff) {
      ++at;  // fill bytes before a marker
    }
    if (at >= length) {
      return failed(std::move(missing));
    }
    const Uint8 code = data[at++];
    if (code == 0x00 || code == 0xd8 || code == 0xd9) {
      return failed(std::move(missing));
    }
    if (code == 0x01 || (code >= 0xd0 && code <= 0xd7)) {
      continue;  // markers without a segment
    }
    if (at + 2 > length) {
      return failed(damaged + " (a marker segment beyond its end)");
    }
    const std::size_t segment_length =
        std::size_t{data[at]} << 8 | data[at + 1];
    if (segment_length < 2 || at + segment_length > length) {
      return failed(damaged + " (a marker segment beyond its end)");
    }
    segment.code = code;
    segment.field = data + at + 2;
    segment.fields = segment_length - 2;
    at += segment_length;
    return {};
  }
}

// Whether `code` marks a frame header: a start-of-frame marker of JPEG, or
// JPEG-LS's.
bool is_jpeg_frame_header(Uint8 code) {
  return (code >= 0xc0 && code <= 0xcf && code != 0xc4 && code != 0xc8 &&
          code != 0xcc) ||
         code == 0xf7;
}

// Checks a frame header against the header so far, the transfer syntax (`ls`
// for JPEG-LS) and the image, and notes its sample precision and component.
// Returns ok when it fits, else fails saying why: a second frame header, a
// frame of the other kind, a short header, samples of other than 2 to 16
// bits or more than allocated, another size than the image's, or more than
// one component.
plain_status check_jpeg_frame_header(const jpeg_segment& segment, bool ls,
                                     const std::string& damaged,
                                     const pixel_format& format,
                                     jpeg_header& header) {
  if (header.have_frame) {
    return failed(damaged + " (a second frame header)");
  }
  if ((segment.code == 0xf7) != ls) {
    return failed(ls ? "the JPEG-LS pixel data holds a JPEG frame"
                     : "the JPEG pixel data holds a JPEG-LS frame");
  }
  const Uint8* field = segment.field;
  if (segment.fields < 6) {
    return failed(damaged + " (a short frame header)");
  }
  header.bits = field[0];
  const std::size_t lines = std::size_t{field[1]} << 8 | field[2];
  const std::size_t samples = std::size_t{field[3]} << 8 | field[4];
  const unsigned components = field[5];
  if (header.bits < 2 || header.bits > 16 ||
      header.bits > format.bits_allocated) {
    return failed("the JPEG data holds " + std::to_string(header.bits) +
                  "-bit samples for " + std::to_string(format.bits_allocated) +
                  "-bit pixels");
  }
  if (lines != format.rows || samples != format.columns) {
    return failed("the JPEG data holds " + std::to_string(lines) + " x " +
                  std::to_string(samples) + " pixels instead of " +
                  std::to_string(format.rows) + " x " +
                  std::to_string(format.columns));
  }
  if (components != 1) {
    return failed("colour images are not supported");
  }
  if (segment.fields < 9) {
    return failed(damaged + " (a short frame header)");
  }
  header.component = field[6];
  header.have_frame = true;
  return {};
}

// Reads a JPEG-LS preset parameters segment into `preset`. Returns ok when
// done, else fails saying why: an empty segment, mapping tables or extended
// dimensions (refused), or preset parameters of the wrong length.
plain_status read_jpeg_ls_preset(const jpeg_segment& segment,
                                 const std::string& damaged,
                                 jpeg_ls_preset& preset) {
  const Uint8* field = segment.field;
  if (segment.fields < 1) {
    return failed(damaged + " (an empty parameter segment)");
  }
  if (field[0] != 1) {
    return failed(
        "JPEG-LS mapping tables and extended dimensions are not "
        "supported");
  }
  if (segment.fields != 11) {
    return failed(damaged +
                  " (a preset parameter segment of the wrong length)");
  }
  const auto value = [field](std::size_t i) {
    return unsigned{field[i]} << 8 | field[i + 1];
  };
  preset.given = true;
  preset.max_value = value(1);
  preset.thresholds = {value(3), value(5), value(7)};
  preset.reset = value(9);
  return {};
}

// Checks the first scan header against the header before it. Returns ok
// when it fits, else fails saying why: no frame header before it, a scan of
// other than one component or of another component than the frame's, and in
// JPEG-LS mapping tables or parameters that check_jpeg_ls_scan refuses.
plain_status check_jpeg_scan_header(const jpeg_segment& segment, bool ls,
                                    const std::string& damaged,
                                    const jpeg_header& header) {
  const Uint8* field = segment.field;
  if (!header.have_frame) {
    return failed(damaged + " (a scan before the frame header)");
  }
  if (segment.fields < 1 || field[0] != 1 || segment.fields < 6) {
    return failed(damaged + " (a scan of other than one component)");
  }
  if (field[1] != header.component) {
    return failed(damaged + " (the scan names a component the frame lacks)");
  }
  if (!ls) {
    return {};
  }
  if (field[2] != 0) {
    return failed("JPEG-LS mapping tables are not supported");
  }
  return check_jpeg_ls_scan(header.bits, field[3], field[4], field[5],
                            header.preset);
}

// Checks the marker segments of a JPEG or JPEG-LS code stream up to its
// first scan, before the decoders read them (DCMTK's scan of them can loop
// forever on damaged ones, CharLS asserts on some): the start-of-image
// marker, whole marker segments each of a length inside the fragment, one
// frame header of the kind the transfer syntax names (JPEG-LS or not), of
// one component of the image's size and 2 to 16 bits, at most the bits
// allocated; JPEG-LS preset parameters without mapping tables; then a scan
// header of that one component, and in JPEG-LS of parameters the frame and
// the presets allow. Returns ok when the code stream passes, else the
// failure of the first check that fails.
plain_status check_jpeg_fragment(const Uint8* data, Uint32 length,
                                 const pixel_format& format,
                                 E_TransferSyntax syntax) {
  const bool ls = syntax == EXS_JPEGLSLossless || syntax == EXS_JPEGLSLossy;
  const std::string damaged =
      ls ? "the JPEG-LS data is damaged" : "the JPEG data is damaged";
  if (length < 4 || data[0] != 0xff || data[1] != 0xd8) {
    return failed(damaged + " (no start of image)");
  }
  jpeg_header header;
  std::size_t at = 2;
  while (true) {
    jpeg_segment segment;
    plain_status checked = next_jpeg_segment(data, length, damaged,
                                             header.have_frame, at, segment);
    if (!checked.ok()) {
      return checked;
    }
    if (is_jpeg_frame_header(segment.code)) {
      checked = check_jpeg_frame_header(segment, ls, damaged, format, header);
    } else if (ls && segment.code == 0xf8) {
      checked = read_jpeg_ls_preset(segment, damaged, header.preset);
    } else if (segment.code == 0xda) {
      return check_jpeg_scan_header(segment, ls, damaged, header);
    }
    // Else tables, restart intervals, application data, comments.
    if (!checked.ok()) {
      return checked;
    }
  }
}

// Checks that the pixel data holds all frames before any of it is read, and
// that compressed pixel data is of a plausible size for them, with each
// fragment's header sound (check_rle_fragment, check_jpeg_fragment). Returns
// ok when it is, else fails saying why, from the first check that fails.
plain_status check_pixel_data(DcmPixelData& pixels, E_TransferSyntax syntax,
                              const pixel_format& format,
                              std::uintmax_t image_bytes) {
  DcmXfer xfer(syntax);
  if (!xfer.isEncapsulated()) {
    if (pixels.getLength() < image_bytes) {
      return failed("the pixel data is shorter than Rows x Columns x frames");
    }
    return {};
  }
  DcmPixelSequence* sequence = nullptr;
  if (pixels.getEncapsulatedRepresentation(syntax, nullptr, sequence).bad() ||
      sequence == nullptr) {
    return failed("the compressed pixel data cannot be found");
  }
  if (sequence->card() < 2) {
    return failed("the compressed pixel data holds no fragment");
  }
  // The first item is the offset table.
  const unsigned long fragments = sequence->card() - 1;
  const bool rle = syntax == EXS_RLELossless;
  if (rle && fragments != format.frames) {
    return failed("the RLE pixel data holds " + std::to_string(fragments) +
                  " fragments for " + std::to_string(format.frames) +
                  " frames");
  }
  // One pass over the fragments: DCMTK's getItem(i) walks its list from the
  // head each time. The layout walk bounded their number by the frames.
  std::vector<DcmPixelItem*> items;
  items.reserve(sequence->card());
  std::uintmax_t compressed = 0;
  for (DcmObject* object = sequence->nextInContainer(nullptr);
       object != nullptr; object = sequence->nextInContainer(object)) {
    auto* fragment = OFdynamic_cast(DcmPixelItem*, object);
    if (fragment == nullptr) {
      return failed("the compressed pixel data is damaged");
    }
    items.push_back(fragment);
    compressed += fragment->getLength();
  }
  if (compressed >
      compressed_size_factor * image_bytes + compressed_size_allowance) {
    return failed(
        "the compressed pixel data is implausibly large for the image");
  }
  const bool jpeg = is_jpeg_or_jpeg_ls(syntax);
  for (std::size_t i = 1; i < items.size(); ++i) {
    DcmPixelItem* fragment = items[i];
    plain_status checked;
    if (rle) {
      checked = check_rle_fragment(*fragment, format.bits_allocated / 8);
    } else if (jpeg) {
      // Each frame begins a fragment with the start-of-image marker; the
      // fragments that continue a frame hold no header.
      Uint8* data = nullptr;
      if (fragment->getUint8Array(data).bad() ||
          (data == nullptr && fragment->getLength() > 0)) {
        return failed("the compressed pixel data cannot be read");
      }
      const Uint32 length = fragment->getLength();
      if (i == 1 || (length >= 2 && data[0] == 0xff && data[1] == 0xd8)) {
        checked = check_jpeg_fragment(data, length, format, syntax);
      }
    }
    if (!checked.ok()) {
      return checked;
    }
  }
  return {};
}

// Returns the first of the backslash-separated values of `text` that
// `lossy` finds lossy, or "".
template <typename Test>
std::string first_lossy_value(const std::string& text, Test lossy) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\\', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string value = text.substr(start, end - start);
    while (!value.empty() && value.front() == ' ') {
      value.erase(value.begin());
    }
    while (!value.empty() && value.back() == ' ') {
      value.pop_back();
    }
    if (lossy(value)) {
      return value;
    }
    start = end + 1;
  }
  return {};
}

// Returns ok when the pixels can vouch for the edges, else fails saying why
// not: a lossy transfer syntax, named; LossyImageCompression "01" (lossy at
// some earlier step, whatever the syntax now); or, whatever
// LossyImageCompression says (an export may drop it or set it to "00"), a
// LossyImageCompressionMethod (every method it names is lossy) or a
// LossyImageCompressionRatio above 1 that the earlier step left. The reason
// names the element and its value.
plain_status check_lossless(DcmDataset& data, const DcmXfer& xfer) {
  if (xfer.isLossy()) {
    return failed(std::string("lossy compression (") + xfer.getXferName() +
                  "): a codec moves edges");
  }
  if (read_text(data, DCM_LossyImageCompression) == "01") {
    return failed(
        "lossy compression (LossyImageCompression is 01): a "
        "codec moves edges");
  }
  const std::string method = first_lossy_value(
      read_text(data, DCM_LossyImageCompressionMethod),
      [](const std::string& value) { return !value.empty(); });
  if (!method.empty()) {
    return failed(
        "lossy compression is refused (LossyImageCompressionMethod is " +
        method + "): a codec moves edges");
  }
  const std::string ratio = first_lossy_value(
      read_text(data, DCM_LossyImageCompressionRatio),
      [](const std::string& value) {
        char* end = nullptr;
        const double number = std::strtod(value.c_str(), &end);
        return !value.empty() && end != nullptr && *end == '\0' && number > 1.0;
      });
  if (!ratio.empty()) {
    return failed(
        "lossy compression is refused (LossyImageCompressionRatio is " + ratio +
        "): a codec moves edges");
  }
  return {};
}

// Returns the text of `tag` in the data set, else in the first macro item of
// the shared functional groups, else of the first frame's, that holds it;
// "" when none does.
std::string read_acquisition_text(DcmDataset& data,
                                  const geometry_sources& sources,
                                  const DcmTagKey& tag) {
  std::string text = read_text(data, tag);
  DcmItem* first_frame =
      first_item(&data, DCM_PerFrameFunctionalGroupsSequence);
  for (DcmItem* groups : {sources.shared, first_frame}) {
    for (unsigned long i = 0;
         text.empty() && groups != nullptr && i < groups->card(); ++i) {
      auto* macro = OFdynamic_cast(DcmSequenceOfItems*, groups->getElement(i));
      if (macro != nullptr && macro->card() > 0) {
        text = read_text(*macro->getItem(0), tag);
      }
    }
  }
  return text;
}

// Returns an enhanced file's EffectiveEchoTime, a binary double in its
// echo macro, as the shortest text that reads back as it; "" when the
// groups give none or it is not finite.
std::string read_effective_echo_time(DcmDataset& data,
                                     const geometry_sources& sources) {
  DcmItem* first_frame =
      first_item(&data, DCM_PerFrameFunctionalGroupsSequence);
  for (DcmItem* groups : {sources.shared, first_frame}) {
    DcmItem* echo = first_item(groups, DCM_MREchoSequence);
    Float64 value = 0;
    if (echo != nullptr &&
        echo->findAndGetFloat64(DCM_EffectiveEchoTime, value).good() &&
        std::isfinite(value)) {
      char text[32];
      const auto written = std::to_chars(text, text + sizeof text, value);
      return std::string(text, written.ptr);
    }
  }
  return {};
}

// Returns the distortion correction that ImageType states, or "".
std::string read_distortion_correction(DcmDataset& data) {
  DcmElement* element = find_element(data, DCM_ImageType);
  if (element == nullptr || element->getLength() > largest_value_read_at_once) {
    return {};
  }
  for (unsigned long i = 0; i < element->getVM(); ++i) {
    OFString value;
    if (element->getOFString(value, i).good() &&
        (value == "DIS2D" || value == "DIS3D" || value == "ND")) {
      return std::string(value.c_str(), value.size());
    }
  }
  return {};
}

// Reads how the images were acquired.
void read_acquisition(DcmDataset& data, const geometry_sources& sources,
                      dicom_file& file) {
  file.slice_thickness =
      read_acquisition_text(data, sources, DCM_SliceThickness);
  file.repetition_time =
      read_acquisition_text(data, sources, DCM_RepetitionTime);
  file.echo_time = read_acquisition_text(data, sources, DCM_EchoTime);
  if (file.echo_time.empty()) {
    file.echo_time = read_effective_echo_time(data, sources);
  }
  file.pixel_bandwidth =
      read_acquisition_text(data, sources, DCM_PixelBandwidth);
  file.phase_encoding_direction =
      read_acquisition_text(data, sources, DCM_InPlanePhaseEncodingDirection);
  file.k_space_filtering =
      read_acquisition_text(data, sources, DCM_KSpaceFiltering);
}

// Reads what names the study, the scanner and the series' session.
void read_identity(DcmDataset& data, const geometry_sources& sources,
                   dicom_file& file) {
  file.study_uid = read_text(data, DCM_StudyInstanceUID);
  file.frame_of_reference_uid = read_text(data, DCM_FrameOfReferenceUID);
  file.sop_instance_uid = read_text(data, DCM_SOPInstanceUID);
  // The names that people read, in UTF-8 by the file's character set.
  const std::string character_set = read_text(data, DCM_SpecificCharacterSet);
  file.model = read_text(data, DCM_ManufacturerModelName, character_set);
  file.serial_number = read_text(data, DCM_DeviceSerialNumber, character_set);
  file.station = read_text(data, DCM_StationName, character_set);
  file.field_strength = read_text(data, DCM_MagneticFieldStrength);
  file.study_date = read_text(data, DCM_StudyDate);
  file.study_time = read_text(data, DCM_StudyTime);
  file.series_date = read_text(data, DCM_SeriesDate);
  file.series_time = read_text(data, DCM_SeriesTime);
  file.study_description = read_text(data, DCM_StudyDescription, character_set);
  file.patient_position =
      read_acquisition_text(data, sources, DCM_PatientPosition);
  file.distortion_correction = read_distortion_correction(data);
  read_acquisition(data, sources, file);
}

// Turns `count` stored values of one width (std::uint8_t or std::uint16_t,
// in the machine's byte order as DCMTK gives them) into grey values after
// rescale. The choices are template parameters so that the loop holds no
// branch the compiler cannot resolve.
template <typename word, bool is_signed, bool monochrome1>
void convert_values(const unsigned char* stored, std::size_t count,
                    unsigned bits, double slope, double intercept, float* out) {
  const std::uint32_t mask = (std::uint32_t{1} << bits) - 1;
  const std::uint32_t sign_bit = std::uint32_t{1} << (bits - 1);
  const std::int32_t range = std::int32_t{1} << bits;
  // Inverted within the stored range, so that brighter is larger: the
  // range's lowest and highest values trade places.
  const std::int32_t highest_plus_lowest =
      is_signed ? -1 : static_cast<std::int32_t>(mask);
  for (std::size_t i = 0; i < count; ++i) {
    word raw_word = 0;
    std::memcpy(&raw_word, stored + i * sizeof(word), sizeof(word));
    const std::uint32_t raw = raw_word & mask;
    auto value = static_cast<std::int32_t>(raw);
    if (is_signed && (raw & sign_bit) != 0) {
      value -= range;
    }
    if (monochrome1) {
      value = highest_plus_lowest - value;
    }
    out[i] = static_cast<float>(slope * static_cast<double>(value) + intercept);
  }
}

template <typename word>
void convert_words(const unsigned char* stored, const pixel_format& format,
                   unsigned bits, double slope, double intercept, float* out) {
  const std::size_t count = format.rows * format.columns;
  if (format.is_signed) {
    if (format.monochrome1) {
      convert_values<word, true, true>(stored, count, bits, slope, intercept,
                                       out);
    } else {
      convert_values<word, true, false>(stored, count, bits, slope, intercept,
                                        out);
    }
  } else if (format.monochrome1) {
    convert_values<word, false, true>(stored, count, bits, slope, intercept,
                                      out);
  } else {
    convert_values<word, false, false>(stored, count, bits, slope, intercept,
                                       out);
  }
}

// Turns one frame's stored values into grey values after rescale.
void convert_frame(const std::vector<unsigned char>& stored,
                   const pixel_format& format, double slope, double intercept,
                   float* out) {
  // 1 to 16, as read_pixel_format checked.
  const unsigned bits = std::clamp(format.bits_stored, 1U, 16U);
  if (format.bits_allocated == 8) {
    convert_words<std::uint8_t>(stored.data(), format, bits, slope, intercept,
                                out);
  } else {
    convert_words<std::uint16_t>(stored.data(), format, bits, slope, intercept,
                                 out);
  }
}

// Returns `failure` with its phrase naming the frame `f` (from 0) that it
// concerns, in a file of more than one; as it is in a file of one.
plain_status name_frame(plain_status failure, const pixel_format& format,
                        std::size_t f) {
  if (format.frames > 1) {
    failure.phrase += " for frame " + std::to_string(f + 1);
  }
  return failure;
}

// Finds the data set's pixel data and checks that it can be decoded from
// `syntax`: of whole numbers, not JPEG 2000, lossless, in a transfer syntax
// with a decoder. Returns dicom_status::image with `pixels` set when it can,
// else not_an_image (no pixel data) or unusable, saying why.
status<dicom_status> find_pixel_data(DcmDataset& data, E_TransferSyntax syntax,
                                     DcmPixelData*& pixels) {
  DcmElement* pixel_element = find_element(data, DCM_PixelData);
  if (pixel_element == nullptr) {
    if (find_element(data, DCM_FloatPixelData) != nullptr ||
        find_element(data, DCM_DoubleFloatPixelData) != nullptr) {
      return failure(dicom_status::unusable,
                     "floating-point pixel data is not supported");
    }
    return failure(dicom_status::not_an_image, "the file holds no image");
  }
  if (is_jpeg_2000(syntax)) {
    return failure(dicom_status::unusable, "JPEG 2000 is not supported");
  }
  DcmXfer xfer(syntax);
  plain_status lossless = check_lossless(data, xfer);
  if (!lossless.ok()) {
    return failure(dicom_status::unusable, std::move(lossless.phrase));
  }
  if (xfer.isEncapsulated() &&
      !DcmCodecList::canChangeCoding(syntax, EXS_LittleEndianExplicit)) {
    return failure(dicom_status::unusable, std::string("the transfer syntax ") +
                                               xfer.getXferName() +
                                               " is not supported");
  }
  pixels = OFdynamic_cast(DcmPixelData*, pixel_element);
  if (pixels == nullptr) {
    return failure(dicom_status::unusable, "the pixel data is damaged");
  }
  return {};
}

// Finds the per-frame functional groups of a multi-frame file, nullptr when
// it has none. Returns ok when found or missing, else fails saying why: a
// number of items other than the frames'.
plain_status find_per_frame_groups(DcmDataset& data, const pixel_format& format,
                                   DcmSequenceOfItems*& per_frame) {
  if (data.findAndGetSequence(DCM_PerFrameFunctionalGroupsSequence, per_frame)
          .bad()) {
    per_frame = nullptr;
  }
  if (per_frame != nullptr && per_frame->card() != format.frames) {
    return failed("PerFrameFunctionalGroupsSequence holds " +
                  std::to_string(per_frame->card()) + " items for " +
                  std::to_string(format.frames) + " frames");
  }
  return {};
}

// Reads the texts that name the series, then those of read_identity; a
// text that is missing stays empty.
void read_series(DcmDataset& data, const geometry_sources& sources,
                 dicom_file& result) {
  result.series_uid = read_text(data, DCM_SeriesInstanceUID);
  result.series_number = read_text(data, DCM_SeriesNumber);
  const std::string character_set = read_text(data, DCM_SpecificCharacterSet);
  result.series_description =
      read_text(data, DCM_SeriesDescription, character_set);
  result.manufacturer = read_text(data, DCM_Manufacturer, character_set);
  result.modality = read_text(data, DCM_Modality);
  result.sop_class_uid = read_text(data, DCM_SOPClassUID);
  read_identity(data, sources, result);
}

// Reads every frame's number, geometry and rescale (slope, intercept) into
// `frames` and `rescales`, one for each frame, before any pixel is decoded.
// Returns ok when done, else fails saying why, for the first frame that
// fails: its geometry, or a rescale whose values no float holds.
plain_status read_frame_geometries(
    geometry_sources sources, DcmSequenceOfItems* per_frame,
    const pixel_format& format, std::vector<dicom_frame>& frames,
    std::vector<std::array<double, 2>>& rescales) {
  for (std::size_t f = 0; f < format.frames; ++f) {
    sources.per_frame = per_frame == nullptr
                            ? nullptr
                            : per_frame->getItem(static_cast<unsigned long>(f));
    dicom_frame& frame = frames[f];
    frame.number = format.declares_frames ? static_cast<int>(f + 1) : 0;
    plain_status read =
        read_geometry(sources, frame.plane, rescales[f][0], rescales[f][1]);
    if (!read.ok()) {
      return name_frame(std::move(read), format, f);
    }
    // Every rescaled value must be a finite float.
    const double largest_stored = std::ldexp(1.0, int(format.bits_stored));
    if (std::fabs(rescales[f][0]) * largest_stored + std::fabs(rescales[f][1]) >
        static_cast<double>(std::numeric_limits<float>::max())) {
      return name_frame(
          failed("RescaleSlope and RescaleIntercept give values beyond the "
                 "range of the pixels"),
          format, f);
    }
  }
  return {};
}

// Decodes every frame and fills its plane with the grey values after its
// rescale. Returns ok when done, else fails saying why, for the first frame
// that cannot be decoded.
plain_status decode_frames(DcmDataset& data, DcmPixelData& pixels,
                           const pixel_format& format,
                           const std::vector<std::array<double, 2>>& rescales,
                           std::vector<dicom_frame>& frames) {
  const std::size_t frame_pixels = format.rows * format.columns;
  const std::size_t frame_bytes = frame_pixels * (format.bits_allocated / 8);
  // Even, as DCMTK asks for byte swapping.
  std::vector<unsigned char> stored(frame_bytes + (frame_bytes & 1));
  DcmFileCache cache;
  Uint32 start_fragment = 0;
  for (std::size_t f = 0; f < format.frames; ++f) {
    OFString colour_model;
    const OFCondition decoded = pixels.getUncompressedFrame(
        &data, static_cast<Uint32>(f), start_fragment, stored.data(),
        static_cast<Uint32>(stored.size()), colour_model, &cache);
    if (decoded.bad()) {
      return name_frame(failed(std::string("the pixel data cannot be read: ") +
                               decoded.text()),
                        format, f);
    }
    image_plane& plane = frames[f].plane;
    plane.rows = format.rows;
    plane.columns = format.columns;
    plane.pixels.resize(frame_pixels);
    convert_frame(stored, format, rescales[f][0], rescales[f][1],
                  plane.pixels.data());
  }
  return {};
}

// Reads the source with DCMTK into `file`: the pixel data's checks, the
// format, every frame's geometry, then the pixels. Returns
// dicom_status::image when done, else not_an_image (not DICOM without the
// magic, or no pixel data) or unusable, saying why; `file` is then left as
// it was.
status<dicom_status> read_dataset(const std::shared_ptr<byte_source>& source,
                                  bool has_magic, dicom_file& file) {
  DcmFileFormat format_file;
  const OFCondition loaded =
      read_dicom_source(source, format_file, largest_value_read_at_once);
  if (loaded.bad()) {
    if (!has_magic) {
      return failure(dicom_status::not_an_image, "not a DICOM file");
    }
    return failure(dicom_status::unusable,
                   std::string("the file is damaged: ") + loaded.text());
  }
  DcmDataset& data = *format_file.getDataset();

  const E_TransferSyntax syntax = data.getOriginalXfer();
  DcmPixelData* pixels = nullptr;
  status<dicom_status> found = find_pixel_data(data, syntax, pixels);
  if (!found.ok()) {
    return found;
  }
  // Each later step's failure makes the file unusable.
  const auto unusable = [](plain_status step) {
    return failure(dicom_status::unusable, std::move(step.phrase));
  };
  pixel_format format;
  plain_status step = read_pixel_format(data, format);
  if (!step.ok()) {
    return unusable(std::move(step));
  }
  const std::size_t frame_bytes =
      format.rows * format.columns * (format.bits_allocated / 8);
  step = check_pixel_data(*pixels, syntax, format,
                          std::uintmax_t{frame_bytes} * format.frames);
  if (!step.ok()) {
    return unusable(std::move(step));
  }

  // Multi-frame files give each frame's geometry in functional groups.
  DcmSequenceOfItems* per_frame = nullptr;
  step = find_per_frame_groups(data, format, per_frame);
  if (!step.ok()) {
    return unusable(std::move(step));
  }
  geometry_sources sources;
  sources.shared = first_item(&data, DCM_SharedFunctionalGroupsSequence);
  sources.data = &data;
  sources.data_gives_position = format.frames == 1;

  dicom_file result;
  read_series(data, sources, result);
  result.frames.resize(format.frames);
  std::vector<std::array<double, 2>> rescales(format.frames);
  step = read_frame_geometries(sources, per_frame, format, result.frames,
                               rescales);
  if (!step.ok()) {
    return unusable(std::move(step));
  }
  step = decode_frames(data, *pixels, format, rescales, result.frames);
  if (!step.ok()) {
    return unusable(std::move(step));
  }
  file = std::move(result);
  return {};
}

// Checks the layout of the source's bytes, then reads them with DCMTK.
// Returns what read_dicom_file returns for a file it could open: on a status
// but image, saying why, with `file` left empty.
status<dicom_status> read_source(const std::shared_ptr<byte_source>& source,
                                 dicom_file& file) {
  try {
    dicom_layout layout;
    status<layout_status> checked = check_dicom_layout(*source, layout);
    switch (checked.fault) {
      case layout_status::not_dicom:
        return failure(dicom_status::not_an_image, std::move(checked.phrase));
      case layout_status::refused:
        return failure(dicom_status::unusable, std::move(checked.phrase));
      case layout_status::sound:
        break;
    }
    // JPEG 2000 and its high-throughput form.
    if (starts_with(layout.transfer_syntax, "1.2.840.10008.1.2.4.9") ||
        starts_with(layout.transfer_syntax, "1.2.840.10008.1.2.4.20")) {
      return failure(dicom_status::unusable, "JPEG 2000 is not supported");
    }
    if (const plain_status& set_up = set_up_dcmtk(); !set_up.ok()) {
      return failure(dicom_status::unusable, set_up.phrase);
    }
    if (is_compressed_syntax(layout.transfer_syntax)) {
      static const decoder_registration decoders;
      if (!decoders.loaded().ok()) {
        return failure(dicom_status::unusable, decoders.loaded().phrase);
      }
    }
    return read_dataset(source, layout.has_preamble, file);
  } catch (const std::bad_alloc&) {
    file = dicom_file();
    return failure(dicom_status::unusable, "out of memory");
  }
}

}  // namespace

status<dicom_status> read_dicom_file(const std::string& path,
                                     dicom_file& file) {
  file = dicom_file();
  auto source = std::make_shared<file_source>();
  plain_status opened = source->open(path);
  if (!opened.ok()) {
    return failure(dicom_status::unreadable, std::move(opened.phrase));
  }
  return read_source(source, file);
}

plain_status prepare_dicom_reading() { return set_up_dcmtk(); }

status<dicom_status> read_dicom_memory(const unsigned char* data,
                                       std::size_t size, dicom_file& file) {
  file = dicom_file();
  return read_source(std::make_shared<memory_source>(data, size), file);
}

}  // namespace gradcal
