#include "network/dicom_node.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <set>
#include <utility>

#include "dicom/dicom_images.h"

// DCMTK's headers are configured by osconfig.h, which must come first.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dcmtk/dcmnet/dul.h>
#include <dcmtk/oflog/oflog.h>

namespace gradcal {
namespace {

using clock_type = std::chrono::steady_clock;

// The largest P-DATA PDU asked of a peer.
constexpr long receive_pdu_bytes = 65536;
// Room for everything of an image's data set but its pixels.
constexpr std::size_t header_margin_bytes = std::size_t{16} << 20;
constexpr char dicom_application_context[] = "1.2.840.10008.3.1.1.1";
// The implementation that wrote a kept file, in its meta information.
constexpr char implementation_class_uid[] =
    "2.25.190823712648172964019327465110528301977";
constexpr char implementation_version[] = "GRADCAL_1";

// The storage classes taken, and the syntaxes taken for them, in the order
// of preference: uncompressed first, then the lossless compressions the
// reader decodes.
const char* storage_classes[] = {UID_MRImageStorage,
                                 UID_EnhancedMRImageStorage};
const char* storage_syntaxes[] = {
    UID_LittleEndianExplicitTransferSyntax,
    UID_LittleEndianImplicitTransferSyntax,
    UID_BigEndianExplicitTransferSyntax,
    UID_DeflatedExplicitVRLittleEndianTransferSyntax,
    UID_JPEGProcess14SV1TransferSyntax,
    UID_JPEGProcess14TransferSyntax,
    UID_JPEGLSLosslessTransferSyntax,
    UID_RLELosslessTransferSyntax};
const char* echo_classes[] = {UID_VerificationSOPClass};
const char* echo_syntaxes[] = {UID_LittleEndianExplicitTransferSyntax,
                               UID_LittleEndianImplicitTransferSyntax};

// SIGINT and SIGTERM while receiving: the flag ends the run, and the socket
// of the association being served is shut down so that a read waiting on it
// returns at once. shutdown() is safe in a signal handler.
volatile std::sig_atomic_t stop_requested = 0;
std::atomic<int> served_socket{-1};

extern "C" void request_stop(int /*signal*/) {
  stop_requested = 1;
  const int socket = served_socket.load();
  if (socket >= 0) {
    (void)shutdown(socket, SHUT_RDWR);
  }
}

// Installs request_stop for SIGINT and SIGTERM, without restarting calls,
// and ignores SIGPIPE, so that a peer gone away fails a write instead of
// ending the program, and SIGXFSZ, so that a kept file over the size limit
// (ulimit -f) fails its write with EFBIG as on a full disk; puts the
// previous handlers back when it goes.
class stop_signals {
 public:
  stop_signals() {
    stop_requested = 0;
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    (void)sigaction(SIGINT, &action, &old_int_);
    (void)sigaction(SIGTERM, &action, &old_term_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    (void)sigaction(SIGPIPE, &ignore, &old_pipe_);
    (void)sigaction(SIGXFSZ, &ignore, &old_file_size_);
  }
  ~stop_signals() {
    (void)sigaction(SIGINT, &old_int_, nullptr);
    (void)sigaction(SIGTERM, &old_term_, nullptr);
    (void)sigaction(SIGPIPE, &old_pipe_, nullptr);
    (void)sigaction(SIGXFSZ, &old_file_size_, nullptr);
  }
  stop_signals(const stop_signals&) = delete;
  stop_signals& operator=(const stop_signals&) = delete;

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  struct sigaction old_pipe_ {};
  struct sigaction old_file_size_ {};
};

// DCMTK's network layer is set up once: its own log stays silent (every
// fault becomes a note of ours), peers are named by their numeric address
// without a name lookup that could hang, and a socket that stops moving
// data is given up after the time-out.
void set_up_network_layer(int timeout_seconds) {
  static const bool logging_set = [] {
    OFLog::configure(OFLogger::OFF_LOG_LEVEL);
    return true;
  }();
  (void)logging_set;
  dcmDisableGethostbyaddr.set(OFTrue);
  dcmSocketReceiveTimeout.set(timeout_seconds);
  dcmSocketSendTimeout.set(timeout_seconds);
  dcmConnectionTimeout.set(timeout_seconds);
}

// Returns `text` with every byte that is not printable ASCII, and the
// quote and backslash, as '?': a peer's title or UID goes into notes.
std::string printable(const char* text) {
  std::string shown;
  for (const char* c = text; *c != '\0' && shown.size() < 64; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    shown +=
        byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\' ? *c : '?';
  }
  return shown;
}

// An AE title without the spaces that pad it.
std::string trimmed_title(const char* title) {
  std::string text = printable(title);
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) {
    return "";
  }
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::string uid_name(const char* uid) {
  return dcmFindNameOfUID(uid, printable(uid).c_str());
}

std::string system_message(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// One association: the peer's names, and what was refused at negotiation.
struct association_context {
  std::string sender;  // "TITLE at ADDRESS"
  T_ASC_Association* association = nullptr;
};

// The counts of a run.
struct run_counts {
  std::size_t objects = 0;  // handed over
  bool limit_reached = false;
  bool store_failed = false;
  std::set<std::string> senders_named;
};

// Appends `value` as `bytes` little-endian bytes.
void append_little(std::string& out, std::size_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out += static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

// Appends one element of the file meta information, explicit VR little
// endian: a string padded to even length with `pad`.
void append_meta_element(std::string& out, unsigned element, const char* vr,
                         std::string value, char pad) {
  if (value.size() % 2 == 1) {
    value += pad;
  }
  append_little(out, 0x0002, 2);
  append_little(out, element, 2);
  out += vr;
  append_little(out, value.size(), 2);
  out += value;
}

// Returns the head of the object as a file: the preamble, "DICM" and the
// file meta information; the data set as it was sent follows it.
std::string file_head(const std::string& sop_class,
                      const std::string& sop_instance,
                      const std::string& syntax,
                      const std::string& source_title) {
  std::string body;
  append_little(body, 0x0002, 2);
  append_little(body, 0x0001, 2);
  body += "OB";
  append_little(body, 0, 2);
  append_little(body, 2, 4);
  body += '\0';
  body += '\1';
  append_meta_element(body, 0x0002, "UI", sop_class, '\0');
  append_meta_element(body, 0x0003, "UI", sop_instance, '\0');
  append_meta_element(body, 0x0010, "UI", syntax, '\0');
  append_meta_element(body, 0x0012, "UI", implementation_class_uid, '\0');
  append_meta_element(body, 0x0013, "SH", implementation_version, ' ');
  if (!source_title.empty()) {
    append_meta_element(body, 0x0016, "AE", source_title, ' ');
  }
  std::string head(128, '\0');
  head += "DICM";
  append_little(head, 0x0002, 2);
  append_little(head, 0x0000, 2);
  head += "UL";
  append_little(head, 4, 2);
  append_little(head, body.size(), 4);
  head += body;
  return head;
}

enum class data_set_result { complete, too_large, no_memory, broken };

// Reads the data set that follows a C-STORE request onto the end of
// `bytes`, PDV by PDV, giving up once it would pass `largest` bytes. `why`
// says what broke.
data_set_result read_data_set(T_ASC_Association* association,
                              T_ASC_PresentationContextID context,
                              const node_settings& settings,
                              std::size_t largest, object_bytes& bytes,
                              std::string& why) {
  std::size_t received = 0;
  for (;;) {
    DUL_PDV pdv{};
    OFCondition condition = DUL_NextPDV(&association->DULassociation, &pdv);
    if (condition == DUL_NOPDVS) {
      // Every fragment of the last PDU is taken: the next PDU, reported as
      // a condition of its own, must bring at least one more. One that
      // brings none would be offered again and again.
      condition = DUL_ReadPDVs(&association->DULassociation, nullptr,
                               DUL_NOBLOCK, settings.timeout_seconds);
      if (condition.bad() && condition != DUL_PDATAPDUARRIVED) {
        why = condition == DUL_READTIMEOUT
                  ? "it sent nothing for " +
                        std::to_string(settings.timeout_seconds) + " s"
                  : std::string("the connection broke: ") + condition.text();
        return data_set_result::broken;
      }
      condition = DUL_NextPDV(&association->DULassociation, &pdv);
    }
    if (condition.bad()) {
      why = std::string("a broken data fragment: ") + condition.text();
      return data_set_result::broken;
    }
    if (pdv.pdvType != DUL_DATASETPDV || pdv.presentationContextID != context) {
      why = "a command or another context came in the middle of an object";
      return data_set_result::broken;
    }
    if (pdv.fragmentLength > largest - received) {
      return data_set_result::too_large;
    }
    const auto* data = static_cast<const unsigned char*>(pdv.data);
    if (pdv.fragmentLength > 0 && data == nullptr) {
      why = "a data fragment without data";
      return data_set_result::broken;
    }
    if (!bytes.append(data, pdv.fragmentLength)) {
      return data_set_result::no_memory;
    }
    received += pdv.fragmentLength;
    if (pdv.lastPDV) {
      return data_set_result::complete;
    }
  }
}

// The longest Error Comment an answer carries.
constexpr std::size_t longest_error_comment = 64;

// Sends the answer to a C-STORE request, with `comment`, when not empty, as
// its Error Comment (made printable and cut to 64 characters).
void answer_store(T_ASC_Association* association,
                  T_ASC_PresentationContextID context,
                  T_DIMSE_C_StoreRQ& request, DIC_US status,
                  const std::string& comment = {}) {
  T_DIMSE_C_StoreRSP response{};
  response.MessageIDBeingRespondedTo = request.MessageID;
  response.DimseStatus = status;
  response.DataSetType = DIMSE_DATASET_NULL;
  OFStandard::strlcpy(response.AffectedSOPClassUID, request.AffectedSOPClassUID,
                      sizeof response.AffectedSOPClassUID);
  OFStandard::strlcpy(response.AffectedSOPInstanceUID,
                      request.AffectedSOPInstanceUID,
                      sizeof response.AffectedSOPInstanceUID);
  response.opts = O_STORE_AFFECTEDSOPCLASSUID | O_STORE_AFFECTEDSOPINSTANCEUID;
  DcmDataset detail;
  DcmDataset* detail_given = nullptr;
  if (!comment.empty()) {
    std::string text = printable(comment.c_str());
    text.resize(std::min(text.size(), longest_error_comment));
    if (detail.putAndInsertString(DCM_ErrorComment, text.c_str()).good()) {
      detail_given = &detail;
    }
  }
  (void)DIMSE_sendStoreResponse(association, context, &request, &response,
                                detail_given);
}

enum class served { go_on, abort };

// Handles one C-STORE request: reads its object whole, hands it over, and
// answers as the receiver took it.
served store(const association_context& peer, T_ASC_PresentationContextID id,
             T_DIMSE_C_StoreRQ& request, const node_settings& settings,
             node_receiver& receiver, run_counts& counts) {
  T_ASC_PresentationContext context{};
  if (ASC_findAcceptedPresentationContext(peer.association->params, id,
                                          &context)
          .bad()) {
    receiver.note(peer.sender +
                  " used a presentation context that was not "
                  "accepted; the association was aborted");
    return served::abort;
  }
  if (counts.objects >= settings.most_images) {
    receiver.note(peer.sender + " sent more than " +
                  std::to_string(settings.most_images) +
                  " images, the most one run takes (--max-images); the "
                  "association was aborted and receiving ended");
    counts.limit_reached = true;
    return served::abort;
  }
  const std::size_t largest = settings.largest_object_bytes != 0
                                  ? settings.largest_object_bytes
                                  : largest_received_object();
  received_object object;
  object.sender = peer.sender;
  object.sop_class = context.abstractSyntax;
  object.sop_instance = printable(request.AffectedSOPInstanceUID);
  object.transfer_syntax = context.acceptedTransferSyntax;
  const std::string head = file_head(
      object.sop_class, object.sop_instance, object.transfer_syntax,
      trimmed_title(peer.association->params->DULparams.callingAPTitle));
  std::string why;
  data_set_result read = data_set_result::no_memory;
  if (object.file.append(reinterpret_cast<const unsigned char*>(head.data()),
                         head.size())) {
    read = read_data_set(peer.association, id, settings, largest, object.file,
                         why);
  }
  switch (read) {
    case data_set_result::complete:
      break;
    case data_set_result::too_large:
      receiver.note(peer.sender + " sent an object larger than " +
                    std::to_string(largest >> 20) +
                    " MiB, the most an image may take; the association was "
                    "aborted");
      return served::abort;
    case data_set_result::no_memory:
      receiver.note(peer.sender +
                    " sent an object for which there was no memory; the "
                    "association was aborted");
      return served::abort;
    case data_set_result::broken:
      receiver.note(peer.sender + " stopped in the middle of an object (" +
                    why + "); the part received was dropped");
      return served::abort;
  }
  if (std::strcmp(request.AffectedSOPClassUID, context.abstractSyntax) != 0 ||
      !is_valid_uid(request.AffectedSOPInstanceUID)) {
    receiver.note(peer.sender + " sent an object (SOP Instance UID \"" +
                  object.sop_instance +
                  "\") whose SOP class or instance UID is not valid for its "
                  "context; it was refused");
    answer_store(peer.association, id, request,
                 STATUS_STORE_Error_DataSetDoesNotMatchSOPClass,
                 "command's SOP class or instance UID not valid for context");
    return served::go_on;
  }
  const take_status taken = receiver.take(object);
  object.file.clear();
  ++counts.objects;
  switch (taken.fault) {
    case take_fault::none:
      answer_store(peer.association, id, request, STATUS_Success);
      return served::go_on;
    case take_fault::not_its_command:
      answer_store(peer.association, id, request,
                   STATUS_STORE_Error_DataSetDoesNotMatchSOPClass,
                   taken.phrase);
      return served::go_on;
    case take_fault::refused:
      answer_store(peer.association, id, request,
                   STATUS_STORE_Error_CannotUnderstand, taken.phrase);
      return served::go_on;
    case take_fault::not_kept:
      break;
  }
  counts.store_failed = true;
  answer_store(peer.association, id, request,
               STATUS_STORE_Refused_OutOfResources, taken.phrase);
  return served::abort;
}

// Serves the messages of an accepted association until the peer releases
// it, aborts it, or breaks a rule.
void serve_messages(const association_context& peer,
                    const node_settings& settings, node_receiver& receiver,
                    run_counts& counts) {
  T_ASC_Association* const association = peer.association;
  for (;;) {
    T_DIMSE_Message message{};
    T_ASC_PresentationContextID id = 0;
    const OFCondition condition =
        DIMSE_receiveCommand(association, DIMSE_NONBLOCKING,
                             settings.timeout_seconds, &id, &message, nullptr);
    if (condition == DUL_PEERREQUESTEDRELEASE) {
      (void)ASC_acknowledgeRelease(association);
      return;
    }
    if (condition == DUL_PEERABORTEDASSOCIATION) {
      return;
    }
    if (condition.bad()) {
      receiver.note(peer.sender + " was aborted: " +
                    (condition == DIMSE_NODATAAVAILABLE
                         ? "it sent nothing for " +
                               std::to_string(settings.timeout_seconds) + " s"
                         : std::string("its message could not be read: ") +
                               condition.text()));
      (void)ASC_abortAssociation(association);
      return;
    }
    served next = served::go_on;
    switch (message.CommandField) {
      case DIMSE_C_ECHO_RQ:
        (void)DIMSE_sendEchoResponse(association, id, &message.msg.CEchoRQ,
                                     STATUS_Success, nullptr);
        break;
      case DIMSE_C_STORE_RQ:
        next =
            store(peer, id, message.msg.CStoreRQ, settings, receiver, counts);
        break;
      default:
        receiver.note(peer.sender +
                      " asked for a service other than storage "
                      "and verification; it was aborted");
        next = served::abort;
        break;
    }
    if (stop_requested != 0 || next == served::abort) {
      (void)ASC_abortAssociation(association);
      return;
    }
  }
}

// Returns the names of the syntaxes a context offered, for a note.
std::string offered_syntaxes(const T_ASC_PresentationContext& context) {
  std::string names;
  for (int i = 0; i < context.transferSyntaxCount; ++i) {
    names +=
        (i == 0 ? "" : ", ") + uid_name(context.proposedTransferSyntaxes[i]);
  }
  return names;
}

// Counts the contexts refused at negotiation in one note: those of classes
// other than MR images and verification, and those whose syntaxes the reader
// cannot read or would read with loss.
void note_refused_contexts(const association_context& peer,
                           node_receiver& receiver) {
  T_ASC_Parameters* const params = peer.association->params;
  std::map<std::string, std::size_t> other_classes;
  std::map<std::string, std::size_t> other_syntaxes;
  const int count = ASC_countPresentationContexts(params);
  for (int i = 0; i < count; ++i) {
    T_ASC_PresentationContext context{};
    if (ASC_getPresentationContext(params, i, &context).bad()) {
      continue;
    }
    if (context.resultReason == ASC_P_ABSTRACTSYNTAXNOTSUPPORTED) {
      ++other_classes[uid_name(context.abstractSyntax)];
    } else if (context.resultReason == ASC_P_TRANSFERSYNTAXESNOTSUPPORTED) {
      ++other_syntaxes[uid_name(context.abstractSyntax) + " in " +
                       offered_syntaxes(context)];
    }
  }
  std::string text;
  if (!other_classes.empty()) {
    // A sender that offers every class it knows gets a short count: the
    // first few classes by name, the rest by number.
    constexpr std::size_t classes_named = 3;
    std::size_t contexts = 0;
    std::string names;
    std::size_t named = 0;
    for (const auto& refused : other_classes) {
      contexts += refused.second;
      if (named < classes_named) {
        names += (named == 0 ? "" : ", ") + refused.first;
        ++named;
      }
    }
    if (other_classes.size() > classes_named) {
      names += " and " + std::to_string(other_classes.size() - classes_named) +
               " more";
    }
    text = std::to_string(contexts) + " of " + names +
           (other_classes.size() == 1 ? ", which is not an MR image"
                                      : ", which are not MR images");
  }
  for (const auto& refused : other_syntaxes) {
    text += (text.empty() ? "" : "; ") + std::to_string(refused.second) +
            " of " + refused.first +
            ", a syntax that is lossy or that this program does not read";
  }
  if (!text.empty()) {
    receiver.note(peer.sender + ": refused at negotiation: " + text);
  }
}

// Returns true when `title` is among the accepted ones (all, when none are
// given).
bool calling_title_accepted(const node_settings& settings,
                            const std::string& title) {
  if (settings.calling_titles.empty()) {
    return true;
  }
  for (const std::string& accepted : settings.calling_titles) {
    if (accepted == title) {
      return true;
    }
  }
  return false;
}

void reject(T_ASC_Association* association, T_ASC_RejectParametersReason why) {
  T_ASC_RejectParameters parameters = {ASC_RESULT_REJECTEDPERMANENT,
                                       ASC_SOURCE_SERVICEUSER, why};
  (void)ASC_rejectAssociation(association, &parameters);
}

// Checks the association's titles and context, and negotiates its
// presentation contexts. Returns false, after rejecting it with a note, when
// it cannot be served.
bool negotiate(const association_context& peer, const node_settings& settings,
               node_receiver& receiver, run_counts& counts) {
  T_ASC_Parameters* const params = peer.association->params;
  const std::string called = trimmed_title(params->DULparams.calledAPTitle);
  const std::string calling = trimmed_title(params->DULparams.callingAPTitle);
  char context_name[DUL_LEN_NAME + 1] = "";
  (void)ASC_getApplicationContextName(params, context_name,
                                      sizeof context_name);
  if (std::strcmp(context_name, dicom_application_context) != 0) {
    receiver.note(peer.sender +
                  " was rejected: it asked for the application "
                  "context \"" +
                  printable(context_name) + "\", not DICOM's");
    reject(peer.association, ASC_REASON_SU_APPCONTEXTNAMENOTSUPPORTED);
    return false;
  }
  if (called != settings.title) {
    receiver.note(peer.sender + " was rejected: it called the title \"" +
                  called + "\", and this node is \"" + settings.title + "\"");
    reject(peer.association, ASC_REASON_SU_CALLEDAETITLENOTRECOGNIZED);
    return false;
  }
  if (!calling_title_accepted(settings, calling)) {
    receiver.note(peer.sender +
                  " was rejected: its calling title is not one that "
                  "--accept-from names");
    reject(peer.association, ASC_REASON_SU_CALLINGAETITLENOTRECOGNIZED);
    return false;
  }
  OFCondition condition = ASC_acceptContextsWithPreferredTransferSyntaxes(
      params, storage_classes, 2, storage_syntaxes,
      static_cast<int>(sizeof storage_syntaxes / sizeof *storage_syntaxes));
  if (condition.good()) {
    condition = ASC_acceptContextsWithPreferredTransferSyntaxes(
        params, echo_classes, 1, echo_syntaxes, 2);
  }
  note_refused_contexts(peer, receiver);
  if (condition.bad() || ASC_countAcceptedPresentationContexts(params) == 0) {
    receiver.note(peer.sender +
                  " was rejected: it offered nothing that this "
                  "node takes (MR images or verification)");
    reject(peer.association, ASC_REASON_SU_NOREASON);
    return false;
  }
  if (counts.senders_named.insert(peer.sender).second) {
    receiver.note("receiving from " + peer.sender);
  }
  return true;
}

// The numeric address of a connected socket's peer.
std::string peer_address(int socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) !=
      0) {
    return "an unknown address";
  }
  char text[INET6_ADDRSTRLEN] = "";
  const void* where =
      address.ss_family == AF_INET6
          ? static_cast<const void*>(
                &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr)
          : static_cast<const void*>(
                &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr);
  if (inet_ntop(address.ss_family, where, text, sizeof text) == nullptr) {
    return "an unknown address";
  }
  return text;
}

// Serves one connection on `network`: the association request, then its
// messages. The socket is closed when it returns.
void serve(T_ASC_Network* network, int socket, const node_settings& settings,
           node_receiver& receiver, run_counts& counts) {
  const std::string address = peer_address(socket);
  served_socket.store(socket);
  dcmExternalSocketHandle.set(socket);
  association_context peer;
  const OFCondition condition = ASC_receiveAssociation(
      network, &peer.association, receive_pdu_bytes, nullptr, nullptr, OFFalse,
      DUL_NOBLOCK, settings.timeout_seconds);
  dcmExternalSocketHandle.set(DCMNET_INVALID_SOCKET);
  if (peer.association == nullptr) {
    // Nothing took the socket over.
    (void)close(socket);
  } else if (condition.bad()) {
    receiver.note("a connection from " + address +
                  " was closed: no valid association request (" +
                  condition.text() + ")");
    (void)ASC_dropAssociation(peer.association);
  } else {
    const std::string title =
        trimmed_title(peer.association->params->DULparams.callingAPTitle);
    peer.sender = (title.empty() ? std::string("an untitled peer") : title) +
                  " at " + address;
    if (negotiate(peer, settings, receiver, counts) &&
        ASC_acknowledgeAssociation(peer.association).good()) {
      serve_messages(peer, settings, receiver, counts);
    }
    (void)ASC_dropSCPAssociation(peer.association, settings.timeout_seconds);
  }
  if (peer.association != nullptr) {
    (void)ASC_destroyAssociation(&peer.association);
  }
  served_socket.store(-1);
}

// A network layer that never listens itself: each connection is handed to
// it as an accepted socket.
T_ASC_Network* network_without_listener(int placeholder_socket,
                                        int timeout_seconds) {
  set_up_network_layer(timeout_seconds);
  dcmExternalSocketHandle.set(placeholder_socket);
  T_ASC_Network* network = nullptr;
  const OFCondition condition =
      ASC_initializeNetwork(NET_ACCEPTOR, 0, timeout_seconds, &network);
  dcmExternalSocketHandle.set(DCMNET_INVALID_SOCKET);
  if (condition.bad()) {
    return nullptr;
  }
  return network;
}

// Fills `address` with the address to listen on. Returns false when `text`
// is no numeric address.
bool listen_address(const std::string& text, int port,
                    sockaddr_storage& address, socklen_t& length) {
  address = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  const auto network_port = htons(static_cast<std::uint16_t>(port));
  if (text.empty()) {
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_any;
    v6->sin6_port = network_port;
    length = sizeof *v6;
    return true;
  }
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = network_port;
    length = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = network_port;
    length = sizeof *v6;
    return true;
  }
  return false;
}

// Binds a listening socket, or returns -1 with `why`. Without an address it
// listens on all, IPv6 and IPv4 alike, or on all IPv4 ones where the machine
// has no IPv6.
int bind_listener(const node_settings& settings, std::string& why) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!listen_address(settings.address, settings.port, address, length)) {
    why = "\"" + settings.address + "\" is not a numeric IP address";
    return -1;
  }
  int socket_fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_fd < 0 && settings.address.empty()) {
    (void)listen_address("0.0.0.0", settings.port, address, length);
    socket_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (socket_fd < 0) {
    why = system_message("cannot open a network socket", errno);
    return -1;
  }
  const int yes = 1;
  const int no = 0;
  (void)setsockopt(socket_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (address.ss_family == AF_INET6 && settings.address.empty()) {
    (void)setsockopt(socket_fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  }
  const std::string where =
      settings.address.empty()
          ? "port " + std::to_string(settings.port)
          : settings.address + " port " + std::to_string(settings.port);
  if (bind(socket_fd, reinterpret_cast<const sockaddr*>(&address), length) !=
          0 ||
      listen(socket_fd, 8) != 0) {
    const int error = errno;
    if (error == EADDRINUSE) {
      why = "cannot listen on " + where + ": it is already in use";
    } else if (error == EACCES || error == EPERM) {
      why = "cannot listen on " + where +
            ": ports below 1024 need the right to bind them (root, or the "
            "capability CAP_NET_BIND_SERVICE)";
    } else if (error == EADDRNOTAVAIL) {
      why = "cannot listen on " + where +
            ": the address is not one of this machine's";
    } else {
      why = system_message("cannot listen on " + where, error);
    }
    (void)close(socket_fd);
    return -1;
  }
  return socket_fd;
}

}  // namespace

struct dicom_node::state {
  node_settings settings;
  int listener = -1;
  T_ASC_Network* network = nullptr;

  state() = default;
  state(const state&) = delete;
  state& operator=(const state&) = delete;
  ~state() {
    if (network != nullptr) {
      (void)ASC_dropNetwork(&network);
    }
    if (listener >= 0) {
      (void)close(listener);
    }
  }
};

object_bytes::~object_bytes() { clear(); }

object_bytes::object_bytes(const object_bytes& other) {
  if (!append(other.data_, other.size_)) {
    throw std::bad_alloc();
  }
}

object_bytes& object_bytes::operator=(const object_bytes& other) {
  if (this != &other) {
    object_bytes copy(other);
    *this = std::move(copy);
  }
  return *this;
}

object_bytes::object_bytes(object_bytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

object_bytes& object_bytes::operator=(object_bytes&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

bool object_bytes::append(const unsigned char* data, std::size_t size) {
  if (size == 0) {
    return true;
  }
  if (size > capacity_ - size_) {
    constexpr std::size_t step = std::size_t{1} << 20;
    if (size > std::numeric_limits<std::size_t>::max() - size_ - step) {
      return false;
    }
    const std::size_t wanted = (size_ + size + step - 1) / step * step;
#ifdef __linux__
    void* block = data_ == nullptr
                      ? mmap(nullptr, wanted, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                      : mremap(data_, capacity_, wanted, MREMAP_MAYMOVE);
    if (block == MAP_FAILED) {
      return false;
    }
#else
    void* block = std::realloc(data_, wanted);
    if (block == nullptr) {
      return false;
    }
#endif
    data_ = static_cast<unsigned char*>(block);
    capacity_ = wanted;
  }
  std::memcpy(data_ + size_, data, size);
  size_ += size;
  return true;
}

void object_bytes::clear() {
  if (data_ != nullptr) {
#ifdef __linux__
    (void)munmap(data_, capacity_);
#else
    std::free(data_);
#endif
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

std::size_t largest_received_object() {
  return most_pixels_per_file * 2 + header_margin_bytes;
}

node_status dicom_node::open(const node_settings& settings,
                             std::unique_ptr<dicom_node>& node) {
  auto opened = std::make_unique<state>();
  opened->settings = settings;
  std::string why;
  opened->listener = bind_listener(settings, why);
  if (opened->listener < 0) {
    return {node_outcome::cannot_listen, why};
  }
  opened->network =
      network_without_listener(opened->listener, settings.timeout_seconds);
  if (opened->network == nullptr) {
    return {node_outcome::failed, "the DICOM network layer cannot start"};
  }
  node.reset(new dicom_node(std::move(opened)));
  return {};
}

dicom_node::dicom_node(std::unique_ptr<state> state)
    : state_(std::move(state)) {}

dicom_node::~dicom_node() = default;

int dicom_node::port() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address),
                  &length) != 0) {
    return 0;
  }
  return ntohs(address.ss_family == AF_INET6
                   ? reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port
                   : reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

node_status dicom_node::receive(node_receiver& receiver) {
  const stop_signals signals;
  const node_settings& settings = state_->settings;
  run_counts counts;
  const clock_type::time_point start = clock_type::now();
  clock_type::time_point last_closed = start;
  node_status status;
  for (;;) {
    const bool any = counts.objects > 0;
    const clock_type::time_point end =
        any ? last_closed + std::chrono::seconds(settings.idle_seconds)
            : start + std::chrono::seconds(settings.wait_seconds);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - clock_type::now())
                          .count();
    if (stop_requested != 0) {
      status = {node_outcome::interrupted, "interrupted while receiving"};
      break;
    }
    if (left <= 0) {
      if (!any) {
        status = {node_outcome::nothing_arrived,
                  "no image arrived within " +
                      std::to_string(settings.wait_seconds) + " s (--wait)"};
      }
      break;
    }
    receiver.waiting(static_cast<int>((left + 999) / 1000));
    pollfd waiting_for{state_->listener, POLLIN, 0};
    const int ready = poll(&waiting_for, 1,
                           static_cast<int>(std::min<long long>(left, 1000)));
    if (ready <= 0) {
      continue;
    }
    const int connection =
        accept4(state_->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      continue;
    }
    serve(state_->network, connection, settings, receiver, counts);
    last_closed = clock_type::now();
    if (counts.store_failed) {
      status = {node_outcome::store_failed,
                "a received image could not be kept; receiving ended"};
      break;
    }
    if (counts.limit_reached) {
      status = {node_outcome::limit_reached, ""};
      break;
    }
  }
  (void)ASC_dropNetwork(&state_->network);
  state_->network = nullptr;
  (void)close(state_->listener);
  state_->listener = -1;
  return status;
}

bool is_valid_uid(const std::string& text) {
  if (text.empty() || text.size() > 64) {
    return false;
  }
  std::size_t component_start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      const std::size_t length = i - component_start;
      if (length == 0 || (length > 1 && text[component_start] == '0')) {
        return false;
      }
      component_start = i + 1;
    } else if (text[i] < '0' || text[i] > '9') {
      return false;
    }
  }
  return true;
}

void serve_connection(int socket, const node_settings& settings,
                      node_receiver& receiver) {
  T_ASC_Network* network =
      network_without_listener(socket, settings.timeout_seconds);
  if (network == nullptr) {
    (void)close(socket);
    return;
  }
  run_counts counts;
  serve(network, socket, settings, receiver, counts);
  (void)ASC_dropNetwork(&network);
}

}  // namespace gradcal
