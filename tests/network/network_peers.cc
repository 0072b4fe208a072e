/*
 * Gives network tests two kinds of peer: a hand-built DICOM client that speaks the upper layer
 * byte by byte, and a real Orthanc server driven through curl. Small encoders build items, PDUs
 * and command elements. A test opens an association, passes that socket to the raw store and gets
 * back the status and comment of the answer. The server side spawns external programs, collects
 * their output through log files, and must register the node under test before it can send
 * instances to it. Failures come back as -1, false or empty strings, not exceptions.
 */
#include "network/network_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace gradcal_test {
namespace {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Big-endian numbers, as the upper layer's PDUs hold them.
std::string big16(std::size_t value) {
  // The higher byte goes first, so 16384 (0x4000) becomes the bytes 40 00.
  return {static_cast<char>((value >> 8) & 0xFF),
          static_cast<char>(value & 0xFF)};
}

std::string big32(std::size_t value) {
  return big16(value >> 16) + big16(value & 0xFFFF);
}

std::size_t read_big32(const char* bytes) {
  std::size_t value = 0;
  for (int i = 0; i < 4; ++i) {
    // The cast to unsigned char stops bytes from 0x80 up from being sign-extended and setting all
    // the higher bits. The bytes 00 00 40 00 give 16384.
    value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  }
  return value;
}

std::string little16(std::size_t value) {
  return {static_cast<char>(value & 0xFF),
          static_cast<char>((value >> 8) & 0xFF)};
}

std::string little32(std::size_t value) {
  return little16(value & 0xFFFF) + little16(value >> 16);
}

// Application entity titles take exactly 16 bytes in an association request: longer ones are cut
// and shorter ones filled with spaces, so "GRADCAL" gets nine.
std::string padded_title(const std::string& title) {
  std::string padded = title.substr(0, 16);
  padded.resize(16, ' ');
  return padded;
}

// An item is a type byte, a zero byte, a two-byte length and the body. The length leaves out the
// four header bytes: a 17-character UID under type 0x40 starts 40 00 00 11.
std::string item(unsigned char type, const std::string& body) {
  return std::string(1, static_cast<char>(type)) + '\0' + big16(body.size()) +
         body;
}

// One element of an implicit little endian command set.
std::string command_element(unsigned element, const std::string& value) {
  // The layout is group 0000, element, four-byte length, value, with no value representation, as
  // implicit encoding has none. A two-byte value therefore makes a ten-byte element.
  return little16(0x0000) + little16(element) + little32(value.size()) + value;
}

// DICOM values must have an even length, and UIDs are padded with a zero byte. A 25-character UID
// becomes 26 bytes, and the element's length counts the padding.
std::string even_uid(std::string uid) {
  if (uid.size() % 2 == 1) {
    uid += '\0';
  }
  return uid;
}

}  // namespace

