// The runs with a calibration history, against databases that the tests
// make and read back with SQLite itself: first use, a record of each kind
// of run, the list, the check of the old values, files that cannot be
// used, rows that the file refuses, a lock held past the wait, a full file
// size limit, eight writers at once, and a run killed in the middle of
// writing its record.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "app/screen_texts.h"
#include "history/history_schema.h"
#include "support/image_run_fixture.h"
#include "support/program_runner.h"
#ifdef GRADIENT_CALIBRATION_IMAGES
#include "support/synthetic_scans.h"
#endif

namespace gradcal_test {
namespace {

namespace fs = std::filesystem;

// ---- Files --------------------------------------------------------------

// Returns the bytes of the file at `path`; "" for none, or a folder.
std::string read_file_bytes(const std::string& path) {
  if (fs::is_directory(path)) {
    return {};
  }
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file),
                     std::istreambuf_iterator<char>());
}

#ifdef GRADIENT_CALIBRATION_IMAGES
// Writes the synthetic ACR scans of one scanner, its gradients X/0 1.2 %
// long, Z/1 0.7 % short and Y/2 2 % long, into `folder`, made for them.
// Returns the error, or "".
std::string write_scans_of_one_scanner(const std::string& folder) {
  std::error_code made;
  fs::create_directories(folder, made);
  if (made) {
    return folder + ": " + made.message();
  }
  std::string error;
  return write_acr_scans(folder, {1.012, 0.993, 1.020}, error) ? "" : error;
}
#endif

bool write_file_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
  file.close();
  return static_cast<bool>(file);
}

// ---- Running the program ---------------------------------------------

struct run_options {
  std::vector<std::string> arguments;
  std::string input = worked_input + "\n";
  // Set in the program's environment; GRADIENT_CALIBRATION_HISTORY is
  // removed from it first.
  std::vector<std::pair<std::string, std::string>> environment;
  bool as_nobody = false;    // dropped from root to uid 65534
  long file_size_limit = 0;  // RLIMIT_FSIZE in bytes; 0: none
};

struct started_run {
  pid_t pid = -1;
  std::string out_path;
  std::string err_path;
};

