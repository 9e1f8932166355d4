#pragma once
// Parameters of one stage fit, with their JSON and debug texts.
#include <cstdint>
#include <string>

#include "common/json.hpp"
#include "grid_tensor/params.hpp"
#include "stage_predictor/stage_predictor.hpp"

namespace kav::stage_predictor {

struct StagePredictorParams {
    std::uint64_t n_trees = 0;
    grid_tensor::GridTensorParams tg_params;
    double similarity_threshold = 0.0;  // aggregation keeps the fraction 1 - similarity_threshold
    Aggregation aggregation_method = Aggregation::Combined;
};

// {"n_trees":…,"tg_params":{…},"similarity_threshold":…,"aggregation_method":"Combined"}
Json to_json(const StagePredictorParams& params);

// StagePredictorParams { n_trees: …, tg_params: GridTensorParams { … }, … }
std::string to_debug_string(const StagePredictorParams& params);

}  // namespace kav::stage_predictor
