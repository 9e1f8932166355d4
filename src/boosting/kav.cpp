#include "boosting/kav.hpp"

namespace kav::boosting {

std::vector<double> KAV::predict(const MatrixView& x) const {
    std::vector<double> out(x.rows(), 0.0);
    for (const auto& stage : stage_predictors) stage.add_prediction(x, out);
    return out;
}

bool KAV::learnt_missing() const {
    return !stage_predictors.empty() &&
           !stage_predictors.front().primary_grid_tensor.missing_intervals.empty();
}

}  // namespace kav::boosting
