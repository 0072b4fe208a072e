#include "network/dicom_node.h"

#ifdef __linux__
#include <sys/mman.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "dicom/dicom_images.h"
#include "network/native_sockets.h"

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

// What a peer can make the node note again and again: each kind is counted
// by peer and told once, with the count, so that the notes stay bounded
// whatever a peer does.
enum class note_kind {
  receiving,  // "receiving from ...", once per sender
  no_request,
  bad_request,
  application_context,
  called_title,
  calling_title,
  nothing_offered,
  refused_contexts,
  turned_away,
  aborted,
  refused_object,
};

// How a kind is told when it came more than once: "<address>: <what> N
// times (<why>)".
struct note_summary {
  const char* what;
  const char* why;
};

note_summary summary_of(note_kind kind) {
  switch (kind) {
    case note_kind::receiving:
      break;
    case note_kind::no_request:
      return {"a connection closed", "before sending an association request"};
    case note_kind::bad_request:
      return {"a connection was closed", "no valid association request"};
    case note_kind::application_context:
      return {"the association was rejected",
              "an application context other than DICOM's"};
    case note_kind::called_title:
      return {"the association was rejected", "wrong called AE title"};
    case note_kind::calling_title:
      return {"the association was rejected",
              "a calling AE title that --accept-from does not name"};
    case note_kind::nothing_offered:
      return {"the association was rejected",
              "nothing offered that this node takes"};
    case note_kind::refused_contexts:
      return {"presentation contexts were refused",
              "classes or syntaxes that this node does not take"};
    case note_kind::turned_away:
      return {"a connection was turned away", "no free place"};
    case note_kind::aborted:
      return {"an association was aborted", "a rule broken or a deadline met"};
    case note_kind::refused_object:
      return {"an object was refused", "not what its command says"};
  }
  return {"", ""};
}

// The notes of a run, counted by peer and kind. Holds at most
// most_note_entries of them; what comes beyond is counted in one last note.
class note_book {
  // One kind of note from one peer: the first text, and how often it came.
  struct entry {
    std::string address;
    note_kind kind;
    std::string text;
    std::size_t count;
  };

 public:
  // Notes `text` about the peer at `address`, or counts it when a note of
  // that kind came from there before. `sender` tells senders at one address
  // apart, for the kind "receiving".
  void add(const std::string& address, note_kind kind, const std::string& text,
           const std::string& sender = {}) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::string key =
        address + '\n' + std::to_string(static_cast<int>(kind)) + '\n' +
        (kind == note_kind::receiving ? sender : std::string());
    const auto known = index_.find(key);
    if (known != index_.end()) {
      ++entries_[known->second].count;
      return;
    }
    if (entries_.size() >= most_note_entries) {
      ++left_out_;
      return;
    }
    index_.emplace(key, entries_.size());
    entries_.push_back({address, kind, text, 1});
  }

  // Hands every note to `receiver`, by peer address, then kind, then text,
  // whatever the order in which the peers came or were served side by
  // side, and forgets them.
  void tell(node_receiver& receiver) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const entry& a, const entry& b) {
                       if (a.address != b.address) {
                         return a.address < b.address;
                       }
                       if (a.kind != b.kind) {
                         return a.kind < b.kind;
                       }
                       return a.text < b.text;
                     });
    for (const entry& note : entries_) {
      if (note.count == 1 || note.kind == note_kind::receiving) {
        receiver.note(note.text);
        continue;
      }
      const note_summary summary = summary_of(note.kind);
      receiver.note(note.address + ": " + summary.what + " " +
                    std::to_string(note.count) + " times (" + summary.why +
                    "); the first time: " + note.text);
    }
    if (left_out_ > 0) {
      receiver.note(std::to_string(left_out_) +
                    " more notes, of other peers or kinds, were left out");
    }
    entries_.clear();
    index_.clear();
    left_out_ = 0;
  }

 private:
  static constexpr std::size_t most_note_entries = 64;
  std::mutex mutex_;
  std::vector<entry> entries_;
  std::map<std::string, std::size_t> index_;
  std::size_t left_out_ = 0;
};

// The least rate at which an object must arrive after its first time-out
// (30 s): a slow link is served, a trickle is not.
constexpr std::size_t least_object_bytes_per_second = std::size_t{64} << 10;

// Why an association's socket was shut down from outside.
enum class cut_reason { none, deadline, run_ended };

// One connection being served on a thread of its own. The loop that
// accepts connections watches its deadline and shuts its socket down when
// the deadline passes or the run ends; it does so through a duplicate of the
// socket, so that it never reaches a descriptor that the network layer has
// closed and the system has given to another connection.
struct connection {
  native_socket socket = no_socket;  // the network layer's, which closes it
  native_socket watch = no_socket;   // the duplicate, closed when the thread
                                     // has ended
  std::string address;
  clock_type::time_point accepted;
  std::atomic<long long> deadline_ms{0};  // on clock_type, 0: none
  std::atomic<const char*> deadline_name{""};
  std::atomic<cut_reason> cut{cut_reason::none};
  std::atomic<bool> done{false};
  std::thread thread;

