#pragma once
// The run database: a logger sink that buffers every telemetry record in memory and writes
// them all to an SQLite file in one transaction when flushed.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "telemetry/sink.hpp"
#include "telemetry/sqlite.hpp"
#include "telemetry/types.hpp"

namespace kav::telemetry {

struct LoggerConfig {
    std::string db_path;
};

class SqliteBufferedLogger final : public EvoLogger {
  public:
    // Nothing is opened here; the database is opened by the first start_run.
    explicit SqliteBufferedLogger(LoggerConfig config);

    // Opens (or reuses) the connection and schema, writes a run row and returns its id.
    // Throws IoError when the database cannot be opened, configured or initialised, or when
    // the run row cannot be written.
    std::int64_t start_run(std::string_view params_json, std::uint64_t n_rows, std::uint64_t n_cols,
                           const RunLoss& loss) override;
    void push_split_event(std::uint64_t epoch, std::uint64_t tree_id, SplitEvent event) override;
    void push_combined_grid(CombinedGridSnapshot snapshot) override;
    void push_epoch_scaling(const EpochScaling& record) override;
    void push_component_state(std::uint64_t epoch, std::uint64_t tree_id,
                              ComponentStateSnapshot snapshot) override;
    void push_grid_error_combined(const GridErrorCombined& record) override;
    void push_grid_error_fitted(std::uint64_t epoch, std::uint64_t tree_id, double err,
                                bool is_test) override;
    void push_combination_choice(CombinationChoice record) override;
    void push_f_component_stats(std::uint64_t epoch, std::uint64_t tree_id, std::uint64_t iter_no,
                                const FComponentSummary& plus,
                                const FComponentSummary& minus) override;
    // Writes every buffered record in one transaction and empties the buffers. On any failure
    // the transaction is rolled back, the buffers keep their records and the error is returned.
    FlushResult flush() override;

    std::optional<std::int64_t> run_id() const { return run_id_; }
    const LoggerConfig& config() const { return config_; }
    const std::string& params_json() const { return params_json_; }
    std::uint64_t n_rows() const { return n_rows_; }
    std::uint64_t n_cols() const { return n_cols_; }
    // Number of records waiting for the next flush, over all buffers.
    std::size_t buffered_records() const;

  private:
    struct SplitEventRecord {
        std::uint64_t epoch;
        std::uint64_t tree_id;
        SplitEvent event;
    };
    struct ComponentStateRecord {
        std::uint64_t epoch;
        std::uint64_t tree_id;
        ComponentStateSnapshot snapshot;
    };
    struct FComponentStatsRecord {
        FComponentSummary plus;
        std::uint64_t epoch;
        std::uint64_t tree_id;
        std::uint64_t iter_no;
        FComponentSummary minus;
    };
    using TrainingErrorRecord = std::variant<GridErrorFitted, GridErrorCombined>;

    void open_database();
    void write_buffers(std::int64_t run_id);
    void write_split_events(sqlite::Connection& conn, std::int64_t run_id) const;
    void write_combined_grids(sqlite::Connection& conn, std::int64_t run_id) const;
    void write_epoch_scalings(sqlite::Connection& conn, std::int64_t run_id) const;
    void write_component_states(sqlite::Connection& conn, std::int64_t run_id) const;
    void write_f_component_stats(sqlite::Connection& conn, std::int64_t run_id) const;
    void write_combination_choices(sqlite::Connection& conn, std::int64_t run_id) const;
    void write_training_errors(sqlite::Connection& conn, std::int64_t run_id) const;
    void clear_buffers();

    std::optional<std::int64_t> run_id_;
    LoggerConfig config_;
    std::string params_json_;
    std::vector<SplitEventRecord> split_events_;
    std::vector<CombinedGridSnapshot> combined_grids_;
    std::vector<EpochScaling> epoch_scalings_;
    std::vector<ComponentStateRecord> component_states_;
    std::vector<FComponentStatsRecord> f_component_stats_;
    std::vector<TrainingErrorRecord> training_errors_;
    std::vector<CombinationChoice> combination_choices_;
    std::optional<sqlite::Connection> connection_;
    std::uint64_t n_rows_ = 0;
    std::uint64_t n_cols_ = 0;
};

// The database sink for this configuration, with nothing opened yet.
std::unique_ptr<EvoLogger> create_logger(const LoggerConfig& config);

// RFC 3339 text of a UTC instant given in nanoseconds since the Unix epoch:
// "YYYY-MM-DDTHH:MM:SS[.fraction]Z", the fraction present only when not zero and without
// trailing zeros. Every such instant (years 1677 to 2262) has a four-digit year.
std::string format_rfc3339_utc(std::int64_t unix_nanos);

// The current UTC time in that form.
std::string now_rfc3339_utc();

}  // namespace kav::telemetry
