// The DICOM node on 127.0.0.1, with DCMTK's storescu and echoscu as the
// scanner's console and a raw client for peers that break the rules.
#include "network/dicom_node.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dicom/dicom_images.h"
#include "network/network_peers.h"
#include "support/dicom_writer.h"
#include "support/image_run_fixture.h"
#include "support/status_parts.h"

namespace gradcal_test {
namespace {

using gradcal::dicom_node;
using gradcal::node_outcome;
using gradcal::node_settings;
using gradcal::node_status;
using gradcal::received_object;

// SOP class UIDs of the DICOM standard. The tests expect the node to take objects of the first two
// and to refuse the third at negotiation.
constexpr char mr_storage[] = "1.2.840.10008.5.1.4.1.1.4";
constexpr char enhanced_mr_storage[] = "1.2.840.10008.5.1.4.1.1.4.1";
constexpr char ct_storage[] = "1.2.840.10008.5.1.4.1.1.2";

// Keeps what the node hands over so that a test can look at it. take() and note() may run while
// the test's own thread reads, so one mutex guards the three fields, and the readers return copies
// that stay valid once the lock is released.
class recording_receiver : public gradcal::node_receiver {
 public:
  gradcal::take_status take(const received_object& object) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the answer is chosen, so objects() also counts an object that take() then
    // reports as not kept.
    objects_.push_back(object);
    if (!keeps_) {
      return gradcal::failure(gradcal::take_fault::not_kept, "no room");
    }
    return {};
  }
  void note(const std::string& text) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    notes_.push_back(text);
  }
  // The countdown depends on timing and no test here looks at it, so it is dropped.
  void waiting(int /*seconds_left*/) override {}

  // To be called before the sender starts: from then on take() answers not_kept, and nothing sets
  // the flag back.
  void fail_to_keep() {
    const std::lock_guard<std::mutex> lock(mutex_);
    keeps_ = false;
  }
  std::vector<received_object> objects() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return objects_;
  }
  // Joins the notes in the order they came, each ended by a newline. A test can therefore compare
  // the whole text, or count the newlines to learn how many notes there were.
  std::string notes() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const std::string& text : notes_) {
      all += text + "\n";
    }
    return all;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<received_object> objects_;
  std::vector<std::string> notes_;
  bool keeps_ = true;
};

// A node on 127.0.0.1, receiving on a thread of its own from the moment it
// is made until it ends by itself; finish() waits for that.
class running_node {
 public:
  // The settings are a copy, so the address forced here does not reach the caller's own. After a
  // failed open no thread is started, port_ stays 0 and finish() returns a default status at once;
  // the failure itself shows through the EXPECT, since an ASSERT cannot be used in a constructor.
  explicit running_node(node_settings settings) {
    settings.address = "127.0.0.1";
    const node_status opened = dicom_node::open(settings, node_);
    EXPECT_TRUE(opened.ok()) << opened.phrase;
    if (node_ != nullptr) {
      port_ = node_->port();
      // The reading's set-up changes the environment for a moment: done
      // here, before the test's own thread starts the peers' programs
      // beside the node's.
      (void)gradcal::prepare_dicom_reading();
      // Started in the constructor's body, when the members the thread uses are all built,
      // including status_, which is declared after thread_. The thread holds `this`, so the object
      // must stay where it is.
      thread_ = std::thread([this] { status_ = node_->receive(receiver_); });
    }
  }
  // Joins before the members go, because the thread still uses node_ and receiver_, and destroying
  // a joinable std::thread would end the whole program. A test that leaves early through a failed
  // ASSERT waits here until the node's run is over.
  ~running_node() { (void)finish(); }
  // A copy would not be the object that the running thread points to.
  running_node(const running_node&) = delete;
  running_node& operator=(const running_node&) = delete;

  int port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }
  recording_receiver& receiver() { return receiver_; }

  // The join also makes the thread's write to status_ visible to the caller, which is why that
  // field needs no lock. A second call, such as the destructor's after the test's own, finds
  // nothing to join and returns the same status. Objects and notes are complete only after this
  // has returned.
  node_status finish() {
    if (thread_.joinable()) {
      thread_.join();
    }
    return status_;
  }

 private:
  recording_receiver receiver_;
  std::unique_ptr<dicom_node> node_;
  std::thread thread_;
  node_status status_;
  int port_ = 0;
};

// Settings that end soon after the last image.
node_settings quick_settings() {
  node_settings settings;
  // Counts from the last image, so a test that starts several senders in turn needs each next
  // image to arrive before this second is over.
  settings.idle_seconds = 1;
  // How long a run lasts when no image comes. Tests that expect none set a smaller value so as not
  // to sit through the 20 s.
  settings.wait_seconds = 20;
  // The limit on a peer that stays silent. The expected note on a connection that never sends its
  // request quotes these 3 s, so the two must change together.
  settings.timeout_seconds = 3;
  return settings;
}

bool tools_missing() {
  return find_tool("storescu").empty() || find_tool("echoscu").empty();
}

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave the helper and let the test run on.
#define SKIP_WITHOUT_TOOLS()                                             \
  if (tools_missing()) {                                                 \
    GTEST_SKIP() << "storescu or echoscu (DCMTK's tools) not installed"; \
  }

// A classic MR file of the small scene, axial at `position_mm`.
std::string write_slice(const scan_folder& folder, const std::string& name,
                        double position_mm, const dicom_options& options = {}) {
  // A failed write is reported by EXPECT, since ASSERT needs a function that returns void. The
  // path is returned in either case, and the test then fails further on as well.
  std::string path = folder.make(name);
  std::string error;
  EXPECT_TRUE(write_dicom(
      path, {placed_image(small_scene(), plane_kind::axial, position_mm)},
      options, error))
      << error;
  return path;
}

std::vector<std::string> storescu_command(
    const running_node& node, const std::vector<std::string>& files,
    const std::string& calling = "STORESCU",
    const std::string& called = "GRADCAL") {
  // Options first, then host, port and files, the order storescu expects. With -R it proposes just
  // the presentation contexts its files need, not its whole list of storage classes, so the node
  // has no unrelated refusals to note.
  std::vector<std::string> command = {"storescu",  "-aet",          calling,
                                      "-aec",      called,          "-R",
                                      "127.0.0.1", node.port_text()};
  command.insert(command.end(), files.begin(), files.end());
  return command;
}

