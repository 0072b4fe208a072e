// The calibration history: an SQLite database of each scanner's
// calibrations and measurements, one run written per transaction.
#ifndef GRADIENT_CALIBRATION_CALIBRATION_HISTORY_H_
#define GRADIENT_CALIBRATION_CALIBRATION_HISTORY_H_

#include <array>
#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/channels.h"
#include "base/status.h"

struct sqlite3;

namespace gradcal {

// A scanner as the images or --scanner name it; a part not given is empty.
struct scanner_identity {
  std::string manufacturer;
  std::string model;
  std::string serial_number;
  std::string station;
  std::string field_strength;
  std::string name;  // --scanner NAME
};

// Returns true when no part of `scanner` is given.
bool is_unnamed(const scanner_identity& scanner);

// The scanner in words: "Maker Model serial 4711 station MRC1 (NAME)", or
// "not named" when no part is given. The parts are as stored (untrusted).
std::string scanner_words(const scanner_identity& scanner);

// The named parts of a measured size's uncertainty budget, in the order
// that recorded_size::budget_mm holds them.
inline constexpr const char* budget_terms[] = {
    "edges", "spread", "sampling", "edge_definition",
    "trend", "tilt",   "scatter"};
inline constexpr std::size_t budget_term_count = std::size(budget_terms);

// A size judged against the phantom's true size, as the run judged it.
struct recorded_verdict {
  bool given = false;  // false: the run had no true size for it
  double deviation_percent = 0.0;
  bool has_uncertainty = false;  // false for a typed size
  double uncertainty_percent = 0.0;
  bool within_noise = false;  // with has_uncertainty: |deviation| <= 2 u
  bool tolerance_checked = false;
  bool within_tolerance = false;  // with tolerance_checked
};

// One channel's size as a run used it.
struct recorded_size {
  bool present = false;   // false: the run had no size for this channel
  bool measured = false;  // from images; false: typed
  double size_mm = 0.0;
  bool has_true_size = false;
  double true_mm = 0.0;
  bool has_uncertainty = false;
  double uncertainty_mm = 0.0;
  std::string from_series;  // the series that gave a measured size
  // A measured size's budget, each part in mm, in the order of
  // budget_terms; none for a typed size, and for a record of version 1.
  bool has_budget = false;
  std::array<double, budget_term_count> budget_mm = {};
  recorded_verdict verdict;
};

// A calibration value: the old one as typed, the new one as printed.
struct recorded_value {
  std::string name;  // "grdunt", "grnorm[0]", "grnorm[1]", "grnorm[2]"
  std::string old_text;
  std::string new_text;
  bool has_uncertainty = false;
  double uncertainty = 0.0;
};

enum class run_kind { calibration, measurement };

// One run as the history keeps it.
struct history_entry {
  run_kind kind = run_kind::calibration;
  std::string recorded_at;  // UTC, "2026-12-18T10:15:00Z"
  std::string version;      // the program's
  scanner_identity scanner;
  std::string phantom;  // empty for a measurement
  std::array<recorded_size, channel_count> sizes = {};
  std::vector<recorded_value> values;  // empty for a measurement
  std::vector<std::string> warnings;
  std::vector<std::string> notes;
  std::string verdict;         // "no warnings", "2 warnings", "measured"
  bool has_tolerance = false;  // --tolerance was given
  double tolerance_percent = 0.0;
};

// What can go wrong with the history's file.
enum class history_fault {
  none,
  cannot_open,   // the file cannot be made or opened
  not_history,   // an SQLite file, but of other tables, or no SQLite file
  damaged,       // PRAGMA integrity_check fails
  newer_schema,  // of a later program: it is read, never written
  busy,          // another run held it past the wait
  cannot_write,  // the disk is full, the file or folder read-only, ...
};

using history_status = status<history_fault>;

// How long a run waits for another run's write to end.
inline constexpr int history_busy_timeout_ms = 10000;

// An open calibration history. Every statement binds its values.
class calibration_history {
 public:
  enum class access { write, read };

  // Opens the database at `path` and checks it: for `write`, a missing
  // file is made and an earlier schema migrated in one transaction, which
  // holds the write lock while a byte-for-byte copy of the file,
  // "<path>.v<N>.bak", is kept first (migrated_copy() names it); a
  // migration that fails leaves the file as it was and removes its copy.
  // For `read`, a missing file is cannot_open, and an earlier schema is
  // read as it is. A file that fails PRAGMA
  // integrity_check is damaged and left as it is; one of another program's
  // tables is not_history. A newer schema opens for `read`, and for `write`
  // is newer_schema. Foreign keys are on, the journal is WAL and a busy
  // database is waited for up to history_busy_timeout_ms. On a fault,
  // `history` is null and the phrase says why, without the path.
  static history_status open(const std::string& path, access mode,
                             std::unique_ptr<calibration_history>& history);

  ~calibration_history();
  calibration_history(const calibration_history&) = delete;
  calibration_history& operator=(const calibration_history&) = delete;

  // Writes `entry` in one transaction: all of it or, on a fault, nothing.
  history_status record(const history_entry& entry);

  // Reads the runs of the scanners whose name or serial number is `filter`
  // (every scanner when it is empty), grouped by scanner (the scanner with
  // the newest run first) and newest first within each.
  history_status runs(const std::string& filter,
                      std::vector<history_entry>& entries) const;

  // Reads at most `most` runs of exactly this scanner, newest first; with
  // only_calibrations, measurements are left out.
  history_status runs_of(const scanner_identity& scanner, std::size_t most,
                         bool only_calibrations,
                         std::vector<history_entry>& entries) const;

  // The schema version of the file.
  int schema_version() const { return version_; }

  // When open() migrated the file: the schema version it had, and the copy
  // kept of it; 0 and "" otherwise.
  int migrated_from() const {
    return migrated_copy_.empty() ? 0 : migrated_from_;
  }
  const std::string& migrated_copy() const { return migrated_copy_; }

 private:
  calibration_history(sqlite3* db, int version) : db_(db), version_(version) {}

  sqlite3* db_;
  int version_;
  int migrated_from_ = 0;      // the version open() found
  std::string migrated_copy_;  // empty: open() migrated nothing
};

// Returns the time `now` (seconds since 1970) as recorded_at is written.
std::string utc_timestamp(long long now);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_CALIBRATION_HISTORY_H_
