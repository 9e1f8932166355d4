#pragma once
// Ensemble fitting: one boosting stage from the current residual, its trees fitted in parallel.
#include <memory>
#include <utility>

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
    // console (info level) nor the run database reads it.
    grid_tensor::FitResult result;
    StagePredictor stage;
    TwoTensorPredictions unscaled;  // the primary grid's f+ and f- on the training rows
};

// fit_ensemble for the boosting driver: the trees share the sorted orders of x, computed once
// per boosted fit, and the primary grid is evaluated on x only once.
EnsembleFit fit_ensemble(const MatrixView& x, const VectorView& target,
                         const StagePredictorParams& params, Rng& rng,
                         std::shared_ptr<const grid_tensor::SortedColumns> sorted);

}  // namespace kav::stage_predictor
