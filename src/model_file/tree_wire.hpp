#pragma once
// The two messages of a tree fitted in another process, in the primitives of the model file:
// the settings every tree of a stage shares (sent out), and the report of one tree (sent back).
#include <cstdint>
#include <span>
#include <vector>

#include "common/console.hpp"
#include "grid_tensor/grid_tensor.hpp"
#include "grid_tensor/params.hpp"
#include "telemetry/recording.hpp"

namespace kav::model_file {

struct TreeSettings {
    std::uint64_t epoch = 0;
    grid_tensor::GridTensorParams params;  // the stage's split budget and strategies
    console::LevelFilter console_level = console::LevelFilter::Off;
    bool telemetry = false;          // whether the fit records a run database
    std::uint64_t binning_seed = 0;  // the seed of the bins of a binned fit
    // boosting::sample_weight_digest of the run's sample weights (0: none), which a worker's
    // data must match.
    std::uint64_t sample_weight_digest = 0;
    // The digest of the run's x (BoostingRun::data_digest), which a worker's data must match.
    std::uint64_t data_digest = 0;
    // The rows each tree fits: all of the data's, or a draw of this many from the tree's seed.
    std::uint64_t tree_rows = 0;
    // Whether every tree's task brings the weights its tree fits with (the epoch's, see
    // boosting::StageTasks::epoch_weights); otherwise the trees fit with the worker's weights.
    bool epoch_weights = false;
};

// One fitted tree (in the model file's grid layout) with what its fit logged, and what it was
// fitted from: its index in the stage, its seed, and the digests of the x and the residual it
// saw, by which the run tells a report in the wrong place or from other data.
struct TreeReport {
    std::uint64_t tree_index = 0;
    std::uint64_t seed = 0;
    std::uint64_t data_digest = 0;
    std::uint64_t residual_digest = 0;
    grid_tensor::GridTensor tree;
    telemetry::Recorded recorded;
};

std::vector<std::uint8_t> encode_tree_settings(const TreeSettings& settings);
std::vector<std::uint8_t> encode_tree_report(const TreeReport& report);

// Both read a message that fills `bytes` exactly and throw DecodeError (model_file/codec.hpp)
// for anything else: a truncated or extended message, an unknown tag, an out-of-range value.
TreeSettings decode_tree_settings(std::span<const std::uint8_t> bytes);
TreeReport decode_tree_report(std::span<const std::uint8_t> bytes);

}  // namespace kav::model_file
