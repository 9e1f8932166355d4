#pragma once
// The category order of a boosting stage. Before the trees of a stage are fitted, the
// categories of every categorical feature are ordered by the mean of what the trees fit (the
// response r, with the rows' weights w), smoothed toward the mean over all rows:
//
//     score(c) = (sum_{i in c} w_i r_i + s * mean) / (sum_{i in c} w_i + s)
//
// with s = kCategorySmoothing, ascending, equal scores in the order of their codes. Smoothing keeps
// a category of few rows near the overall mean, in the middle of the order, where a noisy mean of
// its own would throw it to an end. Every tree of the stage cuts runs of this one order (an
// interval is a run of adjacent categories), so the trees' split values are positions in one order
// and their union grid is the stage's grid; the order is stored with the stage
// (GridTensor::category_orders).
#include <span>

#include "common/views.hpp"
#include "grid_tensor/binned_columns.hpp"
#include "grid_tensor/grid_tensor.hpp"

namespace kav::grid_tensor {

// The weight (in rows of mean weight 1) the overall mean adds to every category's mean.
inline constexpr double kCategorySmoothing = 3.0;

// The order of every categorical feature of `bins` by the rule above, for trees that fit
// `response` (one entry per row of the bins) with `weights` (one per row, or empty: all 1).
// Empty without categorical features.
CategoryOrders order_categories(const BinnedColumns& bins, const VectorView& response,
                                std::span<const double> weights);

}  // namespace kav::grid_tensor
