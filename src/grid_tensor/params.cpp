/*
 * Turns the parameter records of a grid tensor fit into JSON objects and into one-line debug
 * strings. The split strategy variant becomes a single-key JSON object named after the alternative
 * it holds, and a debug block that opens with that name. In both forms the alternative's own
 * fields come first and the fields every alternative shares come last. GridTensorParams nests the
 * texts of its two strategy records inside its own.
 */
#include "grid_tensor/params.hpp"

#include "common/float_format.hpp"

namespace kav::grid_tensor {
namespace {

// A bool is written as the word true or false; std::to_string would turn it into 1 or 0.
std::string debug_bool(bool value) { return value ? "true" : "false"; }

}  // namespace

const char* refinement_kind_name(RefinementKind kind) {
    // The enum has only L2 and Huber, so every value other than Huber prints as L2.
    return kind == RefinementKind::Huber ? "Huber" : "L2";
}

Json to_json(const RefinementStrategyParams& p) {
    Json j;
    j["kind"] = refinement_kind_name(p.kind);
    j["alpha"] = p.alpha;
    j["tilt_tau"] = p.tilt_tau;
    j["tilt_rho"] = p.tilt_rho;
    j["prior_sample_size"] = p.prior_sample_size;
    j["update_clamp"] = p.update_clamp;
    return j;
}

Json to_json(const SplitStrategyParams& params) {
    Json fields;
    Json out;
    // For example, a BestSplit becomes {"BestSplit": {"min_interval_samples": …, "min_split_loss":
    // …, "complexity_penalty": …}}, and a RandomSplit adds split_try and colsample_bytree to the
    // inner object.
    std::visit(
        [&](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, RandomSplit>) {
                fields["split_try"] = p.split_try;
                fields["colsample_bytree"] = p.colsample_bytree;
            } else if constexpr (std::is_same_v<T, TopKSplits>) {
                fields["top_k"] = p.top_k;
                fields["must_fill_all_k"] = p.must_fill_all_k;
            }
            // All three alternatives have these fields, so they are written outside the type
            // branches.
            fields["min_interval_samples"] = p.min_interval_samples;
            fields["min_split_loss"] = p.min_split_loss;
            fields["complexity_penalty"] = p.complexity_penalty;
            // Any alternative that is neither RandomSplit nor BestSplit gets the label TopKSplits,
            // so a fourth variant alternative would be labelled TopKSplits too.
            const char* name = std::is_same_v<T, RandomSplit> ? "RandomSplit"
                               : std::is_same_v<T, BestSplit> ? "BestSplit"
                                                              : "TopKSplits";
            out[name] = std::move(fields);
        },
        params);
    return out;
}

Json to_json(const GridTensorParams& p) {
    Json j;
    j["n_iter"] = p.n_iter;
    j["split_strategy_params"] = to_json(p.split_strategy_params);
    j["refinement_strategy_params"] = to_json(p.refinement_strategy_params);
    j["max_bins"] = optional_to_json(p.max_bins);
    return j;
}

std::string to_debug_string(const RefinementStrategyParams& p) {
    return std::string("RefinementStrategyParams { kind: ") + refinement_kind_name(p.kind) +
           ", alpha: " + format_debug(p.alpha) + ", tilt_tau: " + format_debug(p.tilt_tau) +
           ", tilt_rho: " + format_debug(p.tilt_rho) +
           ", prior_sample_size: " + format_debug(p.prior_sample_size) +
           ", update_clamp: " + format_debug(p.update_clamp) + " }";
}

std::string to_debug_string(const SplitStrategyParams& params) {
    return std::visit(
        [](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            std::string text;
            // The alternative-specific parts end with ", " and the BestSplit part ends with "{ ",
            // so the shared tail below can be appended directly in every case.
            if constexpr (std::is_same_v<T, RandomSplit>) {
                text = "RandomSplit { split_try: " + std::to_string(p.split_try) +
                       ", colsample_bytree: " + format_debug(p.colsample_bytree) + ", ";
            } else if constexpr (std::is_same_v<T, BestSplit>) {
                text = "BestSplit { ";
            } else {
                text = "TopKSplits { top_k: " + std::to_string(p.top_k) +
                       ", must_fill_all_k: " + debug_bool(p.must_fill_all_k) + ", ";
            }
            return text + "min_interval_samples: " + std::to_string(p.min_interval_samples) +
                   ", min_split_loss: " + format_debug(p.min_split_loss) +
                   ", complexity_penalty: " + format_debug(p.complexity_penalty) + " }";
        },
        params);
}

std::string to_debug_string(const GridTensorParams& p) {
    return "GridTensorParams { n_iter: " + std::to_string(p.n_iter) +
           ", split_strategy_params: " + to_debug_string(p.split_strategy_params) +
           ", refinement_strategy_params: " + to_debug_string(p.refinement_strategy_params) +
           ", max_bins: " + (p.max_bins ? "Some(" + std::to_string(*p.max_bins) + ")" : "None") +
           " }";
}

}  // namespace kav::grid_tensor