  // Sets the deadline of the phase that begins, named as a note says it:
  // "its association request within 30 s".
  void set_deadline(clock_type::time_point when, const char* name) {
    deadline_name.store(name);
    deadline_ms.store(std::chrono::duration_cast<std::chrono::milliseconds>(
                          when.time_since_epoch())
                          .count());
  }

  // Shuts the socket down, once, for `reason`.
  void cut_off(cut_reason reason) {
    cut_reason expected = cut_reason::none;
    if (watch != no_socket && cut.compare_exchange_strong(expected, reason)) {
      shut_down(watch);
    }
  }
};

// What the associations of a run share.
struct run_state {
  run_state(const node_settings& settings_given, node_receiver& receiver_given)
      : settings(settings_given),
        receiver(receiver_given),
        request_deadline("its association request within " +
                         std::to_string(settings.timeout_seconds) +
                         " s of connecting"),
        command_deadline("a whole command within " +
                         std::to_string(2 * settings.timeout_seconds) + " s"),
        object_deadline("its object at " +
                        std::to_string(least_object_bytes_per_second / 1024) +
                        " KiB/s after its first " +
                        std::to_string(settings.timeout_seconds) + " s") {}

  const node_settings& settings;
  node_receiver& receiver;  // called under `mutex` only
  // The deadlines as notes name them.
  const std::string request_deadline;
  const std::string command_deadline;
  const std::string object_deadline;
  std::mutex mutex;         // guards the receiver and the counts
  std::size_t objects = 0;  // handed over
  bool limit_reached = false;
  bool store_failed = false;
  // The run ended: each association stops after its current message.
  std::atomic<bool> ending{false};
  // Why, as a note says it: "--idle passed".
  std::atomic<const char*> end_reason{"the node closed"};
  // Peers turned away or cut short in the middle of an object, by address.
  std::map<std::string, std::size_t> cut_short;
  std::size_t cut_short_total = 0;
  // When image data last arrived, for --idle, in ms on clock_type.
  std::atomic<long long> last_progress_ms{0};
  note_book notes;

  void progress() {
    last_progress_ms.store(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            clock_type::now().time_since_epoch())
            .count());
  }

  // Counts a peer turned away or cut short; bounded like the notes.
  void count_cut_short(const std::string& address) {
    const std::lock_guard<std::mutex> lock(mutex);
    ++cut_short_total;
    if (cut_short.size() < 64 || cut_short.count(address) != 0) {
      ++cut_short[address];
    }
  }
};

// One association: the peer's names, its connection and its run.
struct association_context {
  std::string sender;  // "TITLE at ADDRESS"
  T_ASC_Association* association = nullptr;
  connection* link = nullptr;
  run_state* run = nullptr;

