#pragma once
// Per-thread telemetry context: the boosting epoch and the ensemble member (tree) whose work
// runs on the current thread. Both cells start empty on every thread.
#include <cstdint>
#include <optional>

namespace kav::telemetry::context {

std::optional<std::uint64_t> epoch();
void set_epoch(std::optional<std::uint64_t> value);

std::optional<std::uint64_t> tree_id();
void set_tree_id(std::optional<std::uint64_t> value);

// Set a cell for the lifetime of the guard and put back what it held before on exit
// (exceptions included). On a pool worker that is the empty cell; the thread that starts a
// parallel section runs tasks too, and must get its own epoch back afterwards.
class EpochGuard {
  public:
    // An absent value leaves the cell untouched.
    explicit EpochGuard(std::optional<std::uint64_t> value)
        : previous_(epoch()), active_(value.has_value()) {
        if (active_) set_epoch(value);
    }
    ~EpochGuard() {
        if (active_) set_epoch(previous_);
    }
    EpochGuard(const EpochGuard&) = delete;
    EpochGuard& operator=(const EpochGuard&) = delete;

  private:
    std::optional<std::uint64_t> previous_;
    bool active_;
};

class TreeIdGuard {
  public:
    explicit TreeIdGuard(std::uint64_t value) : previous_(tree_id()) { set_tree_id(value); }
    ~TreeIdGuard() { set_tree_id(previous_); }
    TreeIdGuard(const TreeIdGuard&) = delete;
    TreeIdGuard& operator=(const TreeIdGuard&) = delete;

  private:
    std::optional<std::uint64_t> previous_;
};

}  // namespace kav::telemetry::context
