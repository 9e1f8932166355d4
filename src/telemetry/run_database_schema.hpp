/*
 * Holds the text of the run database's tables, indexes and statements. The sink runs them in a
 * fixed order: kCreateTablesBeforeMigrations, then each kMigrations statement with its failure
 * ignored, then the class rebuild driven by kTableLacksClass and kClassKeyedTables, then
 * kCreateAfterMigrations. The three class-keyed stage tables are defined once and shared by first
 * creation and by the rebuild, so both produce the same layout. The insert statements use numbered
 * parameters whose positions the writers bind one by one, so a column added to an insert needs a
 * matching bind.
 */
#pragma once
// The run database's schema and statements. Every statement is fixed text; data only ever
// reaches the database as bound parameters.
#include <string>

namespace kav::telemetry::schema {

// The tables of a run's stages carry the class of the stage (`class`: the raw score it belongs
// to, 0 .. n_classes - 1 for a classifier with a raw score per class, 0 otherwise), which the key
// of those that hold one row per stage includes. A database made before keeps its rows: those
// tables are rebuilt with the class in their key (kClassKeyedTables), the others gain the column.
inline constexpr const char* kCreateCombinedGrids = R"(CREATE TABLE IF NOT EXISTS combined_grids (
    run_id INTEGER NOT NULL REFERENCES runs(id),
    epoch INTEGER NOT NULL,
    energy REAL,
    scaling REAL,
    scaling_plus REAL,
    scaling_minus REAL,
    grid_json TEXT NOT NULL,
    f_plus_json TEXT,
    f_minus_json TEXT,
    class INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (run_id, epoch, class)
))";
// optimization_epoch is part of the key, so one epoch and class can hold several scalings, one per
// optimization epoch; writing a repeated combination replaces the earlier row.
inline constexpr const char* kCreateEpochScalings = R"(CREATE TABLE IF NOT EXISTS epoch_scalings (
    run_id INTEGER NOT NULL REFERENCES runs(id),
    epoch INTEGER NOT NULL,
    scaling REAL NOT NULL,
    optimization_epoch INTEGER NOT NULL,
    class INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (run_id, epoch, optimization_epoch, class)
))";
// method is part of the key, so for one epoch and class each aggregation method keeps its own row.
inline constexpr const char* kCreateCombinationChoices =
    R"(CREATE TABLE IF NOT EXISTS combination_choices (
    run_id INTEGER NOT NULL REFERENCES runs(id),
    epoch INTEGER NOT NULL,
    method TEXT NOT NULL,
    best_index INTEGER,
    candidates_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    class INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (run_id, epoch, class, method)
))";

// A table keyed by stage as made before classes, rebuilt in one transaction: renamed, created
// anew, its rows copied over (every column it had), the old one dropped.
struct ClassKeyedTable {
    // The table tested with kTableLacksClass; it is also the name the create statement makes
    // again.
    const char* name;
    // Moves the old table aside so that the CREATE ... IF NOT EXISTS in create finds the name free
    // and actually builds the new layout.
    const char* rename;
    // The same text as first creation, so a rebuilt table matches a fresh one, class and key
    // included.
    const char* create;
    // Lists only the columns the old table had. The class column is not named, so every copied row
    // takes its default of 0.
    const char* copy;
    // Runs last, after the copy has read every row from the renamed table.
    const char* drop;
};

// Whether table ?1 exists without a class column, i.e. must be rebuilt.
inline constexpr const char* kTableLacksClass =
    "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1) AND "
    "NOT EXISTS (SELECT 1 FROM pragma_table_info(?1) WHERE name = 'class')";

