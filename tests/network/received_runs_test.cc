// Runs of the program that receive their images over the network, on
// 127.0.0.1: from DCMTK's storescu, and from an Orthanc PACS that the test
// starts and stops itself. What they print must be what the same images
// give as files.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "network/network_peers.h"
#include "support/dicom_writer.h"
#include "support/image_run_fixture.h"
#include "support/order_fixtures.h"
#include "support/program_runner.h"
#include "support/synthetic_scans.h"

namespace gradcal_test {
namespace {

// The scanner's scale along X/0, Z/1 and Y/2: the ACR phantom (190 mm
// across, 148 mm long) then shows 191.90, 188.10 and 148.00 mm.
const channel_scale scale = {1.01, 0.99, 1.0};
const double true_sizes_mm[3] = {191.90, 188.10, 148.00};

// The dialogue's input with the sizes measured: the ACR phantom, the old
// values, then Enter at the closing pause.
const std::string dialogue_input = "3\n0.8\n1.02\n0.98\n\n";

bool tools_missing() {
  return find_tool("storescu").empty() || find_tool("echoscu").empty();
}

// The program started with `arguments`, its input from a file, its output
// and errors in files of the folder.
class started_program {
 public:
  // With `file_size_blocks`, it runs under that limit on the size of the
  // files it writes (ulimit -f, in blocks of 512 bytes).
  started_program(const scan_folder& folder,
                  const std::vector<std::string>& arguments,
                  const std::string& input = "", int file_size_blocks = 0)
      : out_(folder.make("program.out")), err_(folder.make("program.err")) {
    const std::string input_file = folder.make("program.in");
    EXPECT_TRUE(write_text_file(input_file, input));
    std::vector<std::string> command;
    if (file_size_blocks > 0) {
      command = {"sh", "-c",
                 "ulimit -f " + std::to_string(file_size_blocks) +
                     " && exec \"$0\" \"$@\""};
    }
    command.push_back(program_path());
    command.insert(command.end(), arguments.begin(), arguments.end());
    pid_ = start_tool(command, out_, input_file, err_);
  }
  ~started_program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      (void)wait_tool(pid_, 10);
    }
  }
  started_program(const started_program&) = delete;
  started_program& operator=(const started_program&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for it to end; its output and errors are then read.
  int finish(int seconds = 60) {
    const int status = wait_tool(pid_, seconds);
    pid_ = -1;
    out = read_file_bytes(out_);
    err = read_file_bytes(err_);
    return status;
  }

  std::string out;
  std::string err;

 private:
  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
};

// Waits until a node answers C-ECHO on `port`, for at most 20 s.
bool answers_echo(int port) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (run_tool(
            {"echoscu", "-aec", "GRADCAL", "127.0.0.1", std::to_string(port)},
            10)
            .exit_status == 0) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// The files of the ACR scans written into `folder`/scans, in the order
// storescu is to send them.
std::vector<std::string> acr_files(const scan_folder& folder) {
  std::string error;
  const std::string scans = folder.make("scans");
  mkdir(scans.c_str(), 0755);
  EXPECT_TRUE(write_acr_scans(scans, scale, error)) << error;
  std::vector<std::string> files;
  for (int i = 1; i <= 13; ++i) {
    char name[64];
    (void)std::snprintf(name, sizeof name, "/axial/slice_%03d.dcm", i);
    files.push_back(scans + name);
  }
  files.push_back(scans + "/sagittal/localizer.dcm");
  return files;
}

// The "sizes" line of a --json printout.
std::string sizes_line(const std::string& json) {
  const std::size_t start = json.find("\"sizes\"");
  return start == std::string::npos
             ? ""
             : json.substr(start, json.find('\n', start) - start);
}

void expect_true_sizes(const std::string& json) {
  json_value value;
  std::string why;
  ASSERT_TRUE(parse_json(json, value, why)) << why << "\n" << json;
  const json_value* sizes = value.member("sizes");
  ASSERT_NE(sizes, nullptr);
  const char* const names[3] = {"X/0", "Z/1", "Y/2"};
  for (int i = 0; i < 3; ++i) {
    const json_value* size = sizes->member(names[i]);
    ASSERT_NE(size, nullptr) << names[i];
    EXPECT_NEAR(size->number, true_sizes_mm[i], 0.1) << names[i];
  }
}

// storescu sends the scans in one association; the printout is that of
// the files, to the digit, the sizes are the synthetic scanner's, and the
// report shows the same pictures.
TEST(ReceivedRuns, MeasureAsFromFiles) {
  if (tools_missing()) {
    GTEST_SKIP() << "storescu or echoscu (DCMTK's tools) not installed";
  }
  scan_folder folder;
  const std::vector<std::string> files = acr_files(folder);
  const std::string files_report = folder.path() + "/files.html";
  const std::string received_report = folder.path() + "/received.html";
  const program_run from_files =
      run_program({"--measure", "--json", folder.path() + "/scans", "--report",
                   files_report},
                  "");
  ASSERT_EQ(from_files.exit_status, 0) << from_files.err;

  const int port = free_port();
  started_program program(folder, {"--measure", "--json", "--receive",
                                   "127.0.0.1:" + std::to_string(port),
                                   "--idle", "2", "--report", received_report});
  ASSERT_TRUE(answers_echo(port));
  std::vector<std::string> command = {"storescu", "-aec", "GRADCAL",
                                      "127.0.0.1", std::to_string(port)};
  command.insert(command.end(), files.begin(), files.end());
  const tool_run sent = run_tool(command);
  EXPECT_EQ(sent.exit_status, 0) << sent.output;
  // Another sender (a PACS beside the console) sends one of them again:
  // it counts once.
  EXPECT_EQ(run_tool({"storescu", "-aet", "SECOND", "-aec", "GRADCAL",
                      "127.0.0.1", std::to_string(port), files[6]})
                .exit_status,
            0);
  ASSERT_EQ(program.finish(), 0) << program.err;
  EXPECT_EQ(sizes_line(program.out), sizes_line(from_files.out));
  expect_true_sizes(program.out);
  EXPECT_NE(program.err.find(" from SECOND at 127.0.0.1: this SOP Instance "
                             "UID arrived before\n"),
            std::string::npos)
      << program.err;
  EXPECT_NE(program.out.find("\"images_read\": 13,"), std::string::npos)
      << program.out;
  // The report shows each series' picture, as for the files.
  const auto pictures = [](const std::string& page) {
    std::size_t count = 0;
    for (std::size_t at = page.find("data:image/png"); at != std::string::npos;
         at = page.find("data:image/png", at + 1)) {
      ++count;
    }
    return count;
  };
  EXPECT_GT(pictures(read_file_bytes(files_report)), 0U);
  EXPECT_EQ(pictures(read_file_bytes(received_report)),
            pictures(read_file_bytes(files_report)));
  EXPECT_NE(program.err.find("note: receiving from STORESCU at 127.0.0.1"),
            std::string::npos)
      << program.err;
  // Each series says where it came from, where a folder's series names its
  // folder.
  EXPECT_NE(
      program.out.find("\"folder\": \"received from STORESCU at 127.0.0.1\""),
      std::string::npos)
      << program.out;
  // The slices outside the phantom are named by their sender and UID.
  EXPECT_NE(program.err.find(" from STORESCU at 127.0.0.1: no phantom in the "
                             "image"),
            std::string::npos)
      << program.err;
}

// The lines of a run's output without those that name its senders (the
// node's notes on them), and without the comma that such a line left
// after the last line of a JSON list.
std::string without_senders(const std::string& out) {
  std::vector<std::string> kept;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    const std::string line = out.substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? out.size() : end + 1;
    if (line.find(" at 127.0.0.1") == std::string::npos) {
      kept.push_back(line);
    }
  }
  std::string text;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    std::string line = kept[i];
    if (i + 1 < kept.size() && kept[i + 1].rfind("  ]", 0) == 0 &&
        !line.empty() && line.back() == ',') {
      line.pop_back();
    }
    text += line + '\n';
  }
  return text;
}