// Returns the first executable match in PATH order, or an empty string when there is none.
std::string find_tool(const std::string& name) {
  const char* const path = std::getenv("PATH");
  std::istringstream folders(path == nullptr ? "/usr/bin:/bin" : path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    std::string candidate = folder;
    candidate += "/";
    candidate += name;
    if (access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  // The system folders are tried last, since an ordinary user's PATH often leaves them out while
  // servers are installed there.
  for (const char* folder_name : {"/usr/sbin/", "/sbin/"}) {
    std::string candidate = folder_name + name;
    if (access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

// Returns 0 when no port could be had. The socket is closed before returning, so the number is not
// held for the caller.
int free_port() {
  const int socket_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_fd < 0) {
    return 0;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address stays 0, which makes bind choose an unused one; getsockname
  // then reads back which it was.
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
          0 &&
      getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length) ==
          0) {
    port = ntohs(address.sin_port);
  }
  close(socket_fd);
  return port;
}

// Starts a program without waiting for it. The caller owns the returned pid and has to reap it,
// for which wait_tool serves; -1 means that nothing was started.
pid_t start_tool(const std::vector<std::string>& arguments,
                 const std::string& log, const std::string& input,
                 const std::string& err_log) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) {
    // These pointers borrow from arguments, which outlives the spawn call. The cast only meets the
    // signature, which takes non-const strings.
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (err_log.empty()) {
    // File actions run in the order they were added, so descriptor 1 is already the log here.
    // Duplicating it lets both streams share one file offset; opening the log twice would let them
    // overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err_log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = -1;
  const int failed =
      posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

// Returns the exit code, or -1 for a bad pid, a death by signal, a failed wait or a timeout. It
// polls every 20 ms, because waitpid itself takes no time limit.
int wait_tool(pid_t pid, int seconds) {
  if (pid <= 0) {
    return -1;
  }
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (done < 0) {
      return -1;
    }
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      // This blocking wait reaps the killed child, so no zombie is left behind.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

tool_run run_tool(const std::vector<std::string>& arguments, int seconds) {
  char log[] = "/tmp/gradcal-tool-XXXXXX";
  const int fd = mkstemp(log);
  if (fd < 0) {
    return {};
  }
  // Only the unique name is needed from here on: start_tool opens the file again by path.
  close(fd);
  tool_run run;
  // A failed start needs no check of its own, as wait_tool turns a pid of -1 into an exit status
  // of -1.
  run.exit_status = wait_tool(start_tool(arguments, log), seconds);
  run.output = read_whole(log);
  unlink(log);
  return run;
}

// The caller owns the returned descriptor and must close it; -1 means no connection.
int connect_loopback(int port) {
  const int socket_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_fd < 0) {
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(socket_fd, reinterpret_cast<sockaddr*>(&address),
              sizeof address) != 0) {
    close(socket_fd);
    return -1;
  }
  // Each PDU goes at once, as a console's library sends it: Nagle's delay
  // would hold a PDU behind the node's delayed acknowledgement.
  const int on = 1;
  (void)setsockopt(socket_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return socket_fd;
}

bool send_all(int socket, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return, where SIGPIPE would end the test process.
    const ssize_t n =
        send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Returns what has arrived when the peer closes, an error occurs or the time is up; the result
// does not tell which. The limit covers the whole read, so a peer that trickles bytes cannot
// extend it.
std::string read_until_closed(int socket, int seconds) {
  std::string received;
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      return received;
    }
    pollfd ready{socket, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left)) <= 0) {
      return received;
    }
    char buffer[4096];
    const ssize_t n = recv(socket, buffer, sizeof buffer, 0);
    if (n <= 0) {
      return received;
    }
    received.append(buffer, static_cast<std::size_t>(n));
  }
}

// Builds an A-ASSOCIATE-RQ with one presentation context for each abstract syntax, all offering
// the same transfer syntaxes. With none given, implicit VR little endian is offered.
std::string associate_request(const std::string& called,
                              const std::string& calling,
                              const std::vector<std::string>& abstract_syntaxes,
                              const std::vector<std::string>& syntaxes) {
  std::string offered;
  for (const std::string& syntax : syntaxes) {
    offered += item(0x40, syntax);
  }
  if (offered.empty()) {
    offered = item(0x40, "1.2.840.10008.1.2");
  }
  // Protocol version, reserved field, two titles and 32 reserved bytes make 2 + 2 + 16 + 16 + 32 =
  // 68 fixed bytes ahead of the items.
  std::string body = big16(1) + big16(0) + padded_title(called) +
                     padded_title(calling) + std::string(32, '\0');
  body += item(0x10, "1.2.840.10008.3.1.1.1");
  unsigned char id = 1;
  for (const std::string& syntax : abstract_syntaxes) {
    body += item(0x20, std::string(1, static_cast<char>(id)) +
                           std::string(3, '\0') + item(0x30, syntax) + offered);
    // Presentation context ids must be odd, so they run 1, 3, 5.
    id = static_cast<unsigned char>(id + 2);
  }
  body += item(0x50, item(0x51, big32(16384)) +
                         item(0x52, "1.2.826.0.1.3680043.2.1143.107.104"));
  // The explicit count of 2 keeps the zero byte, at which a plain C string would end. The length
  // that follows leaves out the six header bytes.
  return std::string("\x01\x00", 2) + big32(body.size()) + body;
}

// Returns the transfer syntax of the first accepted presentation context, or an empty string when
// the PDU is not an accept or accepts none.
std::string accepted_syntax(const std::string& pdu) {
  // The PDU's header (6 bytes) and fixed fields (68), then its items.
  const auto byte = [&pdu](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(pdu[at]));
  };
  if (pdu.size() < 74 || pdu[0] != 0x02) {
    return "";
  }
  for (std::size_t at = 74; at + 4 <= pdu.size();) {
    const std::size_t length = (byte(at + 2) << 8) | byte(at + 3);
    // In a 0x21 item the four header bytes are followed by the context id, a reserved byte, the
    // result and another reserved byte. So the result is at offset 6, where 0 means accepted, and
    // the transfer syntax item starts at offset 8.
    if (pdu[at] == 0x21 && at + 8 + 4 <= pdu.size() && pdu[at + 6] == 0) {
      const std::size_t sub = at + 8;
      const std::size_t sub_length = (byte(sub + 2) << 8) | byte(sub + 3);
      std::string syntax = pdu.substr(sub + 4, sub_length);
      while (!syntax.empty() && syntax.back() == '\0') {
        syntax.pop_back();
      }
      return syntax;
    }
    at += 4 + length;
  }
  return "";
}

// Wraps one fragment in a P-DATA-TF PDU. The inner length counts the context id and control byte
// too, hence the 2. In the control byte, bit 0x01 marks a command and bit 0x02 the last fragment.
std::string data_pdu(unsigned char context, unsigned char control,
                     const std::string& fragment) {
  const std::string pdv = big32(fragment.size() + 2) +
                          static_cast<char>(context) +
                          static_cast<char>(control) + fragment;
  return std::string("\x04\x00", 2) + big32(pdv.size()) + pdv;
}

// Builds a C-STORE request with message id 1. The elements stand in ascending order, as DICOM
// requires.
std::string store_command(const std::string& sop_instance) {
  const std::string elements =
      command_element(0x0002, even_uid("1.2.840.10008.5.1.4.1.1.4")) +
      command_element(0x0100, little16(0x0001)) +
      command_element(0x0110, little16(1)) +
      command_element(0x0700, little16(0)) +
      command_element(0x0800, little16(0x0000)) +
      command_element(0x1000, even_uid(sop_instance));
  // The group length element comes first but counts only the bytes after it, so the others have to
  // be encoded before it.
  return command_element(0x0000, little32(elements.size())) + elements;
}

// Connects and proposes a single storage class, which gets context id 1, the id store_raw sends
// on. Returns a socket the caller must close, or -1 when the peer does not answer with an accept
// PDU (type 2).
int open_association(int port) {
  const int socket = connect_loopback(port);
  if (socket < 0) {
    return -1;
  }
  if (!send_all(socket, associate_request("GRADCAL", "RAW",
                                          {"1.2.840.10008.5.1.4.1.1.4"}))) {
    close(socket);
    return -1;
  }
  char head[6] = {};
  if (recv(socket, head, sizeof head, MSG_WAITALL) != 6 || head[0] != 2) {
    close(socket);
    return -1;
  }
  const std::size_t length = read_big32(head + 2);
  std::string rest(length, '\0');
  // The rest of the accept is read even though it is not looked at; left in the socket, it would
  // be taken for the start of the store answer.
  if (recv(socket, rest.data(), length, MSG_WAITALL) !=
      static_cast<ssize_t>(length)) {
    close(socket);
    return -1;
  }
  return socket;
}

// Sends one C-STORE on an open association and waits for its answer. On a failed send, a broken
// reply or a timeout the answer comes back with its default values. The socket stays open and
// still belongs to the caller.
store_answer store_raw(int socket, const std::string& sop_instance,
                       const std::string& data_set, int seconds) {
  store_answer answer;
  if (!send_all(socket, data_pdu(1, 0x03, store_command(sop_instance)))) {
    return answer;
  }
  constexpr std::size_t fragment = 16384;
  // The at == 0 test makes an empty data set still send one empty fragment marked last. With 40000
  // bytes the fragments are 16384, 16384 and 7232 long, and only the third has the last bit.
  for (std::size_t at = 0; at < data_set.size() || at == 0; at += fragment) {
    const bool last = at + fragment >= data_set.size();
    if (!send_all(socket, data_pdu(1, last ? 0x02 : 0x00,
                                   data_set.substr(at, fragment)))) {
      return answer;
    }
  }
  // The answer: P-DATA PDUs whose command fragments end with the last one.
  std::string command;
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool complete = false;
  while (!complete && std::chrono::steady_clock::now() < end) {
    pollfd ready{socket, POLLIN, 0};
    // Waiting at most a second at a time brings the loop back to check the overall deadline.
    if (poll(&ready, 1, 1000) <= 0) {
      continue;
    }
    char head[6] = {};
    if (recv(socket, head, sizeof head, MSG_WAITALL) != 6 || head[0] != 4) {
      return answer;
    }
    std::string pdu(read_big32(head + 2), '\0');
    if (recv(socket, pdu.data(), pdu.size(), MSG_WAITALL) !=
        static_cast<ssize_t>(pdu.size())) {
      return answer;
    }
    for (std::size_t at = 0; at + 6 <= pdu.size();) {
      const std::size_t length = read_big32(pdu.data() + at);
      // The length covers at least the context id and control byte. The check also keeps a
      // fragment from reaching past the end of its PDU.
      if (length < 2 || at + 4 + length > pdu.size()) {
        return answer;
      }
      command += pdu.substr(at + 6, length - 2);
      complete = complete || (pdu[at + 5] & 0x03) == 0x03;
      at += 4 + length;
    }
  }
  // Its elements, implicit little endian.
  const auto little = [&command](std::size_t at, int bytes) {
    std::size_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
      value = (value << 8) | static_cast<unsigned char>(
                                 command[at + static_cast<std::size_t>(i)]);
    }
    return value;
  };
  // Walks the elements only once the whole command has arrived. Each has an eight-byte header:
  // group at 0, element at 2, length at 4, value at 8.
  for (std::size_t at = 0; complete && at + 8 <= command.size();) {
    const std::size_t element = little(at + 2, 2);
    const std::size_t length = little(at + 4, 4);
    if (at + 8 + length > command.size()) {
      break;
    }
    if (element == 0x0900 && length == 2) {
      answer.status = static_cast<int>(little(at + 8, 2));
    } else if (element == 0x0902) {
      answer.comment = command.substr(at + 8, length);
      // The comment may have been padded to an even length, so trailing spaces and zero bytes are
      // dropped.
      while (!answer.comment.empty() &&
             (answer.comment.back() == ' ' || answer.comment.back() == '\0')) {
        answer.comment.pop_back();
      }
    }
    at += 8 + length;
  }
  return answer;
}

