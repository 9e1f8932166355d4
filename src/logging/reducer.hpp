#pragma once
// Reducers that feed a grid tensor fit's telemetry accumulator. Each takes the optional
// accumulator and returns it; an absent accumulator (telemetry off) is returned untouched
// without building anything.
#include <optional>

#include "logging/types.hpp"

namespace kav::logging {

// Appends the event (a split or resplit just applied by the fitting reducer).
std::optional<LoggingState> log_split_reducer(std::optional<LoggingState> state,
                                              RawLoggingEvent event);

}  // namespace kav::logging
