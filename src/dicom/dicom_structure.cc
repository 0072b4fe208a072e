#include "dicom/dicom_structure.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace gradcal {

std::size_t memory_source::read_at(std::uint64_t offset, unsigned char* out,
                                   std::size_t count) {
  if (offset >= size_) {
    return 0;
  }
  const std::size_t copied =
      static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - offset));
  std::memcpy(out, data_ + offset, copied);
  return copied;
}

plain_status file_source::open(const std::string& path) {
  return file_.open(path);
}

std::size_t file_source::read_at(std::uint64_t offset, unsigned char* out,
                                 std::size_t count) {
  const read_only_file::read_result read = file_.read_at(offset, out, count);
  if (!read.status.ok()) {
    read_status_ = read.status;
  }
  return read.count;
}

namespace {

constexpr std::size_t buffer_bytes = std::size_t{1} << 16;
constexpr std::uint32_t undefined_length = 0xffffffff;

// Bytes read in order from some start on.
class byte_stream {
 public:
  byte_stream() = default;
  virtual ~byte_stream() = default;
  byte_stream(const byte_stream&) = delete;
  byte_stream& operator=(const byte_stream&) = delete;
  // Reads exactly `count` bytes; false when fewer are left.
  virtual bool read(unsigned char* out, std::size_t count) = 0;
  // Passes over `count` bytes; false when fewer are left.
  virtual bool skip(std::uint64_t count) = 0;
  // Goes back or forth to `position`; false where that cannot be done.
  virtual bool seek(std::uint64_t position) = 0;
  std::uint64_t position() const { return position_; }
  // The most bytes that may follow the position: what is left of the file,
  // or of the largest data set that inflating may give.
  virtual std::uint64_t most_left() const = 0;
  // How most_left() is said in a refusal: "in the file", ...
  virtual const char* where_left() const = 0;
  // Returns ok while the stream may be read on, else why it must not.
  const plain_status& refusal() const { return refusal_; }

 protected:
  std::uint64_t position_ = 0;
  plain_status refusal_;
};

// The source's bytes as they are, through a buffer.
class source_stream final : public byte_stream {
 public:
  explicit source_stream(byte_source& source)
      : source_(source), reader_(source) {}

  bool read(unsigned char* out, std::size_t count) override {
    const std::size_t got = reader_.read_at(position_, out, count);
    position_ += got;
    return got == count;
  }

  std::uint64_t most_left() const override {
    return source_.size() > position_ ? source_.size() - position_ : 0;
  }
  const char* where_left() const override { return "in the file"; }

  bool skip(std::uint64_t count) override {
    const std::uint64_t left = most_left();
    if (count > left) {
      position_ = source_.size();
      return false;
    }
    position_ += count;
    return true;
  }

  bool seek(std::uint64_t position) override {
    position_ = position;
    return true;
  }

 private:
  byte_source& source_;
  buffered_reader reader_;
};

// The inflated bytes of a deflated stream (raw deflate, no zlib header) that
// begins at `offset` of the source. It refuses to inflate past
// largest_inflated_data_set; a damaged stream just ends, complete() tells
// whether it reached the deflated stream's own end and damaged() whether
// inflate found it damaged.
class inflating_stream final : public byte_stream {
 public:
  inflating_stream(byte_source& source, std::uint64_t offset)
      : source_(source),
        input_offset_(offset),
        input_(buffer_bytes),
        output_(buffer_bytes) {
    ready_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
  }
  ~inflating_stream() override {
    if (ready_) {
      (void)inflateEnd(&stream_);
    }
  }
  inflating_stream(const inflating_stream&) = delete;
  inflating_stream& operator=(const inflating_stream&) = delete;

