/*
 * Opens the run database for a fit that names a path, records the run's parameters and loss, and
 * installs the telemetry channel; flush_logger writes the buffered records at the end and turns a
 * failure into a warning. grid_json and log_combined_grid_snapshot serialise a stage's primary
 * grid and send it as a CombinedGrid message through the channel that setup_logging's session
 * installs.
 */
#include "boosting/run_setup.hpp"

#include <utility>

#include "common/console.hpp"
#include "common/json.hpp"
#include "common/warnings.hpp"
#include "telemetry/producers.hpp"
#include "telemetry/run_database.hpp"

namespace kav::boosting {
namespace {

// Target under which every console line of this file is logged.
constexpr const char* kTarget = "kav::forest::fitter";

}  // namespace

std::optional<TelemetryLink> setup_logging(const std::optional<std::string>& visualdb_path,
                                           const KAVBoostedParams& params, std::uint64_t n_rows,
                                           std::uint64_t n_cols, bool sample_weight_given,
                                           const LossSpec& loss) {
    if (!visualdb_path) return std::nullopt;
    KAV_LOG_INFO(kTarget, "Will save split events to database: " + *visualdb_path);
    telemetry::LoggerHandle logger(
        telemetry::create_logger(telemetry::LoggerConfig{*visualdb_path}));
    Json recorded = to_json(params);
    // The flag is added only when weights were given, so an unweighted run records exactly
    // to_json's keys.
    if (sample_weight_given) recorded["sample_weight"] = true;
    telemetry::RunLoss run_loss{loss_name(loss.kind), std::nullopt};
    // n_classes is recorded only for log loss and stays empty otherwise.
    if (loss.kind == LossKind::LogLoss) run_loss.n_classes = loss.n_classes;
    // If create_logger or start_run throws, no TelemetrySession has been made yet, so telemetry
    // stays disabled.
    const std::int64_t run_id =
        logger.access()->start_run(dump_compact(recorded), n_rows, n_cols, run_loss);
    // The channel is installed only once the run row exists.
    return TelemetryLink{std::move(logger), telemetry::TelemetrySession(), run_id};
}

namespace {

// What a failed final flush lost, for the caller: the console line is silent at verbosity 0.
std::string lost_telemetry_text(const telemetry::EvoLogger& sink, const std::string& error) {
    // Only the SQLite sink can say how many records were lost and under which run; any other sink
    // gets the short message.
    const auto* db = dynamic_cast<const telemetry::SqliteBufferedLogger*>(&sink);
    if (db == nullptr) return "the telemetry of this fit could not be written: " + error;
    std::string text = "the run database " + db->config().db_path +
                       " could not be written at the end of the fit (" + error +
                       "): " + std::to_string(db->buffered_records()) +
                       " telemetry records of this fit were lost (its split events, component " +
                       "states and statistics, training errors, aggregation choices, combined " +
                       "grids and stage weights)";
    // Without a run id the sentence about the stored run row is left out.
    if (const auto run_id = db->run_id())
        text += "; only its run row (id " + std::to_string(*run_id) + ") is stored";
    return text + ". The returned model is complete.";
}

}  // namespace

void flush_logger(const telemetry::LoggerHandle& handle) {
    // The sink is held through the failure text, which reads its buffered count after the failed
    // flush.
    auto sink = handle.access();
    const telemetry::FlushResult result = sink->flush();
    if (!result.ok()) {
        // The console warning may be silent, so the Runtime warning carries the full account; the
        // early return keeps the success line out.
        KAV_LOG_WARN(kTarget, "Failed to flush events to database: " + result.message());
        warnings::warn(warnings::Category::Runtime, lost_telemetry_text(*sink, result.message()));
        return;
    }
    KAV_LOG_INFO(kTarget, "Successfully saved split events to database");
}

std::string grid_json(const grid_tensor::GridTensor& grid) {
    Json intervals = Json::array();
    for (const auto& feature : grid.intervals) {
        Json bounds = Json::array();
        // Each feature becomes an array of [lo, hi] pairs, so intervals is nested three deep.
        for (const auto& [lo, hi] : feature) bounds.push_back(Json::array({lo, hi}));
        intervals.push_back(std::move(bounds));
    }
    Json out;
    out["backbone_values"] = grid.backbone_values;
    out["grid_values"] = grid.get_mean_factor();
    out["intervals"] = std::move(intervals);
    out["lambda_minus"] = grid.lambda_minus;
    out["lambda_plus"] = grid.lambda_plus;
    if (!grid.missing_intervals.empty()) out["missing_intervals"] = grid.missing_intervals;
    out["splits"] = grid.splits;
    out["tilt_values"] = grid.tilt_values;
    return dump_compact(out);
}

void log_combined_grid_snapshot(const telemetry::LoggerHandle* logger,
                                const stage_predictor::StagePredictor& stage, std::uint64_t epoch,
                                std::uint64_t output, std::optional<std::vector<double>> f_plus,
                                std::optional<std::vector<double>> f_minus) {
    // The logger is only a presence check; the snapshot goes out through telemetry::send_message.
    if (logger == nullptr) return;
    telemetry::CombinedGridSnapshot snapshot;
    snapshot.energy = stage.energy;
    snapshot.scaling = stage.scaling_plus;
    snapshot.scaling_plus = stage.scaling_plus;
    snapshot.scaling_minus = stage.scaling_minus;
    snapshot.grid_json = grid_json(stage.primary_grid_tensor);
    snapshot.f_plus = std::move(f_plus);
    snapshot.f_minus = std::move(f_minus);
    snapshot.epoch = epoch;
    snapshot.output = output;
    telemetry::send_message(telemetry::CombinedGrid{std::move(snapshot)});
}

}  // namespace kav::boosting