// Writes a storescu configuration whose profile "Test" offers `sop_class`
// in the one syntax `syntax`; returns its path.
std::string offer_only(const scan_folder& folder, const std::string& sop_class,
                       const std::string& syntax) {
  // The file has three linked parts: the profile [Test] names the context list [Contexts], whose
  // one entry pairs the SOP class with the syntax list [Only]. The file name is fixed, so a second
  // call in the same folder replaces the first profile and must come after the run that used it.
  std::string profile = folder.make("only.cfg");
  EXPECT_TRUE(write_file_bytes(
      profile, "[[TransferSyntaxes]]\n[Only]\nTransferSyntax1 = " + syntax +
                   "\n[[PresentationContexts]]\n[Contexts]\n"
                   "PresentationContext1 = " +
                   sop_class +
                   "\\Only\n[[Profiles]]\n[Test]\n"
                   "PresentationContexts = Contexts\n"));
  return profile;
}

// Reads a received object as the program reads a file.
gradcal::dicom_status read_object(const scan_folder& folder,
                                  const received_object& object,
                                  gradcal::dicom_file& file) {
  // The received bytes go to disk unchanged, so a successful read shows that they form a complete
  // DICOM file and not a bare data set. The name is fixed: a second object read in the same folder
  // overwrites the first.
  const std::string path = folder.make("received.dcm");
  EXPECT_TRUE(write_file_bytes(
      path, std::string(object.file.begin(), object.file.end())));
  // Takes the reader's explanation, which is dropped here; the caller compares the status alone.
  std::string why;
  return gradcal_test::fault_of(gradcal::read_dicom_file(path, file), why);
}

TEST(DicomNode, AnswersEchoAndEndsWithoutImagesAfterWait) {
  SKIP_WITHOUT_TOOLS();
  node_settings settings = quick_settings();
  // An echo brings no image, so the run must end by this limit, and the expected phrase below
  // repeats the 3.
  settings.wait_seconds = 3;
  running_node node(settings);
  // Taken when the node is already receiving, so the measured time can fall a little short of the
  // 3 s. That is why the lower bound is 2.5.
  const auto start = std::chrono::steady_clock::now();
  const tool_run echo =
      run_tool({"echoscu", "-aec", "GRADCAL", "127.0.0.1", node.port_text()});
  EXPECT_EQ(echo.exit_status, 0) << echo.output;
  const node_status status = node.finish();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_EQ(status.fault, node_outcome::nothing_arrived);
  EXPECT_NE(status.phrase.find("no image arrived within 3 s"),
            std::string::npos)
      << status.phrase;
  // The lower bound shows that the echo did not end the run early, the upper one that it did not
  // start the wait over again and again.
  EXPECT_GE(seconds, 2.5);
  EXPECT_LT(seconds, 6.0);
  EXPECT_TRUE(node.receiver().objects().empty());
}

// Each syntax the reader reads arrives in that syntax when it is the only
// one offered, and reads back as the image that was sent.
TEST(DicomNode, TakesEachReadableSyntax) {
  SKIP_WITHOUT_TOOLS();
  const struct {
    dicom_syntax syntax;
    const char* uid;
  } cases[] = {
      {dicom_syntax::implicit_little_endian, "1.2.840.10008.1.2"},
      {dicom_syntax::explicit_little_endian, "1.2.840.10008.1.2.1"},
      {dicom_syntax::explicit_big_endian, "1.2.840.10008.1.2.2"},
      {dicom_syntax::deflated, "1.2.840.10008.1.2.1.99"},
      {dicom_syntax::jpeg_lossless, "1.2.840.10008.1.2.4.70"},
      {dicom_syntax::jpeg_ls_lossless, "1.2.840.10008.1.2.4.80"},
      {dicom_syntax::rle_lossless, "1.2.840.10008.1.2.5"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.uid);
    scan_folder folder;
    dicom_options options;
    // The slice is written in the syntax under test, so storescu can send it as it is, without
    // converting it to the one syntax it may offer.
    options.syntax = test.syntax;
    const std::string file = write_slice(folder, "slice.dcm", 0.0, options);
    const std::string profile = offer_only(folder, mr_storage, test.uid);
    running_node node(quick_settings());
    // No -aet is given, so the calling title is storescu's default, STORESCU, which the expected
    // sender below relies on.
    const tool_run sent =
        run_tool({"storescu", "-xf", profile, "Test", "-aec", "GRADCAL",
                  "127.0.0.1", node.port_text(), file});
    EXPECT_EQ(sent.exit_status, 0) << sent.output;
    EXPECT_EQ(node.finish().fault, node_outcome::received);
    const std::vector<received_object> objects = node.receiver().objects();
    // ASSERT, because objects[0] is read next and an empty list must end the test here. The node's
    // notes are printed since they may say why nothing came.
    ASSERT_EQ(objects.size(), 1U) << node.receiver().notes();
    EXPECT_EQ(objects[0].transfer_syntax, test.uid);
    EXPECT_EQ(objects[0].sop_class, mr_storage);
    EXPECT_EQ(objects[0].sender, "STORESCU at 127.0.0.1");
    gradcal::dicom_file read;
    ASSERT_EQ(read_object(folder, objects[0], read),
              gradcal::dicom_status::image);
    ASSERT_EQ(read.frames.size(), 1U);
    EXPECT_EQ(read.frames[0].plane.rows, small_scene().rows);
  }
}

// Offered lossless compression first in one context, the node takes the
// uncompressed syntax.
TEST(DicomNode, PrefersUncompressed) {
  node_settings settings = quick_settings();
  // No image is ever sent, so this limit ends the run. The node's destructor waits for that end,
  // and a longer limit would only slow the test.
  settings.wait_seconds = 1;
  running_node node(settings);
  const int socket = connect_loopback(node.port());
  ASSERT_GE(socket, 0);
  ASSERT_TRUE(send_all(
      socket,
      associate_request("GRADCAL", "RAW", {mr_storage},
                        {"1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.4.80",
                         "1.2.840.10008.1.2", "1.2.840.10008.1.2.1"})));
  const std::string answer = read_until_closed(socket, 2);
  close(socket);
  // Explicit little endian was offered last, after two compressed syntaxes and implicit little
  // endian. The node's own preference decides, not the order of the offer.
  EXPECT_EQ(accepted_syntax(answer), "1.2.840.10008.1.2.1");
}

