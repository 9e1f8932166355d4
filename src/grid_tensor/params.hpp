#pragma once
// Parameter records of one grid tensor fit, with their JSON and debug texts.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "common/json.hpp"

namespace kav::grid_tensor {

enum class RefinementKind : std::uint8_t { L2 = 0, Huber = 1 };

struct RefinementStrategyParams {
    RefinementKind kind = RefinementKind::L2;
    double alpha = 0.0;
    double tilt_tau = 0.0;
    double tilt_rho = 0.0;
    double prior_sample_size = 0.0;
    double update_clamp = 0.0;
};

// Plain least squares with a small tilt penalty and no clamp: the refinement a single grid
// tensor fit and the library's builder use unless told otherwise.
inline RefinementStrategyParams default_refinement_params() {
    return {.kind = RefinementKind::L2,
            .alpha = 0.0,
            .tilt_tau = 0.01,
            .tilt_rho = 0.0,
            .prior_sample_size = 0.0,
            .update_clamp = std::numeric_limits<double>::infinity()};
}

struct RandomSplit {
    std::uint64_t split_try = 0;
    double colsample_bytree = 0.0;
    std::uint64_t min_interval_samples = 0;
    double min_split_loss = 0.0;
    double complexity_penalty = 0.0;
};

struct BestSplit {
    std::uint64_t min_interval_samples = 0;
    double min_split_loss = 0.0;
    double complexity_penalty = 0.0;
};

struct TopKSplits {
    std::uint64_t top_k = 0;
    bool must_fill_all_k = false;
    std::uint64_t min_interval_samples = 0;
    double min_split_loss = 0.0;
    double complexity_penalty = 0.0;
};

using SplitStrategyParams = std::variant<RandomSplit, BestSplit, TopKSplits>;

struct GridTensorParams {
    std::uint64_t n_iter = 0;
    SplitStrategyParams split_strategy_params;
    RefinementStrategyParams refinement_strategy_params;
    std::optional<std::uint16_t> max_bins;
};

const char* refinement_kind_name(RefinementKind kind);

Json to_json(const RefinementStrategyParams& params);
Json to_json(const SplitStrategyParams& params);
Json to_json(const GridTensorParams& params);

std::string to_debug_string(const RefinementStrategyParams& params);
std::string to_debug_string(const SplitStrategyParams& params);
std::string to_debug_string(const GridTensorParams& params);

}  // namespace kav::grid_tensor