// Strips the preamble, the DICM mark and the file meta group from a DICOM file, leaving the bare
// data set that store_raw sends. Too short a file, or one with nothing after the meta group, gives
// an empty string.
std::string data_set_of(const std::string& file_bytes) {
  constexpr std::size_t group_start = 128 + 4;
  if (file_bytes.size() < group_start + 12) {
    return "";
  }
  // The group length element takes 12 bytes, with its little endian value in the last four. A
  // value of 200 puts the data set at 132 + 12 + 200 = 344.
  const auto* length = reinterpret_cast<const unsigned char*>(
      file_bytes.data() + group_start + 8);
  const std::size_t meta = group_start + 12 +
                           (length[0] | (length[1] << 8) | (length[2] << 16) |
                            (std::size_t{length[3]} << 24));
  return meta < file_bytes.size() ? file_bytes.substr(meta) : "";
}

// Writes a configuration into the folder, starts Orthanc and waits until it answers. If the
// program or a port is missing, it returns early and started_ is not set.
orthanc_server::orthanc_server(const std::string& folder) : folder_(folder) {
  const std::string program = find_tool("Orthanc");
  http_port_ = free_port();
  const int dicom_port = free_port();
  if (program.empty() || http_port_ == 0 || dicom_port == 0) {
    return;
  }
  const std::string configuration = folder + "/orthanc.json";
  {
    // The inner block closes the stream, so the configuration is fully on disk before the server
    // reads it.
    std::ofstream out(configuration);
    out << "{\n"
        << "  \"Name\": \"gradcal test PACS\",\n"
        << "  \"StorageDirectory\": \"" << folder << "/storage\",\n"
        << "  \"IndexDirectory\": \"" << folder << "/index\",\n"
        << "  \"HttpPort\": " << http_port_ << ",\n"
        << "  \"DicomPort\": " << dicom_port << ",\n"
        << "  \"DicomAet\": \"ORTHANC\",\n"
        << "  \"RemoteAccessAllowed\": false,\n"
        << "  \"AuthenticationEnabled\": false,\n"
        << "  \"Plugins\": [],\n"
        << "  \"DicomModalities\": {},\n"
        << "  \"DicomScuTimeout\": 30,\n"
        << "  \"StableAge\": 1\n"
        << "}\n";
  }
  pid_ = start_tool({program, configuration}, folder + "/orthanc.log");
  if (pid_ < 0) {
    return;
  }
  // The server needs time before it listens, so its REST interface is asked up to 200 times with
  // 100 ms after each failure, about 20 seconds when the calls fail at once.
  for (int attempt = 0; attempt < 200 && !started_; ++attempt) {
    bool ok = false;
    (void)rest({"/system"}, ok);
    started_ = ok;
    if (!ok) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // This is a snapshot of the log at the end of startup, whether or not that worked; later lines
  // are not in it.
  log_ = read_whole(folder + "/orthanc.log");
}

orthanc_server::~orthanc_server() {
  // The test matters because start_tool may have returned -1, and kill with pid -1 would signal
  // every process the user may signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    if (wait_tool(pid_, 20) < 0) {
      kill(pid_, SIGKILL);
    }
  }
}

