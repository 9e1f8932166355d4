#pragma once
// Bagged aggregation: turns the trees of one stage into one grid tensor. The trees are put on
// their union grid, their shapes normalised, optionally only those nearest the medoid kept,
// and the kept ones combined by a geometric mean of their positive and negative factors.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/views.hpp"
#include "grid_tensor/binned_columns.hpp"
#include "grid_tensor/grid_tensor.hpp"

namespace kav::stage_predictor {

// ln(1e10): every log-factor is limited to [-LOG_FACTOR_LIMIT, LOG_FACTOR_LIMIT].
inline constexpr double LOG_FACTOR_LIMIT = 23.025850929940457;

// Log-factor tables of one grid, per feature and interval:
//   log_plus  = clamp(ln(max(b, 1e-10)) + min(t, 50), -L, L)
//   log_minus = clamp(ln(max(b, 1e-10)) + min(-t, 50), -L, L)
struct PrecomputedGrid {
    std::vector<std::vector<double>> log_plus;
    std::vector<std::vector<double>> log_minus;
};

PrecomputedGrid precompute_log_components(const grid_tensor::GridTensor& grid);

// Which union grids are combined, and the record of that choice: the medoid (absent when all
// grids are combined without distances) and (tree index, distance to the medoid) per kept grid.
struct BaggedSelection {
    std::vector<std::size_t> selected;
    std::optional<std::uint64_t> best_index;
    std::vector<std::pair<std::uint64_t, double>> candidates;
};

// The aggregate of `grids` (tree-index order) on the training matrix x. One grid is returned
// unchanged. trim_percentage >= 1 combines all grids; otherwise the ceil(trim * n) grids
// nearest the medoid are combined. Throws InternalError for an empty list, for no grid kept
// (trim_percentage <= 0 or NaN), for NaN in a feature column of x when the grids name no
// interval of missing values, and for x with fewer columns than the grids have features. Grids
// that name their intervals of missing values give an aggregate that names one per feature
// (see choose_union_missing_intervals in the source). With x's bins (those the grids were
// fitted on), the rows are counted by bin rather than by value, to the same counts.
grid_tensor::GridTensor aggregate_bagged_two_tensor(
    const std::vector<grid_tensor::GridTensor>& grids, const MatrixView& x, double trim_percentage,
    const grid_tensor::BinnedColumns* bins = nullptr);

}  // namespace kav::stage_predictor
