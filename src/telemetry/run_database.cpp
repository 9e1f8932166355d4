#include "telemetry/run_database.hpp"

#include <cstdio>
#include <string>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "telemetry/run_database_schema.hpp"

namespace kav::telemetry {
namespace {

using namespace schema;

// Any action other than Resplit is written as "split"; of the three values the events CHECK
// accepts, only these two are produced here.
const char* action_text(SplitAction action) {
    return action == SplitAction::Resplit ? "resplit" : "split";
}

// Turns the optional f_plus and f_minus vectors into compact JSON array text, one number per
// element in order; an empty vector gives an empty array.
std::string json_array(const std::vector<double>& values) {
    Json array = Json::array();
    for (double v : values) array.push_back(v);
    return dump_compact(array);
}

// Gives the JSON copy of a choice's candidates, one object per candidate holding its score and
// tree_id, in the given order; the same pairs are also written as separate candidate rows.
std::string candidates_json(const std::vector<std::pair<std::uint64_t, double>>& candidates) {
    Json array = Json::array();
    for (const auto& [tree_id, score] : candidates) {
        Json item = Json::object();
        item["score"] = score;
        item["tree_id"] = tree_id;
        array.push_back(std::move(item));
    }
    return dump_compact(array);
}

// Fills parameters 6 to 15 in the column order of kInsertFComponentStats, from min_val to
// n_samples; the caller binds 1 to 5 (run, epoch, tree, iteration, component) itself.
void bind_summary(sqlite::Statement& st, const FComponentSummary& s) {
    st.bind_f64(6, s.min_val);
    st.bind_f64(7, s.max_val);
    st.bind_f64(8, s.mean_val);
    st.bind_f64(9, s.std_val);
    st.bind_f64(10, s.p25);
    st.bind_f64(11, s.p50);
    st.bind_f64(12, s.p75);
    st.bind_f64(13, s.p95);
    st.bind_f64(14, s.p99);
    st.bind_u64(15, s.n_samples);
}

// A run database that cannot be opened, set up or written is a problem of the path the
// caller gave (a missing directory, a read-only or locked file, a file that is no database):
// an I/O error carrying SQLite's description, raised before any training work.
[[noreturn]] void fatal(const char* what, const std::exception& cause) {
    throw IoError(std::string(what) + ": " + cause.what());
}

// The tables of a database made before classes that hold a row per stage gain the class in their
// key, their rows kept (see kClassKeyedTables). Checked again inside the write transaction, so
// that two fits opening the same old database rebuild it once; a database that needs nothing
// takes no write lock here.
bool lacks_class(sqlite::Connection& conn, const char* table) {
    // Runs kTableLacksClass with the table name as ?1. A missing result row counts as "no rebuild
    // needed".
    sqlite::Statement& lacks = conn.prepare_cached(kTableLacksClass);
    lacks.bind_text(1, table);
    return lacks.query_single_i64().value_or(0) != 0;
}

void key_stages_by_class(sqlite::Connection& conn) {
    // The first pass takes only read locks, so a database that is already up to date never opens
    // the write transaction.
    const auto needs_rebuild = [&conn] {
        for (const ClassKeyedTable& table : kClassKeyedTables)
            if (lacks_class(conn, table.name)) return true;
        return false;
    };
    if (!needs_rebuild()) return;
    // IMMEDIATE takes the write lock at once, so a second fit opening the same old database waits
    // at this point; once it gets the lock, the per-table check below finds the work done and
    // skips it.
    sqlite::Transaction tx(conn, "BEGIN IMMEDIATE");
    for (const ClassKeyedTable& table : kClassKeyedTables) {
        if (!lacks_class(conn, table.name)) continue;
        // The order is required. The rename frees the name so the create builds the new layout,
        // the copy reads from the renamed table, and the drop comes only after the rows are
        // copied.
        for (const char* sql : {table.rename, table.create, table.copy, table.drop})
            conn.execute_batch(sql);
    }
    tx.commit();
}

// Floor division for the calendar arithmetic below (instants before 1970 are negative).
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    // C++ division truncates toward zero, so when the remainder is non-zero and the signs differ,
    // step down by one. Example: floor_div(-1, 86400) gives q 0 and remainder -1, so q becomes -1,
    // the day before the epoch.
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

// ---- Timestamps ----

std::string format_rfc3339_utc(std::int64_t unix_nanos) {
    constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
    // Split without multiplying back, which would overflow at the ends of the range.
    std::int64_t secs = unix_nanos / kNanosPerSecond;
    std::int64_t nanos = unix_nanos % kNanosPerSecond;
    // Moves a negative remainder into 0 .. 999999999 by borrowing a second. Example: -1 ns gives
    // secs 0 and nanos -1, which become secs -1 and nanos 999999999, so the text is
    // 1969-12-31T23:59:59.999999999Z.
    if (nanos < 0) {
        nanos += kNanosPerSecond;
        --secs;
    }
    // Because days is floored, second_of_day stays in 0 .. 86399 for negative instants too.
    const std::int64_t days = floor_div(secs, 86400);
    const std::int64_t second_of_day = secs - days * 86400;

    // Civil date from a day count (proleptic Gregorian calendar).
    const std::int64_t z = days + 719468;
    // Trace for days 0: z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, day 1, month 1, year
    // 369 + 1600 + 1 = 1970. Months are counted from March (mp 0), so January and February belong
    // to the following year, which explains the +1 on year.
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    char buf[64];
    int len = std::snprintf(
        buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(year),
        static_cast<int>(month), static_cast<int>(day), static_cast<int>(second_of_day / 3600),
        static_cast<int>(second_of_day / 60 % 60), static_cast<int>(second_of_day % 60));
    std::string text(buf, static_cast<std::size_t>(len));
    // The fraction is printed as nine zero-padded digits and its trailing zeros are dropped. For
    // example, 500000000 prints as "500000000" and ends as ".5". The loop always stops on a digit
    // because nanos is non-zero here.
    if (nanos != 0) {
        len = std::snprintf(buf, sizeof buf, "%09d", static_cast<int>(nanos));
        std::string fraction(buf, static_cast<std::size_t>(len));
        while (fraction.back() == '0') fraction.pop_back();
        text += '.';
        text += fraction;
    }
    text += 'Z';
    return text;
}

std::string now_rfc3339_utc() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return format_rfc3339_utc(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

// ---- SqliteBufferedLogger ----

SqliteBufferedLogger::SqliteBufferedLogger(LoggerConfig config) : config_(std::move(config)) {}

std::unique_ptr<EvoLogger> create_logger(const LoggerConfig& config) {
    return std::make_unique<SqliteBufferedLogger>(config);
}

void SqliteBufferedLogger::open_database() {
    // The lambda turns an open failure into an IoError through fatal, which never returns, so conn
    // is always a usable connection past this point.
    sqlite::Connection conn = [&] {
        try {
            // The connection is only ever used from the fitting thread, so SQLite's own
            // connection mutex is not needed.
            auto c = sqlite::Connection::open(
                config_.db_path,
                SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
            c.set_busy_timeout(5000);
            return c;
        } catch (const sqlite::Error& e) {
            fatal("Failed to open sqlite database for logging", e);
        }
    }();

    try {
        // Failures here are fatal, unlike the memory-map hint below.
        conn.execute_batch("PRAGMA synchronous = NORMAL");
        conn.execute_batch("PRAGMA temp_store = MEMORY");
        conn.execute_batch("PRAGMA cache_size = 100000");
    } catch (const sqlite::Error& e) {
        fatal("Failed to apply pragmas", e);
    }

    // A hint only: platforms without memory-mapped I/O refuse it, which costs nothing.
    try {
        conn.execute_batch("PRAGMA mmap_size=1073741824");
    } catch (const sqlite::Error&) {
    }

    try {
        // WAL mode is set before any table is created. The CREATE statements then run in order,
        // and every one of them is idempotent.
        conn.execute_batch("PRAGMA journal_mode = WAL");
        for (const char* sql : kCreateTablesBeforeMigrations) conn.execute_batch(sql);
        // Each migration runs on its own, so one that fails (the column exists already, or its
        // table is only created later) does not stop the rest.
        for (const char* sql : kMigrations) {
            try {
                conn.execute_batch(sql);
            } catch (const sqlite::Error&) {
            }
        }
        // Runs after the column migrations and before kCreateAfterMigrations. On a fresh database
        // no stage table lacks class, so this does nothing, and combination_choices is created by
        // the later list.
        key_stages_by_class(conn);
        for (const char* sql : kCreateAfterMigrations) conn.execute_batch(sql);
    } catch (const sqlite::Error& e) {
        fatal("Failed to init schema", e);
    }

    // The connection is kept only once every step has succeeded. After any IoError, connection_
    // stays empty and the next start_run begins from the start again.
    connection_.emplace(std::move(conn));
}

std::int64_t SqliteBufferedLogger::start_run(std::string_view params_json, std::uint64_t n_rows,
                                             std::uint64_t n_cols, const RunLoss& loss) {
    // These are stored before the database is opened, so the accessors show the latest call even
    // when opening throws.
    params_json_ = std::string(params_json);
    n_rows_ = n_rows;
    n_cols_ = n_cols;
    // A later start_run reuses the open connection and inserts another run row. Records still
    // buffered are then written under the new id at the next flush.
    if (!connection_) open_database();

    std::optional<std::int64_t> id;
    try {
        sqlite::Statement& st = connection_->prepare_cached(kInsertRun);
        st.bind_text(1, now_rfc3339_utc());
        st.bind_null(2);  // label: the configuration carries none
        st.bind_text(3, params_json_);
        st.bind_u64(4, n_rows_);
        st.bind_u64(5, n_cols_);
        // The epochs and n_trees_per_epoch columns are left null.
        st.bind_null(6);
        st.bind_null(7);
        // One of the two run_type values that the runs CHECK accepts.
        st.bind_text(8, "single_grid_tensor");
        st.bind_text(9, loss.name);
        st.bind_opt_u64(10, loss.n_classes);
        id = st.query_single_i64();
    } catch (const sqlite::Error& e) {
        fatal("Failed to insert run", e);
    }
    if (!id) throw IoError("Failed to insert run: no id returned");
    // run_id_ changes only once a row exists, so a failed start_run leaves any earlier id in
    // place.
    run_id_ = id;
    return *id;
}

void SqliteBufferedLogger::push_split_event(std::uint64_t epoch, std::uint64_t tree_id,
                                            SplitEvent event) {
    // The push methods only append. Nothing reaches the database until flush, and each buffer
    // keeps its push order.
    split_events_.push_back({epoch, tree_id, std::move(event)});
}

void SqliteBufferedLogger::push_combined_grid(CombinedGridSnapshot snapshot) {
    combined_grids_.push_back(std::move(snapshot));
}

void SqliteBufferedLogger::push_epoch_scaling(const EpochScaling& record) {
    epoch_scalings_.push_back(record);
}

void SqliteBufferedLogger::push_component_state(std::uint64_t epoch, std::uint64_t tree_id,
                                                ComponentStateSnapshot snapshot) {
    component_states_.push_back({epoch, tree_id, std::move(snapshot)});
}

void SqliteBufferedLogger::push_grid_error_combined(const GridErrorCombined& record) {
    // Both kinds of error share one buffer through the variant, so their relative order is kept.
    training_errors_.emplace_back(record);
}

void SqliteBufferedLogger::push_grid_error_fitted(std::uint64_t epoch, std::uint64_t tree_id,
                                                  double err, bool is_test) {
    training_errors_.emplace_back(GridErrorFitted{epoch, tree_id, err, is_test});
}

void SqliteBufferedLogger::push_combination_choice(CombinationChoice record) {
    combination_choices_.push_back(std::move(record));
}

void SqliteBufferedLogger::push_f_component_stats(std::uint64_t epoch, std::uint64_t tree_id,
                                                  std::uint64_t iter_no,
                                                  const FComponentSummary& plus,
                                                  const FComponentSummary& minus) {
    f_component_stats_.push_back({plus, epoch, tree_id, iter_no, minus});
}

// Counts records, not rows: an f-component record becomes two rows, and a combination choice
// becomes one row plus one row per candidate.
std::size_t SqliteBufferedLogger::buffered_records() const {
    return split_events_.size() + combined_grids_.size() + epoch_scalings_.size() +
           component_states_.size() + f_component_stats_.size() + training_errors_.size() +
           combination_choices_.size();
}

void SqliteBufferedLogger::clear_buffers() {
    split_events_.clear();
    combined_grids_.clear();
    epoch_scalings_.clear();
    component_states_.clear();
    f_component_stats_.clear();
    training_errors_.clear();
    combination_choices_.clear();
}

FlushResult SqliteBufferedLogger::flush() {
    // With nothing buffered this succeeds before the connection is checked, so an empty flush
    // before start_run is not an error.
    if (buffered_records() == 0) return FlushResult::success();
    if (!connection_) return FlushResult::failure("logger connection not initialized");
    try {
        // DEFERRED takes the write lock only at the first insert.
        sqlite::Transaction tx(*connection_, "BEGIN DEFERRED");
        // Checked inside the try. Returning here leaves every buffer untouched.
        if (!run_id_) {
            return FlushResult::failure("run_id not set; call start_run before flush");
        }
        write_buffers(*run_id_);
        tx.commit();
    } catch (const sqlite::Error& e) {
        return FlushResult::failure(e.what());
    }
    // Cleared only after the commit, so any failure above keeps every record for a later flush.
    clear_buffers();
    return FlushResult::success();
}

void SqliteBufferedLogger::write_buffers(std::int64_t run_id) {
    sqlite::Connection& conn = *connection_;
    // Tables are written one at a time in this fixed order, each in push order. In tables written
    // with INSERT OR REPLACE, the last record pushed for a key wins.
    write_split_events(conn, run_id);
    write_combined_grids(conn, run_id);
    write_epoch_scalings(conn, run_id);
    write_component_states(conn, run_id);
    write_f_component_stats(conn, run_id);
    write_combination_choices(conn, run_id);
    write_training_errors(conn, run_id);
}

void SqliteBufferedLogger::write_split_events(sqlite::Connection& conn, std::int64_t run_id) const {
    // Every event written by one flush shares a single created_at, taken at write time, not at
    // push time.
    const std::string ts = now_rfc3339_utc();
    sqlite::Statement& st = conn.prepare_cached(kInsertEvent);
    for (const auto& [epoch, tree_id, e] : split_events_) {
        // All seventeen parameters are rebound for each row, so nothing from the previous row
        // carries over.
        st.bind_i64(1, run_id);
        st.bind_u64(2, epoch);
        st.bind_u64(3, tree_id);
        st.bind_u64(4, e.iter_no);
        st.bind_text(5, action_text(e.action));
        st.bind_u64(6, e.col);
        st.bind_u64(7, e.left_interval_idx);
        st.bind_opt_f64(8, e.split_value);
        st.bind_opt_f64(9, e.update_a);
        st.bind_opt_f64(10, e.update_b);
        st.bind_opt_u64(11, e.left_count);
        st.bind_opt_u64(12, e.right_count);
        st.bind_opt_f64(13, e.gain);
        st.bind_opt_f64(14, e.err_before);
        st.bind_opt_f64(15, e.err_after);
        st.bind_u64(16, e.n_cells_after);
        st.bind_text(17, ts);
        st.execute();
    }
}

void SqliteBufferedLogger::write_combined_grids(sqlite::Connection& conn,
                                                std::int64_t run_id) const {
    if (combined_grids_.empty()) return;
    sqlite::Statement& st = conn.prepare_cached(kInsertCombinedGrid);
    for (const auto& g : combined_grids_) {
        st.bind_i64(1, run_id);
        st.bind_u64(2, g.epoch);
        st.bind_opt_f64(3, g.energy);
        st.bind_opt_f64(4, g.scaling);
        st.bind_opt_f64(5, g.scaling_plus);
        st.bind_opt_f64(6, g.scaling_minus);
        st.bind_text(7, g.grid_json);
        st.bind_opt_text(8, g.f_plus ? std::optional(json_array(*g.f_plus)) : std::nullopt);
        st.bind_opt_text(9, g.f_minus ? std::optional(json_array(*g.f_minus)) : std::nullopt);
        // The stage's output becomes the class column, which is part of the key: a later snapshot
        // for the same epoch and class replaces the earlier row.
        st.bind_u64(10, g.output);
        st.execute();
    }
}

void SqliteBufferedLogger::write_epoch_scalings(sqlite::Connection& conn,
                                                std::int64_t run_id) const {
    if (epoch_scalings_.empty()) return;
    sqlite::Statement& st = conn.prepare_cached(kInsertEpochScaling);
    for (const auto& s : epoch_scalings_) {
        st.bind_i64(1, run_id);
        st.bind_u64(2, s.epoch);
        st.bind_f64(3, s.scaling);
        st.bind_u64(4, s.optimization_epoch);
        // output is bound to class, which together with epoch and optimization_epoch selects the
        // row a repeat replaces.
        st.bind_u64(5, s.output);
        st.execute();
    }
}

void SqliteBufferedLogger::write_component_states(sqlite::Connection& conn,
                                                  std::int64_t run_id) const {
    if (component_states_.empty()) return;
    const std::string ts = now_rfc3339_utc();
    sqlite::Statement& st = conn.prepare_cached(kInsertComponentState);
    for (const auto& [epoch, tree_id, c] : component_states_) {
        st.bind_i64(1, run_id);
        st.bind_u64(2, epoch);
        st.bind_u64(3, tree_id);
        st.bind_u64(4, c.iter_no);
        st.bind_u64(5, c.col);
        // data is required; the backbone, tilt and lambda columns are the ones added by the
        // migrations and are optional here.
        st.bind_blob(6, c.data);
        st.bind_u64(7, c.intervals_count);
        st.bind_text(8, ts);
        st.bind_opt_blob(9, c.backbone_data);
        st.bind_opt_blob(10, c.tilt_data);
        st.bind_opt_f64(11, c.lambda_plus);
        st.bind_opt_f64(12, c.lambda_minus);
        st.execute();
    }
}

void SqliteBufferedLogger::write_f_component_stats(sqlite::Connection& conn,
                                                   std::int64_t run_id) const {
    if (f_component_stats_.empty()) return;
    sqlite::Statement& st = conn.prepare_cached(kInsertFComponentStats);
    for (const auto& r : f_component_stats_) {
        // Each record becomes two rows, f_plus first and then f_minus, the only two values the
        // table's component CHECK accepts.
        for (const auto& [component, summary] :
             {std::pair<const char*, const FComponentSummary*>{"f_plus", &r.plus},
              std::pair<const char*, const FComponentSummary*>{"f_minus", &r.minus}}) {
            st.bind_i64(1, run_id);
            st.bind_u64(2, r.epoch);
            st.bind_u64(3, r.tree_id);
            st.bind_u64(4, r.iter_no);
            st.bind_text(5, component);
            bind_summary(st, *summary);
            st.execute();
        }
    }
}

void SqliteBufferedLogger::write_combination_choices(sqlite::Connection& conn,
                                                     std::int64_t run_id) const {
    if (combination_choices_.empty()) return;
    const std::string ts = now_rfc3339_utc();
    // The three statements are prepared once and reused for every choice.
    sqlite::Statement& choice = conn.prepare_cached(kInsertCombinationChoice);
    sqlite::Statement& clear = conn.prepare_cached(kDeleteCombinationCandidates);
    sqlite::Statement& candidate = conn.prepare_cached(kInsertCombinationCandidate);
    for (const auto& c : combination_choices_) {
        choice.bind_i64(1, run_id);
        choice.bind_u64(2, c.epoch);
        choice.bind_text(3, c.method);
        choice.bind_opt_u64(4, c.best_index);
        choice.bind_text(5, candidates_json(c.candidates));
        choice.bind_text(6, ts);
        choice.bind_u64(7, c.output);
        // Replaces any earlier row for the same run, epoch, class and method.
        choice.execute();

        clear.bind_i64(1, run_id);
        clear.bind_u64(2, c.epoch);
        clear.bind_u64(3, c.output);
        // Deletes this stage's earlier candidate rows before inserting, so a stage's candidate
        // rows always come from the last choice written for it, whatever its method.
        clear.execute();

        for (const auto& [tree_id, score] : c.candidates) {
            candidate.bind_i64(1, run_id);
            candidate.bind_u64(2, c.epoch);
            candidate.bind_u64(3, tree_id);
            candidate.bind_f64(4, score);
            // best_index is compared with tree ids. Example: best 7 with candidates (3, 0.2) and
            // (7, 0.1) marks tree 3 with 0 and tree 7 with 1; with no best_index, every candidate
            // gets 0.
            candidate.bind_i64(5, c.best_index && *c.best_index == tree_id ? 1 : 0);
            candidate.bind_text(6, ts);
            candidate.bind_u64(7, c.output);
            candidate.execute();
        }
    }
}

void SqliteBufferedLogger::write_training_errors(sqlite::Connection& conn,
                                                 std::int64_t run_id) const {
    if (training_errors_.empty()) return;
    const std::string ts = now_rfc3339_utc();
    sqlite::Statement& st = conn.prepare_cached(kInsertTrainingError);
    for (const auto& record : training_errors_) {
        st.bind_i64(1, run_id);
        // A fitted tree's error carries its tree_id with a null class, while a combined stage's
        // error has a null tree_id and its output as the class.
        if (const auto* fitted = std::get_if<GridErrorFitted>(&record)) {
            st.bind_u64(2, fitted->epoch);
            st.bind_u64(3, fitted->tree_id);
            st.bind_f64(4, fitted->err);
            st.bind_text(6, fitted->is_test ? "test" : "train");
            st.bind_null(7);  // a tree's: tree t of an epoch belongs to class t / n_trees
        } else {
            const auto& combined = std::get<GridErrorCombined>(record);
            st.bind_u64(2, combined.epoch);
            st.bind_null(3);
            st.bind_f64(4, combined.err);
            st.bind_text(6, combined.is_test ? "test" : "train");
            st.bind_u64(7, combined.output);
        }
        // Parameter 5 is bound after the branch; positions need not be bound in order, as long as
        // each row binds all seven.
        st.bind_text(5, ts);
        st.execute();
    }
}

}  // namespace kav::telemetry
