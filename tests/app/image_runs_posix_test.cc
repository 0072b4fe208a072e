// The runs with images that need POSIX, kept out of the Windows build
// (tests/windows/CMakeLists.txt); the other cases, in image_runs_test.cc,
// run on every build. Here, each for its reason:
// - on a terminal (Folder.ProgressOnATerminalOnly,
//   Folder.ReceivingShowsItsProgressOnATerminal,
//   Workers.TerminalIsTheSameWithAnyNumberOfJobs): the progress line is
//   drawn only where standard error is a terminal, and these cases give
//   the program one through a POSIX pseudo-terminal, with fork; Windows has
//   none to give it. Through files, without the line, the same runs are
//   checked everywhere, their standard error byte for byte;
// - as an ordinary user (Folder.UnreadableAndLinkedFolders): a folder made
//   unreadable with chmod, read by the user nobody to whom root drops in a
//   forked child, and folders reached through symbolic links;
// - markup in the name of a folder (HostileStrings.MarkupInAFolderName):
//   Windows allows no '<' or '>' in a name; and the report is checked with
//   xmllint, a program of this system started with posix_spawn. A name with
//   an ampersand, and the strings of the files, are checked everywhere.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "network/network_peers.h"
#include "support/dicom_writer.h"
#include "support/image_run_fixture.h"
#include "support/image_run_scans.h"
#include "support/program_runner.h"