// Starts the program with its input from a file and its output into
// files in `scratch`.
started_run start(const run_options& options, const std::string& scratch) {
  static int counter = 0;
  const std::string stem = scratch + "/run" +
                           std::to_string(static_cast<long>(getpid())) + "-" +
                           std::to_string(counter++);
  started_run started{-1, stem + ".out", stem + ".err"};
  const std::string in_path = stem + ".in";
  if (!write_file_bytes(in_path, options.input)) {
    return started;
  }
  // As another user, a copy in `scratch`: the checkout may lie in a folder
  // that only its owner may enter.
  std::vector<std::string> words = {options.as_nobody ? program_copy_in(scratch)
                                                      : program_path()};
  if (words.front().empty()) {
    return started;
  }
  words.insert(words.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  const int in = open(in_path.c_str(), O_RDONLY);
  const int out =
      open(started.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  const int err =
      open(started.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  const pid_t pid = fork();
  if (pid == 0) {
    (void)unsetenv("GRADIENT_CALIBRATION_HISTORY");
    for (const auto& [name, value] : options.environment) {
      (void)setenv(name.c_str(), value.c_str(), 1);
    }
    if (options.file_size_limit > 0) {
      const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                         static_cast<rlim_t>(options.file_size_limit)};
      (void)setrlimit(RLIMIT_FSIZE, &limit);
    }
    constexpr uid_t nobody = 65534;
    if (options.as_nobody && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 ||
         setuid(nobody) != 0)) {
      _exit(125);
    }
    (void)signal(SIGPIPE, SIG_DFL);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in);
  close(out);
  close(err);
  started.pid = pid;
  return started;
}

program_run finish(const started_run& started) {
  program_run run;
  int status = 0;
  if (started.pid > 0 && waitpid(started.pid, &status, 0) == started.pid) {
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  run.out = read_file_bytes(started.out_path);
  run.err = read_file_bytes(started.err_path);
  return run;
}

program_run run(const run_options& options, const std::string& scratch) {
  return finish(start(options, scratch));
}

// What a run writes on standard error, shown with its input.
std::string described(const run_options& options, const program_run& result) {
  std::string text = "arguments:";
  for (const std::string& argument : options.arguments) {
    text += " " + argument;
  }
  return text + "\nexit " + std::to_string(result.exit_status) + "\nstdout:\n" +
         result.out + "\nstderr:\n" + result.err;
}

// ---- Reading the database with SQLite itself --------------------------

using rows = std::vector<std::vector<std::string>>;

// Runs `sql` on the database at `path` and returns its rows as text (NULL
// as "NULL"); a failure gives one row "ERROR: <message>".
rows query(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  rows result;
  if (sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    (void)sqlite3_close(db);
    return {{"ERROR: cannot open"}};
  }
  (void)sqlite3_busy_timeout(db, 20000);
  char* error = nullptr;
  const auto collect = [](void* into, int columns, char** values, char**) {
    std::vector<std::string> row;
    row.reserve(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) {
      row.emplace_back(values[i] != nullptr ? values[i] : "NULL");
    }
    static_cast<rows*>(into)->push_back(std::move(row));
    return 0;
  };
  if (sqlite3_exec(db, sql.c_str(), collect, &result, &error) != SQLITE_OK) {
    result = {{std::string("ERROR: ") + (error != nullptr ? error : "")}};
    sqlite3_free(error);
  }
  (void)sqlite3_close(db);
  return result;
}

std::string one(const std::string& path, const std::string& sql) {
  const rows result = query(path, sql);
  return result.empty() || result[0].empty() ? "(none)" : result[0][0];
}

std::string today_utc() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[16];
  (void)std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
  return text;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The typed run of the worked example, recorded under `scanner`.
run_options typed_run(const std::string& history, const std::string& scanner,
                      const std::string& input = worked_input + "\n") {
  run_options options;
  options.arguments = {"--history", history};
  if (!scanner.empty()) {
    options.arguments.insert(options.arguments.end(), {"--scanner", scanner});
  }
  options.input = input;
  return options;
}

// ---- First use and what is recorded ------------------------------------

// The worked example from the README: the screen is as without a history,
// and the record holds what was typed and printed.
TEST(HistoryRecord, FirstUseRecordsTheTypedRun) {
  const scan_folder folder;
  const std::string history = folder.path() + "/history.db";
  const run_options options = typed_run(history, "MR 1");
  const program_run result = run(options, folder.path());
  ASSERT_EQ(result.exit_status, 0) << described(options, result);
  EXPECT_EQ(result.out, worked_output);
  EXPECT_EQ(result.err, "");

  EXPECT_EQ(one(history, "PRAGMA user_version"), "2");
  EXPECT_EQ(one(history, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(one(history, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(query(history,
                  "SELECT kind, phantom, verdict, program_version, name, "
                  "manufacturer, serial_number FROM run JOIN scanner ON "
                  "scanner.id = scanner_id"),
            (rows{{"calibration", "ACR phantom", "no warnings",
                   GRADIENT_CALIBRATION_VERSION, "MR 1", "", ""}}));
  EXPECT_EQ(query(history,
                  "SELECT channel, source, size_mm, true_mm, uncertainty_mm "
                  "FROM size ORDER BY channel"),
            (rows{{"0", "typed", "192.5", "190.0", "NULL"},
                  {"1", "typed", "191.0", "190.0", "NULL"},
                  {"2", "typed", "147.0", "148.0", "NULL"}}));
  EXPECT_EQ(query(history,
                  "SELECT name, old_text, new_text, uncertainty FROM "
                  "calibration_value ORDER BY name"),
            (rows{{"grdunt", "0.8", "0.804211", "NULL"},
                  {"grnorm[0]", "1.02", "1.012052", "NULL"},
                  {"grnorm[1]", "1", "1.000000", "NULL"},
                  {"grnorm[2]", "0.98", "0.991860", "NULL"}}));
  const std::string recorded_at = one(history, "SELECT recorded_at FROM run");
  EXPECT_EQ(recorded_at.substr(0, 10), today_utc());
  EXPECT_EQ(recorded_at.size(), 20U) << recorded_at;
}

// GRADIENT_CALIBRATION_HISTORY names the database when --history does not;
// --history wins over it. Warnings are recorded as written.
TEST(HistoryRecord, EnvironmentNamesTheDatabase) {
  const scan_folder folder;
  const std::string from_environment = folder.path() + "/environment.db";
  const std::string from_option = folder.path() + "/option.db";
  run_options options;
  options.arguments = {};
  // Y/2 typed as 147 and Z/1 as 120: Z/1 is more than 5 % off.
  options.input = "3\n0.8\n1.02\n0.98\n192.5\n120\n147\n\n";
  options.environment = {{"GRADIENT_CALIBRATION_HISTORY", from_environment}};
  program_run result = run(options, folder.path());
  ASSERT_EQ(result.exit_status, 0) << described(options, result);
  EXPECT_EQ(one(from_environment, "SELECT count(*) FROM run"), "1");
  EXPECT_EQ(one(from_environment, "SELECT verdict FROM run"), "1 warning");
  EXPECT_EQ(one(from_environment, "SELECT text FROM message"),
            "Z/1: measured 120 mm, but the phantom is 190 mm (-36.84 %)");
  EXPECT_EQ(one(from_environment,
                "SELECT count(*) FROM scanner WHERE name = '' AND model = ''"),
            "1");

  options.arguments = {"--history", from_option};
  result = run(options, folder.path());
  ASSERT_EQ(result.exit_status, 0) << described(options, result);
  EXPECT_EQ(one(from_option, "SELECT count(*) FROM run"), "1");
  EXPECT_EQ(one(from_environment, "SELECT count(*) FROM run"), "1");
}

// ---- The old values checked against the last ones set -----------------

// After a calibration of MR 1 that set 0.804211, 1.012052 and 0.991860,
// each row types old values for a scanner; a value that prints otherwise
// with six decimals is pointed out, and the screen stays as it is.
TEST(HistoryOldValues, CheckedAgainstTheLastOnesSet) {
  const scan_folder folder;
  const std::string history = folder.path() + "/history.db";
  ASSERT_EQ(run(typed_run(history, "MR 1"), folder.path()).exit_status, 0);
  const std::string date = today_utc();
  const auto warning = [&date](const std::string& name,
                               const std::string& typed,
                               const std::string& recorded) {
    return "gradient_calibration: warning: the old " + name + " " + typed +
           " differs from " + recorded + ", the new value computed on " + date +
           "; if that value was set, check the one typed\n";
  };
  const struct {
    const char* name;
    std::string scanner;
    std::string old_values;
    std::string warnings;
  } cases[] = {
      {"the values set", "MR 1", "0.804211\n1.012052\n0.991860\n", ""},
      {"within the printed digits", "MR 1", "0.8042114\n1.0120516\n0.99186\n",
       ""},
      {"the values set, written otherwise", "MR 1",
       "0.80421100\n+1.012052\n9.91860e-1\n", ""},
      {"half a unit of the last digit away", "MR 1",
       "0.8042115\n1.0120515\n0.9918605\n", ""},
      {"just beyond half a unit", "MR 1", "0.8042116\n1.0120526\n0.991860\n",
       warning("grdunt", "0.8042116", "0.804211") +
           warning("grnorm[0]", "1.0120526", "1.012052")},
      {"one digit off", "MR 1", "0.804212\n1.012052\n0.991860\n",
       warning("grdunt", "0.804212", "0.804211")},
      {"named as typed", "MR 1", "0.8042120\n1.012052\n0.991860\n",
       warning("grdunt", "0.8042120", "0.804211")},
      {"all three still the earlier ones", "MR 1", "0.8\n1.02\n0.98\n",
       warning("grdunt", "0.8", "0.804211") +
           warning("grnorm[0]", "1.02", "1.012052") +
           warning("grnorm[2]", "0.98", "0.991860")},
      {"another scanner", "MR 2", "0.8\n1.02\n0.98\n", ""},
      {"no scanner named", "", "0.8\n1.02\n0.98\n", ""},
  };
  for (const auto& c : cases) {
    const std::string input = "3\n" + c.old_values + "192.5\n191\n147\n\n";
    const run_options options = typed_run(history, c.scanner, input);
    const program_run result = run(options, folder.path());
    run_options plain;
    plain.input = input;
    const program_run without = run(plain, folder.path());
    EXPECT_EQ(result.exit_status, 0) << c.name << "\n"
                                     << described(options, result);
    EXPECT_EQ(result.err, c.warnings) << c.name;
    EXPECT_EQ(result.out, without.out) << c.name;
    // Each row is recorded, so the next compares with it: the rows that
    // set other values set them for MR 1 again only through the first.
    if (c.scanner == "MR 1") {
      ASSERT_EQ(run(typed_run(history, "MR 1"), folder.path()).exit_status, 0);
    }
  }
  // A value last set that is not a number (a file changed by hand) is not
  // compared; the others still are.
  ASSERT_TRUE(query(history,
                    "UPDATE calibration_value SET new_text = 'n/a' WHERE name "
                    "= 'grdunt'")
                  .empty());
  const program_run result = run(typed_run(history, "MR 1"), folder.path());
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, warning("grnorm[0]", "1.02", "1.012052") +
                            warning("grnorm[2]", "0.98", "0.991860"));
}

// The old values are recorded as typed, byte for byte, whatever form the
// number takes and however the entries stand on their lines; the screen is
// the same as without a history.
TEST(HistoryRecord, OldValuesRecordedAsTyped) {
  const scan_folder folder;
  const std::string history = folder.path() + "/history.db";
  const struct {
    std::string typed;  // the lines of the old values
    rows recorded;      // grdunt, grnorm[0], grnorm[1], grnorm[2]
  } cases[] = {
      {"0.8\n1.02\n0.98\n", {{"0.8"}, {"1.02"}, {"1"}, {"0.98"}}},
      {"0.8000\n1.0200\n0.980\n", {{"0.8000"}, {"1.0200"}, {"1"}, {"0.980"}}},
      {"+.80\n102e-2\n0x1.f5c28fp-1\n",
       {{"+.80"}, {"102e-2"}, {"1"}, {"0x1.f5c28fp-1"}}},
      {"0.80 1.0200\t0.9800\n", {{"0.80"}, {"1.0200"}, {"1"}, {"0.9800"}}},
      // A rejected entry is typed again; only the number taken is kept.
      {"0,80\n0.80\n1.0200mm\n1.0200\n0.98\n",
       {{"0.80"}, {"1.0200"}, {"1"}, {"0.98"}}},
  };
  for (const auto& c : cases) {
    const std::string input = "3\n" + c.typed + "192.5\n191\n147\n\n";
    const run_options options = typed_run(history, "", input);
    const program_run result = run(options, folder.path());
    run_options plain;
    plain.input = input;
    const program_run without = run(plain, folder.path());
    ASSERT_EQ(result.exit_status, 0) << c.typed << described(options, result);
    EXPECT_EQ(result.out, without.out) << c.typed;
    EXPECT_EQ(result.err, without.err) << c.typed;
    EXPECT_EQ(query(history,
                    "SELECT old_text FROM calibration_value WHERE run_id = "
                    "(SELECT max(id) FROM run) ORDER BY name"),
              c.recorded)
        << c.typed;
  }
}

// ---- Files that cannot be used -----------------------------------------

// Writes `bytes` over the file at `offset`.
bool overwrite(const std::string& path, long offset, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY);
  const bool written =
      fd >= 0 && pwrite(fd, bytes.data(), bytes.size(), offset) ==
                     static_cast<ssize_t>(bytes.size());
  if (fd >= 0) {
    close(fd);
  }
  return written;
}

// Each case makes the file (or its folder) in its own folder, then runs
// the program, which must refuse it before asking anything, name the file
// and the reason, end with status 1 and leave the file as it was.
TEST(HistoryFaults, FilesThatCannotBeUsed) {
  const struct {
    const char* name;
    // Makes the history at `path` in the folder `folder`; false on failure.
    std::function<bool(const std::string& folder, const std::string& path)>
        make;
    bool as_nobody;
    std::string reason;
  } cases[] = {
      {"not an SQLite file",
       [](const std::string&, const std::string& path) {
         return write_file_bytes(path, "grdunt 0.8\ngrnorm 1.02\n");
       },
       false, "it is not an SQLite database: file is not a database"},
      {"a database of other tables",
       [](const std::string&, const std::string& path) {
         return query(path, "CREATE TABLE patients (name TEXT)").empty();
       },
       false,
       "it is an SQLite database of other tables, not a calibration history"},
      {"a damaged file",
       [](const std::string& folder, const std::string& path) {
         for (int i = 0; i < 3; ++i) {
           if (run(typed_run(path, "MR 1"), folder).exit_status != 0) {
             return false;
           }
         }
         // Page 2 onwards, the tables' pages, overwritten with rubbish.
         return overwrite(path, 4096,
                          std::string(std::size_t{3} * 4096, '\x5a'));
       },
       false, "the file is damaged: it fails its integrity check (Page "},
      {"a newer schema",
       [](const std::string& folder, const std::string& path) {
         return run(typed_run(path, "MR 1"), folder).exit_status == 0 &&
                query(path, "PRAGMA user_version = 7").empty();
       },
       false,
       "it has schema version 7 of a later program, which this one (version "
       "2) reads but does not write"},
      {"a read-only folder",
       [](const std::string& folder, const std::string&) {
         return chmod(folder.c_str(), 0555) == 0;
       },
       true, "cannot open it: unable to open database file"},
      {"a read-only file",
       [](const std::string& folder, const std::string& path) {
         return run(typed_run(path, "MR 1"), folder).exit_status == 0 &&
                chmod(folder.c_str(), 0777) == 0 &&
                chmod(path.c_str(), 0444) == 0;
       },
       true, "the file is read-only"},
      {"a folder",
       [](const std::string&, const std::string& path) {
         return fs::create_directory(path);
       },
       false, "cannot open it: unable to open database file"},
  };
  for (const auto& c : cases) {
    const scan_folder outer;
    const std::string folder = outer.make("history");
    fs::create_directories(folder);
    const std::string path = folder + "/history.db";
    ASSERT_TRUE(c.make(folder, path)) << c.name;
    (void)chmod(outer.path().c_str(), 0777);
    const std::string before = read_file_bytes(path);
    run_options options = typed_run(path, "MR 1");
    options.as_nobody = c.as_nobody;
    const program_run result = run(options, outer.path());
    (void)chmod(folder.c_str(), 0755);
    if (result.exit_status == 125) {
      GTEST_SKIP() << "root could not become an ordinary user here";
    }
    EXPECT_EQ(result.exit_status, 1) << c.name << "\n"
                                     << described(options, result);
    EXPECT_EQ(result.out, "") << c.name;
    const std::string start =
        "gradient_calibration: cannot use the calibration history \"" + path +
        "\": ";
    EXPECT_EQ(result.err.rfind(start, 0), 0U) << c.name << "\n" << result.err;
    EXPECT_TRUE(contains(result.err, c.reason)) << c.name << "\n" << result.err;
    EXPECT_TRUE(contains(result.err, "; nothing was asked or recorded\n"))
        << c.name << "\n"
        << result.err;
    EXPECT_EQ(read_file_bytes(path), before) << c.name;
  }
}

// ---- A database of version 1, migrated ---------------------------------

// Makes at `path` a database of schema version 1 as that version's program
// left it, with the journal `journal` ("wal" or "delete"): the calibration
// of MR 1 on 2026-11-02, its old values typed with trailing zeros, and a
// measurement of the synthetic images' scanner on 2026-11-03 with
// `padding` notes of some 1000 bytes each, to make the file larger.
// Returns false when SQLite refused any of it.
bool make_version1(const std::string& path, const std::string& journal,
                   int padding) {
  const std::string sql = "PRAGMA journal_mode = " + journal + ";\n" +
                          gradcal::history_schema_v1 +
                          R"sql(
INSERT INTO scanner (id, name) VALUES (1, 'MR 1');
INSERT INTO scanner (id, manufacturer, serial_number, station, field_strength)
  VALUES (2, 'gradcal test writer', '4711', 'MRC1', '3');
INSERT INTO run VALUES (1, 1, 'calibration', '2026-11-02T09:30:00Z', '0.9.0',
  'ACR phantom', 'no warnings');
INSERT INTO size VALUES (1, 0, 'typed', 192.5, 190.0, NULL, ''),
  (1, 1, 'typed', 191.0, 190.0, NULL, ''),
  (1, 2, 'typed', 147.0, 148.0, NULL, '');
INSERT INTO calibration_value VALUES (1, 'grdunt', '0.8000', '0.804211', NULL),
  (1, 'grnorm[0]', '1.0200', '1.012052', NULL),
  (1, 'grnorm[1]', '1', '1.000000', NULL),
  (1, 'grnorm[2]', '0.98', '0.991860', NULL);
INSERT INTO run VALUES (2, 2, 'measurement', '2026-11-03T10:00:00Z', '0.9.0',
  '', '3 of 3 channels measured');
INSERT INTO size VALUES (2, 0, 'measured', 192.28, NULL, 0.03, 'series 1'),
  (2, 1, 'measured', 188.67, NULL, 0.04, 'series 2'),
  (2, 2, 'measured', 150.96, NULL, 0.05, 'series 2');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < )sql" +
                          std::to_string(padding) + R"sql()
  INSERT INTO message SELECT 2, i, 'note', 'padding ' || hex(zeroblob(500))
  FROM n WHERE )sql" + std::to_string(padding) +
                          R"sql( > 0;
PRAGMA user_version = 1;
)sql";
  for (const std::vector<std::string>& row : query(path, sql)) {
    if (!row.empty() && row[0].rfind("ERROR", 0) == 0) {
      ADD_FAILURE() << row[0];
      return false;
    }
  }
  return one(path, "PRAGMA journal_mode") == journal &&
         one(path, "PRAGMA user_version") == "1";
}

// The note of a run that migrated the history at `path`.
std::string migration_note(const std::string& path) {
  return "gradient_calibration: note: the calibration history \"" + path +
         "\" is migrated from schema version 1 to 2; a copy of it as it was "
         "is kept as \"" +
         path + ".v1.bak\"\n";
}

// The runs of the scanner at `index` in the JSON of --list --json.
const std::vector<json_value>& runs_in(const json_value& list,
                                       std::size_t index) {
  static const std::vector<json_value> none;
  const json_value* scanners = list.member("scanners");
  if (scanners == nullptr || scanners->items.size() <= index ||
      scanners->items[index].member("runs") == nullptr) {
    return none;
  }
  return scanners->items[index].member("runs")->items;
}

// A database of version 1, with either journal, in a file of its own or
// with an identical copy of it beside it (a migration killed after making
// its copy): the typed calibration of MR 1 migrates it, keeps the copy
// byte for byte, checks the old values against the calibration of version
// 1, and records the run with its verdicts; every old record is still
// there and listed; the next run migrates nothing.
TEST(HistoryMigration, Version1IsMigratedWithACopyKept) {
  const struct {
    std::string journal;
    bool copy_there;
  } cases[] = {{"wal", false}, {"delete", false}, {"wal", true}};
  for (const auto& c : cases) {
    const std::string name = c.journal + (c.copy_there ? ", copy there" : "");
    const scan_folder folder;
    const std::string history = folder.path() + "/history.db";
    const std::string copy = history + ".v1.bak";
    ASSERT_TRUE(make_version1(history, c.journal, 3)) << name;
    const std::string before = read_file_bytes(history);
    if (c.copy_there) {
      ASSERT_TRUE(write_file_bytes(copy, before));
    }
    // --list reads version 1 as it is, and migrates nothing.
    run_options list;
    list.arguments = {"--list", "--history", history};
    program_run listed = run(list, folder.path());
    EXPECT_EQ(listed.exit_status, 0) << name << "\n" << described(list, listed);
    EXPECT_TRUE(contains(listed.out, "Scanner MR 1: 1 run\n")) << listed.out;
    EXPECT_EQ(read_file_bytes(history), before) << name;
    EXPECT_EQ(fs::exists(copy), c.copy_there) << name;

    const run_options options = typed_run(history, "MR 1");
    program_run result = run(options, folder.path());
    ASSERT_EQ(result.exit_status, 0) << name << "\n"
                                     << described(options, result);
    EXPECT_EQ(result.out, worked_output) << name;
    // The old values typed are those before the calibration of 2026-11-02.
    std::string warnings;
    for (const auto& [value, typed, set] :
         {std::tuple{"grdunt", "0.8", "0.804211"},
          std::tuple{"grnorm[0]", "1.02", "1.012052"},
          std::tuple{"grnorm[2]", "0.98", "0.991860"}}) {
      warnings += std::string("gradient_calibration: warning: the old ") +
                  value + " " + typed + " differs from " + set +
                  ", the new value computed on 2026-11-02; if that value "
                  "was set, check the one typed\n";
    }
    EXPECT_EQ(result.err, migration_note(history) + warnings) << name;
    EXPECT_EQ(read_file_bytes(copy), before) << name;
    EXPECT_EQ(one(history, "PRAGMA user_version"), "2") << name;
    EXPECT_EQ(one(history, "PRAGMA integrity_check"), "ok") << name;
    EXPECT_EQ(one(history, "PRAGMA journal_mode"), "wal") << name;
    EXPECT_EQ(one(history, "PRAGMA foreign_key_check"), "(none)") << name;

    list.arguments = {"--list", "--json", "--history", history};
    result = run(list, folder.path());
    ASSERT_EQ(result.exit_status, 0) << name << "\n" << described(list, result);
    json_value json;
    std::string why;
    ASSERT_TRUE(parse_json(result.out, json, why)) << why << "\n" << result.out;
    // MR 1, with today's run first, then the measurement's scanner.
    const std::vector<json_value>& mr1 = runs_in(json, 0);
    ASSERT_EQ(mr1.size(), 2U) << result.out;
    const json_value& old = mr1[1];
    EXPECT_EQ(old.member("recorded_at")->text, "2026-11-02T09:30:00Z");
    EXPECT_EQ(old.member("program_version")->text, "0.9.0");
    EXPECT_EQ(old.member("old_values")->member("grdunt")->text, "0.8000");
    EXPECT_EQ(old.member("old_values")->member("grnorm[0]")->text, "1.0200");
    EXPECT_EQ(old.member("new_values")->member("grnorm[2]")->text, "0.991860");
    EXPECT_EQ(old.member("tolerance_percent")->type, json_value::kind::null);
    const json_value& old_x = old.member("sizes")->items[0];
    EXPECT_EQ(old_x.member("size_mm")->number, 192.5);
    EXPECT_EQ(old_x.member("uncertainty_budget_mm")->type,
              json_value::kind::null);
    EXPECT_EQ(old_x.member("verdict")->type, json_value::kind::null);
    // Today's run: typed sizes judged without an uncertainty, by hand
    // (192.5 - 190) / 190, (191 - 190) / 190, (147 - 148) / 148.
    const json_value& today = mr1[0];
    EXPECT_EQ(today.member("old_values")->member("grdunt")->text, "0.8");
    const double deviations[] = {1.316, 0.526, -0.676};
    for (std::size_t channel = 0; channel < 3; ++channel) {
      const json_value& size = today.member("sizes")->items[channel];
      const json_value* verdict = size.member("verdict");
      ASSERT_NE(verdict, nullptr) << result.out;
      ASSERT_EQ(verdict->type, json_value::kind::object) << result.out;
      EXPECT_EQ(verdict->member("deviation_percent")->number,
                deviations[channel])
          << channel;
      EXPECT_EQ(verdict->member("uncertainty_percent")->type,
                json_value::kind::null);
      EXPECT_EQ(verdict->member("within_noise")->type, json_value::kind::null);
      EXPECT_EQ(verdict->member("within_tolerance")->type,
                json_value::kind::null);
      EXPECT_EQ(size.member("uncertainty_budget_mm")->type,
                json_value::kind::null);
    }
    const std::vector<json_value>& measured = runs_in(json, 1);
    ASSERT_EQ(measured.size(), 1U) << result.out;
    EXPECT_EQ(measured[0].member("kind")->text, "measurement");
    EXPECT_EQ(measured[0].member("notes")->items.size(), 3U);
    const json_value& measured_y = measured[0].member("sizes")->items[2];
    EXPECT_EQ(measured_y.member("size_mm")->number, 150.96);
    EXPECT_EQ(measured_y.member("uncertainty_mm")->number, 0.05);
    EXPECT_EQ(measured_y.member("from_series")->text, "series 2");

    // Once migrated, the file is not migrated again.
    result = run(typed_run(history, "MR 2"), folder.path());
    EXPECT_EQ(result.exit_status, 0) << name;
    EXPECT_EQ(result.err, "") << name;
    EXPECT_EQ(read_file_bytes(copy), before) << name;
    EXPECT_EQ(one(history, "SELECT count(*) FROM run"), "4") << name;
    EXPECT_EQ(one(history, "SELECT count(*) FROM size_verdict"), "6") << name;
  }
}

// Runs that start at once on a database of version 1 each record their
// run; one of them migrates it and says so, the others find it migrated.
TEST(HistoryMigration, RunsAtOnceMigrateOnce) {
  for (const std::string journal : {"wal", "delete"}) {
    const scan_folder folder;
    const std::string history = folder.path() + "/history.db";
    ASSERT_TRUE(make_version1(history, journal, 0)) << journal;
    const std::string before = read_file_bytes(history);
    constexpr int runs = 6;
    std::vector<started_run> started;
    started.reserve(runs);
    for (int i = 0; i < runs; ++i) {
      started.push_back(start(
          typed_run(history, "MR " + std::to_string(i + 10)), folder.path()));
    }
    int notes = 0;
    for (const started_run& child : started) {
      const program_run result = finish(child);
      EXPECT_EQ(result.exit_status, 0) << journal << "\n" << result.err;
      EXPECT_EQ(result.out, worked_output) << journal;
      if (result.err == migration_note(history)) {
        ++notes;
      } else {
        EXPECT_EQ(result.err, "") << journal;
      }
    }
    EXPECT_EQ(notes, 1) << journal;
    EXPECT_EQ(read_file_bytes(history + ".v1.bak"), before) << journal;
    EXPECT_EQ(one(history, "PRAGMA integrity_check"), "ok") << journal;
    EXPECT_EQ(one(history, "SELECT count(*) FROM run"),
              std::to_string(runs + 2))
        << journal;
  }
}

#ifdef GRADIENT_CALIBRATION_IMAGES
// After the migration, a measurement of the synthetic images is recorded
// with each channel's budget and verdict.
TEST(HistoryMigration, NewRecordHasItsBudget) {
  const scan_folder folder;
  const std::string history = folder.path() + "/history.db";
  ASSERT_TRUE(make_version1(history, "wal", 0));
  const std::string scans = folder.make("scans");
  ASSERT_EQ(write_scans_of_one_scanner(scans), "");
  run_options measure;
  measure.arguments = {"--measure", scans, "--history", history};
  const program_run result = run(measure, folder.path());
  ASSERT_EQ(result.exit_status, 0) << described(measure, result);
  EXPECT_EQ(result.err.rfind(migration_note(history), 0), 0U) << result.err;
  EXPECT_EQ(query(history,
                  "SELECT kind, count(*) FROM size_budget JOIN run ON run.id "
                  "= run_id GROUP BY run_id"),
            (rows{{"measurement", "21"}}));
}
#endif

// A migration that cannot end leaves the file as it was, byte for byte,
// removes a copy it began, says why naming the file, and asks nothing; the
// next run without the obstacle migrates it.
TEST(HistoryMigration, FailedMigrationLeavesTheFile) {
  const struct {
    const char* name;
    std::string journal;
    int padding;
    // The file size limit for a file of `size` bytes; 0: none.
    std::function<long(long size)> limit;
    bool read_only_folder;  // the run as an ordinary user, in it
    bool foreign_copy;      // a file of other bytes under the copy's name
    std::string reason;     // after the copy's name
  } cases[] = {
      {"the copy cut short by the file size limit", "wal", 100,
       [](long size) { return size / 2; }, false, false,
       "\" before migrating it: File too large"},
      {"no room for the copy in a read-only folder", "delete", 0,
       [](long) { return 0L; }, true, false,
       "\" before migrating it: Permission denied"},
      {"a file of other bytes under the copy's name", "wal", 0,
       [](long) { return 0L; }, false, true,
       "\" before migrating it: a file of that name holds something else; "
       "move it away, and the file is migrated"},
      {"the migration cut short by the file size limit", "delete", 0,
       [](long size) { return size + 1024; }, false, false,
       "cannot migrate it from schema version 1 to 2: the disk or the file "
       "size limit is full: "},
  };
  for (const auto& c : cases) {
    const scan_folder outer;
    const std::string folder = outer.make("history");
    fs::create_directories(folder);
    const std::string history = folder + "/history.db";
    const std::string copy = history + ".v1.bak";
    ASSERT_TRUE(make_version1(history, c.journal, c.padding)) << c.name;
    const std::string before = read_file_bytes(history);
    if (c.foreign_copy) {
      ASSERT_TRUE(write_file_bytes(copy, "another program's file\n"));
    }
    run_options options = typed_run(history, "MR 1");
    options.file_size_limit = c.limit(static_cast<long>(before.size()));
    if (c.read_only_folder) {
      options.as_nobody = true;
      ASSERT_EQ(chmod(outer.path().c_str(), 0777), 0);
      ASSERT_EQ(chmod(history.c_str(), 0666), 0);
      ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    }
    const program_run result = run(options, outer.path());
    (void)chmod(folder.c_str(), 0755);
    if (result.exit_status == 125) {
      GTEST_SKIP() << "root could not become an ordinary user here";
    }
    EXPECT_EQ(result.exit_status, 1) << c.name << "\n"
                                     << described(options, result);
    EXPECT_EQ(result.out, "") << c.name;
    const std::string start =
        "gradient_calibration: cannot use the calibration history \"" +
        history + "\": ";
    EXPECT_EQ(result.err.rfind(start, 0), 0U) << c.name << "\n" << result.err;
    const bool copy_named = c.reason.front() == '"';
    EXPECT_TRUE(contains(
        result.err,
        (copy_named ? "cannot keep a copy of it as \"" + copy : std::string()) +
            c.reason))
        << c.name << "\n"
        << result.err;
    EXPECT_TRUE(contains(result.err, "; nothing was asked or recorded\n"))
        << c.name << "\n"
        << result.err;
    EXPECT_EQ(read_file_bytes(history), before) << c.name;
    EXPECT_EQ(fs::exists(copy), c.foreign_copy) << c.name;
    EXPECT_EQ(one(history, "PRAGMA user_version"), "1") << c.name;

    if (c.foreign_copy) {
      fs::remove(copy);
    }
    const program_run again = run(typed_run(history, "MR 1"), outer.path());
    EXPECT_EQ(again.exit_status, 0) << c.name << "\n" << again.err;
    EXPECT_EQ(read_file_bytes(copy), before) << c.name;
    EXPECT_EQ(one(history, "SELECT count(*) FROM run"), "3") << c.name;
  }
}

// A newer schema is still read: --list shows its runs, with a note.
TEST(HistoryFaults, NewerSchemaIsListed) {
  const scan_folder folder;
  const std::string history = folder.path() + "/history.db";
  ASSERT_EQ(run(typed_run(history, "MR 1"), folder.path()).exit_status, 0);
  ASSERT_TRUE(query(history, "PRAGMA user_version = 3").empty());
  run_options options;
  options.arguments = {"--history", history, "--list"};
  const program_run result = run(options, folder.path());
  EXPECT_EQ(result.exit_status, 0) << described(options, result);
  EXPECT_TRUE(contains(result.out, "Scanner MR 1: 1 run\n")) << result.out;
  EXPECT_EQ(result.err,
            "gradient_calibration: note: the calibration history \"" + history +
                "\" has a newer schema; it is read, not written\n");
  EXPECT_EQ(one(history, "PRAGMA user_version"), "3");
}

// A record that cannot be written is said so after the results, which are
// on the screen, and the run ends with status 1; the file holds what it
// held.
TEST(HistoryFaults, FileSizeLimitReached) {
  const scan_folder folder;
  const std::string history = folder.path() + "/history.db";
  ASSERT_EQ(run(typed_run(history, "MR 1"), folder.path()).exit_status, 0);
  // A connection of the test's keeps the log and its index (32 KiB) in
  // place, so that the run's record goes after the first one's in the log,
  // past a limit that the index fits.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(history.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db, "SELECT count(*) FROM run", nullptr, nullptr, nullptr),
      SQLITE_OK);
  ASSERT_EQ(run(typed_run(history, "MR 1"), folder.path()).exit_status, 0);
  run_options options = typed_run(history, "MR 1");
  options.file_size_limit = 32768;
  // The run's report, written after the record failed, says so.
  const std::string report = folder.path() + "/report.html";
  options.arguments.insert(options.arguments.end(), {"--report", report});
  const program_run result = run(options, folder.path());
  (void)sqlite3_close(db);
  const std::string page = read_file_bytes(report);
  EXPECT_TRUE(contains(page,
                       "the run is NOT recorded in the calibration history "
                       "&quot;" +
                           history + "&quot;"))
      << result.err;
  // Sizes typed by hand: the scanner is the one named, no scan is dated.
  EXPECT_TRUE(contains(page, "<tr><th>Scanner</th><td>MR 1</td></tr>")) << page;
  EXPECT_FALSE(contains(page, "Date of the scan")) << page;
  EXPECT_EQ(result.exit_status, 1) << described(options, result);
  EXPECT_TRUE(contains(result.out, worked_results)) << result.out;
  EXPECT_TRUE(contains(result.err,
                       "gradient_calibration: the run is NOT recorded in the "
                       "calibration history \"" +
                           history + "\": cannot write the record: "))
      << result.err;
  EXPECT_EQ(one(history, "SELECT count(*) FROM run"), "2");
  EXPECT_EQ(one(history, "PRAGMA integrity_check"), "ok");
}

