/*
 * Renders StagePredictorParams as JSON and as a one-line debug string, handing the grid-tensor
 * parameters to grid_tensor's own renderers.
 */
#include "stage_predictor/params.hpp"

#include "common/float_format.hpp"

namespace kav::stage_predictor {

Json to_json(const StagePredictorParams& p) {
    Json j;
    j["n_trees"] = p.n_trees;
    j["tg_params"] = grid_tensor::to_json(p.tg_params);
    j["similarity_threshold"] = p.similarity_threshold;
    // The method is stored by its name rather than its numeric index, so the JSON holds "Mean",
    // "GeometricMean" or "Combined".
    j["aggregation_method"] = aggregation_name(p.aggregation_method);
    return j;
}

std::string to_debug_string(const StagePredictorParams& p) {
    return "StagePredictorParams { n_trees: " + std::to_string(p.n_trees) +
           ", tg_params: " + grid_tensor::to_debug_string(p.tg_params) +
           ", similarity_threshold: " + format_debug(p.similarity_threshold) +
           ", aggregation_method: " + aggregation_name(p.aggregation_method) + " }";
}

}  // namespace kav::stage_predictor
