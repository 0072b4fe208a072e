#include "history/calibration_history.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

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
  const int primary = code & 0xFF;
  const int error = db != nullptr ? sqlite3_system_errno(db) : 0;
  std::string why = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  if (error != 0 && primary != SQLITE_BUSY && primary != SQLITE_CORRUPT &&
      primary != SQLITE_NOTADB) {
    why += std::string(" (") + std::strerror(error) + ")";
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

// Keeps a copy of the database, "<path>.v<version>.bak", before it is
// migrated; an existing copy is not replaced.
history_status keep_copy(sqlite3* db, const std::string& path, int version) {
  const std::string copy = path + ".v" + std::to_string(version) + ".bak";
  statement s(db, "VACUUM INTO ?1");
  s.bind(1, copy);
  if (!s.run()) {
    return fault_of(db, s.code(),
                    "cannot keep a copy as \"" + copy + "\" before migrating");
  }
  return {};
}

// Brings the schema to history_schema_version in one transaction, which
// waits for other runs. Another run may have migrated it meanwhile: the
// version is read again inside the transaction.
history_status migrate(sqlite3* db, const std::string& path, int& version) {
  if (version > 0) {
    history_status kept = keep_copy(db, path, version);
    if (!kept.ok()) {
      return kept;
    }
  }
  int code = execute(db, "BEGIN IMMEDIATE");
  if (code != SQLITE_OK) {
    return fault_of(db, code, "cannot bring it up to date");
  }
  code = read_version(db, version);
  for (int step = version; code == SQLITE_OK && step < history_schema_version;
       ++step) {
    code = execute(db, migration_steps[step]);
  }
  if (code == SQLITE_OK && version < history_schema_version) {
    // PRAGMA takes no bound values; the version is the program's constant.
    const std::string set =
        "PRAGMA user_version = " + std::to_string(history_schema_version);
    code = execute(db, set.c_str());
  }
  if (code == SQLITE_OK) {
    code = execute(db, "COMMIT");
  }
  if (code != SQLITE_OK) {
    history_status fault = fault_of(db, code, "cannot bring it up to date");
    (void)execute(db, "ROLLBACK");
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

// Writes the rows of one run inside the open transaction.
int write_entry(sqlite3* db, const history_entry& entry) {
  long long scanner_id = 0;
  int code = scanner_row(db, entry.scanner, scanner_id);
  if (code != SQLITE_OK) {
    return code;
  }
  {
    statement run(db,
                  "INSERT INTO run (scanner_id, kind, recorded_at, "
                  "program_version, phantom, verdict) VALUES (?1, ?2, ?3, ?4, "
                  "?5, ?6)");
    run.bind(1, scanner_id)
        .bind(2, std::string(kind_name(entry.kind)))
        .bind(3, entry.recorded_at)
        .bind(4, entry.version)
        .bind(5, entry.phantom)
        .bind(6, entry.verdict);
    if (!run.run()) {
      return run.code();
    }
  }
  const long long run_id = sqlite3_last_insert_rowid(db);
  for (std::size_t channel = 0; channel < channel_count; ++channel) {
    const recorded_size& size = entry.sizes[channel];
    if (!size.present) {
      continue;
    }
    statement s(db,
                "INSERT INTO size (run_id, channel, source, size_mm, true_mm, "
                "uncertainty_mm, from_series) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                "?7)");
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

// Reads the sizes, values and messages of the run `run_id` into `entry`.
int read_parts(sqlite3* db, long long run_id, history_entry& entry) {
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
  statement s(db,
              "SELECT kind, text FROM message WHERE run_id = ?1 ORDER BY "
              "position");
  s.bind(1, run_id);
  while (s.row()) {
    (s.text(0) == "note" ? entry.notes : entry.warnings).push_back(s.text(1));
  }
  return s.code() == SQLITE_DONE ? SQLITE_OK : s.code();
}

// The columns that read_runs expects, in its order.
constexpr char run_columns[] =
    "SELECT run.id, kind, recorded_at, program_version, phantom, verdict, "
    "manufacturer, model, serial_number, station, field_strength, name FROM "
    "run JOIN scanner ON scanner.id = run.scanner_id ";

// Steps through the rows of `s` (of run_columns) into `entries`, each with
// its parts.
int read_runs(sqlite3* db, statement& s, std::vector<history_entry>& entries) {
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
    entries.push_back(std::move(entry));
  }
  if (s.code() != SQLITE_DONE) {
    return s.code();
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const int code = read_parts(db, ids[i], entries[i]);
    if (code != SQLITE_OK) {
      return code;
    }
  }
  return SQLITE_OK;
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
  int code = connect(path, mode, db);
  // The connection is closed on every way out but success.
  struct closer {
    sqlite3*& db;
    ~closer() { (void)sqlite3_close(db); }
  } close_on_failure{db};
  if (code != SQLITE_OK) {
    return fault_of(db, code, "cannot open it");
  }
  // SQLite opens a file that cannot be written for reading only.
  if (mode == access::write && sqlite3_db_readonly(db, "main") == 1) {
    return failure(history_fault::cannot_write,
                   "the file is read-only, so no run can be recorded in it");
  }
  // The version, the check and the tables are read in one snapshot, which
  // another run that makes the tables meanwhile does not change.
  int version = 0;
  code = execute(db, "BEGIN");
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
  if (version > history_schema_version) {
    if (mode == access::write) {
      return failure(history_fault::newer_schema,
                     "it has schema version " + std::to_string(version) +
                         " of a later program, which this one (version " +
                         std::to_string(history_schema_version) +
                         ") reads but does not write");
    }
  } else if (mode == access::write) {
    code = use_wal_waiting(db);
    if (code != SQLITE_OK) {
      return fault_of(db, code, "cannot set its journal");
    }
    if (version < history_schema_version) {
      history_status migrated = migrate(db, path, version);
      if (!migrated.ok()) {
        return migrated;
      }
    }
  } else if (version < history_schema_version) {
    return failure(history_fault::not_history,
                   "it has no calibration history yet");
  }
  history.reset(new calibration_history(db, version));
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
      std::string(run_columns) +
      "WHERE ?1 = '' OR scanner.name = ?1 OR scanner.serial_number = ?1 "
      "ORDER BY (SELECT max(r.recorded_at) FROM run AS r WHERE r.scanner_id = "
      "run.scanner_id) DESC, run.scanner_id, recorded_at DESC, run.id DESC";
  statement s(db_, sql.c_str());
  s.bind(1, filter);
  const int code = read_runs(db_, s, entries);
  return code == SQLITE_OK ? history_status{}
                           : fault_of(db_, code, "cannot read it");
}

history_status calibration_history::runs_of(
    const scanner_identity& scanner, std::size_t most, bool only_calibrations,
    std::vector<history_entry>& entries) const {
  entries.clear();
  const std::string sql =
      std::string(run_columns) +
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
  const int code = read_runs(db_, s, entries);
  return code == SQLITE_OK ? history_status{}
                           : fault_of(db_, code, "cannot read it");
}

}  // namespace gradcal
