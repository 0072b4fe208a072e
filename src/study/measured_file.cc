#include "study/measured_file.h"

#include <cstring>
#include <utility>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace gradcal {

void keep_freed_memory_at_hand() {
#ifdef __GLIBC__
  constexpr int kept_bytes = 4 << 20;
  (void)mallopt(M_TOP_PAD, kept_bytes);
#endif
}

section_measurement without_points(section_measurement section) {
  // Assigning {} would keep the vectors' storage; fresh vectors give it back.
  section.edges = std::vector<edge_point>();
  section.outline = std::vector<image_point>();
  return section;
}

std::uint64_t pixel_digest(const image_plane& plane) {
  constexpr std::uint64_t prime = 1099511628211ULL;
  std::uint64_t digest = 14695981039346656037ULL;
  const auto add = [&digest](std::uint64_t value) {
    for (int byte = 0; byte < 8; ++byte) {
      digest = (digest ^ ((value >> (8 * byte)) & 0xffU)) * prime;
    }
  };
  add(plane.rows);
  add(plane.columns);
  for (const float value : plane.pixels) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    add(bits);
  }
  return digest;
}

namespace {

// Measures each frame of what `read` holds, keeping the largest section's
// picture when `pictures`, and lets the pixels go.
void measure_frames(measured_file& read, bool pictures) {
  if (read.status != dicom_status::image) {
    return;
  }
  double largest_mm2 = 0.0;
  read.sections.reserve(read.file.frames.size());
  read.digests.reserve(read.file.frames.size());
  for (std::size_t f = 0; f < read.file.frames.size(); ++f) {
    image_plane& plane = read.file.frames[f].plane;
    read.digests.push_back(pixel_digest(plane));
    section_measurement section = measure_section(plane);
    const double section_mm2 = section.size_mm[0] * section.size_mm[1];
    if (pictures && section.fault == measurement_fault::none &&
        section_mm2 > largest_mm2) {
      read.picture = picture_for_report(plane, section);
      read.picture_frame = f;
      largest_mm2 = section_mm2;
    }
    read.sections.push_back(without_points(std::move(section)));
    plane.pixels = std::vector<float>();
  }
}

}  // namespace

measured_file read_and_measure(const std::string& path, bool pictures) {
  measured_file read;
  status<dicom_status> outcome = read_dicom_file(path, read.file);
  read.status = outcome.fault;
  read.why = std::move(outcome.phrase);
  measure_frames(read, pictures);
  return read;
}

measured_file measure_object(const unsigned char* data, std::size_t size,
                             bool pictures) {
  measured_file read;
  status<dicom_status> outcome = read_dicom_memory(data, size, read.file);
  read.status = outcome.fault;
  read.why = std::move(outcome.phrase);
  measure_frames(read, pictures);
  return read;
}

}  // namespace gradcal
