/*
 * Builds telemetry messages from the current thread's context and sends them through the global
 * slot. It warns under kBuffersTarget when a send fails or a required context cell is empty. Each
 * function first returns silently when logging is disabled, so context is read only while
 * telemetry is on.
 */
#include "telemetry/producers.hpp"

#include <string>

#include "common/console.hpp"
#include "telemetry/channel.hpp"
#include "telemetry/context.hpp"

namespace kav::telemetry {
namespace {

constexpr const char* kSendFailed = "Failed to send logging event (channel may be closed)";
constexpr const char* kNoEpoch = "Logging event dropped: epoch context not set";
constexpr const char* kNoTreeId = "Logging event dropped: tree_id context not set";

void send_or_warn(LoggingMessage message) {
    if (!try_send_event(std::move(message))) KAV_LOG_WARN(kBuffersTarget, kSendFailed);
}

std::optional<std::uint64_t> epoch_or_warn() {
    std::optional<std::uint64_t> epoch = context::epoch();
    if (!epoch) KAV_LOG_WARN(kBuffersTarget, kNoEpoch);
    return epoch;
}

}  // namespace

void send_message(LoggingMessage message) {
    if (!is_logging_enabled()) return;
    send_or_warn(std::move(message));
}

void log_grid_error_fitted(bool is_test, double err) {
    if (!is_logging_enabled()) return;
    const auto epoch = epoch_or_warn();
    // A missing epoch drops the event after one warning, and the tree id is not checked at all
    // then.
    if (!epoch) return;
    const auto tree_id = context::tree_id();
    if (!tree_id) {
        KAV_LOG_WARN(kBuffersTarget, kNoTreeId);
        return;
    }
    send_or_warn(GridErrorFitted{*epoch, *tree_id, err, is_test});
}

void log_grid_error_combined(bool is_test, double err) {
    if (!is_logging_enabled()) return;
    const auto epoch = epoch_or_warn();
    if (!epoch) return;
    // Combined-grid errors carry no tree id, only the raw-score output of the current stage.
    send_or_warn(GridErrorCombined{*epoch, err, is_test, context::stage_output().output});
}

void log_combination_choice(std::string_view method, std::optional<std::uint64_t> best_index,
                            const std::vector<std::pair<std::uint64_t, double>>& candidates) {
    if (!is_logging_enabled()) return;
    const auto epoch = epoch_or_warn();
    if (!epoch) return;
    // The stage's trees are numbered among the epoch's (raw score k's start at first_tree).
    const context::StageOutput stage = context::stage_output();
    std::vector<std::pair<std::uint64_t, double>> numbered = candidates;
    // Example: candidates 0 and 2 in a stage whose first_tree is 6 are sent as 6 and 8, and a
    // best_index of 2 becomes 8.
    for (auto& candidate : numbered) candidate.first += stage.first_tree;
    if (best_index) best_index = *best_index + stage.first_tree;
    send_or_warn(CombinationChoice{best_index, std::string(method), std::move(numbered), *epoch,
                                   stage.output});
}

}  // namespace kav::telemetry
