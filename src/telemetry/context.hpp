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

// The stage the current thread works on among an epoch's stages: the raw score (class) it
// belongs to (0 but for a classifier with a raw score per class), and the index of its first
// tree among the epoch's trees.
struct StageOutput {
    std::uint64_t output = 0;
    std::uint64_t first_tree = 0;
};
StageOutput stage_output();
void set_stage_output(StageOutput value);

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

class StageOutputGuard {
  public:
    explicit StageOutputGuard(StageOutput value) : previous_(stage_output()) {
        set_stage_output(value);
    }
    ~StageOutputGuard() { set_stage_output(previous_); }
    StageOutputGuard(const StageOutputGuard&) = delete;
    StageOutputGuard& operator=(const StageOutputGuard&) = delete;

  private:
    StageOutput previous_;
};

}  // namespace kav::telemetry::context
