#pragma once
// Fit diagnostics: what a grid tensor fit records for the run database. While a run database
// is open, the fit keeps a FitRecord: every split or resplit, and after every iteration the
// component snapshots and the f+/f- summaries. When the fit is done the record gains the final
// component states and goes to the telemetry channel, stamped with the thread's epoch and tree.
// The fitting code itself knows nothing of telemetry; this module reads its state.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "common/views.hpp"
#include "grid_tensor/action.hpp"
#include "grid_tensor/grid_tensor.hpp"
#include "grid_tensor/percentiles.hpp"
#include "grid_tensor/state.hpp"
#include "telemetry/types.hpp"

namespace kav::grid_tensor {

inline constexpr const char* kLoggingHelpersTarget = "kav::grid_tensor::logging_helpers";

struct SplitEntry {
    telemetry::SplitEvent event;
};

struct ComponentEntry {
    telemetry::ComponentStateSnapshot snapshot;
};

// An event of one fit before it is stamped with epoch and tree.
using RawLoggingEvent = std::variant<SplitEntry, ComponentEntry>;

struct FStatsEntry {
    telemetry::FComponentSummary plus;
    std::uint64_t iter_no = 0;
    telemetry::FComponentSummary minus;
};

// What one fit has recorded so far, in order.
struct FitRecord {
    std::vector<RawLoggingEvent> events;
    std::vector<FStatsEntry> f_stats;
    // Reused by every iteration's summaries, which would otherwise map and fault in buffers of
    // n values each time.
    PercentileScratch scratch;
};

// Distribution summaries of the per-sample f+ and f- values; `scratch` is working space.
std::pair<telemetry::FComponentSummary, telemetry::FComponentSummary> compute_f_component_stats(
    std::span<const double> plus_values, std::span<const double> minus_values,
    PercentileScratch& scratch);

// The split event of an action just applied: `state` is the state after the action, `action`
// the applied split or resplit, `err_before` the state's error before it. Throws InternalError
// when the action does not fit the state (a split position that is not among the splits, an
// index outside the grid). `n_cells_after` saturates at the largest SQLite integer.
RawLoggingEvent create_simple_split_event(const FittingState& state, const FittingAction& action,
                                          double err_before);

// The snapshot of feature `col`'s component in the current state, with its backbone and tilt
// bytes and the state's lambdas. A feature without splits has empty `data` and one interval.
RawLoggingEvent create_raw_component_event(const FittingState& state, std::uint64_t col,
                                           std::uint64_t iter_no);

// A snapshot with `data` = all lower bounds, all upper bounds, then all values (little-endian
// binary64); backbone/tilt bytes and the lambdas are left absent.
telemetry::ComponentStateSnapshot create_component_snapshot_from_data(
    const std::vector<IntervalBounds>& intervals, const std::vector<double>& values,
    std::uint64_t col, std::uint64_t iter_no);

// Reducers that feed a fit's record. Each takes the optional record and returns it; an absent
// record (no run database) is returned untouched without building anything.

// Appends the event (a split or resplit just applied by the fitting reducer).
std::optional<FitRecord> log_split_reducer(std::optional<FitRecord> record, RawLoggingEvent event);

// Appends one component snapshot per feature (col = 0 .. n_cols - 1, in order).
std::optional<FitRecord> log_component_reducer(std::optional<FitRecord> record,
                                               const FittingState& fitting_state,
                                               std::uint64_t iter_no);

// Appends (f+ summary, iter_no, f- summary) of the state's per-sample component values.
std::optional<FitRecord> log_f_component_reducer(std::optional<FitRecord> record,
                                                 const FittingState& fitting_state,
                                                 std::uint64_t iter_no);

// Consumes the fit's record: appends one final snapshot per feature of the fitted grid,
// then sends every recorded event and f-component summary stamped with the thread's epoch and
// tree. Without context the records are dropped with a warning.
void log_final_component_states(std::optional<FitRecord> state, const GridTensor& grid,
                                std::uint64_t iter_no);

// Consecutive little-endian binary64 numbers.
telemetry::Bytes f64_bytes(const std::vector<double>& values);

}  // namespace kav::grid_tensor
