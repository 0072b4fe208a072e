// The peers of the DICOM node tests: DCMTK's command-line senders, a raw
// TCP client for broken peers, and an Orthanc PACS run as a child process.
// Everything listens and connects on 127.0.0.1 only.
#ifndef GRADIENT_CALIBRATION_TESTS_NETWORK_PEERS_H_
#define GRADIENT_CALIBRATION_TESTS_NETWORK_PEERS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace gradcal_test {

// Returns the full path of `name` found on PATH, or "" when it is not
// installed.
std::string find_tool(const std::string& name);

// A port on 127.0.0.1 that was free a moment ago.
int free_port();

struct tool_run {
  int exit_status = -1;  // -1 when killed or not started
  std::string output;    // standard output and standard error together
};

// Runs `arguments` (the program first, found on PATH) with no standard
// input, killing it after `seconds`.
tool_run run_tool(const std::vector<std::string>& arguments, int seconds = 60);

// Starts `arguments` with its output into the file `log` and its input from
// the file `input`; with `err_log`, standard error goes there instead.
// Returns its process id, or -1.
pid_t start_tool(const std::vector<std::string>& arguments,
                 const std::string& log, const std::string& input = "/dev/null",
                 const std::string& err_log = "");

// Waits up to `seconds` for `pid` to end; returns its exit status, or -1
// when it was killed by a signal or did not end (it is then killed).
int wait_tool(pid_t pid, int seconds);

// A TCP connection to 127.0.0.1:`port`, sending without Nagle's delay; -1
// when it cannot be made.
int connect_loopback(int port);

// Sends `bytes` on `socket`; returns false when not all of them went.
bool send_all(int socket, const std::string& bytes);

// Reads what arrives on `socket` until the peer closes or `seconds` pass.
std::string read_until_closed(int socket, int seconds);

// An A-ASSOCIATE-RQ PDU calling `called` from `calling`, with one
// presentation context per abstract syntax, each offering `syntaxes` in
// that order (implicit little endian when none are given).
std::string associate_request(const std::string& called,
                              const std::string& calling,
                              const std::vector<std::string>& abstract_syntaxes,
                              const std::vector<std::string>& syntaxes = {});

// The transfer syntax that an A-ASSOCIATE-AC PDU accepts for its first
// presentation context, or "" when it accepts none or is no such PDU.
std::string accepted_syntax(const std::string& pdu);

// A P-DATA-TF PDU with one PDV of `context` holding `fragment`;
// `control` is the PDV's message control header (bit 0 command, bit 1 last).
std::string data_pdu(unsigned char context, unsigned char control,
                     const std::string& fragment);

// The command set of a C-STORE request, implicit little endian, for an MR
// image whose data set follows.
std::string store_command(const std::string& sop_instance);

// The answer to a C-STORE request as a raw peer reads it: its Status
// (-1 when no answer came) and its Error Comment.
struct store_answer {
  int status = -1;
  std::string comment;
};

// Opens an association to 127.0.0.1:`port` calling "GRADCAL" from "RAW",
// offering MR Image Storage in implicit little endian; returns the socket,
// or -1 when it was not accepted.
int open_association(int port);

// Sends a C-STORE request on `socket` (an association from
// open_association) whose command names `sop_instance`, then `data_set`
// (implicit little endian, without meta information) in fragments of 16 KiB,
// and reads the answer within `seconds`.
store_answer store_raw(int socket, const std::string& sop_instance,
                       const std::string& data_set, int seconds = 20);

// The data set of a DICOM file written in implicit little endian: its bytes
// after the preamble and the file meta information.
std::string data_set_of(const std::string& file_bytes);

// Orthanc, the PACS, started with a configuration file written into `folder`
// (which must exist): DICOM and HTTP on 127.0.0.1, storage in the folder.
class orthanc_server {
 public:
  // Starts it and waits until its REST API answers; `started()` tells.
  explicit orthanc_server(const std::string& folder);
  ~orthanc_server();
  orthanc_server(const orthanc_server&) = delete;
  orthanc_server& operator=(const orthanc_server&) = delete;

  bool started() const { return started_; }
  const std::string& log() const { return log_; }

  // Makes the node at 127.0.0.1:`port` with `title` known to Orthanc as
  // the modality "gradcal". Returns false with `error`.
  bool add_node(const std::string& title, int port, std::string& error);
  // Uploads one DICOM file; returns false with `error`.
  bool upload(const std::string& file, std::string& error);
  // Sends every instance it holds to the node in one association. Returns
  // false with `error` (the REST answer) when Orthanc says it failed.
  bool send_all_to_node(std::string& error);

 private:
  std::string rest(const std::vector<std::string>& curl_arguments,
                   bool& ok) const;

  std::string folder_;
  std::string log_;
  int http_port_ = 0;
  pid_t pid_ = -1;
  bool started_ = false;
};

}  // namespace gradcal_test

#endif  // GRADIENT_CALIBRATION_TESTS_NETWORK_PEERS_H_