// The "series" part of a --json printout with the names of files and
// folders taken out: what the order of the series and their images shows.
std::string series_without_names(const std::string& json) {
  const std::size_t start = json.find("\"series\": [");
  std::string series =
      start == std::string::npos ? std::string() : json.substr(start);
  series = std::regex_replace(
      series, std::regex("\"(file|folder)\": \"[^\"]*\""), "\"$1\": NAME");
  return series;
}

// How a received study is sent: in an order shuffled by `seed`, by
// `senders` storescu side by side, each with its share of the files; the
// localizer first, before the series whose files are named first, or not.
struct arrival_case {
  const char* name;
  unsigned seed;
  int senders;
  bool localizer_first;
  bool json;  // --json, or the text printout
};

const arrival_case arrival_cases[] = {
    {"one_sender_shuffled", 7, 1, false, true},
    {"one_sender_localizer_first", 5, 1, true, true},
    {"three_senders_side_by_side", 11, 3, false, true},
    {"three_senders_printout", 23, 3, true, false},
};

// A study received in any order, from one sender or several side by side,
// prints as the files that it was kept as, byte for byte but for the notes
// that name the senders; and its series and images come in the order that
// the files as written give, whatever their names.
TEST(ReceivedRuns, PrintAsTheFilesWhateverTheOrderOfArrival) {
  if (tools_missing()) {
    GTEST_SKIP() << "storescu or echoscu (DCMTK's tools) not installed";
  }
  scan_folder folder;
  const std::vector<std::string> files = acr_files(folder);
  const program_run from_files =
      run_program({"--measure", "--json", folder.path() + "/scans"}, "");
  ASSERT_EQ(from_files.exit_status, 0) << from_files.err;
  for (const arrival_case& c : arrival_cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> shuffled = files;
    std::mt19937 random(c.seed);
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    if (c.localizer_first) {
      std::stable_partition(
          shuffled.begin(), shuffled.end(), [](const std::string& file) {
            return file.find("localizer") != std::string::npos;
          });
    }
    const std::string keep = folder.path() + "/kept_" + c.name;
    const int port = free_port();
    std::vector<std::string> arguments = {
        "--measure", "--receive", "127.0.0.1:" + std::to_string(port),
        "--idle",    "2",         "--keep",
        keep};
    if (c.json) {
      arguments.push_back("--json");
    }
    started_program program(folder, arguments);
    ASSERT_TRUE(answers_echo(port));
    std::vector<pid_t> sending;
    for (int sender = 0; sender < c.senders; ++sender) {
      std::vector<std::string> command = {"storescu", "-aec", "GRADCAL",
                                          "127.0.0.1", std::to_string(port)};
      for (std::size_t i = static_cast<std::size_t>(sender);
           i < shuffled.size(); i += static_cast<std::size_t>(c.senders)) {
        command.push_back(shuffled[i]);
      }
      sending.push_back(
          start_tool(command, folder.make(std::string(c.name) + "_sender" +
                                          std::to_string(sender))));
    }
    for (const pid_t pid : sending) {
      EXPECT_EQ(wait_tool(pid, 60), 0);
    }
    ASSERT_EQ(program.finish(), 0) << program.err;
    std::vector<std::string> file_arguments = {"--measure", keep};
    if (c.json) {
      file_arguments.push_back("--json");
    }
    const program_run kept = run_program(file_arguments, "");
    ASSERT_EQ(kept.exit_status, 0) << kept.err;
    EXPECT_EQ(without_senders(program.out), kept.out);
    EXPECT_EQ(without_senders(program.err), kept.err);
    if (c.json) {
      EXPECT_EQ(series_without_names(program.out),
                series_without_names(from_files.out));
    }
  }
}