  void note(note_kind kind, const std::string& text) const {
    run->notes.add(link->address, kind, text, sender);
  }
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
// `bytes`, PDV by PDV, giving up once it would pass `largest` bytes.
// Returns what ended it; a broken one's phrase says what broke.
status<data_set_result> read_data_set(const association_context& peer,
                                      T_ASC_PresentationContextID context,
                                      std::size_t largest,
                                      object_bytes& bytes) {
  T_ASC_Association* const association = peer.association;
  const node_settings& settings = peer.run->settings;
  // The object's deadline: the first time-out, then the least rate.
  const clock_type::time_point start = clock_type::now();
  const auto object_deadline = [&](std::size_t received) {
    return start + std::chrono::seconds(settings.timeout_seconds) +
           std::chrono::milliseconds(received * 1000 /
                                     least_object_bytes_per_second);
  };
  const std::string& deadline_text = peer.run->object_deadline;
  peer.link->set_deadline(object_deadline(0), deadline_text.c_str());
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
        return failure(
            data_set_result::broken,
            condition == DUL_READTIMEOUT
                ? "it sent nothing for " +
                      std::to_string(settings.timeout_seconds) + " s"
                : std::string("the connection broke: ") + condition.text());
      }
      condition = DUL_NextPDV(&association->DULassociation, &pdv);
    }
    if (condition.bad()) {
      return failure(
          data_set_result::broken,
          std::string("a broken data fragment: ") + condition.text());
    }
    if (pdv.pdvType != DUL_DATASETPDV || pdv.presentationContextID != context) {
      return failure(
          data_set_result::broken,
          "a command or another context came in the middle of an object");
    }
    if (pdv.fragmentLength > largest - received) {
      return failure(data_set_result::too_large,
                     "larger than the most an image may take");
    }
    const auto* data = static_cast<const unsigned char*>(pdv.data);
    if (pdv.fragmentLength > 0 && data == nullptr) {
      return failure(data_set_result::broken, "a data fragment without data");
    }
    if (!bytes.append(data, pdv.fragmentLength)) {
      return failure(data_set_result::no_memory, "no memory for it");
    }
    // Image data that arrives counts for --idle by the least rate's worth:
    // a trickle does not hold the run open.
    if ((received + pdv.fragmentLength) / least_object_bytes_per_second !=
        received / least_object_bytes_per_second) {
      peer.run->progress();
    }
    received += pdv.fragmentLength;
    peer.link->set_deadline(object_deadline(received), deadline_text.c_str());
    if (pdv.lastPDV) {
      return {};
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

// Why a read of `peer`'s failed, when its socket was cut from outside:
// the deadline it met, or the end of the run; empty otherwise.
std::string cut_text(const association_context& peer) {
  switch (peer.link->cut.load()) {
    case cut_reason::none:
      break;
    case cut_reason::deadline:
      return std::string("it did not send ") + peer.link->deadline_name.load() +
             " (a deadline)";
    case cut_reason::run_ended:
      return std::string("receiving ended: ") + peer.run->end_reason.load();
  }
  return {};
}

// Notes and marks the run full when it holds --max-images already; to be
// called with the run's mutex held. Returns true when it was full.
bool note_if_full(const association_context& peer) {
  run_state& run = *peer.run;
  if (run.objects < run.settings.most_images) {
    return false;
  }
  peer.note(note_kind::aborted,
            peer.sender + " sent more than " +
                std::to_string(run.settings.most_images) +
                " images, the most one run takes (--max-images); the "
                "association was aborted and receiving ended");
  run.limit_reached = true;
  return true;
}

// Checks that a C-STORE request may begin: its context `id` was accepted
// (found into `context`) and the run has room for one more image. Returns
// false, after a note, when the association is to be aborted.
bool store_may_begin(const association_context& peer,
                     T_ASC_PresentationContextID id,
                     T_ASC_PresentationContext& context) {
  if (ASC_findAcceptedPresentationContext(peer.association->params, id,
                                          &context)
          .bad()) {
    peer.note(note_kind::aborted,
              peer.sender +
                  " used a presentation context that was not "
                  "accepted; the association was aborted");
    return false;
  }
  const std::lock_guard<std::mutex> lock(peer.run->mutex);
  return !note_if_full(peer);
}

// Reads the object of a C-STORE request into `object`: its file head for
// the UIDs of `request` and `context`, then its data set within its deadline
// and the largest size an object may take. Returns false, after a note and
// counting the sender as cut short, when it is too large, finds no memory or
// breaks off.
bool read_object(const association_context& peer,
                 T_ASC_PresentationContextID id,
                 const T_ASC_PresentationContext& context,
                 const T_DIMSE_C_StoreRQ& request, received_object& object) {
  run_state& run = *peer.run;
  const std::size_t largest = run.settings.largest_object_bytes != 0
                                  ? run.settings.largest_object_bytes
                                  : largest_received_object();
  object.sender = peer.sender;
  object.sop_class = context.abstractSyntax;
  object.sop_instance = printable(request.AffectedSOPInstanceUID);
  object.transfer_syntax = context.acceptedTransferSyntax;
  const std::string head = file_head(
      object.sop_class, object.sop_instance, object.transfer_syntax,
      trimmed_title(peer.association->params->DULparams.callingAPTitle));
  status<data_set_result> read =
      failure(data_set_result::no_memory, std::string("no memory for it"));
  if (object.file.append(reinterpret_cast<const unsigned char*>(head.data()),
                         head.size())) {
    read = read_data_set(peer, id, largest, object.file);
  }
  switch (read.fault) {
    case data_set_result::complete:
      return true;
    case data_set_result::too_large:
      peer.note(note_kind::aborted,
                peer.sender + " sent an object larger than " +
                    std::to_string(largest >> 20) +
                    " MiB, the most an image may take (a limit); the "
                    "association was aborted");
      break;
    case data_set_result::no_memory:
      peer.note(note_kind::aborted,
                peer.sender +
                    " sent an object for which there was no memory; the "
                    "association was aborted");
      break;
    case data_set_result::broken: {
      const std::string cut = cut_text(peer);
      peer.note(note_kind::aborted,
                peer.sender + " stopped in the middle of an object (" +
                    (cut.empty() ? read.phrase : cut) +
                    "); the part received was dropped");
      break;
    }
  }
  run.count_cut_short(peer.link->address);
  return false;
}

// Checks the command of a C-STORE request against its context: the SOP
// class the context was accepted for and a valid SOP Instance UID. Returns
// false, after a note and a refusing answer, when they do not match.
bool command_fits_context(const association_context& peer,
                          T_ASC_PresentationContextID id,
                          const T_ASC_PresentationContext& context,
                          T_DIMSE_C_StoreRQ& request,
                          const received_object& object) {
  if (std::strcmp(request.AffectedSOPClassUID, context.abstractSyntax) == 0 &&
      is_valid_uid(request.AffectedSOPInstanceUID)) {
    return true;
  }
  peer.note(note_kind::refused_object,
            peer.sender + " sent an object (SOP Instance UID \"" +
                object.sop_instance +
                "\") whose SOP class or instance UID is not valid for its "
                "context; it was refused");
  answer_store(peer.association, id, request,
               STATUS_STORE_Error_DataSetDoesNotMatchSOPClass,
               "command's SOP class or instance UID not valid for context");
  return false;
}

// Hands `object` to the receiver, which reads it as an image and keeps it,
// and counts it; `taken` says how the receiver took it. Returns false, after
// a note, when another association took the run's last place meanwhile.
bool hand_over(const association_context& peer, received_object& object,
               take_status& taken) {
  run_state& run = *peer.run;
  {
    const std::lock_guard<std::mutex> lock(run.mutex);
    if (note_if_full(peer)) {
      return false;
    }
    taken = run.receiver.take(object);
    ++run.objects;
    if (taken.fault == take_fault::not_kept) {
      run.store_failed = true;
    }
  }
  run.progress();
  object.file.clear();
  return true;
}

// Answers a C-STORE request as the receiver took its object. Returns
// served::abort when the object could not be kept, which ends the run.
served answer_taken(const association_context& peer,
                    T_ASC_PresentationContextID id, T_DIMSE_C_StoreRQ& request,
                    const take_status& taken) {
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
  answer_store(peer.association, id, request,
               STATUS_STORE_Refused_OutOfResources, taken.phrase);
  return served::abort;
}

// Handles one C-STORE request: reads its object whole, hands it over, and
// answers as the receiver took it.
served store(const association_context& peer, T_ASC_PresentationContextID id,
             T_DIMSE_C_StoreRQ& request) {
  T_ASC_PresentationContext context{};
  if (!store_may_begin(peer, id, context)) {
    return served::abort;
  }
  received_object object;
  if (!read_object(peer, id, context, request, object)) {
    return served::abort;
  }
  if (!command_fits_context(peer, id, context, request, object)) {
    return served::go_on;
  }
  take_status taken;
  if (!hand_over(peer, object, taken)) {
    return served::abort;
  }
  return answer_taken(peer, id, request, taken);
}

// Serves the messages of an accepted association until the peer releases
// it, aborts it, breaks a rule or meets a deadline, or the run ends.
void serve_messages(const association_context& peer) {
  T_ASC_Association* const association = peer.association;
  run_state& run = *peer.run;
  const int timeout = run.settings.timeout_seconds;
  for (;;) {
    T_DIMSE_Message message{};
    T_ASC_PresentationContextID id = 0;
    peer.link->set_deadline(
        clock_type::now() + std::chrono::seconds(2 * timeout),
        run.command_deadline.c_str());
    const OFCondition condition = DIMSE_receiveCommand(
        association, DIMSE_NONBLOCKING, timeout, &id, &message, nullptr);
    if (condition == DUL_PEERREQUESTEDRELEASE) {
      peer.link->set_deadline(clock_type::now() + std::chrono::seconds(timeout),
                              "the end of its release");
      (void)ASC_acknowledgeRelease(association);
      return;
    }
    if (condition == DUL_PEERABORTEDASSOCIATION) {
      return;
    }
    if (condition.bad()) {
      const std::string cut = cut_text(peer);
      peer.note(note_kind::aborted,
                peer.sender + " was aborted: " +
                    (!cut.empty() ? cut
                     : condition == DIMSE_NODATAAVAILABLE
                         ? "it sent nothing for " + std::to_string(timeout) +
                               " s (a time-out)"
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
        next = store(peer, id, message.msg.CStoreRQ);
        break;
      default:
        peer.note(note_kind::aborted,
                  peer.sender +
                      " asked for a service other than storage "
                      "and verification; it was aborted");
        next = served::abort;
        break;
    }
    if (run.ending.load() || next == served::abort) {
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
void note_refused_contexts(const association_context& peer) {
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
    peer.note(note_kind::refused_contexts,
              peer.sender + ": refused at negotiation: " + text);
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
bool negotiate(const association_context& peer) {
  const node_settings& settings = peer.run->settings;
  T_ASC_Parameters* const params = peer.association->params;
  const std::string called = trimmed_title(params->DULparams.calledAPTitle);
  const std::string calling = trimmed_title(params->DULparams.callingAPTitle);
  char context_name[DUL_LEN_NAME + 1] = "";
  (void)ASC_getApplicationContextName(params, context_name,
                                      sizeof context_name);
  if (std::strcmp(context_name, dicom_application_context) != 0) {
    peer.note(note_kind::application_context,
              peer.sender +
                  " was rejected: it asked for the application "
                  "context \"" +
                  printable(context_name) + "\", not DICOM's");
    reject(peer.association, ASC_REASON_SU_APPCONTEXTNAMENOTSUPPORTED);
    return false;
  }
  if (called != settings.title) {
    peer.note(note_kind::called_title,
              peer.sender + " was rejected: it called the title \"" + called +
                  "\", and this node is \"" + settings.title + "\"");
    reject(peer.association, ASC_REASON_SU_CALLEDAETITLENOTRECOGNIZED);
    return false;
  }
  if (!calling_title_accepted(settings, calling)) {
    peer.note(note_kind::calling_title,
              peer.sender +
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
  note_refused_contexts(peer);
  if (condition.bad() || ASC_countAcceptedPresentationContexts(params) == 0) {
    peer.note(note_kind::nothing_offered,
              peer.sender +
                  " was rejected: it offered nothing that this "
                  "node takes (MR images or verification)");
    reject(peer.association, ASC_REASON_SU_NOREASON);
    return false;
  }
  peer.note(note_kind::receiving, "receiving from " + peer.sender);
  return true;
}

// The largest association request taken: a sender that offers every class
// it knows in a few syntaxes asks for some 20 KiB.
constexpr std::size_t largest_request_bytes = std::size_t{128} << 10;

// The milliseconds left until `deadline` for the association request of
// `link`; none, after a note unless the run ended, when it has passed or
// the connection was cut.
std::optional<long long> request_time_left(const connection& link,
                                           run_state& run,
                                           clock_type::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - clock_type::now())
                        .count();
  if (left > 0 && link.cut.load() == cut_reason::none) {
    return left;
  }
  if (link.cut.load() != cut_reason::run_ended) {
    run.notes.add(link.address, note_kind::bad_request,
                  "a connection from " + link.address +
                      " was closed: it did not send " + run.request_deadline +
                      " (a deadline)");
  }
  return std::nullopt;
}

enum class peeked_bytes { all, more_to_come, failed };

// Looks at the first `peeked.size()` bytes waiting on the socket of `link`,
// reported as `ready`, into `peeked`. Returns all when they are there,
// more_to_come when they may yet arrive, failed, after a note, when the
// connection broke or closed before.
peeked_bytes peek_request(const connection& link, run_state& run,
                          readiness ready, std::vector<unsigned char>& peeked) {
  const std::size_t wanted = peeked.size();
  const peek_result peeked_now = peek(link.socket, peeked.data(), wanted);
  if (peeked_now.again) {
    return peeked_bytes::more_to_come;
  }
  if (!peeked_now.status.ok()) {
    run.notes.add(link.address, note_kind::bad_request,
                  "a connection from " + link.address +
                      " broke before its association request: " +
                      peeked_now.status.phrase);
    return peeked_bytes::failed;
  }
  const std::size_t n = peeked_now.count;
  if (n == 0) {
    run.notes.add(link.address, note_kind::no_request,
                  "a connection from " + link.address +
                      " closed before sending an association request");
    return peeked_bytes::failed;
  }
  if (n < wanted && ready != readiness::hung_up) {
    // A socket that does not wait for the low-water mark (not TCP, or a
    // system without one): the rest is still to come.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return peeked_bytes::more_to_come;
  }
  if (n < wanted) {
    // Hung up with less than asked for: the peer has closed.
    run.notes.add(link.address, note_kind::bad_request,
                  "a connection from " + link.address +
                      " closed in the middle of its association request");
    return peeked_bytes::failed;
  }
  return peeked_bytes::all;
}

// The length of the first PDU of `link` that its 6 bytes of `head` declare;
// none, after a note, when it is not an association request or declares a
// length no association request has.
std::optional<std::size_t> request_length(const connection& link,
                                          run_state& run,
                                          const unsigned char* head) {
  // Anything but an A-ASSOCIATE-RQ first is a broken peer, which the
  // network layer would keep until its time-out.
  constexpr unsigned char associate_request_type = 0x01;
  if (head[0] != associate_request_type) {
    run.notes.add(link.address, note_kind::bad_request,
                  "a connection from " + link.address +
                      " was closed: its first PDU is of type " +
                      std::to_string(head[0]) + ", not an association request");
    return std::nullopt;
  }
  const std::size_t length = (std::size_t{head[2]} << 24) |
                             (std::size_t{head[3]} << 16) |
                             (std::size_t{head[4]} << 8) | head[5];
  // Its fixed fields: the protocol version, the called and calling titles
  // and the reserved bytes. The network layer waits for its time-out on a
  // shorter one.
  constexpr std::size_t fixed_request_bytes = 68;
  if (length < fixed_request_bytes) {
    run.notes.add(link.address, note_kind::bad_request,
                  "a connection from " + link.address +
                      " was closed: its association request declares " +
                      std::to_string(length) + " bytes, fewer than its " +
                      std::to_string(fixed_request_bytes) +
                      " bytes of fixed fields");
    return std::nullopt;
  }
  if (length > largest_request_bytes - 6) {
    run.notes.add(link.address, note_kind::bad_request,
                  "a connection from " + link.address +
                      " was closed: its first PDU declares " +
                      std::to_string(length) +
                      " bytes, more than an association request may "
                      "take (a limit)");
    return std::nullopt;
  }
  return length;
}

// Waits until the whole first PDU of `link` has arrived, by its deadline,
// without taking it from the socket, so that the network layer then reads
// it at once: first its 6-byte head, then as many bytes as the head
// declares. Returns false, after a note, when the peer closes first, sends
// a PDU longer than an association request may be, or misses the deadline.
bool await_request(connection& link, run_state& run) {
  const clock_type::time_point deadline =
      link.accepted + std::chrono::seconds(run.settings.timeout_seconds);
  constexpr std::size_t head_bytes = 6;
  std::size_t wanted = head_bytes;
  for (;;) {
    // The socket is reported only once `wanted` bytes are there, or it is
    // closed, where the system has a low-water mark.
    set_low_water(link.socket, static_cast<int>(wanted));
    const std::optional<long long> left =
        request_time_left(link, run, deadline);
    if (!left) {
      return false;
    }
    const readiness ready = wait_readable(
        link.socket, static_cast<int>(std::min<long long>(*left, 1000)));
    if (ready == readiness::nothing) {
      continue;
    }
    std::vector<unsigned char> peeked(wanted);
    switch (peek_request(link, run, ready, peeked)) {
      case peeked_bytes::all:
        break;
      case peeked_bytes::more_to_come:
        continue;
      case peeked_bytes::failed:
        return false;
    }
    if (wanted == head_bytes) {
      const std::optional<std::size_t> length =
          request_length(link, run, peeked.data());
      if (!length) {
        return false;
      }
      wanted = head_bytes + *length;
      continue;
    }
    set_low_water(link.socket, 1);
    return true;
  }
}

// The network layer takes an accepted socket through a global setting, so
// associations are received one at a time; each request is complete before,
// so none waits long.
std::mutex receiving_association;

// Serves one connection on `network`: the association request, then its
// messages, each phase by its deadline. The socket is closed when it
// returns.
void serve(T_ASC_Network* network, connection& link, run_state& run) {
  const node_settings& settings = run.settings;
  link.set_deadline(
      link.accepted + std::chrono::seconds(settings.timeout_seconds),
      run.request_deadline.c_str());
  if (!await_request(link, run)) {
    close_socket(link.socket);
    return;
  }
  association_context peer;
  peer.link = &link;
  peer.run = &run;
  OFCondition condition = EC_Normal;
  {
    const std::lock_guard<std::mutex> lock(receiving_association);
    dcmExternalSocketHandle.set(static_cast<DcmNativeSocketType>(link.socket));
    condition = ASC_receiveAssociation(
        network, &peer.association, receive_pdu_bytes, nullptr, nullptr,
        OFFalse, DUL_NOBLOCK, settings.timeout_seconds);
    dcmExternalSocketHandle.set(static_cast<DcmNativeSocketType>(no_socket));
  }
  if (peer.association == nullptr) {
    // Nothing took the socket over.
    close_socket(link.socket);
  } else if (condition.bad()) {
    run.notes.add(link.address, note_kind::bad_request,
                  "a connection from " + link.address +
                      " was closed: no valid association request (" +
                      condition.text() + ")");
    (void)ASC_dropAssociation(peer.association);
  } else {
    const std::string title =
        trimmed_title(peer.association->params->DULparams.callingAPTitle);
    peer.sender = (title.empty() ? std::string("an untitled peer") : title) +
                  " at " + link.address;
    if (negotiate(peer) &&
        ASC_acknowledgeAssociation(peer.association).good()) {
      serve_messages(peer);
    }
    (void)ASC_dropSCPAssociation(peer.association, settings.timeout_seconds);
  }
  if (peer.association != nullptr) {
    (void)ASC_destroyAssociation(&peer.association);
  }
}

// A network layer that never listens itself: each connection is handed to
// it as an accepted socket.
T_ASC_Network* network_without_listener(native_socket placeholder,
                                        int timeout_seconds) {
  set_up_network_layer(timeout_seconds);
  dcmExternalSocketHandle.set(static_cast<DcmNativeSocketType>(placeholder));
  T_ASC_Network* network = nullptr;
  const OFCondition condition =
      ASC_initializeNetwork(NET_ACCEPTOR, 0, timeout_seconds, &network);
  dcmExternalSocketHandle.set(static_cast<DcmNativeSocketType>(no_socket));
  if (condition.bad()) {
    return nullptr;
  }
  return network;
}

}  // namespace

struct dicom_node::state {
  node_settings settings;
  native_socket listener = no_socket;
  T_ASC_Network* network = nullptr;

  state() = default;
  state(const state&) = delete;
  state& operator=(const state&) = delete;
  ~state() {
    if (network != nullptr) {
      (void)ASC_dropNetwork(&network);
    }
    close_socket(listener);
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
    void* block = nullptr;
    if (data_ == nullptr) {
      // An anonymous mapping has no file: its descriptor is -1.
      block = mmap(nullptr, wanted, PROT_READ | PROT_WRITE,
                   // cppcheck-suppress invalidFunctionArg
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    } else {
      block = mremap(data_, capacity_, wanted, MREMAP_MAYMOVE);
    }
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
  const plain_status started = start_sockets();
  if (!started.ok()) {
    return {node_outcome::failed, started.phrase};
  }
  // Room for a whole association request while it waits to be read, in
  // the accepted sockets, which take this size over.
  const listener_result listening =
      open_listener(settings.address, settings.port,
                    static_cast<int>(2 * largest_request_bytes));
  if (!listening.outcome.ok()) {
    return {node_outcome::cannot_listen, listening.outcome.phrase};
  }
  opened->listener = listening.socket;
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

int dicom_node::port() const { return local_port(state_->listener); }

namespace {

// A connection accepted and waiting for a free place.
struct waiting_connection {
  native_socket socket;
  std::string address;
  clock_type::time_point accepted;
};

long long milliseconds_of(clock_type::time_point when) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             when.time_since_epoch())
      .count();
}

// The associations of a run side by side: accepts connections, starts each
// on a thread of its own within the limits, watches their deadlines, and
// cuts them when the run ends.
class association_pool {
 public:
  association_pool(T_ASC_Network* network, run_state& run)
      : network_(network), run_(run) {}
  ~association_pool() { end(cut_reason::run_ended); }
  association_pool(const association_pool&) = delete;
  association_pool& operator=(const association_pool&) = delete;

  // Accepts what waits on `listener`, noting those turned away.
  void accept_from(native_socket listener) {
    for (;;) {
      if (waiting_.size() >= most_waiting) {
        return;  // the rest wait in the listen queue
      }
      const native_socket socket = accept_connection(listener);
      if (socket == no_socket) {
        return;
      }
      const std::string peer = peer_address(socket);
      std::size_t from_peer = 0;
      for (const waiting_connection& waiting : waiting_) {
        from_peer += waiting.address == peer ? 1 : 0;
      }
      if (from_peer >= most_waiting_per_address) {
        turn_away(socket, peer,
                  std::to_string(most_waiting_per_address) +
                      " connections from there waited already (a limit)");
        continue;
      }
      waiting_.push_back({socket, peer, clock_type::now()});
    }
  }

  // Starts waiting connections where there is room, turns away those that
  // waited too long, cuts associations past their deadline, and lets go of
  // those that ended.
  void tend() {
    const clock_type::time_point now = clock_type::now();
    for (auto it = active_.begin(); it != active_.end();) {
      connection& link = **it;
      if (link.done.load()) {
        link.thread.join();
        close_socket(link.watch);
        it = active_.erase(it);
        continue;
      }
      const long long deadline = link.deadline_ms.load();
      if (deadline != 0 && milliseconds_of(now) > deadline) {
        link.cut_off(cut_reason::deadline);
      }
      ++it;
    }
    const auto waited_too_long =
        std::chrono::seconds(run_.settings.timeout_seconds);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (now - it->accepted > waited_too_long) {
        turn_away(it->socket, it->address,
                  "it waited " + std::to_string(run_.settings.timeout_seconds) +
                      " s for a free place (" +
                      std::to_string(most_associations) +
                      " associations at once, " +
                      std::to_string(most_associations_per_address) +
                      " from one address)");
        it = waiting_.erase(it);
        continue;
      }
      if (active_.size() < most_associations &&
          open_from(it->address) < most_associations_per_address) {
        start(*it);
        it = waiting_.erase(it);
        continue;
      }
      ++it;
    }
  }

  // Takes `socket`, connected already, as a connection that waits for its
  // place, as if it had been accepted now.
  void adopt(native_socket socket) {
    waiting_.push_back({socket, peer_address(socket), clock_type::now()});
  }

  // Returns true when no association is open and none waits.
  bool empty() const { return active_.empty() && waiting_.empty(); }

  // Cuts every open association for `reason` and waits for their threads;
  // closes the connections still waiting.
  void end(cut_reason reason) {
    run_.ending.store(true);
    for (auto& link : active_) {
      link->cut_off(reason);
    }
    for (const auto& link : active_) {
      link->thread.join();
      close_socket(link->watch);
    }
    active_.clear();
    for (const waiting_connection& waiting : waiting_) {
      turn_away(waiting.socket, waiting.address, "receiving ended");
    }
    waiting_.clear();
  }

 private:
  // The associations served at once, and from one address: enough for a
  // console and a PACS sending side by side, while a peer that holds
  // connections open leaves room for others.
  static constexpr std::size_t most_associations = 8;
  static constexpr std::size_t most_associations_per_address = 4;
  // Connections accepted and waiting for a place, in all and from one
  // address; beyond the first bound they wait in the listen queue.
  static constexpr std::size_t most_waiting = 256;
  static constexpr std::size_t most_waiting_per_address = 128;

  std::size_t open_from(const std::string& address) const {
    std::size_t count = 0;
    for (const auto& link : active_) {
      count += link->address == address ? 1 : 0;
    }
    return count;
  }

  void start(const waiting_connection& waiting) {
    auto link = std::make_unique<connection>();
    link->socket = waiting.socket;
    const plain_status watched = duplicate_socket(waiting.socket, link->watch);
    link->address = waiting.address;
    link->accepted = waiting.accepted;
    if (!watched.ok()) {
      turn_away(waiting.socket, waiting.address, watched.phrase);
      return;
    }
    connection* const served_link = link.get();
    try {
      link->thread = std::thread([this, served_link] {
        serve(network_, *served_link, run_);
        served_link->done.store(true);
      });
    } catch (const std::system_error& error) {
      close_socket(link->watch);
      turn_away(waiting.socket, waiting.address,
                std::string("no thread for it: ") + error.what());
      return;
    }
    active_.push_back(std::move(link));
  }

  void turn_away(native_socket socket, const std::string& address,
                 const std::string& why) {
    close_socket(socket);
    run_.notes.add(address, note_kind::turned_away,
                   "a connection from " + address + " was turned away: " + why);
    run_.count_cut_short(address);
  }

  T_ASC_Network* network_;
  run_state& run_;
  std::vector<std::unique_ptr<connection>> active_;
  std::deque<waiting_connection> waiting_;
};

// The note and message of a run that turned senders away or cut them
// short: "3 times from 127.0.0.1, 1 from 192.0.2.7".
std::string cut_short_text(const run_state& run) {
  std::string text;
  for (const auto& [address, count] : run.cut_short) {
    text +=
        (text.empty() ? "" : ", ") + std::to_string(count) + " from " + address;
  }
  return text;
}

// What the associations of a run have done so far, read at once.
struct run_events {
  bool any = false;  // an image arrived
  bool limit_reached = false;
  bool store_failed = false;
};

run_events events_of(run_state& run) {
  const std::lock_guard<std::mutex> lock(run.mutex);
  return {run.objects > 0, run.limit_reached, run.store_failed};
}

// The run's outcome when a signal, an image not kept or --max-images ends
// it, with the reason its associations are cut for stored; none while it
// goes on.
std::optional<node_status> ended_by_event(run_state& run,
                                          const run_events& events) {
  if (stop_signals::requested()) {
    run.end_reason.store("interrupted");
    return node_status{node_outcome::interrupted,
                       "interrupted while receiving"};
  }
  if (events.store_failed) {
    run.end_reason.store("an image could not be kept");
    return node_status{node_outcome::store_failed,
                       "a received image could not be kept; receiving ended"};
  }
  if (events.limit_reached) {
    run.end_reason.store("--max-images reached");
    return node_status{node_outcome::limit_reached, ""};
  }
  return std::nullopt;
}

// The run's hard deadline: --idle after the last progress once an image
// arrived, --wait after `start` before; whatever is still open when it
// passes is cut.
clock_type::time_point run_deadline(const run_state& run, bool any,
                                    clock_type::time_point start) {
  return any ? clock_type::time_point(
                   std::chrono::milliseconds(run.last_progress_ms.load())) +
                   std::chrono::seconds(run.settings.idle_seconds)
             : start + std::chrono::seconds(run.settings.wait_seconds);
}

// Accepts and serves associations on `listener` until the run ends, telling
// the receiver each second how long it still waits, then cuts what is still
// open. Returns the run's outcome before senders cut short are counted.
node_status serve_until_end(T_ASC_Network* network, native_socket listener,
                            run_state& run) {
  const clock_type::time_point start = clock_type::now();
  association_pool pool(network, run);
  clock_type::time_point last_told = start - std::chrono::seconds(1);
  node_status status;
  for (;;) {
    const run_events events = events_of(run);
    if (std::optional<node_status> ended = ended_by_event(run, events)) {
      status = *ended;
      break;
    }
    const clock_type::time_point now = clock_type::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          run_deadline(run, events.any, start) - now)
                          .count();
    if (left <= 0) {
      run.end_reason.store(events.any ? "--idle passed" : "--wait passed");
      if (!events.any) {
        status = {node_outcome::nothing_arrived,
                  "no image arrived within " +
                      std::to_string(run.settings.wait_seconds) +
                      " s (--wait)"};
      }
      break;
    }
    if (now - last_told >= std::chrono::seconds(1)) {
      const std::lock_guard<std::mutex> lock(run.mutex);
      run.receiver.waiting(static_cast<int>((left + 999) / 1000));
      last_told = now;
    }
    if (wait_readable(listener, static_cast<int>(std::min<long long>(
                                    left, 100))) != readiness::nothing) {
      pool.accept_from(listener);
    }
    pool.tend();
  }
  pool.end(cut_reason::run_ended);
  return status;
}

// `status` as the run ends: a run that received but turned senders away or
// cut them short ends cut_short, with a note to the receiver naming them.
node_status with_senders_cut_short(node_status status, const run_state& run,
                                   node_receiver& receiver) {
  if (status.fault != node_outcome::received || run.cut_short_total == 0) {
    return status;
  }
  const std::string senders = cut_short_text(run);
  receiver.note("turned away or cut short in the middle of an object: " +
                senders + "; their images may be missing");
  return {node_outcome::cut_short,
          std::to_string(run.cut_short_total) +
              (run.cut_short_total == 1 ? " sender was" : " senders were") +
              " turned away or cut short (" + senders +
              "): send their images again"};
}

}  // namespace

node_status dicom_node::receive(node_receiver& receiver) {
  const stop_signals signals;
  // DCMTK's set-up for reading changes the environment for a moment: done
  // before any association's thread parses a message.
  (void)prepare_dicom_reading();
  run_state run(state_->settings, receiver);
  const node_status status =
      serve_until_end(state_->network, state_->listener, run);
  (void)ASC_dropNetwork(&state_->network);
  state_->network = nullptr;
  close_socket(state_->listener);
  state_->listener = no_socket;
  run.notes.tell(receiver);
  return with_senders_cut_short(status, run, receiver);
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

void serve_connections(const std::vector<native_socket>& sockets,
                       const node_settings& settings, node_receiver& receiver) {
  // The network layer wants a socket of its own to stand for its listener;
  // the connections are handed to it one by one.
  const native_socket placeholder =
      start_sockets().ok() ? placeholder_socket() : no_socket;
  T_ASC_Network* network =
      placeholder == no_socket
          ? nullptr
          : network_without_listener(placeholder, settings.timeout_seconds);
  if (network == nullptr) {
    for (const native_socket connected : sockets) {
      close_socket(connected);
    }
    close_socket(placeholder);
    return;
  }
  (void)prepare_dicom_reading();
  run_state run(settings, receiver);
  {
    association_pool pool(network, run);
    for (const native_socket connected : sockets) {
      pool.adopt(connected);
    }
    const clock_type::time_point end =
        clock_type::now() + std::chrono::seconds(settings.wait_seconds);
    for (;;) {
      pool.tend();
      bool over = false;
      {
        const std::lock_guard<std::mutex> lock(run.mutex);
        over = run.limit_reached || run.store_failed;
      }
      if (over || pool.empty() || clock_type::now() > end) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pool.end(cut_reason::run_ended);
  }
  (void)ASC_dropNetwork(&network);
  close_socket(placeholder);
  run.notes.tell(receiver);
}

}  // namespace gradcal
