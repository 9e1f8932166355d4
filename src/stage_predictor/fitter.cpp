/*
 * Fits one boosting stage in three steps that must run in order: draw_tree_seeds takes every
 * tree's seed from the caller's generator up front, fit_trees fits the trees in parallel, and
 * aggregate_trees combines them into the stage. fit_ensemble chains these steps for a single
 * unweighted target. A driver can also call them itself, for example to pass several targets, a
 * row budget per tree or reusable workspaces. Within fit_trees, the caller thread's interrupt
 * call, console route and telemetry epoch are captured once and reinstated in every worker, so
 * each tree logs and stops as the caller does. Each tree gets its own generator and, when rows are
 * subsampled, a second one for the row draw.
 */
#include "stage_predictor/fitter.hpp"

#include <omp.h>

#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/float_format.hpp"
#include "common/index_bitmap.hpp"
#include "common/interrupt.hpp"
#include "stage_predictor/aggregate_bagged.hpp"
#include "telemetry/channel.hpp"
#include "telemetry/context.hpp"
#include "telemetry/producers.hpp"

namespace kav::stage_predictor {
namespace {

constexpr const char* kTarget = "kav::stage_predictor::fitter";

// The stage's fit on the training rows from its unscaled parts, with its provisional weights as
// StagePredictor::predict applies them, and the lines and telemetry that report it.
grid_tensor::FitResult stage_training_result(const StagePredictor& stage,
                                             const TwoTensorPredictions& unscaled,
                                             const VectorView& target,
                                             std::span<const double> sample_weight) {
    grid_tensor::FitResult result;
    const std::size_t n = unscaled.f_plus.size();
    const double s_plus = stage.plus_weight();
    const double s_minus = stage.minus_weight();
    result.y_hat.resize(n);
    // The minus part enters negated. For example, s_plus 2, f_plus 0.5, s_minus 1 and f_minus 0.3
    // give 1.0 - 0.3 = 0.7.
    for (std::size_t i = 0; i < n; ++i)
        result.y_hat[i] = s_plus * unscaled.f_plus[i] + s_minus * (-unscaled.f_minus[i]);
    KAV_LOG_DEBUG(kTarget, [&] {
        // The mean stays empty for n == 0, so the debug line is still written before the empty
        // target is rejected below.
        std::optional<double> mean;
        if (n > 0)
            mean = std::accumulate(result.y_hat.begin(), result.y_hat.end(), 0.0) /
                   static_cast<double>(n);
        return "Combined preds mean: " + format_debug(mean);
    }());
    if (n == 0) internal_error("cannot compute the error of a stage fitted on an empty target");
    result.residuals.resize(n);
    for (std::size_t i = 0; i < n; ++i) result.residuals[i] = target[i] - result.y_hat[i];
    // An empty sample_weight is passed through as it is, which is the case for fit_ensemble's
    // calls.
    result.error = grid_tensor::weighted_mean_square(result.residuals, sample_weight);
    // Both scalings are dereferenced here; aggregate_trees sets them from the aggregate before it
    // calls this function.
    KAV_LOG_INFO(kTarget, "Combined tree grid error: " + format_debug(result.error) +
                              ", lambda+: " + format_debug(*stage.scaling_plus) +
                              ", lambda-: " + format_debug(*stage.scaling_minus));
    telemetry::log_grid_error_combined(false, result.error);
    return result;
}

// The seed of a tree's row draw, derived from the tree's seed: the split search's generator is
// seeded from the tree's seed itself and draws alike whether the tree fits every row or not.
std::uint64_t row_draw_seed(std::uint64_t tree_seed) { return tree_seed ^ 0x726f77732d6f662dULL; }

}  // namespace

std::pair<grid_tensor::FitResult, StagePredictor> fit_ensemble(const MatrixView& x,
                                                               const VectorView& target,
                                                               const StagePredictorParams& params,
                                                               Rng& rng) {
    // The seeds are drawn before anything else, so rng advances by n_trees draws whether or not
    // the shared columns are built or a tree fails.
    const std::vector<std::uint64_t> seeds = draw_tree_seeds(params.n_trees, rng);
    // Shared by the trees; a mismatch of x and the target is left for the trees to report.
    std::shared_ptr<const grid_tensor::SortedColumns> sorted;
    std::shared_ptr<const grid_tensor::BinnedColumns> binned;
    // The shared columns are built only when several trees will read them, the fit iterates and x
    // matches the target. Otherwise both pointers stay null and every tree's options carry null.
    if (params.n_trees > 1 && params.tg_params.n_iter > 0 && x.rows() == target.size()) {
        // max_bins chooses a binned fit over an exact one; the bins use the fixed seed
        // binning_seed(0), so the bins do not depend on rng.
        if (params.tg_params.max_bins) {
            binned = std::make_shared<const grid_tensor::BinnedColumns>(
                grid_tensor::BinnedColumns::build(
                    x, {*params.tg_params.max_bins, grid_tensor::binning_seed(0), {}}));
        } else {
            sorted = std::make_shared<const grid_tensor::SortedColumns>(
                grid_tensor::SortedColumns::build(x));
        }
    }
    SharedTreeData shared;
    shared.sorted = std::move(sorted);
    shared.binned = std::move(binned);
    // There is one target and no weights, so trees_per_target in fit_trees equals n_trees and
    // every tree fits `target`.
    const TreeTarget targets[] = {{target, {}}};
    // evaluate_result is true, so the returned result is always computed; no bins are passed, so
    // the aggregate counts rows by value.
    EnsembleFit fit = aggregate_trees(fit_trees(x, targets, params.tg_params, seeds, shared), x,
                                      target, params, true);
    return {std::move(fit.result), std::move(fit.stage)};
}

std::vector<std::uint64_t> draw_tree_seeds(std::uint64_t n_trees, Rng& rng) {
    std::vector<std::uint64_t> seeds(n_trees);
    for (auto& seed : seeds) seed = rng.next_u64();
    return seeds;
}

// Floyd's algorithm: for j = n - count ... n - 1, a row t of [0, j] drawn uniformly is taken, or
// j when t is taken already. Every set of `count` rows comes out equally likely, after `count`
// draws; a bit per row marks the taken ones, and reading the bits in order sorts them.
void draw_rows(std::uint64_t n, std::uint64_t count, Rng& rng, std::vector<std::uint32_t>& rows) {
    // The check also keeps n - count below from wrapping around. count == n takes every row, and
    // count == 0 runs no draw.
    if (count > n) internal_error(std::to_string(count) + " rows drawn of " + std::to_string(n));
    IndexBitmap taken(n);
    // For example, with n=5 and count=2: j=3 draws t from [0,3] and takes it; j=4 draws from [0,4]
    // and takes 4 if that t is already taken.
    for (std::uint64_t j = n - count; j < n; ++j) {
        const std::uint64_t drawn = rng.gen_range(j + 1);
        taken.insert(taken.contains(drawn) ? j : drawn);
    }
    rows.clear();
    rows.reserve(count);
    taken.append_ascending(rows);
}

grid_tensor::GridTensor fit_tree(const MatrixView& x, const VectorView& target,
                                 const grid_tensor::GridTensorParams& tg_params, std::uint64_t seed,
                                 std::uint64_t tree_rows, grid_tensor::TreeFitOptions options) {
    std::vector<std::uint32_t> own_rows;
    // tree_rows defaults to the largest uint64, so rows are drawn only when a driver sets it below
    // x's rows.
    if (tree_rows < x.rows()) {
        // options.rows refers to this storage, so it must stay alive through grid_tensor::fit
        // below. own_rows does, since it lives until the function returns.
        std::vector<std::uint32_t>& rows = options.workspace ? options.workspace->rows : own_rows;
        // The row draw has its own generator, so the generator seeded at 354 starts the same
        // whether rows are drawn or not.
        Rng row_draw(row_draw_seed(seed));
        draw_rows(x.rows(), tree_rows, row_draw, rows);
        options.rows = rows;
    }
    Rng rng(seed);
    auto [result, grid] = grid_tensor::fit(x, target, tg_params, rng, options);
    KAV_LOG_DEBUG(kTarget, "Fitted tree grid, lambda+: " + format_debug(grid.lambda_plus) +
                               ", lambda-: " + format_debug(grid.lambda_minus) +
                               ", error: " + format_debug(result.error));
    telemetry::log_grid_error_fitted(false, result.error);
    return std::move(grid);
}

bool tree_results_are_read() {
    return console::level_enabled(console::Level::Debug) || telemetry::is_logging_enabled();
}

std::vector<grid_tensor::GridTensor> fit_trees(const MatrixView& x,
                                               std::span<const TreeTarget> targets,
                                               const grid_tensor::GridTensorParams& tg_params,
                                               const std::vector<std::uint64_t>& seeds,
                                               const SharedTreeData& shared) {
    // Trees must divide evenly among the targets. For example, 6 seeds and 2 targets give 3 trees
    // per target, and tree 4 fits targets[1].
    if (targets.empty() || seeds.size() % targets.size() != 0)
        internal_error(std::to_string(seeds.size()) + " trees cannot be shared out among " +
                       std::to_string(targets.size()) + " targets");
    const std::size_t trees_per_target = seeds.size() / targets.size();
    const std::optional<std::uint64_t> epoch = telemetry::context::epoch();
    const bool evaluate_trees = tree_results_are_read();
    // Each slot is written only by the worker of its own tree index, so no lock is needed. A slot
    // stays empty when its tree fails.
    std::vector<std::optional<grid_tensor::GridTensor>> trees(seeds.size());
    std::vector<std::exception_ptr> failures(seeds.size());
    interrupt::Call* const call = interrupt::current();  // workers stop when it is cancelled
    console::LineRoute* const lines = console::current_route();  // and log where it logs
    // One workspace per worker, reused by the trees that worker fits.
    std::vector<grid_tensor::TreeWorkspace> own_workspaces;
    std::vector<grid_tensor::TreeWorkspace>& workspaces =
        shared.workspaces ? *shared.workspaces : own_workspaces;
    // Workspaces are indexed by the OpenMP thread number and only ever grow. A thread number
    // beyond their size makes at() throw, which is recorded like a tree failure.
    const auto threads = static_cast<std::size_t>(omp_get_max_threads());
    if (workspaces.size() < threads) workspaces.resize(threads);

    // The calling thread keeps checking for an interruption until every tree is done.
    interrupt::parallel_for(seeds.size(), [&](std::size_t tree) {
        // Every exception is stored instead of escaping the worker, so all other trees still run
        // to completion.
        try {
            const interrupt::Join join(call);
            const console::RouteScope route(lines);
            const telemetry::context::EpochGuard epoch_guard(epoch);
            const telemetry::context::TreeIdGuard tree_guard(tree);
            const TreeTarget& target = targets[tree / trees_per_target];
            grid_tensor::TreeFitOptions options;
            options.sorted = shared.sorted;
            options.evaluate_training_rows = evaluate_trees;
            options.workspace = &workspaces.at(static_cast<std::size_t>(omp_get_thread_num()));
            options.binned = target.binned ? target.binned : shared.binned;
            options.sample_weight = target.weights;
            trees[tree] =
                fit_tree(x, target.response, tg_params, seeds[tree], shared.tree_rows, options);
        } catch (...) {
            failures[tree] = std::current_exception();
        }
    });

    // The failure of the lowest tree index wins, whatever the schedule was.
    for (const auto& failure : failures)
        if (failure) std::rethrow_exception(failure);
    std::vector<grid_tensor::GridTensor> out;
    out.reserve(trees.size());
    // Reaching this line means no failure was recorded, so every slot holds a tree.
    for (auto& tree : trees) out.push_back(std::move(*tree));
    return out;
}

EnsembleFit aggregate_trees(std::vector<grid_tensor::GridTensor> trees, const MatrixView& x,
                            const VectorView& target, const StagePredictorParams& params,
                            bool evaluate_result, std::span<const double> sample_weight,
                            const grid_tensor::BinnedColumns* bins) {
    // For example, similarity_threshold 0.2 gives trim 0.8, so 8 of 10 trees are kept nearest the
    // medoid. A threshold of 0 or below gives trim 1 or more, which combines all trees.
    const double trim_percentage = 1.0 - params.similarity_threshold;
    KAV_LOG_INFO(kTarget, "Using bagged two-tensor aggregation with similarity_threshold=" +
                              format_display(params.similarity_threshold) +
                              ", trim_percentage=" + format_display(trim_percentage));
    grid_tensor::GridTensor aggregate =
        aggregate_bagged_two_tensor(trees, x, trim_percentage, bins);

    EnsembleFit fit;
    StagePredictor& stage = fit.stage;
    stage.scaling_plus = aggregate.lambda_plus;
    stage.scaling_minus = aggregate.lambda_minus;
    // The indices list every tree, 0 to n-1, including trees that trimming left out of the
    // aggregate.
    stage.candidate_indices = std::vector<std::uint64_t>(trees.size());
    std::iota(stage.candidate_indices->begin(), stage.candidate_indices->end(), std::uint64_t{0});
    stage.aggregation_method = params.aggregation_method;
    // The trees are moved only after aggregate_bagged_two_tensor has read them.
    stage.grid_tensors = std::move(trees);
    stage.primary_grid_tensor = std::move(aggregate);
    // With bins, the training rows are evaluated by bin instead of by value.
    fit.unscaled =
        bins ? extract_two_tensor_predictions_unscaled(stage.primary_grid_tensor, x, *bins)
             : extract_two_tensor_predictions_unscaled(stage.primary_grid_tensor, x);
    if (evaluate_result || console::level_enabled(console::Level::Info) ||
        telemetry::is_logging_enabled()) {
        fit.result = stage_training_result(stage, fit.unscaled, target, sample_weight);
    } else {
        // A NaN error marks a result that nobody reads; its y_hat and residuals stay empty.
        fit.result.error = std::numeric_limits<double>::quiet_NaN();
    }
    return fit;
}

}  // namespace kav::stage_predictor