// The first argument is the URL path and must be present; the others go to curl as they are. On
// failure the returned text holds curl's message in place of a reply body.
std::string orthanc_server::rest(const std::vector<std::string>& arguments,
                                 bool& ok) const {
  std::vector<std::string> command = {
      "curl",
      "--silent",
      "--show-error",
      "--fail",
      "--max-time",
      "120",
      "http://127.0.0.1:" + std::to_string(http_port_) + arguments[0]};
  command.insert(command.end(), arguments.begin() + 1, arguments.end());
  // The limit is longer than curl's own 120 seconds, so curl can give up first and report why.
  const tool_run run = run_tool(command, 150);
  ok = run.exit_status == 0;
  return run.output;
}

// Registers the node as the modality "gradcal", the name send_all_to_node uses, so this call must
// come first. The error text receives the reply on success as well.
bool orthanc_server::add_node(const std::string& title, int port,
                              std::string& error) {
  bool ok = false;
  error =
      rest({"/modalities/gradcal", "-X", "PUT", "--data",
            "{\"AET\": \"" + title + "\", \"Host\": \"127.0.0.1\", \"Port\": " +
                std::to_string(port) + "}"},
           ok);
  return ok;
}

bool orthanc_server::upload(const std::string& file, std::string& error) {
  bool ok = false;
  // The @ makes curl read the body from the file, and --data-binary sends it unchanged, where
  // plain --data would strip line breaks.
  error = rest({"/instances", "-X", "POST", "--data-binary", "@" + file}, ok);
  return ok;
}

bool orthanc_server::send_all_to_node(std::string& error) {
  bool ok = false;
  const std::string instances = rest({"/instances"}, ok);
  if (!ok) {
    error = instances;
    return false;
  }
  // The instance list is already a JSON array, so it goes into the request as it stands. The
  // synchronous mode holds the reply until the transfer is done, so ok reflects its outcome.
  error = rest({"/modalities/gradcal/store", "-X", "POST", "--data",
                "{\"Resources\": " + instances + ", \"Synchronous\": true}"},
               ok);
  return ok;
}

}  // namespace gradcal_test