  bool read(unsigned char* out, std::size_t count) override {
    return take(out, count);
  }
  bool skip(std::uint64_t count) override {
    while (count > 0) {
      const std::size_t part =
          static_cast<std::size_t>(std::min<std::uint64_t>(count, 1 << 30));
      if (!take(nullptr, part)) {
        return false;
      }
      count -= part;
    }
    return true;
  }
  bool seek(std::uint64_t /*position*/) override { return false; }
  std::uint64_t most_left() const override {
    return largest_inflated_data_set > position_
               ? largest_inflated_data_set - position_
               : 0;
  }
  const char* where_left() const override {
    return "of the most that the deflated data set may inflate to";
  }

  // Whether the deflated stream ends as deflate marks its end, once every
  // inflated byte has been taken: a stream cut short may still inflate to
  // every element, all but its last bits, and must not pass for whole.
  bool complete() {
    while (inflate_more()) {
      output_at_ = output_length_;
    }
    return stream_end_;
  }
  bool damaged() const { return damaged_; }

 private:
  // Copies `count` inflated bytes to `out`, or drops them when it is null.
  bool take(unsigned char* out, std::size_t count) {
    while (count > 0) {
      if (output_at_ == output_length_ && !inflate_more()) {
        return false;
      }
      const std::size_t copied = std::min(count, output_length_ - output_at_);
      if (out != nullptr) {
        std::memcpy(out, output_.data() + output_at_, copied);
        out += copied;
      }
      output_at_ += copied;
      count -= copied;
      position_ += copied;
    }
    return true;
  }

  bool inflate_more() {
    if (!ready_ || ended_ || !refusal_.ok()) {
      return false;
    }
    while (true) {
      if (stream_.avail_in == 0) {
        const std::size_t got =
            source_.read_at(input_offset_, input_.data(), input_.size());
        if (got == 0) {
          ended_ = true;  // truncated: the parser reports it
          return false;
        }
        input_offset_ += got;
        stream_.next_in = input_.data();
        stream_.avail_in = static_cast<uInt>(got);
      }
      stream_.next_out = output_.data();
      stream_.avail_out = static_cast<uInt>(output_.size());
      const int result = inflate(&stream_, Z_NO_FLUSH);
      output_at_ = 0;
      output_length_ = output_.size() - stream_.avail_out;
      inflated_ += output_length_;
      if (inflated_ > largest_inflated_data_set) {
        refusal_ =
            failed("the deflated data set inflates to more than " +
                   std::to_string(largest_inflated_data_set >> 20) + " MiB");
        return false;
      }
      if (result != Z_OK) {
        ended_ = true;  // the end, or damage that the parser reports
        stream_end_ = result == Z_STREAM_END;
        damaged_ = result == Z_DATA_ERROR || result == Z_NEED_DICT;
      }
      if (output_length_ > 0) {
        return true;
      }
      if (ended_) {
        return false;
      }
    }
  }

