#include "history/calibration_history.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "base/native_files.h"
#include "history/history_schema.h"

namespace gradcal {
namespace {

// One prepared statement, finalized when it goes out of scope. Values are
// always bound, never written into the SQL.
class statement {
 public:
  statement(sqlite3* db, const char* sql) {
    code_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~statement() { (void)sqlite3_finalize(stmt_); }
  statement(const statement&) = delete;
  statement& operator=(const statement&) = delete;

  bool prepared() const { return code_ == SQLITE_OK; }
  int code() const { return code_; }

  statement& bind(int index, const std::string& text) {
    keep(sqlite3_bind_text(stmt_, index, text.data(),
                           static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
  }
  statement& bind(int index, long long value) {
    keep(sqlite3_bind_int64(stmt_, index, value));
    return *this;
  }
  // Binds `value`, or NULL when `given` is false.
  statement& bind(int index, bool given, double value) {
    keep(given ? sqlite3_bind_double(stmt_, index, value)
               : sqlite3_bind_null(stmt_, index));
    return *this;
  }

  // Steps once; returns true while a row is there. code() tells the end:
  // SQLITE_DONE, or the error.
  bool row() {
    if (code_ != SQLITE_OK && code_ != SQLITE_ROW) {
      return false;
    }
    code_ = sqlite3_step(stmt_);
    return code_ == SQLITE_ROW;
  }
  // Runs a statement that returns no rows; true when it ran to its end.
  bool run() {
    while (row()) {
    }
    return code_ == SQLITE_DONE;
  }

  std::string text(int column) const {
    const unsigned char* value = sqlite3_column_text(stmt_, column);
    return value == nullptr
               ? std::string()
               : std::string(reinterpret_cast<const char*>(value),
                             static_cast<std::size_t>(
                                 sqlite3_column_bytes(stmt_, column)));
  }
  long long integer(int column) const {
    return sqlite3_column_int64(stmt_, column);
  }
  bool is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
  }
  double real(int column) const { return sqlite3_column_double(stmt_, column); }

 private:
  void keep(int code) {
    if (code_ == SQLITE_OK && code != SQLITE_OK) {
      code_ = code;
    }
  }

  sqlite3_stmt* stmt_ = nullptr;
  int code_ = SQLITE_OK;
};

// SQLite's condition `code` on `db` as our fault and phrase; `doing` names
// the step, "cannot write the record".
history_status fault_of(sqlite3* db, int code, const std::string& doing) {
  int primary = code & 0xFF;
  int error = db != nullptr ? sqlite3_system_errno(db) : 0;
  // A write that failed while committing leaves its errno with the file
  // rather than with the connection.
  if (error == 0 && primary == SQLITE_IOERR && db != nullptr) {
    (void)sqlite3_file_control(db, "main", SQLITE_FCNTL_LAST_ERRNO, &error);
  }
  // The connection's message belongs to its last call, which may have been
  // another statement's; SQLite's words for the code itself are used then.
  const bool message_is_code_s =
      db != nullptr &&
      (sqlite3_extended_errcode(db) == code || sqlite3_errcode(db) == code);
  std::string why =
      message_is_code_s ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  if (error != 0 && primary != SQLITE_BUSY && primary != SQLITE_CORRUPT &&
      primary != SQLITE_NOTADB) {
    why += std::string(" (") + std::strerror(error) + ")";
  }
  // A file size limit reached is a full disk to the operator, however
  // SQLite names it.
  if (primary == SQLITE_IOERR && (error == EFBIG || error == ENOSPC)) {
    primary = SQLITE_FULL;
  }
  switch (primary) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return failure(history_fault::busy,
                     doing + ": another run has kept it locked for more than " +
                         std::to_string(history_busy_timeout_ms / 1000) + " s");
    case SQLITE_FULL:
      return failure(
          history_fault::cannot_write,
          doing + ": the disk or the file size limit is full: " + why);
    case SQLITE_READONLY:
      return failure(history_fault::cannot_write,
                     doing + ": the file or its folder is read-only: " + why);
    case SQLITE_CORRUPT:
      return failure(history_fault::damaged, doing + ": the file is damaged: " +
                                                 why + "; it is left as it is");
    case SQLITE_NOTADB:
      return failure(history_fault::not_history,
                     "it is not an SQLite database: " + why);
    case SQLITE_CANTOPEN:
      return failure(history_fault::cannot_open, "cannot open it: " + why);
    default:
      return failure(history_fault::cannot_write, doing + ": " + why);
  }
}

// Runs SQL without values, one statement or several.
int execute(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// Reads PRAGMA user_version into `version`; returns SQLite's code.
int read_version(sqlite3* db, int& version) {
  statement s(db, "PRAGMA user_version");
  if (s.row()) {
    version = static_cast<int>(s.integer(0));
    return SQLITE_OK;
  }
  return s.code() == SQLITE_DONE ? SQLITE_ERROR : s.code();
}

// Runs PRAGMA integrity_check. Returns ok, damaged with its first finding,
// or the fault that kept it from running.
history_status check_integrity(sqlite3* db) {
  statement s(db, "PRAGMA integrity_check");
  if (!s.prepared()) {
    return fault_of(db, s.code(), "cannot check it");
  }
  if (!s.row()) {
    return fault_of(db, s.code(), "cannot check it");
  }
  std::string first = s.text(0);
  if (first != "ok") {
    // The first finding's line, without the heading of the schema.
    std::size_t start = 0;
    while (first.compare(start, 3, "***") == 0 &&
           first.find('\n', start) != std::string::npos) {
      start = first.find('\n', start) + 1;
    }
    first = first.substr(start, first.find('\n', start) - start);
    return failure(history_fault::damaged,
                   "the file is damaged: it fails its integrity check (" +
                       first + "); it is left as it is");
  }
  while (s.row()) {
  }
  return {};
}

// Returns the number of tables and other objects in the file's schema, or
// -1 when it cannot be read.
long long schema_objects(sqlite3* db) {
  statement s(db, "SELECT count(*) FROM sqlite_master");
  return s.row() ? s.integer(0) : -1;
}

// The database file of `db` as SQLite holds it open. It is read through
// SQLite's own handle only: a second descriptor of the file, once closed,
// would drop every POSIX lock that this process holds on it, the write
// lock among them, and another run would take the journal of a migration
// under way for one left by a crash. Returns null when there is none.
sqlite3_file* database_file(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) !=
          SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    return nullptr;
  }
  return file;
}

// Reads the database file `file` in pieces of at most `piece` bytes, in
// order, and hands each to `use`, which returns false to stop. Returns 0,
// the errno-like EIO when the file cannot be read, or what `use` returned
// when it stopped.
template <typename Use>
int read_pieces(sqlite3_file* file, Use use) {
  sqlite3_int64 size = 0;
  if (file->pMethods->xFileSize(file, &size) != SQLITE_OK || size < 0) {
    return EIO;
  }
  std::vector<char> buffer(65536);
  for (sqlite3_int64 at = 0; at < size;) {
    const int count = static_cast<int>(
        std::min<sqlite3_int64>(size - at, static_cast<int>(buffer.size())));
    if (file->pMethods->xRead(file, buffer.data(), count, at) != SQLITE_OK) {
      return EIO;
    }
    const int stopped = use(buffer.data(), static_cast<std::size_t>(count));
    if (stopped != 0) {
      return stopped;
    }
    at += count;
  }
  return 0;
}

// Returns true when the file at `path` holds the bytes of the database file
// `file`; false when they differ or either cannot be read.
bool same_bytes(sqlite3_file* file, const std::string& path) {
  std::FILE* other = std::fopen(path.c_str(), "rb");
  if (other == nullptr) {
    return false;
  }
  std::vector<char> theirs(65536);
  const int differs = read_pieces(file, [&](const char* ours, std::size_t n) {
    return std::fread(theirs.data(), 1, n, other) == n &&
                   std::memcmp(ours, theirs.data(), n) == 0
               ? 0
               : 1;
  });
  const bool same =
      differs == 0 && std::fgetc(other) == EOF && std::ferror(other) == 0;
  (void)std::fclose(other);
  return same;
}

// Copies the database file `file` byte for byte into the new file `to`,
// atomically, as write_new_file writes one: the copy appears whole, synced
// to the disk, or not at all, and an existing `to` is never written
// (exists). The database is read whole first; a history is small.
status<new_file_fault> copy_file_bytes(sqlite3_file* file,
                                       const std::string& to) {
  std::string bytes;
  const int error =
      read_pieces(file, [&bytes](const char* data, std::size_t n) {
        bytes.append(data, n);
        return 0;
      });
  if (error != 0) {
    return failure(
        new_file_fault::not_written,
        std::string("the database cannot be read: ") + std::strerror(error));
  }
  return write_new_file(to, bytes);
}

// Brings every committed page that the write-ahead log holds into the
// database file itself, so that a copy of that file is the whole database.
// The caller holds the write lock, so no page is added meanwhile; a reader
// of an older snapshot is waited for up to history_busy_timeout_ms. A file
// in rollback-journal mode is whole already. Returns SQLite's code.
int fold_log_into_file(const std::string& path) {
  sqlite3* other = nullptr;
  int code =
      sqlite3_open_v2(path.c_str(), &other,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // A read first: the connection opens the log only once it reads.
  if (code == SQLITE_OK) {
    code = sqlite3_busy_timeout(other, history_busy_timeout_ms);
  }
  if (code == SQLITE_OK) {
    code = execute(other, "PRAGMA schema_version");
  }
  constexpr int pause_ms = 10;
  for (int waited = 0; code == SQLITE_OK; waited += pause_ms) {
    int in_log = 0;
    int folded = 0;
    code = sqlite3_wal_checkpoint_v2(other, nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                     &in_log, &folded);
    if (code != SQLITE_OK || in_log == folded) {
      break;
    }
    if (waited >= history_busy_timeout_ms) {
      code = SQLITE_BUSY;
      break;
    }
    (void)sqlite3_sleep(pause_ms);
  }
  (void)sqlite3_close(other);
  return code;
}

// The copy of a database of schema `version` kept before it is migrated.
std::string copy_name(const std::string& path, int version) {
  return path + ".v" + std::to_string(version) + ".bak";
}

// Keeps a byte-for-byte copy of the database at `path` as `copy`, the
// write lock held. A copy that is there already is kept when it holds the
// same bytes (a migration that was interrupted made it), and otherwise
// refused. `made` tells whether this call wrote the copy.
history_status keep_copy(sqlite3* db, const std::string& path,
                         const std::string& copy, bool& made) {
  made = false;
  const std::string doing =
      "cannot keep a copy of it as \"" + copy + "\" before migrating it";
  const int code = fold_log_into_file(path);
  if (code != SQLITE_OK) {
    return fault_of(nullptr, code, doing);
  }
  sqlite3_file* file = database_file(db);
  if (file == nullptr) {
    return failure(history_fault::cannot_write,
                   doing + ": SQLite gives no handle of the file");
  }
  const status<new_file_fault> copied = copy_file_bytes(file, copy);
  if (copied.fault == new_file_fault::exists && same_bytes(file, copy)) {
    return {};
  }
  if (copied.fault == new_file_fault::exists) {
    return failure(history_fault::cannot_write,
                   doing +
                       ": a file of that name holds something else; "
                       "move it away, and the file is migrated");
  }
  if (!copied.ok()) {
    return failure(history_fault::cannot_write, doing + ": " + copied.phrase);
  }
  made = true;
  return {};
}

// Brings the schema to history_schema_version in one transaction, which
// waits for other runs. Another run may have migrated it meanwhile: the
// version is read again inside the transaction. A file of an earlier
// version is copied to `copy` inside that transaction first, before
// anything is written. On a fault the transaction is rolled back and a
// copy made here removed.
history_status migrate(sqlite3* db, const std::string& path, int& version,
                       std::string& copy) {
  copy.clear();
  const std::string doing = "cannot bring it up to date";
  int code = execute(db, "BEGIN IMMEDIATE");
  if (code != SQLITE_OK) {
    return fault_of(db, code, doing);
  }
  code = read_version(db, version);
  if (code == SQLITE_OK && version >= history_schema_version) {
    code = execute(db, "COMMIT");
    return code == SQLITE_OK ? history_status{} : fault_of(db, code, doing);
  }
  bool made = false;
  if (code == SQLITE_OK && version > 0) {
    copy = copy_name(path, version);
    history_status kept = keep_copy(db, path, copy, made);
    if (!kept.ok()) {
      (void)execute(db, "ROLLBACK");
      copy.clear();
      return kept;
    }
  }
  for (int step = version; code == SQLITE_OK && step < history_schema_version;
       ++step) {
    code = execute(db, migration_steps[step]);
  }
  if (code == SQLITE_OK) {
    // PRAGMA takes no bound values; the version is the program's constant.
    const std::string set =
        "PRAGMA user_version = " + std::to_string(history_schema_version);
    code = execute(db, set.c_str());
  }
  if (code == SQLITE_OK) {
    code = execute(db, "COMMIT");
  }
  if (code != SQLITE_OK) {
    history_status fault =
        fault_of(db, code,
                 version > 0 ? "cannot migrate it from schema version " +
                                   std::to_string(version) + " to " +
                                   std::to_string(history_schema_version)
                             : doing);
    (void)execute(db, "ROLLBACK");
    if (made) {
      (void)std::remove(copy.c_str());
    }
    copy.clear();
    if (version > 0) {
      fault.phrase += "; it is left as it was";
    }
    return fault;
  }
  version = history_schema_version;
  return {};
}

// Opens and configures the connection; returns SQLite's code.
int connect(const std::string& path, calibration_history::access mode,
            sqlite3*& db) {
  const int flags = mode == calibration_history::access::write
                        ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                        : SQLITE_OPEN_READONLY;
  int code =
      sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (code != SQLITE_OK) {
    return code;
  }
  (void)sqlite3_extended_result_codes(db, 1);
  code = sqlite3_busy_timeout(db, history_busy_timeout_ms);
  if (code == SQLITE_OK) {
    code = execute(db, "PRAGMA foreign_keys = ON");
  }
  return code;
}

// Sets the WAL journal, and the full sync that makes a committed record
// survive a power loss. Changing the journal mode is skipped when it is WAL
// already, so that it waits for no other run.
int use_wal(sqlite3* db) {
  std::string current;
  {
    statement mode(db, "PRAGMA journal_mode");
    if (!mode.row()) {
      return mode.code();
    }
    current = mode.text(0);
  }
  if (current != "wal") {
    statement set(db, "PRAGMA journal_mode = WAL");
    if (!set.row()) {
      return set.code();
    }
    if (set.text(0) != "wal") {
      return SQLITE_CANTOPEN;
    }
  }
  return execute(db, "PRAGMA synchronous = FULL");
}

// As use_wal, but tried again for up to history_busy_timeout_ms while
// another run holds the file: SQLite does not wait by itself when runs
// that make a new file change its journal at once.
int use_wal_waiting(sqlite3* db) {
  constexpr int pause_ms = 10;
  int code = use_wal(db);
  for (int waited = 0;
       (code & 0xFF) == SQLITE_BUSY && waited < history_busy_timeout_ms;
       waited += pause_ms) {
    (void)sqlite3_sleep(pause_ms);
    code = use_wal(db);
  }
  return code;
}

const char* kind_name(run_kind kind) {
  return kind == run_kind::calibration ? "calibration" : "measurement";
}

// Finds or adds the scanner's row; returns its id in `id`.
int scanner_row(sqlite3* db, const scanner_identity& scanner, long long& id) {
  {
    statement add(db,
                  "INSERT INTO scanner (manufacturer, model, serial_number, "
                  "station, field_strength, name) VALUES (?1, ?2, ?3, ?4, ?5, "
                  "?6) ON CONFLICT DO NOTHING");
    add.bind(1, scanner.manufacturer)
        .bind(2, scanner.model)
        .bind(3, scanner.serial_number)
        .bind(4, scanner.station)
        .bind(5, scanner.field_strength)
        .bind(6, scanner.name);
    if (!add.run()) {
      return add.code();
    }
  }
  statement find(db,
                 "SELECT id FROM scanner WHERE manufacturer = ?1 AND model = "
                 "?2 AND serial_number = ?3 AND station = ?4 AND "
                 "field_strength = ?5 AND name = ?6");
  find.bind(1, scanner.manufacturer)
      .bind(2, scanner.model)
      .bind(3, scanner.serial_number)
      .bind(4, scanner.station)
      .bind(5, scanner.field_strength)
      .bind(6, scanner.name);
  if (!find.row()) {
    return find.code() == SQLITE_DONE ? SQLITE_ERROR : find.code();
  }
  id = find.integer(0);
  return SQLITE_OK;
}

// Binds a flag as 0 or 1, or NULL when `given` is false.
void bind_flag(statement& s, int index, bool given, bool flag) {
  if (given) {
    s.bind(index, static_cast<long long>(flag ? 1 : 0));
  } else {
    s.bind(index, false, 0.0);
  }
}

// Writes the budget and the verdict of the size of `channel`, inside the
// open transaction.
int write_budget_and_verdict(sqlite3* db, long long run_id, std::size_t channel,
                             const recorded_size& size) {
  for (std::size_t term = 0; size.has_budget && term < budget_term_count;
       ++term) {
    // SQLite would keep a NaN as NULL, which the column refuses: a part
    // that is not a number is left out rather than the whole record.
    if (!std::isfinite(size.budget_mm[term])) {
      continue;
    }
    statement s(db,
                "INSERT INTO size_budget (run_id, channel, term, mm) VALUES "
                "(?1, ?2, ?3, ?4)");
    s.bind(1, run_id)
        .bind(2, static_cast<long long>(channel))
        .bind(3, std::string(budget_terms[term]))
        .bind(4, true, size.budget_mm[term]);
    if (!s.run()) {
      return s.code();
    }
  }
  const recorded_verdict& verdict = size.verdict;
  if (!verdict.given) {
    return SQLITE_OK;
  }
  statement s(db,
              "INSERT INTO size_verdict (run_id, channel, deviation_percent, "
              "uncertainty_percent, within_noise, within_tolerance) VALUES "
              "(?1, ?2, ?3, ?4, ?5, ?6)");
  s.bind(1, run_id)
      .bind(2, static_cast<long long>(channel))
      .bind(3, true, verdict.deviation_percent)
      .bind(4, verdict.has_uncertainty, verdict.uncertainty_percent);
  bind_flag(s, 5, verdict.has_uncertainty, verdict.within_noise);
  bind_flag(s, 6, verdict.tolerance_checked, verdict.within_tolerance);
  return s.run() ? SQLITE_OK : s.code();
}

// Writes the run's own row, with the scanner's found or added, inside the
// open transaction; returns the run's id in `run_id`.
int write_run_row(sqlite3* db, const history_entry& entry, long long& run_id) {
  long long scanner_id = 0;
  const int code = scanner_row(db, entry.scanner, scanner_id);
  if (code != SQLITE_OK) {
    return code;
  }
  {
    statement run(db,
                  "INSERT INTO run (scanner_id, kind, recorded_at, "
                  "program_version, phantom, verdict, tolerance_percent) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    run.bind(1, scanner_id)
        .bind(2, std::string(kind_name(entry.kind)))
        .bind(3, entry.recorded_at)
        .bind(4, entry.version)
        .bind(5, entry.phantom)
        .bind(6, entry.verdict)
        .bind(7, entry.has_tolerance, entry.tolerance_percent);
    if (!run.run()) {
      return run.code();
    }
  }
  run_id = sqlite3_last_insert_rowid(db);
  return SQLITE_OK;
}

// Writes the size of each channel that the entry holds, with its budget and
// verdict, inside the open transaction.
int write_sizes(sqlite3* db, long long run_id, const history_entry& entry) {
  for (std::size_t channel = 0; channel < channel_count; ++channel) {
    const recorded_size& size = entry.sizes[channel];
    if (!size.present) {
      continue;
    }
    {
      // Closed before the budget is written: finalizing a statement that
      // succeeded clears the connection's message of a later failure.
      statement s(db,
                  "INSERT INTO size (run_id, channel, source, size_mm, "
                  "true_mm, uncertainty_mm, from_series) VALUES (?1, ?2, ?3, "
                  "?4, ?5, ?6, ?7)");
      s.bind(1, run_id)
          .bind(2, static_cast<long long>(channel))
          .bind(3, std::string(size.measured ? "measured" : "typed"))
          .bind(4, true, size.size_mm)
          .bind(5, size.has_true_size, size.true_mm)
          .bind(6, size.has_uncertainty, size.uncertainty_mm)
          .bind(7, size.from_series);
      if (!s.run()) {
        return s.code();
      }
    }
    const int code = write_budget_and_verdict(db, run_id, channel, size);
    if (code != SQLITE_OK) {
      return code;
    }
  }
  return SQLITE_OK;
}

// Writes the calibration values of the entry inside the open transaction.
int write_values(sqlite3* db, long long run_id, const history_entry& entry) {
  for (const recorded_value& value : entry.values) {
    statement s(db,
                "INSERT INTO calibration_value (run_id, name, old_text, "
                "new_text, uncertainty) VALUES (?1, ?2, ?3, ?4, ?5)");
    s.bind(1, run_id)
        .bind(2, value.name)
        .bind(3, value.old_text)
        .bind(4, value.new_text)
        .bind(5, value.has_uncertainty, value.uncertainty);
    if (!s.run()) {
      return s.code();
    }
  }
  return SQLITE_OK;
}

// Writes the entry's warnings, then its notes, inside the open transaction,
// numbered in that order from 0 so that they are read back as they were.
int write_messages(sqlite3* db, long long run_id, const history_entry& entry) {
  long long position = 0;
  for (const auto& [kind, texts] : {std::pair{"warning", &entry.warnings},
                                    std::pair{"note", &entry.notes}}) {
    for (const std::string& text : *texts) {
      statement s(db,
                  "INSERT INTO message (run_id, position, kind, text) VALUES "
                  "(?1, ?2, ?3, ?4)");
      s.bind(1, run_id)
          .bind(2, position++)
          .bind(3, std::string(kind))
          .bind(4, text);
      if (!s.run()) {
        return s.code();
      }
    }
  }
  return SQLITE_OK;
}

// Writes the rows of one run inside the open transaction: the run's row,
// its sizes, its calibration values and its messages. Returns SQLite's code
// of the first step that failed, or SQLITE_OK.
int write_entry(sqlite3* db, const history_entry& entry) {
  long long run_id = 0;
  int code = write_run_row(db, entry, run_id);
  if (code == SQLITE_OK) {
    code = write_sizes(db, run_id, entry);
  }
  if (code == SQLITE_OK) {
    code = write_values(db, run_id, entry);
  }
  if (code == SQLITE_OK) {
    code = write_messages(db, run_id, entry);
  }
  return code;
}

// Returns the size of `channel` in `entry`, or null for a channel number
// that a file of another program's may hold.
recorded_size* size_of(history_entry& entry, long long channel) {
  return channel >= 0 && channel < static_cast<long long>(channel_count)
             ? &entry.sizes[static_cast<std::size_t>(channel)]
             : nullptr;
}

// Reads the budgets and verdicts of the sizes of the run `run_id`, which a
// file of schema version 2 or later holds, into `entry`.
int read_budgets_and_verdicts(sqlite3* db, long long run_id,
                              history_entry& entry) {
  {
    statement s(db,
                "SELECT channel, term, mm FROM size_budget WHERE run_id = ?1");
    s.bind(1, run_id);
    while (s.row()) {
      recorded_size* size = size_of(entry, s.integer(0));
      const std::string term = s.text(1);
      for (std::size_t t = 0; size != nullptr && t < budget_term_count; ++t) {
        if (term == budget_terms[t]) {
          size->has_budget = true;
          size->budget_mm[t] = s.real(2);
        }
      }
    }
    if (s.code() != SQLITE_DONE) {
      return s.code();
    }
  }
  statement s(db,
              "SELECT channel, deviation_percent, uncertainty_percent, "
              "within_noise, within_tolerance FROM size_verdict WHERE run_id "
              "= ?1");
  s.bind(1, run_id);
  while (s.row()) {
    recorded_size* size = size_of(entry, s.integer(0));
    if (size == nullptr) {
      continue;
    }
    recorded_verdict& verdict = size->verdict;
    verdict.given = true;
    verdict.deviation_percent = s.real(1);
    verdict.has_uncertainty = !s.is_null(2);
    verdict.uncertainty_percent = s.real(2);
    verdict.within_noise = !s.is_null(3) && s.integer(3) == 1;
    verdict.tolerance_checked = !s.is_null(4);
    verdict.within_tolerance = s.integer(4) == 1;
  }
  return s.code() == SQLITE_DONE ? SQLITE_OK : s.code();
}

// Reads the sizes, values and messages of the run `run_id` into `entry`,
// with the budgets and verdicts that a file of schema `version` holds.
int read_parts(sqlite3* db, int version, long long run_id,
               history_entry& entry) {
  {
    statement s(db,
                "SELECT channel, source, size_mm, true_mm, uncertainty_mm, "
                "from_series FROM size WHERE run_id = ?1");
    s.bind(1, run_id);
    while (s.row()) {
      const long long channel = s.integer(0);
      if (channel < 0 || channel >= static_cast<long long>(channel_count)) {
        continue;
      }
      recorded_size& size = entry.sizes[static_cast<std::size_t>(channel)];
      size.present = true;
      size.measured = s.text(1) == "measured";
      size.size_mm = s.real(2);
      size.has_true_size = !s.is_null(3);
      size.true_mm = s.real(3);
      size.has_uncertainty = !s.is_null(4);
      size.uncertainty_mm = s.real(4);
      size.from_series = s.text(5);
    }
    if (s.code() != SQLITE_DONE) {
      return s.code();
    }
  }
  {
    statement s(db,
                "SELECT name, old_text, new_text, uncertainty FROM "
                "calibration_value WHERE run_id = ?1 ORDER BY name");
    s.bind(1, run_id);
    while (s.row()) {
      recorded_value value;
      value.name = s.text(0);
      value.old_text = s.text(1);
      value.new_text = s.text(2);
      value.has_uncertainty = !s.is_null(3);
      value.uncertainty = s.real(3);
      entry.values.push_back(std::move(value));
    }
    if (s.code() != SQLITE_DONE) {
      return s.code();
    }
  }
  {
    statement s(db,
                "SELECT kind, text FROM message WHERE run_id = ?1 ORDER BY "
                "position");
    s.bind(1, run_id);
    while (s.row()) {
      (s.text(0) == "note" ? entry.notes : entry.warnings).push_back(s.text(1));
    }
    if (s.code() != SQLITE_DONE) {
      return s.code();
    }
  }
  return version >= 2 ? read_budgets_and_verdicts(db, run_id, entry)
                      : SQLITE_OK;
}

// The columns that read_runs expects, in its order, for a file of schema
// version 1 and for one of version 2 or later, which adds the tolerance.
std::string run_columns(int version) {
  return std::string(
             "SELECT run.id, kind, recorded_at, program_version, phantom, "
             "verdict, manufacturer, model, serial_number, station, "
             "field_strength, name, ") +
         (version >= 2 ? "tolerance_percent" : "NULL") +
         " FROM run JOIN scanner ON scanner.id = run.scanner_id ";
}

// Steps through the rows of `s` (of run_columns) into `entries`, each with
// its parts.
int read_runs(sqlite3* db, int version, statement& s,
              std::vector<history_entry>& entries) {
  std::vector<long long> ids;
  while (s.row()) {
    history_entry entry;
    ids.push_back(s.integer(0));
    entry.kind = s.text(1) == "measurement" ? run_kind::measurement
                                            : run_kind::calibration;
    entry.recorded_at = s.text(2);
    entry.version = s.text(3);
    entry.phantom = s.text(4);
    entry.verdict = s.text(5);
    entry.scanner = {s.text(6), s.text(7),  s.text(8),
                     s.text(9), s.text(10), s.text(11)};
    entry.has_tolerance = !s.is_null(12);
    entry.tolerance_percent = s.real(12);
    entries.push_back(std::move(entry));
  }
  if (s.code() != SQLITE_DONE) {
    return s.code();
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const int code = read_parts(db, version, ids[i], entries[i]);
    if (code != SQLITE_OK) {
      return code;
    }
  }
  return SQLITE_OK;
}

// Opens and configures the connection in `db`, which the caller closes
// whatever this returns. For `write`, a file that SQLite opened for reading
// only, as it does one that cannot be written, is cannot_write.
history_status open_connection(const std::string& path,
                               calibration_history::access mode, sqlite3*& db) {
  const int code = connect(path, mode, db);
  if (code != SQLITE_OK) {
    return fault_of(db, code, "cannot open it");
  }
  if (mode == calibration_history::access::write &&
      sqlite3_db_readonly(db, "main") == 1) {
    return failure(history_fault::cannot_write,
                   "the file is read-only, so no run can be recorded in it");
  }
  return {};
}

// Reads the schema version into `version` and checks the file: damaged
// when the integrity check finds fault, not_history when it holds tables
// but no version. A new, empty file has version 0.
history_status read_schema(sqlite3* db, int& version) {
  // The version, the check and the tables are read in one snapshot, which
  // another run that makes the tables meanwhile does not change.
  int code = execute(db, "BEGIN");
  if (code == SQLITE_OK) {
    code = read_version(db, version);
  }
  if (code != SQLITE_OK) {
    return fault_of(db, code, "cannot read it");
  }
  history_status checked = check_integrity(db);
  const long long objects = schema_objects(db);
  (void)execute(db, "COMMIT");
  if (!checked.ok()) {
    return checked;
  }
  if (version == 0 && objects != 0) {
    return failure(history_fault::not_history,
                   "it is an SQLite database of other tables, not a "
                   "calibration history");
  }
  return {};
}

// Returns whether a file of schema `version` can be opened for `mode`: a
// later program's schema is read but not written, and a file without
// tables has nothing to read.
history_status schema_usable(calibration_history::access mode, int version) {
  if (mode == calibration_history::access::write &&
      version > history_schema_version) {
    return failure(history_fault::newer_schema,
                   "it has schema version " + std::to_string(version) +
                       " of a later program, which this one (version " +
                       std::to_string(history_schema_version) +
                       ") reads but does not write");
  }
  if (mode == calibration_history::access::read && version == 0) {
    return failure(history_fault::not_history,
                   "it has no calibration history yet");
  }
  return {};
}

// Brings a file opened for writing, of a version up to
// history_schema_version, to that version with the WAL journal; `version`
// becomes the version it has, and `copy` names the copy that a migration
// kept (empty when none was). A new file gets its journal before its
// tables, as other runs that make it at the same time do. An earlier
// version is copied before anything in it changes, the journal too.
history_status bring_up_to_date(sqlite3* db, const std::string& path,
                                int& version, std::string& copy) {
  const int earlier = version;
  if (version == 0) {
    const int code = use_wal_waiting(db);
    if (code != SQLITE_OK) {
      return fault_of(db, code, "cannot set its journal");
    }
  }
  if (version < history_schema_version) {
    history_status migrated = migrate(db, path, version, copy);
    if (!migrated.ok()) {
      return migrated;
    }
  }
  if (earlier != 0) {
    const int code = use_wal_waiting(db);
    if (code != SQLITE_OK) {
      return fault_of(db, code, "cannot set its journal");
    }
  }
  return {};
}

}  // namespace

bool is_unnamed(const scanner_identity& scanner) {
  return scanner.manufacturer.empty() && scanner.model.empty() &&
         scanner.serial_number.empty() && scanner.station.empty() &&
         scanner.field_strength.empty() && scanner.name.empty();
}

std::string scanner_words(const scanner_identity& scanner) {
  if (is_unnamed(scanner)) {
    return "not named";
  }
  std::string words;
  const auto add = [&words](const std::string& prefix,
                            const std::string& part) {
    if (!part.empty()) {
      words += (words.empty() ? "" : " ") + prefix + part;
    }
  };
  add("", scanner.manufacturer);
  add("", scanner.model);
  add("serial ", scanner.serial_number);
  add("station ", scanner.station);
  add("", scanner.field_strength.empty() ? std::string()
                                         : scanner.field_strength + " T");
  if (!scanner.name.empty()) {
    words += words.empty() ? scanner.name : " (" + scanner.name + ")";
  }
  return words;
}

std::string utc_timestamp(long long now) {
  const auto seconds = static_cast<std::time_t>(now);
  std::tm utc{};
  char text[32] = "";
#ifdef _WIN32
  if (gmtime_s(&utc, &seconds) == 0) {
#else
  if (gmtime_r(&seconds, &utc) != nullptr) {
#endif
    (void)std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  }
  return text;
}

history_status calibration_history::open(
    const std::string& path, access mode,
    std::unique_ptr<calibration_history>& history) {
  history.reset();
  sqlite3* db = nullptr;
  // The connection is closed on every way out but success.
  struct closer {
    sqlite3*& db;
    ~closer() { (void)sqlite3_close(db); }
  } close_on_failure{db};
  history_status step = open_connection(path, mode, db);
  int version = 0;
  if (step.ok()) {
    step = read_schema(db, version);
  }
  if (step.ok()) {
    step = schema_usable(mode, version);
  }
  const int earlier = version;
  std::string copy;
  if (step.ok() && mode == access::write) {
    step = bring_up_to_date(db, path, version, copy);
  }
  if (!step.ok()) {
    return step;
  }
  history.reset(new calibration_history(db, version));
  history->migrated_from_ = earlier;
  history->migrated_copy_ = copy;
  db = nullptr;
  return {};
}

calibration_history::~calibration_history() { (void)sqlite3_close(db_); }

history_status calibration_history::record(const history_entry& entry) {
  const std::string doing = "cannot write the record";
  int code = execute(db_, "BEGIN IMMEDIATE");
  if (code != SQLITE_OK) {
    return fault_of(db_, code, doing);
  }
  code = write_entry(db_, entry);
  if (code == SQLITE_OK) {
    code = execute(db_, "COMMIT");
  }
  if (code != SQLITE_OK) {
    history_status fault = fault_of(db_, code, doing);
    (void)execute(db_, "ROLLBACK");
    return fault;
  }
  return {};
}

history_status calibration_history::runs(
    const std::string& filter, std::vector<history_entry>& entries) const {
  entries.clear();
  const std::string sql =
      run_columns(version_) +
      "WHERE ?1 = '' OR scanner.name = ?1 OR scanner.serial_number = ?1 "
      "ORDER BY (SELECT max(r.recorded_at) FROM run AS r WHERE r.scanner_id = "
      "run.scanner_id) DESC, run.scanner_id, recorded_at DESC, run.id DESC";
  statement s(db_, sql.c_str());
  s.bind(1, filter);
  const int code = read_runs(db_, version_, s, entries);
  return code == SQLITE_OK ? history_status{}
                           : fault_of(db_, code, "cannot read it");
}

history_status calibration_history::runs_of(
    const scanner_identity& scanner, std::size_t most, bool only_calibrations,
    std::vector<history_entry>& entries) const {
  entries.clear();
  const std::string sql =
      run_columns(version_) +
      "WHERE manufacturer = ?1 AND model = ?2 AND serial_number = ?3 AND "
      "station = ?4 AND field_strength = ?5 AND name = ?6 AND (?7 = 0 OR "
      "kind = 'calibration') ORDER BY recorded_at DESC, run.id DESC LIMIT ?8";
  statement s(db_, sql.c_str());
  s.bind(1, scanner.manufacturer)
      .bind(2, scanner.model)
      .bind(3, scanner.serial_number)
      .bind(4, scanner.station)
      .bind(5, scanner.field_strength)
      .bind(6, scanner.name)
      .bind(7, static_cast<long long>(only_calibrations ? 1 : 0))
      .bind(8, static_cast<long long>(most));
  const int code = read_runs(db_, version_, s, entries);
  return code == SQLITE_OK ? history_status{}
                           : fault_of(db_, code, "cannot read it");
}

}  // namespace gradcal
