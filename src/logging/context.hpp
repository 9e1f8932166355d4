#pragma once
// Per-thread telemetry context: the boosting epoch and the ensemble member (tree) whose work
// runs on the current thread. Both cells start empty on every thread.
#include <cstdint>
#include <optional>

namespace kav::logging::context {

std::optional<std::uint64_t> epoch();
void set_epoch(std::optional<std::uint64_t> value);

std::optional<std::uint64_t> tree_id();
void set_tree_id(std::optional<std::uint64_t> value);

// Sets a cell for the lifetime of the guard and empties it again on exit (exceptions included).
class EpochGuard {
public:
    explicit EpochGuard(std::optional<std::uint64_t> value) : active_(value.has_value()) {
        if (active_) set_epoch(value);
    }
    ~EpochGuard() {
        if (active_) set_epoch(std::nullopt);
    }
    EpochGuard(const EpochGuard&) = delete;
    EpochGuard& operator=(const EpochGuard&) = delete;

private:
    bool active_;
};

class TreeIdGuard {
public:
    explicit TreeIdGuard(std::uint64_t value) { set_tree_id(value); }
    ~TreeIdGuard() { set_tree_id(std::nullopt); }
    TreeIdGuard(const TreeIdGuard&) = delete;
    TreeIdGuard& operator=(const TreeIdGuard&) = delete;
};

}  // namespace kav::logging::context