// Which image is left out as turned against its series, and which copy of
// an image is counted, whatever the order in which the objects arrive: the
// files sent in their order, the other way round, and from the middle on
// first give the same JSON and notes byte for byte.
TEST(ReceivedRuns, LeaveOutTheSameImagesWhateverTheOrderOfArrival) {
  if (tools_missing()) {
    GTEST_SKIP() << "storescu or echoscu (DCMTK's tools) not installed";
  }
  const std::string uid = "1.2.826.0.1.3680043.9.7433.4.";
  const std::string sender = " from STORESCU at 127.0.0.1";
  const struct {
    const char* name;
    order_fixture fixture;
    std::string shown;      // in standard error or the JSON
    std::string not_shown;  // in neither the notes nor the series
  } cases[] = {
      {"a slice turned against its series", order_fixture::turned_slice,
       "note: skipped " + uid + "29.6" + sender +
           ": its orientation differs from the rest of its series\n",
       "were refused"},
      {"copies in the series", order_fixture::copies_in_series,
       "\"file\": \"" + uid + "27.1" + sender + "\"",
       "\"file\": \"" + uid + "29."},
      {"copies as another series", order_fixture::copies_as_series,
       "\"file\": \"" + uid + "27.1" + sender + "\"",
       "\"file\": \"" + uid + "29."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const scan_folder folder;
    std::string error;
    const std::vector<std::string> files =
        write_order_fixture(folder.make("scans"), c.fixture, error);
    ASSERT_FALSE(files.empty()) << error;
    const std::vector<std::string> reversed(files.rbegin(), files.rend());
    std::vector<std::string> middle_first = files;
    std::rotate(
        middle_first.begin(),
        middle_first.begin() + static_cast<std::ptrdiff_t>(files.size() / 2),
        middle_first.end());
    std::string first_out;
    std::string first_err;
    const std::vector<std::string>* const orders[] = {&files, &reversed,
                                                      &middle_first};
    for (const std::vector<std::string>* order : orders) {
      SCOPED_TRACE("first sent: " + order->front());
      const int port = free_port();
      started_program program(
          folder, {"--measure", "--json", "--receive",
                   "127.0.0.1:" + std::to_string(port), "--idle", "1"});
      ASSERT_TRUE(answers_echo(port));
      std::vector<std::string> command = {"storescu", "-aec", "GRADCAL",
                                          "127.0.0.1", std::to_string(port)};
      command.insert(command.end(), order->begin(), order->end());
      EXPECT_EQ(run_tool(command, 60).exit_status, 0);
      ASSERT_EQ(program.finish(), 0) << program.err;
      const std::string both = program.err + program.out;
      EXPECT_NE(both.find(c.shown), std::string::npos) << both;
      const std::string series = program.out.substr(
          std::min(program.out.size(), program.out.find("\"series\"")));
      EXPECT_EQ((program.err + series).find(c.not_shown), std::string::npos)
          << both;
      if (order == &files) {
        first_out = program.out;
        first_err = program.err;
        continue;
      }
      EXPECT_EQ(program.out, first_out);
      EXPECT_EQ(program.err, first_err);
    }
  }
}

// The sender is told what became of each object, before it is answered:
// Success for what is measured or kept, 0xA900 for a data set that is not
// what its command says or not an MR image, 0xC000 with the reason for one
// that the reader refuses or that is neither measured nor kept. Only what
// was answered Success is kept, with the mode that the umask leaves.
TEST(ReceivedRuns, AnswersWhatBecameOfEachObject) {
  if (tools_missing()) {
    GTEST_SKIP() << "storescu or echoscu (DCMTK's tools) not installed";
  }
  scan_folder folder;
  const auto data_set = [&folder](const std::string& uid,
                                  gradcal::image_plane plane,
                                  gradcal_test::dicom_options options) {
    options.syntax = dicom_syntax::implicit_little_endian;
    options.sop_instance_uid = uid;
    const std::string path = folder.make(uid + ".dcm");
    std::string error;
    EXPECT_TRUE(write_dicom(path, {std::move(plane)}, options, error)) << error;
    return data_set_of(read_file_bytes(path));
  };
  const gradcal::image_plane axial =
      placed_image(small_scene(), plane_kind::axial, 0.0);
  // The CT data set: an MR one whose SOPClassUID, of the same length, is
  // changed, its Modality left MR.
  const auto as_ct = [](std::string bytes) {
    const std::string mr(std::string("1.2.840.10008.5.1.4.1.1.4") + '\0');
    const std::size_t at = bytes.find(mr);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) {
      bytes.replace(at, mr.size(),
                    std::string("1.2.840.10008.5.1.4.1.1.2") + '\0');
    }
    return bytes;
  };
  dicom_options secondary;
  secondary.storage = dicom_storage::secondary_capture;
  dicom_options no_pixels;
  no_pixels.omit_pixel_data = true;
  dicom_options too_large;
  too_large.declared_rows = 65535;
  too_large.declared_columns = 65535;
  const int success = 0x0000;
  const int not_its_class = 0xA900;
  const int cannot_understand = 0xC000;
  const struct {
    const char* name;
    std::string command_uid;
    std::string data_set;
    int without_keep;
    int with_keep;
    const char* comment;
  } cases[] = {
      {"an MR image", "1.2.3.1", data_set("1.2.3.1", axial, {}), success,
       success, ""},
      {"CT Image Storage with Modality MR", "1.2.3.2",
       as_ct(data_set("1.2.3.2", axial, {})), not_its_class, not_its_class,
       "1.2.840.10008.5.1.4.1.1.2, not MR"},
      {"secondary capture with Modality MR", "1.2.3.3",
       data_set("1.2.3.3", axial, secondary), not_its_class, not_its_class,
       "1.2.840.10008.5.1.4.1.1.7, not MR"},
      {"another instance than the command's", "1.2.3.4",
       data_set("1.2.3.99", axial, {}), not_its_class, not_its_class,
       "SOP Instance UID differs from its command's"},
      {"no pixel data", "1.2.3.5", data_set("1.2.3.5", axial, no_pixels),
       cannot_understand, cannot_understand, "holds no image"},
      {"65535 x 65535 pixels declared", "1.2.3.6",
       data_set("1.2.3.6", axial, too_large), cannot_understand,
       cannot_understand, ""},
      {"an oblique image", "1.2.3.7",
       data_set("1.2.3.7", oblique_axial_image(small_scene(), 12.0), {}),
       cannot_understand, success, "oblique"},
  };
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "with --keep" : "without --keep");
    const mode_t old_mask = umask(027);
    const int port = free_port();
    const std::string kept = folder.path() + "/kept" + (keep ? "1" : "0");
    std::vector<std::string> arguments = {"--measure", "--receive",
                                          "127.0.0.1:" + std::to_string(port),
                                          "--idle", "1"};
    if (keep) {
      arguments.insert(arguments.end(), {"--keep", kept});
    }
    started_program program(folder, arguments);
    umask(old_mask);
    ASSERT_TRUE(answers_echo(port));
    const int socket = open_association(port);
    ASSERT_GE(socket, 0);
    for (const auto& test : cases) {
      SCOPED_TRACE(test.name);
      const store_answer answer =
          store_raw(socket, test.command_uid, test.data_set);
      EXPECT_EQ(answer.status, keep ? test.with_keep : test.without_keep);
      EXPECT_LE(answer.comment.size(), 64U);
      if (answer.status == success) {
        EXPECT_EQ(answer.comment, "");
      } else {
        EXPECT_NE(answer.comment, "");
        EXPECT_NE(answer.comment.find(test.comment), std::string::npos)
            << answer.comment;
      }
      struct stat status {};
      const bool is_kept =
          stat((kept + "/" + test.command_uid + ".dcm").c_str(), &status) == 0;
      EXPECT_EQ(is_kept, keep && answer.status == success);
      if (is_kept) {
        EXPECT_EQ(status.st_mode & 0777, 0640U);
      }
    }
    close(socket);
    (void)program.finish();
    // The sender is named, or the file it would have been kept as.
    EXPECT_NE(program.err.find(
                  std::string(keep ? kept + "/1.2.3.2.dcm"
                                   : "1.2.3.2 from RAW at 127.0.0.1") +
                  ": its data set is of SOP class 1.2.840.10008.5.1.4.1.1.2, "
                  "not MR"),
              std::string::npos)
        << program.err;
  }
}

