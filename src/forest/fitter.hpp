#pragma once
// The boosting driver: one stage per epoch on the current residual, then a joint least-squares
// re-weighting of all stages against the target.
#include <optional>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "common/views.hpp"
#include "forest/kav.hpp"
#include "forest/params.hpp"
#include "grid_tensor/fit.hpp"

namespace kav::forest {

// Trains a KAV model. The result's residuals are y minus the model's training prediction.
// Throws ValueError for data or parameters it cannot train with (checked before any work),
// IoError for a run database that cannot be used, NumericalError when training goes
// non-finite, and interrupt::Interrupted when the calling thread's call is cancelled. Warns
// (common/warnings) when the projection has more columns than rows and when the run database
// cannot be written at the end. A fit that records a run database must not run beside other
// fits of the process: the telemetry slot is process-wide.
std::pair<KAV, grid_tensor::FitResult> fit_boosted(const MatrixView& x, const VectorView& y,
                                                   const KAVBoostedParams& params);

// Minimum-norm least-squares weights by SVD; singular values up to
// max(n, k) * sigma_max * machine epsilon are treated as zero. Absent when the decomposition
// reports an error (e.g. non-finite entries).
std::optional<Eigen::VectorXd> solve_least_squares(const Eigen::Ref<const Eigen::MatrixXd>& a,
                                                   const Eigen::Ref<const Eigen::VectorXd>& b);

// The per-tree split budget after one more epoch of `decay`: max(1, round(n_iter * decay)),
// rounded half away from zero and saturated to the 64-bit range.
std::uint64_t decayed_n_iter(std::uint64_t n_iter, double decay);

}  // namespace kav::forest
