#pragma once
// Telemetry records and messages. Messages own all their data; the channel moves them from
// the producers to the logger sink.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kav::telemetry {

enum class SplitAction : std::uint8_t { Split = 0, Resplit = 1 };

// One split or resplit of a grid tensor fit, as the grid looks right after it.
struct SplitEvent {
    std::optional<double> split_value;
    std::optional<double> update_a;
    std::optional<double> update_b;
    std::optional<std::uint64_t> left_count;
    std::optional<std::uint64_t> right_count;
    std::optional<double> gain;
    std::optional<double> err_before;
    std::optional<double> err_after;
    std::uint64_t iter_no = 0;
    std::uint64_t col = 0;
    std::uint64_t left_interval_idx = 0;
    std::uint64_t n_cells_after = 0;
    SplitAction action = SplitAction::Split;
};

using Bytes = std::vector<std::uint8_t>;

// One feature's component of a grid tensor at one iteration. `data` holds the k lower
// bounds, the k upper bounds and the per-interval values, as little-endian binary64.
struct ComponentStateSnapshot {
    std::optional<double> lambda_plus;
    std::optional<double> lambda_minus;
    Bytes data;
    std::optional<Bytes> backbone_data;
    std::optional<Bytes> tilt_data;
    std::uint64_t iter_no = 0;
    std::uint64_t col = 0;
    std::uint64_t intervals_count = 0;
};

// The grid a boosting epoch ended with.
struct CombinedGridSnapshot {
    std::optional<double> energy;
    std::optional<double> scaling;
    std::optional<double> scaling_plus;
    std::optional<double> scaling_minus;
    std::string grid_json;
    std::optional<std::vector<double>> f_plus;
    std::optional<std::vector<double>> f_minus;
    std::uint64_t epoch = 0;
    std::uint64_t output = 0;  // the raw score (class) the stage belongs to
};

// Distribution summary of one tensor component's per-sample values.
struct FComponentSummary {
    double min_val = 0.0;
    double max_val = 0.0;
    double mean_val = 0.0;
    double std_val = 0.0;
    double p25 = 0.0;
    double p50 = 0.0;
    double p75 = 0.0;
    double p95 = 0.0;
    double p99 = 0.0;
    std::uint64_t n_samples = 0;
};

// ---- The eight message kinds ----

struct SplitEventMessage {
    SplitEvent event;
    std::uint64_t epoch = 0;
    std::uint64_t tree_id = 0;
};

struct ComponentState {
    ComponentStateSnapshot snapshot;
    std::uint64_t epoch = 0;
    std::uint64_t tree_id = 0;
};

struct GridErrorCombined {
    std::uint64_t epoch = 0;
    double err = 0.0;
    bool is_test = false;
    std::uint64_t output = 0;
};

struct GridErrorFitted {
    std::uint64_t epoch = 0;
    std::uint64_t tree_id = 0;
    double err = 0.0;
    bool is_test = false;
};

struct FComponentStats {
    FComponentSummary plus;
    FComponentSummary minus;
    std::uint64_t epoch = 0;
    std::uint64_t tree_id = 0;
    std::uint64_t iter_no = 0;
};

struct CombinationChoice {
    std::optional<std::uint64_t> best_index;
    std::string method;
    std::vector<std::pair<std::uint64_t, double>> candidates;  // (tree index, score)
    std::uint64_t epoch = 0;
    std::uint64_t output = 0;
};

struct CombinedGrid {
    CombinedGridSnapshot snapshot;
};

// A stage weight reported by the boosting driver (also the record the sink stores).
struct EpochScaling {
    std::uint64_t epoch = 0;
    double scaling = 0.0;
    std::uint64_t optimization_epoch = 0;
    std::uint64_t output = 0;
};

// What a run minimises, as its row in the run database records it.
struct RunLoss {
    std::string name = "squared_error";
    std::optional<std::uint64_t> n_classes;  // classification only
};

using LoggingMessage =
    std::variant<SplitEventMessage, ComponentState, GridErrorCombined, GridErrorFitted,
                 FComponentStats, CombinationChoice, CombinedGrid, EpochScaling>;

}  // namespace kav::telemetry