// A peer that sends object after object to be refused (no pixels) or
// skipped (an instance sent before) gets each named up to the limit of 100
// notes, and the rest counted in one note: standard error stays bounded.
TEST(ReceivedRuns, CountsTheNotesOnRefusedObjectsBeyondALimit) {
  if (tools_missing()) {
    GTEST_SKIP() << "storescu or echoscu (DCMTK's tools) not installed";
  }
  scan_folder folder;
  const auto data_set = [&folder](const std::string& uid, bool pixels) {
    dicom_options options;
    options.syntax = dicom_syntax::implicit_little_endian;
    options.sop_instance_uid = uid;
    options.omit_pixel_data = !pixels;
    const std::string path = folder.make(uid + ".dcm");
    std::string error;
    EXPECT_TRUE(
        write_dicom(path, {placed_image(small_scene(), plane_kind::axial, 0.0)},
                    options, error))
        << error;
    return data_set_of(read_file_bytes(path));
  };
  const std::string image = data_set("1.2.3.1", true);
  // Of 12 characters, as each refused object's UID.
  const std::string no_pixels = data_set("1.2.4.100000", false);
  const struct {
    std::size_t objects;  // after the one image, alternately refused and
                          // sent again
    std::size_t named;
    std::size_t left_out;
  } cases[] = {{99, 99, 0}, {100, 100, 0}, {101, 100, 1}, {2000, 100, 1900}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.objects) + " objects");
    const int port = free_port();
    started_program program(
        folder, {"--measure", "--receive", "127.0.0.1:" + std::to_string(port),
                 "--idle", "1"});
    ASSERT_TRUE(answers_echo(port));
    const int socket = open_association(port);
    ASSERT_GE(socket, 0);
    ASSERT_EQ(store_raw(socket, "1.2.3.1", image).status, 0);
    for (std::size_t i = 0; i < c.objects; ++i) {
      const bool refused = i % 2 == 0;
      // The data set names the instance its command does; the refused ones
      // differ in that UID only, of the same length.
      std::string uid = "1.2.3.1";
      std::string bytes = image;
      if (refused) {
        uid = "1.2.4." + std::to_string(100000 + i);
        bytes = no_pixels;
        const std::string written = "1.2.4.100000";
        const std::size_t at = bytes.find(written);
        ASSERT_NE(at, std::string::npos);
        bytes.replace(at, written.size(), uid);
      }
      const store_answer answer = store_raw(socket, uid, bytes);
      ASSERT_EQ(answer.status, refused ? 0xC000 : 0x0000)
          << "object " << i << ": " << answer.comment;
    }
    close(socket);
    (void)program.finish();
    std::size_t named = 0;
    for (std::size_t at = program.err.find("note: skipped 1.2.");
         at != std::string::npos;
         at = program.err.find("note: skipped 1.2.", at + 1)) {
      ++named;
    }
    EXPECT_EQ(named, c.named) << program.err;
    const std::string left_out =
        "note: left out " + std::to_string(c.left_out) +
        " more notes on received objects that were skipped or refused, "
        "beyond the first 100\n";
    EXPECT_EQ(program.err.find(left_out) != std::string::npos, c.left_out > 0)
        << program.err;
    EXPECT_EQ(program.err.find("note: left out") != std::string::npos,
              c.left_out > 0)
        << program.err;
    // About 130 bytes a named note, and a few lines more.
    EXPECT_LT(program.err.size(), 200 * c.named + 2000) << program.err;
  }
}

