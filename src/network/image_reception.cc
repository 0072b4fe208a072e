#include "network/image_reception.h"

#include <cstdio>
#include <set>
#include <string_view>
#include <utility>

#include "base/console.h"
#include "base/native_files.h"
#include "base/progress_line.h"
#include "network/native_sockets.h"

namespace gradcal {
namespace {

// The folder a path lies in: "." for a bare name.
std::string parent_of(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') {
    trimmed.pop_back();
  }
  const std::size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : trimmed.substr(0, slash);
}

// Returns success when `folder` may be made: it does not exist, and its
// parent is a folder that can be written; otherwise a failure saying why.
plain_status keep_folder_possible(const std::string& folder) {
  const status<path_presence> there = presence_of(folder);
  if (there.fault == path_presence::unknown) {
    return failed("cannot look at it: " + there.phrase);
  }
  if (there.fault != path_presence::none) {
    return failed("it exists; received images are kept only in a new folder");
  }
  const std::string parent = parent_of(folder);
  if (presence_of(parent).fault != path_presence::folder) {
    return failed("the folder it would be made in, \"" + parent +
                  "\", does not exist");
  }
  const status<new_file_fault> probed = probe_folder(parent);
  if (!probed.ok()) {
    return failed("cannot make it in \"" + parent + "\": " + probed.phrase);
  }
  return {};
}

// Hands the node's objects to the collection, keeping them first when asked,
// and draws the progress line.
class reception_receiver : public node_receiver {
 public:
  reception_receiver(const reception_request& request, std::FILE* err,
                     image_sink& sink)
      : request_(request), sink_(sink), progress_(err) {}

  reception_receiver(const reception_receiver&) = delete;
  reception_receiver& operator=(const reception_receiver&) = delete;
  ~reception_receiver() override = default;

  // Why the last object could not be kept; empty when all were.
  const std::string& keep_fault() const { return keep_fault_; }

  take_status take(const received_object& object) override {
    clear();
    std::string name = object.sop_instance + " from " + object.sender;
    // A console that sends a series again sends the same instances: each
    // counts once, as the first copy.
    if (taken_.count(object.sop_instance) != 0) {
      sink_.note_object(
          "skipped " + name + ": this SOP Instance UID arrived before", name);
      return {};
    }
    const std::string kept_name =
        request_.keep + "/" + object.sop_instance + ".dcm";
    const std::string origin =
        request_.keep.empty() ? "received from " + object.sender : "";
    // Read and measured before it is kept: an object that the reader
    // refuses is neither kept nor answered Success.
    const object_status added = sink_.add_object(
        request_.keep.empty() ? name : kept_name, origin, object.file.data(),
        object.file.size(), {object.sop_class, object.sop_instance});
    switch (added.fault) {
      case object_fault::none:
        break;
      case object_fault::not_its_command:
        return failure(take_fault::not_its_command, added.phrase);
      case object_fault::unreadable:
        return failure(take_fault::refused, added.phrase);
      case object_fault::not_measured:
        if (request_.keep.empty()) {
          return failure(take_fault::refused, added.phrase);
        }
        break;
    }
    if (!request_.keep.empty()) {
      const plain_status kept = keep(object);
      if (!kept.ok()) {
        keep_fault_ = "cannot keep the image " + name + " in \"" +
                      request_.keep + "\": " + kept.phrase;
        return failure(take_fault::not_kept, "cannot keep it: " + kept.phrase);
      }
    }
    taken_.insert(object.sop_instance);
    return {};
  }

  void note(const std::string& text) override {
    clear();
    sink_.note(text);
  }

  void waiting(int seconds_left) override {
    progress_.show("receiving images: " + std::to_string(sink_.images_taken()) +
                   " in " + std::to_string(sink_.series_taken()) + " series, " +
                   std::to_string(seconds_left) + " s left");
  }

 private:
  void clear() { progress_.clear(); }

  // Writes the object into the folder to keep, made on the first; returns
  // a failure saying why it could not.
  plain_status keep(const received_object& object) {
    if (!folder_made_) {
      const plain_status made = make_folder(request_.keep);
      if (!made.ok()) {
        return failed("cannot make the folder: " + made.phrase);
      }
      folder_made_ = true;
    }
    return write_new_file(request_.keep, object.sop_instance + ".dcm",
                          object.file.data(), object.file.size());
  }

  const reception_request& request_;
  image_sink& sink_;
  progress_line progress_;
  bool folder_made_ = false;
  std::set<std::string> taken_;  // the SOP Instance UIDs received
  std::string keep_fault_;       // why an object could not be kept
};

}  // namespace

plain_status write_new_file(const std::string& folder, const std::string& name,
                            const unsigned char* data, std::size_t size) {
  const status<new_file_fault> written = write_new_file(
      folder + "/" + name,
      std::string_view(reinterpret_cast<const char*>(data), size));
  switch (written.fault) {
    case new_file_fault::none:
      return {};
    case new_file_fault::folder_not_writable:
      return failed("cannot write into the folder: " + written.phrase);
    case new_file_fault::exists:
      return failed("a file of that name, " + name + ", exists");
    case new_file_fault::not_placed:
      return failed("cannot name it " + name + ": " + written.phrase);
    case new_file_fault::not_written:
      break;
  }
  return failed("cannot write " + name + ": " + written.phrase);
}

std::unique_ptr<image_reception> image_reception::open(
    const reception_request& request, std::FILE* err) {
  if (!request.keep.empty()) {
    const plain_status possible = keep_folder_possible(request.keep);
    if (!possible.ok()) {
      write_message(err, "--keep \"" + request.keep + "\": " + possible.phrase);
      return nullptr;
    }
  }
  std::unique_ptr<dicom_node> node;
  const node_status status = dicom_node::open(request.node, node);
  if (!status.ok()) {
    write_message(err, status.phrase);
    return nullptr;
  }
  return std::unique_ptr<image_reception>(
      new image_reception(request, err, std::move(node)));
}

image_reception::image_reception(reception_request request, std::FILE* err,
                                 std::unique_ptr<dicom_node> node)
    : request_(std::move(request)), err_(err), node_(std::move(node)) {}

image_reception::~image_reception() = default;

plain_status image_reception::receive(image_sink& sink) {
  // Told at once, not among the run's notes at its end: the operator may
  // need it to let the console through while the node listens.
  const std::string listening = listening_note(node_->port());
  if (!listening.empty()) {
    write_message(err_, "note: " + listening);
    (void)std::fflush(err_);
  }
  node_status status;
  std::string keep_fault;
  {
    reception_receiver receiver(request_, err_, sink);
    status = node_->receive(receiver);
    keep_fault = receiver.keep_fault();
  }
  switch (status.fault) {
    case node_outcome::received:
    case node_outcome::limit_reached:
      return {};
    case node_outcome::cut_short:
      shortfall_ = status.phrase;
      return {};
    default:
      return failed(keep_fault.empty() ? status.phrase : keep_fault);
  }
}

}  // namespace gradcal