  byte_source& source_;
  std::uint64_t input_offset_;
  std::vector<unsigned char> input_;
  std::vector<unsigned char> output_;
  std::size_t output_at_ = 0;
  std::size_t output_length_ = 0;
  std::uint64_t inflated_ = 0;
  z_stream stream_{};
  bool ready_ = false;
  bool ended_ = false;
  bool stream_end_ = false;
  bool damaged_ = false;
};

enum class encoding { implicit_little, explicit_little, explicit_big };

bool is_little(encoding e) { return e != encoding::explicit_big; }

std::uint16_t word16(const unsigned char* at, bool little) {
  return little ? static_cast<std::uint16_t>(at[0] | at[1] << 8)
                : static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

std::uint32_t word32(const unsigned char* at, bool little) {
  const std::uint32_t low = word16(little ? at : at + 2, little);
  const std::uint32_t high = word16(little ? at + 2 : at, little);
  return high << 16 | low;
}

// The value representations of the standard; those of the second list have
// a 4-byte length in explicit VR.
constexpr std::array<const char*, 34> known_vrs = {
    "AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD", "IS", "LO", "LT",
    "PN", "SH", "SL", "SS", "ST", "TM", "UI", "UL", "US", "OB", "OD", "OF",
    "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
constexpr std::size_t first_long_vr = 21;

// The index of the two characters in known_vrs, or -1.
int vr_index(const unsigned char* vr) {
  for (std::size_t i = 0; i < known_vrs.size(); ++i) {
    if (vr[0] == static_cast<unsigned char>(known_vrs[i][0]) &&
        vr[1] == static_cast<unsigned char>(known_vrs[i][1])) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::string tag_text(std::uint32_t tag) {
  std::array<char, 16> text{};
  (void)std::snprintf(text.data(), text.size(), "(%04X,%04X)", tag >> 16,
                      tag & 0xffff);
  return text.data();
}

struct element_header {
  std::uint32_t tag = 0;
  std::array<char, 2> vr{};  // '\0' in implicit VR and for items
  std::uint32_t length = 0;
  std::uint16_t group() const { return static_cast<std::uint16_t>(tag >> 16); }
  bool is(const char* v) const { return vr[0] == v[0] && vr[1] == v[1]; }
};

constexpr std::uint32_t item_tag = 0xfffee000;
constexpr std::uint32_t item_end_tag = 0xfffee00d;
constexpr std::uint32_t sequence_end_tag = 0xfffee0dd;
constexpr std::uint32_t pixel_data_tag = 0x7fe00010;
constexpr std::uint32_t number_of_frames_tag = 0x00280008;
constexpr std::uint32_t transfer_syntax_tag = 0x00020010;

enum class step { go_on, stop, refuse };

// The walk itself: each call reads from its stream until its level ends. A
// call that returns step::refuse has set refusal() to say why.
class layout_walk {
 public:
  explicit layout_walk(dicom_layout& layout) : layout_(layout) {}

  // Reads one element header; stop at the end of the stream. With
  // `meta_only`, reads no further than the tag of an element of another
  // group than 0002.
  step read_header(byte_stream& in, encoding e, element_header& h,
                   bool meta_only = false) {
    std::array<unsigned char, 8> bytes{};
    if (!in.read(bytes.data(), 4)) {
      return step::stop;
    }
    const bool little = is_little(e);
    h.tag = std::uint32_t{word16(bytes.data(), little)} << 16 |
            word16(bytes.data() + 2, little);
    h.vr = {'\0', '\0'};
    if (meta_only && h.group() != 0x0002) {
      return step::go_on;
    }
    if (h.group() == 0xfffe || e == encoding::implicit_little) {
      if (!in.read(bytes.data(), 4)) {
        return step::stop;
      }
      h.length = word32(bytes.data(), little);
      return step::go_on;
    }
    if (!in.read(bytes.data(), 4)) {
      return step::stop;
    }
    const int vr = vr_index(bytes.data());
    if (vr < 0) {
      return refuse("the element " + tag_text(h.tag) +
                    " has no known value representation");
    }
    h.vr = {static_cast<char>(bytes[0]), static_cast<char>(bytes[1])};
    if (static_cast<std::size_t>(vr) >= first_long_vr) {
      if (!in.read(bytes.data(), 4)) {
        return step::stop;
      }
      h.length = word32(bytes.data(), little);
    } else {
      h.length = word16(bytes.data() + 2, little);
    }
    return step::go_on;
  }

  // The elements of a data set or an item at `depth` sequences deep, up to
  // `end` when `bounded`, else up to its item delimiter (or the stream's
  // end at the top level). In the meta information, `meta` stops before the
  // first element of another group.
  step elements(byte_stream& in, encoding e, std::size_t depth, bool bounded,
                std::uint64_t end, bool meta) {
    std::uint64_t previous = 0;
    bool first = true;
    while (!bounded || in.position() < end) {
      const std::uint64_t start = in.position();
      element_header h;
      const step read = read_header(in, e, h, meta);
      if (read != step::go_on) {
        return read;
      }
      if (meta && h.group() != 0x0002) {
        (void)in.seek(start);
        return step::go_on;
      }
      if (++elements_ > most_elements) {
        return refuse("the file holds more than " +
                      std::to_string(most_elements) + " elements");
      }
      if (h.group() == 0xfffe) {
        if (h.tag == item_end_tag && !bounded && depth > 0) {
          return step::go_on;
        }
        // A delimiter or an item out of place: the parser judges it.
        if (h.length != undefined_length && !in.skip(h.length)) {
          return step::stop;
        }
        continue;
      }
      if (!first && h.tag <= previous) {
        return refuse("the elements are out of order: " + tag_text(h.tag) +
                      " follows " +
                      tag_text(static_cast<std::uint32_t>(previous)));
      }
      first = false;
      previous = h.tag;
      const step value = element_value(in, e, depth, h, bounded, end);
      if (value != step::go_on) {
        return value;
      }
    }
    return step::go_on;
  }

  // Notes why the file is refused, and returns step::refuse.
  step refuse(std::string why) {
    refusal_ = failed(std::move(why));
    return step::refuse;
  }

  // Returns the last refusal, saying why; ok while there has been none.
  const plain_status& refusal() const { return refusal_; }

 private:
  // Refuses a value of `length` bytes that runs past the end of the stream
  // or, when `bounded`, of its enclosing item at `end`: the parser would
  // reserve the length before finding the data short, up to 4 GiB.
  step check_room(const byte_stream& in, std::uint32_t tag,
                  std::uint64_t length, bool bounded, std::uint64_t end) {
    const std::uint64_t left = in.most_left();
    if (length > left) {
      return refuse(tag_text(tag) + " declares " + std::to_string(length) +
                    " bytes, but only " + std::to_string(left) + " remain " +
                    in.where_left());
    }
    if (bounded && in.position() + length > end) {
      return refuse(
          tag_text(tag) + " declares " + std::to_string(length) +
          " bytes, but only " +
          std::to_string(end > in.position() ? end - in.position() : 0) +
          " remain in its item");
    }
    return step::go_on;
  }

  // Reads, walks into or passes over the value of `h`, whose enclosing item
  // ends at `end` when `bounded`.
  step element_value(byte_stream& in, encoding e, std::size_t depth,
                     const element_header& h, bool bounded,
                     std::uint64_t end_of_item) {
    const bool undefined = h.length == undefined_length;
    if (!undefined) {
      const step room = check_room(in, h.tag, h.length, bounded, end_of_item);
      if (room != step::go_on) {
        return room;
      }
    }
    if (h.tag == pixel_data_tag && undefined) {
      return fragments(in, e, depth);
    }
    if (h.is("SQ") || (h.is("UN") && undefined)) {
      // An unknown value of undefined length is read as a sequence in
      // implicit VR little endian.
      const encoding inner = h.is("UN") ? encoding::implicit_little : e;
      return sequence(in, inner, depth + 1, !undefined,
                      in.position() + (undefined ? 0 : h.length), false);
    }
    if (undefined) {
      if (e != encoding::implicit_little) {
        return fragments(in, e, depth);  // OB or OW: encapsulated
      }
      return sequence(in, e, depth + 1, false, 0, false);
    }
    if (depth == 0 &&
        (h.tag == number_of_frames_tag || h.tag == transfer_syntax_tag) &&
        h.length <= 64) {
      return value_kept(in, h);
    }
    if (e == encoding::implicit_little && h.length >= 8) {
      return implicit_value(in, depth, h);
    }
    return in.skip(h.length) ? step::go_on : step::stop;
  }

  // Reads the short value of `h` that the parser needs: the transfer syntax
  // or the number of frames.
  step value_kept(byte_stream& in, const element_header& h) {
    std::array<unsigned char, 64> value{};
    if (!in.read(value.data(), h.length)) {
      return step::stop;
    }
    std::string text(value.begin(), value.begin() + h.length);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) {
      text.pop_back();
    }
    if (h.tag == transfer_syntax_tag) {
      layout_.transfer_syntax = text;
    } else {
      declared_frames_ = parse_count(text);
    }
    return step::go_on;
  }

  // Passes over an implicit value of defined length, which, without the
  // dictionary, might be a sequence: one that starts with an item is walked
  // as one.
  step implicit_value(byte_stream& in, std::size_t depth,
                      const element_header& h) {
    const std::uint64_t end = in.position() + h.length;
    std::array<unsigned char, 4> start{};
    if (!in.read(start.data(), 4)) {
      return step::stop;
    }
    const std::uint32_t tag = std::uint32_t{word16(start.data(), true)} << 16 |
                              word16(start.data() + 2, true);
    if (tag == item_tag) {
      return sequence(in, encoding::implicit_little, depth + 1, true, end,
                      true);
    }
    return in.skip(end - in.position()) ? step::go_on : step::stop;
  }

  // The items of a sequence `depth` deep. When `started`, the first item's
  // tag has been read already, and a sequence that turns out to hold
  // something else is passed over as a plain value.
  step sequence(byte_stream& in, encoding e, std::size_t depth, bool bounded,
                std::uint64_t end, bool started) {
    if (depth > deepest_nesting) {
      return refuse("sequences are nested more than " +
                    std::to_string(deepest_nesting) + " deep");
    }
    const bool guessed = started;
    const bool little = is_little(e);
    while (!bounded || in.position() < end) {
      std::array<unsigned char, 8> bytes{};
      std::uint32_t tag = item_tag;
      if (started) {
        started = false;
      } else {
        if (!in.read(bytes.data(), 4)) {
          return step::stop;
        }
        tag = std::uint32_t{word16(bytes.data(), little)} << 16 |
              word16(bytes.data() + 2, little);
      }
      if (!in.read(bytes.data() + 4, 4)) {
        return step::stop;
      }
      const std::uint32_t length = word32(bytes.data() + 4, little);
      if (++elements_ > most_elements) {
        return refuse("the file holds more than " +
                      std::to_string(most_elements) + " elements");
      }
      if (tag == sequence_end_tag && !bounded) {
        return step::go_on;
      }
      if (tag != item_tag) {
        if (guessed) {
          return in.position() <= end && in.skip(end - in.position())
                     ? step::go_on
                     : step::stop;
        }
        if (tag == sequence_end_tag || tag == item_end_tag) {
          continue;  // out of place: the parser judges it
        }
        return refuse("a sequence holds " + tag_text(tag) +
                      ", which is not an item");
      }
      const bool item_bounded = length != undefined_length;
      const step item =
          elements(in, e, depth, item_bounded,
                   item_bounded ? in.position() + length : 0, false);
      if (item != step::go_on) {
        return item;
      }
    }
    return step::go_on;
  }

  // The fragments of compressed pixel data, up to its sequence delimiter.
  step fragments(byte_stream& in, encoding e, std::size_t depth) {
    const bool little = is_little(e);
    std::uint64_t count = 0;  // the offset table included
    while (true) {
      std::array<unsigned char, 8> bytes{};
      if (!in.read(bytes.data(), bytes.size())) {
        return step::stop;
      }
      const std::uint32_t tag = std::uint32_t{word16(bytes.data(), little)}
                                    << 16 |
                                word16(bytes.data() + 2, little);
      const std::uint32_t length = word32(bytes.data() + 4, little);
      if (tag == sequence_end_tag) {
        break;
      }
      if (tag != item_tag) {
        return refuse("the compressed pixel data holds " + tag_text(tag) +
                      ", which is not a fragment");
      }
      if (length == undefined_length) {
        return refuse("a fragment of the compressed pixel data has no length");
      }
      if (++elements_ > most_elements) {
        return refuse("the file holds more than " +
                      std::to_string(most_elements) + " elements");
      }
      ++count;
      const step room = check_room(in, tag, length, false, 0);
      if (room != step::go_on) {
        return room;
      }
      if (!in.skip(length)) {
        return step::stop;
      }
    }
    if (depth == 0) {
      const std::uint64_t frames = std::max<std::uint64_t>(declared_frames_, 1);
      const std::uint64_t held = count > 0 ? count - 1 : 0;
      if (held > frames * most_fragments_per_frame) {
        return refuse("the compressed pixel data is split into " +
                      std::to_string(held) + " fragments for " +
                      std::to_string(frames) +
                      (frames == 1 ? " frame" : " frames") + ", more than " +
                      std::to_string(most_fragments_per_frame) + " a frame");
      }
    }
    return step::go_on;
  }

  // A whole number of at most 9 digits, or 0.
  static std::uint64_t parse_count(const std::string& text) {
    std::size_t at = text.find_first_not_of(' ');
    if (at == std::string::npos) {
      return 0;
    }
    if (text[at] == '+') {
      ++at;
    }
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; at < text.size() && digits < 10; ++at, ++digits) {
      if (text[at] < '0' || text[at] > '9') {
        return 0;
      }
      value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
    }
    return digits == 0 || digits > 9 ? 0 : value;
  }

  dicom_layout& layout_;
  plain_status refusal_;
  std::uint64_t declared_frames_ = 0;
  std::uint64_t elements_ = 0;  // elements, items and fragments so far
};

// How a data set without a known transfer syntax is encoded, judged by its
// first element as a parser would: big endian only when that reading gives
// group 0002 or 0008, explicit VR when a known VR follows the tag.
encoding detect_encoding(const unsigned char* start) {
  const std::uint16_t little = word16(start, true);
  const std::uint16_t big = word16(start, false);
  const bool is_big =
      (big == 0x0002 || big == 0x0008) && little != 0x0002 && little != 0x0008;
  if (vr_index(start + 4) < 0) {
    return encoding::implicit_little;
  }
  return is_big ? encoding::explicit_big : encoding::explicit_little;
}

bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Whether the first element of a file without the preamble could begin a
// data set: an element of the meta information or of group 0008, with a
// length that fits the file. Reads its header from `in`; a header that
// cannot be read, or of an unknown value representation, does not fit.
bool first_element_fits(const std::array<unsigned char, 12>& first,
                        std::size_t first_got, std::uint64_t size,
                        source_stream& in, layout_walk& walk) {
  const encoding e = first_got >= 8 ? detect_encoding(first.data())
                                    : encoding::implicit_little;
  element_header h;
  const bool read = first_got >= 8 && walk.read_header(in, e, h) == step::go_on;
  const bool sane_length =
      h.length == undefined_length
          ? (e == encoding::implicit_little || h.is("SQ") || h.is("UN"))
          : h.length <= size - in.position();
  return read && (h.group() == 0x0002 || h.group() == 0x0008) && sane_length;
}

// How the data set after the meta information is encoded.
struct data_set_encoding {
  encoding e = encoding::explicit_little;
  bool deflated = false;
  bool known_syntax = false;  // else the encoding is judged from the bytes
};

// Returns how the transfer syntax `uid` encodes the data set: explicit VR
// little endian for any but implicit VR, big endian and deflate, and an
// unknown syntax (one outside 1.2.840.10008.1.2) marked as such.
data_set_encoding encoding_of(const std::string& uid) {
  data_set_encoding found;
  found.known_syntax = starts_with(uid, "1.2.840.10008.1.2");
  if (uid == "1.2.840.10008.1.2") {
    found.e = encoding::implicit_little;
  } else if (uid == "1.2.840.10008.1.2.2") {
    found.e = encoding::explicit_big;
  } else if (uid == "1.2.840.10008.1.2.1.99") {
    found.deflated = true;
  }
  return found;
}

// Walks the data set that begins at `data_set` as it is stored, encoded as
// `found` says, or where the syntax is unknown as its first element shows
// (explicit VR little endian when fewer than 6 bytes are left). Returns how
// the walk ended.
step walk_stored(byte_source& source, source_stream& in, layout_walk& walk,
                 std::uint64_t data_set, const data_set_encoding& found) {
  encoding e = found.e;
  if (!found.known_syntax) {
    std::array<unsigned char, 6> bytes{};
    if (source.read_at(data_set, bytes.data(), bytes.size()) == bytes.size()) {
      e = detect_encoding(bytes.data());
    }
  }
  (void)in.seek(data_set);
  return walk.elements(in, e, 0, false, 0, false);
}

// Walks the deflated data set that begins at `data_set`, inflated. Returns
// how the walk ended: refused also when the data set inflates past its
// limit or its deflated stream is cut short or damaged, with the walk's
// refusal saying why.
step walk_deflated(byte_source& source, layout_walk& walk,
                   std::uint64_t data_set) {
  inflating_stream inflated(source, data_set);
  const step walked =
      walk.elements(inflated, encoding::explicit_little, 0, false, 0, false);
  if (walked != step::refuse && !inflated.refusal().ok()) {
    return walk.refuse(inflated.refusal().phrase);
  }
  if (walked != step::refuse && !inflated.complete()) {
    if (!inflated.refusal().ok()) {
      return walk.refuse(inflated.refusal().phrase);
    }
    return walk.refuse(inflated.damaged()
                           ? "the deflated data set is damaged"
                           : "the deflated data set is cut short");
  }
  return walked;
}

}  // namespace

status<layout_status> check_dicom_layout(byte_source& source,
                                         dicom_layout& layout) {
  layout = dicom_layout();
  const std::uint64_t size = source.size();
  std::array<unsigned char, 132> start{};
  const std::size_t got = source.read_at(0, start.data(), start.size());
  if (!source.read_status().ok()) {
    return failure(layout_status::refused,
                   "the file cannot be read: " + source.read_status().phrase);
  }
  layout.has_preamble =
      got == start.size() && std::memcmp(start.data() + 128, "DICM", 4) == 0;

  source_stream in(source);
  layout_walk walk(layout);
  std::uint64_t data_set = layout.has_preamble ? 132 : 0;
  std::array<unsigned char, 12> first{};
  const std::size_t first_got =
      source.read_at(data_set, first.data(), first.size());
  if (!layout.has_preamble &&
      !first_element_fits(first, first_got, size, in, walk)) {
    return failure(layout_status::not_dicom, "not a DICOM file");
  }
  (void)in.seek(data_set);

  if (size > largest_file_bytes) {
    return failure(layout_status::refused,
                   "the file holds " + std::to_string(size) +
                       " bytes, more than the limit of " +
                       std::to_string(largest_file_bytes >> 20) + " MiB");
  }

  step walked = step::go_on;
  data_set_encoding found;
  if (first_got >= 2 && word16(first.data(), true) == 0x0002) {
    walked = walk.elements(in, encoding::explicit_little, 0, false, 0, true);
    data_set = in.position();
    found = encoding_of(layout.transfer_syntax);
  }
  if (walked == step::go_on && !found.deflated) {
    walked = walk_stored(source, in, walk, data_set, found);
  } else if (walked == step::go_on) {
    walked = walk_deflated(source, walk, data_set);
  }
  if (walked == step::refuse) {
    return failure(layout_status::refused, walk.refusal().phrase);
  }
  if (!source.read_status().ok()) {
    return failure(layout_status::refused,
                   "the file cannot be read: " + source.read_status().phrase);
  }
  return {};
}

buffered_reader::buffered_reader(byte_source& source)
    : source_(source), buffer_(buffer_bytes) {}

std::size_t buffered_reader::read_at(std::uint64_t offset, unsigned char* out,
                                     std::size_t count) {
  std::size_t copied = 0;
  while (copied < count) {
    const std::uint64_t at = offset + copied;
    if (at >= buffer_start_ && at < buffer_start_ + buffer_length_) {
      const auto from = static_cast<std::size_t>(at - buffer_start_);
      const std::size_t part = std::min(count - copied, buffer_length_ - from);
      std::memcpy(out + copied, buffer_.data() + from, part);
      copied += part;
      continue;
    }
    if (count - copied >= buffer_.size()) {
      return copied + source_.read_at(at, out + copied, count - copied);
    }
    buffer_start_ = at;
    buffer_length_ = source_.read_at(at, buffer_.data(), buffer_.size());
    if (buffer_length_ == 0) {
      break;
    }
  }
  return copied;
}

}  // namespace gradcal
