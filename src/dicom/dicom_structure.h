// A DICOM file's bytes, from an open file or from memory, and the check of
// their layout that walks the element headers before any parser reads them.
#ifndef GRADIENT_CALIBRATION_DICOM_STRUCTURE_H_
#define GRADIENT_CALIBRATION_DICOM_STRUCTURE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/native_files.h"
#include "base/status.h"

namespace gradcal {

// The largest file read, in bytes: twice the largest image the reader
// takes, in 16 bits (128 MiB), leaves room for the rest of the data set.
inline constexpr std::uint64_t largest_file_bytes = std::uint64_t{256} << 20;

// The deepest nesting of sequences, in the file meta information and in the
// data set (a sequence in an item of a sequence counts 2). Real files nest a
// handful of levels; the limit keeps a recursive parser's stack small.
inline constexpr std::size_t deepest_nesting = 128;

// The most elements, items and fragments that one file may hold, counted
// over all levels: room for 4096 frames of about 100 elements each, and
// read by DCMTK in about half a second.
inline constexpr std::uint64_t most_elements = std::uint64_t{1} << 19;

// Compressed pixel data may split each frame into at most this many
// fragments (a file that declares no NumberOfFrames has one frame).
inline constexpr std::uint64_t most_fragments_per_frame = 64;

// A deflated data set may inflate to at most this many bytes: the largest
// image in 16 bits, and room for the rest of the data set.
inline constexpr std::uint64_t largest_inflated_data_set =
    (std::uint64_t{128} << 20) + (std::uint64_t{64} << 20);

// The bytes of one file, read at any offset. Not thread-safe.
class byte_source {
 public:
  byte_source() = default;
  virtual ~byte_source() = default;
  byte_source(const byte_source&) = delete;
  byte_source& operator=(const byte_source&) = delete;

  // The number of bytes.
  virtual std::uint64_t size() const = 0;
  // Copies up to `count` bytes from `offset` on into `out`. Returns how many
  // were copied: fewer than asked only at the end, or when reading fails,
  // after which read_status() says why.
  virtual std::size_t read_at(std::uint64_t offset, unsigned char* out,
                              std::size_t count) = 0;
  // Returns ok while no read has failed, else the last failure, saying why.
  const plain_status& read_status() const { return read_status_; }

 protected:
  plain_status read_status_;
};

// Bytes held in memory by the caller, who keeps them alive and unchanged for
// as long as the source is used.
class memory_source final : public byte_source {
 public:
  memory_source(const unsigned char* data, std::size_t size)
      : data_(data), size_(data == nullptr ? 0 : size) {}
  std::uint64_t size() const override { return size_; }
  std::size_t read_at(std::uint64_t offset, unsigned char* out,
                      std::size_t count) override;

 private:
  const unsigned char* data_;
  std::size_t size_;
};

// A file, opened once and read with positioned reads; closed with the
// source.
class file_source final : public byte_source {
 public:
  // Opens `path` for reading. Fails, saying why (the system's message, or
  // "not a regular file" for a folder or a device), when it cannot.
  plain_status open(const std::string& path);
  std::uint64_t size() const override { return file_.size(); }
  std::size_t read_at(std::uint64_t offset, unsigned char* out,
                      std::size_t count) override;

 private:
  read_only_file file_;
};

// Reads a source through a buffer of its own, for readers that take a few
// bytes at a time: the walk over the element headers and DCMTK's parser.
class buffered_reader {
 public:
  explicit buffered_reader(byte_source& source);

  // Copies up to `count` bytes from `offset` on into `out`, from the buffer
  // where it holds them; a read as large as the buffer goes to the source
  // directly. Returns how many were copied: fewer than asked only at the
  // source's end or when reading fails (the source's read_status() says
  // why).
  std::size_t read_at(std::uint64_t offset, unsigned char* out,
                      std::size_t count);

 private:
  byte_source& source_;
  std::vector<unsigned char> buffer_;
  std::uint64_t buffer_start_ = 0;
  std::size_t buffer_length_ = 0;
};

// What the walk over the element headers found that the parser needs.
struct dicom_layout {
  bool has_preamble = false;    // 128 bytes and "DICM"
  std::string transfer_syntax;  // the meta information's UID; empty if none
};

enum class layout_status {
  sound,      // the file may be handed to a parser
  not_dicom,  // it does not start like a DICOM file; the phrase says so
  refused,    // DICOM beyond the limits above or out of order; the phrase
              // says which
};

// Walks the element headers of the whole file without keeping any value:
// the file meta information (explicit VR little endian), then the data set
// in its transfer syntax (implicit or explicit VR, little or big endian, or
// deflated, whose inflated bytes are walked), into sequences and items of
// defined and undefined length and the fragments of compressed pixel data.
// A file without the preamble must begin with an element of group 0002 or
// 0008 of a length that fits the file, else it is not_dicom whatever its
// size. Within each data set and item the
// tags must ascend strictly. Refuses a file larger than largest_file_bytes,
// nested deeper than deepest_nesting, with more than most_elements, with
// more fragments than most_fragments_per_frame times its NumberOfFrames, or
// inflating to more than largest_inflated_data_set, and one with a value or
// fragment whose length runs past the end of the file, of its item of
// defined length or of largest_inflated_data_set (the parser would reserve
// that length first). A file that ends early otherwise, in a header, is
// sound as far as it goes: the parser reports the damage. A read error
// gives refused with the system's message.
status<layout_status> check_dicom_layout(byte_source& source,
                                         dicom_layout& layout);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_DICOM_STRUCTURE_H_
