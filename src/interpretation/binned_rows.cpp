/*
 * Computes the combined feature importance and the factor means of a boosted model from the
 * training rows' bin codes rather than their values. The constructor reads every row's codes once
 * and sums the row weights of each (feature, code) pair. For each stage, slot_weights moves those
 * code totals onto the stage's interval slots, so every per-feature sum over rows becomes a short
 * sum over slots. Both public methods first ask fitted_on_bins and hand over to the value-based
 * functions when any stage cuts off the bins' thresholds; only the stage weights still evaluate
 * every row, through the bins.
 */
#include "interpretation/binned_rows.hpp"

#include <cstdint>
#include <string>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "grid_tensor/interval_factors.hpp"
#include "interpretation/importance.hpp"
#include "interpretation/results.hpp"
#include "interpretation/shapley.hpp"
#include "interpretation/stage_factors.hpp"
#include "stage_predictor/stage_predictor.hpp"

namespace kav::interpretation {

using grid_tensor::kBinCodes;

BinnedRows::BinnedRows(const MatrixView& x, const grid_tensor::BinnedColumns& bins,
                       std::span<const double> row_weights)
    : x_(x), bins_(bins), row_weights_(row_weights) {
    // The codes are looked up by x's row and column, so bins of another shape would pair rows with
    // the wrong codes.
    if (bins.rows() != x.rows() || bins.cols() != x.cols())
        internal_error("bins of " + std::to_string(bins.rows()) + " x " +
                       std::to_string(bins.cols()) + " for rows of " + std::to_string(x.rows()) +
                       " x " + std::to_string(x.cols()));
    check_row_weights(row_weights, x.rows(), "the rows");
    const std::size_t p = x.cols();
    // Entry j * kBinCodes + c is the summed weight of the rows whose code of feature j is c; e.g.
    // rows of weight 1 and 2, both with code 3 in feature 0, give code_weights_[3] = 3.
    code_weights_.assign(p * kBinCodes, 0.0);
    for (std::size_t i = 0; i < x.rows(); ++i) {
        if (i % grid_tensor::kRowsPerCheckpoint == 0) interrupt::checkpoint();
        const double weight = row_weights.empty() ? 1.0 : row_weights[i];
        // total_weight_ is the divisor of every mean and variance below; with no rows it stays 0,
        // and those results become NaN.
        total_weight_ += weight;
        const std::uint8_t* codes = bins.row_codes(i);
        for (std::size_t j = 0; j < p; ++j) code_weights_[j * kBinCodes + codes[j]] += weight;
    }
}

bool BinnedRows::fitted_on_bins(const boosting::KAV& model) const {
    // Returns false at the first stage with a cut off the thresholds; a model without stages
    // counts as fitted on the bins.
    for (const auto& stage : model.stage_predictors)
        if (!bins_.cuts_at_thresholds(stage.primary_grid_tensor.splits)) return false;
    return true;
}

template <class Lookup>
std::vector<double> BinnedRows::slot_weights(const Lookup& lookup) const {
    const std::size_t p = x_.cols();
    // slots uses the same index k = j * kBinCodes + c as code_weights_ and holds the slot of the
    // stage's tables that rows of that code fall into.
    const std::vector<std::size_t> slots = grid_tensor::code_slots(
        bins_, p, [&](std::size_t j, double value) { return lookup.slot(j, value); });
    std::vector<double> weights(lookup.n_slots(), 0.0);
    for (std::size_t k = 0; k < p * kBinCodes; ++k)
        if (code_weights_[k] != 0.0) weights[slots[k]] += code_weights_[k];
    return weights;
}

std::vector<double> BinnedRows::combined_feature_importance(const boosting::KAV& model,
                                                            double gamma) const {
    if (!fitted_on_bins(model))
        return compute_combined_feature_importance(model, x_, gamma, row_weights_).combined;
    const auto& stages = model.stage_predictors;
    const std::size_t p = x_.cols();
    StageImportance per_stage{
        RowMatrix::Zero(static_cast<Eigen::Index>(stages.size()), static_cast<Eigen::Index>(p)),
        RowMatrix::Zero(static_cast<Eigen::Index>(stages.size()), static_cast<Eigen::Index>(p))};
    StageIntervals intervals;
    for (std::size_t l = 0; l < stages.size(); ++l) {
        intervals.assign(model, l, p);
        const grid_tensor::IntervalLookup& lookup = intervals.lookup();
        const std::vector<double> weights = slot_weights(lookup);
        // The population variance of a feature's values over its slots' weights.
        const auto variance = [&](const std::vector<double>& values, std::size_t j) {
            // A feature's slots are one contiguous block [first, last) of the stage's tables.
            const std::size_t first = lookup.first_slot(j);
            const std::size_t last = first + lookup.slot_count(j);
            double sum = 0.0;
            for (std::size_t slot = first; slot < last; ++slot)
                if (weights[slot] != 0.0) sum += weights[slot] * values[slot];
            const double mean = sum / total_weight_;
            double squares = 0.0;
            for (std::size_t slot = first; slot < last; ++slot) {
                if (weights[slot] == 0.0) continue;
                const double deviation = values[slot] - mean;
                squares += weights[slot] * deviation * deviation;
            }
            // Dividing by the total weight gives the population variance, as FeatureVariances in
            // importance.cpp computes from the rows.
            return squares / total_weight_;
        };
        for (std::size_t j = 0; j < p; ++j) {
            per_stage.backbone(l, j) = variance(intervals.log_backbone(), j);
            per_stage.tilt(l, j) = variance(intervals.tilt(), j);
        }
    }
    // The stage weights need every stage's output row by row, so they take the one pass over the
    // rows, evaluated by their bins.
    return combine_stage_importance(per_stage,
                                    compute_stage_weights(model, x_, bins_, row_weights_), gamma)
        .combined;
}

std::vector<double> BinnedRows::factor_means(const boosting::KAV& model) const {
    if (!fitted_on_bins(model)) return compute_factor_means(model, x_, row_weights_);
    const auto& stages = model.stage_predictors;
    const std::size_t p = x_.cols();
    // The means form 2 * stages rows of p entries: row 2e holds stage e's mean f+ factors, row 2e
    // + 1 its mean f- factors.
    std::vector<double> means(element_count({2 * stages.size(), p}), 0.0);
    StageFactors factors = stage_factors();
    for (std::size_t e = 0; e < stages.size(); ++e) {
        // The same StageFactors is reassigned for each stage, reusing its storage.
        factors.assign(stages[e].primary_grid_tensor, p, stage_predictor::combined_grid_place(e));
        const std::vector<double> weights = slot_weights(factors);
        for (std::size_t j = 0; j < p; ++j) {
            const MeanFactors mean = mean_factors(factors, j, weights, total_weight_);
            means[2 * e * p + j] = mean.plus;
            means[(2 * e + 1) * p + j] = mean.minus;
        }
    }
    return means;
}

}  // namespace kav::interpretation