// A file whose trigger refuses the rows of one table, as a file changed by
// another program may: the run says that it is not recorded, with SQLite's
// reason, after its results, and ends with status 1; nothing of the run is
// left in the file, not even its new scanner. The run types Z/1 as 120 mm,
// so that it also has a warning to record.
TEST(HistoryFaults, RowsRefusedByTheFile) {
  // Each table, with its rows after the worked example's record: one
  // scanner and run, three typed sizes, each judged against the ACR
  // phantom, the four values and no warning.
  const struct {
    const char* table;
    const char* rows;
  } tables[] = {{"scanner", "1"},
                {"run", "1"},
                {"size", "3"},
                {"size_verdict", "3"},
                {"calibration_value", "4"},
                {"message", "0"}};
  for (const auto& refused : tables) {
    const scan_folder folder;
    const std::string history = folder.path() + "/history.db";
    ASSERT_EQ(run(typed_run(history, "MR 1"), folder.path()).exit_status, 0);
    ASSERT_TRUE(query(history, std::string("CREATE TRIGGER refuse BEFORE "
                                           "INSERT ON ") +
                                   refused.table +
                                   " BEGIN SELECT RAISE(ABORT, 'refused by "
                                   "the test'); END")
                    .empty())
        << refused.table;
    const run_options options =
        typed_run(history, "MR 2", "3\n0.8\n1.02\n0.98\n192.5\n120\n147\n\n");
    const program_run result = run(options, folder.path());
    EXPECT_EQ(result.exit_status, 1) << refused.table << "\n"
                                     << described(options, result);
    EXPECT_TRUE(contains(result.out, "grdunt")) << refused.table << "\n"
                                                << result.out;
    const std::string end =
        "gradient_calibration: the run is NOT recorded in the calibration "
        "history \"" +
        history + "\": cannot write the record: refused by the test\n";
    EXPECT_TRUE(result.err.size() >= end.size() &&
                result.err.compare(result.err.size() - end.size(), end.size(),
                                   end) == 0)
        << refused.table << "\n"
        << result.err;
    for (const auto& counted : tables) {
      EXPECT_EQ(
          one(history, std::string("SELECT count(*) FROM ") + counted.table),
          counted.rows)
          << counted.table << " after refusing the rows of " << refused.table;
    }
  }
}

