#pragma once
// Convenience producers of telemetry messages. Each one checks that telemetry is enabled
// before it builds anything, so with no run database they cost one locked flag read.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "telemetry/types.hpp"

namespace kav::telemetry {

inline constexpr const char* kBuffersTarget = "kav::logging::buffers";

// Sends a fully built message (the boosting driver's combined grids and epoch scalings).
void send_message(LoggingMessage message);

// Training error of the tree fitted on this thread, stamped with the thread's epoch and tree.
void log_grid_error_fitted(bool is_test, double err);

// Training error of the combined stage grid, stamped with the thread's epoch and stage output.
void log_grid_error_combined(bool is_test, double err);

// The choice made by bagged aggregation, stamped with the thread's epoch and stage output, its
// trees numbered among the epoch's. The method text and the candidates are copied only once
// telemetry is known to be enabled.
void log_combination_choice(std::string_view method, std::optional<std::uint64_t> best_index,
                            const std::vector<std::pair<std::uint64_t, double>>& candidates);

}  // namespace kav::telemetry