// Each entry stands alone; key_stages_by_class skips any entry whose table already has class, or
// that does not exist yet.
inline constexpr ClassKeyedTable kClassKeyedTables[] = {
    {"combined_grids", "ALTER TABLE combined_grids RENAME TO combined_grids_before_classes",
     kCreateCombinedGrids,
     "INSERT INTO combined_grids (run_id, epoch, energy, scaling, scaling_plus, scaling_minus, "
     "grid_json, f_plus_json, f_minus_json) SELECT run_id, epoch, energy, scaling, scaling_plus, "
     "scaling_minus, grid_json, f_plus_json, f_minus_json FROM combined_grids_before_classes",
     "DROP TABLE combined_grids_before_classes"},
    {"epoch_scalings", "ALTER TABLE epoch_scalings RENAME TO epoch_scalings_before_classes",
     kCreateEpochScalings,
     "INSERT INTO epoch_scalings (run_id, epoch, scaling, optimization_epoch) SELECT run_id, "
     "epoch, scaling, optimization_epoch FROM epoch_scalings_before_classes",
     "DROP TABLE epoch_scalings_before_classes"},
    {"combination_choices",
     "ALTER TABLE combination_choices RENAME TO combination_choices_before_classes",
     kCreateCombinationChoices,
     "INSERT INTO combination_choices (run_id, epoch, method, best_index, candidates_json, "
     "created_at) SELECT run_id, epoch, method, best_index, candidates_json, created_at FROM "
     "combination_choices_before_classes",
     "DROP TABLE combination_choices_before_classes"},
};

// These are created before the migrations because the ALTERs target runs and component_states,
// which must exist for the columns to be added. combined_grids and epoch_scalings are created here
// with class already, so a fresh database never needs the rebuild. runs.run_type accepts only the
// two values in its CHECK.
inline constexpr const char* kCreateTablesBeforeMigrations[] = {
    R"(CREATE TABLE IF NOT EXISTS runs (
    id INTEGER PRIMARY KEY,
    created_at TEXT NOT NULL,
    label TEXT,
    params_json TEXT NOT NULL,
    n_rows INTEGER NOT NULL,
    n_cols INTEGER NOT NULL,
    epochs INTEGER,
    n_trees_per_epoch INTEGER,
    run_type TEXT DEFAULT 'single_grid_tensor'
        CHECK(run_type IN ('single_grid_tensor', 'kav_boosted')),
    notes TEXT
))",
    R"(CREATE TABLE IF NOT EXISTS events (
    id INTEGER PRIMARY KEY,
    run_id INTEGER NOT NULL REFERENCES runs(id),
    epoch INTEGER,
    tree_id INTEGER,
    iter_no INTEGER NOT NULL,
    action TEXT NOT NULL CHECK(action IN ('split','resplit','merge')),
    col INTEGER NOT NULL,
    left_interval_idx INTEGER NOT NULL,
    split_value REAL,
    update_a REAL,
    update_b REAL,
    left_count INTEGER,
    right_count INTEGER,
    gain REAL,
    err_before REAL,
    err_after REAL,
    n_cells_after INTEGER NOT NULL,
    created_at TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS residual_updates (
    run_id INTEGER NOT NULL REFERENCES runs(id),
    epoch INTEGER,
    tree_id INTEGER,
    iter_no INTEGER NOT NULL,
    sample_id INTEGER NOT NULL,
    residual REAL NOT NULL,
    y_hat REAL,
    PRIMARY KEY (run_id, epoch, tree_id, iter_no, sample_id)
))",
    R"(CREATE TABLE IF NOT EXISTS residual_update_blobs (
    run_id INTEGER NOT NULL REFERENCES runs(id),
    epoch INTEGER,
    tree_id INTEGER,
    iter_no INTEGER NOT NULL,
    data TEXT NOT NULL,
    PRIMARY KEY (run_id, epoch, tree_id, iter_no)
))",
    R"(CREATE TABLE IF NOT EXISTS error_reduction_summaries (
    run_id INTEGER NOT NULL REFERENCES runs(id),
    epoch INTEGER,
    tree_id INTEGER,
    iter_no INTEGER NOT NULL,
    col INTEGER NOT NULL,
    min_val REAL NOT NULL,
    max_val REAL NOT NULL,
    mean_val REAL NOT NULL,
    nan_count INTEGER NOT NULL,
    total_count INTEGER NOT NULL,
    PRIMARY KEY (run_id, epoch, tree_id, iter_no, col)
))",
    kCreateCombinedGrids,
    kCreateEpochScalings,
    R"(CREATE TABLE IF NOT EXISTS component_states (
    run_id INTEGER NOT NULL REFERENCES runs(id),
    epoch INTEGER NOT NULL,
    tree_id INTEGER NOT NULL,
    iter_no INTEGER NOT NULL,
    col INTEGER NOT NULL,
    data BLOB NOT NULL,
    intervals_count INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (run_id, epoch, tree_id, iter_no, col)
))",
};

