#include "boosting/kav.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/errors.hpp"
#include "common/float_format.hpp"

namespace kav::boosting {

std::vector<double> KAV::predict(const MatrixView& x) const {
    std::vector<double> out(x.rows(), 0.0);
    for (std::size_t i = 0; i < stage_predictors.size(); ++i)
        stage_predictors[i].add_prediction(x, out, i);
    return out;
}

bool KAV::learnt_missing() const {
    return !stage_predictors.empty() &&
           !stage_predictors.front().primary_grid_tensor.missing_intervals.empty();
}

namespace {

double scaled_weight(double weight, int exponent, std::size_t stage, long long shown_exponent) {
    const double scaled = std::ldexp(weight, exponent);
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
        stage.scaling_plus = scaled_weight(stage.plus_weight(), bounded, i, exponent);
        if (stage.scaling_minus)
            stage.scaling_minus = scaled_weight(*stage.scaling_minus, bounded, i, exponent);
    }
}

}  // namespace kav::boosting