// storescu offering JPEG lossless and the uncompressed syntaxes together.
TEST(DicomNode, TakesFromStorescuOfferingSeveralSyntaxes) {
  SKIP_WITHOUT_TOOLS();
  scan_folder folder;
  const std::string file = write_slice(folder, "slice.dcm", 0.0);
  running_node node(quick_settings());
  std::vector<std::string> command = {"storescu", "-xs",       "-aec",
                                      "GRADCAL",  "127.0.0.1", node.port_text(),
                                      file};
  const tool_run sent = run_tool(command);
  EXPECT_EQ(sent.exit_status, 0) << sent.output;
  (void)node.finish();
  const std::vector<received_object> objects = node.receiver().objects();
  ASSERT_EQ(objects.size(), 1U);
  // The file was free to travel in JPEG lossless too; arriving uncompressed shows the same
  // preference with a real sender.
  EXPECT_EQ(objects[0].transfer_syntax, "1.2.840.10008.1.2.1");
}

// A series in one association and in one association per image: each image
// arrives once, and the sender is named once.
TEST(DicomNode, TakesASeriesInOneOrSeveralAssociations) {
  SKIP_WITHOUT_TOOLS();
  for (const bool one_association : {true, false}) {
    SCOPED_TRACE(one_association ? "one association" : "one per image");
    scan_folder folder;
    std::vector<std::string> files;
    files.reserve(4);
    // Positions 0, 10, 20 and 30 mm, so the four files are different images.
    for (int i = 0; i < 4; ++i) {
      files.push_back(
          write_slice(folder, "slice" + std::to_string(i) + ".dcm", 10.0 * i));
    }
    running_node node(quick_settings());
    if (one_association) {
      EXPECT_EQ(run_tool(storescu_command(node, files)).exit_status, 0);
    } else {
      for (const std::string& file : files) {
        // The programs run one after another. The node's idle second counts from the last image,
        // so each next storescu has to deliver before it is over, or the node stops listening and
        // this exit status is not 0.
        EXPECT_EQ(run_tool(storescu_command(node, {file})).exit_status, 0);
      }
    }
    EXPECT_EQ(node.finish().fault, node_outcome::received);
    EXPECT_EQ(node.receiver().objects().size(), 4U);
    // Compared as a whole: a second "receiving from" note, or a note of another kind, fails the
    // test in both ways of sending.
    EXPECT_EQ(node.receiver().notes(),
              "receiving from STORESCU at 127.0.0.1\n");
  }
}

// The node's notes on its peers come by address, kind and text, whatever
// the order in which the senders came: two receptions from the same
// consoles note them alike.
TEST(DicomNode, NotesPeersWhateverTheirOrder) {
  SKIP_WITHOUT_TOOLS();
  scan_folder folder;
  const std::string file = write_slice(folder, "slice.dcm", 0.0);
  // GAMMA calls a title that is not the node's and is rejected, while the other two are taken.
  // This gives notes of two kinds, and the list runs against the alphabetical order that the notes
  // must follow.
  const struct {
    const char* calling;
    const char* called;
  } senders[] = {{"GAMMA", "OTHER"}, {"BETA", "GRADCAL"}, {"ALPHA", "GRADCAL"}};
  std::vector<std::string> notes;
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed" : "as listed");
    running_node node(quick_settings());
    for (std::size_t s = 0; s < 3; ++s) {
      // Reversed, s = 0, 1, 2 picks 2, 1, 0, so ALPHA comes first and GAMMA last. Each program
      // ends before the next starts, which fixes the order of arrival. The result is ignored
      // because GAMMA's send is meant to fail.
      const auto& sender = senders[reversed ? 2 - s : s];
      (void)run_tool(
          storescu_command(node, {file}, sender.calling, sender.called));
    }
    (void)node.finish();
    notes.push_back(node.receiver().notes());
    const std::size_t alpha = notes.back().find("receiving from ALPHA");
    const std::size_t beta = notes.back().find("receiving from BETA");
    const std::size_t gamma = notes.back().find("GAMMA at 127.0.0.1");
    // find() returns npos, the largest size_t, for a missing note. With gamma known to be present,
    // a missing BETA fails beta < gamma and a missing ALPHA fails alpha < beta, so this one check
    // for presence is enough.
    EXPECT_NE(gamma, std::string::npos) << notes.back();
    EXPECT_LT(alpha, beta) << notes.back();
    EXPECT_LT(beta, gamma) << notes.back();
  }
  // Equal in full, so the order in which the senders came leaves no trace in the notes.
  EXPECT_EQ(notes[0], notes[1]);
}

TEST(DicomNode, TakesAMultiFrameEnhancedFile) {
  SKIP_WITHOUT_TOOLS();
  scan_folder folder;
  std::vector<gradcal::image_plane> planes;
  planes.reserve(3);
  // Three planes at 0, 10 and 20 mm go into one file. It must therefore arrive as one object that
  // reads back as three frames.
  for (int i = 0; i < 3; ++i) {
    planes.push_back(placed_image(small_scene(), plane_kind::axial, 10.0 * i));
  }
  dicom_options options;
  options.storage = dicom_storage::enhanced_mr;
  const std::string file = folder.make("enhanced.dcm");
  std::string error;
  ASSERT_TRUE(write_dicom(file, planes, options, error)) << error;
  running_node node(quick_settings());
  EXPECT_EQ(run_tool(storescu_command(node, {file})).exit_status, 0);
  (void)node.finish();
  const std::vector<received_object> objects = node.receiver().objects();
  ASSERT_EQ(objects.size(), 1U);
  EXPECT_EQ(objects[0].sop_class, enhanced_mr_storage);
  gradcal::dicom_file read;
  ASSERT_EQ(read_object(folder, objects[0], read),
            gradcal::dicom_status::image);
  EXPECT_EQ(read.frames.size(), 3U);
}