// Columns added to component_states after its first version. On a database that already has
// them these fail ("duplicate column name") and the failure is ignored.
inline constexpr const char* kMigrations[] = {
    "ALTER TABLE component_states ADD COLUMN backbone_data BLOB",
    "ALTER TABLE component_states ADD COLUMN tilt_data BLOB",
    "ALTER TABLE component_states ADD COLUMN lambda_plus REAL",
    "ALTER TABLE component_states ADD COLUMN lambda_minus REAL",
    "ALTER TABLE runs ADD COLUMN loss TEXT",
    "ALTER TABLE runs ADD COLUMN n_classes INTEGER",
    "ALTER TABLE training_errors ADD COLUMN class INTEGER",
    "ALTER TABLE combination_candidates ADD COLUMN class INTEGER NOT NULL DEFAULT 0",
};

// Created after the migrations. On a fresh database the ALTERs on training_errors and
// combination_candidates fail because these tables do not exist yet, and the definitions here
// already include class. The indexes come last, after every table they cover exists.
inline constexpr const char* kCreateAfterMigrations[] = {
    R"(CREATE TABLE IF NOT EXISTS f_component_stats (
    run_id INTEGER NOT NULL REFERENCES runs(id),
    epoch INTEGER NOT NULL,
    tree_id INTEGER NOT NULL,
    iter_no INTEGER NOT NULL,
    component TEXT NOT NULL CHECK(component IN ('f_plus', 'f_minus')),
    min_val REAL NOT NULL,
    max_val REAL NOT NULL,
    mean_val REAL NOT NULL,
    std_val REAL,
    p25 REAL,
    p50 REAL,
    p75 REAL,
    p95 REAL,
    p99 REAL,
    n_samples INTEGER NOT NULL,
    PRIMARY KEY (run_id, epoch, tree_id, iter_no, component)
))",
    R"(CREATE TABLE IF NOT EXISTS training_errors (
    run_id INTEGER NOT NULL REFERENCES runs(id),
    epoch INTEGER,
    tree_id INTEGER,
    err REAL NOT NULL,
    created_at TEXT NOT NULL,
    variant TEXT NOT NULL DEFAULT 'train' CHECK(variant IN ('train','test')),
    class INTEGER,
    PRIMARY KEY (run_id, epoch, tree_id, variant)
))",
    kCreateCombinationChoices,
    R"(CREATE TABLE IF NOT EXISTS combination_candidates (
    run_id INTEGER NOT NULL REFERENCES runs(id),
    epoch INTEGER NOT NULL,
    tree_id INTEGER NOT NULL,
    candidate_score REAL NOT NULL,
    is_best INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    class INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (run_id, epoch, tree_id)
))",
    "CREATE INDEX IF NOT EXISTS idx_events_run_iter ON events (run_id, iter_no)",
    "CREATE INDEX IF NOT EXISTS idx_events_run_action_col ON events (run_id, action, col)",
    "CREATE INDEX IF NOT EXISTS idx_residual_updates_run_iter ON residual_updates (run_id, "
    "iter_no)",
    "CREATE INDEX IF NOT EXISTS idx_residual_updates_run_sample ON residual_updates (run_id, "
    "sample_id)",
    "CREATE INDEX IF NOT EXISTS idx_error_summaries_run_iter ON error_reduction_summaries "
    "(run_id, iter_no)",
    "CREATE INDEX IF NOT EXISTS idx_component_states_loc ON component_states (run_id, epoch, "
    "tree_id, col, iter_no)",
    "CREATE INDEX IF NOT EXISTS idx_f_stats_run_iter ON f_component_stats (run_id, epoch, "
    "tree_id, iter_no)",
    "CREATE INDEX IF NOT EXISTS idx_f_stats_component ON f_component_stats (component)",
    "CREATE INDEX IF NOT EXISTS idx_combination_candidates_run_epoch ON combination_candidates "
    "(run_id, epoch)",
};

