#pragma once
// Ensemble fitting: one boosting stage from the current residual, its trees fitted in parallel.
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

}  // namespace kav::stage_predictor