// Another connection holds the write lock: released within the wait, the
// run records after it; held past 10 s, the run says so and ends with
// status 1, its results on the screen.
TEST(HistoryFaults, LockedDatabase) {
  const scan_folder folder;
  const std::string history = folder.path() + "/history.db";
  ASSERT_EQ(run(typed_run(history, "MR 1"), folder.path()).exit_status, 0);
  for (const int held_seconds : {2, 13}) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(history.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr),
              SQLITE_OK);
    const auto started = std::chrono::steady_clock::now();
    // A scanner without calibrations, whose old values are not checked.
    const started_run child =
        start(typed_run(history, "MR " + std::to_string(held_seconds)),
              folder.path());
    std::this_thread::sleep_for(std::chrono::seconds(held_seconds));
    (void)sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    (void)sqlite3_close(db);
    const program_run result = finish(child);
    const double waited = std::chrono::duration<double>(
                              std::chrono::steady_clock::now() - started)
                              .count();
    EXPECT_EQ(result.out, worked_output) << held_seconds;
    if (held_seconds < 10) {
      EXPECT_EQ(result.exit_status, 0) << result.err;
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(one(history, "SELECT count(*) FROM run"), "2");
    } else {
      EXPECT_EQ(result.exit_status, 1) << result.err;
      EXPECT_EQ(result.err,
                "gradient_calibration: the run is NOT recorded in the "
                "calibration history \"" +
                    history +
                    "\": cannot write the record: another run has kept it "
                    "locked for more than 10 s\n");
      EXPECT_GE(waited, 10.0);
      EXPECT_EQ(one(history, "SELECT count(*) FROM run"), "2");
    }
  }
}

