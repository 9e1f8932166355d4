/*
 * Telemetry reducers that take the accumulator by value and hand it back. Split events and
 * per-column component snapshots go to its events list, and f+/f- summaries go to f_stats.
 */
#include "logging/reducer.hpp"

#include <utility>

#include "grid_tensor/logging_helpers.hpp"

namespace kav::logging {

std::optional<LoggingState> log_split_reducer(std::optional<LoggingState> state,
                                              RawLoggingEvent event) {
    if (state) state->events.push_back(std::move(event));
    return state;
}

std::optional<LoggingState> log_component_reducer(std::optional<LoggingState> state,
                                                  const grid_tensor::FittingState& fitting_state,
                                                  std::uint64_t iter_no) {
    if (!state) return state;
    // Reserving once for all n_cols snapshots keeps the list from regrowing inside the loop.
    state->events.reserve(state->events.size() + fitting_state.n_cols);
    for (std::uint64_t col = 0; col < fitting_state.n_cols; ++col) {
        state->events.push_back(
            grid_tensor::create_raw_component_event(fitting_state, col, iter_no));
    }
    return state;
}

std::optional<LoggingState> log_f_component_reducer(
    std::optional<LoggingState> state, const grid_tensor::FittingState& fitting_state,
    std::uint64_t iter_no) {
    if (!state) return state;
    // Both summaries come from one call and are stored in the order (plus, iter_no, minus).
    auto [plus, minus] =
        grid_tensor::compute_f_component_stats(fitting_state.f_plus, fitting_state.f_minus);
    state->f_stats.push_back({plus, iter_no, minus});
    return state;
}

}  // namespace kav::logging