// A sender cut short in the middle of an object by --idle: the run measures
// what arrived, prints it, says that a sender was cut short, and fails.
TEST(ReceivedRuns, FailsWhenASenderWasCutShort) {
  if (tools_missing()) {
    GTEST_SKIP() << "storescu or echoscu (DCMTK's tools) not installed";
  }
  scan_folder folder;
  const std::vector<std::string> files = acr_files(folder);
  const int port = free_port();
  started_program program(folder,
                          {"--measure", "--json", "--receive",
                           "127.0.0.1:" + std::to_string(port), "--idle", "2"});
  ASSERT_TRUE(answers_echo(port));
  const int socket = open_association(port);
  ASSERT_GE(socket, 0);
  ASSERT_TRUE(send_all(socket, data_pdu(1, 0x03, store_command("1.2.3.4"))));
  ASSERT_TRUE(send_all(socket, data_pdu(1, 0x00, std::string(100, 'U'))));
  std::vector<std::string> command = {"storescu", "-aec", "GRADCAL",
                                      "127.0.0.1", std::to_string(port)};
  command.insert(command.end(), files.begin(), files.end());
  const tool_run sent = run_tool(command);
  EXPECT_EQ(sent.exit_status, 0) << sent.output;
  EXPECT_EQ(program.finish(), 1) << program.err;
  close(socket);
  expect_true_sizes(program.out);
  EXPECT_NE(program.err.find("RAW at 127.0.0.1 stopped in the middle of an "
                             "object (receiving ended: --idle passed)"),
            std::string::npos)
      << program.err;
  EXPECT_NE(program.err.find("gradient_calibration: 1 sender was turned away "
                             "or cut short (1 from 127.0.0.1): send their "
                             "images again"),
            std::string::npos)
      << program.err;
}

