#pragma once
// The fit driver of one grid tensor: strategies, fitting state, the action loop, and the
// conversion of the final state into a canonical GridTensor and its FitResult.
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/rng.hpp"
#include "common/views.hpp"
#include "grid_tensor/binned_columns.hpp"
#include "grid_tensor/grid_tensor.hpp"
#include "grid_tensor/params.hpp"
#include "grid_tensor/state.hpp"

namespace kav::grid_tensor {

struct FitResult {
    std::vector<double> residuals;  // y - y_hat
    std::vector<double> y_hat;      // the fitted grid's prediction of the training rows
    double error = 0.0;             // mean of the squared residuals (weighted in a weighted fit)
};

// Throws ValueError naming the first target that is NaN or infinite.
void reject_non_finite_targets(const VectorView& y);

// Fits one grid tensor on (x, y): with the exact engine, or with the binned one when
// params.max_bins is set. The binned fit takes a NaN feature value as missing: the rows whose
// value of a feature is missing go with one interval of it, chosen split by split, and the grid
// names that interval of every feature (GridTensor::missing_intervals) when x holds any NaN.
// With categorical features (TreeFitOptions::binned) it cuts their categories in their bins'
// order, stores that order (GridTensor::category_orders) and always names the missing
// intervals: categories unseen in training go there. Throws ValueError for data that cannot be
// fitted (no rows, x and y of different lengths, NaN feature values in the exact fit, NaN targets,
// a feature draw larger than the number of features, top_k = 0), checked before any work, and
// InternalError for violated invariants. The generator is only drawn from, never seeded here.
std::pair<FitResult, GridTensor> fit(const MatrixView& x, const VectorView& y,
                                     const GridTensorParams& params, Rng& rng);

// The storage a thread lends to every tree it fits, so that no tree allocates its per-row
// buffers anew: the fitting state and, for a tree of some rows only, those rows with their
// targets, weights and bins.
struct TreeWorkspace {
    FittingState state;
    std::vector<std::uint32_t> rows;
    std::vector<double> target;
    std::vector<double> sample_weight;
    std::shared_ptr<BinnedColumns> bins = std::make_shared<BinnedColumns>();
};

// How the trees of a boosted fit run the driver: they share the sorted orders of x, skip the
// evaluation of the training rows when nothing reads it, reuse the storage of the previous
// fit on the same thread, and may fit some rows of x only.
struct TreeFitOptions {
    std::shared_ptr<const SortedColumns> sorted;  // x's sorted orders; computed when absent
    bool evaluate_training_rows = true;           // false: the result stays empty with a NaN error
    TreeWorkspace* workspace = nullptr;           // lends its storage to the fit and gets it back
    // x's bins for a fit with max_bins (binned with binning_seed(0) and no categorical feature
    // when absent), their categorical features' bins in the category order the fit cuts.
    std::shared_ptr<const BinnedColumns> binned;
    // One positive weight per row of x for every sum of the fit (borrowed for the fit; the
    // bins, when given, must come from the same weights); empty: every row weighs 1.
    std::span<const double> sample_weight;
    // The rows of x the fit is on, strictly ascending (borrowed; a binned fit only): y and
    // sample_weight keep one entry per row of x, and the fit's result covers these rows.
    // Empty: every row.
    std::span<const std::uint32_t> rows;
};

// The mean of the squares of `values`, weighted by `weights` when there are any.
double weighted_mean_square(std::span<const double> values, std::span<const double> weights);

std::pair<FitResult, GridTensor> fit(const MatrixView& x, const VectorView& y,
                                     const GridTensorParams& params, Rng& rng,
                                     const TreeFitOptions& options);

// Reads the grid out of a finished fitting state in data coordinates, puts it into canonical
// form (l2_identify) and, when asked to, predicts the training rows. Consumes the state.
std::pair<FitResult, GridTensor> convert_state_to_result(FittingState state,
                                                         bool evaluate_training_rows = true);

}  // namespace kav::grid_tensor
