/*
 * Fills DCMTK's global data dictionary from a compiled-in table, unless the environment names
 * dictionaries of the user's own. The setup steers DCMTK's loading on first use through
 * DCMDICTPATH: it points the variable at nothing, takes the dictionary's write lock, which
 * triggers that loading, adds the table's entries and then puts the variable back. This works only
 * if nothing has used the dictionary before. The outcome is kept in a static, so the work is done
 * once and later callers share its result.
 */
#include "dicom/dicom_dictionary.h"

#include <cstdlib>
#include <string>

// The DCMTK headers come after the standard ones: they configure themselves
// through their own osconfig.h.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcvr.h>

namespace gradcal {

// Each row holds group, element, keyword, value representation, then the least and greatest number
// of values. PixelSpacing's 2, 2 asks for exactly two, while ImageType's 2, -1 means two or more.
// set_up copies the rows in one by one without looking at their order, so the grouping here serves
// the reader.
const dictionary_tag reader_tags[] = {
    // The command sets of the DICOM network, which DCMTK's DIMSE layer reads
    // in implicit VR.
    {0x0000, 0x0000, "CommandGroupLength", "UL", 1, 1},
    {0x0000, 0x0002, "AffectedSOPClassUID", "UI", 1, 1},
    {0x0000, 0x0003, "RequestedSOPClassUID", "UI", 1, 1},
    {0x0000, 0x0100, "CommandField", "US", 1, 1},
    {0x0000, 0x0110, "MessageID", "US", 1, 1},
    {0x0000, 0x0120, "MessageIDBeingRespondedTo", "US", 1, 1},
    {0x0000, 0x0600, "MoveDestination", "AE", 1, 1},
    {0x0000, 0x0700, "Priority", "US", 1, 1},
    {0x0000, 0x0800, "CommandDataSetType", "US", 1, 1},
    {0x0000, 0x0900, "Status", "US", 1, 1},
    {0x0000, 0x0901, "OffendingElement", "AT", 1, -1},
    {0x0000, 0x0902, "ErrorComment", "LO", 1, 1},
    {0x0000, 0x0903, "ErrorID", "US", 1, 1},
    {0x0000, 0x1000, "AffectedSOPInstanceUID", "UI", 1, 1},
    {0x0000, 0x1001, "RequestedSOPInstanceUID", "UI", 1, 1},
    {0x0000, 0x1030, "MoveOriginatorApplicationEntityTitle", "AE", 1, 1},
    {0x0000, 0x1031, "MoveOriginatorMessageID", "US", 1, 1},
    // The file meta information.
    {0x0002, 0x0000, "FileMetaInformationGroupLength", "UL", 1, 1},
    {0x0002, 0x0001, "FileMetaInformationVersion", "OB", 1, 1},
    {0x0002, 0x0002, "MediaStorageSOPClassUID", "UI", 1, 1},
    {0x0002, 0x0003, "MediaStorageSOPInstanceUID", "UI", 1, 1},
    {0x0002, 0x0010, "TransferSyntaxUID", "UI", 1, 1},
    {0x0002, 0x0012, "ImplementationClassUID", "UI", 1, 1},
    {0x0002, 0x0013, "ImplementationVersionName", "SH", 1, 1},
    {0x0002, 0x0016, "SourceApplicationEntityTitle", "AE", 1, 1},
    {0x0002, 0x0100, "PrivateInformationCreatorUID", "UI", 1, 1},
    {0x0002, 0x0102, "PrivateInformation", "OB", 1, 1},
    // What the reader reads, in the order of the tags.
    {0x0008, 0x0005, "SpecificCharacterSet", "CS", 1, -1},
    {0x0008, 0x0008, "ImageType", "CS", 2, -1},
    {0x0008, 0x0016, "SOPClassUID", "UI", 1, 1},
    {0x0008, 0x0018, "SOPInstanceUID", "UI", 1, 1},
    {0x0008, 0x0020, "StudyDate", "DA", 1, 1},
    {0x0008, 0x0021, "SeriesDate", "DA", 1, 1},
    {0x0008, 0x0030, "StudyTime", "TM", 1, 1},
    {0x0008, 0x0031, "SeriesTime", "TM", 1, 1},
    {0x0008, 0x0060, "Modality", "CS", 1, 1},
    {0x0008, 0x0070, "Manufacturer", "LO", 1, 1},
    {0x0008, 0x1010, "StationName", "SH", 1, 1},
    {0x0008, 0x1030, "StudyDescription", "LO", 1, 1},
    {0x0008, 0x103e, "SeriesDescription", "LO", 1, 1},
    {0x0008, 0x1090, "ManufacturerModelName", "LO", 1, 1},
    {0x0018, 0x0050, "SliceThickness", "DS", 1, 1},
    {0x0018, 0x0080, "RepetitionTime", "DS", 1, 1},
    {0x0018, 0x0081, "EchoTime", "DS", 1, 1},
    {0x0018, 0x0087, "MagneticFieldStrength", "DS", 1, 1},
    {0x0018, 0x0095, "PixelBandwidth", "DS", 1, 1},
    {0x0018, 0x1000, "DeviceSerialNumber", "LO", 1, 1},
    {0x0018, 0x1312, "InPlanePhaseEncodingDirection", "CS", 1, 1},
    {0x0018, 0x5100, "PatientPosition", "CS", 1, 1},
    {0x0018, 0x9006, "MRImagingModifierSequence", "SQ", 1, 1},
    {0x0018, 0x9064, "KSpaceFiltering", "CS", 1, 1},
    {0x0018, 0x9082, "EffectiveEchoTime", "FD", 1, 1},
    {0x0018, 0x9112, "MRTimingAndRelatedParametersSequence", "SQ", 1, 1},
    {0x0018, 0x9114, "MREchoSequence", "SQ", 1, 1},
    {0x0018, 0x9125, "MRFOVGeometrySequence", "SQ", 1, 1},
    {0x0020, 0x000d, "StudyInstanceUID", "UI", 1, 1},
    {0x0020, 0x000e, "SeriesInstanceUID", "UI", 1, 1},
    {0x0020, 0x0011, "SeriesNumber", "IS", 1, 1},
    {0x0020, 0x0032, "ImagePositionPatient", "DS", 3, 3},
    {0x0020, 0x0037, "ImageOrientationPatient", "DS", 6, 6},
    {0x0020, 0x0052, "FrameOfReferenceUID", "UI", 1, 1},
    {0x0020, 0x9113, "PlanePositionSequence", "SQ", 1, 1},
    {0x0020, 0x9116, "PlaneOrientationSequence", "SQ", 1, 1},
    {0x0028, 0x0002, "SamplesPerPixel", "US", 1, 1},
    {0x0028, 0x0004, "PhotometricInterpretation", "CS", 1, 1},
    // Read by DCMTK's decoders.
    {0x0028, 0x0006, "PlanarConfiguration", "US", 1, 1},
    {0x0028, 0x0008, "NumberOfFrames", "IS", 1, 1},
    {0x0028, 0x0010, "Rows", "US", 1, 1},
    {0x0028, 0x0011, "Columns", "US", 1, 1},
    {0x0028, 0x0030, "PixelSpacing", "DS", 2, 2},
    {0x0028, 0x0100, "BitsAllocated", "US", 1, 1},
    {0x0028, 0x0101, "BitsStored", "US", 1, 1},
    {0x0028, 0x0102, "HighBit", "US", 1, 1},
    {0x0028, 0x0103, "PixelRepresentation", "US", 1, 1},
    {0x0028, 0x1052, "RescaleIntercept", "DS", 1, 1},
    {0x0028, 0x1053, "RescaleSlope", "DS", 1, 1},
    {0x0028, 0x2110, "LossyImageCompression", "CS", 1, 1},
    {0x0028, 0x2112, "LossyImageCompressionRatio", "DS", 1, -1},
    {0x0028, 0x2114, "LossyImageCompressionMethod", "CS", 1, -1},
    {0x0028, 0x9110, "PixelMeasuresSequence", "SQ", 1, 1},
    {0x0028, 0x9145, "PixelValueTransformationSequence", "SQ", 1, 1},
    {0x5200, 0x9229, "SharedFunctionalGroupsSequence", "SQ", 1, 1},
    {0x5200, 0x9230, "PerFrameFunctionalGroupsSequence", "SQ", 1, 1},
    {0x7fe0, 0x0008, "FloatPixelData", "OF", 1, 1},
    {0x7fe0, 0x0009, "DoubleFloatPixelData", "OD", 1, 1},
    {0x7fe0, 0x0010, "PixelData", "px", 1, 1},
};
// Computed here because the header declares the array without a size, so sizeof works only after
// the definition; a row added above is counted by itself.
const std::size_t reader_tag_count = sizeof reader_tags / sizeof reader_tags[0];

namespace {

constexpr const char* path_variable = "DCMDICTPATH";

// The environment as the system sets it, the one place where Windows
// differs: it has no setenv, _putenv_s removes a variable set to "", and
// DCMTK separates the names in DCMDICTPATH with ';' there, ':' on POSIX.
#ifdef _WIN32
constexpr const char* two_empty_names = ";";
void set_variable(const char* name, const char* value) {
  (void)::_putenv_s(name, value);
}
void remove_variable(const char* name) { (void)::_putenv_s(name, ""); }
#else
constexpr const char* two_empty_names = ":";
// The 1 makes setenv overwrite a value already there, which set_up relies on when the variable
// exists but is empty.
void set_variable(const char* name, const char* value) {
  (void)::setenv(name, value, 1);
}
void remove_variable(const char* name) { (void)::unsetenv(name); }
#endif

// set_up_dicom_dictionary, done once.
plain_status set_up() {
  // Null (unset) and "" (set but empty) both lead to the built-in table; they are told apart again
  // at the end, to restore the right one.
  const char* given = std::getenv(path_variable);
  // This question is itself a first use, so DCMTK loads the user's files here, with the variable
  // still as the user set it.
  if (given != nullptr && *given != '\0') {
    // The user's own dictionaries, loaded by DCMTK as they are.
    if (!dcmDataDict.isDictionaryLoaded()) {
      // One readable dictionary with entries is enough to pass; the failure is for a list that
      // yields none.
      return failed(std::string("no DICOM dictionary could be read from ") +
                    path_variable + "=" + given);
    }
    // The built-in table is not added on top, so tags missing from the user's dictionaries stay
    // unknown to DCMTK.
    return {};
  }
  // DCMTK loads its dictionaries when the dictionary is first used, from
  // the list that DCMDICTPATH gives, skipping empty names: a list of two
  // empty names loads none, and is removed again at once.
  set_variable(path_variable, two_empty_names);
  // The first use, and so the moment DCMTK reads DCMDICTPATH: the variable must be changed before
  // this line and may be restored only after it. The lock is held until wrunlock, so a return
  // added in between would have to release it.
  DcmDataDictionary& dictionary = dcmDataDict.wrlock();
  for (std::size_t i = 0; i < reader_tag_count; ++i) {
    const dictionary_tag& tag = reader_tags[i];
    // The dictionary takes ownership of the entry and deletes it, hence the bare new. OFFalse
    // tells DCMTK not to copy the strings, which is sound because the names are literals that live
    // as long as the program; names built at run time would need OFTrue. The null private creator
    // marks a standard tag. A vm_max of -1 becomes DCMTK's own constant for an open upper bound,
    // so ImageType is registered as 2 to DcmVariableVM.
    dictionary.addEntry(new DcmDictEntry(
        tag.group, tag.element, DcmVR(tag.vr), tag.name, tag.vm_min,
        tag.vm_max < 0 ? DcmVariableVM : tag.vm_max, "DICOM", OFFalse,
        nullptr));
  }
  dcmDataDict.wrunlock();
  // Only the pointer's nullness is used from here on: changing the variable may have replaced the
  // text it pointed to.
  if (given == nullptr) {
    remove_variable(path_variable);
  } else {
    // A non-empty value has returned long before, so what was there can only have been the empty
    // string.
    set_variable(path_variable, "");
  }
  return {};
}

}  // namespace

plain_status set_up_dicom_dictionary() {
  // The language runs a local static's initialiser once, even when several threads arrive
  // together; the others wait for it. A failure is kept as well, so correcting DCMDICTPATH
  // afterwards has no effect until the program is started again.
  static const plain_status said = set_up();
  return said;
}

}  // namespace gradcal
