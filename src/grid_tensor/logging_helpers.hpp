#pragma once
// Fit diagnostics: turning the state of a grid tensor fit into telemetry records, and sending a
// fit's collected records once the fit is done.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/views.hpp"
#include "grid_tensor/action.hpp"
#include "grid_tensor/grid_tensor.hpp"
#include "grid_tensor/state.hpp"
#include "logging/types.hpp"

namespace kav::grid_tensor {

inline constexpr const char* kLoggingHelpersTarget = "kav::grid_tensor::logging_helpers";

// Linear interpolation between the closest ranks (NumPy's default method). NaN for no values;
// a negative p gives the smallest value. NaNs sort after every number. Throws InternalError
// for p above 1 (the rank would fall outside the values).
double percentile(const VectorView& values, double p);

// Distribution summaries of the per-sample f+ and f- values.
std::pair<logging::FComponentSummary, logging::FComponentSummary> compute_f_component_stats(
    const VectorView& plus_values, const VectorView& minus_values);

// The split event of an action just applied: `state` is the state after the action, `action`
// the applied split or resplit, `err_before` the state's error before it. Throws InternalError
// when the action does not fit the state (a split position that is not among the splits, an
// index outside the grid). `n_cells_after` saturates at the largest SQLite integer.
logging::RawLoggingEvent create_simple_split_event(const FittingState& state,
                                                   const FittingAction& action,
                                                   double err_before);

// The snapshot of feature `col`'s component in the current state, with its backbone and tilt
// bytes and the state's lambdas. A feature without splits has empty `data` and one interval.
logging::RawLoggingEvent create_raw_component_event(const FittingState& state, std::uint64_t col,
                                                    std::uint64_t iter_no);

// A snapshot with `data` = all lower bounds, all upper bounds, then all values (little-endian
// binary64); backbone/tilt bytes and the lambdas are left absent.
logging::ComponentStateSnapshot create_component_snapshot_from_data(
    const std::vector<IntervalBounds>& intervals, const std::vector<double>& values,
    std::uint64_t col, std::uint64_t iter_no);

// Consumes the fit's accumulator: appends one final snapshot per feature of the fitted grid,
// then sends every recorded event and f-component summary stamped with the thread's epoch and
// tree. Without context the records are dropped with a warning.
void log_final_component_states(std::optional<logging::LoggingState> state,
                                const GridTensor& grid, std::uint64_t iter_no);

// Consecutive little-endian binary64 numbers.
logging::Bytes f64_bytes(const std::vector<double>& values);

}  // namespace kav::grid_tensor
