// Reads the fuzzer's bytes as a DICOM file, through the same path as a file
// on disk (a file in a RAM folder, read by DCMTK) and from memory, and
// checks what the reads give, not only that they survive:
//   - an image holds at least one frame, every frame within the limits, with
//     as many pixels as its rows times its columns, finite grey values,
//     positive finite spacings and unit, perpendicular directions;
//   - any other status leaves the file empty and gives a reason, which never
//     names the file;
//   - the bytes read from memory give the same status and reason.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dicom/dicom_images.h"

namespace {

// The file the bytes go into: in /dev/shm where it exists, so that no disk
// is written, one per fuzzing process, there only while it is read.
std::string scratch_path() {
  const char* folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  return std::string(folder) + "/gradcal_dicom_fuzz_" +
         std::to_string(getpid()) + ".dcm";
}

const std::string& scratch() {
  static const std::string path = scratch_path();
  return path;
}

void check(bool holds, const char* what) {
  if (!holds) {
    (void)std::fprintf(stderr, "dicom_fuzzer: %s\n", what);
    std::abort();
  }
}

double length(const gradcal::patient_vector& v) {
  return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

void check_image(const gradcal::dicom_file& file) {
  check(!file.frames.empty(), "an image without frames");
  check(file.frames.size() <= gradcal::most_frames, "too many frames");
  std::size_t pixels = 0;
  for (const gradcal::dicom_frame& frame : file.frames) {
    const gradcal::image_plane& plane = frame.plane;
    check(plane.rows >= 1 && plane.rows <= gradcal::largest_image_side &&
              plane.columns >= 1 &&
              plane.columns <= gradcal::largest_image_side,
          "rows or columns beyond the limits");
    check(plane.pixels.size() == plane.rows * plane.columns,
          "pixel count differs from rows x columns");
    pixels += plane.pixels.size();
    for (const float value : plane.pixels) {
      check(std::isfinite(value), "a grey value that is not finite");
    }
    check(std::isfinite(plane.row_spacing_mm) && plane.row_spacing_mm > 0.0 &&
              std::isfinite(plane.column_spacing_mm) &&
              plane.column_spacing_mm > 0.0,
          "a spacing that is not positive and finite");
    check(std::fabs(length(plane.row_direction) - 1.0) < 1e-9 &&
              std::fabs(length(plane.column_direction) - 1.0) < 1e-9,
          "a direction that is not a unit vector");
    const double dot = plane.row_direction[0] * plane.column_direction[0] +
                       plane.row_direction[1] * plane.column_direction[1] +
                       plane.row_direction[2] * plane.column_direction[2];
    check(std::fabs(dot) <= 0.011, "directions that are not perpendicular");
    for (const double coordinate : plane.position_mm) {
      check(std::isfinite(coordinate), "a position that is not finite");
    }
  }
  check(pixels <= gradcal::most_pixels_per_file, "too many pixels");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::FILE* out = std::fopen(scratch().c_str(), "wb");
  check(out != nullptr, "cannot write the scratch file");
  check(size == 0 || std::fwrite(data, 1, size, out) == size,
        "cannot write the scratch file");
  check(std::fclose(out) == 0, "cannot write the scratch file");

  gradcal::dicom_file file;
  const gradcal::status<gradcal::dicom_status> read =
      gradcal::read_dicom_file(scratch(), file);
  const gradcal::dicom_status status = read.fault;
  const std::string& why = read.phrase;
  // Removed at once: libFuzzer ends without running exit handlers.
  (void)std::remove(scratch().c_str());
  if (status == gradcal::dicom_status::image) {
    check(why.empty(), "an image with a reason");
    check_image(file);
  } else {
    check(!why.empty(), "a refusal without a reason");
    check(file.frames.empty() && file.series_uid.empty(),
          "a refusal that left data");
    check(why.find("gradcal_dicom_fuzz") == std::string::npos,
          "a reason that names the file");
  }

  gradcal::dicom_file from_memory;
  const gradcal::status<gradcal::dicom_status> memory_read =
      gradcal::read_dicom_memory(data, size, from_memory);
  check(memory_read.fault == status && memory_read.phrase == why,
        "memory and file give different results");
  check(from_memory.frames.size() == file.frames.size(),
        "memory and file give different frames");
  return 0;
}
