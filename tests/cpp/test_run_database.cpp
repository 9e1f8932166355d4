/*
 * Checks the SQLite run database that SqliteBufferedLogger writes: the schema it creates,
 * migration of older tables, run rows, buffered records written by one flush, rollback when a
 * record breaks a constraint, RFC 3339 timestamps, and the path from telemetry producers through a
 * session into the database. TempDir gives each test a fresh directory that is removed afterwards.
 * Db is a second connection that reads rows back as typed Values, so expected rows can be written
 * as literals that include NULL and blobs. A logger touches no file until start_run, and records
 * pushed before a run stay buffered until a flush succeeds.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/errors.hpp"
#include "telemetry/channel.hpp"
#include "telemetry/context.hpp"
#include "telemetry/producers.hpp"
#include "telemetry/run_database.hpp"

namespace {

using namespace kav::telemetry;
namespace fs = std::filesystem;

// Infinity is stored as an ordinary REAL. NaN is stored as NULL by SQLite, which the NOT NULL
// cases below depend on.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class TempDir {
  public:
    // mkdtemp fills in the XXXXXX in place, so the string's own buffer is passed and then kept as
    // the directory's path.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "kav-telemetry-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    // Removal errors go into ec, so the destructor never throws.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

// A column value as read back: NULL, integer, real, text or blob.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Bytes>;
using Row = std::vector<Value>;
const Value NUL{};
Value I(std::int64_t v) { return v; }
Value R(double v) { return v; }
Value T(const char* v) { return std::string(v); }

// An independent connection to the file a logger wrote.
class Db {
  public:
    // SQLITE_OPEN_CREATE lets tests seed an empty file with an older schema before any logger
    // opens it.
    explicit Db(const fs::path& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK) {
            throw std::runtime_error("cannot open test database");
        }
    }
    ~Db() { sqlite3_close(db_); }

    // Each column is read by its storage type in the current row, so the Value alternative shows
    // how SQLite stored the value.
    std::vector<Row> rows(const std::string& sql) const {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db_));
        }
        std::vector<Row> out;
        while (sqlite3_step(st) == SQLITE_ROW) {
            Row row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                switch (sqlite3_column_type(st, i)) {
                    case SQLITE_INTEGER:
                        row.emplace_back(sqlite3_column_int64(st, i));
                        break;
                    case SQLITE_FLOAT:
                        row.emplace_back(sqlite3_column_double(st, i));
                        break;
                    case SQLITE_TEXT:
                        row.emplace_back(
                            std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))));
                        break;
                    // A zero-length blob still has type SQLITE_BLOB and reads as empty Bytes, not
                    // as NULL.
                    case SQLITE_BLOB: {
                        const auto* p =
                            static_cast<const std::uint8_t*>(sqlite3_column_blob(st, i));
                        row.emplace_back(Bytes(p, p + sqlite3_column_bytes(st, i)));
                        break;
                    }
                    default:
                        row.emplace_back(std::monostate{});
                }
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(st);
        return out;
    }

    // count(*) returns a single row with a single integer column.
    std::int64_t count(const std::string& table) const {
        return std::get<std::int64_t>(rows("SELECT count(*) FROM " + table)[0][0]);
    }

    void exec(const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db_));
        }
    }

    // "name TYPE notnull pk default" per column.
    std::vector<std::string> columns(const std::string& table) const {
        std::vector<std::string> out;
        for (const auto& r : rows("PRAGMA table_info(" + table + ")")) {
            std::string dflt =
                std::holds_alternative<std::string>(r[4]) ? std::get<std::string>(r[4]) : "-";
            out.push_back(std::get<std::string>(r[1]) + " " + std::get<std::string>(r[2]) + " " +
                          std::to_string(std::get<std::int64_t>(r[3])) + " " +
                          std::to_string(std::get<std::int64_t>(r[5])) + " " + dflt);
        }
        return out;
    }

  private:
    sqlite3* db_ = nullptr;
};

std::string text(const Value& v) { return std::get<std::string>(v); }

// The fraction is optional and may have up to nine digits but must end in a nonzero digit, so a
// stamp like "…:00.50Z" with a trailing zero does not match.
bool is_rfc3339(const std::string& s) {
    static const std::regex re(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])?Z)");
    return std::regex_match(s, re);
}

// Members are built in declaration order: the directory first, then the path inside it, then the
// logger on that path. The logger does not open the file until a run starts.
class SqliteLoggerTest : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path path = dir / "run.db";
    SqliteBufferedLogger logger{LoggerConfig{path.string()}};
};

TEST_F(SqliteLoggerTest, CreatesTheSchemaInOrder) {
    // The first run in a new database gets id 1.
    EXPECT_EQ(logger.start_run("{}", 10, 3, {}), 1);
    Db db(path);

    std::vector<std::string> objects;
    // sqlite_master in rowid order lists objects in the order they were created, so the expected
    // list fixes the creation order.
    for (const auto& r : db.rows("SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT "
                                 "LIKE 'sqlite_%' ORDER BY rowid")) {
        objects.push_back(text(r[0]) + " " + text(r[1]) + " " + text(r[2]));
    }
    EXPECT_EQ(objects, (std::vector<std::string>{
                           "table runs runs",
                           "table events events",
                           "table residual_updates residual_updates",
                           "table residual_update_blobs residual_update_blobs",
                           "table error_reduction_summaries error_reduction_summaries",
                           "table combined_grids combined_grids",
                           "table epoch_scalings epoch_scalings",
                           "table component_states component_states",
                           "table f_component_stats f_component_stats",
                           "table training_errors training_errors",
                           "table combination_choices combination_choices",
                           "table combination_candidates combination_candidates",
                           "index idx_events_run_iter events",
                           "index idx_events_run_action_col events",
                           "index idx_residual_updates_run_iter residual_updates",
                           "index idx_residual_updates_run_sample residual_updates",
                           "index idx_error_summaries_run_iter error_reduction_summaries",
                           "index idx_component_states_loc component_states",
                           "index idx_f_stats_run_iter f_component_stats",
                           "index idx_f_stats_component f_component_stats",
                           "index idx_combination_candidates_run_epoch combination_candidates",
                       }));

    // Each column is shown as "name TYPE notnull pk default". For example, "variant TEXT 1 4
    // 'train'" means a required text column, fourth in the key, defaulting to 'train'.
    const std::vector<std::pair<std::string, std::vector<std::string>>> tables = {
        {"runs",
         {"id INTEGER 0 1 -", "created_at TEXT 1 0 -", "label TEXT 0 0 -", "params_json TEXT 1 0 -",
          "n_rows INTEGER 1 0 -", "n_cols INTEGER 1 0 -", "epochs INTEGER 0 0 -",
          "n_trees_per_epoch INTEGER 0 0 -", "run_type TEXT 0 0 'single_grid_tensor'",
          "notes TEXT 0 0 -", "loss TEXT 0 0 -", "n_classes INTEGER 0 0 -"}},
        {"events",
         {"id INTEGER 0 1 -", "run_id INTEGER 1 0 -", "epoch INTEGER 0 0 -",
          "tree_id INTEGER 0 0 -", "iter_no INTEGER 1 0 -", "action TEXT 1 0 -",
          "col INTEGER 1 0 -", "left_interval_idx INTEGER 1 0 -", "split_value REAL 0 0 -",
          "update_a REAL 0 0 -", "update_b REAL 0 0 -", "left_count INTEGER 0 0 -",
          "right_count INTEGER 0 0 -", "gain REAL 0 0 -", "err_before REAL 0 0 -",
          "err_after REAL 0 0 -", "n_cells_after INTEGER 1 0 -", "created_at TEXT 1 0 -"}},
        {"residual_updates",
         {"run_id INTEGER 1 1 -", "epoch INTEGER 0 2 -", "tree_id INTEGER 0 3 -",
          "iter_no INTEGER 1 4 -", "sample_id INTEGER 1 5 -", "residual REAL 1 0 -",
          "y_hat REAL 0 0 -"}},
        {"residual_update_blobs",
         {"run_id INTEGER 1 1 -", "epoch INTEGER 0 2 -", "tree_id INTEGER 0 3 -",
          "iter_no INTEGER 1 4 -", "data TEXT 1 0 -"}},
        {"error_reduction_summaries",
         {"run_id INTEGER 1 1 -", "epoch INTEGER 0 2 -", "tree_id INTEGER 0 3 -",
          "iter_no INTEGER 1 4 -", "col INTEGER 1 5 -", "min_val REAL 1 0 -", "max_val REAL 1 0 -",
          "mean_val REAL 1 0 -", "nan_count INTEGER 1 0 -", "total_count INTEGER 1 0 -"}},
        {"combined_grids",
         {"run_id INTEGER 1 1 -", "epoch INTEGER 1 2 -", "energy REAL 0 0 -", "scaling REAL 0 0 -",
          "scaling_plus REAL 0 0 -", "scaling_minus REAL 0 0 -", "grid_json TEXT 1 0 -",
          "f_plus_json TEXT 0 0 -", "f_minus_json TEXT 0 0 -", "class INTEGER 1 3 0"}},
        {"epoch_scalings",
         {"run_id INTEGER 1 1 -", "epoch INTEGER 1 2 -", "scaling REAL 1 0 -",
          "optimization_epoch INTEGER 1 3 -", "class INTEGER 1 4 0"}},
        {"component_states",
         {"run_id INTEGER 1 1 -", "epoch INTEGER 1 2 -", "tree_id INTEGER 1 3 -",
          "iter_no INTEGER 1 4 -", "col INTEGER 1 5 -", "data BLOB 1 0 -",
          "intervals_count INTEGER 1 0 -", "created_at TEXT 1 0 -", "backbone_data BLOB 0 0 -",
          "tilt_data BLOB 0 0 -", "lambda_plus REAL 0 0 -", "lambda_minus REAL 0 0 -"}},
        {"f_component_stats",
         {"run_id INTEGER 1 1 -", "epoch INTEGER 1 2 -", "tree_id INTEGER 1 3 -",
          "iter_no INTEGER 1 4 -", "component TEXT 1 5 -", "min_val REAL 1 0 -",
          "max_val REAL 1 0 -", "mean_val REAL 1 0 -", "std_val REAL 0 0 -", "p25 REAL 0 0 -",
          "p50 REAL 0 0 -", "p75 REAL 0 0 -", "p95 REAL 0 0 -", "p99 REAL 0 0 -",
          "n_samples INTEGER 1 0 -"}},
        {"training_errors",
         {"run_id INTEGER 1 1 -", "epoch INTEGER 0 2 -", "tree_id INTEGER 0 3 -", "err REAL 1 0 -",
          "created_at TEXT 1 0 -", "variant TEXT 1 4 'train'", "class INTEGER 0 0 -"}},
        {"combination_choices",
         {"run_id INTEGER 1 1 -", "epoch INTEGER 1 2 -", "method TEXT 1 4 -",
          "best_index INTEGER 0 0 -", "candidates_json TEXT 1 0 -", "created_at TEXT 1 0 -",
          "class INTEGER 1 3 0"}},
        {"combination_candidates",
         {"run_id INTEGER 1 1 -", "epoch INTEGER 1 2 -", "tree_id INTEGER 1 3 -",
          "candidate_score REAL 1 0 -", "is_best INTEGER 1 0 0", "created_at TEXT 1 0 -",
          "class INTEGER 1 0 0"}},
    };
    for (const auto& [table, columns] : tables) EXPECT_EQ(db.columns(table), columns) << table;

    std::vector<std::string> index_columns;
    for (const auto& r : db.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND name "
                                 "LIKE 'idx_%' ORDER BY rowid")) {
        std::string line = text(r[0]) + ":";
        // index_info returns the indexed column's name in its third field, in index order.
        for (const auto& c : db.rows("PRAGMA index_info(" + text(r[0]) + ")")) {
            line += ' ';
            line += text(c[2]);
        }
        index_columns.push_back(line);
    }
    EXPECT_EQ(index_columns, (std::vector<std::string>{
                                 "idx_events_run_iter: run_id iter_no",
                                 "idx_events_run_action_col: run_id action col",
                                 "idx_residual_updates_run_iter: run_id iter_no",
                                 "idx_residual_updates_run_sample: run_id sample_id",
                                 "idx_error_summaries_run_iter: run_id iter_no",
                                 "idx_component_states_loc: run_id epoch tree_id col iter_no",
                                 "idx_f_stats_run_iter: run_id epoch tree_id iter_no",
                                 "idx_f_stats_component: component",
                                 "idx_combination_candidates_run_epoch: run_id epoch",
                             }));

    // The value checks live in the table definitions.
    const auto sql = [&](const char* table) {
        return text(db.rows(std::string("SELECT sql FROM sqlite_master WHERE name = '") + table +
                            "'")[0][0]);
    };
    EXPECT_NE(sql("runs").find("CHECK(run_type IN ('single_grid_tensor', 'kav_boosted'))"),
              std::string::npos);
    EXPECT_NE(sql("events").find("CHECK(action IN ('split','resplit','merge'))"),
              std::string::npos);
    EXPECT_NE(sql("f_component_stats").find("CHECK(component IN ('f_plus', 'f_minus'))"),
              std::string::npos);
    EXPECT_NE(sql("training_errors").find("CHECK(variant IN ('train','test'))"), std::string::npos);
    EXPECT_NE(sql("events").find("run_id INTEGER NOT NULL REFERENCES runs(id)"), std::string::npos);
    // The database is left in write-ahead-log journal mode.
    EXPECT_EQ(db.rows("PRAGMA journal_mode")[0][0], T("wal"));
}

TEST_F(SqliteLoggerTest, WritesRunRowsAndReusesAnExistingDatabase) {
    // The params text holds quotes, a semicolon and a comment marker; it must come back byte for
    // byte and leave the runs table intact.
    const std::string hostile = "{\"a\":\"x'); DROP TABLE runs; --\"}";
    EXPECT_EQ(logger.start_run(hostile, 100, 4, {}), 1);
    EXPECT_EQ(logger.run_id(), 1);
    EXPECT_EQ(logger.start_run("{\"b\":2}", 7, 2, {}), 2);  // same connection, next row
    {
        // A second logger on the same file runs schema creation and migrations again without harm
        // and takes the next id.
        SqliteBufferedLogger second{LoggerConfig{path.string()}};
        EXPECT_EQ(second.start_run("{}", 1, 1, {}), 3);  // schema and migrations run again
    }
    Db db(path);
    const auto runs = db.rows(
        "SELECT id, label, params_json, n_rows, n_cols, epochs, n_trees_per_epoch, run_type, "
        "notes FROM runs ORDER BY id");
    ASSERT_EQ(runs.size(), 3u);
    // The third start_run argument fills n_cols. label, epochs, n_trees_per_epoch and notes stay
    // NULL, and run_type takes its default.
    EXPECT_EQ(runs[0], (Row{I(1), NUL, Value(hostile), I(100), I(4), NUL, NUL,
                            T("single_grid_tensor"), NUL}));
    EXPECT_EQ(runs[1],
              (Row{I(2), NUL, T("{\"b\":2}"), I(7), I(2), NUL, NUL, T("single_grid_tensor"), NUL}));
    for (const auto& r : db.rows("SELECT created_at FROM runs"))
        EXPECT_TRUE(is_rfc3339(text(r[0]))) << text(r[0]);
    EXPECT_EQ(db.columns("component_states").size(), 12u);
}

TEST(SqliteLogger, MigratesAnOlderComponentTable) {
    TempDir dir;
    const auto path = dir / "old.db";
    {
        Db db(path);
        // This is the older eight-column component table, with one row already in it.
        db.exec(
            "CREATE TABLE component_states (run_id INTEGER NOT NULL REFERENCES runs(id), epoch "
            "INTEGER NOT NULL, tree_id INTEGER NOT NULL, iter_no INTEGER NOT NULL, col INTEGER "
            "NOT NULL, data BLOB NOT NULL, intervals_count INTEGER NOT NULL, created_at TEXT NOT "
            "NULL, PRIMARY KEY (run_id, epoch, tree_id, iter_no, col))");
        db.exec("INSERT INTO component_states VALUES (9, 0, 0, 0, 0, x'00', 1, 't')");
    }
    SqliteBufferedLogger logger{LoggerConfig{path.string()}};
    // The first start_run adds the four newer columns at the end and keeps the existing row,
    // leaving NULL in its new columns.
    logger.start_run("{}", 1, 1, {});
    Db db(path);
    const auto cols = db.columns("component_states");
    ASSERT_EQ(cols.size(), 12u);
    EXPECT_EQ(cols[8], "backbone_data BLOB 0 0 -");
    EXPECT_EQ(cols[11], "lambda_minus REAL 0 0 -");
    EXPECT_EQ(db.rows("SELECT run_id, lambda_plus FROM component_states"),
              (std::vector<Row>{{I(9), NUL}}));
}

// A database made before the stages' classes keeps its rows: the tables with a row per stage
// are rebuilt with the class in their key, and a run with a raw score per class then writes a
// row for every class of an epoch.
TEST(SqliteLogger, MigratesOlderStageTablesToClassKeys) {
    TempDir dir;
    const auto path = dir / "old.db";
    {
        Db db(path);
        // These are the older tables without a class column, each holding one row of run 1.
        db.exec(
            "CREATE TABLE runs (id INTEGER PRIMARY KEY, created_at TEXT NOT NULL, label TEXT, "
            "params_json TEXT NOT NULL, n_rows INTEGER NOT NULL, n_cols INTEGER NOT NULL, epochs "
            "INTEGER, n_trees_per_epoch INTEGER, run_type TEXT DEFAULT 'single_grid_tensor', "
            "notes TEXT)");
        db.exec(
            "CREATE TABLE combined_grids (run_id INTEGER NOT NULL REFERENCES runs(id), epoch "
            "INTEGER NOT NULL, energy REAL, scaling REAL, scaling_plus REAL, scaling_minus REAL, "
            "grid_json TEXT NOT NULL, f_plus_json TEXT, f_minus_json TEXT, PRIMARY KEY (run_id, "
            "epoch))");
        db.exec(
            "CREATE TABLE epoch_scalings (run_id INTEGER NOT NULL REFERENCES runs(id), epoch "
            "INTEGER NOT NULL, scaling REAL NOT NULL, optimization_epoch INTEGER NOT NULL, "
            "PRIMARY KEY (run_id, epoch, optimization_epoch))");
        db.exec(
            "CREATE TABLE combination_choices (run_id INTEGER NOT NULL REFERENCES runs(id), epoch "
            "INTEGER NOT NULL, method TEXT NOT NULL, best_index INTEGER, candidates_json TEXT NOT "
            "NULL, created_at TEXT NOT NULL, PRIMARY KEY (run_id, epoch, method))");
        db.exec(
            "INSERT INTO runs (id, created_at, params_json, n_rows, n_cols) VALUES (1, 't', "
            "'{}', 5, 2)");
        db.exec("INSERT INTO combined_grids VALUES (1, 0, 2.0, 0.5, 0.5, 0.25, '{}', NULL, NULL)");
        db.exec("INSERT INTO epoch_scalings VALUES (1, 0, 0.5, 0)");
        db.exec("INSERT INTO combination_choices VALUES (1, 0, 'BaggedTwoTensor', 1, '[]', 't')");
    }
    SqliteBufferedLogger logger{LoggerConfig{path.string()}};
    // A log-loss run with three classes is recorded with its loss and class count and gets id 2
    // after the existing run.
    EXPECT_EQ(logger.start_run("{}", 5, 2, {"log_loss", 3}), 2);
    // Each class k gets its own grid, scaling 0.5 + k, choice with best tree k, and combined
    // error, all for epoch 0, so rows of one epoch differ only by class.
    for (std::uint64_t k = 0; k < 3; ++k) {
        CombinedGridSnapshot grid;
        grid.grid_json = "{}";
        grid.output = k;
        logger.push_combined_grid(grid);
        logger.push_epoch_scaling({0, 0.5 + static_cast<double>(k), 0, k});
        logger.push_combination_choice({k, "BaggedTwoTensor", {{k, 0.0}}, 0, k});
        logger.push_grid_error_combined({0, 1.0, false, k});
    }
    ASSERT_TRUE(logger.flush().ok());
    Db db(path);
    EXPECT_EQ(db.rows("SELECT id, loss, n_classes FROM runs ORDER BY id"),
              (std::vector<Row>{{I(1), NUL, NUL}, {I(2), T("log_loss"), I(3)}}));
    // The old row is now class 0 and keeps its energy of 2.0. The new grids set no energy, so
    // theirs is NULL.
    EXPECT_EQ(db.rows("SELECT run_id, class, energy FROM combined_grids ORDER BY run_id, class"),
              (std::vector<Row>{
                  {I(1), I(0), R(2.0)}, {I(2), I(0), NUL}, {I(2), I(1), NUL}, {I(2), I(2), NUL}}));
    EXPECT_EQ(db.rows("SELECT run_id, class, scaling FROM epoch_scalings ORDER BY run_id, class"),
              (std::vector<Row>{{I(1), I(0), R(0.5)},
                                {I(2), I(0), R(0.5)},
                                {I(2), I(1), R(1.5)},
                                {I(2), I(2), R(2.5)}}));
    EXPECT_EQ(db.rows("SELECT run_id, class, best_index FROM combination_choices ORDER BY run_id, "
                      "class"),
              (std::vector<Row>{
                  {I(1), I(0), I(1)}, {I(2), I(0), I(0)}, {I(2), I(1), I(1)}, {I(2), I(2), I(2)}}));
    // Each choice's single candidate becomes one candidates row carrying its class, and its tree
    // id equals the class.
    EXPECT_EQ(db.rows("SELECT class, tree_id FROM combination_candidates ORDER BY class"),
              (std::vector<Row>{{I(0), I(0)}, {I(1), I(1)}, {I(2), I(2)}}));
    EXPECT_EQ(db.rows("SELECT class FROM training_errors ORDER BY class"),
              (std::vector<Row>{{I(0)}, {I(1)}, {I(2)}}));
    // Opened again, nothing is rebuilt twice.
    SqliteBufferedLogger again{LoggerConfig{path.string()}};
    EXPECT_EQ(again.start_run("{}", 5, 2, {}), 3);
    EXPECT_EQ(db.rows("SELECT COUNT(*) FROM combined_grids"), (std::vector<Row>{{I(4)}}));
}

// A run database that cannot be used is a problem of the caller's path: an I/O error.
TEST(SqliteLogger, StartRunFailuresAreFatalWithTheirCause) {
    TempDir dir;
    // start_run must throw IoError with exactly this message and leave the logger without a run
    // id.
    const auto expect_fatal = [](const std::string& db_path, const std::string& message) {
        SqliteBufferedLogger logger{LoggerConfig{db_path}};
        try {
            logger.start_run("{}", 1, 1, {});
            ADD_FAILURE() << "no error for " << db_path;
        } catch (const kav::IoError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
        EXPECT_FALSE(logger.run_id().has_value());
    };
    // A file in a directory that does not exist cannot be opened.
    expect_fatal((dir / "missing" / "run.db").string(),
                 "Failed to open sqlite database for logging: unable to open database file");

    const auto with_view = dir / "view.db";
    // A view already named events makes schema creation fail where it creates an index on it.
    Db(with_view).exec("CREATE VIEW events AS SELECT 1 AS x");
    expect_fatal(with_view.string(), "Failed to init schema: views may not be indexed");

    // A row count SQLite cannot hold as an integer: the run row is refused, not corrupted.
    SqliteBufferedLogger logger{LoggerConfig{(dir / "big.db").string()}};
    try {
        // The largest uint64 is above the largest SQLite INTEGER (2^63 − 1), so the run row is
        // refused.
        logger.start_run("{}", std::numeric_limits<std::uint64_t>::max(), 1, {});
        ADD_FAILURE();
    } catch (const kav::IoError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Failed to insert run: integer 18446744073709551615 is too large for an SQLite "
                  "INTEGER");
    }
    // The connection is open but no run exists: a flush refuses to write orphan rows.
    logger.push_grid_error_combined({0, 1.0, false});
    const FlushResult result = logger.flush();
    EXPECT_EQ(result.message(), "run_id not set; call start_run before flush");
    EXPECT_EQ(logger.buffered_records(), 1u);
}

TEST_F(SqliteLoggerTest, FlushBeforeStartRun) {
    // An empty flush returns ok and creates no file.
    EXPECT_TRUE(logger.flush().ok());  // nothing buffered: the database is not touched
    EXPECT_FALSE(fs::exists(path));

    // The pushed record is kept because there is no connection yet.
    logger.push_grid_error_combined({0, 0.5, false});
    const FlushResult result = logger.flush();
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.message(), "logger connection not initialized");
    EXPECT_EQ(logger.buffered_records(), 1u);

    // The kept record is written once a run exists.
    logger.start_run("{}", 1, 1, {});
    ASSERT_TRUE(logger.flush().ok());
    EXPECT_EQ(Db(path).count("training_errors"), 1);
}

TEST_F(SqliteLoggerTest, FlushWritesEveryBufferInOneGo) {
    // Both calls add a run row, and later records belong to the latest one, id 2.
    logger.start_run("{}", 5, 2, {});
    logger.start_run("{}", 5, 2, {});  // rows go to the latest run
    const std::int64_t run = 2;

    SplitEvent full;
    full.split_value = 2.5;
    full.update_a = 1.25;
    full.update_b = 0.75;
    full.left_count = 3;
    full.right_count = 2;
    full.gain = 0.5;
    full.err_before = 4.0;
    full.err_after = 3.5;
    full.iter_no = 6;
    full.col = 1;
    full.left_interval_idx = 0;
    full.n_cells_after = 4;
    full.action = SplitAction::Split;
    // bare sets none of the optional fields, and each of them reads back as NULL.
    SplitEvent bare;  // optional fields absent
    bare.iter_no = 7;
    bare.col = 0;
    bare.left_interval_idx = 1;
    bare.n_cells_after = 6;
    bare.action = SplitAction::Resplit;
    // The first two arguments are the epoch and the tree: the rows show epoch 0/tree 1 and epoch
    // 1/tree 0.
    logger.push_split_event(0, 1, full);
    logger.push_split_event(1, 0, bare);

    CombinedGridSnapshot grid;
    grid.energy = 2.0;
    grid.scaling = 0.5;
    grid.scaling_plus = 0.5;
    grid.scaling_minus = 0.25;
    grid.grid_json = "{\"splits\":[[]]}";
    // The NaN entry becomes null in f_plus_json; f_minus is unset, so its column is NULL.
    grid.f_plus = std::vector<double>{1.5, kNaN, -2.0, 0.1};
    grid.epoch = 0;
    logger.push_combined_grid(grid);

    // The fields are epoch, scaling and optimization epoch. The two rows differ by optimization
    // epoch, so both are kept.
    logger.push_epoch_scaling({0, 0.5, 0});
    logger.push_epoch_scaling({0, 0.75, 1});

    ComponentStateSnapshot with_split;
    with_split.lambda_plus = 2.0;
    with_split.lambda_minus = 0.5;
    with_split.data = {1, 2, 3};
    with_split.backbone_data = Bytes{4, 5};
    with_split.tilt_data = Bytes{};
    with_split.iter_no = 3;
    with_split.col = 1;
    with_split.intervals_count = 2;
    ComponentStateSnapshot no_split;  // empty data, nothing optional
    no_split.iter_no = 3;
    no_split.col = 0;
    no_split.intervals_count = 1;
    logger.push_component_state(0, 2, with_split);
    logger.push_component_state(0, 2, no_split);

    // The fields are min, max, mean, std, p25, p50, p75, p95, p99 and n_samples. One push writes
    // two rows, f_plus and f_minus.
    FComponentSummary plus{0.0, 4.0, 2.0, 1.0, 1.0, 2.0, 3.0, 3.8, 3.96, 5};
    // NaN std and percentiles become NULL, while the infinite max is stored as a REAL.
    FComponentSummary minus{-1.0, kInf, 0.5, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, 0};
    logger.push_f_component_stats(0, 1, 9, plus, minus);

    logger.push_grid_error_combined({0, 0.5, false});
    logger.push_grid_error_combined({0, 0.25, false});  // NULL tree ids never conflict
    logger.push_grid_error_fitted(0, 1, 0.9, false);
    logger.push_grid_error_fitted(0, 1, 0.8, false);  // same key: the later one stays
    // The third fitted error for the same tree is flagged as a test error, so it goes to the
    // 'test' variant and does not replace the train row.
    logger.push_grid_error_fitted(0, 1, 0.7, true);

    // Best index 2 marks tree 2's candidate as best. The infinite score is written as null in the
    // JSON but kept as a REAL in the candidates table.
    logger.push_combination_choice({2, "BaggedTwoTensor", {{2, 0.0}, {0, kInf}}, 0});
    logger.push_combination_choice({std::nullopt, "BaggedTwoTensor", {{1, 0.5}}, 1});

    // 15 records are buffered: 2 events, 1 grid, 2 scalings, 2 component states, 1 stats pair, 5
    // errors and 2 choices. Two of the five errors share a key, which is why four training_errors
    // rows appear below.
    ASSERT_EQ(logger.buffered_records(), 15u);
    const FlushResult result = logger.flush();
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_EQ(logger.buffered_records(), 0u);

    Db db(path);
    EXPECT_EQ(db.rows("SELECT run_id, epoch, tree_id, iter_no, action, col, left_interval_idx, "
                      "split_value, update_a, update_b, left_count, right_count, gain, "
                      "err_before, err_after, n_cells_after FROM events ORDER BY id"),
              (std::vector<Row>{
                  {I(run), I(0), I(1), I(6), T("split"), I(1), I(0), R(2.5), R(1.25), R(0.75), I(3),
                   I(2), R(0.5), R(4.0), R(3.5), I(4)},
                  {I(run), I(1), I(0), I(7), T("resplit"), I(0), I(1), NUL, NUL, NUL, NUL, NUL, NUL,
                   NUL, NUL, I(6)},
              }));

    // f_plus_json keeps the order of f_plus and writes NaN as null.
    EXPECT_EQ(db.rows("SELECT run_id, epoch, energy, scaling, scaling_plus, scaling_minus, "
                      "grid_json, f_plus_json, f_minus_json FROM combined_grids"),
              (std::vector<Row>{{I(run), I(0), R(2.0), R(0.5), R(0.5), R(0.25),
                                 T("{\"splits\":[[]]}"), T("[1.5,null,-2.0,0.1]"), NUL}}));

    EXPECT_EQ(db.rows("SELECT run_id, epoch, scaling, optimization_epoch FROM epoch_scalings "
                      "ORDER BY optimization_epoch"),
              (std::vector<Row>{{I(run), I(0), R(0.5), I(0)}, {I(run), I(0), R(0.75), I(1)}}));

    EXPECT_EQ(db.rows("SELECT run_id, epoch, tree_id, iter_no, col, data, intervals_count, "
                      "backbone_data, tilt_data, lambda_plus, lambda_minus FROM "
                      "component_states ORDER BY col DESC"),
              (std::vector<Row>{
                  {I(run), I(0), I(2), I(3), I(1), Value(Bytes{1, 2, 3}), I(2), Value(Bytes{4, 5}),
                   Value(Bytes{}), R(2.0), R(0.5)},
                  // An empty byte string is a zero-length blob, not NULL (data is NOT NULL).
                  {I(run), I(0), I(2), I(3), I(0), Value(Bytes{}), I(1), NUL, NUL, NUL, NUL},
              }));

    EXPECT_EQ(db.rows("SELECT run_id, epoch, tree_id, iter_no, component, min_val, max_val, "
                      "mean_val, std_val, p25, p50, p75, p95, p99, n_samples FROM "
                      "f_component_stats ORDER BY component DESC"),
              (std::vector<Row>{
                  {I(run), I(0), I(1), I(9), T("f_plus"), R(0.0), R(4.0), R(2.0), R(1.0), R(1.0),
                   R(2.0), R(3.0), R(3.8), R(3.96), I(5)},
                  {I(run), I(0), I(1), I(9), T("f_minus"), R(-1.0), R(kInf), R(0.5), NUL, NUL, NUL,
                   NUL, NUL, NUL, I(0)},
              }));

    // NULL tree ids sort first, so the two combined errors come before tree 1's rows.
    EXPECT_EQ(db.rows("SELECT run_id, epoch, tree_id, err, variant FROM training_errors ORDER "
                      "BY tree_id, variant, err"),
              (std::vector<Row>{
                  {I(run), I(0), NUL, R(0.25), T("train")},
                  {I(run), I(0), NUL, R(0.5), T("train")},
                  {I(run), I(0), I(1), R(0.7), T("test")},
                  {I(run), I(0), I(1), R(0.8), T("train")},
              }));

    // Inside candidates_json, each candidate's keys appear as score before tree_id, and a choice
    // without a best index stores NULL.
    EXPECT_EQ(db.rows("SELECT run_id, epoch, method, best_index, candidates_json FROM "
                      "combination_choices ORDER BY epoch"),
              (std::vector<Row>{
                  {I(run), I(0), T("BaggedTwoTensor"), I(2),
                   T("[{\"score\":0.0,\"tree_id\":2},{\"score\":null,\"tree_id\":0}]")},
                  {I(run), I(1), T("BaggedTwoTensor"), NUL, T("[{\"score\":0.5,\"tree_id\":1}]")},
              }));
    // is_best is 1 only where a candidate's tree id equals the choice's best index.
    EXPECT_EQ(db.rows("SELECT run_id, epoch, tree_id, candidate_score, is_best FROM "
                      "combination_candidates ORDER BY epoch, tree_id"),
              (std::vector<Row>{
                  {I(run), I(0), I(0), R(kInf), I(0)},
                  {I(run), I(0), I(2), R(0.0), I(1)},
                  {I(run), I(1), I(1), R(0.5), I(0)},
              }));

    // One timestamp per table group, shared by all of its rows.
    for (const char* table : {"events", "component_states", "training_errors",
                              "combination_choices", "combination_candidates"}) {
        // Each of these tables holds exactly one distinct created_at value after the flush, in RFC
        // 3339 form.
        const auto stamps = db.rows(std::string("SELECT DISTINCT created_at FROM ") + table);
        ASSERT_EQ(stamps.size(), 1u) << table;
        EXPECT_TRUE(is_rfc3339(text(stamps[0][0]))) << text(stamps[0][0]);
    }

    // Nothing left to write; a later choice for the same epoch replaces its candidates.
    EXPECT_TRUE(logger.flush().ok());
    // The new choice for epoch 0 replaces epoch 0's candidates and leaves epoch 1's row alone.
    logger.push_combination_choice({5, "BaggedTwoTensor", {{5, 0.125}}, 0});
    ASSERT_TRUE(logger.flush().ok());
    EXPECT_EQ(db.rows("SELECT epoch, tree_id, is_best FROM combination_candidates ORDER BY "
                      "epoch, tree_id"),
              (std::vector<Row>{{I(0), I(5), I(1)}, {I(1), I(1), I(0)}}));
    // Flushing again does not write the earlier events a second time.
    EXPECT_EQ(db.count("events"), 2);
}

// A record that breaks a constraint makes the whole flush fail: nothing of it is written, the
// records stay buffered, and the connection is left usable.
TEST_F(SqliteLoggerTest, FailedFlushRollsBackAndKeepsTheRecords) {
    struct Case {
        const char* name;
        void (*push_bad)(SqliteBufferedLogger&);
        const char* message;
    };
    // Each case pushes one record that cannot be stored. NaN becomes NULL in a NOT NULL column,
    // and a uint64 epoch above the largest SQLite INTEGER is refused. The expected text is the
    // exact flush message.
    const Case cases[] = {
        {"NaN training error",
         [](SqliteBufferedLogger& l) { l.push_grid_error_fitted(0, 0, kNaN, false); },
         "NOT NULL constraint failed: training_errors.err"},
        {"NaN mean of a summary",
         [](SqliteBufferedLogger& l) {
             FComponentSummary s;
             s.mean_val = kNaN;
             l.push_f_component_stats(0, 0, 0, s, FComponentSummary{});
         },
         "NOT NULL constraint failed: f_component_stats.mean_val"},
        {"NaN epoch scaling", [](SqliteBufferedLogger& l) { l.push_epoch_scaling({0, kNaN, 0}); },
         "NOT NULL constraint failed: epoch_scalings.scaling"},
        {"NaN candidate score",
         [](SqliteBufferedLogger& l) { l.push_combination_choice({0, "m", {{0, kNaN}}, 0}); },
         "NOT NULL constraint failed: combination_candidates.candidate_score"},
        {"epoch beyond the integer range",
         [](SqliteBufferedLogger& l) {
             l.push_grid_error_combined({std::numeric_limits<std::uint64_t>::max(), 1.0, false});
         },
         "integer 18446744073709551615 is too large for an SQLite INTEGER"},
    };
    // The fixture's logger adds the first run, and db watches the file that every case's sink
    // writes to.
    logger.start_run("{}", 1, 1, {});
    Db db(path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh sink per case buffers two good records ahead of the bad one, so a rollback must
        // discard good rows too.
        SqliteBufferedLogger sink{LoggerConfig{path.string()}};
        sink.start_run("{}", 1, 1, {});
        SplitEvent good;
        sink.push_split_event(0, 0, good);
        sink.push_grid_error_combined({0, 1.0, false});
        c.push_bad(sink);
        const std::size_t before = sink.buffered_records();

        // A second flush fails the same way with the same buffer, so the first failure changed
        // nothing that the retry depends on.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const FlushResult result = sink.flush();
            EXPECT_FALSE(result.ok());
            EXPECT_EQ(result.message(), c.message);
            EXPECT_EQ(sink.buffered_records(), before);
        }
        // Neither good record reached the database.
        EXPECT_EQ(db.count("events"), 0);
        EXPECT_EQ(db.count("training_errors"), 0);
        // Not stuck inside the failed transaction: a new run row commits on its own.
        EXPECT_NO_THROW(sink.start_run("{}", 1, 1, {}));
    }
}

TEST(Rfc3339, FormatsUtcInstants) {
    constexpr std::int64_t s = 1'000'000'000;
    // Inputs are nanoseconds since 1970 UTC, and trailing zeros of the fraction are dropped.
    // 1'500'000'000 ns is 1.5 s, giving ":01.5Z". −1 ns falls in the previous second, giving
    // "23:59:59.999999999". The extremes of int64 must format without overflow.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1'500'000'000, "1970-01-01T00:00:01.5Z"},
        {123'456'789, "1970-01-01T00:00:00.123456789Z"},
        {10, "1970-01-01T00:00:00.00000001Z"},
        {-1, "1969-12-31T23:59:59.999999999Z"},
        {951'782'400 * s, "2000-02-29T00:00:00Z"},
        {1'709'251'199 * s + 120'000'000, "2024-02-29T23:59:59.12Z"},
        {std::numeric_limits<std::int64_t>::max(), "2262-04-11T23:47:16.854775807Z"},
        {std::numeric_limits<std::int64_t>::min(), "1677-09-21T00:12:43.145224192Z"},
    };
    for (const auto& [nanos, expected] : cases) EXPECT_EQ(format_rfc3339_utc(nanos), expected);
    // The current instant must match the same format the database stamps use.
    EXPECT_TRUE(is_rfc3339(now_rfc3339_utc()));
}

// The whole road of a boosted fit's telemetry: producers on several threads, the channel, the
// drain into the sink, and one flush.
TEST(SqliteLogger, ProducersToDatabase) {
    TempDir dir;
    const auto path = dir / "fit.db";
    // The handle owns the sink that the session drains into. A run is started first so that the
    // flush has a run id.
    LoggerHandle handle(create_logger(LoggerConfig{path.string()}));
    handle.access()->start_run("{\"epochs\":1}", 4, 2, {});
    {
        TelemetrySession session;
        std::vector<std::thread> trees;
        for (std::uint64_t t = 0; t < 3; ++t) {
            // Each thread sets its own epoch and tree before logging, and the rows show tree_id 0,
            // 1 and 2 with errors 0.5, 1.5 and 2.5.
            trees.emplace_back([t] {
                context::EpochGuard epoch(0);
                context::TreeIdGuard tree(t);
                log_grid_error_fitted(false, 0.5 + static_cast<double>(t));
            });
        }
        for (auto& t : trees) t.join();
        // The main thread sets only an epoch, so its combined error gets a NULL tree id.
        context::EpochGuard epoch(0);
        log_combination_choice("BaggedTwoTensor", 1, {{1, 0.0}, {0, 0.25}});
        log_grid_error_combined(false, 0.125);
        send_message(EpochScaling{0, 2.0, 0});
        // finish drains the channel into the handle's sink, and the later flush writes everything
        // in one go.
        session.finish(handle);
    }
    // Logging is off once the session has ended.
    EXPECT_FALSE(is_logging_enabled());
    const FlushResult result = handle.access()->flush();
    ASSERT_TRUE(result.ok()) << result.message();

    Db db(path);
    EXPECT_EQ(db.rows("SELECT epoch, tree_id, err FROM training_errors ORDER BY tree_id"),
              (std::vector<Row>{{I(0), NUL, R(0.125)},
                                {I(0), I(0), R(0.5)},
                                {I(0), I(1), R(1.5)},
                                {I(0), I(2), R(2.5)}}));
    EXPECT_EQ(db.rows("SELECT tree_id, is_best FROM combination_candidates ORDER BY tree_id"),
              (std::vector<Row>{{I(0), I(0)}, {I(1), I(1)}}));
    EXPECT_EQ(db.rows("SELECT epoch, scaling, optimization_epoch FROM epoch_scalings"),
              (std::vector<Row>{{I(0), R(2.0), I(0)}}));
}

TEST(SqliteLogger, CreateLoggerOpensNothing) {
    TempDir dir;
    const auto path = dir / "lazy.db";
    // Creating a logger opens nothing: the file first appears when a run starts, and a flush
    // before that does nothing and succeeds.
    auto sink = create_logger(LoggerConfig{path.string()});
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(sink->flush().ok());
    EXPECT_EQ(sink->start_run("{}", 2, 3, {}), 1);
    EXPECT_TRUE(fs::exists(path));
}

}  // namespace
