/*
 * Measures how much each feature moves a boosted model's output on a set of rows: per stage, the
 * population variance over the rows of every feature's log backbone and tilt interval values, then
 * a sum over stages weighted by each stage's share of mean squared scaled output.
 * compute_per_stage_feature_importance maps each row's value of each feature to a slot of the
 * stage's tables and runs FeatureVariances in two passes, means first and squared deviations
 * second. stage_shares turns the stages' outputs, evaluated from values or from bins, into weights
 * that sum to 1. combine_stage_importance forms the weighted sums and backbone + gamma * tilt, and
 * the two public entry points chain these steps.
 */
#include "interpretation/importance.hpp"

#include <cmath>
#include <span>
#include <string>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "grid_tensor/fit.hpp"
#include "grid_tensor/interval_factors.hpp"
#include "interpretation/results.hpp"
#include "stage_predictor/stage_predictor.hpp"

namespace kav::interpretation {
namespace {

using grid_tensor::GridTensor;
using stage_predictor::StagePredictor;

// The population variances of the interval values of every feature, each summed in sample
// order (divided by n, or by the total weight when the rows are weighted; 0/0 = NaN without
// samples). The values of a row's features are read together, so that every pass reads the rows
// of x once, in the order they lie.
class FeatureVariances {
  public:
    // The weights span is borrowed and must outlive the object; sums_, means_ and squares_ hold
    // one entry per feature.
    FeatureVariances(std::size_t features, std::span<const double> weights)
        : weights_(weights), sums_(features), means_(features), squares_(features) {}

    // Adds row i's value of every feature (value(j)) to the sums: the first pass.
    template <class Value>
    void add_to_means(std::size_t i, Value&& value) {
        const double w = weight(i);
        total_ += w;
        for (std::size_t j = 0; j < sums_.size(); ++j)
            sums_[j] += weights_.empty() ? value(j) : w * value(j);
    }
    // Must run after every add_to_means call and before the first add_to_squares; with a zero
    // total every mean is 0/0 = NaN.
    void take_means() {
        for (std::size_t j = 0; j < sums_.size(); ++j) means_[j] = sums_[j] / total_;
    }
    // The second pass, after take_means().
    template <class Value>
    void add_to_squares(std::size_t i, Value&& value) {
        const double w = weight(i);
        for (std::size_t j = 0; j < squares_.size(); ++j) {
            // Deviations are taken from the finished mean rather than computed as mean of squares
            // minus squared mean, which avoids cancellation when the values are large next to
            // their spread.
            const double deviation = value(j) - means_[j];
            squares_[j] += weights_.empty() ? deviation * deviation : w * deviation * deviation;
        }
    }
    // total_ is accumulated only in the first pass, so the second pass must cover the same rows
    // with the same weights.
    double variance(std::size_t j) const { return squares_[j] / total_; }

  private:
    double weight(std::size_t i) const { return weights_.empty() ? 1.0 : weights_[i]; }