namespace gradcal_test {
namespace {

namespace fs = std::filesystem;

// Everything the program writes when all three of its streams are one
// terminal, as for an operator, with the arguments given; standard input
// ends at once.
std::string run_on_terminal(const std::vector<std::string>& arguments) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    return "no terminal";
  }
  const std::string slave_name = ptsname(master);
  std::vector<std::string> words = {program_path()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    const int slave = open(slave_name.c_str(), O_RDWR);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    close(slave);
    close(master);
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::string screen;
  char block[4096];
  for (;;) {
    const ssize_t n = read(master, block, sizeof block);
    if (n <= 0) {
      break;  // the terminal is gone with the program
    }
    screen.append(block, static_cast<std::size_t>(n));
  }
  close(master);
  waitpid(pid, nullptr, 0);
  return screen;
}

// A folder of many files shows how far reading has come, on a terminal
// only; the line is cleared before the notes, which are printed once every
// file is read.
TEST(Folder, ProgressOnATerminalOnly) {
  const scan_folder folder;
  ASSERT_EQ(write_scans(folder.path(), axial_series), "");
  std::error_code ignored;
  fs::create_directories(folder.path() + "/notes", ignored);
  for (int i = 0; i < 250; ++i) {
    ASSERT_TRUE(write_text_file(
        folder.path() + "/notes/" + std::to_string(1000 + i) + ".txt", "x\n"));
  }
  // A slice of noise among them gets a note, which must not stick to the
  // count.
  ASSERT_EQ(write_image(folder.path() + "/notes/1100.dcm", noise_image(),
                        series_options("3", "noise")),
            "");
  const std::string terminal = run_on_terminal({"--measure", folder.path()});
  // The count's line is blanked, as many blanks as it had, before the note.
  const std::string last = "reading images: 250 of 256 files";
  EXPECT_NE(terminal.find("\r" + std::string(last.size(), ' ') +
                          "\rgradient_calibration: note: skipped " +
                          folder.path() + "/notes/1100.dcm: no phantom"),
            std::string::npos)
      << terminal;
  EXPECT_EQ(terminal.find("filesgradient_calibration"), std::string::npos)
      << terminal;
  EXPECT_NE(terminal.find("\rreading images: 0 of 256 files"),
            std::string::npos)
      << terminal;
  EXPECT_NE(terminal.find("\rreading images: 250 of 256 files"),
            std::string::npos)
      << terminal;
  // The notes follow the cleared line, all together, and the count is not
  // drawn again after them.
  const std::size_t notes = terminal.find("gradient_calibration: note:");
  ASSERT_NE(notes, std::string::npos) << terminal;
  EXPECT_EQ(terminal.find("reading images", notes), std::string::npos)
      << terminal;
  EXPECT_NE(
      terminal.find("gradient_calibration: note: skipped 250 files", notes),
      std::string::npos)
      << terminal;
  const program_run piped = run_program({"--measure", folder.path()}, "");
  EXPECT_EQ(piped.exit_status, 0) << piped.err;
  EXPECT_EQ(piped.err.find("reading images"), std::string::npos) << piped.err;
}

// Receiving shows the images and series so far and the seconds left on a
// terminal, and clears the line before its message. Through a pipe it
// shows nothing (the runs that receive check their errors whole).
TEST(Folder, ReceivingShowsItsProgressOnATerminal) {
  const std::string terminal = run_on_terminal(
      {"--measure", "--receive", "127.0.0.1:" + std::to_string(free_port()),
       "--wait", "2"});
  EXPECT_NE(terminal.find("\rreceiving images: 0 in 0 series, 2 s left"),
            std::string::npos)
      << terminal;
  EXPECT_NE(terminal.find("\rreceiving images: 0 in 0 series, 1 s left"),
            std::string::npos)
      << terminal;
  // Cleared with as many blanks as the line drawn.
  const std::string drawn = "receiving images: 0 in 0 series, 1 s left";
  EXPECT_NE(terminal.find("\r" + std::string(drawn.size(), ' ') +
                          "\rgradient_calibration: no image arrived within "
                          "2 s (--wait)"),
            std::string::npos)
      << terminal;
}

// The terminal shows the same with any number of workers: the progress
// line's counts, and the notes between them in the files' order.
TEST(Workers, TerminalIsTheSameWithAnyNumberOfJobs) {
  const scan_folder folder;
  ASSERT_EQ(write_everything(folder.path() + "/scans"), "");
  const std::string scans = folder.path() + "/scans";

  const std::string one = run_on_terminal({"--measure", "--jobs", "1", scans});
  EXPECT_NE(one.find("\rreading images: 250 of"), std::string::npos) << one;
  EXPECT_NE(one.find("/d_truncated.dcm"), std::string::npos) << one;
  for (const char* jobs : {"2", "8", "16"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    EXPECT_EQ(run_on_terminal({"--measure", "--jobs", jobs, scans}), one);
  }
}

// Runs the program as an ordinary user, for whom a folder's permissions
// count: dropped from root to nobody (65534) in a forked child before it
// starts, or as the user the tests run as. The program run is a copy in
// `scratch`, which every user may enter, so that where the checkout lies does
// not matter. Standard input is empty. Sets `skipped`, with the reason, when
// root cannot be dropped or nobody cannot reach the copy (a /tmp that only
// root may enter).
program_run run_as_ordinary_user(const std::vector<std::string>& arguments,
                                 const std::string& scratch,
                                 std::string& skipped) {
  program_run run;
  skipped.clear();
  const std::string program = program_copy_in(scratch);
  if (program.empty()) {
    skipped = "the program could not be copied to " + scratch;
    return run;
  }
  const std::string out_path = scratch + "/out.txt";
  const std::string err_path = scratch + "/err.txt";
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int in = open("/dev/null", O_RDONLY);
  std::vector<std::string> words = {program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    constexpr uid_t nobody = 65534;
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 ||
                           setuid(nobody) != 0)) {
      _exit(125);
    }
    if (access(argv[0], X_OK) != 0) {
      _exit(126);
    }
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in);
  close(out);
  close(err);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 125) {
    skipped = "root could not become an ordinary user here";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 126) {
    skipped = "an ordinary user cannot reach " + program;
  }
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = read_file_bytes(out_path);
  run.err = read_file_bytes(err_path);
  return run;
}

