// The reception for the Windows build, which has no DICOM node yet: the
// node is written on POSIX sockets (poll, non-blocking descriptors, signals
// to end receiving), which Windows does not have, and its Winsock form is
// still to be written. --receive opens nothing and says so; copying the
// files and measuring them with --measure works there.
#include <cstdio>
#include <memory>
#include <string>

#include "base/console.h"
#include "network/dicom_node.h"
#include "network/image_reception.h"

namespace gradcal {

struct dicom_node::state {};

dicom_node::dicom_node(std::unique_ptr<state> state)
    : state_(std::move(state)) {}

dicom_node::~dicom_node() = default;

node_status dicom_node::open(const node_settings& /*settings*/,
                             std::unique_ptr<dicom_node>& /*node*/) {
  return failure(node_outcome::failed,
                 "this Windows build receives no images (--receive): copy "
                 "the files from the console and measure them with --measure");
}

node_status dicom_node::receive(node_receiver& /*receiver*/) {
  return failure(node_outcome::failed, "no node is listening");
}

int dicom_node::port() const { return 0; }

std::unique_ptr<image_reception> image_reception::open(
    const reception_request& request, std::FILE* err) {
  std::unique_ptr<dicom_node> node;
  write_message(err, dicom_node::open(request.node, node).phrase);
  return nullptr;
}

image_reception::image_reception(reception_request request, std::FILE* err,
                                 std::unique_ptr<dicom_node> node)
    : request_(std::move(request)), err_(err), node_(std::move(node)) {}

image_reception::~image_reception() = default;

plain_status image_reception::receive(image_sink& /*sink*/) {
  return failed("no node is listening");
}

}  // namespace gradcal