// ---- Insert statements ----

inline const std::string kInsertRun =
    "INSERT INTO runs (created_at, label, params_json, n_rows, n_cols, epochs, "
    "n_trees_per_epoch, run_type, loss, n_classes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
    "?10) RETURNING id";
// A plain INSERT into a table keyed only by id, so every flushed split event adds a row and
// repeats are never merged.
inline const std::string kInsertEvent =
    "INSERT INTO events (run_id, epoch, tree_id, iter_no, action, col, left_interval_idx, "
    "split_value, update_a, update_b, left_count, right_count, gain, err_before, err_after, "
    "n_cells_after, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
    "?14, ?15, ?16, ?17)";
// Replaces by (run_id, epoch, class); ?10 is the class, bound from the snapshot's output.
inline const std::string kInsertCombinedGrid =
    "INSERT OR REPLACE INTO combined_grids (run_id, epoch, energy, scaling, scaling_plus, "
    "scaling_minus, grid_json, f_plus_json, f_minus_json, class) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
    "?7, ?8, ?9, ?10)";
// Replaces by (run_id, epoch, optimization_epoch, class); ?5 is the class.
inline const std::string kInsertEpochScaling =
    "INSERT OR REPLACE INTO epoch_scalings (run_id, epoch, scaling, optimization_epoch, class) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
// Replaces by (run_id, epoch, tree_id, iter_no, col); ?9 to ?12 fill the columns added by
// migrations.
inline const std::string kInsertComponentState =
    "INSERT OR REPLACE INTO component_states (run_id, epoch, tree_id, iter_no, col, data, "
    "intervals_count, created_at, backbone_data, tilt_data, lambda_plus, lambda_minus) VALUES "
    "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";
// The two rows of one record differ only in component (?5); ?6 to ?15 are the summary fields, in
// order.
inline const std::string kInsertFComponentStats =
    "INSERT OR REPLACE INTO f_component_stats (run_id, epoch, tree_id, iter_no, component, "
    "min_val, max_val, mean_val, std_val, p25, p50, p75, p95, p99, n_samples) VALUES (?1, ?2, "
    "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";
// Replaces by (run_id, epoch, class, method); ?7 is the class.
inline const std::string kInsertCombinationChoice =
    "INSERT OR REPLACE INTO combination_choices (run_id, epoch, method, best_index, "
    "candidates_json, created_at, class) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// Removes every candidate of one stage (run, epoch, class) before that stage's new candidates are
// inserted.
inline const std::string kDeleteCombinationCandidates =
    "DELETE FROM combination_candidates WHERE run_id = ?1 AND epoch = ?2 AND class = ?3";
// ?5 is 1 for the chosen tree and 0 for every other candidate; ?7 is the class.
inline const std::string kInsertCombinationCandidate =
    "INSERT OR REPLACE INTO combination_candidates (run_id, epoch, tree_id, candidate_score, "
    "is_best, created_at, class) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// ?6 is "train" or "test". ?3 is null for a combined stage's error, and ?7 is null for a fitted
// tree's error.
inline const std::string kInsertTrainingError =
    "INSERT OR REPLACE INTO training_errors (run_id, epoch, tree_id, err, created_at, variant, "
    "class) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

}  // namespace kav::telemetry::schema
