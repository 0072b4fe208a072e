// Feeds the fuzzer's bytes to the DICOM node as the sides of up to three
// peers' connections, served side by side through local socket pairs (the
// input is cut into the peers' streams where peer_separator stands), and
// checks what the node hands over, not only that it survives:
//   - every object is whole: the preamble, "DICM", then the file meta
//     information, within the size limit;
//   - its SOP Instance UID is a valid UID, fit to name a file;
//   - its SOP class is MR or enhanced MR image storage;
//   - the object then goes through the reader, from memory, as the program
//     reads it, and is answered as the reader took it and as its data set's
//     class and instance match its command's;
//   - the receiver is called by one association at a time, as the node
//     promises, whatever the peers do side by side.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dicom/dicom_images.h"
#include "network/dicom_node.h"

namespace {

constexpr std::size_t largest_object = std::size_t{1} << 20;

// Where one peer's stream ends and the next one's begins.
constexpr char peer_separator[] = "\xFF\xFEPEER";
constexpr std::size_t separator_size = sizeof peer_separator - 1;
constexpr std::size_t most_peers = 3;

void check(bool holds, const char* what) {
  if (!holds) {
    (void)std::fprintf(stderr, "network_fuzzer: %s\n", what);
    std::abort();
  }
}

// Marks the receiver busy for as long as it lives; a second call that
// finds it busy is a fault of the node's.
class one_at_a_time {
 public:
  explicit one_at_a_time(std::atomic<bool>& busy) : busy_(busy) {
    check(!busy_.exchange(true), "the receiver called by two associations");
  }
  ~one_at_a_time() { busy_.store(false); }
  one_at_a_time(const one_at_a_time&) = delete;
  one_at_a_time& operator=(const one_at_a_time&) = delete;

 private:
  std::atomic<bool>& busy_;
};

class checking_receiver : public gradcal::node_receiver {
 public:
  gradcal::take_status take(const gradcal::received_object& object) override {
    const one_at_a_time alone(busy_);
    check(object.file.size() > 132 &&
              object.file.size() <= 132 + 4096 + largest_object,
          "an object beyond the size limit or without its meta information");
    check(std::memcmp(object.file.data() + 128, "DICM", 4) == 0,
          "an object without \"DICM\"");
    check(gradcal::is_valid_uid(object.sop_instance),
          "an object whose SOP Instance UID is not valid");
    check(object.sop_class == "1.2.840.10008.5.1.4.1.1.4" ||
              object.sop_class == "1.2.840.10008.5.1.4.1.1.4.1",
          "an object of a class that is not taken");
    gradcal::dicom_file file;
    const gradcal::status<gradcal::dicom_status> read =
        gradcal::read_dicom_memory(object.file.data(), object.file.size(),
                                   file);
    // Each answer the node may give, the Error Comment of a refusal made of
    // the reader's own words and the data set's class.
    if (!read.ok()) {
      return gradcal::failure(gradcal::take_fault::refused, read.phrase);
    }
    if (file.sop_class_uid != object.sop_class ||
        file.sop_instance_uid != object.sop_instance) {
      return gradcal::failure(gradcal::take_fault::not_its_command,
                              "its data set is of SOP class " +
                                  file.sop_class_uid + ", \\ not its own");
    }
    return {};
  }
  void note(const std::string& text) override {
    const one_at_a_time alone(busy_);
    check(!text.empty(), "an empty note");
  }
  void waiting(int /*seconds_left*/) override {
    const one_at_a_time alone(busy_);
  }

 private:
  std::atomic<bool> busy_{false};
};

// Writes the peer's bytes and then reads, and drops, what the node answers
// until it closes.
void play_peer(int socket, const std::uint8_t* data, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = send(socket, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  (void)shutdown(socket, SHUT_WR);
  char buffer[4096];
  while (recv(socket, buffer, sizeof buffer, 0) > 0) {
  }
  close(socket);
}

}  // namespace

// DCMTK 3.6.7 loses memory it allocates while parsing an association
// request whose items repeat or contradict (a list of 32 bytes, and other
// objects of its parser, inside DUL_ReceiveAssociationRQ): the system
// library's own leaks, not this program's, which drops and destroys every
// association it was given. They are told apart by the parser's frame, so
// the allocations' stacks are unwound in full (libdcmnet has no frame
// pointers for the fast unwinder to follow). Every other leak is still
// reported.
// The sanitizers' own hooks have reserved names by design.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" const char* __lsan_default_suppressions() {
  return "leak:LST_Create\nleak:DUL_ReceiveAssociationRQ\n";
}

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  (void)std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // The peers' streams: the input cut at each separator, the last stream
  // taking the rest.
  std::vector<std::pair<const std::uint8_t*, std::size_t>> streams;
  const std::uint8_t* rest = data;
  std::size_t left = size;
  while (streams.size() + 1 < most_peers) {
    const void* found = memmem(rest, left, peer_separator, separator_size);
    if (found == nullptr) {
      break;
    }
    const auto length = static_cast<std::size_t>(
        static_cast<const std::uint8_t*>(found) - rest);
    streams.emplace_back(rest, length);
    rest += length + separator_size;
    left -= length + separator_size;
  }
  streams.emplace_back(rest, left);

  std::vector<gradcal::native_socket> node_sides;
  std::vector<std::thread> peers;
  for (const auto& [bytes, length] : streams) {
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
      break;
    }
    node_sides.push_back(sockets[0]);
    peers.emplace_back(play_peer, sockets[1], bytes, length);
  }
  gradcal::node_settings settings;
  settings.largest_object_bytes = largest_object;
  settings.most_images = 4;
  settings.timeout_seconds = 2;
  settings.wait_seconds = 20;
  checking_receiver receiver;
  gradcal::serve_connections(node_sides, settings, receiver);
  for (std::thread& peer : peers) {
    peer.join();
  }
  return 0;
}
