#pragma once
// The fit driver of one grid tensor: strategies, fitting state, the action loop, and the
// conversion of the final state into a canonical GridTensor and its FitResult.
#include <memory>
#include <utility>
#include <vector>

#include "common/rng.hpp"
#include "common/views.hpp"
#include "grid_tensor/grid_tensor.hpp"
#include "grid_tensor/params.hpp"
#include "grid_tensor/state.hpp"

namespace kav::grid_tensor {

struct FitResult {
    std::vector<double> residuals;  // y - y_hat
    std::vector<double> y_hat;      // the fitted grid's prediction of the training rows
    double error = 0.0;             // mean of the squared residuals
};

// Fits one grid tensor on (x, y). Throws ValueError for data that cannot be fitted (no rows,
// x and y of different lengths, NaN feature values or targets, a feature draw larger than the
// number of features, top_k = 0), checked before any work, and InternalError for violated
// invariants. The generator is only drawn from, never seeded here.
std::pair<FitResult, GridTensor> fit(const MatrixView& x, const VectorView& y,
                                     const GridTensorParams& params, Rng& rng);

// The same with the sorted orders of x computed beforehand (shared by the trees of a boosted
// fit). Without `evaluate_training_rows` the result stays empty with a NaN error: only the grid
// is wanted, and predicting every training row would be wasted work.
std::pair<FitResult, GridTensor> fit(const MatrixView& x, const VectorView& y,
                                     const GridTensorParams& params, Rng& rng,
                                     std::shared_ptr<const SortedColumns> sorted,
                                     bool evaluate_training_rows);

// Reads the grid out of a finished fitting state in data coordinates, puts it into canonical
// form (l2_identify) and, when asked to, predicts the training rows. Consumes the state.
std::pair<FitResult, GridTensor> convert_state_to_result(FittingState state,
                                                        bool evaluate_training_rows = true);

}  // namespace kav::grid_tensor
