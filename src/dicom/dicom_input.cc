/*
 * Feeds DCMTK's parser from a shared byte source instead of a file name. The entry function wraps
 * the source in a stream, whose producer turns DCMTK's many small reads into buffered ones and
 * tracks the position. For a long value, DCMTK can ask the stream for a factory, which holds the
 * source and an offset and later opens a fresh stream there.
 */
#include "dicom/dicom_input.h"

#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcistrma.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace gradcal {
namespace {

// DCMTK's producer over a source: reads through a buffer, since DCMTK reads
// a few bytes at a time.
class source_producer final : public DcmProducer {
 public:
  // The argument has been moved from by the time the reader is built, so the reader takes
  // `*source_`; `source_` must stay declared before `reader_`.
  explicit source_producer(std::shared_ptr<byte_source> source)
      : source_(std::move(source)), reader_(*source_) {}

  OFBool good() const override { return source_->read_status().ok(); }
  OFCondition status() const override {
    return good() ? EC_Normal : EC_InvalidStream;
  }
  OFBool eos() override { return position_ >= source_->size(); }
  offile_off_t avail() override { return static_cast<offile_off_t>(left()); }
  offile_off_t read(void* buf, offile_off_t buflen) override {
    const std::uint64_t count =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(buflen), left());
    const std::size_t got =
        reader_.read_at(position_, static_cast<unsigned char*>(buf),
                        static_cast<std::size_t>(count));
    // Advances by what was delivered, not what was asked: with 10 bytes left, a read of 16 asks
    // for 10, and a failed read may yield fewer.
    position_ += got;
    return static_cast<offile_off_t>(got);
  }
  offile_off_t skip(offile_off_t skiplen) override {
    const std::uint64_t count =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(skiplen), left());
    position_ += count;
    return static_cast<offile_off_t>(count);
  }
  void putback(offile_off_t num) override {
    // Stops at the start of the source, since the unsigned position would otherwise wrap.
    position_ -=
        std::min<std::uint64_t>(static_cast<std::uint64_t>(num), position_);
  }

 private:
  std::uint64_t left() const {
    return source_->size() > position_ ? source_->size() - position_ : 0;
  }

  std::shared_ptr<byte_source> source_;
  buffered_reader reader_;
  std::uint64_t position_ = 0;
};

class source_input_stream final : public DcmInputStream {
 public:
  // The base class receives the producer's address before that member is constructed, so it may
  // only store it here.
  explicit source_input_stream(const std::shared_ptr<byte_source>& source)
      : DcmInputStream(&producer_), source_(source), producer_(source) {}
  source_input_stream(const source_input_stream&) = delete;
  source_input_stream& operator=(const source_input_stream&) = delete;
  ~source_input_stream() override = default;
  DcmInputStreamFactory* newFactory() const override;

 private:
  std::shared_ptr<byte_source> source_;
  source_producer producer_;
};

// What DCMTK keeps to read a long value later: the source and the offset.
class source_stream_factory final : public DcmInputStreamFactory {
 public:
  source_stream_factory(std::shared_ptr<byte_source> source,
                        offile_off_t offset)
      : source_(std::move(source)), offset_(offset) {}
  DcmInputStream* create() const override {
    // The new stream has its own position, starting at 0, so skipping to the offset leaves other
    // streams over the source where they were.
    auto* stream = new source_input_stream(source_);
    (void)stream->skip(offset_);
    return stream;
  }
  DcmInputStreamFactory* clone() const override {
    return new source_stream_factory(source_, offset_);
  }
  DcmInputStreamFactoryType ident() const override {
    return DFT_DcmInputFileStreamFactory;
  }

 private:
  std::shared_ptr<byte_source> source_;
  offile_off_t offset_;
};

DcmInputStreamFactory* source_input_stream::newFactory() const {
  // Inflated bytes cannot be read again from an offset of the source: a
  // deflated file's values are all read at once.
  if (currentProducer() != &producer_) {
    return nullptr;
  }
  return new source_stream_factory(source_, tell());
}

}  // namespace

// Values longer than the limit may stay unread in `format`; their factories share ownership of the
// source, so they can still load after the local stream is gone.
OFCondition read_dicom_source(const std::shared_ptr<byte_source>& source,
                              DcmFileFormat& format,
                              Uint32 largest_value_read_at_once) {
  source_input_stream stream(source);
  OFCondition result = format.clear();
  if (result.bad()) {
    return result;
  }
  format.setReadMode(ERM_autoDetect);
  format.transferInit();
  result = format.read(stream, EXS_Unknown, EGL_noChange,
                       largest_value_read_at_once);
  // Runs even when the read failed, to pair with transferInit.
  format.transferEnd();
  return result;
}

}  // namespace gradcal
