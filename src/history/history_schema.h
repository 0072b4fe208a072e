// The calibration history's schema, the one place that defines it: each
// version's SQL, and the steps that bring a database of an earlier version
// up to the current one. Version 1's text is kept as it was written, so
// that a database of version 1 can be made and migrated.
#ifndef GRADIENT_CALIBRATION_HISTORY_SCHEMA_H_
#define GRADIENT_CALIBRATION_HISTORY_SCHEMA_H_

#include <cstddef>

namespace gradcal {

// The schema version this program writes, kept in PRAGMA user_version. A
// new file has version 0.
inline constexpr int history_schema_version = 2;

// Version 1: the scanners, the runs, their sizes, values and messages.
inline constexpr const char history_schema_v1[] = R"sql(
-- A scanner as the images or the command line name it; every part is ''
-- where not given, and a scanner with every part '' is "not named".
CREATE TABLE scanner (
  id INTEGER PRIMARY KEY,
  manufacturer TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL DEFAULT '',
  serial_number TEXT NOT NULL DEFAULT '',
  station TEXT NOT NULL DEFAULT '',
  field_strength TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  UNIQUE (manufacturer, model, serial_number, station, field_strength, name)
);

-- One run: a calibration (new values computed) or a measurement (--measure).
-- recorded_at is UTC, "2026-12-18T10:15:00Z"; phantom is '' for a
-- measurement, which chooses none.
CREATE TABLE run (
  id INTEGER PRIMARY KEY,
  scanner_id INTEGER NOT NULL REFERENCES scanner (id),
  kind TEXT NOT NULL CHECK (kind IN ('calibration', 'measurement')),
  recorded_at TEXT NOT NULL,
  program_version TEXT NOT NULL,
  phantom TEXT NOT NULL,
  verdict TEXT NOT NULL
);
CREATE INDEX run_by_scanner ON run (scanner_id, recorded_at);

-- Each channel's size (0 X/0, 1 Z/1, 2 Y/2) as the run used it: typed, or
-- measured from the series named; true_mm and uncertainty_mm are NULL where
-- not known.
CREATE TABLE size (
  run_id INTEGER NOT NULL REFERENCES run (id) ON DELETE CASCADE,
  channel INTEGER NOT NULL CHECK (channel BETWEEN 0 AND 2),
  source TEXT NOT NULL CHECK (source IN ('typed', 'measured')),
  size_mm REAL,
  true_mm REAL,
  uncertainty_mm REAL,
  from_series TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (run_id, channel)
);

-- The old values as typed and the new ones as printed, by name: grdunt,
-- grnorm[0], grnorm[1], grnorm[2]; uncertainty is NULL where no size was
-- measured.
CREATE TABLE calibration_value (
  run_id INTEGER NOT NULL REFERENCES run (id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  old_text TEXT NOT NULL,
  new_text TEXT NOT NULL,
  uncertainty REAL,
  PRIMARY KEY (run_id, name)
);

-- The warnings and notes of a run, in the order written.
CREATE TABLE message (
  run_id INTEGER NOT NULL REFERENCES run (id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('warning', 'note')),
  text TEXT NOT NULL,
  PRIMARY KEY (run_id, position)
);
)sql";

// Version 2 adds to version 1 each measured size's uncertainty budget and
// each size's verdict against the phantom, with the run's tolerance.
inline constexpr const char history_schema_v2_additions[] = R"sql(
-- A measured size's standard uncertainty in its named parts, in mm: edges,
-- spread, sampling, edge_definition, trend, tilt and scatter, whose root
-- sum of squares is size.uncertainty_mm. A typed size, and a size recorded by version 1, has
-- none.
CREATE TABLE size_budget (
  run_id INTEGER NOT NULL,
  channel INTEGER NOT NULL,
  term TEXT NOT NULL CHECK (term IN ('edges', 'spread', 'sampling',
                                     'edge_definition', 'trend', 'tilt',
                                     'scatter')),
  mm REAL NOT NULL,
  PRIMARY KEY (run_id, channel, term),
  FOREIGN KEY (run_id, channel) REFERENCES size (run_id, channel)
    ON DELETE CASCADE
);

-- A size judged against the phantom's true size: its deviation in %, the
-- deviation's standard uncertainty in % (NULL for a typed size), whether
-- the deviation lies within twice that uncertainty (within_noise, NULL for
-- a typed size) and within the run's tolerance (NULL without one). A size
-- without a true size (a measurement without --phantom) has none.
CREATE TABLE size_verdict (
  run_id INTEGER NOT NULL,
  channel INTEGER NOT NULL,
  deviation_percent REAL NOT NULL,
  uncertainty_percent REAL,
  within_noise INTEGER CHECK (within_noise IN (0, 1)),
  within_tolerance INTEGER CHECK (within_tolerance IN (0, 1)),
  PRIMARY KEY (run_id, channel),
  FOREIGN KEY (run_id, channel) REFERENCES size (run_id, channel)
    ON DELETE CASCADE
);

-- The tolerance in % that --tolerance gave the run; NULL without one.
ALTER TABLE run ADD COLUMN tolerance_percent REAL;
)sql";

// migration_steps[v] brings a database of version v to version v + 1; step
// 0 makes version 1's tables in a new, empty file. Each step runs inside
// the one transaction that also sets user_version.
inline constexpr const char* migration_steps[history_schema_version] = {
    history_schema_v1,
    history_schema_v2_additions,
};

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_HISTORY_SCHEMA_H_
