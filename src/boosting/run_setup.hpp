#pragma once
// Telemetry of a boosted fit: opening the run database, the per-epoch combined grid, and the
// final flush. All of it runs on the fitting thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "boosting/loss.hpp"
#include "boosting/params.hpp"
#include "grid_tensor/grid_tensor.hpp"
#include "stage_predictor/stage_predictor.hpp"
#include "telemetry/channel.hpp"
#include "telemetry/sink.hpp"

namespace kav::boosting {

// The run's sink and the channel session that feeds it. The session owns the telemetry slot:
// when the link is released (on success or on any failure) the slot is empty again, so a fit
// that fails part-way never leaves telemetry enabled for later fits.
struct TelemetryLink {
    telemetry::LoggerHandle logger;
    telemetry::TelemetrySession session;
    std::int64_t run_id;  // the run's row in the database's runs table
};

// Absent without a path. Otherwise opens the run database, writes the run row (its parameters
// with "sample_weight": true when the fit was given weights, and its loss) and enables
// telemetry; a database that cannot be opened, initialised or written throws IoError.
std::optional<TelemetryLink> setup_logging(const std::optional<std::string>& visualdb_path,
                                           const KAVBoostedParams& params, std::uint64_t n_rows,
                                           std::uint64_t n_cols, bool sample_weight_given = false,
                                           const LossSpec& loss = {});

// Writes everything buffered in one transaction; a failure is a warning (the console line and
// a Runtime warning for the caller saying what was lost), never an error.
void flush_logger(const telemetry::LoggerHandle& handle);

// The grid_json text of a combined grid: its members in ascending key order, non-finite
// numbers as null; `missing_intervals` only for a grid fitted on data with missing values.
std::string grid_json(const grid_tensor::GridTensor& grid);

// Reports the grid an epoch ended with for raw score `output` (nothing without a logger).
void log_combined_grid_snapshot(const telemetry::LoggerHandle* logger,
                                const stage_predictor::StagePredictor& stage, std::uint64_t epoch,
                                std::uint64_t output, std::optional<std::vector<double>> f_plus,
                                std::optional<std::vector<double>> f_minus);

}  // namespace kav::boosting
