// Receives a run's images from the network: the DICOM node feeding the
// collection of images, the --keep folder, and the progress on a terminal.
#ifndef GRADIENT_CALIBRATION_IMAGE_RECEPTION_H_
#define GRADIENT_CALIBRATION_IMAGE_RECEPTION_H_

#include <cstdio>
#include <memory>
#include <string>

#include "base/status.h"
#include "network/dicom_node.h"
#include "study/phantom_images.h"

namespace gradcal {

// What --receive and the options around it asked for.
struct reception_request {
  node_settings node;
  std::string keep;  // --keep FOLDER; empty: nothing is written
};

// A node that listens, opened before anything is asked.
class image_reception {
 public:
  // Checks that the --keep folder does not exist yet and that its parent can
  // be written, then listens. Returns null, with one line on `err` saying
  // why, when either fails: a port in use, a privileged port, an address
  // that is not this machine's, an existing folder.
  static std::unique_ptr<image_reception> open(const reception_request& request,
                                               std::FILE* err);

  // Receives until the node ends (see dicom_node::receive), handing each
  // object to `sink`; with --keep, each is first written to the folder, made
  // when the first one arrives, as SOP_INSTANCE_UID.dcm. On a terminal a
  // line shows the images and series so far and the seconds left. An
  // instance that arrives again is skipped with a note. Succeeds when at
  // least one image arrived, or the image limit ended it; fails, saying
  // why, when nothing arrived, on SIGINT or SIGTERM, or when an object could
  // not be kept.
  plain_status receive(image_sink& sink);

  // After receive: empty when every sender was served whole; otherwise one
  // line saying how many senders were turned away or cut short in the
  // middle of an object, whose images may be missing. The run then goes on
  // with what arrived, and ends with exit status 1.
  const std::string& shortfall() const { return shortfall_; }

  image_reception(const image_reception&) = delete;
  image_reception& operator=(const image_reception&) = delete;
  ~image_reception();

 private:
  image_reception(reception_request request, std::FILE* err,
                  std::unique_ptr<dicom_node> node);

  reception_request request_;
  std::FILE* err_;
  std::unique_ptr<dicom_node> node_;
  std::string shortfall_;
};

// Writes `size` bytes at `data` to `folder`/`name` atomically, as
// base/native_files.h writes a new file: whole under its name, which must
// not exist yet, or not at all. Fails, saying why, and leaves nothing behind
// when it cannot.
plain_status write_new_file(const std::string& folder, const std::string& name,
                            const unsigned char* data, std::size_t size);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_IMAGE_RECEPTION_H_
