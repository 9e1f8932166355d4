#include "stage_predictor/fitter.hpp"

#include <exception>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/float_format.hpp"
#include "common/interrupt.hpp"
#include "logging/buffers.hpp"
#include "logging/context.hpp"
#include "logging/simple.hpp"
#include "stage_predictor/aggregate_bagged.hpp"

namespace kav::stage_predictor {
namespace {

constexpr const char* kTarget = "kav::stage_predictor::fitter";

// Fits every tree on the process-wide OpenMP pool. Seeds are drawn before the parallel section
// and each tree writes its own slot, so the result does not depend on scheduling.
std::vector<grid_tensor::GridTensor> fit_trees(const MatrixView& x, const VectorView& target,
                                               const grid_tensor::GridTensorParams& tg_params,
                                               const std::vector<std::uint64_t>& seeds) {
    const std::optional<std::uint64_t> epoch = logging::context::epoch();
    std::vector<std::optional<grid_tensor::GridTensor>> trees(seeds.size());
    std::vector<std::exception_ptr> failures(seeds.size());
    interrupt::Call* const call = interrupt::current();  // workers stop when it is cancelled

    // The calling thread keeps checking for an interruption until every tree is done.
    interrupt::parallel_for(seeds.size(), [&](std::size_t tree) {
        try {
            const interrupt::Join join(call);
            const logging::context::EpochGuard epoch_guard(epoch);
            const logging::context::TreeIdGuard tree_guard(tree);
            Rng rng(seeds[tree]);
            auto [result, grid] = grid_tensor::fit(x, target, tg_params, rng);
            KAV_LOG_DEBUG(kTarget, "Fitted tree grid, lambda+: " + format_debug(grid.lambda_plus) +
                                       ", lambda-: " + format_debug(grid.lambda_minus) +
                                       ", error: " + format_debug(result.error));
            logging::log_grid_error_fitted(false, result.error);
            trees[tree] = std::move(grid);
        } catch (...) {
            failures[tree] = std::current_exception();
        }
    });

    // The failure of the lowest tree index wins, whatever the schedule was.
    for (const auto& failure : failures)
        if (failure) std::rethrow_exception(failure);
    std::vector<grid_tensor::GridTensor> out;
    out.reserve(trees.size());
    for (auto& tree : trees) out.push_back(std::move(*tree));
    return out;
}

}  // namespace

std::pair<grid_tensor::FitResult, StagePredictor> fit_ensemble(const MatrixView& x,
                                                               const VectorView& target,
                                                               const StagePredictorParams& params,
                                                               Rng& rng) {
    std::vector<std::uint64_t> seeds(params.n_trees);
    for (auto& seed : seeds) seed = rng.next_u64();
    std::vector<grid_tensor::GridTensor> trees = fit_trees(x, target, params.tg_params, seeds);

    const double trim_percentage = 1.0 - params.similarity_threshold;
    KAV_LOG_INFO(kTarget, "Using bagged two-tensor aggregation with similarity_threshold=" +
                              format_display(params.similarity_threshold) +
                              ", trim_percentage=" + format_display(trim_percentage));
    grid_tensor::GridTensor aggregate = aggregate_bagged_two_tensor(trees, x, trim_percentage);

    StagePredictor stage;
    stage.scaling_plus = aggregate.lambda_plus;
    stage.scaling_minus = aggregate.lambda_minus;
    stage.candidate_indices = std::vector<std::uint64_t>(trees.size());
    std::iota(stage.candidate_indices->begin(), stage.candidate_indices->end(), std::uint64_t{0});
    stage.aggregation_method = params.aggregation_method;
    stage.grid_tensors = std::move(trees);
    stage.primary_grid_tensor = std::move(aggregate);

    grid_tensor::FitResult result;
    result.y_hat = stage.predict(x);
    const std::size_t n = result.y_hat.size();
    KAV_LOG_DEBUG(kTarget, [&] {
        std::optional<double> mean;
        if (n > 0) mean = std::accumulate(result.y_hat.begin(), result.y_hat.end(), 0.0) /
                          static_cast<double>(n);
        return "Combined preds mean: " + format_debug(mean);
    }());
    if (n == 0) internal_error("cannot compute the error of a stage fitted on an empty target");
    result.residuals.resize(n);
    double sum_squares = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        result.residuals[i] = target[i] - result.y_hat[i];
        sum_squares += result.residuals[i] * result.residuals[i];
    }
    result.error = sum_squares / static_cast<double>(n);
    KAV_LOG_INFO(kTarget, "Combined tree grid error: " + format_debug(result.error) +
                              ", lambda+: " + format_debug(*stage.scaling_plus) +
                              ", lambda-: " + format_debug(*stage.scaling_minus));
    logging::log_grid_error_combined(false, result.error);
    return {std::move(result), std::move(stage)};
}

}  // namespace kav::stage_predictor