    std::span<const double> weights_;
    double total_ = 0.0;
    std::vector<double> sums_;
    std::vector<double> means_;
    std::vector<double> squares_;
};

}  // namespace

void StageIntervals::assign(const boosting::KAV& model, std::size_t l, std::size_t p) {
    // The lookup maps each feature's value to a slot of this stage's interval tables; slot storage
    // is reused across stages.
    lookup_.assign(model.stage_predictors[l].primary_grid_tensor, p,
                   stage_predictor::combined_grid_place(l));
    log_backbone_.resize(lookup_.n_slots());
    tilt_.resize(lookup_.n_slots());
    lookup_.for_each_slot([&](std::size_t slot, double b, double t) {
        // Taking the log means that scaling all of a feature's backbone values by one positive
        // factor leaves their variance unchanged.
        log_backbone_[slot] = std::log(b);
        tilt_[slot] = t;
    });
}

StageImportance compute_per_stage_feature_importance(const boosting::KAV& model,
                                                     const MatrixView& data_x,
                                                     std::span<const double> sample_weight) {
    check_row_weights(sample_weight, data_x.rows(), "data_x");
    const std::vector<StagePredictor>& stages = model.stage_predictors;
    const std::size_t p = data_x.cols();
    for (const StagePredictor& stage : stages) {
        const std::size_t features = stage.primary_grid_tensor.splits.size();
        // Every stage's grid must have one split list per column of data_x; a mismatch throws
        // before any row is read.
        if (features != p) {
            throw kav::ValueError("Feature dimension mismatch: data has " + std::to_string(p) +
                                  " features, but model has " + std::to_string(features));
        }
    }
    element_count({stages.size(), p});  // the results must fit
    StageImportance out{RowMatrix::Zero(stages.size(), p), RowMatrix::Zero(stages.size(), p)};
    StageIntervals intervals;
    // slots is shared with the lambdas below: each_row refills it for row i before calling add, so
    // log_backbone_of and tilt_of read the current row's slots.
    std::vector<std::size_t> slots(p);  // of the row at hand
    for (std::size_t l = 0; l < stages.size(); ++l) {
        intervals.assign(model, l, p);
        const grid_tensor::IntervalLookup& lookup = intervals.lookup();
        const std::vector<double>& interval_log_backbone = intervals.log_backbone();
        const std::vector<double>& interval_tilt = intervals.tilt();
        FeatureVariances log_backbone(p, sample_weight);
        FeatureVariances tilt(p, sample_weight);
        const auto log_backbone_of = [&](std::size_t j) { return interval_log_backbone[slots[j]]; };
        const auto tilt_of = [&](std::size_t j) { return interval_tilt[slots[j]]; };
        // Runs once per pass, looking each row's slots up again in the second pass instead of
        // storing n * p slots.
        const auto each_row = [&](auto&& add) {
            for (std::size_t i = 0; i < data_x.rows(); ++i) {
                if (i % grid_tensor::kRowsPerCheckpoint == 0) interrupt::checkpoint();
                for (std::size_t j = 0; j < p; ++j) slots[j] = lookup.slot(j, data_x(i, j));
                add(i);
            }
        };
        each_row([&](std::size_t i) {
            log_backbone.add_to_means(i, log_backbone_of);
            tilt.add_to_means(i, tilt_of);
        });
        // The means must be complete before any deviation is taken in the second pass.
        log_backbone.take_means();
        tilt.take_means();
        each_row([&](std::size_t i) {
            log_backbone.add_to_squares(i, log_backbone_of);
            tilt.add_to_squares(i, tilt_of);
        });
        for (std::size_t j = 0; j < p; ++j) {
            out.backbone(l, j) = log_backbone.variance(j);
            out.tilt(l, j) = tilt.variance(j);
        }
    }
    return out;
}

namespace {

// Each stage's share of the summed mean squared scaled output, its parts f+ and f- on the rows
// from parts(grid, l).
template <class Parts>
std::vector<double> stage_shares(const boosting::KAV& model, std::span<const double> sample_weight,
                                 Parts&& parts) {
    const std::vector<StagePredictor>& stages = model.stage_predictors;
    // Without stages there are no shares to form, so the call throws.
    if (stages.empty()) throw kav::ValueError("Model has no stages");
    std::vector<double> energies;
    energies.reserve(stages.size());
    for (std::size_t l = 0; l < stages.size(); ++l) {
        const StagePredictor& stage = stages[l];
        const auto [f_plus, f_minus] = parts(stage.primary_grid_tensor, l);
        const double s_plus = stage.plus_weight();
        const double s_minus = stage.minus_weight();
        std::vector<double> output(f_plus.size());
        for (std::size_t i = 0; i < f_plus.size(); ++i)
            output[i] = s_plus * f_plus[i] - s_minus * f_minus[i];
        energies.push_back(grid_tensor::weighted_mean_square(output, sample_weight));
    }
    double total = 0.0;
    for (const double energy : energies) total += energy;
    std::vector<double> weights(stages.size());
    for (std::size_t l = 0; l < stages.size(); ++l) {
        // A zero, negative or NaN total carries no information on the stages' shares.
        weights[l] = total > 0.0 ? energies[l] / total : 1.0 / static_cast<double>(stages.size());
    }
    return weights;
}

}  // namespace

std::vector<double> compute_stage_weights(const boosting::KAV& model, const MatrixView& data_x,
                                          std::span<const double> sample_weight) {
    check_row_weights(sample_weight, data_x.rows(), "data_x");
    // This overload evaluates each stage's grid on data_x's values.
    return stage_shares(model, sample_weight, [&](const GridTensor& grid, std::size_t l) {
        return stage_predictor::extract_two_tensor_predictions_unscaled(
            grid, data_x, stage_predictor::combined_grid_place(l));
    });
}

std::vector<double> compute_stage_weights(const boosting::KAV& model, const MatrixView& data_x,
                                          const grid_tensor::BinnedColumns& bins,
                                          std::span<const double> sample_weight) {
    check_row_weights(sample_weight, data_x.rows(), "data_x");
    // This overload evaluates each stage's grid by the rows' bins, which BinnedRows uses when the
    // model was fitted on them.
    return stage_shares(model, sample_weight, [&](const GridTensor& grid, std::size_t l) {
        return stage_predictor::extract_two_tensor_predictions_unscaled(
            grid, data_x, bins, stage_predictor::combined_grid_place(l));
    });
}

CombinedImportance combine_stage_importance(const StageImportance& per_stage,
                                            const std::vector<double>& stage_weights,
                                            double gamma) {
    // p comes from the per-stage matrices; the stage count is that of stage_weights, which must
    // not exceed their rows.
    const std::size_t p = static_cast<std::size_t>(per_stage.backbone.cols());
    CombinedImportance out{std::vector<double>(p), std::vector<double>(p, 0.0),
                           std::vector<double>(p, 0.0)};
    for (std::size_t j = 0; j < p; ++j) {
        for (std::size_t l = 0; l < stage_weights.size(); ++l) {
            out.backbone[j] += stage_weights[l] * per_stage.backbone(l, j);
            out.tilt[j] += stage_weights[l] * per_stage.tilt(l, j);
        }
        // gamma scales the tilt's share; with gamma 0 the combined value equals the backbone part.
        out.combined[j] = out.backbone[j] + gamma * out.tilt[j];
    }
    return out;
}

AggregatedImportance compute_aggregated_feature_importance(const boosting::KAV& model,
                                                           const MatrixView& data_x,
                                                           std::span<const double> sample_weight) {
    const StageImportance per_stage =
        compute_per_stage_feature_importance(model, data_x, sample_weight);
    std::vector<double> weights = compute_stage_weights(model, data_x, sample_weight);
    // gamma 0 is used because only the separate backbone and tilt sums are returned, together with
    // the stage weights.
    CombinedImportance combined = combine_stage_importance(per_stage, weights, 0.0);
    return {std::move(combined.backbone), std::move(combined.tilt), std::move(weights)};
}

CombinedImportance compute_combined_feature_importance(const boosting::KAV& model,
                                                       const MatrixView& data_x, double gamma,
                                                       std::span<const double> sample_weight) {
    const StageImportance per_stage =
        compute_per_stage_feature_importance(model, data_x, sample_weight);
    return combine_stage_importance(per_stage, compute_stage_weights(model, data_x, sample_weight),
                                    gamma);
}

}  // namespace kav::interpretation
