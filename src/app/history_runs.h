// The runs with a calibration history (--history FILE or
// GRADIENT_CALIBRATION_HISTORY): opening it, recording a run, the check of
// the old values, and --list; in builds with SQLite.
#ifndef GRADIENT_CALIBRATION_HISTORY_RUNS_H_
#define GRADIENT_CALIBRATION_HISTORY_RUNS_H_

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "calculator/calibration_dialogue.h"
#include "history/calibration_history.h"

namespace gradcal {

// The history of a run that records: its file and the open database.
struct history_session {
  std::string path;
  std::unique_ptr<calibration_history> db;
};

// Opens the history at `path` for recording; a file of an earlier schema
// is migrated, with a note on `err` naming the copy kept of it. Returns
// exit_completed, or exit_failed with one line on `err` naming the file and
// why it cannot be used (damaged, of a newer schema, not a history, cannot
// be made or migrated).
int open_history(const console& io, const std::string& path,
                 history_session& session);

// Returns the values that the last calibration recorded for `scanner` set,
// with its date; none for a scanner not named or without a calibration. A
// history that cannot be read here gives none, with a note on `err`.
std::optional<values_last_set> last_set_for(const console& io,
                                            const history_session& session,
                                            const scanner_identity& scanner);

// Writes `entry`. Returns true when it is recorded; false, with one line on
// `err` naming the file and the reason, when not.
bool record_run(const console& io, const history_session& session,
                const history_entry& entry);

// What a measured channel adds to a calibration's record: its standard
// uncertainty, that uncertainty's budget (in the order of budget_terms)
// and the series that gave it.
struct measured_channel {
  double uncertainty_mm = 0.0;
  std::array<double, budget_term_count> budget_mm = {};
  std::string from_series;
};

// Returns the verdict on a size of `size_mm` against `true_mm`, as the
// printout of a measurement judges it: with its standard uncertainty when
// `has_uncertainty`, and against `tolerance_percent` when that is above 0.
// A true size that is not a positive finite number gives no verdict.
recorded_verdict verdict_of(double size_mm, bool has_uncertainty,
                            double uncertainty_mm, double true_mm,
                            double tolerance_percent);

// Returns the record of a calibration: `record` as the dialogue kept it,
// with `measured` for the channels whose size was measured (its
// uncertainty, budget and series), each size's verdict against the
// phantom's true size, the scanner and the run's notes; dated now.
history_entry calibration_entry(
    const calibration_record& record,
    const std::array<measured_channel, channel_count>& measured,
    const scanner_identity& scanner, const std::vector<std::string>& notes);

// The time now as recorded_at writes it.
std::string recorded_now();

// Runs the dialogue with typed sizes, recorded in the history at `path`
// under the scanner named `scanner_name` (empty: not named): the history is
// opened before the first question; the results are printed, then recorded,
// then the closing pause. Returns exit_completed, or exit_failed when the
// dialogue failed or the history could not be opened or written.
int run_recorded_calibration(const console& io, const std::string& path,
                             const std::string& scanner_name);

// Prints the runs of the history at `path` (of the scanners whose name or
// serial number is `filter`, every one when empty), per scanner and newest
// first; as one JSON object with `json`. Returns exit_completed, or
// exit_failed with a line on `err` when the file cannot be read or `out`
// cannot be written.
int list_history(const console& io, const std::string& path,
                 const std::string& filter, bool json);

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_HISTORY_RUNS_H_