// The peak memory of the program, in bytes, from its /proc entry; 0 when
// it cannot be read.
std::size_t peak_memory(pid_t pid) {
  std::FILE* status =
      std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (status == nullptr) {
    return 0;
  }
  char line[256];
  std::size_t kib = 0;
  constexpr char label[] = "VmHWM:";
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, label, sizeof label - 1) == 0) {
      kib = static_cast<std::size_t>(
          std::strtoull(line + sizeof label - 1, nullptr, 10));
      break;
    }
  }
  (void)std::fclose(status);
  return kib << 10;
}

// An object at the size limit, refused by the reader: the program holds it
// once while it arrives, not twice.
TEST(ReceivedRuns, HoldsAnObjectAtTheLimitOnce) {
  if (tools_missing()) {
    GTEST_SKIP() << "storescu or echoscu (DCMTK's tools) not installed";
  }
#ifdef GRADIENT_CALIBRATION_SANITIZED
  GTEST_SKIP() << "the sanitizers' own memory hides the program's";
#endif
  scan_folder folder;
  const int port = free_port();
  started_program program(
      folder, {"--measure", "--receive", "127.0.0.1:" + std::to_string(port),
               "--idle", "1", "--wait", "20"});
  ASSERT_TRUE(answers_echo(port));
  const std::size_t before = peak_memory(program.pid());
  ASSERT_GT(before, 0U);
  // The most the node takes: 2^26 pixels of 16 bits, and 16 MiB.
  const std::size_t limit = (std::size_t{1} << 27) + (std::size_t{16} << 20);
  const int socket = open_association(port);
  ASSERT_GE(socket, 0);
  const store_answer answer =
      store_raw(socket, "1.2.3.4", std::string(limit, 'U'), 60);
  EXPECT_EQ(answer.status, 0xC000) << answer.comment;
  const std::size_t peak = peak_memory(program.pid());
  close(socket);
  (void)program.finish();
  EXPECT_GT(peak, before + limit - (std::size_t{1} << 20));
  EXPECT_LT(peak, before + limit + (std::size_t{24} << 20))
      << "before " << (before >> 20) << " MiB, peak " << (peak >> 20) << " MiB";
}

// A kept file over the limit on the size of files fails as on a full disk:
// the sender is told, the run ends with a message and exit status 1, and
// nothing is left in the folder.
TEST(ReceivedRuns, KeepsNothingOverTheFileSizeLimit) {
  if (tools_missing()) {
    GTEST_SKIP() << "storescu or echoscu (DCMTK's tools) not installed";
  }
  scan_folder folder;
  const std::string file = folder.make("slice.dcm");
  std::string error;
  ASSERT_TRUE(write_dicom(
      file, {placed_image(small_scene(), plane_kind::axial, 0.0)}, {}, error))
      << error;
  ASSERT_GT(read_file_bytes(file).size(), 20U * 512U);
  const int port = free_port();
  const std::string kept = folder.path() + "/kept";
  started_program program(folder,
                          {"--measure", "--receive",
                           "127.0.0.1:" + std::to_string(port), "--keep", kept},
                          "", 20);
  ASSERT_TRUE(answers_echo(port));
  const tool_run sent = run_tool(
      {"storescu", "-aec", "GRADCAL", "127.0.0.1", std::to_string(port), file});
  EXPECT_NE(sent.exit_status, 0) << sent.output;
  EXPECT_EQ(program.finish(), 1) << program.err;
  EXPECT_NE(program.err.find("cannot keep the image"), std::string::npos)
      << program.err;
  EXPECT_NE(program.err.find("File too large"), std::string::npos)
      << program.err;
  std::error_code ignored;
  EXPECT_TRUE(std::filesystem::is_empty(kept, ignored)) << kept;
}

