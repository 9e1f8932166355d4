#pragma once
// The KAV model: one stage predictor per boosting epoch, whose predictions add up.
#include <vector>

#include "common/views.hpp"
#include "stage_predictor/stage_predictor.hpp"

namespace kav::boosting {

struct KAV {
    std::vector<stage_predictor::StagePredictor> stage_predictors;  // epoch order

    // Sum of the stage predictions, one value per row of x (zeros for a model without
    // stages). Throws InternalError when x has more columns than a stage's grid has features,
    // and ValueError naming the stage and feature when a value falls into an interval that a
    // malformed grid has no values for.
    std::vector<double> predict(const MatrixView& x) const;

    // Whether the model was fitted on data with missing values: its grids name the interval
    // NaN goes to in every feature (all of them do, or none).
    bool learnt_missing() const;

    bool operator==(const KAV&) const = default;
};

// Multiplies both weights of every stage by 2**exponent. Both weights multiply a stage's whole
// prediction, so the model then predicts exactly 2**exponent times what it did (a power of two
// scales a float exactly, short of the floating-point range). An absent plus weight (read as
// 1.0) becomes present, an absent minus weight (read as 0.0) stays absent; the grids and
// energies are unchanged. Throws ValueError when a weight would overflow; a weight that
// underflows becomes zero.
void scale_stage_weights(KAV& model, long long exponent);

// Multiplies the split values and interval bounds of feature f in every grid of the model by
// factors[f], a power of two: a model fitted on x with column f times 1 / factors[f] then
// takes x itself and predicts exactly what it did on the scaled x (a power of two scales a
// float exactly, and the fitted values came from that x). Throws ValueError for a factor count
// other than the model's features or a factor that is no power of two; a factor of 1 leaves
// its feature's bits as they are.
void scale_feature_values(KAV& model, const std::vector<double>& factors);

}  // namespace kav::boosting
