#pragma once
// The interpretation methods of KAV: feature importances, partial-dependence functions and
// ICE curves. Every result is reported per stage; the partial-dependence and ICE results keep
// each stage's positive and (already signed) negative part in two columns,
// [f+_epoch0, f-_epoch0, f+_epoch1, f-_epoch1, ...], so that the columns of a stage add up to
// its contribution to the prediction.
//
// The algorithms take strided views and copy an input into row-major layout themselves where
// they walk rows; they never write into an input. They throw kav::ValueError for caller
// errors and kav::InternalError for a malformed model (list lengths that disagree, as a loaded
// file may hold).
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "binding.hpp"
#include "common/views.hpp"
#include "stage_predictor/stage_predictor.hpp"

namespace kav::python {

using Stages = std::vector<stage_predictor::StagePredictor>;

// ---- feature importance ---------------------------------------------------------------------

// Row-major n_stages x n_features matrices of the backbone and tilt importances.
struct StageImportance {
    std::size_t n_stages = 0;
    std::size_t n_features = 0;
    std::vector<double> backbone;
    std::vector<double> tilt;
};

// Population variance over the rows of data_x of ln(backbone) and of the tilt of the interval
// each value falls into, per stage and feature. ValueError when a stage's feature count is not
// data_x's column count.
StageImportance compute_per_stage_feature_importance_internal(const Stages& stages,
                                                               const MatrixView& data_x);

// Each stage's share of the summed mean squared scaled output on data_x; uniform when that
// sum is not positive. ValueError "Model has no stages" for an empty model.
std::vector<double> compute_stage_weights(const Stages& stages, const MatrixView& data_x);

// Stage-weighted sums of the per-stage importances.
struct AggregatedImportance {
    std::vector<double> backbone;
    std::vector<double> tilt;
    std::vector<double> weights;
};

AggregatedImportance compute_aggregated_feature_importance(const Stages& stages,
                                                           const MatrixView& data_x);

// ---- partial dependence and ICE ---------------------------------------------------------------

// One partial-dependence function: (C_plus, C_minus) per stage, and the row-major
// n_obs x (2 * n_stages) values.
struct PartialDependence {
    std::vector<std::pair<double, double>> constants;
    std::size_t n_obs = 0;
    std::vector<double> values;
};

PartialDependence compute_partial_dependence_function(const Stages& stages,
                                                      const std::vector<std::uint64_t>& fixed,
                                                      const MatrixView& fixed_values,
                                                      const MatrixView& data_x);

// The partial-dependence function of every single feature, from one pass over data_x per
// stage.
std::vector<PartialDependence> compute_first_order_partial_dependence_functions(
    const Stages& stages, const MatrixView& values_x, const MatrixView& data_x);

// Row-major n_obs x m x (2 * n_stages) ICE values; only data_x's column count is used.
std::vector<double> compute_ice_curves(const Stages& stages, const MatrixView& observations,
                                       std::uint64_t feature_index, const VectorView& x_range,
                                       std::size_t data_x_cols);

// ---- the Python method bodies ---------------------------------------------------------------

PyRef kav_compute_per_stage_feature_importance(PyObject* self, const Arguments& args);
PyRef kav_compute_aggregated_feature_importance(PyObject* self, const Arguments& args);
PyRef kav_compute_combined_feature_importance(PyObject* self, const Arguments& args);
PyRef kav_compute_partial_dependence_function(PyObject* self, const Arguments& args);
PyRef kav_compute_first_order_partial_dependence_functions(PyObject* self,
                                                           const Arguments& args);
PyRef kav_compute_ice_curves(PyObject* self, const Arguments& args);

}  // namespace kav::python
