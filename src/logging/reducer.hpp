#pragma once
// Reducers that feed a grid tensor fit's telemetry accumulator. Each takes the optional
// accumulator and returns it; an absent accumulator (telemetry off) is returned untouched
// without building anything.
#include <cstdint>
#include <optional>

#include "grid_tensor/state.hpp"
#include "logging/types.hpp"

namespace kav::logging {

// Appends the event (a split or resplit just applied by the fitting reducer).
std::optional<LoggingState> log_split_reducer(std::optional<LoggingState> state,
                                              RawLoggingEvent event);

// Appends one component snapshot per feature (col = 0 .. n_cols - 1, in order).
std::optional<LoggingState> log_component_reducer(std::optional<LoggingState> state,
                                                  const grid_tensor::FittingState& fitting_state,
                                                  std::uint64_t iter_no);

// Appends (f+ summary, iter_no, f- summary) of the state's per-sample component values.
std::optional<LoggingState> log_f_component_reducer(
    std::optional<LoggingState> state, const grid_tensor::FittingState& fitting_state,
    std::uint64_t iter_no);

}  // namespace kav::logging
