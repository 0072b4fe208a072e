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
  // Eight bytes at a time, each word multiplied, rotated and multiplied
  // again before it enters the digest (as MurmurHash's 64-bit mix does):
  // a pixel costs about one instruction, not the eight rounds of a
  // byte-wise digest, and every bit of a value reaches the whole digest.
  constexpr std::uint64_t c1 = 0x87c37b91114253d5ULL;
  constexpr std::uint64_t c2 = 0x4cf5ad432745937fULL;
  const auto rotate = [](std::uint64_t x, int by) {
    return (x << by) | (x >> (64 - by));
  };
  std::uint64_t digest = 14695981039346656037ULL;
  const auto add = [&](std::uint64_t word) {
    digest ^= rotate(word * c1, 31) * c2;
    digest = rotate(digest, 27) * 5 + 0x52dce729;
  };
  add(plane.rows);
  add(plane.columns);
  const std::size_t count = plane.pixels.size();
  const float* pixels = plane.pixels.data();
  std::size_t i = 0;
  for (; i + 2 <= count; i += 2) {
    std::uint64_t word = 0;
    std::memcpy(&word, pixels + i, sizeof word);
    add(word);
  }
  if (i < count) {
    std::uint32_t last = 0;
    std::memcpy(&last, pixels + i, sizeof last);
    add(std::uint64_t{last} | (std::uint64_t{1} << 32));
  }
  // The final mix spreads the last words' bits over the whole digest.
  digest ^= digest >> 33;
  digest *= 0xff51afd7ed558ccdULL;
  digest ^= digest >> 33;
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