// The dialogue with received sizes shows the screen of the files' run, byte
// for byte, and keeps every object once with --keep.
TEST(ReceivedRuns, DialogueAsFromFilesAndKeptFiles) {
  if (tools_missing()) {
    GTEST_SKIP() << "storescu or echoscu (DCMTK's tools) not installed";
  }
  scan_folder folder;
  const std::vector<std::string> files = acr_files(folder);
  const program_run from_files =
      run_program({"--images", folder.path() + "/scans"}, dialogue_input);
  ASSERT_EQ(from_files.exit_status, 0) << from_files.err;

  const int port = free_port();
  const std::string kept = folder.path() + "/kept";
  started_program program(folder,
                          {"--images", "--receive", std::to_string(port),
                           "--idle", "2", "--keep", kept},
                          dialogue_input);
  ASSERT_TRUE(answers_echo(port));
  // One association per image, as some consoles send, and one image sent
  // again, by the console and by another sender, which must count once and
  // be kept once.
  std::vector<std::pair<std::string, std::string>> sent;  // sender, file
  sent.reserve(files.size() + 2);
  for (const std::string& file : files) {
    sent.emplace_back("STORESCU", file);
  }
  sent.emplace_back("STORESCU", files[6]);
  sent.emplace_back("SECOND", files[6]);
  for (const auto& [sender, file] : sent) {
    EXPECT_EQ(run_tool({"storescu", "-aet", sender, "-aec", "GRADCAL",
                        "127.0.0.1", std::to_string(port), file})
                  .exit_status,
              0);
  }
  ASSERT_EQ(program.finish(), 0) << program.err;
  EXPECT_EQ(program.out, from_files.out);
  // The node listens on every address here: the sender's may be shown as
  // IPv4 or as IPv6.
  for (const char* sender : {"STORESCU", "SECOND"}) {
    const std::regex repeated(std::string(" from ") + sender +
                              " at [0-9a-f.:]+: this SOP Instance UID arrived "
                              "before\n");
    EXPECT_TRUE(std::regex_search(program.err, repeated)) << sender << "\n"
                                                          << program.err;
  }
  std::vector<std::string> names;
  std::error_code listing;
  for (const auto& entry : std::filesystem::directory_iterator(kept, listing)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_FALSE(listing) << listing.message();
  EXPECT_EQ(names.size(), files.size());
  for (const std::string& name : names) {
    EXPECT_EQ(name.rfind(".dcm"), name.size() - 4) << name;
    EXPECT_NE(name[0], '.') << "a temporary file was left: " << name;
  }
}

// A run that reaches --max-images ends receiving there, aborting the
// sender, and measures what it took, as a completed run: the 13 axial
// slices give X/0 and Z/1, and the localizer, the 14th, is not taken.
TEST(ReceivedRuns, MeasuresWhatItTookAtMaxImages) {
  if (tools_missing()) {
    GTEST_SKIP() << "storescu or echoscu (DCMTK's tools) not installed";
  }
  scan_folder folder;
  const std::vector<std::string> files = acr_files(folder);
  ASSERT_EQ(files.size(), 14U);
  const int port = free_port();
  started_program program(
      folder, {"--measure", "--json", "--receive",
               "127.0.0.1:" + std::to_string(port), "--max-images", "13"});
  ASSERT_TRUE(answers_echo(port));
  std::vector<std::string> command = {"storescu", "-aec", "GRADCAL",
                                      "127.0.0.1", std::to_string(port)};
  command.insert(command.end(), files.begin(), files.end());
  (void)run_tool(command);  // aborted at the 14th
  ASSERT_EQ(program.finish(), 0) << program.err;
  EXPECT_NE(program.err.find("STORESCU at 127.0.0.1 sent more than 13 images, "
                             "the most one run takes (--max-images)"),
            std::string::npos)
      << program.err;
  json_value value;
  std::string why;
  ASSERT_TRUE(parse_json(program.out, value, why)) << why << "\n"
                                                   << program.out;
  const json_value* sizes = value.member("sizes");
  ASSERT_NE(sizes, nullptr);
  const char* const names[3] = {"X/0", "Z/1", "Y/2"};
  for (int i = 0; i < 2; ++i) {
    const json_value* size = sizes->member(names[i]);
    ASSERT_NE(size, nullptr) << names[i];
    EXPECT_NEAR(size->number, true_sizes_mm[i], 0.1) << names[i];
  }
  ASSERT_NE(sizes->member("Y/2"), nullptr);
  EXPECT_EQ(sizes->member("Y/2")->type, json_value::kind::null);
}

// Faults found before anything is asked, and a run that receives nothing:
// exit 1, nothing on the screen, one message.
TEST(ReceivedRuns, FailsBeforeAskingOrWhenNothingArrives) {
  scan_folder folder;
  const int busy_port = free_port();
  const int busy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(busy_port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool listening =
      bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      listen(busy, 1) == 0;
  if (!listening) {
    close(busy);
    FAIL() << "cannot hold a port in use";
  }
  const std::string existing = folder.make("existing");
  mkdir(existing.c_str(), 0755);
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {"port in use",
       {"--images", "--receive", "127.0.0.1:" + std::to_string(busy_port)},
       "gradient_calibration: cannot listen on 127.0.0.1 port " +
           std::to_string(busy_port) + ": it is already in use\n"},
      {"keep folder exists",
       {"--measure", "--receive", "127.0.0.1:" + std::to_string(free_port()),
        "--keep", existing},
       "gradient_calibration: --keep \"" + existing +
           "\": it exists; received images are kept only in a new folder\n"},
      {"keep folder's parent missing",
       {"--measure", "--receive", "127.0.0.1:" + std::to_string(free_port()),
        "--keep", existing + "/no/such"},
       "gradient_calibration: --keep \"" + existing +
           "/no/such\": the folder it would be made in, \"" + existing +
           "/no\", does not exist\n"},
      // A name is refused with the command line; digits that make no
      // address, by the node.
      {"address not an address",
       {"--measure", "--receive", "1.2.3:11112"},
       "gradient_calibration: \"1.2.3\" is not a numeric IP address\n"},
      {"nothing arrives",
       {"--images", "--receive", "127.0.0.1:" + std::to_string(free_port()),
        "--wait", "1"},
       "gradient_calibration: no image arrived within 1 s (--wait)\n"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const program_run run = run_program(test.arguments, dialogue_input);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, test.message);
  }
  close(busy);
}

// A privileged port without the right to it: the program is run as the
// unprivileged user "nobody" where the test runs as root, from a copy that
// nobody can reach wherever the checkout lies.
TEST(ReceivedRuns, RefusesAPrivilegedPortWithoutTheRight) {
  std::vector<std::string> command;
  const scan_folder folder;
  std::string program = program_path();
  if (geteuid() == 0) {
    if (find_tool("setpriv").empty()) {
      GTEST_SKIP() << "setpriv not installed to drop root's rights";
    }
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
    program = program_copy_in(folder.path());
    ASSERT_FALSE(program.empty()) << "cannot copy the program";
    command = {"setpriv",        "--reuid=65534",   "--regid=65534",
               "--clear-groups", "--inh-caps=-all", "--bounding-set=-all"};
  }
  command.insert(command.end(),
                 {program, "--measure", "--receive", "127.0.0.1:104"});
  const tool_run run = run_tool(command, 30);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.output,
            "gradient_calibration: cannot listen on 127.0.0.1 port 104: ports "
            "below 1024 need the right to bind them (root, or the capability "
            "CAP_NET_BIND_SERVICE)\n");
}

