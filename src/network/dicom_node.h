// Receives MR images over the network as a DICOM storage node: each
// complete object handed over in memory, and answered as it was taken.
#ifndef GRADIENT_CALIBRATION_DICOM_NODE_H_
#define GRADIENT_CALIBRATION_DICOM_NODE_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "network/native_sockets.h"

namespace gradcal {

inline constexpr char default_node_title[] = "GRADCAL";
inline constexpr std::size_t default_most_images = 10000;
inline constexpr int default_idle_seconds = 10;
inline constexpr int default_wait_seconds = 600;
// The association (ARTIM) and message (DIMSE) time-outs: a peer that stops
// sending for this long is aborted.
inline constexpr int node_timeout_seconds = 30;

// How the node listens and what it accepts.
struct node_settings {
  std::string address;  // a numeric IPv4 or IPv6 address; empty: all
  int port = 0;         // 1 to 65535
  std::string title = default_node_title;   // the called title it answers to
  std::vector<std::string> calling_titles;  // empty: any calling title
  int idle_seconds = default_idle_seconds;  // once an image has arrived
  int wait_seconds = default_wait_seconds;  // for the first image
  std::size_t most_images = default_most_images;
  std::size_t largest_object_bytes = 0;  // 0: largest_received_object
  int timeout_seconds = node_timeout_seconds;
};

// The largest object accepted: the largest image the reader takes, as 16-bit
// pixels, and a margin for the rest of the data set.
std::size_t largest_received_object();

// The bytes of one received object in one block. The block grows by whole
// MiB, and on Linux by moving the system's page tables rather than copying,
// so that an object of N bytes costs N bytes and at most 1 MiB more, at no
// moment twice its size.
class object_bytes {
 public:
  object_bytes() = default;
  ~object_bytes();
  object_bytes(const object_bytes& other);
  object_bytes& operator=(const object_bytes& other);
  object_bytes(object_bytes&& other) noexcept;
  object_bytes& operator=(object_bytes&& other) noexcept;

  // Appends `size` bytes at `data`. Returns false, keeping what was held,
  // when the memory for them cannot be had.
  bool append(const unsigned char* data, std::size_t size);
  // Lets go of every byte and of the block.
  void clear();

  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  const unsigned char* begin() const { return data_; }
  const unsigned char* end() const { return data_ + size_; }

 private:
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// One object received whole. Its strings are the peer's own, untrusted.
struct received_object {
  std::string sender;        // "CALLING_TITLE at ADDRESS"
  std::string sop_class;     // the SOP Class UID
  std::string sop_instance;  // the SOP Instance UID, a valid UID
  std::string transfer_syntax;
  // The object as a DICOM file: preamble, file meta information in explicit
  // little endian, then the data set as it was sent.
  object_bytes file;
};

// What became of an object handed to the receiver, and so what the sender
// is told.
enum class take_fault {
  none,             // measured or kept: Success
  not_its_command,  // its data set is not of the class or the instance its
                    // command names, or not an MR image: 0xA900
  refused,          // the reader refused it, or it was neither measured nor
                    // kept: 0xC000
  not_kept,         // it could not be kept (--keep): 0xA700, receiving ends
};
using take_status = status<take_fault>;

// What the node hands its objects and notes to.
class node_receiver {
 public:
  virtual ~node_receiver() = default;
  // Takes one object, before the sender is answered. Returns what became of
  // it; the phrase of a fault (lower case, without the sender's name) goes
  // to the sender as the answer's Error Comment, cut to 64 characters.
  // not_kept ends receiving. Called from one association's thread at a
  // time.
  virtual take_status take(const received_object& object) = 0;
  // A note on what the node did: a refused association, a context refused
  // at negotiation, an aborted peer. Written as after "note: ".
  virtual void note(const std::string& text) = 0;
  // Called about once a second while waiting for an association, and after
  // each object, with the seconds left before receiving ends.
  virtual void waiting(int seconds_left) = 0;
};

// How a node's receiving ended.
enum class node_outcome {
  received,         // at least one image, then --idle passed
  nothing_arrived,  // --wait passed without an image
  interrupted,      // SIGINT or SIGTERM while receiving
  limit_reached,    // --max-images: the last peer was aborted
  cut_short,        // images arrived, but senders were turned away or cut
                    // short in the middle of an object
  store_failed,     // the receiver could not keep an object
  cannot_listen,    // the address or port cannot be listened on
  failed,           // the network layer could not be started
};

// An outcome with its phrase: empty for received, otherwise one line that
// says what went wrong, without "gradient_calibration: " before it.
using node_status = status<node_outcome>;

// A listening socket and the network layer around it.
class dicom_node {
 public:
  // Binds and listens on the settings' address and port. Returns
  // cannot_listen for a port in use, a privileged port without the right to
  // it, an address that is not this machine's or not an address. `node` is
  // set only on success.
  static node_status open(const node_settings& settings,
                          std::unique_ptr<dicom_node>& node);

  ~dicom_node();
  dicom_node(const dicom_node&) = delete;
  dicom_node& operator=(const dicom_node&) = delete;

  // Receives associations side by side, 8 at once and 4 from one address
  // (others wait up to the time-out for a place, then are turned away),
  // until no image data has come for --idle after the first image, --wait
  // passes without one, --max-images is reached, a store fails, or SIGINT
  // or SIGTERM arrives (handled only while this runs); associations open
  // then are aborted. Answers C-ECHO; takes C-STORE of MR Image Storage and
  // Enhanced MR Image Storage in the syntaxes the reader reads, uncompressed
  // preferred, answering each as the receiver took it; refuses other SOP
  // classes and lossy syntaxes at negotiation, and counts them in a note. A
  // peer that calls another title, or a calling title not accepted, is
  // rejected with a note; a connection whose first PDU is no association
  // request, or one shorter than its fixed fields, is closed at once with a
  // note. An object larger than the limit, a phase past its
  // deadline (the request within the time-out of connecting, a command
  // within twice it, an object at 64 KiB/s after the time-out), a peer
  // silent for the time-out, a broken PDU or a dropped connection abort
  // that association with a note; no partial object is handed over. The
  // notes, counted by address and kind, are handed over at the end. Images
  // that arrived, with senders turned away or cut short in the middle of
  // an object, end as cut_short. The socket is closed when it returns.
  node_status receive(node_receiver& receiver);

  // Returns the port listened on.
  int port() const;

 private:
  struct state;
  explicit dicom_node(std::unique_ptr<state> state);
  std::unique_ptr<state> state_;
};

// Returns true when `text` is a valid UID: 1 to 64 characters, digits and
// dots, no empty component, no leading zero in a component of more than one
// digit. A received UID names a file only when it is one.
bool is_valid_uid(const std::string& text);

// Serves the associations on `sockets`, already connected, side
// by side as receive serves those it accepts (the same places, limits and
// deadlines, with `settings`' titles), until each has ended, --max-images
// is reached, a store fails or --wait passes; then closes them and hands
// over the notes. For the fuzz target, which feeds them bytes through
// socket pairs.
void serve_connections(const std::vector<native_socket>& sockets,
                       const node_settings& settings, node_receiver& receiver);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_DICOM_NODE_H_
