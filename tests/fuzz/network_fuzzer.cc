// Feeds the fuzzer's bytes to the DICOM node as the sides of up to three
// peers' connections, served side by side through local socket pairs (the
// input is cut into the peers' streams where peer_separator stands), and
// checks what the node hands over, not only that it survives:
//   - every object is whole: the preamble, "DICM", then the file meta
//     information, within the size limit;
//   - its SOP Instance UID is a valid UID, fit to name a file;
//   - its SOP class is MR or enhanced MR image storage;
//   - the object then goes through the reader, from memory, as the program
//     reads it, and is taken or refused as the program would: refused when
//     the reader refuses it, not its command's when its data set's class
//     is not MR or not its command's, or its instance not its command's;
//   - the receiver is called by one association at a time, as the node
//     promises, whatever the peers do side by side;
//   - every C-STORE answer a peer receives is honest: Success only for an
//     object the receiver took, 0xC000 only for one it refused, and a data
//     set not its command's 0xA900 (which the node also gives, without the
//     receiver, to a command whose class or instance UID does not fit its
//     context); no other status.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dicom/dicom_images.h"
#include "network/dicom_node.h"

namespace {

constexpr std::size_t largest_object = std::size_t{1} << 20;

// Where one peer's stream ends and the next one's begins.
constexpr char peer_separator[] = "\xFF\xFEPEER";
constexpr std::size_t separator_size = sizeof peer_separator - 1;
constexpr std::size_t most_peers = 3;

// The storage classes the program takes.
constexpr char mr_storage[] = "1.2.840.10008.5.1.4.1.1.4";
constexpr char enhanced_mr_storage[] = "1.2.840.10008.5.1.4.1.1.4.1";

// The statuses of a C-STORE answer that the node gives.
constexpr std::uint16_t success_status = 0x0000;
constexpr std::uint16_t not_its_class_status = 0xA900;
constexpr std::uint16_t refused_status = 0xC000;

// The most of the node's answers kept per peer: the answers to a few
// objects take a few hundred bytes, and a peer's stream is smaller than
// what the fuzzer feeds.
constexpr std::size_t most_answer_bytes = std::size_t{1} << 20;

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
    check(object.sop_class == mr_storage ||
              object.sop_class == enhanced_mr_storage,
          "an object of a class that is not taken");
    gradcal::dicom_file file;
    const gradcal::status<gradcal::dicom_status> read =
        gradcal::read_dicom_memory(object.file.data(), object.file.size(),
                                   file);
    // Each answer the node may give, the Error Comment of a refusal made of
    // the reader's own words and the data set's class.
    if (!read.ok()) {
      given(object.sop_instance, refused_status);
      return gradcal::failure(gradcal::take_fault::refused, read.phrase);
    }
    if ((file.sop_class_uid != mr_storage &&
         file.sop_class_uid != enhanced_mr_storage) ||
        file.sop_class_uid != object.sop_class ||
        file.sop_instance_uid != object.sop_instance) {
      given(object.sop_instance, not_its_class_status);
      return gradcal::failure(gradcal::take_fault::not_its_command,
                              "its data set is of SOP class " +
                                  file.sop_class_uid + ", \\ not its own");
    }
    given(object.sop_instance, success_status);
    return {};
  }
  void note(const std::string& text) override {
    const one_at_a_time alone(busy_);
    check(!text.empty(), "an empty note");
  }
  void waiting(int /*seconds_left*/) override {
    const one_at_a_time alone(busy_);
  }

  // Checks one C-STORE answer that a peer received, for the object
  // `instance`, against what the receiver made of it: each answer of the
  // receiver's may stand for one answer received.
  void check_answer(const std::string& instance, std::uint16_t status) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto made = made_.find({instance, status});
    if (made != made_.end()) {
      made_.erase(made);
      return;
    }
    check(status != success_status,
          "Success for an object that the receiver did not take");
    check(status != refused_status,
          "0xC000 for an object that the receiver did not refuse");
    check(status == not_its_class_status,
          "a C-STORE answer of a status that the node does not give");
  }

 private:
  // Keeps what the receiver made of the object `instance`.
  void given(const std::string& instance, std::uint16_t status) {
    const std::lock_guard<std::mutex> lock(mutex_);
    made_.insert({instance, status});
  }

  std::atomic<bool> busy_{false};
  std::mutex mutex_;
  std::multiset<std::pair<std::string, std::uint16_t>> made_;
};