// Ctrl-C while waiting: exit 1, the port free again, no --keep folder.
TEST(ReceivedRuns, EndsOnCtrlCLeavingNothing) {
  if (tools_missing()) {
    GTEST_SKIP() << "echoscu (DCMTK's tools) not installed";
  }
  scan_folder folder;
  const int port = free_port();
  const std::string kept = folder.path() + "/kept";
  started_program program(
      folder, {"--measure", "--receive", std::to_string(port), "--keep", kept,
               "--wait", "60"});
  ASSERT_TRUE(answers_echo(port));
  kill(program.pid(), SIGINT);
  EXPECT_EQ(program.finish(10), 1);
  EXPECT_EQ(program.out, "");
  EXPECT_NE(program.err.find("gradient_calibration: interrupted while "
                             "receiving\n"),
            std::string::npos)
      << program.err;
  struct stat status {};
  EXPECT_NE(stat(kept.c_str(), &status), 0) << "the --keep folder was made";
  EXPECT_LT(connect_loopback(port), 0) << "still listening";
}

// Orthanc, the PACS, holds the scans uploaded over its REST API and sends
// them to the node as a console would.
TEST(ReceivedRuns, FromOrthanc) {
  if (find_tool("Orthanc").empty() || find_tool("curl").empty() ||
      tools_missing()) {
    GTEST_SKIP() << "Orthanc, curl or DCMTK's tools not installed";
  }
  scan_folder folder;
  const std::vector<std::string> files = acr_files(folder);
  const program_run from_files =
      run_program({"--measure", "--json", folder.path() + "/scans"}, "");
  ASSERT_EQ(from_files.exit_status, 0) << from_files.err;

  const std::string pacs_folder = folder.make("pacs");
  mkdir(pacs_folder.c_str(), 0755);
  orthanc_server pacs(pacs_folder);
  ASSERT_TRUE(pacs.started()) << pacs.log();
  std::string error;
  for (const std::string& file : files) {
    ASSERT_TRUE(pacs.upload(file, error)) << error;
  }
  const int port = free_port();
  ASSERT_TRUE(pacs.add_node("GRADCAL", port, error)) << error;
  started_program program(
      folder,
      {"--measure", "--json", "--receive", "127.0.0.1:" + std::to_string(port),
       "--idle", "2", "--accept-from", "ORTHANC", "--accept-from", "ECHOSCU"});
  ASSERT_TRUE(answers_echo(port));
  EXPECT_TRUE(pacs.send_all_to_node(error)) << error;
  ASSERT_EQ(program.finish(), 0) << program.err;
  EXPECT_EQ(sizes_line(program.out), sizes_line(from_files.out));
  expect_true_sizes(program.out);
  EXPECT_NE(program.err.find("note: receiving from ORTHANC at 127.0.0.1"),
            std::string::npos)
      << program.err;
}

}  // namespace
}  // namespace gradcal_test