// ---- Runs at once, and a run killed while writing ----------------------

// Eight processes each record 200 calibrations into one new database, one
// run of the program a record: every record is there, whole, and the
// database passes its integrity check.
TEST(HistoryConcurrency, EightWritersTwoHundredRecordsEach) {
  const scan_folder folder;
  const std::string history = folder.path() + "/history.db";
  constexpr int writers = 8;
  constexpr int records = 200;
  std::vector<pid_t> children;
  for (int writer = 0; writer < writers; ++writer) {
    const pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < records; ++i) {
        // The measured X/0 size tells the records apart: 190.000 + i/1000.
        const std::string x = std::to_string(190000 + i);
        run_options options =
            typed_run(history, "writer " + std::to_string(writer),
                      "3\n0.8\n1.02\n0.98\n" + x.substr(0, 3) + "." +
                          x.substr(3) + "\n191\n147\n\n");
        const program_run done = run(options, folder.path());
        if (done.exit_status != 0) {
          // What the failed run said, for the parent to show.
          (void)write_file_bytes(
              folder.path() + "/writer" + std::to_string(writer) + ".err",
              "record " + std::to_string(i) + ", exit " +
                  std::to_string(done.exit_status) + ": " + done.err);
          _exit(1);
        }
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (int writer = 0; writer < writers; ++writer) {
    int status = 0;
    ASSERT_EQ(waitpid(children[writer], &status, 0), children[writer]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "writer " << writer << ": "
        << read_file_bytes(folder.path() + "/writer" + std::to_string(writer) +
                           ".err");
  }
  EXPECT_EQ(one(history, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(one(history, "SELECT count(*) FROM run"),
            std::to_string(writers * records));
  // Per writer: 200 runs, 200 distinct X/0 sizes, each run whole.
  EXPECT_EQ(query(history,
                  "SELECT count(DISTINCT run.id), count(DISTINCT size_mm) "
                  "FROM run JOIN scanner ON scanner.id = scanner_id JOIN "
                  "size ON size.run_id = run.id AND channel = 0 GROUP BY "
                  "name ORDER BY name"),
            rows(writers, {"200", "200"}));
  EXPECT_EQ(one(history,
                "SELECT count(*) FROM run WHERE (SELECT count(*) FROM size "
                "WHERE run_id = run.id) != 3 OR (SELECT count(*) FROM "
                "calibration_value WHERE run_id = run.id) != 4"),
            "0");
}

#ifdef GRADIENT_CALIBRATION_STALL_LIBRARY
// The program is stopped at each of its writes to the write-ahead log in
// turn and killed there: the database then holds the runs it held before,
// or those and the whole new one, and passes its integrity check.
TEST(HistoryConcurrency, KilledWhileWriting) {
  const scan_folder folder;
  // The dynamic loader splits LD_PRELOAD at spaces and colons, so a checkout
  // whose path holds one preloads a copy in the test's own folder.
  std::string library = GRADIENT_CALIBRATION_STALL_LIBRARY;
  if (library.find_first_of(" :") != std::string::npos) {
    const std::string copy = folder.path() + "/stall_writes.so";
    std::error_code error;
    fs::copy_file(library, copy, error);
    ASSERT_FALSE(error) << library << ": " << error.message();
    library = copy;
  }
  if (library.find_first_of(" :") != std::string::npos) {
    GTEST_SKIP() << "no folder without a space or colon to preload " << library
                 << " from";
  }
  const std::string history = folder.path() + "/history.db";
  ASSERT_EQ(run(typed_run(history, "MR 1"), folder.path()).exit_status, 0);
  const std::string marker = folder.path() + "/stalled";
  int kills = 0;
  for (int at = 1; at <= 200; ++at) {
    const int before = std::stoi(one(history, "SELECT count(*) FROM run"));
    run_options options = typed_run(history, "MR 1");
    options.environment = {{"LD_PRELOAD", library},
                           {"STALL_AT_WAL_WRITE", std::to_string(at)},
                           {"STALL_MARKER", marker}};
    fs::remove(marker);
    const started_run child = start(options, folder.path());
    bool stalled = false;
    int status = 0;
    for (int wait = 0; wait < 2000; ++wait) {
      if (fs::exists(marker)) {
        stalled = true;
        break;
      }
      if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!stalled) {
      // The run wrote fewer times than `at`: it ended by itself.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << at;
      break;
    }
    ++kills;
    kill(child.pid, SIGKILL);
    (void)finish(child);
    ASSERT_EQ(one(history, "PRAGMA integrity_check"), "ok") << at;
    const int after = std::stoi(one(history, "SELECT count(*) FROM run"));
    EXPECT_TRUE(after == before || after == before + 1)
        << at << ": " << before << " then " << after;
    EXPECT_EQ(one(history,
                  "SELECT count(*) FROM run WHERE (SELECT count(*) FROM size "
                  "WHERE run_id = run.id) != 3 OR (SELECT count(*) FROM "
                  "calibration_value WHERE run_id = run.id) != 4"),
              "0")
        << at;
  }
  EXPECT_GE(kills, 2);
}
#endif

// ---- The list ----------------------------------------------------------

TEST(HistoryList, PerScannerNewestFirst) {
  const scan_folder folder;
  const std::string history = folder.path() + "/history.db";
  ASSERT_EQ(run(typed_run(history, "MR 1"), folder.path()).exit_status, 0);
  ASSERT_EQ(run(typed_run(history, "MR 2", "1\n1\n1\n1\n114\n113\n139\n\n"),
                folder.path())
                .exit_status,
            0);
  // The runs of one second are ordered by when they were written.
  ASSERT_EQ(run(typed_run(history, "MR 1",
                          "3\n0.804211\n1.012052\n0.991860\n190\n190\n148\n\n"),
                folder.path())
                .exit_status,
            0);
  const std::string line = "  \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC  ";
  const std::string mr1_latest =
      line +
      "calibration, ACR phantom, typed\n"
      "    sizes: X/0 190.00 mm \\(\\+0.00 %\\), Z/1 190.00 mm \\(\\+0.00 "
      "%\\), Y/2 148.00 mm \\(\\+0.00 %\\)\n"
      "    new: grdunt 0.804211, grnorm\\[0\\] 1.012052, grnorm\\[1\\] "
      "1.000000, grnorm\\[2\\] 0.991860\n";
  const std::string mr1_first =
      line +
      "calibration, ACR phantom, typed\n"
      "    sizes: X/0 192.50 mm \\(\\+1.32 %\\), Z/1 191.00 mm \\(\\+0.53 "
      "%\\), Y/2 147.00 mm \\(-0.68 %\\)\n"
      "    new: grdunt 0.804211, grnorm\\[0\\] 1.012052, grnorm\\[1\\] "
      "1.000000, grnorm\\[2\\] 0.991860\n";
  // F2 axially, 113, 113, 140 mm; old values 1: grdunt 113/113 = 1, grnorm
  // X/0 113/114, Y/2 140/139.
  const std::string mr2 =
      line +
      "calibration, F2 axially, typed\n"
      "    sizes: X/0 114.00 mm \\(\\+0.88 %\\), Z/1 113.00 mm \\(\\+0.00 "
      "%\\), Y/2 139.00 mm \\(-0.71 %\\)\n"
      "    new: grdunt 1.000000, grnorm\\[0\\] 0.991228, grnorm\\[1\\] "
      "1.000000, grnorm\\[2\\] 1.007194\n";
  const struct {
    std::vector<std::string> filter;
    std::string pattern;
  } cases[] = {
      {{},
       "Scanner MR 1: 2 runs\n" + mr1_latest + mr1_first +
           "\nScanner MR 2: 1 run\n" + mr2},
      {{"--scanner", "MR 2"}, "Scanner MR 2: 1 run\n" + mr2},
      {{"--scanner", "MR 3"}, "No runs recorded for scanner MR 3.\n"},
  };
  for (const auto& c : cases) {
    run_options options;
    options.arguments = {"--list", "--history", history};
    options.arguments.insert(options.arguments.end(), c.filter.begin(),
                             c.filter.end());
    const program_run result = run(options, folder.path());
    EXPECT_EQ(result.exit_status, 0) << described(options, result);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(std::regex_match(result.out, std::regex(c.pattern)))
        << described(options, result) << "\nwanted:\n"
        << c.pattern;
  }

  run_options options;
  options.arguments = {"--list", "--json",    "--history",
                       history,  "--scanner", "MR 2"};
  const program_run result = run(options, folder.path());
  ASSERT_EQ(result.exit_status, 0) << described(options, result);
  json_value json;
  std::string why;
  ASSERT_TRUE(parse_json(result.out, json, why)) << why << "\n" << result.out;
  const json_value* scanners = json.member("scanners");
  ASSERT_NE(scanners, nullptr);
  ASSERT_EQ(scanners->items.size(), 1U);
  const json_value& scanner = scanners->items[0];
  EXPECT_EQ(scanner.member("scanner")->member("name")->text, "MR 2");
  ASSERT_EQ(scanner.member("runs")->items.size(), 1U);
  const json_value& entry = scanner.member("runs")->items[0];
  EXPECT_EQ(entry.member("phantom")->text, "F2 axially");
  EXPECT_EQ(entry.member("sources")->text, "typed");
  EXPECT_EQ(entry.member("new_values")->member("grnorm[0]")->text, "0.991228");
  EXPECT_EQ(entry.member("old_values")->member("grdunt")->text, "1");
  const json_value& x = entry.member("sizes")->items[0];
  EXPECT_EQ(x.member("deviation_percent")->number, 0.88);
  EXPECT_EQ(x.member("true_mm")->number, 113.0);
}

// The list needs a history; a file that is not there is not made.
TEST(HistoryList, Refusals) {
  const scan_folder folder;
  const std::string missing = folder.path() + "/missing.db";
  // An empty file is a database of version 0 without tables: nothing to
  // list, and nothing is made in it.
  const std::string empty = folder.path() + "/empty.db";
  ASSERT_TRUE(write_file_bytes(empty, ""));
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string err;
  } cases[] = {
      {{"--list"},
       2,
       usage_error("--list needs --history FILE or "
                   "GRADIENT_CALIBRATION_HISTORY")},
      {{"--scanner", "MR 1"},
       2,
       usage_error("--scanner needs --history FILE or "
                   "GRADIENT_CALIBRATION_HISTORY")},
      {{"--history"},
       2,
       usage_error("--history needs the name of the database file")},
      {{"--history", "a.db", "--history", "b.db"},
       2,
       usage_error("\"--history\" is given twice")},
      {{"--list", "--history", "a.db", "--measure", "scans"},
       2,
       usage_error("--list goes with --history, --scanner and --json only")},
      {{"--list", "--history", missing},
       1,
       "gradient_calibration: cannot read the calibration history \"" +
           missing +
           "\": cannot open it: unable to open database file (No such file "
           "or directory)\n"},
      {{"--list", "--history", empty},
       1,
       "gradient_calibration: cannot read the calibration history \"" + empty +
           "\": it has no calibration history yet\n"},
  };
  for (const auto& c : cases) {
    run_options options;
    options.arguments = c.arguments;
    const program_run result = run(options, folder.path());
    EXPECT_EQ(result.exit_status, c.status) << described(options, result);
    EXPECT_EQ(result.err, c.err) << described(options, result);
    EXPECT_EQ(result.out, "");
  }
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(read_file_bytes(empty), "");
}

#ifdef GRADIENT_CALIBRATION_IMAGES
// A run with images records the scanner that the images name and each
// measured size with its series and uncertainty; --measure records a
// measurement.
TEST(HistoryRecord, ImageRunsRecordTheScannerAndSeries) {
  const scan_folder folder;
  const std::string history = folder.path() + "/history.db";
  const std::string scans = folder.make("scans");
  ASSERT_EQ(write_scans_of_one_scanner(scans), "");

  run_options measure;
  measure.arguments = {"--measure", scans, "--history", history};
  program_run result = run(measure, folder.path());
  ASSERT_EQ(result.exit_status, 0) << described(measure, result);

  run_options images;
  images.arguments = {"--images", scans, "--history", history};
  images.input = "3\n0.8\n1.02\n0.98\n\n";
  result = run(images, folder.path());
  ASSERT_EQ(result.exit_status, 0) << described(images, result);

  EXPECT_EQ(
      query(history,
            "SELECT kind, phantom, manufacturer, serial_number, station, "
            "field_strength FROM run JOIN scanner ON scanner.id = "
            "scanner_id ORDER BY run.id"),
      (rows{{"measurement", "", "gradcal test writer", "4711", "MRC1", "3"},
            {"calibration", "ACR phantom", "gradcal test writer", "4711",
             "MRC1", "3"}}));
  // The synthetic truth: 190 * 1.012, 190 * 0.993, 148 * 1.020, within
  // 0.1 mm, each from a series and with an uncertainty.
  const rows sizes = query(history,
                           "SELECT source, size_mm, uncertainty_mm > 0, "
                           "from_series != '' FROM size ORDER BY run_id, "
                           "channel");
  ASSERT_EQ(sizes.size(), 6U);
  const double truth[] = {192.28, 188.67, 150.96};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(sizes[i][0], "measured") << i;
    EXPECT_NEAR(std::stod(sizes[i][1]), truth[i % 3], 0.1) << i;
    EXPECT_EQ(sizes[i][2], "1") << i;
    EXPECT_EQ(sizes[i][3], "1") << i;
  }
  EXPECT_EQ(one(history,
                "SELECT count(*) FROM calibration_value WHERE uncertainty IS "
                "NOT NULL"),
            "4");
  EXPECT_EQ(one(history,
                "SELECT uncertainty > 0 FROM calibration_value WHERE name = "
                "'grdunt'"),
            "1");
  // Both runs keep each measured size's budget; the calibration judges its
  // sizes against the ACR phantom, the measurement named no phantom: three
  // sizes of seven parts each.
  EXPECT_EQ(query(history,
                  "SELECT kind, count(*) FROM size_budget JOIN run ON run.id "
                  "= run_id GROUP BY kind ORDER BY kind"),
            (rows{{"calibration", "21"}, {"measurement", "21"}}));
  EXPECT_EQ(query(history,
                  "SELECT kind, count(*), count(uncertainty_percent), "
                  "count(within_noise), count(within_tolerance) FROM "
                  "size_verdict JOIN run ON run.id = run_id GROUP BY kind"),
            (rows{{"calibration", "3", "3", "3", "0"}}));

  // The report of the next calibration shows the earlier one: its values
  // as recorded, in the table and in the plots.
  const std::string report = folder.path() + "/report.html";
  run_options reported = images;
  reported.arguments.insert(reported.arguments.end(), {"--report", report});
  result = run(reported, folder.path());
  ASSERT_EQ(result.exit_status, 0) << described(reported, result);
  const std::string page = read_file_bytes(report);
  EXPECT_TRUE(contains(page,
                       "<h2>Earlier calibrations of this scanner</h2>\n"
                       "<p>Scanner: gradcal test writer"))
      << page;
  const std::string grdunt =
      one(history,
          "SELECT new_text FROM calibration_value JOIN run ON run.id = run_id "
          "WHERE kind = 'calibration' AND name = 'grdunt' ORDER BY run.id "
          "LIMIT 1");
  EXPECT_TRUE(contains(page, "<td class=\"number\">" + grdunt + "<br/>&#177; "))
      << grdunt;
  EXPECT_TRUE(contains(page, "aria-label=\"grdunt over time\""));
  EXPECT_TRUE(contains(
      page,
      "aria-label=\"Deviation of each channel&#39;s size from the true "
      "size [%]\""));
  // One earlier calibration: one point in each plot of a value over time
  // (the plots of the sizes along each stack are not counted).
  std::size_t circles = 0;
  for (std::size_t plot = page.find("svg\" class=\"trend\"");
       plot != std::string::npos;
       plot = page.find("svg\" class=\"trend\"", plot + 1)) {
    const std::size_t end = page.find("</svg>", plot);
    for (std::size_t at = page.find("<circle", plot); at < end;
         at = page.find("<circle", at + 1)) {
      ++circles;
    }
  }
  EXPECT_EQ(circles, 4U + 3U);
}

// A run's warnings and notes are kept in one table, the warnings first and
// then the notes, each in its own order, numbered from 0; --list gives them
// back so. Of the axial scans alone, which run 15 mm apart past both ends
// of the phantom, the first and the last slice are skipped with a note
// each, in the order of their names (though written before the
// questions); the dialogue then warns of the old grdunt typed as 0 and of
// Y/2 typed as 120 mm, which is (120 - 148) / 148 = -18.92 % off.
TEST(HistoryRecord, WarningsThenNotesInTheirOrder) {
  const scan_folder folder;
  const std::string history = folder.path() + "/history.db";
  const std::string scans = folder.make("scans");
  ASSERT_EQ(write_scans_of_one_scanner(scans), "");
  run_options images;
  images.arguments = {"--images", scans + "/axial", "--history", history};
  images.input = "3\n0\n1.02\n0.98\n120\n\n";
  program_run result = run(images, folder.path());
  ASSERT_EQ(result.exit_status, 0) << described(images, result);

  const std::vector<std::string> warnings = {
      "the old grdunt is zero",
      "Y/2: measured 120 mm, but the phantom is 148 mm (-18.92 %)"};
  const std::vector<std::string> notes_of = {"slice_001.dcm: ",
                                             "slice_013.dcm: "};
  const rows messages = query(
      history, "SELECT position, kind, text FROM message ORDER BY position");
  ASSERT_EQ(messages.size(), 4U) << result.err;
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(messages[i], (std::vector<std::string>{std::to_string(i),
                                                     "warning", warnings[i]}))
        << result.err;
    const std::vector<std::string>& note = messages[2 + i];
    EXPECT_EQ(note[0], std::to_string(2 + i));
    EXPECT_EQ(note[1], "note");
    EXPECT_EQ(note[2].rfind("skipped " + scans + "/axial/" + notes_of[i], 0),
              0U)
        << note[2];
  }

  run_options list;
  list.arguments = {"--list", "--json", "--history", history};
  result = run(list, folder.path());
  ASSERT_EQ(result.exit_status, 0) << described(list, result);
  json_value json;
  std::string why;
  ASSERT_TRUE(parse_json(result.out, json, why)) << why << "\n" << result.out;
  const std::vector<json_value>& listed = runs_in(json, 0);
  ASSERT_EQ(listed.size(), 1U) << result.out;
  const json_value* listed_warnings = listed[0].member("warnings");
  const json_value* listed_notes = listed[0].member("notes");
  ASSERT_NE(listed_warnings, nullptr) << result.out;
  ASSERT_NE(listed_notes, nullptr) << result.out;
  ASSERT_EQ(listed_warnings->items.size(), 2U) << result.out;
  ASSERT_EQ(listed_notes->items.size(), 2U) << result.out;
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(listed_warnings->items[i].text, warnings[i]) << result.out;
    EXPECT_EQ(listed_notes->items[i].text, messages[2 + i][2]) << result.out;
  }
}

