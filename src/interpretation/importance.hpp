#pragma once
// Feature importance of a KAV model. Feature j matters in a stage when the factors of the
// stage's primary grid tensor vary over the data: the backbone importance is the population
// variance of ln(b_j) over the rows of data_x, the tilt importance that of t_j, both read from
// the interval each value falls into. Stages are weighted by their share of the summed mean
// squared scaled output. Given `sample_weight` (one weight per row, as a weighted fit weighs
// its rows), the variances and means are weighted ones; ValueError for another length.
//
// Caller errors raise kav::ValueError with the texts the Python methods show, and so does a
// value that falls into an interval a malformed grid (as a loaded file may hold) has no values
// for, naming the stage and feature. A NaN falls into the interval the model learnt for missing
// values, interval 0 in a model fitted without them.
#include <span>
#include <vector>

#include "boosting/kav.hpp"
#include "common/views.hpp"
#include "grid_tensor/binned_columns.hpp"
#include "grid_tensor/interval_factors.hpp"
#include "interpretation/results.hpp"

namespace kav::interpretation {

// n_stages x n_features matrices, row = stage in model order, column = feature.
struct StageImportance {
    RowMatrix backbone;
    RowMatrix tilt;
};

// The intervals of a stage's primary grid as the importance reads them: their lookup (a value's
// interval found as in the stage's two-tensor evaluation) with ln b and t of every slot, taken
// once per interval rather than once per sample. Buffers are kept across assign() calls.
class StageIntervals {
  public:
    // The tables of stage l's first p features; the model must outlive them.
    void assign(const boosting::KAV& model, std::size_t l, std::size_t p);
    const grid_tensor::IntervalLookup& lookup() const { return lookup_; }
    const std::vector<double>& log_backbone() const { return log_backbone_; }
    const std::vector<double>& tilt() const { return tilt_; }

  private:
    grid_tensor::IntervalLookup lookup_{grid_tensor::BeyondLastValue::ClampToLast};
    std::vector<double> log_backbone_;
    std::vector<double> tilt_;
};

// ValueError "Feature dimension mismatch: data has {p} features, but model has {q}" at the
// first stage whose grid does not have data_x's column count. No rows give NaN importances.
StageImportance compute_per_stage_feature_importance(const boosting::KAV& model,
                                                     const MatrixView& data_x,
                                                     std::span<const double> sample_weight = {});

// Each stage's share of the summed mean squared scaled output on data_x; uniform when that sum
// is not positive (zero, negative or NaN). ValueError "Model has no stages" for an empty model.
std::vector<double> compute_stage_weights(const boosting::KAV& model, const MatrixView& data_x,
                                          std::span<const double> sample_weight = {});

// The same, bit for bit, for the rows of data_x that `bins` were built from, each stage
// evaluated from the rows' bins where its cuts are all at the bins' thresholds.
std::vector<double> compute_stage_weights(const boosting::KAV& model, const MatrixView& data_x,
                                          const grid_tensor::BinnedColumns& bins,
                                          std::span<const double> sample_weight = {});

// The stage-weighted sums of the per-stage importances (the mismatch error first, then the
// no-stages error), with the weights.
struct AggregatedImportance {
    std::vector<double> backbone;
    std::vector<double> tilt;
    std::vector<double> weights;
};

AggregatedImportance compute_aggregated_feature_importance(
    const boosting::KAV& model, const MatrixView& data_x,
    std::span<const double> sample_weight = {});

// backbone + gamma * tilt per feature, with the aggregated importances it combines.
struct CombinedImportance {
    std::vector<double> combined;
    std::vector<double> backbone;
    std::vector<double> tilt;
};

// The combined importance of per-stage importances weighted by `stage_weights` (one per stage).
CombinedImportance combine_stage_importance(const StageImportance& per_stage,
                                            const std::vector<double>& stage_weights, double gamma);

CombinedImportance compute_combined_feature_importance(const boosting::KAV& model,
                                                       const MatrixView& data_x, double gamma,
                                                       std::span<const double> sample_weight = {});

}  // namespace kav::interpretation
