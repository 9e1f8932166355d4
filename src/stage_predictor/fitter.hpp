#pragma once
// Ensemble fitting: one boosting stage from the current residual, its trees fitted in parallel.
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/rng.hpp"
#include "common/views.hpp"
#include "grid_tensor/fit.hpp"
#include "stage_predictor/params.hpp"
#include "stage_predictor/stage_predictor.hpp"

namespace kav::stage_predictor {

// Fits params.n_trees grid tensors on (x, target) on the worker pool, aggregates them and
// returns the stage (with provisional weights) and its fit on the training rows. `rng` advances
// by exactly n_trees 64-bit draws (one seed per tree).
std::pair<grid_tensor::FitResult, StagePredictor> fit_ensemble(const MatrixView& x,
                                                               const VectorView& target,
                                                               const StagePredictorParams& params,
                                                               Rng& rng);

// A stage as the boosting driver needs it.
struct EnsembleFit {
    // The stage's fit on the training rows; left empty with a NaN error when neither the
    // caller, the console (info level) nor the run database reads it.
    grid_tensor::FitResult result;
    StagePredictor stage;
    TwoTensorPredictions unscaled;  // the primary grid's f+ and f- on the training rows
};

// The steps of fit_ensemble, for a driver that runs the trees itself.

// One seed per tree, drawn before any tree runs (n_trees 64-bit draws of the generator).
std::vector<std::uint64_t> draw_tree_seeds(std::uint64_t n_trees, Rng& rng);

// Whether anything reads a tree's own training result (the debug console or the run
// database); when nothing does, the trees skip it.
bool tree_results_are_read();

// One tree of a stage: the grid fitted with its own generator seeded from `seed`, logged and
// reported to telemetry under the calling thread's epoch and tree context. With `tree_rows`
// below x's rows (a binned fit) it fits that many rows of x, drawn uniformly from the tree's
// seed (with a generator of their own, so that the split search draws alike either way), in
// options.workspace's storage when given.
grid_tensor::GridTensor fit_tree(const MatrixView& x, const VectorView& target,
                                 const grid_tensor::GridTensorParams& tg_params, std::uint64_t seed,
                                 std::uint64_t tree_rows, grid_tensor::TreeFitOptions options);

// `count` distinct rows of [0, n), drawn uniformly with `rng` (`count` draws) and written in
// ascending order to `rows`. count must be at most n.
void draw_rows(std::uint64_t n, std::uint64_t count, Rng& rng, std::vector<std::uint32_t>& rows);

// What the trees of one sequence of stages fit: a response per row of x and the rows' weights
// (empty: alike; else positive, one per row, the bins of x, when given, built with the fit's).
struct TreeTarget {
    VectorView response;
    std::span<const double> weights;
    // x's bins with the categorical features' bins in the category order this target's trees
    // cut; null: the shared bins (no categorical feature).
    std::shared_ptr<const grid_tensor::BinnedColumns> binned{};
};

// What the trees of a stage share: x's sorted orders (exact fit) or bins (binned fit), the rows
// each tree fits (see fit_tree) and the storage of the pool's threads, one workspace per thread
// kept from stage to stage (grown to the pool's size when needed; null: the trees' own).
struct SharedTreeData {
    std::shared_ptr<const grid_tensor::SortedColumns> sorted;
    std::shared_ptr<const grid_tensor::BinnedColumns> binned;
    std::uint64_t tree_rows = std::numeric_limits<std::uint64_t>::max();
    std::vector<grid_tensor::TreeWorkspace>* workspaces = nullptr;
};

// Every tree of a stage on the worker pool, tree t from seeds[t], returned in tree order. The
// trees are shared out among the targets in order, as many to each: tree t fits
// targets[t / (seeds.size() / targets.size())]. The failure of the lowest failing tree is
// rethrown.
std::vector<grid_tensor::GridTensor> fit_trees(const MatrixView& x,
                                               std::span<const TreeTarget> targets,
                                               const grid_tensor::GridTensorParams& tg_params,
                                               const std::vector<std::uint64_t>& seeds,
                                               const SharedTreeData& shared);

// The stage from its fitted trees (in tree order): bagged aggregation, provisional weights,
// the unscaled parts on x and, when asked for or read by the console or the run database, the
// stage's fit on the training rows (its error weighted by `sample_weight` when given). With x's
// bins (those of a binned fit), the rows are evaluated by bin, to the same bits.
EnsembleFit aggregate_trees(std::vector<grid_tensor::GridTensor> trees, const MatrixView& x,
                            const VectorView& target, const StagePredictorParams& params,
                            bool evaluate_result, std::span<const double> sample_weight = {},
                            const grid_tensor::BinnedColumns* bins = nullptr);

}  // namespace kav::stage_predictor