// A big-endian field of `size` bytes at `at`.
std::uint32_t big_endian(const std::string& bytes, std::size_t at,
                         std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

// A little-endian field of `size` bytes at `at`.
std::uint32_t little_endian(const std::string& bytes, std::size_t at,
                            std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = size; i > 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i - 1]);
  }
  return value;
}

// Checks a command set that the node sent (implicit VR little endian): a
// C-STORE answer's status, for its Affected SOP Instance UID, against the
// receiver. A command cut short is the node's fault too.
void check_command(const std::string& command, checking_receiver& receiver) {
  std::uint32_t field = 0;
  std::uint32_t status = 0;
  bool status_given = false;
  std::string instance;
  std::size_t at = 0;
  while (at < command.size()) {
    check(command.size() - at >= 8, "an element header cut short");
    const std::uint32_t tag =
        little_endian(command, at, 2) << 16 | little_endian(command, at + 2, 2);
    const std::uint32_t length = little_endian(command, at + 4, 4);
    at += 8;
    check(length <= command.size() - at, "an element longer than its command");
    if (tag == 0x00000100 && length == 2) {
      field = little_endian(command, at, 2);
    } else if (tag == 0x00000900 && length == 2) {
      status = little_endian(command, at, 2);
      status_given = true;
    } else if (tag == 0x00001000) {
      instance = command.substr(at, length);
      while (!instance.empty() &&
             (instance.back() == '\0' || instance.back() == ' ')) {
        instance.pop_back();
      }
    }
    at += length;
  }
  if (field == 0x8001) {
    check(status_given, "a C-STORE answer without a status");
    receiver.check_answer(instance, static_cast<std::uint16_t>(status));
  }
}

// Checks what the node sent one peer: its PDUs, and in those of data the
// command sets, each made of its fragments up to the last. What follows a
// PDU cut short (the node aborted, or the kept bytes ran out) is not read.
void check_answers(const std::string& answers, checking_receiver& receiver) {
  std::string command;
  std::size_t at = 0;
  while (answers.size() - at >= 6) {
    const auto type = static_cast<unsigned char>(answers[at]);
    const std::uint32_t length = big_endian(answers, at + 2, 4);
    if (length > answers.size() - at - 6) {
      return;
    }
    const std::size_t end = at + 6 + length;
    at += 6;
    if (type == 0x04) {
      while (end - at >= 6) {
        const std::uint32_t item = big_endian(answers, at, 4);
        check(item >= 2 && item <= end - at - 4,
              "a fragment longer than its PDU");
        const auto header = static_cast<unsigned char>(answers[at + 5]);
        if ((header & 1U) != 0) {
          command.append(answers, at + 6, item - 2);
          if ((header & 2U) != 0) {
            check_command(command, receiver);
            command.clear();
          }
        }
        at += 4 + item;
      }
    }
    at = end;
  }
}

// Writes the peer's bytes and then reads what the node answers until it
// closes, keeping the first most_answer_bytes in `answers`.
void play_peer(int socket, const std::uint8_t* data, std::size_t size,
               std::string* answers) {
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
  for (;;) {
    const ssize_t n = recv(socket, buffer, sizeof buffer, 0);
    if (n <= 0) {
      break;
    }
    const std::size_t room = most_answer_bytes - answers->size();
    answers->append(buffer, std::min(room, static_cast<std::size_t>(n)));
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
  std::vector<std::string> answers(streams.size());
  for (std::size_t p = 0; p < streams.size(); ++p) {
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
      break;
    }
    node_sides.push_back(sockets[0]);
    peers.emplace_back(play_peer, sockets[1], streams[p].first,
                       streams[p].second, &answers[p]);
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
  for (const std::string& answered : answers) {
    check_answers(answered, receiver);
  }
  return 0;
}