// Refused at negotiation, and counted in a note: a lossy copy, a CT image.
TEST(DicomNode, RefusesLossySyntaxesAndOtherClasses) {
  SKIP_WITHOUT_TOOLS();
  if (find_tool("dcmcjpeg").empty() || find_tool("dcmodify").empty()) {
    GTEST_SKIP() << "dcmcjpeg or dcmodify not installed";
  }
  scan_folder folder;
  // Baseline JPEG, made below by dcmcjpeg with +eb, holds 8-bit samples, so the slice is stored in
  // 8 bits. With a slope of 8, the 255 steps of a stored value span 2040.
  dicom_options eight_bits;
  eight_bits.bits_stored = 8;
  eight_bits.rescale_slope = 8.0;
  const std::string plain = write_slice(folder, "plain.dcm", 0.0, eight_bits);
  const std::string lossy = folder.make("lossy.dcm");
  ASSERT_EQ(run_tool({"dcmcjpeg", "+eb", plain, lossy}).exit_status, 0);
  const std::string ct = write_slice(folder, "ct.dcm", 0.0);
  // Changes the SOP class of an ordinary MR slice, attribute (0008,0016), to CT. storescu then
  // sends the file as a CT image, although the rest of it is unchanged. With -nb no backup copy is
  // left beside it.
  const tool_run modified = run_tool(
      {"dcmodify", "-nb", "-m", std::string("(0008,0016)=") + ct_storage, ct});
  ASSERT_EQ(modified.exit_status, 0) << modified.output;
  // Each case offers one class in one syntax, so exactly one thing is wrong with it: the lossy
  // copy has an accepted class, and the CT image an accepted syntax.
  const struct {
    const char* name;
    std::string file;
    const char* sop_class;
    const char* syntax;
    const char* note;
  } cases[] = {
      {"lossy", lossy, mr_storage, "1.2.840.10008.1.2.4.50",
       "STORESCU at 127.0.0.1: refused at negotiation: 1 of MRImageStorage "
       "in JPEGBaseline, a syntax that is lossy or that this program does "
       "not read"},
      {"CT", ct, ct_storage, "1.2.840.10008.1.2.1",
       "STORESCU at 127.0.0.1: refused at negotiation: 1 of CTImageStorage, "
       "which is not an MR image"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    node_settings settings = quick_settings();
    // Neither case delivers an image, so the run ends by this limit and not by --idle.
    settings.wait_seconds = 3;
    running_node node(settings);
    const std::string profile = offer_only(folder, test.sop_class, test.syntax);
    const tool_run sent =
        run_tool({"storescu", "-xf", profile, "Test", "-aec", "GRADCAL",
                  "127.0.0.1", node.port_text(), test.file});
    // With its single context refused, storescu has no way to send the file and must report
    // failure.
    EXPECT_NE(sent.exit_status, 0) << sent.output;
    (void)node.finish();
    EXPECT_TRUE(node.receiver().objects().empty());
    EXPECT_NE(node.receiver().notes().find(test.note), std::string::npos)
        << node.receiver().notes();
  }
}

// The called title must be the node's; with --accept-from, the calling
// title must be one named.
TEST(DicomNode, ChecksTheTitles) {
  SKIP_WITHOUT_TOOLS();
  // An empty `accepted` lets any calling title in. The called title is compared with regard to
  // case, so "gradcal" is not "GRADCAL". In the last case the called title is right and the
  // calling title alone is at fault.
  const struct {
    const char* called;
    const char* calling;
    std::vector<std::string> accepted;
    bool taken;
    const char* note;
  } cases[] = {
      {"GRADCAL", "CONSOLE", {}, true, "receiving from CONSOLE at 127.0.0.1"},
      {"OTHER",
       "CONSOLE",
       {},
       false,
       "CONSOLE at 127.0.0.1 was rejected: it called the title \"OTHER\", "
       "and this node is \"GRADCAL\""},
      {"gradcal", "CONSOLE", {}, false, "called the title \"gradcal\""},
      {"GRADCAL", "CONSOLE", {"MRI1", "CONSOLE"}, true, "receiving from"},
      {"GRADCAL",
       "LAPTOP",
       {"MRI1", "CONSOLE"},
       false,
       "LAPTOP at 127.0.0.1 was rejected: its calling title is not one that "
       "--accept-from names"},
  };
  scan_folder folder;
  const std::string file = write_slice(folder, "slice.dcm", 0.0);
  for (const auto& test : cases) {
    SCOPED_TRACE(std::string(test.called) + " from " + test.calling);
    node_settings settings = quick_settings();
    // For the rejected senders, which leave the node without an image until this limit passes.
    settings.wait_seconds = 3;
    settings.calling_titles = test.accepted;
    running_node node(settings);
    const tool_run sent =
        run_tool(storescu_command(node, {file}, test.calling, test.called));
    // Compares two booleans, so a sender that fails when it should be taken and one that succeeds
    // when it should be rejected both fail the test.
    EXPECT_EQ(sent.exit_status == 0, test.taken) << sent.output;
    (void)node.finish();
    EXPECT_EQ(node.receiver().objects().size(), test.taken ? 1U : 0U);
    EXPECT_NE(node.receiver().notes().find(test.note), std::string::npos)
        << node.receiver().notes();
  }
}

// An association accepted and a store command sent, for the raw-client
// faults; returns the socket, or -1.
int open_store(const running_node& node) {
  const int socket = connect_loopback(node.port());
  if (socket < 0 ||
      !send_all(socket, associate_request("GRADCAL", "RAW", {mr_storage}))) {
    return -1;
  }
  // The header of a DICOM PDU is 6 bytes: the type, a reserved byte and a big-endian 4-byte
  // length. Type 2 is an A-ASSOCIATE-AC; a rejection is type 3 and gives -1. MSG_WAITALL keeps
  // recv from returning early with part of the header.
  char reply[6] = {};
  if (recv(socket, reply, sizeof reply, MSG_WAITALL) != 6 || reply[0] != 2) {
    close(socket);
    return -1;
  }
  // The rest of the A-ASSOCIATE-AC.
  const std::size_t length =
      (std::size_t{static_cast<unsigned char>(reply[2])} << 24) |
      (std::size_t{static_cast<unsigned char>(reply[3])} << 16) |
      (std::size_t{static_cast<unsigned char>(reply[4])} << 8) |
      static_cast<unsigned char>(reply[5]);
  // The bytes 00 00 00 b8, for example, give a length of 184. The whole body is read off, so that
  // whatever the caller reads next starts at a PDU boundary.
  std::string rest(length, '\0');
  if (recv(socket, rest.data(), length, MSG_WAITALL) !=
      static_cast<ssize_t>(length)) {
    close(socket);
    return -1;
  }
  // The control byte 0x03 marks a command and its last fragment. The node has now been told that
  // an object follows, so a peer that stops after this stops in the middle of one.
  if (!send_all(socket, data_pdu(1, 0x03, store_command("1.2.3.4")))) {
    close(socket);
    return -1;
  }
  return socket;
}

// Peers that break the rules: each gets a note, none leaves an object
// behind, and the node still takes the next sender's image.
TEST(DicomNode, SurvivesBrokenPeers) {
  SKIP_WITHOUT_TOOLS();
  scan_folder folder;
  const std::string file = write_slice(folder, "slice.dcm", 0.0);
  // Sent with the control byte 0x00, a piece of data set that is not the last, so the node goes on
  // waiting for the remainder.
  const std::string part_of_object(1000, '\x55');
  // The outcome tells apart two kinds of fault. A peer that fails before any object has begun
  // leaves the run as received, while one that breaks off inside an object makes it cut_short,
  // even though the next sender's image is taken whole.
  const struct {
    const char* name;
    std::function<void(const running_node&)> peer;
    const char* note;
    node_outcome outcome;
  } cases[] = {
      {"an association request's type, then random bytes",
       [](const running_node& node) {
         const int socket = connect_loopback(node.port());
         // Bytes 3 to 6 are a space and "gar", 20 67 61 72 in hex. Read as a big-endian length
         // they make the 543646066 of the note, so changing this text changes the expected number.
         send_all(socket, "\x01\x37 garbage that is no PDU at all \xff\xfe");
         (void)read_until_closed(socket, 10);
         close(socket);
       },
       "a connection from 127.0.0.1 was closed: its first PDU declares "
       "543646066 bytes, more than an association request may take",
       node_outcome::received},
      {"a data PDU first",
       [](const running_node& node) {
         const int socket = connect_loopback(node.port());
         // A well-formed PDU at the wrong time: data is type 4, and the first PDU of a connection
         // has to be an association request, type 1.
         send_all(socket, data_pdu(1, 0x03, "abcd"));
         (void)read_until_closed(socket, 10);
         close(socket);
       },
       "a connection from 127.0.0.1 was closed: its first PDU is of type 4, "
       "not an association request",
       node_outcome::received},
      {"an association request shorter than its fixed fields",
       [](const running_node& node) {
         const int socket = connect_loopback(node.port());
         // The length is given because the text contains zero bytes, which would end a plain
         // literal early. The declared length is 0 although 62 more bytes follow, and the note
         // shows that the node goes by the declared length.
         send_all(socket, std::string("\x01\x00\x00\x00\x00\x00", 6) +
                              std::string(62, '\0'));
         (void)read_until_closed(socket, 10);
         close(socket);
       },
       "a connection from 127.0.0.1 was closed: its association request "
       "declares 0 bytes, fewer than its 68 bytes of fixed fields",
       node_outcome::received},
      {"random bytes",
       [](const running_node& node) {
         const int socket = connect_loopback(node.port());
         // The first byte, 0x13, is the type 19 of the note. Unlike the case with type 1, it fails
         // on the type and not on the length.
         send_all(socket, "\x13\x37 garbage that is no PDU at all \xff\xfe");
         (void)read_until_closed(socket, 10);
         close(socket);
       },
       "a connection from 127.0.0.1 was closed: its first PDU is of type 19, "
       "not an association request",
       node_outcome::received},
      {"no presentation context",
       [](const running_node& node) {
         const int socket = connect_loopback(node.port());
         // A request in order except that its list of SOP classes is empty. It carries a calling
         // title, so the note can name RAW and not just the address.
         send_all(socket, associate_request("GRADCAL", "RAW", {}));
         (void)read_until_closed(socket, 10);
         close(socket);
       },
       "RAW at 127.0.0.1 was rejected: it offered nothing that this node "
       "takes",
       node_outcome::received},
      {"silent after connecting",
       [](const running_node& node) {
         // Sends nothing and waits for the node to close. The node's 3 s limit comes well before
         // the 10 given to the read.
         const int socket = connect_loopback(node.port());
         (void)read_until_closed(socket, 10);
         close(socket);
       },
       "a connection from 127.0.0.1 was closed: it did not send its "
       "association request within 3 s of connecting (a deadline)",
       node_outcome::received},
      {"an association request cut off",
       [](const running_node& node) {
         // Declares 200 bytes and brings 4 of them.
         const int socket = connect_loopback(node.port());
         send_all(socket,
                  std::string("\x01\x00\x00\x00\x00\xc8\x00\x01\x00\x00", 10));
         close(socket);
       },
       "a connection from 127.0.0.1 closed in the middle of its association "
       "request",
       node_outcome::received},
      {"closed at once",
       [](const running_node& node) { close(connect_loopback(node.port())); },
       "a connection from 127.0.0.1 closed before sending an association "
       "request",
       node_outcome::received},
      {"dropped mid-object",
       [&part_of_object](const running_node& node) {
         // Closes straight after sending, so the node sees the connection end. The next case sends
         // the same bytes but stays open, so there the node has to give up by itself.
         const int socket = open_store(node);
         send_all(socket, data_pdu(1, 0x00, part_of_object));
         close(socket);
       },
       "RAW at 127.0.0.1 stopped in the middle of an object",
       node_outcome::cut_short},
      {"silent mid-object",
       [&part_of_object](const running_node& node) {
         const int socket = open_store(node);
         send_all(socket, data_pdu(1, 0x00, part_of_object));
         (void)read_until_closed(socket, 10);
         close(socket);
       },
       "RAW at 127.0.0.1 stopped in the middle of an object (",
       node_outcome::cut_short},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // A fresh node for each case, so that its notes and outcome come from that one peer and the
    // storescu after it.
    running_node node(quick_settings());
    // Returns once the peer has closed its socket. No image has come by then, so the 20 s wait
    // applies and not the idle second, which leaves time for the silent peers and for the sender
    // below.
    test.peer(node);
    const tool_run sent = run_tool(storescu_command(node, {file}));
    EXPECT_EQ(sent.exit_status, 0) << sent.output;
    EXPECT_EQ(node.finish().fault, test.outcome);
    const std::vector<received_object> objects = node.receiver().objects();
    // Exactly one object, the one from storescu. Anything kept from the broken peer would make it
    // two.
    ASSERT_EQ(objects.size(), 1U) << node.receiver().notes();
    EXPECT_EQ(objects[0].sender, "STORESCU at 127.0.0.1");
    EXPECT_NE(node.receiver().notes().find(test.note), std::string::npos)
        << node.receiver().notes();
  }
}

// steady_clock, because a change of the wall clock during a test must not shift the measured time.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

// Connections that send nothing hold a place each, not the node: a sender
// beside three of them is served at once, long before their deadline.
TEST(DicomNode, ServesASenderBesideIdleConnections) {
  SKIP_WITHOUT_TOOLS();
  scan_folder folder;
  const std::string file = write_slice(folder, "slice.dcm", 0.0);
  node_settings settings = quick_settings();
  // Much longer than the time the sender gets, so that it cannot be served merely because the idle
  // connections ran into their deadline.
  settings.timeout_seconds = 30;
  running_node node(settings);
  std::vector<int> idle;
  idle.reserve(3);
  for (int i = 0; i < 3; ++i) {
    // Connected before the sender starts and closed after the node has ended, so the three hold
    // their places during the whole run.
    idle.push_back(connect_loopback(node.port()));
    ASSERT_GE(idle.back(), 0);
  }
  const auto start = std::chrono::steady_clock::now();
  const tool_run sent = run_tool(storescu_command(node, {file}), 15);
  EXPECT_EQ(sent.exit_status, 0) << sent.output;
  EXPECT_LT(seconds_since(start), 15.0);
  // --idle is a hard deadline: the idle connections do not hold the run.
  EXPECT_EQ(node.finish().fault, node_outcome::received)
      << node.receiver().notes();
  // Well below the 30 s deadline of the idle connections: the run ended while they were still
  // open.
  EXPECT_LT(seconds_since(start), 10.0);
  EXPECT_EQ(node.receiver().objects().size(), 1U);
  for (const int socket : idle) {
    close(socket);
  }
}

// A peer that trickles its object, a byte every 200 ms, beside a sender:
// the sender is served, the trickle is cut by the object's deadline, or by
// --idle or --wait when they pass first, each on time, and the run says
// that a sender was cut short.
TEST(DicomNode, CutsATricklingPeerOnTime) {
  SKIP_WITHOUT_TOOLS();
  scan_folder folder;
  const std::string file = write_slice(folder, "slice.dcm", 0.0);
  // In each case a different limit passes first. The object's deadline of 2 s precedes an idle
  // time of 5; an idle time of 2 s precedes a deadline of 30; and without a sender no image starts
  // the idle time, so the wait of 3 s decides, with the outcome nothing_arrived and not cut_short.
  const struct {
    const char* name;
    int timeout_seconds;
    int idle_seconds;
    int wait_seconds;
    bool sender;
    double ends_within_seconds;
    node_outcome outcome;
    const char* note;
  } cases[] = {
      {"the object's deadline", 2, 5, 30, true, 12.0, node_outcome::cut_short,
       "RAW at 127.0.0.1 stopped in the middle of an object (it did not send "
       "its object at 64 KiB/s after its first 2 s (a deadline))"},
      {"--idle", 30, 2, 30, true, 8.0, node_outcome::cut_short,
       "RAW at 127.0.0.1 stopped in the middle of an object (receiving "
       "ended: --idle passed)"},
      {"--wait", 30, 2, 3, false, 6.0, node_outcome::nothing_arrived,
       "RAW at 127.0.0.1 stopped in the middle of an object (receiving "
       "ended: --wait passed)"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    node_settings settings = quick_settings();
    settings.timeout_seconds = test.timeout_seconds;
    settings.idle_seconds = test.idle_seconds;
    settings.wait_seconds = test.wait_seconds;
    // Taken before the node is made, so the bounds cover the whole run, with a few seconds left
    // for starting the programs.
    const auto start = std::chrono::steady_clock::now();
    running_node node(settings);
    const int socket = open_store(node);
    ASSERT_GE(socket, 0);
    // Shared by the test's thread and the trickling one, hence atomic. The thread refers to it, so
    // it must live until the join below.
    std::atomic<bool> trickling{true};
    std::thread trickle([socket, &trickling] {
      // One byte every 200 ms is about 5 bytes a second, far below 64 KiB/s, so the data hardly
      // extends the object's deadline. The loop also ends when the node closes the connection and
      // sending fails.
      while (trickling.load() && send_all(socket, data_pdu(1, 0x00, "U"))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
    if (test.sender) {
      const tool_run sent = run_tool(storescu_command(node, {file}), 15);
      EXPECT_EQ(sent.exit_status, 0) << sent.output;
    }
    // The peer is still trying to send here, which shows that its bytes do not put off the end.
    // From the thread's start to its join the checks are EXPECTs: an ASSERT would leave with the
    // thread joinable and end the program.
    EXPECT_EQ(node.finish().fault, test.outcome) << node.receiver().notes();
    EXPECT_LT(seconds_since(start), test.ends_within_seconds);
    trickling.store(false);
    // Joined before the socket is closed. The other way round, the thread could send to a
    // descriptor that no longer belongs to it.
    trickle.join();
    close(socket);
    EXPECT_EQ(node.receiver().objects().size(), test.sender ? 1U : 0U);
    EXPECT_NE(node.receiver().notes().find(test.note), std::string::npos)
        << node.receiver().notes();
  }
}

// A burst of senders at once, more than are served side by side: each
// waits for its place and is served whole.
TEST(DicomNode, ServesABurstOfSenders) {
  SKIP_WITHOUT_TOOLS();
  scan_folder folder;
  // 100 senders with 5 images each must add up to 500 objects at the end.
  constexpr int senders = 100;
  constexpr int images_each = 5;
  std::vector<std::string> files;
  files.reserve(images_each);
  for (int i = 0; i < images_each; ++i) {
    files.push_back(
        write_slice(folder, "slice" + std::to_string(i) + ".dcm", 10.0 * i));
  }
  node_settings settings = quick_settings();
  settings.timeout_seconds = 30;
  // Longer than the usual second, because under this load there may be a pause between two images,
  // and a run that ended in it would turn away the senders still waiting.
  settings.idle_seconds = 5;
  running_node node(settings);
  std::vector<pid_t> sending;
  sending.reserve(senders);
  for (int i = 0; i < senders; ++i) {
    // Started without waiting for the end, so the senders overlap. Each writes its output to a
    // file of its own, which is read back if that sender fails.
    sending.push_back(start_tool(storescu_command(node, files),
                                 folder.make("sender" + std::to_string(i))));
    ASSERT_GT(sending.back(), 0);
  }
  int failed = 0;
  for (int i = 0; i < senders; ++i) {
    // Goes on after a failure, so that each program started is waited for and each one that failed
    // shows its output.
    const int status = wait_tool(sending[static_cast<std::size_t>(i)], 120);
    if (status != 0) {
      ++failed;
      ADD_FAILURE() << "sender " << i << ": "
                    << read_file_bytes(
                           folder.make("sender" + std::to_string(i)));
    }
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(node.finish().fault, node_outcome::received)
      << node.receiver().notes();
  EXPECT_EQ(node.receiver().objects().size(),
            static_cast<std::size_t>(senders * images_each));
}

// A peer rejected again and again gets one note that counts it.
TEST(DicomNode, CountsRepeatedRejections) {
  SKIP_WITHOUT_TOOLS();
  scan_folder folder;
  const std::string file = write_slice(folder, "slice.dcm", 0.0);
  node_settings settings = quick_settings();
  // The 2000 rejections come before the first image and may take up to the 60 s checked below. The
  // usual 20 s could end the run in the middle of them.
  settings.wait_seconds = 120;
  running_node node(settings);
  constexpr int rejections = 2000;
  const std::string request = associate_request("WRONG", "RAW", {mr_storage});
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rejections; ++i) {
    const int socket = connect_loopback(node.port());
    ASSERT_GE(socket, 0);
    ASSERT_TRUE(send_all(socket, request));
    // An A-ASSOCIATE-RJ, of 10 bytes; the peer then closes, as a sender
    // does.
    char reply[10] = {};
    // Reads the whole answer before closing. This also makes the attempts strictly one after
    // another, so the count in the note must be exactly 2000.
    ASSERT_EQ(recv(socket, reply, sizeof reply, MSG_WAITALL), 10) << i;
    close(socket);
    ASSERT_EQ(reply[0], '\x03') << i;
  }
  // An average of 30 ms for each rejection.
  EXPECT_LT(seconds_since(start), 60.0);
  // An image, so that the run ends by --idle.
  const tool_run sent = run_tool(storescu_command(node, {file}));
  EXPECT_EQ(sent.exit_status, 0) << sent.output;
  EXPECT_EQ(node.finish().fault, node_outcome::received);
  const std::string notes = node.receiver().notes();
  // That one, and "receiving from STORESCU at 127.0.0.1".
  EXPECT_EQ(std::count(notes.begin(), notes.end(), '\n'), 2) << notes;
  EXPECT_NE(notes.find("127.0.0.1: the association was rejected 2000 times "
                       "(wrong called AE title); the first time: RAW at "
                       "127.0.0.1 was rejected: it called the title "
                       "\"WRONG\""),
            std::string::npos)
      << notes;
}

// The limits: one object's size and the images of a run, each on both
// sides.
TEST(DicomNode, AbortsPeersBeyondTheLimits) {
  SKIP_WITHOUT_TOOLS();
  scan_folder folder;
  std::vector<std::string> files;
  files.reserve(3);
  for (int i = 0; i < 3; ++i) {
    files.push_back(
        write_slice(folder, "slice" + std::to_string(i) + ".dcm", 10.0 * i));
  }
  // The data set without its meta information, as it travels.
  const std::size_t meta_and_preamble = [&] {
    const std::string bytes = read_file_bytes(files[0]);
    // The 128-byte preamble, the 4 bytes "DICM" and the 12 bytes of the first element, whose value
    // counts the meta information that follows it.
    const std::size_t group_length = 128 + 4 + 12;
    // The value lies behind the element's 8 bytes of tag, type and length, at offset 140, and is
    // little-endian. A value of 200, for example, puts the start of the data set at 144 + 200 =
    // 344.
    const auto* length =
        reinterpret_cast<const unsigned char*>(bytes.data()) + 128 + 4 + 8;
    return group_length + (length[0] | (length[1] << 8) | (length[2] << 16) |
                           (std::size_t{length[3]} << 24));
  }();
  // Measured on the first slice but used as the bound for the three of them, so the first case
  // needs the other two to be no longer than this one.
  const std::size_t data_set =
      read_file_bytes(files[0]).size() - meta_and_preamble;
  // The first two cases lie a single byte apart around the size limit, and the last two a single
  // image apart around the count. Those last two leave the size at 0, and their slices are still
  // expected to arrive.
  const struct {
    const char* name;
    std::size_t largest_bytes;
    std::size_t most_images;
    std::size_t taken;
    node_outcome outcome;
    const char* note;
  } cases[] = {
      {"objects of the largest size", data_set, 10, 3, node_outcome::received,
       ""},
      {"objects one byte too large", data_set - 1, 10, 0,
       node_outcome::nothing_arrived, "larger than"},
      {"as many images as allowed", 0, 3, 3, node_outcome::received, ""},
      {"one image too many", 0, 2, 2, node_outcome::limit_reached,
       "STORESCU at 127.0.0.1 sent more than 2 images, the most one run takes "
       "(--max-images)"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    node_settings settings = quick_settings();
    // Ends the run of the case in which no object is taken.
    settings.wait_seconds = 4;
    settings.largest_object_bytes = test.largest_bytes;
    settings.most_images = test.most_images;
    running_node node(settings);
    (void)run_tool(storescu_command(node, files));
    // The sender's own result is ignored above, as it differs from case to case; the node's
    // outcome is what counts. At the image limit the images taken before it stay, so two of three
    // are recorded.
    EXPECT_EQ(node.finish().fault, test.outcome);
    EXPECT_EQ(node.receiver().objects().size(), test.taken)
        << node.receiver().notes();
    EXPECT_NE(node.receiver().notes().find(test.note), std::string::npos)
        << node.receiver().notes();
  }
}

// By default an object may be as large as the largest image the reader
// takes, 2^26 pixels, at 16 bits: 128 MiB of pixels, with room for the
// rest of its data set (a MiB is plenty for the attributes and per-frame
// groups of four frames of 4096 x 4096), and no larger than a file the
// reader takes, 256 MiB.
TEST(DicomNode, DefaultBoundTakesAFullSize16BitImage) {
  constexpr std::size_t full_size_pixels = std::size_t{1} << 26;
  // 134217728 bytes of pixels and 1048576 for the rest, 135266304 in all, which is about half of
  // the upper bound.
  constexpr std::size_t data_set_bytes = full_size_pixels * 2 + (1U << 20);
  EXPECT_GE(gradcal::largest_received_object(), data_set_bytes);
  EXPECT_LE(gradcal::largest_received_object(), std::size_t{256} << 20);
}

TEST(DicomNode, TellsTheSenderWhenAnObjectCannotBeKept) {
  SKIP_WITHOUT_TOOLS();
  scan_folder folder;
  const std::string file = write_slice(folder, "slice.dcm", 0.0);
  running_node node(quick_settings());
  // Set before the sender starts, so the first object already meets a receiver that cannot keep
  // it.
  node.receiver().fail_to_keep();
  const tool_run sent = run_tool(storescu_command(node, {file}));
  // The failure has to reach the sender: a console told of success might consider the image
  // delivered.
  EXPECT_NE(sent.exit_status, 0) << sent.output;
  EXPECT_EQ(node.finish().fault, node_outcome::store_failed);
}

TEST(DicomNode, RefusesAPortInUse) {
  node_settings settings = quick_settings();
  // The first node's destructor waits for its run to end, and no image ever comes to end it
  // sooner.
  settings.wait_seconds = 1;
  running_node first(settings);
  // running_node forced the address on its own copy, so it has to be set again here for both nodes
  // to ask for the same address and port.
  settings.address = "127.0.0.1";
  settings.port = first.port();
  std::unique_ptr<dicom_node> second;
  const node_status status = dicom_node::open(settings, second);
  EXPECT_EQ(status.fault, node_outcome::cannot_listen);
  EXPECT_EQ(status.phrase, "cannot listen on 127.0.0.1 port " +
                               std::to_string(first.port()) +
                               ": it is already in use");
  // A failed open leaves the pointer null, which is also what running_node relies on to decide
  // whether to start its thread.
  EXPECT_EQ(second, nullptr);
}

TEST(DicomNode, RefusesAnAddressThatIsNone) {
  const struct {
    const char* address;
    const char* message;
  } cases[] = {
      {"scanner.local", "\"scanner.local\" is not a numeric IP address"},
      {"192.0.2.1", "the address is not one of this machine's"},
  };
  for (const auto& test : cases) {
    node_settings settings;
    settings.address = test.address;
    // A port that is free, so that the address is the only reason for the refusal.
    settings.port = free_port();
    std::unique_ptr<dicom_node> node;
    const node_status status = dicom_node::open(settings, node);
    EXPECT_EQ(status.fault, node_outcome::cannot_listen);
    EXPECT_NE(status.phrase.find(test.message), std::string::npos)
        << status.phrase;
  }
}

TEST(DicomNode, EndsOnSigint) {
  node_settings settings = quick_settings();
  // Far longer than the 3 s allowed below, so that an end in time can only come from the signal.
  settings.wait_seconds = 30;
  running_node node(settings);
  // SIGINT is handled only once receiving has begun.
  for (int i = 0; i < 100; ++i) {
    struct sigaction current {};
    // With a null new action this only reads the present handler. While it is the default, a
    // SIGINT would end the test program itself, so the loop waits for another one, up to 100 times
    // 20 ms, or 2 s.
    sigaction(SIGINT, nullptr, &current);
    if (current.sa_handler != SIG_DFL) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto start = std::chrono::steady_clock::now();
  // Sent to the whole process, as Ctrl-C at a terminal would be.
  kill(getpid(), SIGINT);
  EXPECT_EQ(node.finish().fault, node_outcome::interrupted);
  EXPECT_LT(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count(),
      3.0);
  // The node object still exists here, so the port must have been given up when receiving ended
  // and not by the destructor.
  EXPECT_LT(connect_loopback(node.port()), 0) << "still listening";
}

TEST(DicomNode, ValidUids) {
  // A component may be a lone 0 but may not start with one, so "1.0.3" holds and "1.02" does not.
  // Empty components and anything but digits and dots are refused, among them the slash that would
  // matter in a file name. Of the last two texts the longer, one past the limit of 64, comes
  // first.
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"1.2.840.10008.5.1.4.1.1.4", true},
      {"0", true},
      {"1.0.3", true},
      {"", false},
      {"1..2", false},
      {"1.2.", false},
      {".1.2", false},
      {"1.02", false},
      {"1.2a", false},
      {"1.2/../3", false},
      {"1.2 ", false},
      // 64 characters, and 65.
      {"1.222222222222222222222222222222222222222222222222222222222222222",
       false},
      {"1.22222222222222222222222222222222222222222222222222222222222222",
       true},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(gradcal::is_valid_uid(test.text), test.valid) << test.text;
  }
}

}  // namespace
}  // namespace gradcal_test
