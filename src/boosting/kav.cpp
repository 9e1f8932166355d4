/*
 * Evaluates a fitted boosted model and rescales it in place by powers of two. Prediction hands one
 * shared output vector to each stage in epoch order, and each stage adds its share. Weight scaling
 * multiplies every stage's outputs by the same power of two. Feature scaling multiplies the split
 * values and interval bounds of each feature in every grid. Factors are validated before any grid
 * is touched.
 */
#include "boosting/kav.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/errors.hpp"
#include "common/float_format.hpp"

namespace kav::boosting {

std::vector<double> KAV::predict(const MatrixView& x) const {
    std::vector<double> out(x.rows(), 0.0);
    // Each stage adds into out and is given its own index i.
    for (std::size_t i = 0; i < stage_predictors.size(); ++i)
        stage_predictors[i].add_prediction(x, out, i);
    return out;
}

bool KAV::learnt_missing() const {
    // Only the first stage's primary grid is inspected.
    return !stage_predictors.empty() &&
           !stage_predictors.front().primary_grid_tensor.missing_intervals.empty();
}

namespace {

double scaled_weight(double weight, int exponent, std::size_t stage, long long shown_exponent) {
    const double scaled = std::ldexp(weight, exponent);
    // Underflow to zero passes, and an already infinite weight passes unchanged; only a finite
    // weight turning infinite throws.
    if (std::isinf(scaled) && std::isfinite(weight))
        throw ValueError("stage " + std::to_string(stage) + ": its weight " + format_debug(weight) +
                         " times 2**" + std::to_string(shown_exponent) +
                         " is beyond the floating-point range");
    return scaled;
}

}  // namespace

void scale_stage_weights(KAV& model, long long exponent) {
    // Beyond +-2200 every nonzero finite weight overflows or underflows alike.
    const int bounded = static_cast<int>(std::clamp(exponent, -2200LL, 2200LL));
    for (std::size_t i = 0; i < model.stage_predictors.size(); ++i) {
        stage_predictor::StagePredictor& stage = model.stage_predictors[i];
        // The clamped exponent does the arithmetic, but the caller's original exponent goes into
        // any error message. plus_weight() stands in for an absent plus weight, so the result is
        // always stored as present.
        stage.scaling_plus = scaled_weight(stage.plus_weight(), bounded, i, exponent);
        if (stage.scaling_minus)
            stage.scaling_minus = scaled_weight(*stage.scaling_minus, bounded, i, exponent);
    }
}

namespace {

void scale_grid_features(grid_tensor::GridTensor& grid, const std::vector<double>& factors) {
    // A grid may hold fewer split lists than factors, and fewer interval lists than split lists;
    // both bounds guard that.
    for (std::size_t f = 0; f < factors.size() && f < grid.splits.size(); ++f) {
        if (factors[f] == 1.0) continue;
        for (double& split : grid.splits[f]) split *= factors[f];
        if (f >= grid.intervals.size()) continue;
        for (grid_tensor::IntervalBounds& bounds : grid.intervals[f]) {
            bounds.first *= factors[f];
            bounds.second *= factors[f];
        }
    }
}

}  // namespace

void scale_feature_values(KAV& model, const std::vector<double>& factors) {
    for (std::size_t f = 0; f < factors.size(); ++f) {
        int exponent = 0;
        // frexp gives a mantissa in [0.5, 1), exactly 0.5 only for powers of two: 8 = 0.5 * 2^4
        // passes, 6 = 0.75 * 2^3 fails. The !(> 0) test also rejects NaN.
        if (!(factors[f] > 0.0) || !std::isfinite(factors[f]) ||
            std::frexp(factors[f], &exponent) != 0.5)
            throw ValueError("factors[" + std::to_string(f) + "] = " + format_debug(factors[f]) +
                             " is no power of two");
    }
    for (std::size_t i = 0; i < model.stage_predictors.size(); ++i) {
        stage_predictor::StagePredictor& stage = model.stage_predictors[i];
        const std::size_t features = stage.primary_grid_tensor.splits.size();
        if (features != factors.size())
            throw ValueError("stage " + std::to_string(i) + " has " + std::to_string(features) +
                             " features, but " + std::to_string(factors.size()) +
                             " factors were given");
        scale_grid_features(stage.primary_grid_tensor, factors);
        for (grid_tensor::GridTensor& tree : stage.grid_tensors) scale_grid_features(tree, factors);
    }
}

}  // namespace kav::boosting