// A folder that cannot be read gets a note and the rest is measured; a
// linked folder is searched, and a link back up does not count twice.
TEST(Folder, UnreadableAndLinkedFolders) {
  const scan_folder folder;
  const scan_folder elsewhere;
  const scan_folder scratch;
  const std::string scans = folder.path() + "/scans";
  ASSERT_EQ(write_axial_series(scans + "/a_good", axial_scene(),
                               series_options("5", "good"), 3),
            "");
  ASSERT_EQ(write_axial_series(scans + "/b_locked", axial_scene(),
                               series_options("6", "locked"), 3),
            "");
  ASSERT_EQ(write_axial_series(elsewhere.path() + "/series_7",
                               other_noise(axial_scene()),
                               series_options("7", "linked"), 3),
            "");
  std::error_code error;
  fs::create_directory_symlink(elsewhere.path() + "/series_7",
                               scans + "/c_linked", error);
  ASSERT_FALSE(error) << error.message();
  fs::create_directory_symlink("..", scans + "/d_back_up", error);
  ASSERT_FALSE(error) << error.message();
  // Every one may read the scans but the locked folder.
  for (const std::string& path :
       {folder.path(), elsewhere.path(), scratch.path()}) {
    ASSERT_EQ(chmod(path.c_str(), 0777), 0);
  }
  ASSERT_EQ(chmod((scans + "/b_locked").c_str(), 0), 0);

  std::string skipped;
  const program_run run =
      run_as_ordinary_user({"--measure", scans}, scratch.path(), skipped);
  (void)chmod((scans + "/b_locked").c_str(), 0755);
  if (!skipped.empty()) {
    GTEST_SKIP() << skipped;
  }
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "gradient_calibration: note: skipped the folder " + scans +
                         "/b_locked: Permission denied\n");
  EXPECT_TRUE(contains(run.out,
                       "series 5 \"good\": axial, along the rows "
                       "X/0, down the columns Z/1, 3 of 3 images "
                       "measured\n"))
      << run.out;
  EXPECT_TRUE(contains(run.out,
                       "series 7 \"linked\": axial, along the rows "
                       "X/0, down the columns Z/1, 3 of 3 images "
                       "measured\n"))
      << run.out;
  EXPECT_FALSE(contains(run.out, "series 6")) << run.out;
}

// Runs xmllint on `path`; returns what it said, "" when it parsed the file
// without a word, or "missing" when there is no xmllint.
std::string xmllint_says(const std::string& path) {
  const temporary_file said;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, said.path(), O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const char* argv[] = {"xmllint", "--noout", path.c_str(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "xmllint", &actions, nullptr,
                                   const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return "missing";
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    return "missing";
  }
  const std::string text = said.contents();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text
                                                       : "status " + text;
}

// Markup in the name of the folder reaches the report as text, and the
// report with the strings of the files in it is well-formed XHTML.
TEST(HostileStrings, MarkupInAFolderName) {
  const scan_folder folder;
  const std::string folder_text = "<svg onload=alert(1)>";
  const std::string scans = folder.path() + "/" + folder_text;
  dicom_options options = series_options("1", script_text);
  options.manufacturer = script_text + tag_text;
  options.study_description = tag_text;
  ASSERT_EQ(write_axial_series(scans + "/a", axial_scene(), options, 3), "");
  const scan_folder reports;
  const std::string path = reports.path() + "/report.html";
  const program_run run =
      run_program({"--measure", scans, "--report", path}, "");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::string page = read_file_bytes(path);
  ASSERT_TRUE(contains(page, "</html>"));
  EXPECT_FALSE(contains(page, "<svg onload")) << "the folder's name as markup";
  EXPECT_TRUE(contains(page, "&lt;svg onload=alert(1)&gt;/a")) << page;
  const std::string xmllint = xmllint_says(path);
  if (xmllint != "missing") {
    EXPECT_EQ(xmllint, "") << "xmllint on the report";
  }

  const program_run json = run_program({"--measure", "--json", scans}, "");
  json_value value;
  std::string why;
  ASSERT_TRUE(parse_json(json.out, value, why)) << why << "\n" << json.out;
  const json_value* series = value.member("series");
  ASSERT_NE(series, nullptr);
  ASSERT_EQ(series->items.size(), 1U);
  const json_value* images = series->items[0].member("images");
  ASSERT_NE(images, nullptr);
  ASSERT_FALSE(images->items.empty());
  const json_value* file = images->items[0].member("file");
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(contains(file->text, "/" + folder_text + "/")) << file->text;
}

}  // namespace
}  // namespace gradcal_test