// A measurement against the ACR phantom with a tolerance of 1.5 % is
// recorded with what its own JSON printed: each channel's budget and
// verdict. The synthetic truth, 190 * 1.012, 190 * 0.993 and 148 * 1.020
// mm, gives deviations of +1.2 %, -0.7 % and +2.0 %: the last lies outside
// the tolerance.
TEST(HistoryRecord, MeasurementKeepsBudgetAndVerdict) {
  const scan_folder folder;
  const std::string history = folder.path() + "/history.db";
  const std::string scans = folder.make("scans");
  ASSERT_EQ(write_scans_of_one_scanner(scans), "");
  run_options measure;
  measure.arguments = {"--measure", scans,         "--phantom",
                       "acr",       "--tolerance", "1.5",
                       "--json",    "--history",   history};
  program_run result = run(measure, folder.path());
  ASSERT_EQ(result.exit_status, 0) << described(measure, result);
  json_value printed;
  std::string why;
  ASSERT_TRUE(parse_json(result.out, printed, why)) << why;

  run_options list;
  list.arguments = {"--list", "--json", "--history", history};
  result = run(list, folder.path());
  ASSERT_EQ(result.exit_status, 0) << described(list, result);
  json_value listed;
  ASSERT_TRUE(parse_json(result.out, listed, why)) << why;
  const std::vector<json_value>& runs = runs_in(listed, 0);
  ASSERT_EQ(runs.size(), 1U) << result.out;
  const json_value& entry = runs[0];
  EXPECT_EQ(entry.member("phantom")->text, "ACR phantom");
  EXPECT_EQ(entry.member("tolerance_percent")->number, 1.5);
  EXPECT_EQ(entry.member("verdict")->text,
            "3 of 3 channels measured, 1 outside the tolerance of 1.5 %");
  const struct {
    const char* channel;
    double deviation_percent;
    bool within_tolerance;
  } truth[] = {{"X/0", 1.2, true}, {"Z/1", -0.7, true}, {"Y/2", 2.0, false}};
  for (std::size_t i = 0; i < std::size(truth); ++i) {
    const json_value& size = entry.member("sizes")->items[i];
    EXPECT_EQ(size.member("channel")->text, truth[i].channel);
    // The budget as the run printed it, and its parts' root sum of squares
    // the size's uncertainty, both to their printed digits.
    const json_value* budget = size.member("uncertainty_budget_mm");
    const json_value* budget_printed =
        printed.member("uncertainty_budget_mm")->member(truth[i].channel);
    ASSERT_EQ(budget->members.size(), 7U) << truth[i].channel;
    double squares = 0.0;
    for (const auto& [term, value] : budget_printed->members) {
      ASSERT_NE(budget->member(term), nullptr) << term;
      EXPECT_EQ(budget->member(term)->number, value.number)
          << truth[i].channel << " " << term;
      squares += value.number * value.number;
    }
    EXPECT_NEAR(std::sqrt(squares), size.member("uncertainty_mm")->number,
                0.002)
        << truth[i].channel;
    // The verdict as the run printed it, and near the truth.
    const json_value* verdict = size.member("verdict");
    const json_value* verdict_printed =
        printed.member("verdict")->member("channels")->member(truth[i].channel);
    ASSERT_EQ(verdict->type, json_value::kind::object) << result.out;
    for (const char* part : {"deviation_percent", "uncertainty_percent"}) {
      EXPECT_EQ(verdict->member(part)->number,
                verdict_printed->member(part)->number)
          << truth[i].channel << " " << part;
    }
    EXPECT_NEAR(verdict->member("deviation_percent")->number,
                truth[i].deviation_percent, 0.06)
        << truth[i].channel;
    EXPECT_GT(verdict->member("uncertainty_percent")->number, 0.0);
    EXPECT_EQ(verdict->member("within_noise")->boolean,
              verdict_printed->member("within_noise")->boolean);
    EXPECT_EQ(verdict->member("within_tolerance")->type,
              json_value::kind::boolean);
    EXPECT_EQ(verdict->member("within_tolerance")->boolean,
              truth[i].within_tolerance)
        << truth[i].channel;
    EXPECT_EQ(size.member("true_mm")->number, i == 2 ? 148.0 : 190.0);
  }
}

// A typed run without a scanner's name: the report says that no earlier
// calibration is looked up; a named one without any says there is none.
TEST(HistoryRecord, ReportOfAScannerWithoutEarlierCalibrations) {
  const scan_folder folder;
  const std::string history = folder.path() + "/history.db";
  const struct {
    std::string scanner;
    std::string says;
  } cases[] = {
      {"", "The scanner is not named, so no earlier calibration is looked up"},
      {"MR 9", "No earlier calibration of this scanner is recorded."},
  };
  for (const auto& c : cases) {
    const std::string report = folder.path() + "/report" + c.scanner + ".html";
    run_options options = typed_run(history, c.scanner);
    options.arguments.insert(options.arguments.end(), {"--report", report});
    const program_run result = run(options, folder.path());
    ASSERT_EQ(result.exit_status, 0) << described(options, result);
    EXPECT_TRUE(contains(read_file_bytes(report), c.says)) << c.scanner;
  }
}
#endif

}  // namespace
}  // namespace gradcal_test
