/*
 * Turns the parsed arguments of KAV.fit into the boosted training parameters. boosted_params first
 * builds the split strategy from split_strategy and the arguments that strategy needs. It then
 * maps refinement_strategy to a kind and passes both, with the remaining scalar arguments, through
 * KAVBoostedParamsBuilder. Only the two strategy names are checked here: an unknown name throws
 * ValueError before the builder is started. A visualdb path, when given, goes through
 * checked_path, and verbosity is turned into a log level name.
 */
#include "fit_params.hpp"

#include <string>
#include <utility>

#include "common/errors.hpp"
#include "convert.hpp"

namespace kav::python {
namespace {

// The three shared thresholds are read for every strategy. Each variant reads its own extra
// arguments: split_try and colsample_bytree only for 'random', top_k and must_fill_all_k only for
// 'top_k', and none for 'best_split'. The extra arguments of the other variants are ignored. Names
// are compared exactly, so 'Random' does not match.
grid_tensor::SplitStrategyParams split_strategy(const Arguments& args) {
    const std::string& name = args.get<std::string>("split_strategy");
    const auto min_interval_samples = args.get<std::uint64_t>("min_interval_samples");
    const double min_split_loss = args.get<double>("min_split_loss");
    const double complexity_penalty = args.get<double>("complexity_penalty");
    if (name == "random") {
        return grid_tensor::RandomSplit{args.get<std::uint64_t>("split_try"),
                                        args.get<double>("colsample_bytree"), min_interval_samples,
                                        min_split_loss, complexity_penalty};
    }
    if (name == "best_split") {
        return grid_tensor::BestSplit{min_interval_samples, min_split_loss, complexity_penalty};
    }
    if (name == "top_k") {
        return grid_tensor::TopKSplits{args.get<std::uint64_t>("top_k"),
                                       args.get<bool>("must_fill_all_k"), min_interval_samples,
                                       min_split_loss, complexity_penalty};
    }
    // Any other name reaches this throw, and the message lists the three accepted spellings.
    throw kav::ValueError("Unknown split_strategy: '" + name +
                          "'. Valid: 'random', 'best_split', 'top_k'");
}

// The match is exact and case-sensitive. The numeric refinement arguments (alpha, tilt_tau, and so
// on) are read by the caller whatever the kind.
grid_tensor::RefinementKind refinement_kind(const std::string& name) {
    if (name == "l2") return grid_tensor::RefinementKind::L2;
    if (name == "huber") return grid_tensor::RefinementKind::Huber;
    throw kav::ValueError("Unknown refinement_strategy: '" + name + "'. Valid: 'l2', 'huber'");
}

// checked_path is called only for what it checks; its return value is not used here. The optional
// is returned as given, so an absent path stays absent.
std::optional<std::string> visualdb_path(const std::optional<std::string>& path) {
    if (path) checked_path(*path, "visualdb");
    return path;
}

// The table default of 1 and every value above 3 fall to 'info'. For example, 0 gives 'off', 2
// gives 'debug' and 5 gives 'info'.
const char* log_level_for(std::uint8_t verbosity) {
    switch (verbosity) {
        case 0:
            return "off";
        case 2:
            return "debug";
        case 3:
            return "trace";
        default:
            return "info";
    }
}

}  // namespace

// Both strategy values are built into locals before the builder chain, which fixes the order in
// which their errors can be raised. split is moved into the builder because it is not used
// afterwards.
boosting::KAVBoostedParams boosted_params(const Arguments& args) {
    // The split strategy is checked before the refinement strategy.
    grid_tensor::SplitStrategyParams split = split_strategy(args);
    const grid_tensor::RefinementKind kind =
        refinement_kind(args.get<std::string>("refinement_strategy"));
    // Designated initializers in the refinement aggregate must follow the member declaration order
    // of its type, so a reordered field list there does not compile.
    return boosting::KAVBoostedParamsBuilder()
        .epochs(args.get<std::uint64_t>("epochs"))
        .decay(args.get<double>("decay"))
        .n_trees(args.get<std::uint64_t>("n_trees"))
        .n_iter(args.get<std::uint64_t>("n_iter"))
        .split_strategy_params(std::move(split))
        .refinement_strategy_params({
            .kind = kind,
            .alpha = args.get<double>("alpha"),
            .tilt_tau = args.get<double>("tilt_tau"),
            .tilt_rho = args.get<double>("tilt_rho"),
            .prior_sample_size = args.get<double>("prior_sample_size"),
            .update_clamp = args.get<double>("update_clamp"),
        })
        .similarity_threshold(args.get<double>("similarity_threshold"))
        .seed(args.get<std::uint64_t>("seed"))
        .log_level(log_level_for(args.get<std::uint8_t>("verbosity")))
        .visualdb_path(visualdb_path(args.get<std::optional<std::string>>("visualdb")))
        .build();
}

}  // namespace kav::python
